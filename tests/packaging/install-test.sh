#!/bin/bash
# On Debian 13, what tools/run-tests does on Debian 12: the source package and
# the .deb built there by DEB_COMMAND (debian/README.source's), run as written
# in a clone, first, while the root has only what Build-Depends adds; the
# README's install of the .deb, run from its text; and lintian silent on
# them. And where each release's bash-completion finds the completion that
# cmake --install puts under /usr/local, as the README says:
# Debian 13's beside /usr/local/bin, Debian 12's only while XDG_DATA_DIRS is
# unset or names /usr/local/share. A new user of Debian 13's, whose umask is
# 002, sets in a ~/.config of 0775. Debian 13 is an overlay of ROOT, which
# stays as it was, with what the checks need installed from the archive
# ROOT's apt uses. Needs root; run by tools/run-tests.
# Usage: install-test.sh BUILD_DIR ROOT PACKAGES DEB_COMMAND
set -euo pipefail
# The checks run again in a mount namespace of their own, whose mounts (the
# Debian 13 root's /dev among them) end with it, before the work directory
# is removed.
if [ -z "${VARUNDO_INSTALL_TEST_WORK:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf --one-file-system "$work"' EXIT
  VARUNDO_INSTALL_TEST_WORK=$work unshare --mount --propagation private --fork -- "$0" "$@" || exit
  exit 0
fi
work=$VARUNDO_INSTALL_TEST_WORK
cd "$(dirname "$0")/../.."
build=$(realpath "$1") lower=$(realpath "$2") packages=$(realpath "$3") deb_command=$4
# shellcheck source=../harness.sh
source tests/harness.sh
found=$PWD/tests/completion/completion-found.sh

# expect_lookup RELEASE WANT [XDG_DATA_DIRS] [CHROOT]: bash-completion finds
# the completion (WANT found) or not (not found), for varundo on the PATH.
expect_lookup() {
  local release=$1 want=$2 dirs=${3:-} root=${4:-}
  local -a shell=(env -i PATH=/usr/local/bin:/usr/bin:/bin ${dirs:+XDG_DATA_DIRS=$dirs} bash)
  [ -z "$root" ] || shell=(chroot "$root" "${shell[@]}")
  got=$("${shell[@]}" <"$found" 2>&1)
  [ "$got" = "$want" ] ||
    fail "$release, XDG_DATA_DIRS ${dirs:-unset}: bash-completion: $got, want $want"
}

# Debian 12, this machine, with an empty /usr/local of the namespace's own.
mount -t tmpfs tmpfs /usr/local
cmake --install "$build" --prefix /usr/local >/dev/null
expect_lookup "Debian 12" found
expect_lookup "Debian 12" found /usr/local/share:/usr/share
expect_lookup "Debian 12" "not found" /usr/share

# Debian 13, in the overlay.
root=$work/root
mkdir "$work"/{changes,work,root}
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/changes,workdir=$work/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
release=$(. "$root/etc/os-release" && echo "Debian $VERSION_ID")
[ "$release" = "Debian 13" ] || fail "the root is $release, not Debian 13"
# The source package and the .deb, made there as on Debian 12, first, in a
# folder others may enter (the suite starts some runs as another user).
mkdir -m 0755 "$root/build"
git clone -q . "$root/build/varundo"
in_root sh -ec "cd /build/varundo && $deb_command" >"$work/build.log" 2>&1 ||
  { tail -60 "$work/build.log"; fail "$release: the source package and the .deb are not made"; }
# The root has nothing yet that the tests use but what Build-Depends installs
# (lintian, installed below, brings man-db): a test may skip there only for
# want of a user namespace, which a chroot lacks.
skipped=$(sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): ([^ ]+) .*\*\*\*Skipped.*/\1 \2/p' "$work/build.log")
grep -q '^100% tests passed' "$work/build.log" || fail "$release: the package build ran no tests"
for_namespace=0
while read -r number name; do
  [ -n "$number" ] || continue
  if grep -q "^$number: .*cannot make a user namespace" "$work/build.log"; then
    for_namespace=$((for_namespace + 1))
  else
    fail "$release: the package build skips $name: $(grep "^$number: " "$work/build.log" | grep -i -m1 -A1 skipped)"
  fi
done <<<"$skipped"
echo "$release: the package build skips $for_namespace tests for want of a user namespace"
in_root apt-get install -y --no-install-recommends bash-completion lintian >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
mkdir "$root/packages"
cp "$packages"/varundo_*.deb "$packages"/varundo_*.deb.sha256 "$root/packages"
tests/documents/console-test.py README.md "$build" --packages /packages --root "$root" ||
  fail "$release: the README's install"

# A user as Debian 13 makes one (adduser: a group of the user's own, and
# umask 002 at login), whose ~/.config is then group-writable, sets; once
# another user joins that group, the same set is refused.
deb=$(cd "$root/packages" && echo varundo_*_amd64.deb)
in_root apt-get install -y --no-install-recommends adduser "/packages/$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
for user in bob eve; do in_root adduser --disabled-password --comment '' "$user" >/dev/null; done
login=$(in_root su -l bob -c 'umask; mkdir ~/.config && stat -c %A ~/.config && varundo 0xF4 | sed -n 3p')
[ "$login" = "0002
drwxrwxr-x
GeoLocation is set to 0xF4 (244)." ] || fail "$release: su -l bob, mkdir ~/.config, varundo 0xF4: $login"
in_root usermod -aG bob eve
shared=$(in_root su -l bob -c 'varundo 0xB0 | sed -n 3p')
[ "$shared" = "Set failed: 0xB0 (176) not found." ] || fail "$release: with eve in bob's group: $shared"
in_root apt-get remove -y varundo >/dev/null 2>&1

cmake --install "$build" --prefix "$root/usr/local" >/dev/null
expect_lookup "$release" found "" "$root"
expect_lookup "$release" found /usr/share "$root"

# Lintian on them. (The names are expanded inside the root, where the packages are.)
lint=$(in_root sh -c 'lintian --pedantic --fail-on error,warning,pedantic \
  /build/varundo_*.dsc /build/varundo_*_amd64.changes /build/varundo_*_amd64.deb 2>&1') ||
  fail "$release: lintian: $lint"
lint=$(grep -v 'running with root privileges is not recommended' <<<"$lint" || true)
[ -z "$lint" ] || fail "$release: lintian: $lint"
# With its informational tags too, Debian 13's lintian says only that the
# package names an older Standards-Version than its own, which Debian 12's
# lintian knows as the current one.
info=$(in_root sh -c 'lintian -I -E --pedantic /build/varundo_*.dsc /build/varundo_*_amd64.changes \
  /build/varundo_*_amd64.deb 2>&1' | grep -v 'running with root privileges is not recommended' || true)
grep -q '^I: varundo source: out-of-date-standards-version 4\.6\.2 ' <<<"$info" &&
  [ -z "$(grep -v 'out-of-date-standards-version' <<<"$info")" ] ||
  fail "$release: lintian -I -E: $info"
[ -n "$(dpkg-deb -f "$root"/build/varundo_*_amd64.deb Depends)" ] || fail "$release: the .deb has no Depends"

finish "on Debian 13, the README's install, a new user's first set, and the source package and the .deb made and lintian-clean; bash-completion's lookup on Debian 12 and 13"
