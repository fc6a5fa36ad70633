# Sourced by the tests that boot simulated hosts, after setting `simhosts` (the script),
# `name` (the set's name) and `work` (a scratch folder, removed at exit). Defines `fail`,
# `seconds_since`, `find_packages` and `background`; skips (77) where `simhosts check` says
# containers cannot run; waits its turn (one set is up at a time on a machine, whichever build
# tree runs the test); takes down what a run killed by its timeout left of the set, and of any
# set whose hosts have all stopped (a bridge left behind keeps every set from coming up), and
# the set again at exit.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# seconds_since START: the seconds, to a tenth, since START (an $EPOCHREALTIME).
seconds_since() {
  awk -v now="$EPOCHREALTIME" -v then="$1" 'BEGIN { printf "%.1f", now - then }'
}

# find_packages DIR: sets server_package and load_package to the .deb files make package put in DIR.
find_packages() {
  server_package=$(ls "$1"/wstally_*.deb 2>/dev/null | head -n 1)
  load_package=$(ls "$1"/wstally-load_*.deb 2>/dev/null | head -n 1)
  [ -n "$server_package" ] && [ -n "$load_package" ] || fail "no packages in $1: make package builds them"
}

trap 'rm -rf "$work"' EXIT
status=0
"$simhosts" check || status=$?
case $status in
  0) ;;
  77) exit 77 ;;
  *) fail "simhosts check exited $status" ;;
esac
command -v ansible >/dev/null || fail "ansible is missing: scripts/install-deps test installs it"

state=${WSTALLY_SIMHOSTS_DIR:-/var/tmp/wstally-simhosts}/hosts-$name
mkdir -p "$(dirname "$state")"
exec 7>"$(dirname "$state")/test.lock"
flock -w 600 7 || fail "another hosts test has held $(dirname "$state")/test.lock for 10 minutes"
# A test's processes started in the background, by PID: ended at exit, before the set goes
# down. Start them with 7>&- so that none keeps the turn once the test has ended.
background=()
trap 'kill "${background[@]}" 2>/dev/null || true; "$simhosts" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$simhosts" down "$name" 2>/dev/null || true
"$simhosts" prune
