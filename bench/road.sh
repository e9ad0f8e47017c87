#!/usr/bin/env bash
# The road benchmark, run by hand after a build with tests and benchmarks (default tree build/dev):
#
#   bash bench/road.sh [build dir] [duration, default 10s]
#
# Loads the agent with wrk (-t2 -c8, bench/road.lua: the allowed Origin and a unique sign-in URL
# per request) while the agent tests' stand-in app answers every request at once, then loads a
# bare cpp-httplib server answering the same JSON in the same run, and prints requests per second,
# p50 and p99 of both and their ratio. Everything runs in a temporary bundle copy on a private
# session bus; the first request of the agent's life waits 3 s for the app, so a warm-up request
# goes first.
set -euo pipefail
cd "$(dirname "$0")/.."
source="$PWD"
build=$(realpath "${1:-build/dev}")
duration=${2:-10s}

agent="$build/app/Corvane/Contents/LoginItems/CorvaneAgent/corvane-agent"
stand_in="$build/agent/agent_fake_app"
bare="$build/bench/road-bare-server"
for program in "$agent" "$stand_in" "$bare"; do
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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}
agent_port=$(free_port)
bare_port=$(free_port)
origin="http://127.0.0.1:$(free_port)"

# The build's Info.plist with some values replaced (KEY=VALUE arguments; new keys are added).
write_config() {
  local from=$1 to=$2; shift 2
  mkdir -p "$(dirname "$to")"
  awk -v pairs="$(printf '%s\n' "$@")" '
    BEGIN { n = split(pairs, lines, "\n"); for (i = 1; i <= n; i++) if (lines[i] != "") {
              at = index(lines[i], "="); value[substr(lines[i], 1, at - 1)] = substr(lines[i], at + 1) } }
    /<key>/ { key = $0; sub(/.*<key>/, "", key); sub(/<\/key>.*/, "", key) }
    /<string>/ && (key in value) { sub(/<string>.*<\/string>/, "<string>" value[key] "</string>"); done[key] = 1 }
    /<\/dict>/ { for (k in value) if (!(k in done)) printf "\t<key>%s</key>\n\t<string>%s</string>\n", k, value[k] }
    { print }' "$from" >"$to"
}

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
for _ in $(seq 200); do
  curl -s -o /dev/null -H "Origin: $origin" "http://127.0.0.1:$agent_port/" && curl -s -o /dev/null "http://127.0.0.1:$bare_port/" && break
  sleep 0.05
done

echo "warm-up (the agent's first request waits for the app)"
curl -s -H "Origin: $origin" "http://127.0.0.1:$agent_port/self-issue?nonce=warm&redirect_uri=https%3A%2F%2Fidp.example%2Fdone"
echo
: >"$CORVANE_FAKE_APP_LOG"

measure() {
  ROAD_ORIGIN=$origin wrk -t2 -c8 -d"$duration" --latency -s "$source/bench/road.lua" "$1" | grep '^ROAD '
}
echo "wrk -t2 -c8 -d$duration"
agent_line=$(measure "http://127.0.0.1:$agent_port")
bare_line=$(measure "http://127.0.0.1:$bare_port")
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" <<<"$1"; }
row() {
  awk -v name="$1" -v rps="$(field "$2" rps)" -v p50="$(field "$2" p50_us)" -v p99="$(field "$2" p99_us)" \
      -v errors="$(field "$2" errors)" 'BEGIN { printf "%-24s %10d %10.3f %10.3f %8d\n", name, rps, p50 / 1000, p99 / 1000, errors }'
}
printf '%-24s %10s %10s %10s %8s\n' server req/s p50_ms p99_ms errors
row "agent + stand-in app" "$agent_line"
row "bare cpp-httplib" "$bare_line"
awk -v a="$(field "$agent_line" rps)" -v b="$(field "$bare_line" rps)" \
    -v a99="$(field "$agent_line" p99_us)" -v b99="$(field "$bare_line" p99_us)" \
    'BEGIN { printf "ratio agent/bare: req/s %.2f, p99 %.2f\n", a / b, a99 / b99 }'
echo "requests the stand-in app answered: $(grep -c '^request:' "$CORVANE_FAKE_APP_LOG")"
