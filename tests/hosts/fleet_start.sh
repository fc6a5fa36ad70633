# Sourced by the tests that deploy the fleet of deploy/ansible/inventory.simulated.yml, after
# test_start.sh, with `repo`, `packages` and `groups` (the inventory's groups to boot, e.g.
# "servers balancers monitors"). Boots those hosts and defines:
#   shape, playbooks       the simulated inventory and deploy/ansible
#   balancer_host, balancer, monitor   the balancer's name and address, the monitor's address
#   instances              every instance as HOST=ADDRESS:PORT, in the inventory's order
#   hosts_booted           how many hosts are up
#   site LOG [ARG...], playbook PLAYBOOK LOG [ARG...], recap LOG, prometheus [--labels] QUERY,
#   wait_for QUERY VALUE SECONDS   (below)
# and a certificate for the balancer's address ($work/balancer.crt), trusted by the tests' loads.
find_packages "$packages"
playbooks=$repo/deploy/ansible
shape=$playbooks/inventory.simulated.yml
export ANSIBLE_CONFIG=$playbooks/ansible.cfg

# From the simulated inventory, three lines: the hosts to boot; the balancer's name and
# address and the monitor's address; every instance as HOST=ADDRESS:PORT.
ansible-inventory -i "$shape" --list >"$work/shape.json"
{
  read -r host_args
  read -r balancer_host balancer monitor
  read -r instances_line
  read -r hosts_booted
} < <(python3 - "$work/shape.json" $groups <<'EOF'
import json, sys
inventory = json.load(open(sys.argv[1]))
hostvars = inventory["_meta"]["hostvars"]
def hosts(group):
    return inventory[group]["hosts"]
def address(host):
    return hostvars[host]["ansible_host"]
print(" ".join("--hosts {}:{}".format(group, ",".join(host + "=" + address(host) for host in hosts(group)))
               for group in sys.argv[2:]))
print(hosts("balancers")[0], address(hosts("balancers")[0]), address(hosts("monitors")[0]))
print(" ".join("{}={}:{}".format(host, address(host), port) for host in hosts("servers") for port in hostvars[host]["wstally_instances"]))
print(sum(len(hosts(group)) for group in sys.argv[2:]))
EOF
)
read -ra instances <<<"$instances_line"

# shellcheck disable=SC2086
inventory=$("$simhosts" up "$name" $host_args)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$balancer" \
  -addext "subjectAltName=IP:$balancer" -keyout "$work/balancer.key" -out "$work/balancer.crt" 2>"$work/openssl.log" ||
  fail "openssl could not make the certificate: $(cat "$work/openssl.log")"
cat "$work/balancer.crt" "$work/balancer.key" >"$work/balancer.pem"
cat >"$work/vars.json" <<EOF
{"wstally_package": "$server_package", "wstally_load_package": "$load_package",
 "balancer_tls_pem_file": "$work/balancer.pem"}
EOF

# playbook PLAYBOOK LOG [ARG...]: PLAYBOOK of deploy/ansible over the booted hosts, its output
# in $work/LOG.
playbook() {
  local file=$playbooks/$1 log=$work/$2
  shift 2
  ansible-playbook -i "$inventory" -i "$shape" --limit "${groups// /,}" "$file" -e "@$work/vars.json" "$@" 7>&- \
    >"$log" 2>&1 || fail "${file##*/} $* failed: $(tail -n 30 "$log")"
}

site() {
  playbook site.yml "$@"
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
