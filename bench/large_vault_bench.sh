#!/usr/bin/env bash
# Large vaults in the real window (the codes-window harness: the program's App and window, signed in against
# the local backend and unlocked, its seeded entries pushed), under Xvfb with openbox, driven by real X
# events. "Gap" is the longest time the window's pixels did not change, sampled every 40 ms
# (bench_window_gap), from the click that starts the work until AFTER seconds after its effect showed (the
# sync round that follows an edit included).
#   1. One edit at SMALL (default 20) and at EDIT_ENTRIES (default 30,000) entries, made by the pointer
#      through the first row's menu: favourite, rename (the edit sheet, "Salvar"), delete ("Apagar").
#      Gap (target at EDIT_ENTRIES: at most 150 ms), where it began, and the time from the click to the
#      change shown; then the same span with no edit, for comparison. From each click to the end of its
#      span the pointer moves between two rows every 40 ms (see start_probe), so that a window that answers
#      changes its pixels and only a window that does not shows a long gap.
#   2. An import of IMPORT (default 10,000) entries from an export link pasted with Ctrl+V, started with
#      "Importar ... códigos", into an empty vault and into one of IMPORT_INTO (default 20,000) entries.
#      Gap (target into IMPORT_INTO: at most 500 ms; the pointer moves as in 1.) and the time from the
#      click to the toast; the ratio of the two times' medians over IMPORT_RUNS (default 3) runs each
#      (target at most 2).
#   3. The "Colar link" field holding a pasted text of LINK_KB (default 945) KB, idle with the keyboard
#      focus: the GUI thread's CPU over IDLE (default 10) seconds against the same field empty (target at
#      most 1.5 times).
#   4. A refused paste of 100,000 entries in the add sheet: resident memory 3 s after the refusal shows
#      against before the paste (target: within 5 MiB).
# The pointer's places are read from the accessibility tree in the runs at SMALL entries and replayed at
# the larger sizes (the same layout); there each click first waits until the tree (the rows in view, not
# the whole list) shows what it clicks.
# Usage: bench/large_vault_bench.sh [build directory, default build/release]
# Environment: PARTS (default "edit import link memory"), and the sizes above.
set -euo pipefail
trap 'echo "$0: failed at line $LINENO" >&2' ERR
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
parts="${PARTS:-edit import link memory}"
small="${SMALL:-20}"
edit_entries="${EDIT_ENTRIES:-30000}"
import_count="${IMPORT:-10000}"
import_into="${IMPORT_INTO:-20000}"
import_runs="${IMPORT_RUNS:-3}"
after="${AFTER:-3}"
idle="${IDLE:-10}"
link_kb="${LINK_KB:-945}"
harness="$build/tests/ui/brenlow_codes_window"
sampler="$build/bench/bench_window_gap"
driver="$root/tests/support/atspi_driver.py"
for f in "$harness" "$sampler" "$build/tests/support/brenlow_test_window"; do
  [ -x "$f" ] || { echo "missing $f: build brenlow_codes_window, brenlow_test_window and bench_window_gap first" >&2; exit 1; }
done

. "$root/bench/lib/desktop.sh"
desktop_xvfb 800x900x24
desktop_session_bus
desktop_accessibility
openbox --sm-disable --startup 'touch '"$work"'/wm-ready' >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -e "$work/wm-ready" ] && break; sleep 0.05; done
[ -e "$work/wm-ready" ] || { echo "openbox did not start" >&2; exit 1; }

now_ms() { date +%s%3N; }
load() { cut -d' ' -f1 /proc/loadavg; }

# An export link of $1 entries (3-byte secrets; names "Serviço N" when $2 is "named").
export_link() {
  /usr/bin/python3 - "$1" "${2:-}" <<'EOF'
import base64, sys
n, named = int(sys.argv[1]), sys.argv[2] == "named"
def field(number, data):
    out, length = bytes([number << 3 | 2]), len(data)
    while True:
        byte = length & 0x7F
        length >>= 7
        out += bytes([byte | (0x80 if length else 0)])
        if not length: break
    return out + data
payload = bytearray()
for i in range(n):
    entry = field(1, (i + 1).to_bytes(3, "big"))
    if named:
        entry += field(3, ("Serviço %d" % (i + 1)).encode())
    payload += field(1, entry)
payload += bytes([0x18, 0x01, 0x20, 0x00])  # batch_size 1, batch_index 0
sys.stdout.write("otpauth-migration://offline?data=" + base64.b64encode(bytes(payload)).decode())
EOF
}

