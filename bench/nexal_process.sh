#!/usr/bin/env bash
# Whole processes: nexalctl's sign-in, registration and list with 10 and with 10,000 keys in the
# keychain, beside a bare SQLite + OpenSSL program (nexal_bare) doing the same with as many key
# files, in one run. The 10,000 filler keys are key records written straight into the keychain
# folder (as an older version would have left them); the first command indexes them once, before
# anything is timed.
#
#   bash bench/nexal_process.sh [BUILD_DIR] [RUNS]      (default build/rel, 20 runs)
set -euo pipefail
build=${1:-build/rel}
runs=${2:-20}
nexalctl=$build/platform/nexal/nexalctl
bare=$build/bench/nexal_bare
work=$(mktemp -d /tmp/corvane-nexal-process-XXXXXX)
trap 'rm -rf "$work"' EXIT

fill() {  # fill KEYCHAIN COUNT: filler records copied from the folder's one real record
  local keys=$1 count=$2 template hex
  template=$(cat "$(ls "$keys"/*.item | head -1)")
  # The real key's label (hex) is replaced; the store id goes, so no sweep takes the fillers.
  hex=$(sed -E 's/.*"kSecAttrLabel":\["s","([0-9a-f]+)"\].*/\1/' <<< "$template")
  template=$(sed -E 's/"corvaneStoreId":\["s","[0-9a-f]+"\],?//g; s/,\}/}/g' <<< "$template")
  awk -v template="$template" -v hex="$hex" -v count="$count" -v keys="$keys" 'BEGIN {
    for (i = 0; i < count; i++) {
      digits = i ""; label = "66696c6c65722f"  # "filler/"
      for (j = 1; j <= length(digits); j++) label = label "3" substr(digits, j, 1)
      sequence = 1000000 + i; pair = sprintf("%032x", i + 1)
      record = template; gsub(hex, label, record)
      sub(/"sequence":[0-9]+/, "\"sequence\":" sequence, record)
      sub(/"pair":"[0-9a-f]+"/, "\"pair\":\"" pair "\"", record)
      file = sprintf("%s/%016x-%s.item", keys, sequence, pair)
      printf "%s", record > file
      close(file)
    }
  }'
  chmod 600 "$keys"/*.item
  rm -f "$keys/.index"
}

# Mean milliseconds of RUNS runs of a command line.
timed() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do eval "$1" > /dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

declare -A result
for keys in 10 10000; do
  folder=$work/k$keys
  mkdir -p "$folder/data" "$folder/bare/keys"
  export XDG_DATA_HOME=$folder/data CORVANE_KEYCHAIN_DIR=$folder/keys
  "$nexalctl" --yes register "corvane://register?token=t&handle=me" > /dev/null 2>&1
  fill "$folder/keys" "$keys"
  printf 'y\n' | "$nexalctl" signin "corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=me" > /dev/null 2>&1
  for ((k = 0; k < keys; k++)); do : > "$folder/bare/keys/filler$k.pem"; done
  "$bare" "$folder/bare" register me > /dev/null
  result[signin,$keys]=$(timed "printf 'y\n' | $nexalctl signin 'corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=me'")
  result[signin_bare,$keys]=$(timed "$bare $folder/bare signin me")
  result[register,$keys]=$(timed "$nexalctl --yes register \"corvane://register?token=r\$i\$RANDOM&handle=r\$i\$RANDOM\"")
  result[register_bare,$keys]=$(timed "$bare $folder/bare register r\$i\$RANDOM")
  result[list,$keys]=$(timed "$nexalctl list")
  result[list_bare,$keys]=$(timed "$bare $folder/bare list")
done

printf '%-10s %12s %12s %14s %12s %12s %14s\n' command "10 keys" "10000 keys" "10000 / 10" "bare 10" "bare 10000" "ours / bare"
for command in signin register list; do
  a=${result[$command,10]} b=${result[$command,10000]} c=${result[${command}_bare,10]} d=${result[${command}_bare,10000]}
  printf '%-10s %9d us %9d us %14s %9d us %9d us %14s\n' "$command" "$a" "$b" "$(awk "BEGIN{printf \"%.2f\", $b / $a}")" \
    "$c" "$d" "$(awk "BEGIN{printf \"%.2f\", $b / $d}")"
done
