#!/usr/bin/env bash
# load_playbook_test.sh SIMHOSTS REPO WSTALLY_LOAD PACKAGES: deploy/ansible/load.yml on
# simulated hosts, as a user runs it: two server hosts with two wstally instances each (from
# the wstally package, by servers.yml), three loader hosts (from the wstally-load package).
#  1. 60,000 connections in one run, 15,000 to each instance, counted exactly by each
#     instance's own /ws-count while held; the three segments start within 100 ms of each
#     other; the merged summary says 60,000 opened and held; the play succeeds.
#  2. A loader's wstally-load killed mid-run: the play fails naming that host, and the
#     merge names its segment as missing.
#  3. A start time already past: the play fails and nothing is opened.
# A host holds at most 20,000 open files here (the machine's hard limit), hence two
# instances per server host. Skips (77) only where `simhosts check` says containers cannot run.
set -euo pipefail
simhosts=$1
repo=$2
wstally_load=$3
packages=$4
name=loadplay
work=$(mktemp -d /tmp/load-playbook-test-XXXXXX)
. "$(dirname "$0")/test_start.sh"
find_packages "$packages"

inventory=$("$simhosts" up "$name" --hosts servers:s1=198.18.0.11,s2=198.18.0.12 \
  --hosts loaders:l1=198.18.0.21,l2=198.18.0.22,l3=198.18.0.23)
export ANSIBLE_CONFIG=$repo/deploy/ansible/ansible.cfg
playbooks=$repo/deploy/ansible

instances=()
for host in 198.18.0.11 198.18.0.12; do
  for port in 8080 8081; do instances+=("$host:$port"); done
done
targets=$(printf '"ws://%s/ws",' "${instances[@]}")
counts=$(printf '"ws://%s/ws-count",' "${instances[@]}")

ansible-playbook -i "$inventory" "$playbooks/servers.yml" -e "wstally_package=$server_package" \
  -e '{"wstally_instances": [8080, 8081]}' 7>&- >"$work/servers.log" 2>&1 ||
  fail "servers.yml failed: $(tail -n 20 "$work/servers.log")"

# vars CONNECTIONS HOLD RUN_SECONDS [START_MARGIN]: the play's variables, as JSON.
vars() {
  cat <<EOF
{"wstally_load_package": "$load_package", "wstally_load_targets": [${targets%,}],
 "wstally_load_watch": [${counts%,}], "wstally_load_connections": $1, "wstally_load_hold": "$2",
 "wstally_load_run_seconds": $3, "wstally_load_start_margin": ${4:-10}, "wstally_load_wait_margin": 20,
 "wstally_load_merge_command": "$wstally_load", "wstally_load_results": "$work/results"}
EOF
}

# Each instance's count, one JSON line a second, for `seconds`.
watch_counts() {
  "$wstally_load" watch --json --for "$1" $(printf 'ws://%s/ws-count ' "${instances[@]}")
}

# --- 1. The whole run -------------------------------------------------------------------
vars 60000 25s 90 >"$work/run.json"
ansible-playbook -i "$inventory" "$playbooks/load.yml" -e "@$work/run.json" 7>&- >"$work/run.log" 2>&1 &
play=$!
# Each instance holds its 15,000 by its own count, within the play's launch margin, the
# opening and the hold.
held=no
for _ in $(seq 1 30); do
  if watch_counts 2s | python3 -c '
import json, sys
lines = [json.loads(line) for line in sys.stdin if line.strip()]
counts = [server.get("count") for server in lines[-1]["counts"]] if lines else []
sys.exit(0 if counts and all(count == 15000 for count in counts) else 1)'; then
    held=yes
    break
  fi
done
play_status=0
wait "$play" || play_status=$?
[ "$play_status" = 0 ] || fail "load.yml failed ($play_status): $(tail -n 30 "$work/run.log")"
[ "$held" = yes ] || fail "the instances' own counts never all read 15,000: $(watch_counts 2s | tail -n 1)"
merged=$(ls -d "$work"/results/*/merged.json | tail -n 1)
python3 - "$merged" <<'EOF' || fail "merged summary: $(cat "$merged")"
import json, sys
summary = json.load(open(sys.argv[1]))
assert summary["opened"] == 60000, summary["opened"]
assert summary["connections"] == 60000, summary["connections"]
assert summary["dropped"] == 0 and summary["failed"] == 0, (summary["dropped"], summary["failed"])
assert summary["verdict"] == "passed", summary["verdict"]
assert summary["server_count"] == 60000, summary["server_count"]
starts = [segment["actual_us"] for segment in summary["run"]["segments"]]
assert len(starts) == 3, starts
spread_ms = (max(starts) - min(starts)) / 1000
assert spread_ms <= 100, f"the segments started {spread_ms} ms apart"
print(f"60,000 held; the segments started within {spread_ms:.3f} ms of each other")
EOF

# --- 2. A loader killed mid-run ------------------------------------------------------------
vars 6000 30s 60 >"$work/kill.json"
ansible-playbook -i "$inventory" "$playbooks/load.yml" -e "@$work/kill.json" 7>&- >"$work/kill.log" 2>&1 &
play=$!
killed=no
for _ in $(seq 1 60); do
  if watch_counts 2s | grep -q '"total":6000,'; then
    pids=$("$simhosts" exec "$name" l2 pidof wstally-load || true)
    [ -n "$pids" ] && "$simhosts" exec "$name" l2 kill -9 $pids && killed=yes
    break
  fi
done
play_status=0
wait "$play" || play_status=$?
[ "$killed" = yes ] || fail "the run never held its 6,000 connections to kill l2's: $(tail -n 20 "$work/kill.log")"
[ "$play_status" != 0 ] || fail "load.yml passed with l2's wstally-load killed"
grep -q 'l2 did not finish its segment' "$work/kill.log" || fail "the play does not name l2: $(tail -n 10 "$work/kill.log")"
grep -q 'segment 2 of 3 of run [^ ]* is missing' "$work/kill.log" ||
  fail "the merge does not name the missing segment: $(tail -n 10 "$work/kill.log")"

# --- 3. A start time already past ---------------------------------------------------------
vars 6000 5s 30 -5 >"$work/late.json"
play_status=0
ansible-playbook -i "$inventory" "$playbooks/load.yml" -e "@$work/late.json" 7>&- >"$work/late.log" 2>&1 || play_status=$?
[ "$play_status" != 0 ] || fail "load.yml passed with a start time already past"
for host in l1 l2 l3; do
  grep -q "$host did not finish its segment (wstally-load ended with status 3: wstally-load: --start-at [^ ]* had passed by" \
    "$work/late.log" || fail "$host does not say its start time had passed: $(tail -n 10 "$work/late.log")"
done
grep -q 'nothing was opened' "$work/late.log" || fail "the late run does not say that nothing was opened"
watch_counts 2s | grep -q '"total":0,"up":4,' || fail "connections are open after a late start"
echo "load-playbook-test: all passed"
