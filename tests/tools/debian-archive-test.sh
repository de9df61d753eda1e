#!/bin/bash
# tools/debian-archive: the archive address for a suite, read from apt's own
# sources in either of their forms. Run by ctest.
# Usage: debian-archive-test.sh SCRIPT WORKDIR
set -u
script=$1 work=$2
mkdir -p "$work"
failures=0
expect() {  # expect WANT SUITE FILE...
  local want=$1 got
  shift
  got=$("$script" "$@") || { echo "FAIL: $script $* exited $?"; failures=$((failures + 1)); return; }
  [ "$got" = "$want" ] || { echo "FAIL: $*: got '$got', want '$want'"; failures=$((failures + 1)); }
}

cat >"$work/mirror.sources" <<'SOURCES'
Types: deb
# a comment inside the stanza
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.invalid/debian-security
Suites: bookworm-security
Components: main
SOURCES
cat >"$work/sources.list" <<'LIST'
# deb http://commented.invalid/debian trixie main
deb-src http://source.invalid/debian trixie main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://list.invalid/debian trixie main
deb http://other.invalid/debian sid main
LIST

expect http://mirror.invalid/debian bookworm "$work/mirror.sources"
expect http://mirror.invalid/debian bookworm-updates "$work/mirror.sources"
expect http://security.invalid/debian-security bookworm-security "$work/mirror.sources"
expect http://list.invalid/debian trixie "$work/sources.list"
expect http://other.invalid/debian sid "$work/mirror.sources" "$work/sources.list"
expect "" bullseye "$work/mirror.sources" "$work/sources.list"
expect "" bookworm "$work/missing.sources"

[ "$failures" = 0 ] || exit 1
echo ok
