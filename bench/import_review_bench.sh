#!/usr/bin/env bash
# A huge export link pasted into the add sheet of the real window (the codes-window harness, signed in and
# unlocked, with the accessibility bridge on an accessibility bus as on a desktop): what a person waits for
# and what the process spends.
#   - time from Ctrl+V to the frame that shows the outcome (the import review, or the refusal's message);
#   - resident memory before, 2 s after, and the peak;
#   - CPU of the GUI thread over 5 s while the outcome shows;
#   - time from Escape to the frame without it.
# The link holds ENTRIES entries (default 100,000) of 3-byte secrets without names: 933 KB for 100,000.
# Usage: bench/import_review_bench.sh [build directory, default build/release]   (needs brenlow_codes_window)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
entries="${ENTRIES:-100000}"
harness="$build/tests/ui/brenlow_codes_window"
for f in "$harness" "$build/tests/support/brenlow_test_window"; do
  [ -x "$f" ] || { echo "missing $f: build brenlow_codes_window and brenlow_test_window first" >&2; exit 1; }
done

. "$root/bench/lib/desktop.sh"
desktop_xvfb
desktop_session_bus
desktop_accessibility

# The export link: one batch of `entries` entries, each only a secret of 3 bytes (field 1 of the entry).
/usr/bin/python3 - "$entries" >"$work/link" <<'EOF'
import base64, sys
n = int(sys.argv[1])
payload = bytearray()
for i in range(n):
    payload += bytes([0x0a, 0x05, 0x0a, 0x03]) + i.to_bytes(3, "big")
payload += bytes([0x18, 0x01, 0x20, 0x00])  # batch_size 1, batch_index 0
sys.stdout.write("otpauth-migration://offline?data=" + base64.b64encode(bytes(payload)).decode())
EOF

outcome_review="Importar "  # the review's switches and its button
outcome_refused="Mais de 10.000 códigos de uma vez; importe em partes."
"$harness" --entries 5 --watch "Adicionar código" --watch "$outcome_review" --watch "$outcome_refused" >"$work/out" &
harness_pid=$!
pids+=("$harness_pid")
for _ in $(seq 600); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
grep -q '^ready' "$work/out" || { echo "the harness did not get ready" >&2; exit 1; }
window="$(desktop_window "$harness_pid")"
desktop_focus "$window"
xclip -selection clipboard -i "$work/link" &
pids+=($!)
sleep 0.5

now_ms() { date +%s%3N; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$harness_pid/status"; }
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$harness_pid/status"; }
gui_ticks() { awk '{print $14 + $15}' "/proc/$harness_pid/task/$harness_pid/stat"; }
# Waits for a line of the harness that starts with $1 and returns its time.
wait_line() {
  for _ in $(seq 12000); do
    line="$(grep -m1 "^$1" "$work/out" || true)"
    [ -n "$line" ] && { echo "${line##* }"; return 0; }
    sleep 0.05
  done
  echo "no line '$1' within 600 s" >&2
  return 1
}

xdotool key ctrl+n
wait_line "shown Adicionar código" >/dev/null
sleep 0.5
before="$(rss)"
pasted="$(now_ms)"
xdotool key ctrl+v
shown_line="$(for _ in $(seq 12000); do grep -m1 -E "^shown ($outcome_review|$outcome_refused) " "$work/out" && break; sleep 0.05; done)"
[ -n "$shown_line" ] || { echo "no outcome within 600 s" >&2; exit 1; }
shown_at="${shown_line##* }"
outcome="$(echo "$shown_line" | sed -E 's/^shown (.*) [0-9]+$/\1/')"
label="$outcome"
[ "$outcome" = "$outcome_review" ] && label="the import review"
sleep 2
after="$(rss)"
t0="$(gui_ticks)"
sleep 5
t1="$(gui_ticks)"
escaped="$(now_ms)"
xdotool key Escape
gone_at="$(wait_line "gone $outcome")"
peak="$(hwm)"

hz="$(getconf CLK_TCK)"
echo "link of $(wc -c <"$work/link") bytes, $entries entries; outcome: $label (load $(cut -d' ' -f1 /proc/loadavg))"
echo "Ctrl+V to the outcome shown: $((shown_at - pasted)) ms"
awk -v b="$before" -v a="$after" -v p="$peak" \
  'BEGIN { printf "resident memory: %.1f MiB before, %.1f MiB 2 s after, peak %.1f MiB\n", b/1024, a/1024, p/1024 }'
awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "GUI thread CPU while it shows: %.1f %% of a core over 5 s\n", 100 * d / hz / 5 }'
echo "Escape to the frame without it: $((gone_at - escaped)) ms"
