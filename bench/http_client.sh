#!/usr/bin/env bash
# Measures core::HttpClient on loopback next to wrk on the same server:
# requests per second over one reused connection and over 64 parallel
# streams, printed as ratios (ours / wrk) with the absolute figures.
#
# Usage: bench/http_client.sh [build folder]   (a Release build with
#        -DHS_BUILD_BENCH=ON; default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
server_bin="$build/bench/hs_bench_http_bench_server"
bench_bin="$build/bench/hs_bench_http_client_bench"
duration="${WRK_DURATION:-5s}"

for bin in "$server_bin" "$bench_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build the targets hs_bench_http_bench_server and hs_bench_http_client_bench" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }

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

# Ours, on a runtime with the application's 4 workers and with 1 worker.
rate_of() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(next(b["items_per_second"] for b in d["benchmarks"] if b["name"].startswith(sys.argv[2])))' "$@"; }
HS_BENCH_HTTP_URL="$url" "$bench_bin" --benchmark_format=json >"$work/ours4.json"
HS_BENCH_WORKERS=1 HS_BENCH_HTTP_URL="$url" "$bench_bin" --benchmark_format=json >"$work/ours1.json"
ours_one="$(rate_of "$work/ours4.json" BM_HttpClientOneConnection)"
ours_par="$(rate_of "$work/ours4.json" BM_HttpClient64Streams)"
ours1_one="$(rate_of "$work/ours1.json" BM_HttpClientOneConnection)"
ours1_par="$(rate_of "$work/ours1.json" BM_HttpClient64Streams)"

wrk_rate() { wrk "$@" "$url" | awk '/^Requests\/sec:/ {print $2}'; }
wrk_one="$(wrk_rate -t1 -c1 -d"$duration")"
wrk_par="$(wrk_rate -t4 -c64 -d"$duration")"

python3 - "$ours_one" "$ours1_one" "$wrk_one" "$ours_par" "$ours1_par" "$wrk_par" <<'PY'
import sys
o4, o1, w, p4, p1, wp = map(float, sys.argv[1:])
print("| load | HttpClient, 4 workers (req/s) | HttpClient, 1 worker (req/s) | wrk (req/s) | ratio 4 workers | ratio 1 worker |")
print("|---|---:|---:|---:|---:|---:|")
print(f"| one reused connection (wrk -t1 -c1) | {o4:,.0f} | {o1:,.0f} | {w:,.0f} | {o4 / w:.2f}x | {o1 / w:.2f}x |")
print(f"| 64 parallel streams (wrk -t4 -c64) | {p4:,.0f} | {p1:,.0f} | {wp:,.0f} | {p4 / wp:.2f}x | {p1 / wp:.2f}x |")
PY
