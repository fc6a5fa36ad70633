#!/usr/bin/env bash
# `make package` in the source tree (its build is reused while it is up to date), then its
# two Debian packages checked: their names, dependencies computed from the binaries, exactly
# the expected files with their modes, owned by root, stripped binaries, a unit that runs
# /usr/bin/wstally, the host settings (sysctl drop-ins, a limits conffile) consistent with it,
# maintainer scripts that parse, and no error from lintian.
# Usage: package_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=$1
version=$2
source "$(dirname "$0")/check_run.sh" package-test

# A make above ctest must not hand its job server or flags to this one.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$source_dir" --no-print-directory package >"$work/make.log" 2>&1 ||
  { cat "$work/make.log" >&2; exit 1; }

arch=$(dpkg --print-architecture)
packages=$source_dir/build-package/packages
server=$packages/wstally_${version}_$arch.deb
load=$packages/wstally-load_${version}_$arch.deb
expected_list=$(printf '%s\n' "${load#"$source_dir"/}" "${server#"$source_dir"/}" | sort)
[ "$(grep '\.deb$' "$work/make.log" | sort)" = "$expected_list" ] ||
  fail "make package printed $(cat "$work/make.log"), expected $expected_list"
for deb in "$server" "$load"; do
  [ -f "$deb" ] || fail "$deb not made"
done
((failures == 0)) || exit 1

# check_package DEB DEPENDENCIES FILES CONTROL: the package's Depends names every one of
# DEPENDENCIES, each entry versioned as dpkg-shlibdeps writes it and an installed Debian
# package; its archive holds exactly FILES and its control archive exactly CONTROL (lines of
# "MODE PATH"), everything in it owned by root; every file under /etc is a conffile, and
# nothing else; the maintainer scripts are POSIX shell that parses and stops on errors.
check_package() {
  local deb=$1 dependencies=$2 files=$3 control=$4 name depends entry script
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version is $(dpkg-deb -f "$deb" Version)"
  depends=$(dpkg-deb -f "$deb" Depends)
  local -a names=()
  while read -r entry; do
    names+=("${entry%% *}")
    [[ $entry =~ ^[a-z0-9.+-]+\ \(\>=\ [^\)]+\)$ ]] || fail "$name: Depends entry '$entry' not computed by dpkg-shlibdeps"
    dpkg-query -W -f='${Status}' "${entry%% *}" 2>/dev/null | grep -q 'install ok installed' ||
      fail "$name: depends on ${entry%% *}, which is no installed Debian package"
  done < <(sed 's/, /\n/g' <<<"$depends")
  for dependency in $dependencies; do
    printf '%s\n' "${names[@]}" | grep -qxF "$dependency" || fail "$name: Depends lacks $dependency: $depends"
  done

  dpkg-deb --contents "$deb" >"$work/$name.contents"
  dpkg-deb --ctrl-tarfile "$deb" | tar -tv >"$work/$name.control-contents"
  local listing kind expected
  for kind in contents control-contents; do
    listing=$(awk '$1 !~ /^d/ {print $1, $6}' "$work/$name.$kind" | sort)
    expected=$([ "$kind" = contents ] && echo "$files" || echo "$control")
    [ "$listing" = "$(sort <<<"$expected")" ] || fail "$name: $kind are
$listing
expected
$expected"
    awk '$2 != "root/root" {found = 1} END {exit !found}' "$work/$name.$kind" &&
      fail "$name: entries not owned by root: $(awk '$2 != "root/root"' "$work/$name.$kind")"
  done
  grep -q 'usr/local' "$work/$name.contents" && fail "$name: installs under /usr/local"

  mkdir -p "$work/$name/control"
  dpkg-deb --control "$deb" "$work/$name/control"
  [ "$(cat "$work/$name/control/conffiles" 2>/dev/null)" = "$(awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// {print substr($6, 2)}' "$work/$name.contents")" ] ||
    fail "$name: conffiles list $(cat "$work/$name/control/conffiles" 2>/dev/null), not the files under /etc"
  for script in preinst postinst prerm postrm; do
    [ -f "$work/$name/control/$script" ] || continue
    [ "$(head -n 1 "$work/$name/control/$script")" = '#!/bin/sh' ] || fail "$name: $script does not start with #!/bin/sh"
    grep -qx 'set -e' "$work/$name/control/$script" || fail "$name: $script has no set -e"
    sh -n "$work/$name/control/$script" || fail "$name: $script does not parse"
  done
  dpkg-deb --extract "$deb" "$work/$name/root"
  file -b "$work/$name/root/usr/bin/$name" | grep -q ', stripped' || fail "$name: /usr/bin/$name is not stripped"
}

