#!/bin/sh
# with_hosts_file_test.sh SCRIPT HOSTS: SCRIPT (with_hosts_file.sh) skips where unshare is
# denied, as for root in a container without the right to make namespaces, and runs the
# command under HOSTS where namespaces can be made. Skips (77) the second half where they
# cannot.
set -u
script=$1
hosts=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*; its standard error: $(cat "$dir/err")" >&2
  exit 1
}

mkdir "$dir/denied"
cat >"$dir/denied/unshare" <<'STUB'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
STUB
chmod +x "$dir/denied/unshare"
status=0
PATH="$dir/denied:$PATH" "$script" "$hosts" echo ran >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" = 77 ] || fail "with unshare denied: exit status $status, not 77 (skipped)"
[ ! -s "$dir/out" ] || fail "with unshare denied, the command ran"
grep -q "skipped" "$dir/err" || fail "with unshare denied: no line saying it skipped"

status=0
"$script" "$hosts" cat /etc/hosts >"$dir/out" 2>"$dir/err" || status=$?
if [ "$status" = 77 ]; then
  echo "namespaces cannot be made here: the run under $hosts is skipped" >&2
  exit 77
fi
[ "$status" = 0 ] || fail "exit status $status"
cmp -s "$dir/out" "$hosts" || fail "the command did not see $hosts as /etc/hosts"
