#!/usr/bin/env bash
# The real-road benchmark, run by hand after a Release build with benchmarks and the app's test
# hooks (default tree build/rel):
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TEST_HOOKS=ON
#   cmake --build build/rel --target Corvane corvane_agent nexalctl road_bare_signer
#   bash bench/real_road.sh [build dir] [duration, default 10s]
#
# The real agent and the real app (its consent prompt and local authentication scripted through
# CORVANE_TEST_SCRIPT), the local credential core signing, loaded with wrk (bench/real_road.lua:
# the allowed Origin and a unique nonce per sign-in), beside road-bare-signer, a bare cpp-httplib
# server doing the same job (an SQLite lookup of the profile row, one P-256 signature, one durable
# file write). Two ways:
#
#  - silent sign-ins: the profile's own site, with the remote flag `trusted_authentication` served
#    on by a flag-service stand-in. The app runs with prompt=deny, so a sign-in that showed the
#    prompt would fail and count as a failure. Road and bare server alternate (A B A B) at 1, 8
#    and 64 connections; the ratio at 1 connection is the median of the rounds' ratios.
#  - prompted sign-ins: a redirect to another site, so the prompt shows and the script agrees
#    (prompt=allow); the app is started again for it. Reported with the app's CPU time (user +
#    system from /proc/<pid>/stat) per sign-in it made.
#
# An answer counts as a sign-in only when it is the JSON redirect to the request's redirect_uri
# with the handle and an assertion; each one-connection road run's last assertion, and one before
# each road phase, is checked with `nexalctl verify`. After each road run the script waits until
# the app has worked off the requests still queued at wrk's end, so that they fall neither on the
# next run nor outside the CPU figure. Everything runs in a temporary bundle copy with private XDG
# folders on a private session bus. ROAD_ROUNDS sets the rounds per connection count (default 3);
# ROAD_VERBOSE=1 prints wrk's figures of each road run, ROAD_KEEP=1 keeps the folder (logs, store).
set -euo pipefail
cd "$(dirname "$0")/.."
source="$PWD"
build=$(realpath "${1:-build/rel}")
duration=${2:-10s}
rounds=${ROAD_ROUNDS:-3}

app="$build/app/Corvane/Corvane"
agent="$build/app/Corvane/Contents/LoginItems/CorvaneAgent/corvane-agent"
nexalctl="$build/platform/nexal/nexalctl"
bare="$build/bench/road-bare-signer"
for program in "$app" "$agent" "$nexalctl" "$bare"; do
  [ -x "$program" ] || { echo "real road bench: $program is missing (build the tree with benchmarks and test hooks)" >&2; exit 1; }
done
grep -q CORVANE_TEST_SCRIPT "$app" ||
  { echo "real road bench: $app has no test hooks (configure with -DCORVANE_TEST_HOOKS=ON)" >&2; exit 1; }
for tool in wrk python3 curl dbus-send; do
  command -v "$tool" >/dev/null || { echo "real road bench: $tool is missing (bash scripts/setup)" >&2; exit 1; }
done

if [ -z "${ROAD_ON_PRIVATE_BUS:-}" ]; then
  ROAD_ON_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$build" "$duration"
fi

work=$(mktemp -d)
bundle="$work/app"
pids=()
# Every process running a program of the bundle copy (the app, the agent it started).
bundle_processes() {
  local entry
  for entry in /proc/[0-9]*; do
    [[ "$(readlink "$entry/exe" 2>/dev/null)" == "$bundle"/* ]] && echo "${entry#/proc/}"
  done
  return 0
}
stop_bundle() {
  local found
  found=$(bundle_processes)
  [ -z "$found" ] && return 0
  kill $found 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(bundle_processes)" ] && return 0
    sleep 0.05
  done
  found=$(bundle_processes)
  [ -n "$found" ] && kill -KILL $found 2>/dev/null || true
  return 0
}
cleanup() {
  stop_bundle
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${ROAD_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
  echo "real road bench: $*" >&2
  echo "--- app.log (end)" >&2; tail -n 30 "$logs/app.log" >&2 2>/dev/null || true
  echo "--- agent.log (end)" >&2; tail -n 30 "$logs/agent.log" >&2 2>/dev/null || true
  exit 1
}

source "$source/bench/road_common.sh"
agent_port=$(free_port)
bare_port=$(free_port)
flag_port=$(free_port)
origin="http://127.0.0.1:$(free_port)"

config_value() {  # config_value <plist> <key>
  awk -v want="$2" '/<key>/ { key = $0; sub(/.*<key>/, "", key); sub(/<\/key>.*/, "", key); next }
    key == want && /<string>/ { sub(/.*<string>/, ""); sub(/<\/string>.*/, ""); print; exit }' "$1"
}