# Offers the file $1 on the clipboard (the previous owner, if any, goes).
clip_owner=""
offer() {
  if [ -n "$clip_owner" ]; then kill "$clip_owner" 2>/dev/null || true; wait "$clip_owner" 2>/dev/null || true; fi
  xclip -selection clipboard -i "$1" &
  clip_owner=$!
  pids+=("$clip_owner")
  sleep 0.3
}

# Starts the harness with $1 entries and the watched names that follow; sets hpid, win and out.
start_harness() {
  local entries=$1
  shift
  local watch=()
  for name in "$@"; do watch+=(--watch "$name"); done
  out="$work/harness-$entries-$RANDOM.out"
  "$harness" --entries "$entries" --size 460x800 --backend-seconds 3600 "${watch[@]}" >"$out" 2>"$out.err" &
  hpid=$!
  pids+=("$hpid")
  for _ in $(seq 9000); do grep -q '^ready' "$out" && break; kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready' "$out" || { echo "the harness ($entries entries) did not get ready" >&2; tail -5 "$out.err" >&2; exit 1; }
  win="$(desktop_window "$hpid")"
  desktop_focus "$win"
}

stop_harness() {
  kill "$hpid" 2>/dev/null || true
  wait "$hpid" 2>/dev/null || true
}

# Starts the pixel sampler on the harness's window; its lines go to $gaps.
start_sampler() {
  gaps="$work/gaps-$RANDOM"
  "$sampler" "$win" >"$gaps" &
  spid=$!
  pids+=("$spid")
  sleep 0.5
}
stop_sampler() {
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
}

# The longest time without a change of the pixels between the instants $1 and $2 (ms), and with GAP_AT=1
# also where it began ("GAP at +MS", from $1).
longest_gap() {
  awk -v from="$1" -v to="$2" -v with_start="${GAP_AT:-}" '
    $1 == "change" { t = $2; if (t <= from) { last = from; next } if (t > to) exit; if (t - last > gap) { gap = t - last; began = last } last = t }
    END { if (last == "") last = from; if (to - last > gap) { gap = to - last; began = last }
          if (with_start != "") printf "%d at +%d\n", gap, began - from; else print gap + 0 }' "$gaps"
}

# The time of the first harness line that starts with $1 after the instant $2, waiting up to 600 s.
line_after() {
  local prefix=$1 since=$2
  for _ in $(seq 6000); do
    local t
    t="$(awk -v p="$prefix" -v s="$since" 'index($0, p) == 1 && $NF >= s { print $NF; exit }' "$out")"
    [ -n "$t" ] && { echo "$t"; return 0; }
    sleep 0.1
  done
  echo "no line '$prefix' within 600 s" >&2
  return 1
}

# Window-relative centre of a node found through the accessibility tree: "x y".
centre() {
  /usr/bin/python3 "$driver" extents --role "$1" --name "$2" --wait 30 |
    /usr/bin/python3 -c 'import json,sys; e=json.load(sys.stdin)["window"]; print(e[0] + e[2] // 2, e[1] + e[3] // 2)'
}

# Moves the pointer to the window-relative point "$1" and clicks it with button $2 (default 1), held 100 ms.
# Prints the instant just before the button came up (the click acts on its release).
click_at() {
  local x y t
  read -r x y <<<"$1"
  [ -n "$y" ] || { echo "no place to click" >&2; exit 1; }
  xdotool mousemove --window "$win" --sync "$x" "$y"
  sleep 0.15
  xdotool mousedown "${2:-1}"
  sleep 0.1
  t="$(now_ms)"
  xdotool mouseup "${2:-1}"
  echo "$t"
}

# Waits until the window shows a node (role, accessible name; extra driver options follow), up to 30 s.
shown() {
  /usr/bin/python3 "$driver" find --role "$1" --name "$2" "${@:3}" --wait 30 >/dev/null ||
    { echo "the window did not show $1 '$2' ${*:3}" >&2; exit 1; }
}

