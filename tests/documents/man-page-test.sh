#!/bin/bash
# The built man page, a UTF-8 source: clean under mandoc's and groff's
# checks, read right by man(1) as installed (gzipped), and listing every
# identifier of the table beside its name, regions marked. Run by ctest.
# Usage: man-page-test.sh PAGE TABLE VERSION
# Exits 77 (skipped) when a tool is missing, unless VARUNDO_REQUIRE_ALL=1.
set -u
page=$1 table=$2 version=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for tool in mandoc groff man; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is not installed"
    [ "${VARUNDO_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
  fi
done

lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint: $lint"
for device in ps utf8; do
  warnings=$(groff -k -man -ww -z -T$device "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -T$device: $warnings"
done

# man-db finds the encoding itself, as it does for the installed page.
shown=$(LANG=C.UTF-8 MANWIDTH=80 man -l "$page.gz" 2>&1)
grep -q "cote  *finds Côte d'Ivoire" <<<"$shown" || fail "man -l does not show Côte d'Ivoire: $(grep -i 'finds' <<<"$shown")"

text=$(groff -k -man -Tutf8 -P-cbou "$page" 2>/dev/null)
grep -q "^Varundo $version " <<<"$(tail -n 1 <<<"$text")" || fail "the footer does not name version $version"
# Each row of the table, as it reads on screen: the identifier, then its name.
rows=0
while IFS=$'\t' read -r decimal hex name kind; do
  [[ $decimal == '#'* || -z $decimal ]] && continue
  rows=$((rows + 1))
  want=$(printf '0x%X' "$hex")
  [ "$kind" = region ] && name="$name (region)"
  grep -qxF "       $(printf '%-12s' "$want")$name" <<<"$text" || fail "no line for $want $name"
done <"$table"
[ "$rows" -gt 0 ] || fail "no rows read from $table"

[ "$failures" = 0 ] || exit 1
echo "ok: $rows identifiers"
