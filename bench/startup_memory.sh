#!/usr/bin/env bash
# Cold start to the first answered command and idle memory of the program,
# beside a bare WebKitGTK window serving the same page.
#
# 1. Start: hs_bench_startup_first_command (the real start-up sequence and
#    setup hook; the page stamps the answer to its first command) alternating
#    with hs_bench_startup_bare to the first paint, with WebKit's defaults and
#    with the program's web-view settings. One warm-up pair is not counted (it
#    starts the session's accessibility bus).
# 2. Idle memory: each row is started, left idle for the settle time, and the
#    RSS, PSS and anonymous memory of its process and all its descendants
#    (web, network processes) are summed from /proc/PID/smaps_rollup. PSS
#    shares library pages with every process of the machine that maps them
#    (other WebKit programs running at the time lower it); anonymous memory
#    does not depend on other processes. Rows: the bare window
#    with WebKit's defaults, with each web-view setting on its own, with all of
#    them, and the real heathstall-desktop binary. Rows alternate within each
#    round.
# Every run gets fresh HOME and XDG folders (removed afterwards). Medians.
#
# Usage: bench/startup_memory.sh <build folder> [rounds] [settle seconds]
# Needs a display, a session bus and an unlocked keyring:
#   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
#     scripts/with-keyring bench/startup_memory.sh build-rel 5 10
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
settle=${3:-10}
program=$build/src/heathstall-desktop
first=$build/bench/hs_bench_startup_first_command
bare=$build/bench/hs_bench_startup_bare
for bin in "$program" "$first" "$bare"; do
  [ -x "$bin" ] || { echo "missing $bin (build with -DHS_BUILD_BENCH=ON)" >&2; exit 1; }
done

# The program's web-view tuning (src/shell/app.cpp, src/shell/window.cpp), as
# flags of the bare window; media off is measured but not part of it.
tuned_all=(--cache-model=document-viewer --hw-accel=never --memory-limit=384 --no-page-cache)
row_names=(
  "bare window, WebKit defaults"
  "bare + cache model document viewer"
  "bare + hardware acceleration never"
  "bare + memory pressure limit 384 MB"
  "bare + page cache off"
  "bare + media, WebAudio, WebGL off (not adopted)"
  "bare + the program's settings (rows 2-5)"
  "program (heathstall-desktop)"
)
row_cmds=(
  "$bare --idle"
  "$bare --idle --cache-model=document-viewer"
  "$bare --idle --hw-accel=never"
  "$bare --idle --memory-limit=384"
  "$bare --idle --no-page-cache"
  "$bare --idle --no-media"
  "$bare --idle ${tuned_all[*]}"
  "$program"
)

fresh_dir() { mktemp -d "${TMPDIR:-/tmp}/hs-startmem.XXXXXX"; }
# Runs "$@" with its own HOME and XDG folders under $1.
in_home() {
  local dir=$1
  shift
  HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache \
    XDG_STATE_HOME=$dir/state NO_COLOR=1 "$@"
}

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }'; }

# Prints "<answer ms> <paint ms>" (program) or "<paint ms>" (bare) from launch.
start_once() {
  local dir start out
  dir=$(fresh_dir)
  start=$(date +%s%3N)
  out=$(in_home "$dir" timeout 60 "$@" 2>/dev/null || true)
  rm -rf "$dir"
  awk -v s="$start" -F= '
    /^first_answer_unix_ms=/ { a = $2 - s }
    /^first_paint_unix_ms=/ { p = $2 - s }
    END { if (p == "") exit 1; if (a != "") printf "%.0f ", a; printf "%.0f\n", p }' <<<"$out"
}

# The process and its descendants, one PID a line.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; print root
      do {
        grown = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; grown = 1 } }
      } while (grown)
    }'
}

