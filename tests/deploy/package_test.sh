#!/usr/bin/env bash
# `make package` in the source tree (its build is reused while it is up to date), then its
# two Debian packages checked: their names, dependencies computed from the binaries, exactly
# the expected files owned by root, stripped binaries, a unit that runs /usr/bin/wstally, no
# maintainer scripts, and no error from lintian.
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

# check_package DEB DEPENDENCIES FILES: the package's Depends names every one of DEPENDENCIES,
# each entry versioned as dpkg-shlibdeps writes it and an installed Debian package; its
# archive holds exactly FILES, everything in it owned by root.
check_package() {
  local deb=$1 dependencies=$2 files=$3 name depends entry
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
  [ "$(awk '$1 !~ /^d/ {print $6}' "$work/$name.contents" | sort)" = "$(tr ' ' '\n' <<<"$files" | sort)" ] ||
    fail "$name: files are $(awk '$1 !~ /^d/ {print $6}' "$work/$name.contents" | tr '\n' ' '), expected $files"
  grep -q 'usr/local' "$work/$name.contents" && fail "$name: installs under /usr/local"
  awk '$2 != "root/root" {found = 1} END {exit !found}' "$work/$name.contents" &&
    fail "$name: entries not owned by root: $(awk '$2 != "root/root"' "$work/$name.contents")"

  mkdir -p "$work/$name/control"
  dpkg-deb --control "$deb" "$work/$name/control"
  [ "$(ls "$work/$name/control" | tr '\n' ' ')" = "control md5sums " ] ||
    fail "$name: control files are $(ls "$work/$name/control" | tr '\n' ' '), expected control and md5sums only"
  dpkg-deb --extract "$deb" "$work/$name/root"
  file -b "$work/$name/root/usr/bin/$name" | grep -q ', stripped' || fail "$name: /usr/bin/$name is not stripped"
}

check_package "$server" "libc6 libssl3 libstdc++6" \
  "./lib/systemd/system/wstally@.service ./usr/bin/wstally ./usr/share/doc/wstally/changelog.gz ./usr/share/doc/wstally/copyright"
check_package "$load" "libc6 libssl3 libstdc++6 libboost-url1.81.0 libprometheus-cpp-core1.0" \
  "./usr/bin/wstally-load ./usr/share/doc/wstally-load/changelog.gz ./usr/share/doc/wstally-load/copyright"

unit=$work/wstally/root/lib/systemd/system/wstally@.service
grep -qx 'ExecStart=/usr/bin/wstally -host ${WSTALLY_HOST} -port %i' "$unit" ||
  fail "the unit's ExecStart is $(grep ExecStart "$unit")"
printed=$("$work/wstally-load/root/usr/bin/wstally-load" --version)
[ "$printed" = "wstally-load $version" ] || fail "the packaged wstally-load --version printed '$printed'"

# Errors fail lintian (exit status 1); its warnings are printed for the record.
if ! lintian --tag-display-limit 0 "$server" "$load" >"$work/lintian.txt" 2>&1; then
  fail "lintian: $(grep -v '^running with root' "$work/lintian.txt")"
fi
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors: $(grep '^E:' "$work/lintian.txt")"
grep '^W:' "$work/lintian.txt" || true

finish
