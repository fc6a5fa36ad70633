#!/usr/bin/env bash
# simhosts_test.sh SIMHOSTS: two simulated hosts booted from the cached image (built first if
# missing), as tests and playbooks use them: each answers ssh under its own name, one reaches
# a TCP port on the other over the bridge, Ansible pings both through the inventory's groups,
# each has a network stack of its own, and `down` leaves no process, link, nftables table or
# cgroup behind. Also: arguments up refuses, and a host that cannot boot, leave nothing
# either. Skips (77) only where `simhosts check` says containers cannot run here.
set -euo pipefail
simhosts=$1
name=simtest
work=$(mktemp -d /tmp/simhosts-test-XXXXXX)
. "$(dirname "$0")/test_start.sh"

# The machine-wide settings up raises and down sets back.
raised=(net.ipv4.ip_forward fs.inotify.max_user_instances net.core.netdev_max_backlog)
declare -A before
for key in "${raised[@]}"; do before[$key]=$(sysctl -n "$key"); done

# True while PID is the process recorded with START (a zombie has ended).
still_runs() {
  [ "$(awk '{ sub(/^.*\) /, ""); if ($1 != "Z") print $20 }' "/proc/$1/stat" 2>/dev/null)" = "$2" ]
}

# Nothing of set $name is left: no recorded process (a zombie has ended), no bridge or
# veth link, no nftables table, no cgroup, no state; the raised settings as they were.
assert_nothing_left() {
  local when=$1 host kind pid start key
  if [ -s "$work/pids" ]; then
    while read -r host kind pid start; do
      ! still_runs "$pid" "$start" ||
        fail "$when: $host's $kind (PID $pid) still runs"
    done <"$work/pids"
  fi
  ! ip link show "br-$name" >/dev/null 2>&1 || fail "$when: the bridge br-$name is left"
  ! ip -o link show | grep -E ' vb-(a|b)[@:]' || fail "$when: a host's veth link is left"
  ! nft list table ip "simhosts_$name" >/dev/null 2>&1 || fail "$when: the nftables table simhosts_$name is left"
  for cgroups in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ ! -d "$cgroups/simhosts-$name" ] || fail "$when: the cgroup $cgroups/simhosts-$name is left"
  done
  [ ! -e "$state" ] || fail "$when: the state folder $state is left: $(ls "$state")"
  for key in "${raised[@]}"; do
    [ "$(sysctl -n "$key")" = "${before[$key]}" ] ||
      fail "$when: $key is $(sysctl -n "$key"), not ${before[$key]} as before"
  done
}

# Arguments up refuses, with one line, before it makes anything.
while IFS='|' read -r args expected; do
  status=0
  # shellcheck disable=SC2086
  "$simhosts" up $args >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 1 ] || fail "up $args: exit status $status, not 1"
  [ "$(wc -l <"$work/err")" = 1 ] && grep -q -- "$expected" "$work/err" ||
    fail "up $args: wanted one line saying '$expected', got: $(cat "$work/err")"
  assert_nothing_left "after up $args"
done <<EOF
$name --hosts a=10.0.0.5|in 198.18.0.0/15
$name --hosts a=198.18.0.1|the bridge's
$name --hosts a=198.18.0.300|not an IPv4 address
$name --hosts a=198.18.0.21,b=198.18.0.21|given to both a and b
$name --hosts a=198.18.0.21 --hosts a=198.18.0.22|two addresses
$name --hosts Upper=198.18.0.21|HOST of a-z
$name --hosts bad-group:a=198.18.0.21|a group is
much-too-long-name --hosts a=198.18.0.21|NAME must be
$name --image /nonexistent --hosts a=198.18.0.21|not a bootable image
EOF

# A host that cannot boot (a folder that is no OS tree, past up's own check): up fails and
# takes down what it made; down after it is harmless.
mkdir -p "$work/not-an-os/lib/systemd"
printf '#!/bin/sh\n' >"$work/not-an-os/lib/systemd/systemd"
chmod +x "$work/not-an-os/lib/systemd/systemd"
status=0
"$simhosts" up "$name" --image "$work/not-an-os" --hosts a=198.18.0.21 >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "up with an unbootable image: exit status $status, not 1"
grep -q "stopped while booting" "$work/err" || fail "up with an unbootable image said: $(cat "$work/err")"
assert_nothing_left "after a failed up"
"$simhosts" down "$name" 2>/dev/null || fail "down after a failed up exited $?"

