#!/bin/sh
# Runs a command in a private mount namespace with empty tmpfs over the system folders the root
# programs write (units, programs, installed apps, sockets), so a test can never touch the
# machine's own. Needs root (or the right to make mount namespaces).
#
# Where no private namespace can be made here, the command runs as it is with
# CORVANE_NO_PRIVATE_NAMESPACE set: listing tests still works, and the root-program fixtures skip
# (they never run a root program outside a namespace of their own).
set -e
if ! unshare -m --propagation private -- true 2>/dev/null; then
  CORVANE_NO_PRIVATE_NAMESPACE=1 exec "$@"
fi
exec unshare -m --propagation private -- sh -ec '
for folder in /etc/systemd/system /usr/local /opt /run; do
  test -d "$folder" || { echo "missing $folder" >&2; exit 1; }
  mount -t tmpfs -o mode=0755 tmpfs "$folder"
done
exec "$@"' private-namespace "$@"
