#!/usr/bin/env bash
# site_playbook_test.sh SIMHOSTS REPO WSTALLY_LOAD PACKAGES: deploy/ansible/site.yml on
# simulated hosts in the shape of deploy/ansible/inventory.simulated.yml (a balancer, two
# servers of two instances each, a monitor, three loaders), as an operator runs it:
#  1. site.yml deploys the whole fleet on fresh hosts.
#  2. 4,000 connections from this machine through the balancer, over ws:// and over wss://
#     (its certificate checked), held: Prometheus on the monitor, asked over its HTTP API,
#     records the fleet's total as 4,000, HAProxy's metrics say the same, and every target
#     it scrapes is up.
#  3. site.yml again on the same inventory changes nothing on any host.
#  4. A changed HAProxy setting reloads HAProxy: the same master process, a new worker, and
#     the old one keeps the held connections: none of them is dropped before the load ends.
#  5. An instance stopped: Prometheus raises WstallyInstanceDown for it, and for it alone.
# HAProxy holds at most about 10,000 proxied connections here (20,000 open files, two each).
# Skips (77) only where `simhosts check` says containers cannot run.
set -euo pipefail
simhosts=$1
repo=$2
wstally_load=$3
packages=$4
name=siteplay
work=$(mktemp -d /tmp/site-playbook-test-XXXXXX)
. "$(dirname "$0")/test_start.sh"
groups="servers balancers monitors loaders"
. "$(dirname "$0")/fleet_start.sh"
connections=4000
victim=${instances[-1]}
instances=("${instances[@]#*=}")

# --- 1. The fleet from nothing --------------------------------------------------------------
started=$SECONDS
site first.log
echo "site.yml on fresh hosts: $((SECONDS - started)) s"

# --- 2. Connections through the balancer, counted by Prometheus -------------------------------
counts=$(printf 'ws://%s/ws-count,' "${instances[@]}")
# Held until the checks below are done, then ended by SIGINT: it closes, prints its summary and
# exits 130 (interrupted).
"$wstally_load" --connections "$connections" --hold 10m --ca "$work/balancer.crt" --json --watch="${counts%,}" \
  "ws://$balancer:8080/ws" "wss://$balancer:8443/ws" >"$work/load.json" 2>"$work/load.err" 7>&- &
load=$!
background+=("$load")
started=$SECONDS
wait_for 'wstally:fleet_connections' "$connections" 90 ||
  fail "Prometheus' wstally:fleet_connections never read $connections: '$(prometheus 'wstally:fleet_connections')'; load: $(tail -n 3 "$work/load.err")"
echo "Prometheus recorded the $connections connections $((SECONDS - started)) s after the load started"
# wstally-load spreads its connections evenly over the two URLs.
for frontend in wstally_ws wstally_wss; do
  sessions="haproxy_frontend_current_sessions{proxy=\"$frontend\"}"
  wait_for "$sessions" $((connections / 2)) 10 ||
    fail "HAProxy's metrics count '$(prometheus "$sessions")' sessions on $frontend, not $((connections / 2))"
done
# Debian's first start of Prometheus scraped a node exporter: that job's last samples linger.
jobs='job=~"prometheus|wstally|haproxy"'
[ "$(prometheus "count by (job) (up{$jobs} == 1)" | wc -l)" = 3 ] && [ -z "$(prometheus "up{$jobs} == 0")" ] ||
  fail "Prometheus' targets are not all up: $(prometheus --labels up)"

# --- 3. Again: nothing changes --------------------------------------------------------------
started=$SECONDS
site second.log
echo "site.yml again: $((SECONDS - started)) s"
recap second.log >"$work/second.recap"
[ "$(wc -l <"$work/second.recap")" = "$hosts_booted" ] || fail "the second run's recap does not list the $hosts_booted hosts: $(cat "$work/second.recap")"
changed=$(awk '$2 != 0 || $3 != 0 || $4 != 0' "$work/second.recap")
[ -z "$changed" ] || fail "the second run changed (HOST CHANGED FAILED UNREACHABLE): $changed
$(awk '/^TASK \[/ { task = $0 } /^changed:/ { print task, $0 }' "$work/second.log" | head -n 20)"

# --- 4. A changed setting reloads HAProxy, which keeps the held connections --------------------
started=$SECONDS
master=$("$simhosts" exec "$name" "$balancer_host" systemctl show -p MainPID --value haproxy)
site reload.log --limit balancers -e balancer_http_timeout=20s
echo "site.yml with a changed HAProxy setting: $((SECONDS - started)) s"
grep -q 'RUNNING HANDLER \[balancer : Reload HAProxy\]' "$work/reload.log" || fail "a changed setting did not reload HAProxy"
[ "$("$simhosts" exec "$name" "$balancer_host" systemctl show -p MainPID --value haproxy)" = "$master" ] ||
  fail "HAProxy's master process changed: it was restarted, not reloaded"
processes=$("$simhosts" exec "$name" "$balancer_host" pidof haproxy | wc -w)
[ "$processes" -ge 3 ] || fail "$processes haproxy processes after the reload: the old worker did not keep its connections"
wait_for 'wstally:fleet_connections' "$connections" 10 ||
  fail "after the reload Prometheus counts $(prometheus 'wstally:fleet_connections'), not $connections"

kill -0 "$load" 2>/dev/null || fail "the load ended while it was to be held: $(tail -n 5 "$work/load.err")"
kill -INT "$load"
load_status=0
wait "$load" || load_status=$?
[ "$load_status" = 130 ] || fail "the load ended with $load_status, not 130 (interrupted): $(tail -n 5 "$work/load.err")"
python3 - "$work/load.json" "$connections" <<'EOF' || fail "load summary: $(cat "$work/load.json")"
import json, sys
summary, connections = json.load(open(sys.argv[1])), int(sys.argv[2])
assert summary["opened"] == connections, summary["opened"]
assert summary["connections"] == connections, summary["connections"]
assert summary["dropped"] == 0 and summary["failed"] == 0, (summary["dropped"], summary["failed"])
assert summary["server_count"] == connections, summary["server_count"]
EOF

# --- 5. An instance down raises its alert -------------------------------------------------------
"$simhosts" exec "$name" "${victim%%=*}" systemctl stop "wstally@${victim##*:}"
victim=${victim#*=}
wait_for 'count(ALERTS{alertname="WstallyInstanceDown",alertstate="firing"})' 1 60 ||
  fail "no WstallyInstanceDown alert fired for the stopped instance: $(prometheus --labels ALERTS)"
firing=$(prometheus 'ALERTS{alertname="WstallyInstanceDown",alertstate="firing",target="ws://'"$victim"'/ws-count"}')
[ "$firing" = 1 ] || fail "the alert that fired is not for ws://$victim/ws-count"
echo "site-playbook-test: all passed"
