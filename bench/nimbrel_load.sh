#!/usr/bin/env bash
# nimbrel's DynamoDB under wrk, as a share of the loopback floor: GetItem and
# PutItem of one small item on keep-alive connections, against nimbrel and
# against floor_httpd (which answers the same requests without parsing
# them), on 1 and on 16 connections. With DDBLOCAL=1, DynamoDB Local (from
# the cache make test-ddblocal fills) runs the same requests for reference.
#
# Everything runs in a network namespace of its own holding only loopback,
# so no port of anything else on the machine is used or exposed.
# Settings: BUILD_DIR (default build; a Release build is what the figures
# mean), DURATION (default 10s), RUNS (default 3: the median is reported).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
duration="${DURATION:-10s}"
runs="${RUNS:-3}"

if [[ "${TBY_LOAD_INSIDE:-}" != 1 ]]; then
  command -v wrk >/dev/null || { echo "nimbrel_load.sh: wrk is missing" >&2; exit 1; }
  for program in nimbrel floor_httpd; do
    [[ -x "$bin/$program" ]] || { echo "nimbrel_load.sh: $bin/$program is missing" >&2; exit 1; }
  done
  ns=(unshare --net)
  if [[ "$(id -u)" != 0 ]]; then ns=(unshare --user --map-root-user --net); fi
  exec "${ns[@]}" env TBY_LOAD_INSIDE=1 "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d /tmp/tby-nimbrel-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
request="$root/bench/ddb_request.py"

wait_for() {  # wait_for URL: until anything answers there
  for _ in $(seq 1 300); do
    curl -s -m 1 -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nimbrel_load.sh: nothing answers at $1" >&2
  exit 1
}

"$bin/floor_httpd" --port 18100 >"$work/floor.log" &
pids+=($!)
"$bin/nimbrel" --gateway-port 18101 2>"$work/nimbrel.log" &
pids+=($!)
targets=(floor=http://127.0.0.1:18100 nimbrel=http://127.0.0.1:18101)
if [[ "${DDBLOCAL:-0}" == 1 ]]; then
  jar=$(find "$root/build/ddblocal" -name DynamoDBLocal.jar -print -quit 2>/dev/null || true)
  [[ -n "$jar" ]] || { echo "nimbrel_load.sh: run make test-ddblocal once to fetch DynamoDB Local" >&2; exit 1; }
  java -Djava.library.path="$(dirname "$jar")/DynamoDBLocal_lib" -jar "$jar" \
    -inMemory -sharedDb -disableTelemetry -port 18102 >"$work/ddblocal.log" 2>&1 &
  pids+=($!)
  targets+=(ddblocal=http://127.0.0.1:18102)
fi
for target in "${targets[@]}"; do wait_for "${target#*=}"; done

table='{"TableName":"bench","BillingMode":"PAY_PER_REQUEST",
  "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"S"}],
  "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}]}'
item='{"pk":{"S":"corp-1"},"sk":{"S":"child#0001"},"name":{"S":"enc:v2:0123456789abcdef"},
  "room":{"S":"R-1"},"seq":{"N":"17"},"active":{"BOOL":true}}'
declare -A body=(
  [GetItem]='{"TableName":"bench","Key":{"pk":{"S":"corp-1"},"sk":{"S":"child#0001"}}}'
  [PutItem]="{\"TableName\":\"bench\",\"Item\":$item}"
)
for target in "${targets[@]}"; do
  [[ "${target%%=*}" == floor ]] && continue
  python3 "$request" send "${target#*=}" CreateTable "$table" >/dev/null
  python3 "$request" send "${target#*=}" PutItem "${body[PutItem]}" >/dev/null
done

# The median requests per second of `runs` wrk runs, after a short run that
# is not counted (DynamoDB Local's JVM needs one to compile its hot paths).
rate() {  # rate URL SCRIPT CONNECTIONS
  local url=$1 script=$2 connections=$3 threads
  threads=$((connections < 4 ? connections : 4))
  wrk -t "$threads" -c "$connections" -d 3s -s "$script" "$url/" >/dev/null
  for _ in $(seq 1 "$runs"); do
    wrk -t "$threads" -c "$connections" -d "$duration" -s "$script" "$url/" |
      awk '/^Requests\/sec:/ {print $2}'
  done | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

share() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", 100 * a / b}'; }

printf '%-8s %-5s %12s %12s %8s' operation conns floor nimbrel share
[[ "${DDBLOCAL:-0}" == 1 ]] && printf ' %12s %8s' ddblocal share
printf '\n'
for operation in GetItem PutItem; do
  for connections in 1 16; do
    declare -A got=()
    for target in "${targets[@]}"; do
      name=${target%%=*} url=${target#*=}
      # The floor gets nimbrel's request bytes, signed for nimbrel's host.
      signed_for=$url
      [[ $name == floor ]] && signed_for=http://127.0.0.1:18101
      python3 "$request" wrk "$signed_for" "$operation" "${body[$operation]}" >"$work/$name.lua"
      [[ $name == floor ]] && sed -i '1i wrk.headers["Host"] = "127.0.0.1:18101"' "$work/$name.lua"
      got[$name]=$(rate "$url" "$work/$name.lua" "$connections")
    done
    printf '%-8s %-5s %12.0f %12.0f %7.1f%%' "$operation" "$connections" "${got[floor]}" \
      "${got[nimbrel]}" "$(share "${got[nimbrel]}" "${got[floor]}")"
    if [[ "${DDBLOCAL:-0}" == 1 ]]; then
      printf ' %12.0f %7.1f%%' "${got[ddblocal]}" "$(share "${got[ddblocal]}" "${got[floor]}")"
    fi
    printf '\n'
  done
done
