#!/bin/bash
# The built man page, an ASCII source: clean under mandoc's and groff's
# checks, dated as the changelog's newest entry, compressed with no name or
# time inside as the changelog is, read right by man(1) as installed
# (gzipped), listing every identifier of the table beside its name, regions
# marked, and with a script example that does what it says, run from the
# page's text with the built tool. Run by ctest.
# Usage: man-page-test.sh PAGE TABLE VERSION CHANGELOG VARUNDO
# Exits 77 (skipped) when a tool is missing, unless VARUNDO_REQUIRE_ALL=1.
set -u
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
page=$1 table=$2 version=$3 changelog=$4 varundo=$5
need mandoc groff man
outside_ascii=$(LC_ALL=C grep -n '[^[:print:]]' "$page")
[ -z "$outside_ascii" ] || fail "the source is not ASCII: $outside_ascii"
lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint: $lint"
for device in ps utf8; do
  warnings=$(groff -k -man -ww -z -T$device "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -T$device: $warnings"
done

# The date of the page is that of the release it comes with.
signed=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)
dated=$(awk '$1 == ".TH" { print $4 }' "$page")
[ "$dated" = "$(date -u -d "$signed" +%F)" ] || fail ".TH gives $dated, the changelog $signed"
# gzip -n: the header's flags name no file (bit 3) and its time is 0.
for gz in "$page.gz" "$(dirname "$page")/changelog.gz"; do
  header=$(od -An -tu1 -j3 -N5 "$gz" | tr -s ' ')
  [ "$header" = " 0 0 0 0 0" ] || fail "$gz has a name or a time in its header:$header"
done

# man-db finds the encoding itself, as it does for the installed page. (Its
# seccomp sandbox is off: under a preloaded library such as faketime's, as
# in a reproducible build's test run, it refuses that library's calls.) The
# blanks are squeezed: each groff justifies the line its own way.
shown=$(MAN_DISABLE_SECCOMP=1 LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page.gz" 2>&1 | tr -s '[:space:]' ' ')
grep -q "cote finds Côte d'Ivoire" <<<"$shown" ||
  fail "man -l does not show Côte d'Ivoire: $(grep -o '.\{30\}finds.\{30\}' <<<"$shown")"

text=$(groff -k -man -Tutf8 -P-cbou "$page" 2>/dev/null)
# The sections a reader looks for, in the usual order.
sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' '|')
[ "$sections" = "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|OUTPUT|EXIT STATUS|WHY A SET FAILS|ENVIRONMENT|FILES|CAVEATS|EXAMPLES|LOCATION IDENTIFIERS|SEE ALSO|" ] ||
  fail "the sections are $sections"
see_also=$(sed -n '/^SEE ALSO$/,$p' <<<"$text")
grep -q 'locale' <<<"$see_also" && fail "SEE ALSO names the locale, which the tool does not touch"
grep -q "^Varundo $version " <<<"$(tail -n 1 <<<"$text")" || fail "the footer does not name version $version"
# Each row of the table, as it reads on screen: the identifier as the page
# writes it (0x, capitals, no leading zeros), then its name; one pass over both.
missing=$(awk -F'\t' '
  NR == FNR {
    if ($1 ~ /^#/ || $1 == "") next
    hex = toupper(substr($2, 3)); sub(/^0+/, "", hex)
    line = sprintf("       %-12s%s%s", "0x" hex, $3, $4 == "region" ? " (region)" : "")
    want[line] = 1; rows++
    next
  }
  $0 in want { delete want[$0] }
  END {
    for (line in want) print "no line for" substr(line, 7)
    if (rows == 0) print "no rows read from the table"
  }' "$table" - <<<"$text")
[ -z "$missing" ] || fail "$missing"

# The script example, as the page shows it: silent when the location is
# the one meant, and "not confirmed" for an argument that sets another or
# sets nothing. It runs with the built tool first on the PATH.
script=$(sed -n '/^ *varundo 0xB0 | sed -n 3p/,/not confirmed/p' <<<"$text" | sed 's/^ *//')
[ "$(grep -c . <<<"$script")" = 3 ] || fail "EXAMPLES: no script that checks the third line: $script"
bin=$(mktemp -d) && trap 'rm -rf "$bin"' EXIT
ln -s "$varundo" "$bin/varundo"
for argument in 0xB0 0xB0zz Belgium zz; do
  said=$(PATH=$bin:$PATH XDG_CONFIG_HOME=$bin/config sh -c "${script//varundo 0xB0 |/varundo $argument |}")
  want=$([ $argument = 0xB0 ] || echo "not confirmed: 0xB0")
  [ "$said" = "$want" ] || fail "EXAMPLES' script for $argument says \"$said\", want \"$want\""
done

finish "$(grep -c -v -e '^#' -e '^$' "$table") identifiers"
