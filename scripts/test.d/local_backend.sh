#!/usr/bin/env bash
# The local backend's own tests (standard-library Python; Debian's interpreter is always there).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../tools/local-backend"
exec /usr/bin/python3 -m unittest discover -s tests -t . -v
