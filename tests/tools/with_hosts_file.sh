#!/bin/sh
# with_hosts_file.sh HOSTS COMMAND [ARG...]: runs COMMAND in a private mount namespace where
# /etc/hosts is HOSTS, so that tests see a machine resolving names as another one does
# (Debian's stock file lists ::1 first). Needs root, or unprivileged user namespaces; where
# neither can make the namespace and mount over /etc/hosts in it (a container without the
# right to, a user namespace refused) it skips (exit 77).
set -eu
hosts=$1
shift
# True if the command prefix $1 ("unshare --mount ...") can make the namespace and mount over /etc/hosts in it.
# Root needs no user namespace and others do, but being root is no proof: a container may
# deny both. So each way is tried before it is used.
can_isolate() {
  # shellcheck disable=SC2016
  $1 sh -c 'mount --bind "$0" /etc/hosts' "$hosts" 2>/dev/null
}
if can_isolate "unshare --mount"; then
  isolate="unshare --mount"
elif can_isolate "unshare --mount --map-root-user"; then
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
