#!/usr/bin/env bash
# package_install_test.sh SIMHOSTS PACKAGES: the two Debian packages installed as an operator
# installs them, over ssh on a clean simulated Debian 12 host:
#  1. `apt-get install ./wstally_*.deb ./wstally-load_*.deb` after `apt-get update`, nothing
#     else named: the dependencies come from Debian's archive through the set's NAT. No
#     instance is enabled or started by it.
#  2. The sysctl drop-ins in effect at once: each setting the host's kernel keeps per network
#     namespace (listen backlogs, the local port range) reads back as the file sets it, and
#     differed before. The fs.* settings are the machine's, read-only in a container: for
#     those only the installed file is checked. A new login reads the limits conffile.
#  3. wstally@8080 started with systemctl answers on http://HOST:8080/ from this machine.
#  4. `apt-get remove` of both leaves no wstally process running; a purge takes the conffile.
# Skips (77) only where `simhosts check` says containers cannot run.
set -euo pipefail
simhosts=$1
packages=$2
name=pkginstall
address=198.18.0.41
work=$(mktemp -d /tmp/package-install-test-XXXXXX)
. "$(dirname "$0")/test_start.sh"
began=$(date +%s)
server_package=$(ls "$packages"/wstally_*.deb 2>/dev/null | head -n 1)
load_package=$(ls "$packages"/wstally-load_*.deb 2>/dev/null | head -n 1)
[ -n "$server_package" ] && [ -n "$load_package" ] || fail "no packages in $packages: make package builds them"

# The settings the packages' drop-ins make, "KEY VALUE" a line, read from the packages.
for deb in "$server_package" "$load_package"; do dpkg-deb --extract "$deb" "$work/root"; done
sed -n 's/^\([a-z0-9_.-]*\)[[:space:]]*=[[:space:]]*\(.*\)$/\1 \2/p' "$work"/root/usr/lib/sysctl.d/*.conf |
  tr -s ' \t' '  ' >"$work/settings"
[ "$(wc -l <"$work/settings")" -ge 3 ] || fail "the packages' drop-ins set only: $(cat "$work/settings")"

"$simhosts" up "$name" --hosts "h1=$address" >/dev/null
on_host() { "$simhosts" exec "$name" h1 "$@"; }
as_operator() { ssh -F "$state/ssh_config" -o BatchMode=yes h1 "$@"; }
# KEY's value in the host's kernel, with its white space as in the drop-ins.
host_setting() { on_host sysctl -n "$1" | tr -s ' \t' '  '; }
# True where the host may write KEY, a setting of its own network namespace.
writable() { on_host test -w "/proc/sys/${1//.//}"; }

# --- 1. Install --------------------------------------------------------------------------
declare -A before=()
while read -r key _; do before[$key]=$(host_setting "$key"); done <"$work/settings"
scp -q -F "$state/ssh_config" "$server_package" "$load_package" h1:
as_operator "export DEBIAN_FRONTEND=noninteractive; apt-get update -q &&
  apt-get install -y -q ./$(basename "$server_package") ./$(basename "$load_package")" >"$work/install.log" 2>&1 ||
  fail "apt-get install failed: $(tail -n 20 "$work/install.log")"
for package in wstally wstally-load; do
  status=$(on_host dpkg-query -W -f='${Status}' "$package")
  [ "$status" = "install ok installed" ] || fail "$package is '$status' after apt-get install"
done
[ -z "$(on_host systemctl list-units --all --plain --no-legend 'wstally@*')" ] ||
  fail "installing loaded an instance: $(on_host systemctl list-units --all --plain --no-legend 'wstally@*')"
[ -z "$(on_host find /etc/systemd/system -name 'wstally@*')" ] ||
  fail "installing enabled an instance: $(on_host find /etc/systemd/system -name 'wstally@*')"
! on_host pgrep -x wstally >/dev/null || fail "installing started wstally"

# --- 2. The host settings in effect --------------------------------------------------------
for file in 60-wstally.conf 60-wstally-load.conf; do
  on_host cat "/usr/lib/sysctl.d/$file" | cmp -s - "$work/root/usr/lib/sysctl.d/$file" ||
    fail "/usr/lib/sysctl.d/$file in the host is not the package's"
done
while read -r key value; do
  if writable "$key"; then
    [ "${before[$key]}" != "$value" ] || fail "$key was $value before installing: the check would prove nothing"
    [ "$(host_setting "$key")" = "$value" ] || fail "$key is '$(host_setting "$key")' after installing, not '$value'"
  else
    echo "$key belongs to this machine (read-only in the host): checked in the file only"
  fi
done <"$work/settings"
writable net.core.somaxconn || fail "net.core.somaxconn is read-only in the host, so nothing was checked"
# pam_limits applies the conffile at login: the hard limit it sets, or (above this machine's
# own hard limit, which root here cannot raise) the failure it logs for that value.
limit=$(awk '$1 == "root" && $2 == "hard" && $3 == "nofile" {print $4}' "$work/root/etc/security/limits.d/wstally-load.conf")
login_limit=$(as_operator 'ulimit -Hn') || fail "ssh login fails with the limits conffile installed"
if [ "$login_limit" != "$limit" ]; then
  tried=no
  for _ in $(seq 1 20); do
    if on_host journalctl -b --no-pager -t sshd | grep -q "pam_limits(sshd:session): Could not set limit for 'nofile' to .*hard=$limit:"; then
      tried=yes
      break
    fi
    sleep 0.25
  done
  [ "$tried" = yes ] || fail "a login's hard open-file limit is $login_limit, and pam_limits never tried $limit"
fi

# --- 3. An instance -----------------------------------------------------------------------
as_operator systemctl start wstally@8080 || fail "systemctl start wstally@8080 failed: $(on_host systemctl status wstally@8080)"
code=none
for _ in $(seq 1 40); do
  code=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 1 "http://$address:8080/") || true
  [ "$code" = 200 ] && break
  sleep 0.25
done
[ "$code" = 200 ] || fail "http://$address:8080/ answered '$code' within 10 s: $(on_host journalctl -u wstally@8080 --no-pager | tail -n 5)"
grep -qi '<html' "$work/page.html" || fail "http://$address:8080/ served no page: $(head -c 200 "$work/page.html")"

# --- 4. Remove ----------------------------------------------------------------------------
as_operator "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q wstally wstally-load" >"$work/remove.log" 2>&1 ||
  fail "apt-get remove failed: $(tail -n 20 "$work/remove.log")"
left=$(on_host pgrep -a wstally) || true
[ -z "$left" ] || fail "apt-get remove left running: $left"
on_host test -e /etc/security/limits.d/wstally-load.conf || fail "apt-get remove took the limits conffile"
as_operator "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q wstally-load" >>"$work/remove.log" 2>&1 ||
  fail "apt-get purge failed: $(tail -n 20 "$work/remove.log")"
! on_host test -e /etc/security/limits.d/wstally-load.conf || fail "apt-get purge left the limits conffile"
echo "package-install-test: all passed in $(($(date +%s) - began)) s"
