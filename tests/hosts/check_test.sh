#!/usr/bin/env bash
# check_test.sh SIMHOSTS HOSTS_TEST: `simhosts check` says, in one line and with exit 77,
# why containers cannot run where they cannot: for a user other than root, where namespaces
# or a bridge are refused (stand-ins for unshare and ip that fail as a locked-down container
# makes them fail); and the hosts test skips there. Needs root to get past the first reason
# (skips otherwise).
set -euo pipefail
simhosts=$1
hosts_test=$2
work=$(mktemp -d /tmp/simhosts-check-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  echo "not root: the cases past the first reason cannot be reached; skipped" >&2
  exit 77
fi

# A folder of stand-ins that fail, with what the real tool says when refused.
refusing() {
  local dir=$work/$1 tool=$2 message=$3
  mkdir -p "$dir"
  printf '#!/bin/sh\necho "%s" >&2\nexit 1\n' "$message" >"$dir/$tool"
  chmod +x "$dir/$tool"
  echo "$dir"
}
no_namespaces=$(refusing no-namespaces unshare "unshare: unshare failed: Operation not permitted")
# shellcheck disable=SC2034 # used by the cases, through eval
no_bridge=$(refusing no-bridge ip "RTNETLINK answers: Operation not permitted")

# A copy that another user can read, for the case of a user other than root.
install -m 755 "$simhosts" "$work/simhosts"
chmod 755 "$work"

while IFS='|' read -r case command expected; do
  status=0
  eval "$command" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 77 ] || fail "$case: exit status $status, not 77; it said: $(cat "$work/err")"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$case: wanted one line, got: $(cat "$work/err")"
  grep -q -- "$expected" "$work/err" || fail "$case: the line does not say '$expected': $(cat "$work/err")"
done <<'EOF'
another user|setpriv --reuid=65534 --regid=65534 --clear-groups "$work/simhosts" check|need root
namespaces refused|PATH="$no_namespaces:$PATH" "$simhosts" check|refuses to make namespaces
a bridge refused|PATH="$no_bridge:$PATH" "$simhosts" check|a bridge cannot be made
EOF

# The hosts test skips where check says so, before it makes anything.
status=0
PATH="$no_namespaces:$PATH" "$hosts_test" "$simhosts" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 77 ] || fail "the hosts test where namespaces are refused: exit status $status, not 77: $(cat "$work/err")"

# Here: no reason where containers can run, else the reason, and this test skips too.
status=0
"$simhosts" check 2>"$work/err" || status=$?
case $status in
  0) echo "check: all passed" ;;
  77) echo "check: the cases passed; here containers cannot run: $(cat "$work/err")" >&2 && exit 77 ;;
  *) fail "check on this machine exited $status: $(cat "$work/err")" ;;
esac