# Starts one row, waits, prints one "comm rss_kib pss_kib anon_kib" line per process.
memory_once() {
  local dir pid pids p comm
  dir=$(fresh_dir)
  # shellcheck disable=SC2086
  (exec env HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_STATE_HOME="$dir/state" NO_COLOR=1 $1 >/dev/null 2>&1) &
  pid=$!
  sleep "$settle"
  pids=$(tree_pids "$pid")
  for p in $pids; do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    comm=$(tr ' ' '_' <"/proc/$p/comm")
    awk -v c="$comm" '/^Rss:/ { r = $2 } /^Pss:/ { s = $2 } /^Anonymous:/ { a = $2 } END { print c, r, s, a }' \
      "/proc/$p/smaps_rollup"
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The web and network processes end with their parent; make sure of it.
  for p in $pids; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}

echo "== start-up: $rounds rounds (after one warm-up pair), load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_once "$bare" >/dev/null || true
start_once "$first" >/dev/null || true
bare_paint=() tuned_paint=() prog_answer=() prog_paint=()
for _ in $(seq "$rounds"); do
  b=$(start_once "$bare") && bare_paint+=("$b")
  if p=$(start_once "$first"); then
    prog_answer+=("${p%% *}")
    prog_paint+=("${p##* }")
  fi
  t=$(start_once "$bare" "${tuned_all[@]}") && tuned_paint+=("$t")
done
b=$(printf '%s\n' "${bare_paint[@]}" | median)
t=$(printf '%s\n' "${tuned_paint[@]}" | median)
a=$(printf '%s\n' "${prog_answer[@]}" | median)
p=$(printf '%s\n' "${prog_paint[@]}" | median)
echo "bare window, defaults         launch to first paint:   median ${b} ms   (${bare_paint[*]})"
echo "bare + the program's settings launch to first paint:   median ${t} ms   (${tuned_paint[*]})"
echo "program                       launch to first answer:  median ${a} ms   (${prog_answer[*]})"
echo "program                       launch to first paint:   median ${p} ms   (${prog_paint[*]})"
awk -v a="$a" -v p="$p" -v b="$b" -v t="$t" 'BEGIN {
  printf "ratios to the bare default paint: tuned bare %.2fx, program first answer %.2fx, program first paint %.2fx\n",
    t / b, a / b, p / b }'

echo "== idle memory: $rounds rounds, ${settle} s settle, load average $(cut -d' ' -f1-3 /proc/loadavg)"
results=$(mktemp)
for r in $(seq "$rounds"); do
  for i in "${!row_cmds[@]}"; do
    memory_once "${row_cmds[$i]}" | awk -v row="$i" -v run="$r" '{ print row, run, $0 }' >>"$results"
  done
done
# Per row: the median over runs of the summed RSS and PSS, the median process
# count, and the median of each process kind.
for i in "${!row_cmds[@]}"; do
  awk -v row="$i" '$1 == row' "$results" >"$results.row"
  rss=$(awk '{ t[$2] += $4 } END { for (r in t) print t[r] }' "$results.row" | median)
  pss=$(awk '{ t[$2] += $5 } END { for (r in t) print t[r] }' "$results.row" | median)
  anon=$(awk '{ t[$2] += $6 } END { for (r in t) print t[r] }' "$results.row" | median)
  n=$(awk '{ t[$2]++ } END { for (r in t) print t[r] }' "$results.row" | median)
  kinds=$(awk '{ print $3 }' "$results.row" | sort -u | while read -r c; do
    kr=$(awk -v c="$c" '$3 == c { t[$2] += $4 } END { for (r in t) print t[r] }' "$results.row" | median)
    kp=$(awk -v c="$c" '$3 == c { t[$2] += $5 } END { for (r in t) print t[r] }' "$results.row" | median)
    printf '%s %d/%d  ' "$c" $((kr / 1024)) $((kp / 1024))
  done)
  echo "$i|${row_names[$i]}|$rss|$pss|$anon|$n|$kinds"
done | awk -F'|' '
  { if (NR == 1) { r0 = $3; p0 = $4; a0 = $5 }
    printf "%-50s RSS %6.1f MiB (%.2fx)  PSS %6.1f MiB (%.2fx)  anon %6.1f MiB (%.2fx)  %d processes  [RSS/PSS MiB: %s]\n",
      $2, $3 / 1024, $3 / r0, $4 / 1024, $4 / p0, $5 / 1024, $5 / a0, $6, $7 }'
rm -f "$results" "$results.row"
