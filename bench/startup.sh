#!/usr/bin/env bash
# Cold start to first paint: the program (hs_bench_startup_app, the real
# start-up sequence) beside a bare WebKitGTK window loading the same page
# (hs_bench_startup_bare), alternating, each run in fresh data folders.
# Usage: bench/startup.sh <build folder> [runs]   (needs a display: run under
# xvfb-run -a dbus-run-session -- ...)
set -euo pipefail
build=${1:?build folder}
runs=${2:-7}
app=$build/bench/hs_bench_startup_app
bare=$build/bench/hs_bench_startup_bare

one() {
  local bin=$1 dir start line
  dir=$(mktemp -d)
  start=$(date +%s%3N)
  line=$(XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache NO_COLOR=1 \
    "$bin" 2>/dev/null | grep -m1 '^first_paint_unix_ms=' || true)
  rm -rf "$dir"
  [ -n "$line" ] || { echo "no paint from $bin" >&2; return 1; }
  awk -v s="$start" -v l="${line#first_paint_unix_ms=}" 'BEGIN { printf "%.0f\n", l - s }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

app_ms=() bare_ms=()
for _ in $(seq "$runs"); do
  bare_ms+=("$(one "$bare")")
  app_ms+=("$(one "$app")")
done
a=$(printf '%s\n' "${app_ms[@]}" | median)
b=$(printf '%s\n' "${bare_ms[@]}" | median)
echo "bare window  first paint: median ${b} ms   (${bare_ms[*]})"
echo "program      first paint: median ${a} ms   (${app_ms[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio program/bare: %.2fx\n", a / b }'
