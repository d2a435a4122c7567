#!/usr/bin/env bash
# `scripts/run` again with nothing changed, to the sign-in screen, on a fresh
# clone: the committed tree is cloned (git clone) into a temporary folder, its
# first `scripts/run` there installs the package folders and builds everything
# (the baseline, on a new data folder of the development service: its seed),
# and the runs after it find everything in place. Seconds from the command's
# start to the page's log line "[auth] Sign-in screen shown" (the screen's
# first effect). Every round has XDG folders of its own (no stored sign-in);
# the development service's data folder is shared by the rounds, as by a
# user's runs. Each round says how many times npm ci ran and whether the build
# did any work. Runs without a display (scripts/run then uses Xvfb);
# scripts/run stops once the screen shows: its process group ends (the
# service, Xvfb, the program). The clone is removed at the end.
#
#   bench/run_again.sh [rounds]    (default 4: the first run, then 3 again)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-4}
state=$(mktemp -d)
clone=$(mktemp -d)
cleanup() {
  rm -rf "$state" "$clone"
}
trap cleanup EXIT
git clone --quiet "$PWD" "$clone/tree"
echo "fresh clone of $(git -C "$clone/tree" rev-parse --short HEAD) in $clone/tree"
cd "$clone/tree"

# One scripts/run to the sign-in screen: prints "<seconds> <notes>".
one_run() {
  local home out start pid now
  home=$(mktemp -d -p "$clone")
  out="$home/out.log"
  start=$(date +%s%N)
  env -u DISPLAY XDG_STATE_HOME="$state" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" HEATHSTALL_LOG="heathstall_desktop=info,webview=debug" \
    setsid scripts/run >"$out" 2>&1 &
  pid=$!
  until grep -q '\[auth\] Sign-in screen shown' "$out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "bench/run_again.sh: scripts/run ended before the sign-in screen; its output:" >&2
      tail -n 30 "$out" >&2
      return 1
    fi
    sleep 0.05
  done
  now=$(date +%s%N)
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local notes=() installs
  installs=$(grep -cE '^added [0-9]+ packages' "$out" || true)
  if [ "$installs" = 0 ]; then notes+=("npm ci skipped"); else notes+=("npm ci ran ${installs}x"); fi
  if grep -qE 'Building|Linking|Embedding' "$out"; then notes+=("build did work"); else notes+=("nothing built"); fi
  printf '%d.%03d %s\n' $(((now - start) / 1000000000)) $((((now - start) / 1000000) % 1000)) "$(IFS=,; echo "${notes[*]}")"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(one_run)
echo "round 1 (first run of the fresh clone, new service data): ${first}"
again=()
for ((i = 2; i <= rounds; i++)); do
  r=$(one_run)
  echo "round $i (again, nothing changed): ${r}"
  again+=("${r%% *}")
done
if [ "${#again[@]}" -gt 0 ]; then
  median=$(printf '%s\n' "${again[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
  echo "again, median of $((rounds - 1)): ${median} s (first run ${first%% *} s); load: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