started=$EPOCHREALTIME
image=$("$simhosts" image)
image_seconds=$(seconds_since "$started")
[ -x "$image/lib/systemd/systemd" ] || fail "simhosts image printed '$image', which holds no systemd"
[ "$("$simhosts" image)" = "$image" ] || fail "a second simhosts image did not reuse $image"

# up stopped while its second host boots (SIGTERM, as from a test's timeout) takes down
# what it started at once, powering off the host whose PID 1 it did not know yet too.
"$simhosts" up "$name" --hosts a=198.18.0.21,b=198.18.0.11 >"$work/out" 2>"$work/err" &
upper=$!
for ((tries = 0; tries < 600; tries++)); do
  ! grep -q ' leader ' "$state/pids" 2>/dev/null || break
  sleep 0.05
done
((tries < 600)) || fail "no host of up's had booted after 30 s: $(cat "$work/err")"
cp "$state/pids" "$work/pids"
kill -TERM "$upper"
for ((tries = 0; tries < 200; tries++)); do
  kill -0 "$upper" 2>/dev/null || break
  sleep 0.05
done
((tries < 200)) || fail "up did not end within 10 s of SIGTERM (hosts are powered off in seconds)"
wait "$upper" || true
grep -q "taking down what it started" "$work/err" || fail "up stopped by SIGTERM said: $(cat "$work/err")"
# The cgroups hold every process of the hosts: they are gone only if b's systemd is too.
assert_nothing_left "after up was stopped"
: >"$work/pids"

# A set whose processes were all killed (SIGKILL to a test and its hosts) leaves its bridge,
# which keeps any set from coming up; prune takes down that set and no set still running.
"$simhosts" up "$name" --hosts a=198.18.0.21 >/dev/null
cp "$state/pids" "$work/pids"
while read -r host kind pid start; do
  kill -KILL "$pid" 2>/dev/null || true
done <"$work/pids"
for ((tries = 0; tries < 100; tries++)); do
  running=0
  while read -r host kind pid start; do
    ! still_runs "$pid" "$start" || running=1
  done <"$work/pids"
  ((running)) || break
  sleep 0.1
done
((tries < 100)) || fail "the killed set's processes still ran after 10 s"
status=0
"$simhosts" up other --hosts a=198.18.0.21 >/dev/null 2>"$work/err" || status=$?
[ "$status" = 1 ] && grep -q "on br-$name already" "$work/err" ||
  fail "up beside a killed set: status $status, said: $(cat "$work/err")"
"$simhosts" prune 2>"$work/err" || fail "prune exited $?: $(cat "$work/err")"
grep -q "set '$name' runs no host" "$work/err" || fail "prune said: $(cat "$work/err")"
assert_nothing_left "after prune of a killed set"
: >"$work/pids"

started=$EPOCHREALTIME
inventory=$("$simhosts" up "$name" --hosts servers:b=198.18.0.11 --hosts loaders:a=198.18.0.21)
up_seconds=$(seconds_since "$started")
[ -f "$inventory" ] || fail "up printed '$inventory', which is no file"
cp "$state/pids" "$work/pids"

"$simhosts" prune 2>"$work/err" || fail "prune with a set up exited $?: $(cat "$work/err")"
[ -f "$inventory" ] || fail "prune took down set '$name', whose hosts run: $(cat "$work/err")"

for host in a b; do
  answer=$("$simhosts" ssh "$name" "$host" hostname) || fail "ssh to $host failed"
  [ "$answer" = "$host" ] || fail "ssh to $host reached a host named '$answer'"
done

# B serves a token that exists nowhere else, on its own address; A fetches it over the bridge.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "$token" | "$simhosts" exec "$name" b sh -c 'mkdir -p /srv/probe && cat >/srv/probe/token'
"$simhosts" exec "$name" b systemd-run -q --unit=probe \
  python3 -m http.server --bind 198.18.0.11 --directory /srv/probe 8000
