# Shell functions both road benchmarks (road.sh, real_road.sh) source.

# A TCP port that is free on 127.0.0.1 now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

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
