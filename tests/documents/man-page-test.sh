#!/bin/bash
# The built man page: clean under mandoc's and groff's checks, and listing
# every identifier of the table beside its name. Run by ctest.
# Usage: man-page-test.sh PAGE TABLE VERSION
# Exits 77 (skipped) when a tool is missing, unless VARUNDO_REQUIRE_ALL=1.
set -u
page=$1 table=$2 version=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for tool in mandoc groff; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is not installed"
    [ "${VARUNDO_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
  fi
done

lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint: $lint"
for device in ps utf8; do
  warnings=$(groff -man -ww -z -T$device "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -T$device: $warnings"
done

text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
grep -q "^Varundo $version " <<<"$(tail -n 1 <<<"$text")" || fail "the footer does not name version $version"
# Each row of the table, as it reads on screen: the identifier, then its name.
rows=0
while IFS=$'\t' read -r decimal hex name; do
  [[ $decimal == '#'* || -z $decimal ]] && continue
  rows=$((rows + 1))
  want=$(printf '0x%X' "$hex")
  grep -qxF "       $(printf '%-12s' "$want")$name" <<<"$text" || fail "no line for $want $name"
done <"$table"
[ "$rows" -gt 0 ] || fail "no rows read from $table"

[ "$failures" = 0 ] || exit 1
echo "ok: $rows identifiers"
