#pragma once
// The vault cryptography in one include: sealing and opening blobs, password keys and vault keys.
#include "core/seal.hpp"        // IWYU pragma: export
#include "core/vault_keys.hpp"  // IWYU pragma: export
