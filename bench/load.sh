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
# per-corp rate limits are raised out of the way; keep: the defaults apply),
# BENCH_CORP (beta-corp: the corp of the children rows, kept apart from the
# seeded one so that its list holds exactly the children registered here),
# LIST_CHILDREN (200: how many children that corp holds when its list is
# loaded), CHILDREN_CONNECTIONS (default: tallowby's worker count, so that
# these slower routes are measured rather than the 503 of a full server),
# DOSE_CONNECTIONS (4: the connections of the dose row and of the message sends),
# COMMS_CONNECTIONS (8: the connections of the digest and tally rows).
#
# STAFF_CLIENTS (8): the members clocking in and out, one connection each.
#
# The seeded corp's household and guardian lists are measured in a block of
# their own, beside the API row of the children list.
#
# The attendance rows list attendance, transfers and musters and the ratio of
# ROOM-0001 on the seeded corp, then one connection checks CHD-0004 in to
# ROOM-0001 and out again by GUARD-0001's PIN (the demo credential setting
# TBY_DEMO_GUARD_0001_PICKUP_PIN, "8093" unless set).
#
# The children rows also count nimbrel's operations around each wrk run and
# print the store calls per request wrk wrote, and per request less those
# refused with a non-2xx reply.
#
# The enrollment rows load the seeded corp's waitlist and the 24-month
# capacity forecast of its first room.
#
# Hostile clients (bench/hold_connections):
#   slow clients: SLOW_CLIENTS connections (default 2 x tallowby's workers)
#   trickle a request head one byte every SLOW_INTERVAL_MS (10000) and
#   reconnect whenever they are closed, while wrk loads /health for DURATION
#   and a probe asks /health every 100 ms; the row gives wrk's served share
#   (2xx of all its requests), its p99, the probes answered and the longest
#   run of unanswered probes. With BASELINE_TALLOWBY (a tallowby of another
#   build) the same run goes against it too, on the same nimbrel.
#   idle connections: a fresh nimbrel, and BASELINE_NIMBREL when set, holds
#   IDLE_CONNECTIONS (2000) connections that send nothing; its resident
#   memory before and with them, and how many it kept open. SLOW_CLIENTS=0
#   or IDLE_CONNECTIONS=0 skips a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-4}"
overload="${OVERLOAD_CONNECTIONS:-512}"
bench_corp="${BENCH_CORP:-beta-corp}"
list_children="${LIST_CHILDREN:-200}"
dose_connections="${DOSE_CONNECTIONS:-4}"

command -v wrk >/dev/null || { echo "load.sh: wrk is missing (scripts/install-deps)" >&2; exit 1; }
for program in nimbrel tallowby plain_httpd hold_connections; do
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

# ---- a corp of registered children ---------------------------------------------------
# Prints one "service.Operation count" line for each operation nimbrel has
# served so far (its stats reply is one JSON object: {"operations":
# {service: {operation: count}}, ...}).
store_ops() {
  curl -fsS -H "X-Nimbrel-Control: 1" "$NIMBREL_GATEWAY_URL/_nimbrel/stats" | tr -d ' \n' |
    grep -o '"[^"]*":{\|"[^"]*":[0-9][0-9]*\|}' |
    awk -F'":' '{ key = substr($1, 2) }
      /\{$/ { path[++depth] = key; next }
      /^}$/ { if (depth > 0) depth--; next }
      depth == 2 && path[1] == "operations" { print path[2] "." key, $2 }'
}

# Prints "PER_REQUEST PER_SERVED QUERIES OTHER_MAX DETAIL" for the operations
# between two store_ops snapshots: all calls per request wrk wrote and per
# request not refused (written less non-2xx replies: a 503 never reaches the
# store); per request not refused, the dynamodb.Query calls and the highest
# figure of any other operation; then every operation that moved, with its
# count and its calls per request not refused.
calls_between() {
  local before=$1 after=$2 requests=$3 answered=$4
  awk -v n="$requests" -v ok="$answered" '
    NR == FNR { seen[$1] = $2; next }
    { d = $2 - seen[$1]; if (d <= 0) next
      total += d; share = ok > 0 ? d / ok : 0
      if ($1 == "dynamodb.Query") queries = share; else if (share > other) other = share
      detail = detail sprintf("%s%s %d (%.3f)", sep, $1, d, share); sep = ", " }
    END { if (n <= 0 || ok <= 0) { print "- - - - no replies"; exit }
          printf "%.2f %.2f %.3f %.3f %s\n", total / n, total / ok, queries, other,
            (detail == "" ? "none" : detail) }
  ' "$before" "$after"
}

# The requests the last children run wrote (its script prints "sent: N").
wrk_sent() { awk '/^sent: / {print $2; exit}' "$work/wrk.last"; }

child_body() { printf '{"first_name":"%s","last_name":"Loadbench","dob":"2022-03-14"}' "$1"; }
list_headers=(-H "X-Corp-Id: $bench_corp" -H 'X-Role: owner')
post_headers=("${list_headers[@]}" -H 'Content-Type: application/json')