fetched=$("$simhosts" ssh "$name" a python3 - <<'EOF'
import time, urllib.request
deadline = time.monotonic() + 10
while True:
    try:
        print(urllib.request.urlopen("http://b:8000/token", timeout=2).read().decode().strip())
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.1)
EOF
) || fail "host a could not fetch http://b:8000/token"
[ "$fetched" = "$token" ] || fail "host a fetched '$fetched' from b, not the token b serves"

ANSIBLE_NOCOLOR=1 ansible -i "$inventory" all -m ansible.builtin.ping -o >"$work/ansible" 2>&1 ||
  fail "ansible ping failed: $(cat "$work/ansible")"
for host in a b; do
  grep -q "^$host | SUCCESS" "$work/ansible" || fail "ansible ping did not reach $host: $(cat "$work/ansible")"
done
for group in loaders:a servers:b; do
  listed=$(ansible -i "$inventory" "${group%%:*}" --list-hosts | awk 'NR > 1 { print $1 }')
  [ "$listed" = "${group#*:}" ] || fail "group ${group%%:*} lists '$listed', not ${group#*:}"
done

# Debian's packages through this machine: a host has the machine's apt sources, not the
# image's, and reaches their mirror (route, NAT, name server).
"$simhosts" exec "$name" a cat /etc/apt/sources.list.d/debian.sources | cmp -s - /etc/apt/sources.list.d/debian.sources ||
  fail "host a's apt sources are not this machine's"
"$simhosts" ssh "$name" a python3 - <<'EOF' || fail "host a cannot reach the mirror of its apt sources"
import os, urllib.request
assert not os.path.exists("/etc/apt/sources.list"), "the image's /etc/apt/sources.list is still there"
uri = next(line.split()[1] for line in open("/etc/apt/sources.list.d/debian.sources") if line.startswith("URIs:"))
request = urllib.request.Request(uri.rstrip("/") + "/dists/bookworm/Release", method="HEAD")
assert urllib.request.urlopen(request, timeout=10).status == 200
EOF

# A network stack of its own: a sysctl set in a changes neither b nor this machine.
ports_before=$(sysctl -n net.ipv4.ip_local_port_range)
"$simhosts" exec "$name" a sysctl -q -w net.ipv4.ip_local_port_range="20000 30000"
[ "$("$simhosts" exec "$name" a sysctl -n net.ipv4.ip_local_port_range)" = $'20000\t30000' ] ||
  fail "the port range set in a did not hold"
[ "$("$simhosts" exec "$name" b sysctl -n net.ipv4.ip_local_port_range)" != $'20000\t30000' ] ||
  fail "the port range set in a changed b too"
[ "$(sysctl -n net.ipv4.ip_local_port_range)" = "$ports_before" ] || fail "the port range set in a changed this machine"

# A service asking for a million descriptors (as the server's unit does) starts, with as
# many as this machine lets a process have.
expected=$(ulimit -Hn)
((expected < 1048576)) || expected=1048576
limit=$("$simhosts" exec "$name" a systemd-run -q --wait --pipe -p LimitNOFILE=1048576 sh -c 'ulimit -n')
[ "$limit" = "$expected" ] || fail "a service in a host has $limit descriptors, not $expected"

# Hosts' services are apart: one unit run over and over in both hosts at once never fails
# (hosts whose systemd shared a cgroup would remove it under each other: status 219/CGROUP).
for host in a b; do
  # shellcheck disable=SC2016
  "$simhosts" exec "$name" "$host" sh -c 'failed=0
    for run in $(seq 30); do
      systemd-run -q --wait --unit=churn -p CollectMode=inactive-or-failed true 2>/dev/null || failed=$((failed + 1))
    done
    echo "$failed"' >"$work/churn-$host" &
done
wait
for host in a b; do
  [ "$(cat "$work/churn-$host")" = 0 ] || fail "$(cat "$work/churn-$host") of 30 runs of one unit failed in $host"
done

started=$EPOCHREALTIME
"$simhosts" down "$name" || fail "down exited $?"
down_seconds=$(seconds_since "$started")
assert_nothing_left "after down"
"$simhosts" down "$name" 2>/dev/null || fail "a second down exited $?"

echo "simhosts: image ${image_seconds} s, up of 2 hosts ${up_seconds} s, down ${down_seconds} s; all passed"
