#!/usr/bin/env bash
# image_cache_test.sh SIMHOSTS: `simhosts image` with a stand-in for debootstrap, in a cache
# folder of its own: a failed or killed build is never taken for an image, concurrent callers
# build once, a second call reuses the image, a changed package list makes another, and the
# mirror comes from this machine's apt sources. Skips (77) where no mount namespace can be
# made, which the build runs debootstrap in.
set -euo pipefail
simhosts=$1
work=$(mktemp -d /tmp/simhosts-image-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
export WSTALLY_SIMHOSTS_DIR=$work/cache
export PATH=$work/bin:$PATH
export STUB_LOG=$work/debootstrap.log STUB_PID=$work/debootstrap.pid

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

unshare --mount --propagation private true 2>/dev/null || {
  echo "cannot make a mount namespace here: skipped" >&2
  exit 77
}

# The stand-in: logs its arguments, makes a tree as debootstrap would, then finishes after
# STUB_SECONDS, fails, or (hang) waits up to 60 s to be killed.
mkdir "$work/bin"
cat >"$work/bin/debootstrap" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
target=$4
mkdir -p "$target/etc" "$target/lib/systemd" "$target/var/lib/dbus" "$target/var/cache/apt/archives"
touch "$target/lib/systemd/systemd" "$target/etc/hostname" "$target/var/lib/dbus/machine-id"
case $STUB_MODE in
  ok) sleep "${STUB_SECONDS:-0}" ;;
  fail) echo "E: the stand-in fails" && exit 1 ;;
  hang) echo $$ >"$STUB_PID" && exec sleep 60 ;;
esac
EOF
chmod +x "$work/bin/debootstrap"

# Lists what the cache holds: images and builds.
cache() {
  (cd "$WSTALLY_SIMHOSTS_DIR" 2>/dev/null && ls -d image-* build-* 2>/dev/null) || true
}

# A failed build: an error naming debootstrap's words, and nothing in the cache.
status=0
STUB_MODE=fail "$simhosts" image >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "a failed build: exit status $status, not 1"
grep -q "the stand-in fails" "$work/err" || fail "a failed build said: $(cat "$work/err")"
[ -z "$(cache)" ] || fail "a failed build left $(cache)"

# A build killed midway leaves a build folder, never an image.
STUB_MODE=hang "$simhosts" image >/dev/null 2>&1 &
builder=$!
for ((tries = 0; tries < 100; tries++)); do
  [ ! -s "$STUB_PID" ] || break
  sleep 0.1
done
[ -s "$STUB_PID" ] || fail "the stand-in did not start within 10 s"
kill -KILL "$builder" "$(cat "$STUB_PID")"
wait "$builder" 2>/dev/null || true
[[ "$(cache)" == build-* ]] || fail "a killed build left '$(cache)', not a build folder alone"

# Two callers at once: one builds (clearing the killed build's folder), both get the image.
: >"$STUB_LOG"
STUB_MODE=ok STUB_SECONDS=1 "$simhosts" image >"$work/first" &
first=$!
STUB_MODE=ok STUB_SECONDS=1 "$simhosts" image >"$work/second" || fail "the second caller exited $?"
wait "$first" || fail "the first caller exited $?"
image=$(cat "$work/first")
[ "$(cat "$work/second")" = "$image" ] || fail "two callers got '$image' and '$(cat "$work/second")'"
[ "$(wc -l <"$STUB_LOG")" = 1 ] || fail "two callers ran debootstrap $(wc -l <"$STUB_LOG") times, not once"
[ "$(cache)" = "$(basename "$image")" ] || fail "the cache holds '$(cache)', not the image alone"
[ -f "$image/etc/machine-id" ] && [ ! -s "$image/etc/machine-id" ] || fail "the image's machine ID is not left empty"
for shared in etc/hostname var/lib/dbus/machine-id; do
  [ ! -e "$image/$shared" ] || fail "the image keeps /$shared, which every host would share"
done

# The mirror is this machine's; the packages are those hosts and Ansible need.
read -r variant include release target mirror <"$STUB_LOG"
[ "$variant $release" = "--variant=minbase bookworm" ] || fail "debootstrap was called with $variant $release"
[ "$mirror" = "$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources)" ] ||
  fail "debootstrap was given the mirror $mirror, not this machine's"
for package in systemd openssh-server python3; do
  [[ ,${include#--include=}, == *,$package,* ]] || fail "the image's packages ($include) lack $package"
done
[[ $target == "$WSTALLY_SIMHOSTS_DIR"/build-* ]] || fail "debootstrap built into $target, not a build folder"

# Reused: a second call prints the image without building (a build would fail here).
[ "$(STUB_MODE=fail "$simhosts" image)" = "$image" ] || fail "a second call did not reuse $image"

# Another package list, another image.
sed 's/^image_packages=(/image_packages=(less /' "$simhosts" >"$work/simhosts-more"
chmod +x "$work/simhosts-more"
other=$(STUB_MODE=ok "$work/simhosts-more" image)
[ "$other" != "$image" ] && [ -d "$other" ] || fail "another package list reused $image"

echo "image cache: all passed"
