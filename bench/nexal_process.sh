#!/usr/bin/env bash
# Whole processes: nexalctl's sign-in, registration and list beside a bare SQLite + OpenSSL
# program (nexal_bare) doing the same, in four folders measured in one alternated run (each run
# takes every command once in every folder, so a change of the machine's load falls on all):
#   keys      10 and 10,000 keys in the keychain and one profile. The filler keys are key records
#             written straight into the keychain folder (as an older version would have left
#             them), without a store id.
#   profiles  10 and 10,000 profiles with their 10 and 10,000 keys, as registrations leave them:
#             profile rows copied from one registered profile under new handles and key ids, and
#             key records copied from its key under the new labels, with the store's id.
# The bare program has as many rows and key files. The first command in each folder indexes the
# keychain once, before anything is timed.
#
#   bash bench/nexal_process.sh [BUILD_DIR] [RUNS]      (default build/rel, 20 runs)
set -euo pipefail
build=${1:-build/rel}
runs=${2:-20}
nexalctl=$(realpath "$build/platform/nexal/nexalctl")
bare=$(realpath "$build/bench/nexal_bare")
work=$(mktemp -d /tmp/corvane-nexal-process-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The hex of each character of a label, as the keychain records texts.
hex_awk='function hex(text,   out, i) { out = ""; for (i = 1; i <= length(text); i++) out = out sprintf("%02x", ord[substr(text, i, 1)]); return out }
         BEGIN { for (c = 32; c < 127; c++) ord[sprintf("%c", c)] = c }'

# plant KEYCHAIN COUNT MODE: COUNT records copied from the folder's one real key record. MODE
# "filler": labels filler/<n> without a store id; "profile": labels nexal/<key id of p<n>> with
# the store id kept, as a registration leaves them.
plant() {
  local keys=$1 count=$2 mode=$3 template hex
  template=$(cat "$(ls "$keys"/*.item | head -1)")
  hex=$(sed -E 's/.*"kSecAttrLabel":\["s","([0-9a-f]+)"\].*/\1/' <<< "$template")
  if [ "$mode" = filler ]; then
    template=$(sed -E 's/"corvaneStoreId":\["s","[0-9a-f]+"\],?//g; s/,\}/}/g' <<< "$template")
  fi
  awk -v template="$template" -v old="$hex" -v count="$count" -v keys="$keys" -v mode="$mode" "$hex_awk"'
  BEGIN {
    for (i = 1; i <= count; i++) {
      label = mode == "filler" ? "filler/" i : "nexal/" sprintf("00000000-0000-4000-8000-%012x", i)
      sequence = 1000000 + i; pair = sprintf("%032x", i)
      record = template; gsub(old, hex(label), record)  # the label and the tag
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

# plant_rows STORE COUNT: profiles p1 … pCOUNT copied from "me", each with the key id plant gave it.
plant_rows() {
  sqlite3 "$1" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO profiles(handle, key_id, name, logo_url, created, root_fingerprint, login_uri, chain, enroll_uri,
                         chain_count)
    SELECT 'p' || i, printf('00000000-0000-4000-8000-%012x', i), 'p' || i, logo_url, created, root_fingerprint,
           login_uri, chain, enroll_uri, chain_count FROM profiles, n WHERE handle = 'me';"
}

cases=()
for kind in keys profiles; do
  for count in 10 10000; do
    name=$kind$count folder=$work/$kind$count
    mkdir -p "$folder/data" "$folder/bare/keys"
    export XDG_DATA_HOME=$folder/data CORVANE_KEYCHAIN_DIR=$folder/keys
    "$nexalctl" --yes register "corvane://register?token=t&handle=me" > /dev/null 2>&1
    "$bare" "$folder/bare" register me > /dev/null
    if [ "$kind" = keys ]; then
      plant "$folder/keys" "$count" filler
      for ((k = 0; k < count; k++)); do : > "$folder/bare/keys/filler$k.pem"; done
    else
      # The rows and keys besides "me": as many profiles as keys in all.
      plant "$folder/keys" $((count - 1)) profile
      plant_rows "$(ls "$folder"/data/*/*-rust.db)" $((count - 1))
      sqlite3 "$folder/bare/bare.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((count - 1)))
        INSERT INTO profiles SELECT 'p' || i, 'p' || i FROM n;"
      for ((k = 1; k < count; k++)); do : > "$folder/bare/keys/p$k.pem"; done
    fi
    printf 'y\n' | "$nexalctl" signin "corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=me" > /dev/null 2>&1
    "$nexalctl" list > "$folder/listed" 2>&1
    listed=$(grep -c . "$folder/listed" || true)
    unusable=$(grep -c 'key unusable' "$folder/listed" || true)
    [ "$unusable" = 0 ] || { echo "$name: $unusable of $listed listed profiles have no usable key" >&2; exit 1; }
    cases+=("$name")
  done
done

# One run of a command line in a case's folder, in microseconds.
once() {
  local folder=$work/$1 start end
  export XDG_DATA_HOME=$folder/data CORVANE_KEYCHAIN_DIR=$folder/keys
  cd "$folder"
  start=${EPOCHREALTIME/./}
  eval "$2" > /dev/null 2>&1
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

declare -A command total
command[signin]="printf 'y\n' | $nexalctl signin 'corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=me'"
command[signin_bare]="$bare bare signin me"
command[register]="$nexalctl --yes register \"corvane://register?token=r\$r\$RANDOM&handle=r\$r\$RANDOM\""
command[register_bare]="$bare bare register r\$r\$RANDOM"
command[list]="$nexalctl list"
command[list_bare]="$bare bare list"
for ((r = 0; r < runs; r++)); do
  for what in signin signin_bare register register_bare list list_bare; do
    for name in "${cases[@]}"; do
      total[$what,$name]=$(( ${total[$what,$name]:-0} + $(once "$name" "${command[$what]}") ))
    done
  done
done
mean() { echo $(( ${total[$1,$2]} / runs )); }

printf '%-10s %-9s %10s %10s %8s %10s %10s %12s\n' command case "10" "10000" "10000/10" "bare 10" "bare 10000" "ours/bare"
for what in signin register list; do
  for kind in keys profiles; do
    a=$(mean "$what" "${kind}10") b=$(mean "$what" "${kind}10000")
    c=$(mean "${what}_bare" "${kind}10") d=$(mean "${what}_bare" "${kind}10000")
    printf '%-10s %-9s %7d us %7d us %8s %7d us %7d us %12s\n' "$what" "$kind" "$a" "$b" \
      "$(awk "BEGIN{printf \"%.2f\", $b / $a}")" "$c" "$d" "$(awk "BEGIN{printf \"%.2f\", $b / $d}")"
  done
done
