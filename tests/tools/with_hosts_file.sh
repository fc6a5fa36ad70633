#!/bin/sh
# with_hosts_file.sh HOSTS COMMAND [ARG...]: runs COMMAND in a private mount namespace where
# /etc/hosts is HOSTS, so that tests see a machine resolving names as another one does
# (Debian's stock file lists ::1 first). Needs root, or unprivileged user namespaces;
# without either it skips (exit 77).
set -eu
hosts=$1
shift
if [ "$(id -u)" = 0 ]; then
  isolate="unshare --mount"
elif unshare --mount --map-root-user true 2>/dev/null; then
  isolate="unshare --mount --map-root-user"
else
  echo "with_hosts_file: cannot make a mount namespace here: skipped" >&2
  exit 77
fi
# shellcheck disable=SC2016
exec $isolate sh -c '
  mount --bind "$0" /etc/hosts || exit 1
  first=$(getent ahosts localhost | head -n 1 | cut -d" " -f1)
  [ "$first" = "::1" ] || { echo "with_hosts_file: localhost resolves to $first first, not ::1" >&2; exit 1; }
  exec "$@"' "$hosts" "$@"
