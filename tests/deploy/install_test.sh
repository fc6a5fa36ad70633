#!/usr/bin/env bash
# `cmake --install` (what make install runs) into throw-away prefixes, and the installed
# systemd unit checked by systemd-analyze: it must verify without a single warning (verify
# exits 0 on unknown keys and bad values, so its output is the test), its ExecStart must name
# the installed binary, and its hardening must score at most 2.0 exposure.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(dirname "$0")/check_run.sh" install-test

# Case 1: a plain prefix. The binaries run, and the unit is where systemd looks under it.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
for program in wstally wstally-load; do
  [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program not installed"
done
"$prefix/bin/wstally" -h 2>"$work/help.txt" || fail "installed wstally -h exited $?"
grep -q -- '-port int' "$work/help.txt" || fail "installed wstally -h printed: $(cat "$work/help.txt")"
unit=$prefix/lib/systemd/system/wstally@.service
[ -f "$unit" ] || fail "$unit not installed"
grep -qx "ExecStart=$prefix/bin/wstally -host \${WSTALLY_HOST} -port %i" "$unit" ||
  fail "ExecStart does not name the installed binary: $(grep ExecStart "$unit")"
for directive in LimitNOFILE=1048576 Restart=on-failure DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes \
  PrivateDevices=yes ProtectHome=yes RestrictNamespaces=yes SystemCallFilter=@system-service \
  MemoryDenyWriteExecute=yes CapabilityBoundingSet= 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qx "$directive" "$unit" || fail "the unit lacks $directive"
done

# systemd-analyze needs an instance: wstally@8081.service, a link to the template.
units=$work/units
mkdir "$units"
cp "$unit" "$units/"
ln -s wstally@.service "$units/wstally@8081.service"
if ! systemd-analyze verify "$units/wstally@8081.service" >"$work/verify.txt" 2>&1; then
  fail "systemd-analyze verify failed: $(cat "$work/verify.txt")"
elif [ -s "$work/verify.txt" ]; then
  fail "systemd-analyze verify warns: $(cat "$work/verify.txt")"
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$units/wstally@8081.service" >"$work/security.txt" 2>&1; then
  fail "exposure above 2.0: $(grep -i 'overall' "$work/security.txt")"
fi

# Case 2: the same unit with a misspelt key must fail this check (the check can fail).
sed 's/^ProtectHome=yes$/ProtectHomme=yes/' "$unit" >"$units/wstally@.service"
systemd-analyze verify "$units/wstally@8081.service" >"$work/verify.txt" 2>&1 || true
[ -s "$work/verify.txt" ] || fail "verify said nothing about a misspelt key"

# Case 3: DESTDIR. Every file lands under it; the unit names the path without it.
dest=$work/dest
opt_existed=no
[ -e /opt/wstally ] && opt_existed=yes
DESTDIR=$dest cmake --install "$build" --prefix /opt/wstally >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
[ -x "$dest/opt/wstally/bin/wstally" ] || fail "DESTDIR: wstally not under $dest/opt/wstally/bin"
[ -x "$dest/opt/wstally/bin/wstally-load" ] || fail "DESTDIR: wstally-load not under $dest/opt/wstally/bin"
grep -q '^ExecStart=/opt/wstally/bin/wstally ' "$dest/opt/wstally/lib/systemd/system/wstally@.service" ||
  fail "DESTDIR: ExecStart is $(grep ExecStart "$dest/opt/wstally/lib/systemd/system/wstally@.service")"
[ "$opt_existed" = yes ] || [ ! -e /opt/wstally ] || fail "DESTDIR: files written to /opt/wstally itself"

finish