# The places of the edit steps, read in a small run (calibrate) or replayed (replay); each step prints
# "NAME effect_ms gap_ms at +ms" (the longest gap, and where it began after the click), then "idle"
# with the longest gap over the same span without any edit (how long the pixels stay the same on their own).
# Every click waits until the window shows what it clicks: a click sent while a large vault's window is
# still busy would come in the same frame as the one before it (the pop-up menu's press and the item's
# press at once), be lost, and leave the step waiting for a change that never comes.
places="$work/places"
# While an edit is measured the pointer goes to and fro between two rows (probe_a, probe_b) every 40 ms, as
# a hand moving over the list: a window that answers changes its pixels (the row under the pointer lights)
# at each move, so a gap longer than a few moves is the window not answering, not a screen that happens
# to stay the same (the codes' countdowns change only a few pixels a second).
start_probe() {
  local probe_a probe_b
  probe_a="$(awk '$1 == "probe_a" { print $2, $3; exit }' "$places")"
  probe_b="$(awk '$1 == "probe_b" { print $2, $3; exit }' "$places")"
  rm -f "$work/probe-stop"
  (
    while [ ! -e "$work/probe-stop" ]; do
      xdotool mousemove --window "$win" $probe_a
      sleep 0.04
      xdotool mousemove --window "$win" $probe_b
      sleep 0.04
    done
  ) &
  probe_pid=$!
}
stop_probe() {
  touch "$work/probe-stop"
  wait "$probe_pid" 2>/dev/null || true
}
edit_sequence() {
  local mode=$1
  place() {  # name role accessible-name
    if [ "$mode" = calibrate ]; then
      local p
      p="$(centre "$2" "$3")"
      echo "$1 $p" >>"$places"
      echo "$p"
    else
      shown "$2" "$3"
      awk -v n="$1" '$1 == n { print $2, $3; exit }' "$places"
    fi
  }
  local t done
  # Favourite: the first row's menu, "Favoritar"; the "Favoritos" heading shows.
  click_at "$(place row1 "push button" "re:^Banco Azul[: ]")" 3 >/dev/null
  t="$(click_at "$(place favourite "menu item" "Favoritar")")"
  start_probe
  done="$(line_after "shown Favoritos" "$t")"
  sleep "$after"
  stop_probe
  echo "favourite $((done - t)) $(GAP_AT=1 longest_gap "$t" "$((done + after * 1000))")"
  # Rename: the same row (now under "Favoritos"), "Editar…", the service renamed, "Salvar".
  click_at "$(place row1fav "push button" "re:^Banco Azul[: ]")" 3 >/dev/null
  click_at "$(place edit "menu item" "Editar…")" >/dev/null
  click_at "$(place service "entry" "Serviço")" >/dev/null
  shown entry "Serviço" --states focused
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 30 "Renomeado"
  /usr/bin/python3 "$driver" wait-text --role entry --name "Serviço" --text "Renomeado" --wait 30 >/dev/null ||
    { echo "the service field did not read 'Renomeado'" >&2; exit 1; }
  t="$(click_at "$(place save "push button" "Salvar")")"
  start_probe
  done="$(line_after "shown Renomeado" "$t")"
  sleep "$after"
  stop_probe
  echo "rename $((done - t)) $(GAP_AT=1 longest_gap "$t" "$((done + after * 1000))")"
  # Delete: its menu, "Apagar…", "Apagar".
  click_at "$(place row1renamed "push button" "re:^Renomeado[: ]")" 3 >/dev/null
  click_at "$(place delete "menu item" "Apagar…")" >/dev/null
  t="$(click_at "$(place confirm "push button" "Apagar")")"
  start_probe
  done="$(line_after "gone Renomeado" "$t")"
  sleep "$after"
  stop_probe
  echo "delete $((done - t)) $(GAP_AT=1 longest_gap "$t" "$((done + after * 1000))")"
  t="$(now_ms)"
  start_probe
  sleep "$((after + 1))"
  stop_probe
  echo "idle - $(GAP_AT=1 longest_gap "$t" "$((t + after * 1000 + 1000))")"
}

results="$work/results"
: >"$results"
report() { echo "$*" | tee -a "$results"; }
# The figures of the edit steps in $work/edits, at $1 entries; $2 follows each edit's gap (its target).
report_edits() {
  local what effect gap at
  while read -r what effect gap at; do
    if [ "$what" = idle ]; then
      report "no edit at $1 entries: gap ${gap} ms over $((after + 1)) s (load $(load))"
    else
      report "edit $what at $1 entries: gap ${gap} ms ${at} after the click$2, shown after ${effect} ms (load $(load))"
    fi
  done <"$work/edits"
}

if [[ " $parts " == *" edit "* || " $parts " == *" import "* ]]; then
  # The small run: the pointer's places, and the figures of a small vault.
  start_harness "$small" Favoritos Renomeado
  # The probe's two places: rows in the list's middle (at every size there are rows there once the list
  # has a screenful).
  echo "probe_a $(centre "push button" "re:^Google[: ]")" >>"$places"
  echo "probe_b $(centre "push button" "re:^Mastodon[: ]")" >>"$places"
  if [[ " $parts " == *" edit "* ]]; then
    start_sampler
    edit_sequence calibrate >"$work/edits"
    report_edits "$small" ""
    stop_sampler
  fi
  # The review's import button, with a review of the same layout.
  export_link 20 >"$work/link20"
  offer "$work/link20"
  xdotool key ctrl+n
  sleep 1
  xdotool key ctrl+v
  echo "import $(centre "push button" "re:^Importar [0-9]+ códigos$")" >>"$places"
  xdotool key Escape
  stop_harness
