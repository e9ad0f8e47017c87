#!/usr/bin/env bash
# The road benchmark, run by hand after a build with tests and benchmarks (default tree build/dev):
#
#   bash bench/road.sh [build dir] [duration, default 10s]
#
# Loads the agent with wrk (bench/road.lua: the allowed Origin and a unique sign-in URL per
# request) while the agent tests' stand-in app answers every request at once, alternating with a
# bare cpp-httplib server answering the same JSON under the same connection policy: five rounds at
# 8 connections (the median ratio of requests per second with its range), then p50 at one
# connection, then each program's start to listening. A third contender, the floor
# (road-bus-floor), is that bare server plus the agent's round trip through the same bus daemon
# (the call, its reply and the app's answer, through sd-bus to a plain answerer): about the most an
# agent that hands each page to the app over the bus can reach on the machine. Everything runs in
# a temporary bundle copy on a private session bus; the first request of the agent's life waits
# 3 s for the app, so a warm-up request goes first.
set -euo pipefail
cd "$(dirname "$0")/.."
source="$PWD"
build=$(realpath "${1:-build/dev}")
duration=${2:-5s}

agent="$build/app/Corvane/Contents/LoginItems/CorvaneAgent/corvane-agent"
stand_in="$build/agent/agent_fake_app"
bare="$build/bench/road-bare-server"
floor="$build/bench/road-bus-floor"
for program in "$agent" "$stand_in" "$bare" "$floor"; do
  [ -x "$program" ] || { echo "road bench: $program is missing (build the tree with tests and benchmarks)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "road bench: wrk is missing (bash scripts/setup)" >&2; exit 1; }

if [ -z "${ROAD_ON_PRIVATE_BUS:-}" ]; then
  ROAD_ON_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$build" "$duration"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$source/bench/road_common.sh"
agent_port=$(free_port)
bare_port=$(free_port)
floor_port=$(free_port)
origin="http://127.0.0.1:$(free_port)"


bundle="$work/app"
mkdir -p "$bundle/Contents/LoginItems/CorvaneAgent"
cp "$agent" "$bundle/Contents/LoginItems/CorvaneAgent/corvane-agent"
cp "$stand_in" "$bundle/Corvane"
settings=(
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS=com.corvane.Corvane.bench
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT=com.corvane.CorvaneAgent.bench
  XCCONFIG_LOCAL_WEB_SERVER_PORTS="$agent_port"
  XCCONFIG_APP_URL="$origin"
  XCCONFIG_URL_SCHEME=corvanebench
  XCCONFIG_SENTRY_DSN_MACOS=
  CORVANE_ANALYTICS_URL=
  CORVANE_FEATURE_FLAGS_URL=
  CORVANE_AGENT_REQUEST_TIMEOUT=20
)
write_config "$(dirname "$agent")/Contents/Info.plist" "$bundle/Contents/LoginItems/CorvaneAgent/Contents/Info.plist" "${settings[@]}"
write_config "$(dirname "$agent")/Contents/Info.plist" "$bundle/Contents/Info.plist" "${settings[@]}"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 0700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
export CORVANE_FAKE_APP_LOG="$work/stand-in.log"

"$bundle/Corvane" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$CORVANE_FAKE_APP_LOG" 2>/dev/null && break; sleep 0.05; done
"$bundle/Contents/LoginItems/CorvaneAgent/corvane-agent" & pids+=($!)
"$bare" "$bare_port" & pids+=($!)
"$floor" answer & pids+=($!)
for _ in $(seq 200); do busctl --user status com.corvane.RoadFloor.App >/dev/null 2>&1 && break; sleep 0.05; done
"$floor" serve "$floor_port" & pids+=($!)
for _ in $(seq 200); do
  curl -s -o /dev/null -H "Origin: $origin" "http://127.0.0.1:$agent_port/" && curl -s -o /dev/null "http://127.0.0.1:$bare_port/" &&
    curl -s -o /dev/null "http://127.0.0.1:$floor_port/" && break
  sleep 0.05
done

echo "warm-up (the agent's first request waits for the app)"
curl -s -H "Origin: $origin" "http://127.0.0.1:$agent_port/self-issue?nonce=warm&redirect_uri=https%3A%2F%2Fidp.example%2Fdone"
echo
: >"$CORVANE_FAKE_APP_LOG"

measure() {  # measure <connections> <url>: one ROAD line
  local threads=2
  [ "$1" -lt 2 ] && threads=1
  ROAD_ORIGIN=$origin wrk -t"$threads" -c"$1" -d"$duration" --latency -s "$source/bench/road.lua" "$2" | grep '^ROAD '
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" <<<"$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minmax() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s..%s", lo, hi }'; }

# Agent and bare server alternate (A B A B ...), so that a change in the machine's load falls on
# both alike; the ratio of each round is taken, and their median with its range reported.
rounds=${ROAD_ROUNDS:-5}
echo "wrk -d$duration, $rounds alternated rounds at 8 connections (-t2), then at 1 (-t1)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ratios=() floor_ratios=() agent_rps=() bare_rps=() floor_rps=() agent_p50=() bare_p50=() floor_p50=() errors=0
for round in $(seq "$rounds"); do
  a=$(measure 8 "http://127.0.0.1:$agent_port")
  b=$(measure 8 "http://127.0.0.1:$bare_port")
  f=$(measure 8 "http://127.0.0.1:$floor_port")
  agent_rps+=("$(field "$a" rps)") bare_rps+=("$(field "$b" rps)") floor_rps+=("$(field "$f" rps)")
  ratios+=("$(ratio "$(field "$a" rps)" "$(field "$b" rps)")")
  floor_ratios+=("$(ratio "$(field "$f" rps)" "$(field "$b" rps)")")
  errors=$((errors + $(field "$a" errors) + $(field "$b" errors) + $(field "$f" errors)))
  echo "  round $round: agent $(field "$a" rps) req/s, bare $(field "$b" rps) req/s, floor $(field "$f" rps) req/s;" \
    "agent/bare ${ratios[-1]}, floor/bare ${floor_ratios[-1]}"
done
for round in $(seq "$rounds"); do
  a=$(measure 1 "http://127.0.0.1:$agent_port")
  b=$(measure 1 "http://127.0.0.1:$bare_port")
  f=$(measure 1 "http://127.0.0.1:$floor_port")
  agent_p50+=("$(field "$a" p50_us)") bare_p50+=("$(field "$b" p50_us)") floor_p50+=("$(field "$f" p50_us)")
done
printf '%-34s %12s %12s %12s\n' "" "agent+app" "bare" "floor"
printf '%-34s %12s %12s %12s\n' "req/s at 8 connections (median)" "$(printf '%s\n' "${agent_rps[@]}" | median)" \
  "$(printf '%s\n' "${bare_rps[@]}" | median)" "$(printf '%s\n' "${floor_rps[@]}" | median)"
printf '%-34s %12s %12s %12s\n' "p50 at 1 connection, us (median)" "$(printf '%s\n' "${agent_p50[@]}" | median)" \
  "$(printf '%s\n' "${bare_p50[@]}" | median)" "$(printf '%s\n' "${floor_p50[@]}" | median)"
echo "ratio agent/bare req/s at 8 connections: median $(printf '%s\n' "${ratios[@]}" | median)," \
  "range $(printf '%s\n' "${ratios[@]}" | minmax)"
echo "ratio floor/bare req/s at 8 connections: median $(printf '%s\n' "${floor_ratios[@]}" | median)," \
  "range $(printf '%s\n' "${floor_ratios[@]}" | minmax)"
echo "errors: $errors; requests the stand-in app answered: $(grep -c '^request:' "$CORVANE_FAKE_APP_LOG")"

# Start to listening: the agent (with its bus name, store and server) beside the bare server,
# alternated, each timed from its start until its port takes a connection.
listening_after() {  # listening_after <port> <program...>: microseconds until the port accepts
  local port=$1; shift
  local begin end
  begin=$(date +%s%N)
  "$@" >/dev/null 2>&1 & local pid=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do :; done
  end=$(date +%s%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $(((end - begin) / 1000))
}
kill "${pids[1]}" "${pids[2]}" 2>/dev/null || true
wait "${pids[1]}" "${pids[2]}" 2>/dev/null || true
starts_agent=() starts_bare=()
for round in $(seq "$rounds"); do
  starts_agent+=("$(listening_after "$agent_port" "$bundle/Contents/LoginItems/CorvaneAgent/corvane-agent")")
  starts_bare+=("$(listening_after "$bare_port" "$bare" "$bare_port")")
done
start_a=$(printf '%s\n' "${starts_agent[@]}" | median)
start_b=$(printf '%s\n' "${starts_bare[@]}" | median)
echo "start to listening, us (median of $rounds, alternated): agent $start_a ($(printf '%s\n' "${starts_agent[@]}" | minmax))," \
  "bare $start_b ($(printf '%s\n' "${starts_bare[@]}" | minmax)), ratio $(awk -v a="$start_a" -v b="$start_b" 'BEGIN { printf "%.2f", a / b }')"
