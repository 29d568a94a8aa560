#!/usr/bin/env bash
# HTTP load benchmark: starts nimbrel, tallowby (with the demo seed when the
# build has it) and the plain baseline server on free ports, runs wrk with a
# fixed number of connections against each route, and prints requests per
# second and the 50th/99th latency percentiles beside the baseline measured
# in the same run, then tallowby's resident memory idle and after the load.
#
# Settings (environment): BUILD_DIR (default build; a Release build is what
# the figures mean), DURATION (default 10s), CONNECTIONS (64), THREADS (4),
# OVERLOAD_CONNECTIONS (512; 0 skips the overload run), LIMITS (lift: the
# per-corp rate limits are raised out of the way; keep: the defaults apply).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-4}"
overload="${OVERLOAD_CONNECTIONS:-512}"

command -v wrk >/dev/null || { echo "load.sh: wrk is missing (scripts/install-deps)" >&2; exit 1; }
for program in nimbrel tallowby plain_httpd; do
  [[ -x "$bin/$program" ]] || { echo "load.sh: $bin/$program is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tby-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until `file` holds a line matching "listening on http://host:PORT"
# and prints PORT.
port_from() {
  local file=$1 pid=$2
  for _ in $(seq 1 1200); do
    if grep -q "listening on http://" "$file" 2>/dev/null; then
      sed -n 's|.*listening on http://[^:]*:\([0-9]*\).*|\1|p' "$file" | head -1
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "load.sh: a server did not start" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- nimbrel on an ephemeral gateway port --------------------------------------
"$bin/nimbrel" --gateway-port 0 --ports-file "$work/ports.json" 2>"$work/nimbrel.log" &
pids+=($!)
for _ in $(seq 1 200); do [[ -s "$work/ports.json" ]] && break; sleep 0.1; done
gateway=$(sed -n 's/.*"gateway": *\([0-9]*\).*/\1/p' "$work/ports.json")
[[ -n "$gateway" ]] || { echo "load.sh: nimbrel did not start" >&2; exit 1; }
export NIMBREL_GATEWAY_URL="http://127.0.0.1:$gateway"
export AWS_ACCESS_KEY_ID=brisk AWS_SECRET_ACCESS_KEY=brisk AWS_REGION=us-east-1

# ---- tallowby, seeded when the build can ------------------------------------------
# The per-corp rate limits would answer most of the API load with 429: lift
# them so that the route itself is measured (LIMITS=keep leaves them).
if [[ "${LIMITS:-lift}" != keep ]]; then
  export RATE_LIMIT_BURST=1000000000 RATE_LIMIT_RPS=1000000000
  export RATE_LIMIT_SENSITIVE_BURST=1000000000 RATE_LIMIT_SENSITIVE_RPS=1000000000
fi
start_tallowby() {
  "$bin/tallowby" --port 0 "$@" >"$work/tallowby.out" 2>"$work/tallowby.err" &
  tallowby_pid=$!
}
start_tallowby --seed
if ! tallowby_port=$(port_from "$work/tallowby.out" "$tallowby_pid"); then
  wait "$tallowby_pid" 2>/dev/null && status=0 || status=$?
  if [[ "$status" -ne 3 ]]; then cat "$work/tallowby.err" >&2; exit 1; fi
  echo "load.sh: no seed module in this build; the API route runs on an empty store"
  start_tallowby
  tallowby_port=$(port_from "$work/tallowby.out" "$tallowby_pid")
fi
pids+=("$tallowby_pid")

"$bin/plain_httpd" --port 0 >"$work/plain.out" 2>&1 &
plain_pid=$!
pids+=("$plain_pid")
plain_port=$(port_from "$work/plain.out" "$plain_pid")

sleep 1
rss_idle=$(rss_kib "$tallowby_pid")
# One warm-up request each; the API one also starts the store when no seed did.
curl -fsS -o /dev/null "http://127.0.0.1:$tallowby_port/health"
api_status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner' \
  "http://127.0.0.1:$tallowby_port/api/children")

# ---- wrk runs ------------------------------------------------------------------------
# A wrk script that counts the replies of each status (for the API rows).
cat >"$work/statuses.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do total[k] = (total[k] or 0) + v end
  end
  local keys = {}
  for k in pairs(total) do table.insert(keys, k) end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do table.insert(parts, k .. "x" .. total[k]) end
  io.write("statuses: " .. table.concat(parts, " ") .. "\n")
end
LUA

# Prints: req/s p50 p99 non2xx socket-errors
measure() {
  local conns=$1 url=$2
  shift 2
  local out
  out=$(wrk -t "$threads" -c "$conns" -d "$duration" --latency "$@" "$url" 2>&1)
  local rps p50 p99 non2xx errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $4+$6+$8+$10}' <<<"$out")
  census=$(sed -n 's/^statuses: //p' <<<"$out")
  echo "${rps:-0} ${p50:--} ${p99:--} ${non2xx:-0} ${errors:-0} ${census}"
}

row() {
  local name=$1 figures=$2 base_rps=$3
  read -r rps p50 p99 non2xx errors census <<<"$figures"
  local share
  share=$(awk -v a="$rps" -v b="$base_rps" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
  printf '%-28s %12s %10s %10s %9s %8s %8s  %s\n' "$name" "$rps" "$p50" "$p99" "$share" "$non2xx" \
    "$errors" "${census:-}"
}

echo "wrk: $threads threads, $connections connections, $duration per route"
echo "tallowby on port $tallowby_port (workers: $(sed -n 's/.*(\([0-9]*\) workers).*/\1/p' "$work/tallowby.out")), baseline on $plain_port"
echo "GET /api/children answered $api_status before the load"
echo
printf '%-28s %12s %10s %10s %9s %8s %8s  %s\n' route "req/s" p50 p99 "of base" non-2xx "sock-err" \
  "statuses (API rows)"
base=$(measure "$connections" "http://127.0.0.1:$plain_port/")
base_rps=${base%% *}
row "baseline GET /" "$base" "$base_rps"
row "tallowby GET /health" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/health")" "$base_rps"
row "tallowby GET / (static)" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/")" "$base_rps"
row "tallowby GET /api/children" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/children" \
  -s "$work/statuses.lua" -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')" "$base_rps"
if [[ "$overload" -gt 0 ]]; then
  row "overload /api/children x$overload" "$(measure "$overload" "http://127.0.0.1:$tallowby_port/api/children" \
    -s "$work/statuses.lua" -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')" "$base_rps"
fi
rss_end=$(rss_kib "$tallowby_pid")
echo
echo "tallowby resident memory: idle after start-up $((rss_idle / 1024)) MiB, after the load $((rss_end / 1024)) MiB"
if ! kill -0 "$tallowby_pid" 2>/dev/null; then
  echo "load.sh: tallowby died during the load" >&2
  exit 1
fi