fi

if [[ " $parts " == *" edit "* ]]; then
  start_harness "$edit_entries" Favoritos Renomeado
  start_sampler
  edit_sequence replay >"$work/edits"
  report_edits "$edit_entries" " (target <= 150)"
  stop_sampler
  stop_harness
fi

if [[ " $parts " == *" import "* ]]; then
  export_link "$import_count" named >"$work/link-import"
  declare -A took
  for run in $(seq "$import_runs"); do
    for into in 0 "$import_into"; do
      start_harness "$into" "Importar $import_count códigos" "$import_count importados"
      offer "$work/link-import"
      xdotool key ctrl+n
      sleep 1
      shown_since="$(now_ms)"
      xdotool key ctrl+v
      line_after "shown Importar $import_count códigos" "$shown_since" >/dev/null
      sleep 1
      start_sampler
      t="$(click_at "$(awk '$1 == "import" { print $2, $3; exit }' "$places")")"
      start_probe
      done="$(line_after "said $import_count importados" "$t")"
      sleep "$after"
      stop_probe
      stop_sampler
      took[$into]+=" $((done - t))"
      report "import of $import_count into $into entries (run $run): gap $(longest_gap "$t" "$((done + after * 1000))") ms (target into $import_into: <= 500), toast after $((done - t)) ms (load $(load))"
      stop_harness
    done
  done
  # The ratio of the median times (the time includes writing and syncing the whole file, which the disk's
  # own pace varies from run to run).
  median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  a="$(echo "${took[0]}" | median)"
  b="$(echo "${took[$import_into]}" | median)"
  awk -v a="$a" -v b="$b" -v n="$import_into" -v runs="$import_runs" \
    'BEGIN { printf "import time into %d entries / into none, medians of %d runs (%d / %d ms): %.2f (target <= 2)\n", n, runs, b, a, b / a }' |
    tee -a "$results"
fi

gui_ticks() { awk '{print $14 + $15}' "/proc/$hpid/task/$hpid/stat"; }
gui_cpu() {  # GUI thread CPU over $idle seconds, in % of a core
  local t0 t1
  t0="$(gui_ticks)"
  sleep "$idle"
  t1="$(gui_ticks)"
  awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle" 'BEGIN { printf "%.1f", 100 * d / hz / s }'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$hpid/status"; }

if [[ " $parts " == *" link "* ]]; then
  start_harness 5
  xdotool key ctrl+n
  sleep 1
  click_at "$(centre "radio button" "Colar link")" >/dev/null
  sleep 2
  empty_cpu="$(gui_cpu)"
  empty_rss="$(rss_kib)"
  # A long text without any link: it stays in the field.
  /usr/bin/python3 -c "import sys; sys.stdout.write(('abcdefghij' * 103)[:1000] * $link_kb)" >"$work/long-text"
  offer "$work/long-text"
  xdotool key ctrl+v
  sleep 3
  full_cpu="$(gui_cpu)"
  full_rss="$(rss_kib)"
  report "link field idle, focused: empty ${empty_cpu} %, with ${link_kb} KB ${full_cpu} % of a core (load $(load))"
  awk -v a="$empty_cpu" -v b="$full_cpu" -v r1="$empty_rss" -v r2="$full_rss" \
    'BEGIN { printf "link field with text / empty: %.2f (target <= 1.5); resident memory +%.1f MiB\n", (a > 0 ? b / a : 0), (r2 - r1) / 1024 }' |
    tee -a "$results"
  stop_harness
fi

if [[ " $parts " == *" memory "* ]]; then
  start_harness 5 "Mais de 10.000 códigos"
  export_link 100000 >"$work/link100k"
  offer "$work/link100k"
  xdotool key ctrl+n
  sleep 2
  before="$(rss_kib)"
  since="$(now_ms)"
  xdotool key ctrl+v
  line_after "shown Mais de 10.000 códigos" "$since" >/dev/null
  sleep 3
  refused="$(rss_kib)"
  report "$(awk -v b="$before" -v a="$refused" 'BEGIN { printf "resident memory around a refused paste of 100,000 entries: %.1f MiB before, %.1f MiB 3 s after: %+.1f MiB (target within 5)", b / 1024, a / 1024, (a - b) / 1024 }') (load $(load))"
  stop_harness
fi

echo
echo "summary:"
cat "$results"
