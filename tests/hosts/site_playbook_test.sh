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
find_packages "$packages"

playbooks=$repo/deploy/ansible
shape=$playbooks/inventory.simulated.yml
export ANSIBLE_CONFIG=$playbooks/ansible.cfg
connections=4000

# From the simulated inventory, three lines: the hosts to boot; the balancer's name and
# address and the monitor's address; every instance as HOST=ADDRESS:PORT.
ansible-inventory -i "$shape" --list >"$work/shape.json"
{
  read -r host_args
  read -r balancer_host balancer monitor
  read -r instances_line
} < <(python3 - "$work/shape.json" <<'EOF'
import json, sys
inventory = json.load(open(sys.argv[1]))
hostvars = inventory["_meta"]["hostvars"]
def hosts(group):
    return inventory[group]["hosts"]
def address(host):
    return hostvars[host]["ansible_host"]
print(" ".join("--hosts {}:{}".format(group, ",".join(host + "=" + address(host) for host in hosts(group)))
               for group in ("servers", "balancers", "monitors", "loaders")))
print(hosts("balancers")[0], address(hosts("balancers")[0]), address(hosts("monitors")[0]))
print(" ".join("{}={}:{}".format(host, address(host), port) for host in hosts("servers") for port in hostvars[host]["wstally_instances"]))
EOF
)
read -ra instances <<<"$instances_line"
victim=${instances[-1]}
instances=("${instances[@]#*=}")
host_count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["_meta"]["hostvars"]))' "$work/shape.json")

# shellcheck disable=SC2086
inventory=$("$simhosts" up "$name" $host_args)

# A self-signed certificate for the balancer's address, made here, trusted by the load below.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$balancer" \
  -addext "subjectAltName=IP:$balancer" -keyout "$work/balancer.key" -out "$work/balancer.crt" 2>"$work/openssl.log" ||
  fail "openssl could not make the certificate: $(cat "$work/openssl.log")"
cat "$work/balancer.crt" "$work/balancer.key" >"$work/balancer.pem"
cat >"$work/vars.json" <<EOF
{"wstally_package": "$server_package", "wstally_load_package": "$load_package",
 "balancer_tls_pem_file": "$work/balancer.pem"}
EOF

# site LOG [ARG...]: site.yml over the simulated hosts, its output in $work/LOG.
site() {
  local log=$work/$1
  shift
  ansible-playbook -i "$inventory" -i "$shape" "$playbooks/site.yml" -e "@$work/vars.json" "$@" >"$log" 2>&1 ||
    fail "site.yml $* failed: $(tail -n 30 "$log")"
}

# recap LOG: "HOST CHANGED FAILED UNREACHABLE" for each host of the PLAY RECAP in LOG.
recap() {
  sed -n '/^PLAY RECAP/,$p' "$work/$1" |
    sed -nE 's/^([a-z0-9-]+) +: ok=[0-9]+ +changed=([0-9]+) +unreachable=([0-9]+) +failed=([0-9]+).*/\1 \2 \4 \3/p'
}

# prometheus [--labels] QUERY: each sample's value of an instant query to the monitor's
# Prometheus, a line each; with --labels, each sample's labels before its value.
prometheus() {
  python3 - "http://$monitor:9090/api/v1/query" "$@" <<'EOF'
import json, sys, urllib.parse, urllib.request
url = sys.argv[1] + "?" + urllib.parse.urlencode({"query": sys.argv[-1]})
try:
    with urllib.request.urlopen(url, timeout=5) as response:
        samples = json.load(response)["data"]["result"]
except OSError:
    samples = []
for sample in samples:
    print(*([json.dumps(sample["metric"])] if "--labels" in sys.argv else []), sample["value"][1])
EOF
}

# wait_for QUERY VALUE SECONDS: true once the query's only sample reads VALUE.
wait_for() {
  for ((tries = 0; tries < $3; tries++)); do
    [ "$(prometheus "$1")" != "$2" ] || return 0
    sleep 1
  done
  return 1
}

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
[ "$(wc -l <"$work/second.recap")" = "$host_count" ] || fail "the second run's recap does not list the $host_count hosts: $(cat "$work/second.recap")"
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