# Registering through the API keeps the records exactly as the route writes
# them (sealed names, dedupe entries, audit).
workers=$(sed -n 's/.*(\([0-9]*\) workers).*/\1/p' "$work/tallowby.out")
children_connections="${CHILDREN_CONNECTIONS:-${workers:-$connections}}"
children_ready=0
registered=0
register_started=$(date +%s.%N)
for i in $(seq 1 "$list_children"); do
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "${post_headers[@]}" \
    --data "$(child_body "Listed$i")" "http://127.0.0.1:$tallowby_port/api/children" || true)
  [[ "$status" == 201 ]] || { echo "load.sh: registering a child in $bench_corp answered $status" >&2; break; }
  registered=$((registered + 1))
done
register_seconds=$(awk -v a="$register_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
listed=$(curl -fsS "${list_headers[@]}" \
  "http://127.0.0.1:$tallowby_port/api/children?limit=500" | grep -o '"child_id"' | wc -l || true)
if [[ "$registered" -eq "$list_children" && "$listed" -eq "$list_children" ]]; then
  children_ready=1
else
  echo "load.sh: $bench_corp holds $listed children, not $list_children: the children rows are skipped" >&2
fi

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

# Prints: req/s p50 p99 non2xx socket-errors census; wrk's own report stays in
# wrk.last for the figures a row does not show.
measure() {
  local conns=$1 url=$2
  shift 2
  local out
  out=$(wrk -t "$threads" -c "$conns" -d "$duration" --latency "$@" "$url" 2>&1)
  printf '%s\n' "$out" >"$work/wrk.last"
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

# ---- one connection: the time each request takes -----------------------------------
# /health, one seeded child and the seeded children list, interleaved over
# LATENCY_RUNS rounds (default 3) on one connection and on LATENCY_CONNECTIONS
# (16); each row gives the median requests per second and the time per request
# as a multiple of /health's. Targets on one connection: the child within 2x,
# the list within 2.5x. LATENCY_ONLY=1 stops the script after this block.
latency_runs="${LATENCY_RUNS:-3}"
latency_connections="${LATENCY_CONNECTIONS:-16}"
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
latency_block() {
  local conns=$1 wrk_threads=$(( $1 < threads ? $1 : threads ))
  local names=(health child list)
  local urls=("http://127.0.0.1:$tallowby_port/health"
              "http://127.0.0.1:$tallowby_port/api/children/CHD-0002"
              "http://127.0.0.1:$tallowby_port/api/children")
  local -A rates=() odd=()
  for _ in $(seq 1 "$latency_runs"); do
    for i in 0 1 2; do
      local figures
      figures=$(threads=$wrk_threads measure "$conns" "${urls[$i]}" -s "$work/statuses.lua" \
        -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')
      read -r rps _ _ non2xx errors _ <<<"$figures"
      rates[${names[$i]}]+="$rps "
      [[ "$non2xx" == 0 && "$errors" == 0 ]] || odd[${names[$i]}]+="$non2xx/$errors "
    done
  done
  local health_rps
  health_rps=$(tr ' ' '\n' <<<"${rates[health]}" | grep . | median)
  for name in "${names[@]}"; do
    local m
    m=$(tr ' ' '\n' <<<"${rates[$name]}" | grep . | median)
    printf '  %-8s x%-3s %10.0f req/s  %5.2fx /health per request  (runs: %s)%s\n' "$name" "$conns" \
      "$m" "$(awk -v h="$health_rps" -v r="$m" 'BEGIN { print (r > 0) ? h / r : 0 }')" \
      "${rates[$name]% }" "${odd[$name]:+  non-2xx/socket errors: ${odd[$name]}}"
    eval "latency_${name}_$conns=$m"
  done
}
echo "one connection and $latency_connections: median of $latency_runs interleaved runs of $duration" \
  "(load before: $(cut -d' ' -f1-3 /proc/loadavg))"
latency_block 1
latency_block "$latency_connections"
# Three decimals, so that a ratio just past its target does not print as the target.
echo "  targets on one connection: child $(awk -v h="$latency_health_1" -v r="$latency_child_1" \
  'BEGIN { x = h / r; printf "%.3fx (%s, within 2x)", x, x <= 2 ? "met" : "missed" }'), list \
$(awk -v h="$latency_health_1" -v r="$latency_list_1" \
  'BEGIN { x = h / r; printf "%.3fx (%s, within 2.5x)", x, x <= 2.5 ? "met" : "missed" }')" \
  "(load after: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
[[ "${LATENCY_ONLY:-0}" == 1 ]] && exit 0

echo "wrk: $threads threads, $connections connections, $duration per route"
echo "tallowby on port $tallowby_port (workers: $(sed -n 's/.*(\([0-9]*\) workers).*/\1/p' "$work/tallowby.out")), baseline on $plain_port"
echo "GET /api/children answered $api_status before the load"
echo "children rows: $children_connections connections; $bench_corp: $registered children registered through POST /api/children in ${register_seconds}s, its list holds $listed"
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
# ---- the family lists of the seeded corp -------------------------------------------
# Each reads its partitions whole (households: four tables, guardians: one
# with three openings per guardian) and pages in memory.
for family_route in households guardians; do
  row "tallowby GET /api/$family_route" "$(measure "$connections" \
    "http://127.0.0.1:$tallowby_port/api/$family_route" \
    -s "$work/statuses.lua" -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')" "$base_rps"
done
rss_end=$(rss_kib "$tallowby_pid")
# The list corp keeps its size: the new children of the POST row go to it
# only after its list has been loaded.
if [[ "$children_ready" -eq 1 ]]; then
  # Both scripts count the requests they write as well as the replies: wrk
  # counts only completed requests, and the ones in flight when it stops are
  # still served and still call the store.
  cat >"$work/sent.lua" <<'LUA'
local count_setup, count_init, count_done = setup, init, done
local sent_threads, next_thread = {}, 0
function setup(thread)
  count_setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_no", next_thread)
  table.insert(sent_threads, thread)
end
function init(args)
  count_init(args)
  sent = 0
end
function done(summary, latency, requests)
  count_done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(sent_threads) do total = total + t:get("sent") end
  io.write("sent: " .. total .. "\n")
end
LUA
  cat "$work/statuses.lua" "$work/sent.lua" - >"$work/list.lua" <<'LUA'
function request()
  sent = sent + 1
  return wrk.format()
end
LUA
  # The thread number and a per-thread counter make each first name unique,
  # so the dedupe index never answers instead of the registration.
  cat "$work/statuses.lua" "$work/sent.lua" - >"$work/register.lua" <<'LUA'
function request()
  sent = sent + 1
  local body = string.format(
    '{"first_name":"Load%dn%d","last_name":"Loadbench","dob":"2022-03-14"}', thread_no, sent)
  return wrk.format("POST", nil, nil, body)
end
LUA
  list_url="http://127.0.0.1:$tallowby_port/api/children?limit=$list_children"
  store_ops >"$work/ops.0" || true
  list_figures=$(measure "$children_connections" "$list_url" -s "$work/list.lua" \
    "${list_headers[@]}")
  list_requests=$(wrk_sent)
  # Lets the requests still in flight finish inside their own window.
  sleep 1
  store_ops >"$work/ops.1" || true
  row "GET /api/children x$list_children" "$list_figures" "$base_rps"
  # The 200-or-201 decision reads the corp's child keys around each write,
  # so these figures fall as the run adds children to the corp.
  post_figures=$(measure "$children_connections" "http://127.0.0.1:$tallowby_port/api/children" \
    -s "$work/register.lua" "${post_headers[@]}")
  post_requests=$(wrk_sent)
  sleep 1
  store_ops >"$work/ops.2" || true
  row "POST /api/children (new)" "$post_figures" "$base_rps"
  list_calls=$(calls_between "$work/ops.0" "$work/ops.1" "${list_requests:-0}" \
    "$(( ${list_requests:-0} - $(cut -d' ' -f4 <<<"$list_figures") ))")
  post_calls=$(calls_between "$work/ops.1" "$work/ops.2" "${post_requests:-0}" \
    "$(( ${post_requests:-0} - $(cut -d' ' -f4 <<<"$post_figures") ))")
  rss_children=$(rss_kib "$tallowby_pid")
fi
# ---- the enrollment routes on the seeded corp ---------------------------------------
# The waitlist (its whole list, in priority order) and the capacity forecast
# of the first seeded room over 24 months, each beside the baseline, with as
# many connections as the children rows (tallowby's workers) so that the
# routes are measured rather than the 503 of a full server. Without the seed
# these answer 200 with an empty list and 404.
waitlist_status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner' \
  "http://127.0.0.1:$tallowby_port/api/waitlist")
forecast_url="http://127.0.0.1:$tallowby_port/api/rooms/ROOM-0001/forecast?as_of=2026-02-15T00:00:00Z&horizon_months=24"
forecast_status=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner' \
  "$forecast_url")
echo
echo "enrollment rows (alpha-corp, $children_connections connections; GET /api/waitlist answered $waitlist_status, the forecast $forecast_status before the load):"
row "GET /api/waitlist" "$(measure "$children_connections" "http://127.0.0.1:$tallowby_port/api/waitlist" \
  -s "$work/statuses.lua" -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')" "$base_rps"
row "GET forecast x24" "$(measure "$children_connections" "$forecast_url" \
  -s "$work/statuses.lua" -H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')" "$base_rps"

# ---- staff routes on the seeded corp ---------------------------------------------------
# The list and the shift list of alpha-corp, then STAFF_CLIENTS members
# (default 8) registered and cleared through the API, each clocking in to
# ROOM-0003 and out again on one connection of its own, so that every
# request is a clock-in or a clock-out that passes.
staff_clients="${STAFF_CLIENTS:-8}"
seed_headers=(-H 'X-Corp-Id: alpha-corp' -H 'X-Role: owner')
seed_post=("${seed_headers[@]}" -H 'Content-Type: application/json')
staff_ids=()
for i in $(seq 1 "$staff_clients"); do
  reply=$(curl -s -X POST "${seed_post[@]}" --data "{\"full_name\":\"Load Member $i\",\"role_title\":\"teacher\",\"home_room_id\":\"ROOM-0003\"}" \
    "http://127.0.0.1:$tallowby_port/api/staff" || true)
  id=$(sed -n 's/.*"staff_id": *"\(STF-[0-9]*\)".*/\1/p' <<<"$reply")
  [[ -n "$id" ]] || { echo "load.sh: registering a member answered $reply" >&2; break; }
  for kind in background_check cpr_first_aid; do
    curl -s -o /dev/null -X POST "${seed_post[@]}" \
      --data "{\"clearance_kind\":\"$kind\",\"certificate_no\":\"LOAD-$i\",\"issued_at\":\"2020-01-01\",\"expires_at\":\"2099-12-31\"}" \
      "http://127.0.0.1:$tallowby_port/api/staff/$id/clearances" || true
  done
  staff_ids+=("$id")
done
if [[ "${#staff_ids[@]}" -eq "$staff_clients" ]]; then
  {
    cat "$work/statuses.lua"
    printf 'local members = {'
    printf '"%s",' "${staff_ids[@]}"
    printf '}\n'
    cat <<'LUA'
local count_setup = setup
local next_member = 0
function setup(thread)
  count_setup(thread)
  next_member = next_member + 1
  thread:set("member", members[next_member])
end
local count_init = init
function init(args)
  count_init(args)
  shift = nil
end
function request()
  if shift == nil then
    return wrk.format("POST", "/api/shifts/clock-in", nil,
      string.format('{"staff_id":"%s","room_id":"ROOM-0003"}', member))
  end
  return wrk.format("POST", "/api/shifts/" .. shift .. "/clock-out", nil, "{}")
end
local count_response = response
function response(status, headers, body)
  count_response(status, headers, body)
  if shift == nil and status == 201 then
    shift = string.match(body, '"shift_id": *"(SHIFT%-%d+)"')
  elseif shift ~= nil then
    shift = nil
  end
end
LUA
  } >"$work/shifts.lua"
  staff_threads=$(( staff_clients < threads ? staff_clients : threads ))
  row "GET /api/staff" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/staff" \
    -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
  row "GET /api/shifts" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/shifts" \
    -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
  store_ops >"$work/ops.s0" || true
  shift_figures=$(wrk -t "$staff_clients" -c "$staff_clients" -d "$duration" --latency \
    -s "$work/shifts.lua" "${seed_post[@]}" "http://127.0.0.1:$tallowby_port/" 2>&1)
  store_ops >"$work/ops.s1" || true
  shift_requests=$(awk '/requests in/ {print $1}' <<<"$shift_figures")
  printf '%-28s %12s %10s %10s  %s\n' "clock-in/out x$staff_clients" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$shift_figures")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$shift_figures")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$shift_figures")" \
    "$(sed -n 's/^statuses: //p' <<<"$shift_figures")"
  echo "  store calls per clock-in or clock-out: $(calls_between "$work/ops.s0" "$work/ops.s1" \
    "${shift_requests:-0}" "${shift_requests:-0}" | cut -d' ' -f1)"
else
  echo "load.sh: the staff rows are skipped (${#staff_ids[@]} of $staff_clients members registered)" >&2
fi
# ---- the care rows ---------------------------------------------------------------------
# The seeded corp's care lists (one child's events, the sleep list with its
# overdue flags, the bottles) and new care events logged for a seeded child.
# CARE_CONNECTIONS (default: as the children rows) sets the connections.
care_connections="${CARE_CONNECTIONS:-$children_connections}"
care_headers=(-H 'X-Corp-Id: alpha-corp' -H 'X-Role: teacher')
cat "$work/statuses.lua" - >"$work/care_post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"child_id":"CHD-0001","care_kind":"diaper_wet","details":"load","quantity_ml":0}'
wrk.headers["Content-Type"] = "application/json"
LUA
care_rows=()
for target in "/api/care-events?child_id=CHD-0001" "/api/sleep" "/api/breastmilk"; do
  care_rows+=("GET $target|$(measure "$care_connections" "http://127.0.0.1:$tallowby_port$target" \
    -s "$work/statuses.lua" "${care_headers[@]}")")
done
care_rows+=("POST /api/care-events|$(measure "$care_connections" \
  "http://127.0.0.1:$tallowby_port/api/care-events" -s "$work/care_post.lua" "${care_headers[@]}")")
echo
echo "care rows (alpha-corp, $care_connections connections):"
for entry in "${care_rows[@]}"; do row "${entry%%|*}" "${entry#*|}" "$base_rps"; done

# ---- nutrition routes on the seeded corp -----------------------------------------------
# The three lists and the headcount of alpha-corp's 2026-01-23 lunch in ROOM-0001, then
# the two logs: temperature readings (each request a new one) and meals of the checked-in
# CHD-0001, each request on a service day of its own so that none is a duplicate.
row "GET /api/nutrition/menus" "$(measure "$connections" \
  "http://127.0.0.1:$tallowby_port/api/nutrition/menus" -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
store_ops >"$work/ops.n0" || true
headcount_figures=$(measure "$connections" \
  "http://127.0.0.1:$tallowby_port/api/nutrition/headcount?room_id=ROOM-0001&menu_date=2026-01-23&meal_type=lunch" \
  -s "$work/statuses.lua" "${seed_headers[@]}")
headcount_requests=$(awk '/requests in/ {print $1; exit}' "$work/wrk.last")
sleep 1
store_ops >"$work/ops.n1" || true
row "GET headcount" "$headcount_figures" "$base_rps"
echo "  store calls per headcount: $(calls_between "$work/ops.n0" "$work/ops.n1" \
  "${headcount_requests:-0}" "${headcount_requests:-0}" | cut -d' ' -f1)"
row "GET /api/nutrition/meals" "$(measure "$connections" \
  "http://127.0.0.1:$tallowby_port/api/nutrition/meals" -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
row "GET /api/nutrition/haccp" "$(measure "$connections" \
  "http://127.0.0.1:$tallowby_port/api/nutrition/haccp" -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
{
  cat "$work/statuses.lua"
  cat <<'LUA'
local count_setup = setup
local thread_no = 0
function setup(thread)
  count_setup(thread)
  thread_no = thread_no + 1
  thread:set("first_day", thread_no * 100000)
end
local served = 0
function request()
  served = served + 1
  local day = os.date("!%Y-%m-%d", 1798761600 + (first_day + served) * 86400)
  return wrk.format("POST", "/api/nutrition/meals", nil, string.format(
    '{"child_id":"CHD-0001","service_date":"%s","meal_type":"am_snack","components":"Milk,Pear"}', day))
end
LUA
} >"$work/meals.lua"
store_ops >"$work/ops.n2" || true
meal_figures=$(measure "$connections" "http://127.0.0.1:$tallowby_port/" \
  -s "$work/meals.lua" "${seed_post[@]}")
meal_requests=$(awk '/requests in/ {print $1; exit}' "$work/wrk.last")
sleep 1
store_ops >"$work/ops.n3" || true
row "POST /api/nutrition/meals" "$meal_figures" "$base_rps"
echo "  store calls per meal log: $(calls_between "$work/ops.n2" "$work/ops.n3" \
  "${meal_requests:-0}" "${meal_requests:-0}" | cut -d' ' -f1)"
printf 'wrk.method = "POST"\nwrk.body = %s\n' \
  "'{\"check_point\":\"fridge\",\"temp_tenths_f\":380}'" >"$work/haccp.lua"
cat "$work/statuses.lua" >>"$work/haccp.lua"
row "POST /api/nutrition/haccp" "$(measure "$connections" \
  "http://127.0.0.1:$tallowby_port/api/nutrition/haccp" -s "$work/haccp.lua" "${seed_post[@]}")" "$base_rps"

# ---- billing routes on the seeded corp -------------------------------------------------
# The invoice, ledger and claim lists of alpha-corp; one-cent payments on
# INV-0001 (its balance takes far more than a run sends); and generations of
# CHD-0001 on PLAN-0001, each thread counting through periods of its own
# (years 3000 and on), so that a request generates rather than replays.
row "GET /api/invoices" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/invoices" \
  -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
row "GET /api/payments" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/payments" \
  -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
row "GET /api/subsidy-claims" "$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/subsidy-claims" \
  -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
{
  cat "$work/statuses.lua"
  cat <<'LUA'
wrk.method = "POST"
wrk.body = '{"amount_cents":1}'
LUA
} >"$work/payment.lua"
store_ops >"$work/ops.b0" || true
pay_figures=$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/invoices/INV-0001/payments" \
  -s "$work/payment.lua" "${seed_post[@]}")
pay_requests=$(awk '/requests in/ {print $1}' "$work/wrk.last")
store_ops >"$work/ops.b1" || true
row "POST payment (1 cent)" "$pay_figures" "$base_rps"
echo "  store calls per payment: $(calls_between "$work/ops.b0" "$work/ops.b1" \
  "${pay_requests:-0}" "${pay_requests:-0}" | cut -d' ' -f1)"
{
  cat "$work/statuses.lua"
  cat <<'LUA'
local count_setup_g = setup
local next_thread = 0
function setup(thread)
  count_setup_g(thread)
  next_thread = next_thread + 1
  thread:set("year", 3000 + 100 * next_thread)
end
local month = 0
function request()
  month = month + 1
  local period = string.format("%04d-%02d", year + math.floor((month - 1) / 12), (month - 1) % 12 + 1)
  return wrk.format("POST", "/api/invoices", nil,
    string.format('{"child_id":"CHD-0001","plan_id":"PLAN-0001","period":"%s"}', period))
end
LUA
} >"$work/generate.lua"
store_ops >"$work/ops.b2" || true
gen_figures=$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/invoices" \
  -s "$work/generate.lua" "${seed_post[@]}")
gen_requests=$(awk '/requests in/ {print $1}' "$work/wrk.last")
store_ops >"$work/ops.b3" || true
row "POST /api/invoices (new)" "$gen_figures" "$base_rps"
echo "  store calls per generation: $(calls_between "$work/ops.b2" "$work/ops.b3" \
  "${gen_requests:-0}" "${gen_requests:-0}" | cut -d' ' -f1)"

# ---- attendance routes on the seeded corp ----------------------------------------------
for target in /api/attendance /api/rooms/ROOM-0001/ratio /api/transfers /api/musters; do
  row "GET $target" "$(measure "$connections" "http://127.0.0.1:$tallowby_port$target" \
    -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
done
pin="${TBY_DEMO_GUARD_0001_PICKUP_PIN:-8093}"
{
  cat "$work/statuses.lua"
  printf 'local pickup = [[{"guardian_id":"GUARD-0001","pickup_pin":"%s"}]]\n' "$pin"
  printf 'local arrival = [[{"child_id":"CHD-0004","room_id":"ROOM-0001","guardian_id":"GUARD-0001","pickup_pin":"%s"}]]\n' "$pin"
  cat <<'LUA'
local count_init = init
function init(args)
  count_init(args)
  att = nil
end
function request()
  if att == nil then return wrk.format("POST", "/api/attendance/check-in", nil, arrival) end
  return wrk.format("POST", "/api/attendance/" .. att .. "/check-out", nil, pickup)
end
local count_response = response
function response(status, headers, body)
  count_response(status, headers, body)
  if att == nil and status == 201 then
    att = string.match(body, '"attendance_id": *"(ATT%-%d+)"')
  elseif att ~= nil then
    att = nil
  end
end
LUA
} >"$work/attendance.lua"
store_ops >"$work/ops.a0" || true
visit_figures=$(wrk -t 1 -c 1 -d "$duration" --latency -s "$work/attendance.lua" "${seed_post[@]}" \
  "http://127.0.0.1:$tallowby_port/" 2>&1)
store_ops >"$work/ops.a1" || true
visit_requests=$(awk '/requests in/ {print $1}' <<<"$visit_figures")
printf '%-28s %12s %10s %10s  %s\n' "check-in/out x1" \
  "$(awk '/^Requests\/sec:/ {print $2}' <<<"$visit_figures")" \
  "$(awk '$1 == "50%" {print $2}' <<<"$visit_figures")" \
  "$(awk '$1 == "99%" {print $2}' <<<"$visit_figures")" \
  "$(sed -n 's/^statuses: //p' <<<"$visit_figures")"
echo "  store calls per check-in or check-out: $(calls_between "$work/ops.a0" "$work/ops.a1" \
  "${visit_requests:-0}" "${visit_requests:-0}" | cut -d' ' -f1)"

# ---- hostile clients --------------------------------------------------------------------
slow_interval="${SLOW_INTERVAL_MS:-10000}"
slow_clients="${SLOW_CLIENTS:-$((2 * ${workers:-32}))}"
idle_connections="${IDLE_CONNECTIONS:-2000}"
duration_s=$(sed 's/[^0-9]//g' <<<"$duration")

# Prints the slow-client row of the tallowby on port $2, labelled $1.
slow_row() {
  local label=$1 port=$2
  "$bin/hold_connections" --port "$port" --trickle "$slow_clients" --interval-ms "$slow_interval" \
    --seconds $((duration_s + 4)) --probe >"$work/slow.out" 2>&1 &
  local holder=$!
  sleep 2
  local figures total non2xx served p99
  figures=$(measure "$connections" "http://127.0.0.1:$port/health" -s "$work/statuses.lua")
  total=$(awk '/requests in/ {print $1; exit}' "$work/wrk.last")
  read -r _ _ p99 non2xx _ _ <<<"$figures"
  wait "$holder" || true
  served=$(awk -v t="${total:-0}" -v n="${non2xx:-0}" \
    'BEGIN { if (t > 0) printf "%.1f%%", 100 * (t - n) / t; else print "-" }')
  printf '  %-22s served %7s of %8s wrk requests, p99 %9s; %s; %s\n' "$label" "$served" \
    "${total:-0}" "$p99" "$(sed -n 's/^probes: //p' "$work/slow.out")" \
    "$(sed -n 's/^trickle: //p' "$work/slow.out")"
}

# Prints the idle-connection row of the nimbrel program $2, labelled $1.
idle_row() {
  local label=$1 program=$2
  "$program" --gateway-port 0 --ports-file "$work/idle-ports.json" 2>"$work/idle-nimbrel.log" &
  local pid=$!
  for _ in $(seq 1 200); do [[ -s "$work/idle-ports.json" ]] && break; sleep 0.1; done
  local port
  port=$(sed -n 's/.*"gateway": *\([0-9]*\).*/\1/p' "$work/idle-ports.json")
  sleep 0.5
  local before
  before=$(rss_kib "$pid")
  "$bin/hold_connections" --port "$port" --idle "$idle_connections" --seconds 3 >"$work/idle.out" &
  local holder=$!
  for _ in $(seq 1 300); do grep -q '^idle:' "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  local with
  with=$(rss_kib "$pid")
  wait "$holder" || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$work/idle-ports.json"
  printf '  %-22s resident %5s MiB idle, %5s MiB with %s idle connections (%s)\n' "$label" \
    "$((before / 1024))" "$((with / 1024))" "$idle_connections" \
    "$(sed -n 's/^idle: //p' "$work/idle.out")"
}

if [[ "$slow_clients" -gt 0 || "$idle_connections" -gt 0 ]]; then
  echo
  echo "hostile clients:"
fi
if [[ "$slow_clients" -gt 0 ]]; then
  pace="trickling a head one byte every ${slow_interval} ms"
  [[ "$slow_interval" -gt 0 ]] || pace="sending nothing"
  echo " $slow_clients clients $pace and reconnecting," \
    "beside wrk on /health ($connections connections, $duration):"
  slow_row "this build" "$tallowby_port"
  if [[ -n "${BASELINE_TALLOWBY:-}" ]]; then
    "$BASELINE_TALLOWBY" --port 0 >"$work/baseline.out" 2>"$work/baseline.err" &
    baseline_pid=$!
    pids+=("$baseline_pid")
    baseline_port=$(port_from "$work/baseline.out" "$baseline_pid")
    slow_row "baseline" "$baseline_port"
  fi
fi
if [[ "$idle_connections" -gt 0 ]]; then
  echo " nimbrel holding idle connections:"
  idle_row "this build" "$bin/nimbrel"
  if [[ -n "${BASELINE_NIMBREL:-}" ]]; then idle_row "baseline" "$BASELINE_NIMBREL"; fi
fi

echo
echo "tallowby resident memory: idle after start-up $((rss_idle / 1024)) MiB, after the load $((rss_end / 1024)) MiB"
if [[ "$children_ready" -eq 1 ]]; then
  echo
  echo "store calls ($bench_corp; nimbrel operations over the run, per request wrk wrote / per one not refused;" \
    "each operation: count (per one not refused)):"
  read -r list_total list_per_ok list_queries list_other list_detail <<<"$list_calls"
  read -r post_total post_per_ok _ _ post_detail <<<"$post_calls"
  printf '  %-18s %7s requests %6s / %6s calls: %s\n' "GET ?limit=$list_children" \
    "${list_requests:-0}" "$list_total" "$list_per_ok" "$list_detail"
  printf '  %-18s %7s requests %6s / %6s calls: %s\n' "POST (new child)" \
    "${post_requests:-0}" "$post_total" "$post_per_ok" "$post_detail"
  # One Query a request (a second one only when the partition pages) and no
  # other operation on every request, let alone on every child.
  verdict=$(awk -v q="$list_queries" -v o="$list_other" \
    'BEGIN { print (q >= 0.9 && q < 2 && o < 0.5) ? "met" : "missed" }')
  echo "  list target (one Query of the partition plus paging, no per-child call): $verdict" \
    "(Query $list_queries per request not refused, any other operation at most $list_other)"
  echo "  tallowby resident memory after the children rows: $((rss_children / 1024)) MiB"
fi
# ---- health and learning routes on the seeded corp -----------------------------------
# The eight lists, then doses (route 73) under one authorization made for the
# run: each request is dated one hour before the one before it (per thread),
# so that no interval or daily limit refuses it and the dose query grows as
# the run goes on. Each row prints its store calls per request.
cat "$work/statuses.lua" - >"$work/health_get.lua" <<'LUA'
local sent_threads = {}
local base_setup = setup
function setup(thread) base_setup(thread); table.insert(sent_threads, thread) end
local base_init = init
function init(args) base_init(args); sent = 0 end
function request() sent = sent + 1; return wrk.format() end
local base_done = done
function done(summary, latency, requests)
  base_done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(sent_threads) do total = total + t:get("sent") end
  io.write("sent: " .. total .. "\n")
end
LUA
# The content type goes on every row: wrk's own headers are the only ones a
# scripted request carries.
health_headers=(-H 'X-Corp-Id: alpha-corp' -H 'X-Role: nurse' -H 'Content-Type: application/json')
auth_reply=$(curl -s -X POST "${health_headers[@]}" \
  --data '{"child_id":"CHD-0002","med_name":"Load","dosage":"5ml","route":"oral","min_interval_hours":1,"max_daily_doses":24,"guardian_id":"GUARD-0002","requires_witness":false,"as_of":"2000-01-01T00:00:00Z"}' \
  "http://127.0.0.1:$tallowby_port/api/medications/authorizations" || true)
load_auth=$(sed -n 's/.*"med_auth_id": *"\([^"]*\)".*/\1/p' <<<"$auth_reply")
cat "$work/health_get.lua" - >"$work/health_dose.lua" <<LUA
local next_thread = 0
local dose_setup = setup
function setup(thread)
  dose_setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_no", next_thread)
end
function request()
  sent = sent + 1
  local hours_back = thread_no * 20000 + sent
  local at = os.date("!%Y-%m-%dT%H:00:00Z", os.time() - hours_back * 3600)
  local body = string.format(
    '{"med_auth_id":"$load_auth","administering_staff_id":"STF-0003","as_of":"%s"}', at)
  return wrk.format("POST", nil, nil, body)
end
LUA
echo
echo "health and learning routes (alpha-corp, $connections connections; store calls per request not refused):"
printf '%-34s %12s %10s %10s %8s  %s\n' route "req/s" p50 p99 non-2xx "store calls (by operation) [statuses]"
health_row() {
  local name=$1 script=$2 url=$3 conns=${4:-$connections}
  store_ops >"$work/hops.0" || true
  local figures
  figures=$(measure "$conns" "$url" -s "$script" "${health_headers[@]}")
  local sent
  sent=$(wrk_sent)
  sleep 1
  store_ops >"$work/hops.1" || true
  read -r rps p50 p99 non2xx _ census <<<"$figures"
  local calls
  calls=$(calls_between "$work/hops.0" "$work/hops.1" "${sent:-0}" "$(( ${sent:-0} - non2xx ))")
  read -r _ per_ok _ _ detail <<<"$calls"
  printf '%-34s %12s %10s %10s %8s  %s (%s) [%s]\n' "$name" "$rps" "$p50" "$p99" "$non2xx" \
    "$per_ok" "$detail" "$census"
}
for route in allergies immunizations medications/authorizations medications/mar incidents \
  documents observations screenings; do
  health_row "GET /api/$route" "$work/health_get.lua" "http://127.0.0.1:$tallowby_port/api/$route"
done
if [[ -n "$load_auth" ]]; then
  # Doses of one corp take its lock one at a time: more connections only
  # queue behind it.
  health_row "POST /api/medications/mar x$dose_connections" "$work/health_dose.lua" \
    "http://127.0.0.1:$tallowby_port/api/medications/mar" "$dose_connections"
else
  echo "load.sh: no authorization for the dose row: $auth_reply" >&2
fi
# ---- compliance routes on the seeded corp -----------------------------------------------
# The activity, erasure and audit lists, the due list, the alert feed and the
# binder at the seed's moment (reads only), then activity scheduling.
comp_at=2026-01-12T09:00:00Z
for target in "/api/activities" "/api/activities/due?as_of=$comp_at" \
  "/api/compliance/alerts?as_of=$comp_at" "/api/erasure-requests" "/api/audit-logs" \
  "/api/compliance/inspection-binder?as_of=$comp_at"; do
  row "GET ${target%%\?*}" "$(measure "$connections" "http://127.0.0.1:$tallowby_port$target" \
    -s "$work/statuses.lua" "${seed_headers[@]}")" "$base_rps"
done
{
  cat "$work/statuses.lua"
  cat <<'LUA'
wrk.method = "POST"
wrk.body = '{"kind":"follow_up","summary":"Load check","due_at":"2026-03-01T"}'
LUA
} >"$work/activity.lua"
store_ops >"$work/ops.c0" || true
act_figures=$(measure "$connections" "http://127.0.0.1:$tallowby_port/api/activities" \
  -s "$work/activity.lua" "${seed_post[@]}")
act_requests=$(awk '/requests in/ {print $1}' "$work/wrk.last")
store_ops >"$work/ops.c1" || true
row "POST /api/activities" "$act_figures" "$base_rps"
echo "  store calls per activity: $(calls_between "$work/ops.c0" "$work/ops.c1" \
  "${act_requests:-0}" "${act_requests:-0}" | cut -d' ' -f1)"
if ! kill -0 "$tallowby_pid" 2>/dev/null; then
  echo "load.sh: tallowby died during the load" >&2
  exit 1
fi

# ---- the guardian portal on the seeded corp ---------------------------------------------
# GUARD-0001's children and messages by its access key (the demo credential setting
# TBY_DEMO_GUARD_0001_ACCESS_KEY unless PORTAL_KEY is set), with no role header. The
# guardian's first request (the one scrypt run) is timed alone before the warm wrk rows.
# Runs before the message rows: their POSTs add messages GUARD-0001 may read.
portal_key="${PORTAL_KEY:-${TBY_DEMO_GUARD_0001_ACCESS_KEY:-key-738264915527384619285736}}"
portal_headers=(-H 'X-Corp-Id: alpha-corp' -H "X-Access-Key: $portal_key")
portal_url="http://127.0.0.1:$tallowby_port/api/portal"
echo
echo "guardian portal (GUARD-0001, alpha-corp, $connections connections):"
read -r portal_status portal_seconds < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
  "${portal_headers[@]}" "$portal_url/children?guardian_id=GUARD-0001")
echo "  the guardian's first request: $portal_status in $(awk -v s="$portal_seconds" 'BEGIN { printf "%.1f", s * 1000 }') ms"
printf '%-34s %12s %10s %10s %8s  %s\n' route "req/s" p50 p99 non-2xx "store calls (by operation) [statuses]"
for portal_route in children messages; do
  # health_row with the guardian's headers in place of the nurse's.
  (
    health_headers=("${portal_headers[@]}")
    health_row "GET /api/portal/$portal_route" "$work/health_get.lua" \
      "$portal_url/$portal_route?guardian_id=GUARD-0001"
  )
done
echo "  tallowby resident memory after the portal rows: $(( $(rss_kib "$tallowby_pid") / 1024 )) MiB"

# ---- message, digest and tally routes on the seeded corp --------------------------------
# The message list, CHD-0001's digest of 2026-01-12 and the tallies of alpha-corp, then
# staff messages about CHD-0001 (each request a new one, under the corp's lock). The
# digest (about 9 store calls) and the tallies (39 Queries, one per table) run with
# COMMS_CONNECTIONS (8) and the sends with DOSE_CONNECTIONS: more only queue behind
# the store and fill the server with 503s.
echo
echo "message, digest and tally routes (alpha-corp as a nurse; store calls per request not refused):"
printf '%-34s %12s %10s %10s %8s  %s\n' route "req/s" p50 p99 non-2xx "store calls (by operation) [statuses]"
health_row "GET /api/messages" "$work/health_get.lua" "http://127.0.0.1:$tallowby_port/api/messages"
comms_connections="${COMMS_CONNECTIONS:-8}"
health_row "GET digest CHD-0001 2026-01-12 x$comms_connections" "$work/health_get.lua" \
  "http://127.0.0.1:$tallowby_port/api/children/CHD-0001/digest?service_date=2026-01-12" \
  "$comms_connections"
health_row "GET /api/tallies x$comms_connections" "$work/health_get.lua" \
  "http://127.0.0.1:$tallowby_port/api/tallies" "$comms_connections"
{
  printf 'wrk.method = "POST"\nwrk.body = %s\n' \
    "'{\"child_id\":\"CHD-0001\",\"household_id\":\"HH-0001\",\"sender_kind\":\"staff\",\"sender_id\":\"STF-0002\",\"body\":\"Slept well.\"}'"
  cat "$work/health_get.lua"
} >"$work/message.lua"
health_row "POST /api/messages x$dose_connections" "$work/message.lua" \
  "http://127.0.0.1:$tallowby_port/api/messages" "$dose_connections"
if ! kill -0 "$tallowby_pid" 2>/dev/null; then
  echo "load.sh: tallowby died during the load" >&2
  exit 1
fi
