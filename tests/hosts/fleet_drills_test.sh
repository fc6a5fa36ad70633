#!/usr/bin/env bash
# fleet_drills_test.sh SIMHOSTS REPO WSTALLY_LOAD PACKAGES: failure drills on the fleet of
# deploy/ansible/inventory.simulated.yml (a balancer, two servers of two instances each, a
# monitor; the load runs on this machine through the balancer), deployed by site.yml:
#  1. An instance killed with SIGKILL while it holds connections, and kept down: HAProxy
#     takes it out within its check interval, new connections all go to the other instances,
#     the load counts exactly the connections it held as dropped, Prometheus' fleet total is
#     what the others hold, and watch names it as down.
#  2. A server host's link set down: the same for both its instances; once the link is back,
#     HAProxy sends it connections again and the counts are right (its stale connections gone).
#  3. upgrade.yml with a new package, one host at a time, each drained on HAProxy first: only
#     that host's connections end, the other host's stay counted, new connections opened all
#     through it open and stay, and Prometheus' total is right after each step.
# Each drill prints its figures. Skips (77) only where `simhosts check` says containers cannot run.
set -euo pipefail
simhosts=$1
repo=$2
wstally_load=$3
packages=$4
name=drills
work=$(mktemp -d /tmp/fleet-drills-test-XXXXXX)
. "$(dirname "$0")/test_start.sh"
groups="servers balancers monitors"
. "$(dirname "$0")/fleet_start.sh"
total_query=wstally:fleet_connections

# count_url ADDRESS:PORT: an instance's /ws-count URL, as the monitor's watch names it.
count_url() {
  echo "ws://$1/ws-count"
}

# counts ADDRESS:PORT...: each instance's own count as it says on /ws-count ("down" if it does not answer).
counts() {
  local urls=()
  for instance in "$@"; do urls+=("$(count_url "$instance")"); done
  "$wstally_load" watch --for 1500ms --timeout 1s --json "${urls[@]}" | tail -n 1 | python3 -c '
import json, sys
print(*("{}".format(c["count"]) if c["up"] else "down" for c in json.load(sys.stdin)["counts"]))'
}

sum() {
  local total=0
  for value in "$@"; do total=$((total + value)); done
  echo "$total"
}

# A free port on 127.0.0.1 for a load's --metrics.
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# load_metric NAME: the running load's figure NAME from its --metrics page, summed over its targets.
load_metric() {
  python3 - "http://127.0.0.1:$metrics_port/metrics" "$1" <<'EOF'
import sys, urllib.request
total = 0
for line in urllib.request.urlopen(sys.argv[1], timeout=5).read().decode().splitlines():
    sample, _, value = line.rpartition(" ")
    if sample.split("{")[0] == sys.argv[2]:
        total += float(value)
print(int(total))
EOF
}

# wait_load NAME VALUE SECONDS: true once the load's NAME reads VALUE.
wait_load() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    [ "$(load_metric "$1")" != "$2" ] || return 0
    sleep 0.1
  done
  return 1
}

# start_load LOG CONNECTIONS: that many connections through the balancer's ws://, held until
# stop_load; returns once all are open.
start_load() {
  "$wstally_load" --connections "$2" --hold 10m --json --metrics "127.0.0.1:$metrics_port" --metrics-linger 0 \
    "ws://$balancer:8080/ws" >"$work/$1.json" 2>"$work/$1.err" 7>&- &
  load=$!
  load_log=$1
  background+=("$load")
  wait_load wstally_load_open "$2" 60 || fail "the load never had its $2 connections open: $(tail -n 3 "$work/$1.err")"
}

stop_load() {
  kill -INT "$load"
  wait "$load" || true
}

# haproxy_wait SERVER STATUS SECONDS: the milliseconds until HAProxy's statistics give SERVER
# of the backend wstally the status STATUS (UP, DOWN, DRAIN, MAINT), polled every 20 ms.
haproxy_wait() {
  python3 - "http://$balancer:8404/stats;csv" "$@" <<'EOF'
import csv, io, sys, time, urllib.request
url, server, status, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
started = time.monotonic()
seen = None
while time.monotonic() - started < seconds:
    rows = csv.DictReader(io.StringIO(urllib.request.urlopen(url, timeout=2).read().decode().lstrip("# ")))
    seen = next(row["status"] for row in rows if row["pxname"] == "wstally" and row["svname"] == server)
    if seen.split()[0] == status:
        print(round((time.monotonic() - started) * 1000))
        sys.exit(0)
    time.sleep(0.02)
sys.exit("{} is {}, not {}, after {} s".format(server, seen, status, seconds))
EOF
}

# host_status HOST STATUS SECONDS: the milliseconds until every instance of HOST has STATUS
# on HAProxy (the slowest's), or fails.
host_status() {
  local slowest=0 ms instance
  for instance in $(instances_of "$1"); do
    ms=$(haproxy_wait "$1-${instance##*:}" "$2" "$3") || return 1
    ((ms <= slowest)) || slowest=$ms
  done
  echo "$slowest"
}

