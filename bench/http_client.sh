#!/usr/bin/env bash
# Measures core::HttpClient on loopback next to wrk and `curl --parallel` on
# the same server: requests per second over one reused connection and over 64
# parallel streams (64 requests in flight over up to 64 connections). The
# tools run back to back in each round, alternating, so that every round's
# ratios (ours / tool) come from the same load on a shared machine; the table
# gives the median of the rounds.
#
# Usage: bench/http_client.sh [build folder] [rounds]   (a Release build with
#        -DHS_BUILD_BENCH=ON; defaults build-bench and 5)
# Environment: WRK_DURATION (default 3s), CURL_REQUESTS (default 20000).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
rounds="${2:-5}"
server_bin="$build/bench/hs_bench_http_bench_server"
bench_bin="$build/bench/hs_bench_http_client_bench"
duration="${WRK_DURATION:-3s}"
curl_requests="${CURL_REQUESTS:-20000}"

for bin in "$server_bin" "$bench_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build the targets hs_bench_http_bench_server and hs_bench_http_client_bench" >&2; exit 1; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" 128 >"$work/port" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port="$(head -n1 "$work/port")"
url="http://127.0.0.1:${port}/hello"

# ours WORKERS FILTER: requests per second of one benchmark of ours.
ours() {
  HS_BENCH_WORKERS="$1" HS_BENCH_HTTP_URL="$url" "$bench_bin" --benchmark_filter="$2" --benchmark_format=json >"$work/ours.json"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["benchmarks"][0]["items_per_second"])' "$work/ours.json"
}
# wrk_rate THREADS CONNECTIONS
wrk_rate() { wrk -t"$1" -c"$2" -d"$duration" "$url" | awk '/^Requests\/sec:/ {print $2}'; }
# curl_rate PARALLEL: curl's own multi loop on one thread, PARALLEL transfers at once.
curl_rate() {
  local start end
  start="$(date +%s.%N)"
  curl -s --no-progress-meter --parallel --parallel-max "$1" "${url}?[1-${curl_requests}]" >/dev/null 2>&1
  end="$(date +%s.%N)"
  python3 -c 'import sys; print(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2])))' "$curl_requests" "$start" "$end"
}

: >"$work/rows"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds, load average $(cut -d' ' -f1 /proc/loadavg)" >&2
  o4="$(ours 4 BM_HttpClientOneConnection)"; w="$(wrk_rate 1 1)"; c="$(curl_rate 1)"; o1="$(ours 1 BM_HttpClientOneConnection)"
  echo "one $o4 $o1 $w $c" >>"$work/rows"
  p4="$(ours 4 BM_HttpClient64Streams)"; wp="$(wrk_rate 4 64)"; cp="$(curl_rate 64)"; p1="$(ours 1 BM_HttpClient64Streams)"
  echo "par $p4 $p1 $wp $cp" >>"$work/rows"
done

python3 - "$work/rows" <<'PY'
import statistics, sys
rows = {"one": [], "par": []}
for line in open(sys.argv[1]):
    load, *figures = line.split()
    rows[load].append([float(f) for f in figures])
names = {"one": "one reused connection (wrk -t1 -c1, curl --parallel-max 1)",
         "par": "64 parallel streams (wrk -t4 -c64, curl --parallel-max 64)"}
med = statistics.median
print(f"Medians of {len(rows['one'])} rounds (req/s; ratios are per round, ours / tool):")
print()
print("| load | ours, 4 workers | ours, 1 worker | wrk | curl --parallel | 4 workers / wrk | 1 worker / wrk | 4 workers / curl | 1 worker / curl |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for key in ("one", "par"):
    r = rows[key]
    col = lambda i: med(x[i] for x in r)
    ratio = lambda a, b: med(x[a] / x[b] for x in r)
    print(f"| {names[key]} | {col(0):,.0f} | {col(1):,.0f} | {col(2):,.0f} | {col(3):,.0f} | "
          f"{ratio(0, 2):.2f}x | {ratio(1, 2):.2f}x | {ratio(0, 3):.2f}x | {ratio(1, 3):.2f}x |")
PY
