# Sourced by the deploy tests (source check_run.sh NAME): a scratch folder $work removed on
# exit, fail MESSAGE to count a failed check and carry on, and finish to exit with the tally.
work=$(mktemp -d "/tmp/wstally-$1-XXXXXX")
trap 'rm -rf "$work"' EXIT
check_name=$1
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if ((failures)); then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "$check_name: all passed"
}