# instances_of HOST [--others]: the ADDRESS:PORT of each instance of HOST (of every other host).
instances_of() {
  local instance mine want=yes
  [ -z "${2:-}" ] || want=no
  for instance in "${instances[@]}"; do
    mine=no
    [ "${instance%%=*}" != "$1" ] || mine=yes
    [ "$mine" != "$want" ] || echo "${instance#*=}"
  done | paste -sd ' '
}

# prometheus_within VALUE SECONDS SINCE: the seconds from SINCE (an $EPOCHREALTIME) until
# Prometheus' fleet total reads VALUE (to a tenth); fails after SECONDS.
prometheus_within() {
  local started=$3 deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if [ "$(prometheus "$total_query")" = "$1" ]; then
      seconds_since "$started"
      return 0
    fi
    sleep 0.2
  done
  fail "Prometheus' fleet total reads '$(prometheus "$total_query")', not $1, after $2 s"
}


started=$SECONDS
site deploy.log
echo "site.yml on fresh hosts: $((SECONDS - started)) s"
for instance in "${instances[@]}"; do
  haproxy_wait "${instance%%=*}-${instance##*:}" UP 20 >/dev/null || fail "HAProxy does not have every instance UP"
done

# --- 1. An instance killed ------------------------------------------------------------------
connections=4000
start_load drill1 "$connections"
victim=${instances[-1]}
victim_host=${victim%%=*}
victim_port=${victim##*:}
victim_server=$victim_host-$victim_port
victim=${victim#*=}
others=("${instances[@]:0:${#instances[@]}-1}")
others=("${others[@]#*=}")
read -r held <<<"$(counts "$victim")"
((held > 0)) || fail "the instance to kill holds '$held' connections"
# Kept down, as an instance that crashes again at every start would be: no restart.
"$simhosts" exec "$name" "$victim_host" sh -c "mkdir -p /run/systemd/system/wstally@$victim_port.service.d &&
  printf '[Service]\nRestart=no\n' >/run/systemd/system/wstally@$victim_port.service.d/drill.conf && systemctl daemon-reload"
"$simhosts" exec "$name" "$victim_host" systemctl kill --signal=SIGKILL "wstally@$victim_port"
killed=$EPOCHREALTIME
out_ms=$(haproxy_wait "$victim_server" DOWN 5) || fail "HAProxy did not take the killed instance out"
wait_load wstally_load_dropped_total "$held" 10 ||
  fail "the load counts $(load_metric wstally_load_dropped_total) dropped, not the $held the instance held"
total_s=$(prometheus_within $((connections - held)) 20 "$killed")
# New connections while it is down: every one opens, on the other instances.
read -ra before <<<"$(counts "${others[@]}")"
extra=200
"$wstally_load" --connections "$extra" --hold 1s --json "ws://$balancer:8080/ws" >"$work/extra.json" 2>"$work/extra.err" ||
  fail "new connections while an instance is down failed: $(tail -n 3 "$work/extra.err")"
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["opened"] == int(sys.argv[2]) and s["failed"] == 0, s' \
  "$work/extra.json" "$extra" || fail "not every new connection opened: $(cat "$work/extra.json")"
"$wstally_load" watch --for 1500ms --timeout 1s $(for i in "${others[@]}" "$victim"; do count_url "$i"; done) >"$work/watch.txt" 2>&1 || true
grep -q "$(count_url "$victim")=down" "$work/watch.txt" && grep -q "up=3/4" "$work/watch.txt" ||
  fail "watch does not name the killed instance as down: $(cat "$work/watch.txt")"
[ "$(prometheus "wstally_up{target=\"$(count_url "$victim")\"}")" = 0 ] ||
  fail "the monitor's watch does not say the killed instance is down: $(prometheus --labels wstally_up)"
echo "drill 1 (SIGKILL): HAProxy took the instance out in $out_ms ms; the load counted $held dropped of the $held it held;" \
  "Prometheus' total read $((connections - held)) after $total_s s; $extra new connections all opened elsewhere ($(sum "${before[@]}") held before)"
stop_load
"$simhosts" exec "$name" "$victim_host" sh -c "rm -r /run/systemd/system/wstally@$victim_port.service.d && systemctl daemon-reload &&
  systemctl start wstally@$victim_port"
haproxy_wait "$victim_server" UP 20 >/dev/null || fail "the restarted instance is not UP again on HAProxy"

# --- 2. A server host's link down -------------------------------------------------------------
start_load drill2 "$connections"
cut=s1
read -ra cut_instances <<<"$(instances_of "$cut")"
read -ra cut_counts <<<"$(counts "${cut_instances[@]}")"
held=$(sum "${cut_counts[@]}")
((held > 0)) || fail "$cut holds no connection"
ip link set "vb-$cut" down
cut_at=$EPOCHREALTIME
out_ms=$(host_status "$cut" DOWN 10) || fail "HAProxy did not take $cut's instances out when its link went down"
wait_load wstally_load_dropped_total "$held" 10 ||
  fail "the load counts $(load_metric wstally_load_dropped_total) dropped, not the $held that $cut held"
total_s=$(prometheus_within $((connections - held)) 20 "$cut_at")
[ "$(prometheus "count(wstally_up{target=~\"ws://${cut_instances[0]%%:*}:.*\"} == 0)")" = 2 ] ||
  fail "the monitor's watch does not say $cut's instances are down: $(prometheus --labels wstally_up)"
ip link set "vb-$cut" up
back_at=$EPOCHREALTIME
back_ms=$(host_status "$cut" UP 20) || fail "HAProxy did not bring $cut's instances back after the link came back"
# The instances' own sockets of the ended sessions go once a keep-alive probe meets the
# balancer's reset: within about 15 s of silence.
started=$SECONDS
while ((SECONDS < started + 60)); do
  [ "$(counts "${cut_instances[@]}")" != "0 0" ] || break
  sleep 1
done
stale_s=$((SECONDS - started))
[ "$(counts "${cut_instances[@]}")" = "0 0" ] || fail "$cut's instances still count $(counts "${cut_instances[@]}") after the link came back"
back_total_s=$(prometheus_within $((connections - held)) 20 "$back_at")
echo "drill 2 (link down): HAProxy took $cut's instances out in $out_ms ms and back in $back_ms ms after the link;" \
  "the load counted $held dropped of the $held $cut held; Prometheus' total read $((connections - held)) after $total_s s," \
  "and again $back_total_s s after the link was back, when $cut's instances counted 0 ($stale_s s)"
[ "$(load_metric wstally_load_dropped_total)" = "$held" ] || fail "the link coming back dropped more connections"
stop_load

# --- 3. A rolling upgrade ---------------------------------------------------------------------
# The new package: this one with a higher version.
dpkg-deb -R "$server_package" "$work/new"
old_version=$(dpkg-deb -f "$server_package" Version)
new_version=$old_version+drill
sed -i "s/^Version: .*/Version: $new_version/" "$work/new/DEBIAN/control"
new_package=$work/wstally_${new_version}_amd64.deb
dpkg-deb -b "$work/new" "$new_package" >/dev/null

start_load drill3 "$connections"
dropped=0
open=$connections
for step in s1 s2; do
  read -ra step_instances <<<"$(instances_of "$step")"
  read -ra other_instances <<<"$(instances_of "$step" --others)"
  read -ra step_counts <<<"$(counts "${step_instances[@]}")"
  read -ra other_counts <<<"$(counts "${other_instances[@]}")"
  held=$(sum "${step_counts[@]}")
  ((held > 0)) || fail "$step holds no connection before its upgrade"
  # The play in the background; once HAProxy has the host drained, new connections all
  # through the rest of it: none of them meets an instance that is restarting.
  upgraded=$EPOCHREALTIME
  playbook upgrade.yml "upgrade-$step.log" --limit "$step" -e "wstally_package=$new_package" &
  play=$!
  background+=("$play")
  host_status "$step" DRAIN 60 >/dev/null || fail "HAProxy never had $step's instances drained by upgrade.yml"
  "$wstally_load" --connections 200 --rate 20 --hold 1s --json "ws://$balancer:8080/ws" \
    >"$work/trickle-$step.json" 2>"$work/trickle-$step.err" 7>&- &
  trickle=$!
  background+=("$trickle")
  wait "$play" || exit 1
  upgrade_s=$(seconds_since "$upgraded")
  wait "$trickle" || fail "connections opened during the upgrade of $step failed: $(tail -n 3 "$work/trickle-$step.err")"
  python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["opened"] == 200 and s["dropped"] == 0, s' \
    "$work/trickle-$step.json" || fail "connections opened during the upgrade of $step: $(cat "$work/trickle-$step.json")"
  for host in s1 s2; do
    version=$("$simhosts" exec "$name" "$host" dpkg-query -W -f '${Version}' wstally)
    if [ "$host" = "$step" ] || [ "$host" = s1 ]; then expected=$new_version; else expected=$old_version; fi
    [ "$version" = "$expected" ] || fail "after upgrading $step, $host has wstally $version, not $expected"
  done
  dropped=$((dropped + held))
  open=$((open - held))
  wait_load wstally_load_dropped_total "$dropped" 10 ||
    fail "upgrading $step: the load counts $(load_metric wstally_load_dropped_total) dropped in all, not $dropped"
  [ "$(counts "${other_instances[@]}")" = "${other_counts[*]}" ] ||
    fail "upgrading $step changed the other host's counts: $(counts "${other_instances[@]}"), were ${other_counts[*]}"
  total_s=$(prometheus_within "$open" 20 "$upgraded")
  host_status "$step" UP 1 >/dev/null || fail "$step's instances are not UP (ready) on HAProxy after its upgrade"
  echo "drill 3 (upgrade of $step, $upgrade_s s): $held of its connections ended, the other host's ${other_counts[*]} stayed;" \
    "Prometheus' total read $open ($total_s s from the play's start)"
  # Connections for the next step's host to hold, spread over all four instances again.
  if [ "$step" = s1 ]; then
    stop_load
    start_load drill3b "$connections"
    dropped=0
    open=$connections
  fi
done
stop_load
echo "fleet-drills-test: all passed"
