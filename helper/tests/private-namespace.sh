#!/bin/sh
# Runs a command in a private mount namespace with empty tmpfs over the system folders the root
# programs write (units, programs, installed apps, sockets), so a test can never touch the
# machine's own. Needs root.
set -e
exec unshare -m --propagation private -- sh -ec '
for folder in /etc/systemd/system /usr/local /opt /run; do
  test -d "$folder" || { echo "missing $folder" >&2; exit 1; }
  mount -t tmpfs -o mode=0755 tmpfs "$folder"
done
exec "$@"' private-namespace "$@"