scheme=corvanerealbench
app_id=com.corvane.Corvane.realbench
mkdir -p "$bundle/Contents/LoginItems/CorvaneAgent"
cp "$agent" "$bundle/Contents/LoginItems/CorvaneAgent/corvane-agent"
cp "$app" "$bundle/Corvane"
own_agent="$bundle/Contents/LoginItems/CorvaneAgent/corvane-agent"
# Nothing of the road goes out to the network. The app checks the retirement switch before each
# sign-in; its build address (a name that does not resolve) costs a DNS lookup per sign-in, which
# at times waits the resolver's 5 s time-out. Without an address the check fails at once, as the
# lookup does, and the sign-in goes on the same way.
settings=(
  XCCONFIG_RETIREMENT_SWITCH_ADDR=
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS=$app_id
  XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT=com.corvane.CorvaneAgent.realbench
  XCCONFIG_LOCAL_WEB_SERVER_PORTS="$agent_port"
  XCCONFIG_APP_URL="$origin"
  XCCONFIG_URL_SCHEME=$scheme
  XCCONFIG_SENTRY_DSN_MACOS=
  XCCONFIG_OPTIMIZELY_SDK_KEY=road-key
  CORVANE_ANALYTICS_URL=
  CORVANE_FEATURE_FLAGS_URL="http://127.0.0.1:$flag_port"
  CORVANE_AGENT_REQUEST_TIMEOUT=120
)
plist="$(dirname "$agent")/Contents/Info.plist"
write_config "$plist" "$bundle/Contents/LoginItems/CorvaneAgent/Contents/Info.plist" "${settings[@]}"
write_config "$plist" "$bundle/Contents/Info.plist" "${settings[@]}"
catalog=$(config_value "$bundle/Contents/Info.plist" XCCONFIG_CATALOG_FOLDER_NAME_MACOS)
[ -n "$catalog" ] || fail "no XCCONFIG_CATALOG_FOLDER_NAME_MACOS in $plist"

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
mkdir -p -m 0700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
store="$XDG_DATA_HOME/$catalog/$catalog-rust.db"
logs="$XDG_STATE_HOME/$catalog/log"

handle=site
own_site=https://login.corvane.example/cb
foreign_site=https://demo.corvane.example/signed-in
"$nexalctl" --store "$store" --yes register \
  "$scheme://register?token=bench1&handle=$handle&login_uri=https://login.corvane.example/" >"$work/register.out" 2>&1 ||
  { cat "$work/register.out" >&2; fail "nexalctl could not register the profile"; }

# The flag service's stand-in: the datafile with `trusted_authentication` on.
mkdir -p "$work/flags/datafiles"
printf '%s' '{"version":1,"revision":1,"events":[],"features":{"trusted_authentication":{"enabled":true,"rolloutPercent":100,"variables":{}}}}' \
  >"$work/flags/datafiles/road-key.json"
python3 -m http.server --bind 127.0.0.1 --directory "$work/flags" "$flag_port" >"$work/flags.out" 2>&1 & pids+=($!)

"$bare" "$bare_port" "$handle" & pids+=($!)

agent_pid() {  # the one agent process of the bundle copy, if exactly one runs
  local found
  found=$(for entry in /proc/[0-9]*; do
    [ "$(readlink "$entry/exe" 2>/dev/null)" = "$own_agent" ] && echo "${entry#/proc/}"
  done)
  [ "$(wc -w <<<"$found")" -eq 1 ] && echo "$found"
  return 0
}
app_owns_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$app_id" 2>/dev/null | grep -q 'boolean true'
}
answers_preflight() {  # answers_preflight <port>
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS -H "Origin: $origin" "http://127.0.0.1:$1/")" = 204 ]
}