check_package "$server" "libc6 libssl3 libstdc++6" "\
-rw-r--r-- ./lib/systemd/system/wstally@.service
-rwxr-xr-x ./usr/bin/wstally
-rw-r--r-- ./usr/lib/sysctl.d/60-wstally.conf
-rw-r--r-- ./usr/share/doc/wstally/changelog.gz
-rw-r--r-- ./usr/share/doc/wstally/copyright" "\
-rw-r--r-- ./control
-rw-r--r-- ./md5sums
-rwxr-xr-x ./postinst
-rwxr-xr-x ./prerm"
check_package "$load" "libc6 libssl3 libstdc++6 libboost-url1.81.0 libprometheus-cpp-core1.0" "\
-rw-r--r-- ./etc/security/limits.d/wstally-load.conf
-rwxr-xr-x ./usr/bin/wstally-load
-rw-r--r-- ./usr/lib/sysctl.d/60-wstally-load.conf
-rw-r--r-- ./usr/share/doc/wstally-load/changelog.gz
-rw-r--r-- ./usr/share/doc/wstally-load/copyright" "\
-rw-r--r-- ./conffiles
-rw-r--r-- ./control
-rw-r--r-- ./md5sums
-rwxr-xr-x ./postinst"

unit=$work/wstally/root/lib/systemd/system/wstally@.service
grep -qx 'ExecStart=/usr/bin/wstally -host ${WSTALLY_HOST} -port %i' "$unit" ||
  fail "the unit's ExecStart is $(grep ExecStart "$unit")"

# sysctl_settings FILE KEYS: a sysctl drop-in that sets exactly KEYS, each once, each a
# setting of this kernel with a comment above it; its "KEY VALUE" lines go to $work/settings.
sysctl_settings() {
  local commented key value keys=()
  : >"$work/settings"
  while read -r commented key value; do
    [ "$commented" = 1 ] || fail "$1: $key has no comment above it"
    [ -e "/proc/sys/${key//.//}" ] || fail "$1: $key is no setting of this kernel"
    echo "$key $value" >>"$work/settings"
    keys+=("$key")
  done < <(awk '
    /^[ \t]*$/ { commented = 0; next }
    /^#/ { commented = 1; next }
    {
      split($0, sides, "=")
      key = sides[1]; gsub(/[ \t]/, "", key)
      value = sides[2]; gsub(/^[ \t]+|[ \t]+$/, "", value); gsub(/[ \t]+/, " ", value)
      print commented, key, value
      commented = 0
    }' "$1")
  [ "$(printf '%s\n' "${keys[@]}" | sort)" = "$(tr ' ' '\n' <<<"$2" | sort)" ] || fail "$1 sets ${keys[*]}, expected $2"
}
setting() { awk -v key="$1" '$1 == key {$1 = ""; print substr($0, 2)}' "$work/settings"; }

# The server's drop-in: listen backlogs for the bursts of a load test. It lowers no fs.*
# limit the host already has (the unit's LimitNOFILE is the kernel's own fs.nr_open).
sysctl_settings "$work/wstally/root/usr/lib/sysctl.d/60-wstally.conf" \
  "net.core.somaxconn net.ipv4.tcp_max_syn_backlog"
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
((limit <= 1048576)) || fail "the unit's LimitNOFILE $limit is above the kernel's default fs.nr_open"
for key in net.core.somaxconn net.ipv4.tcp_max_syn_backlog; do
  [[ $(setting $key) =~ ^[1-9][0-9]*$ ]] || fail "$key is no count: '$(setting $key)'"
done

# The load host's: a local port range wider than the kernel's 28,232 ports, of ports that are
# not privileged; and a hard open-file limit for every login, root included, that pam_limits
# can set without a raised fs.nr_open (1,048,576 by default), which this package leaves alone.
sysctl_settings "$work/wstally-load/root/usr/lib/sysctl.d/60-wstally-load.conf" net.ipv4.ip_local_port_range
read -r low high <<<"$(setting net.ipv4.ip_local_port_range)"
((low >= 1024 && high <= 65535 && high - low + 1 > 28232)) ||
  fail "net.ipv4.ip_local_port_range is '$low $high', not a range above 1023 wider than 28,232 ports"
limits=$work/wstally-load/root/etc/security/limits.d/wstally-load.conf
for domain in '*' root; do
  value=$(awk -v domain="$domain" '$1 == domain && $2 == "hard" && $3 == "nofile" {print $4}' "$limits")
  [[ $value =~ ^[0-9]+$ ]] && ((value > 1024 && value <= 1048576)) ||
    fail "$limits: the hard nofile of '$domain' is '$value', not above 1,024 and at most 1,048,576"
done
printed=$("$work/wstally-load/root/usr/bin/wstally-load" --version)
[ "$printed" = "wstally-load $version" ] || fail "the packaged wstally-load --version printed '$printed'"

# Errors fail lintian (exit status 1); its warnings are printed for the record.
if ! lintian --tag-display-limit 0 "$server" "$load" >"$work/lintian.txt" 2>&1; then
  fail "lintian: $(grep -v '^running with root' "$work/lintian.txt")"
fi
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors: $(grep '^E:' "$work/lintian.txt")"
grep '^W:' "$work/lintian.txt" || true

finish