# The app as the user starts it, with the given script: its start (re)starts the agent. Ready once
# the app holds its bus name, a new agent answers on the port and the app has the flags.
app_pid=
# The flags downloaded and applied, or (a later start) read back from the app's copy of the datafile.
flags_applied='flagsUpdatedAndProcessed|flagsReady\(\["trusted_authentication"'
start_app() {
  local old_agent log_size new_agent=
  old_agent=$(agent_pid)
  log_size=$(stat -c %s "$logs/app.log" 2>/dev/null || echo 0)
  CORVANE_TEST_SCRIPT=$1 "$bundle/Corvane" >>"$work/app.out" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do app_owns_name && break; sleep 0.05; done
  app_owns_name || fail "the app did not take its bus name"
  for _ in $(seq 600); do
    new_agent=$(agent_pid)
    [ -n "$new_agent" ] && [ "$new_agent" != "$old_agent" ] && answers_preflight "$agent_port" && break
    new_agent=
    sleep 0.05
  done
  [ -n "$new_agent" ] || fail "no new agent answers on port $agent_port"
  for _ in $(seq 600); do
    [ "$(stat -c %s "$logs/app.log" 2>/dev/null || echo 0)" -lt "$log_size" ] && log_size=0
    tail -c +"$((log_size + 1))" "$logs/app.log" 2>/dev/null | grep -E "$flags_applied" >/dev/null && return 0
    sleep 0.05
  done
  fail "the app did not apply the flag service's flags"
}
stop_app() {
  kill "$app_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

app_ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
now() { date -u +%Y-%m-%dT%H:%M:%S.%6NZ; }
# The app's log lines "signed in with <handle>" in the current file (for a change only: the log is
# rotated at a size), and those stamped from $1 up to $2 in every file of the log.
signatures() { grep -c "signed in with $handle" "$logs/app.log" 2>/dev/null || true; }
signatures_between() {
  cat "$logs"/app*.log | grep "signed in with $handle" | awk -v from="$1" -v to="$2" '$1 >= from && $1 < to' | wc -l
}
# Waits until the app has signed nothing more for a second (the requests queued at wrk's end).
settle() {
  local last now quiet=0
  last=$(signatures)
  for _ in $(seq 1200); do
    sleep 0.1
    now=$(signatures)
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0 last=$now; fi
    [ "$quiet" -ge 10 ] && return 0
  done
}

checked=0 valid=0
verify() {  # verify <redirect> <nonce>: counts a signature nexalctl finds valid
  checked=$((checked + 1))
  [ "$("$nexalctl" --store "$store" verify --nonce "$2" -- "$1" 2>/dev/null)" = valid ] && valid=$((valid + 1))
  return 0
}
# One sign-in with curl, its assertion checked.
sign_once() {  # sign_once <redirect_uri> <nonce>
  local query answer redirect
  query="nonce=$2&handle=$handle&redirect_uri=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1")"
  answer=$(curl -s -m 120 -H "Origin: $origin" "http://127.0.0.1:$agent_port/self-issue?$query")
  redirect=$(sed -n 's/^{"redirect":"\([^"]*\)"}$/\1/p' <<<"$answer")
  [ -n "$redirect" ] || fail "the first sign-in got no redirect: $answer"
  verify "$redirect" "$2"
}

measure() {  # measure <connections> <port> <redirect_uri> <tag>: one ROAD line (and SAMPLE with one connection)
  local threads=2
  [ "$1" -lt 2 ] && threads=1
  ROAD_ORIGIN=$origin ROAD_HANDLE=$handle ROAD_REDIRECT=$3 ROAD_TAG=$4 \
    wrk -t"$threads" -c"$1" -d"$duration" --timeout 120s -s "$source/bench/real_road.lua" "http://127.0.0.1:$2" |
    grep -E '^(ROAD|SAMPLE|OTHER) ' || true
}
field() { sed -n "s/^ROAD.* $2=\([0-9.]*\).*/\1/p" <<<"$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
milliseconds() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
minmax() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s..%s", lo, hi }'; }

failures=0 notes=() runs=0
count_failures() {  # count_failures <what> <wrk output>
  failures=$((failures + $(field "$2" failed) + $(field "$2" errors)))
  if grep -q '^OTHER ' <<<"$2"; then notes+=("$1: $(sed -n 's/^OTHER //p' <<<"$2")"); fi
}
# One road run: sets road_sps (sign-ins per second) and road_cpu (the app's CPU ms per signature
# it made, those queued at wrk's end included).
road_run() {  # road_run <connections> <redirect_uri>
  local before_ticks begin out signed
  runs=$((runs + 1))
  before_ticks=$(app_ticks) begin=$(now)
  out=$(measure "$1" "$agent_port" "$2" "n$runs")
  if [ -n "${ROAD_VERBOSE:-}" ]; then echo "$out" >&2; fi
  grep -q '^ROAD ' <<<"$out" || fail "wrk gave no figures for the road at $1 connections"
  settle
  signed=$(signatures_between "$begin" "$(now)")
  count_failures "road, $1 connections" "$out"
  if [ "$1" -eq 1 ] && grep -q '^SAMPLE [^ ]* .' <<<"$out"; then
    verify "$(awk '/^SAMPLE / { print $3 }' <<<"$out")" "$(awk '/^SAMPLE / { print $2 }' <<<"$out")"
  fi
  road_sps=$(field "$out" sps) road_p50=$(milliseconds "$(field "$out" p50_us)")
  road_p99=$(milliseconds "$(field "$out" p99_us)")
  road_cpu=$(awk -v ticks="$(($(app_ticks) - before_ticks))" -v signed="$signed" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (signed > 0 ? ticks * 1000 / hz / signed : 0) }')
}
bare_run() {  # bare_run <connections>: sets bare_sps
  local out
  runs=$((runs + 1))
  out=$(measure "$1" "$bare_port" "$own_site" "n$runs")
  grep -q '^ROAD ' <<<"$out" || fail "wrk gave no figures for the bare server at $1 connections"
  count_failures "bare, $1 connections" "$out"
  bare_sps=$(field "$out" sps) bare_p50=$(milliseconds "$(field "$out" p50_us)")
}

for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$bare_port/" && break; sleep 0.05; done

declare -A silent_road silent_bare silent_cpu silent_ratio prompted_road prompted_cpu
echo "wrk -d$duration --timeout 120s, $rounds alternated rounds (road, bare) per connection count; -t1 at 1 connection, -t2 above"
echo "silent sign-ins: the app with prompt=deny,pam=accept; the profile's own site ($own_site)"
start_app "prompt=deny,pam=accept"
sign_once "$own_site" warm-silent
for connections in 1 8 64; do
  for round in $(seq "$rounds"); do
    road_run "$connections" "$own_site"
    bare_run "$connections"
    silent_road[$connections]+="$road_sps " silent_bare[$connections]+="$bare_sps " silent_cpu[$connections]+="$road_cpu "
    silent_ratio[$connections]+="$(awk -v a="$road_sps" -v b="$bare_sps" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }') "
    echo "  $connections connections, round $round: road $road_sps/s (p50 $road_p50 ms, p99 $road_p99 ms, app CPU $road_cpu ms/sign-in)," \
      "bare $bare_sps/s (p50 $bare_p50 ms)"
  done
done

echo "prompted sign-ins: the app started again with prompt=allow,pam=accept; a foreign redirect ($foreign_site)"
stop_app
start_app "prompt=allow,pam=accept"
sign_once "$foreign_site" warm-prompted
for connections in 1 8 64; do
  for round in $(seq "$rounds"); do
    road_run "$connections" "$foreign_site"
    prompted_road[$connections]+="$road_sps " prompted_cpu[$connections]+="$road_cpu "
    echo "  $connections connections, round $round: road $road_sps/s (p50 $road_p50 ms, p99 $road_p99 ms, app CPU $road_cpu ms/sign-in)"
  done
done

values() { tr ' ' '\n' <<<"$1" | sed '/^$/d'; }
echo
echo "Real road (agent + app + local core) beside a bare signing server, medians of $rounds rounds:"
printf '%-12s %14s %14s %16s %18s\n' "silent" "road sign-ins/s" "bare sign-ins/s" "road/bare" "app CPU ms/sign-in"
for connections in 1 8 64; do
  printf '%-12s %14s %14s %16s %18s\n' "$connections conn." "$(values "${silent_road[$connections]}" | median)" \
    "$(values "${silent_bare[$connections]}" | median)" \
    "$(values "${silent_ratio[$connections]}" | median) ($(values "${silent_ratio[$connections]}" | minmax))" \
    "$(values "${silent_cpu[$connections]}" | median)"
done
printf '%-12s %14s %14s %16s %18s\n' "prompted" "road sign-ins/s" "" "" "app CPU ms/sign-in"
for connections in 1 8 64; do
  printf '%-12s %14s %14s %16s %18s\n' "$connections conn." "$(values "${prompted_road[$connections]}" | median)" "" "" \
    "$(values "${prompted_cpu[$connections]}" | median) ($(values "${prompted_cpu[$connections]}" | minmax))"
done
echo "goals: silent road/bare at 1 connection 0.1 or more; app CPU per prompted sign-in 5 ms or less"
echo "answers that were no signed redirect (or connection errors): $failures; assertions checked with nexalctl: $valid valid of $checked"
for note in "${notes[@]}"; do echo "  first such answer, $note"; done
[ "$valid" -eq "$checked" ] || exit 1
