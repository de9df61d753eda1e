#!/bin/bash
# How the build reads data/geoids.tsv: what it makes of good rows, and that
# each malformed row stops it with the file and line named. Run by ctest.
# Usage: geo-table-test.sh WORKDIR
set -u
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
work=$1
here=$(dirname "$0")
mkdir -p "$work"
read_table() { cmake -D TABLE="$work/table.tsv" -P "$here/read-table.cmake" 2>&1; }
# CMake wraps its error messages: one line, single blanks.
unwrapped() { tr '\n' ' ' | tr -s ' '; }

# Comments, empty lines, CR LF, leading zeros and any order are fine; the
# forms come out sorted by the names' plain spelling (Åland among the A's),
# identifiers written 0x and capitals, a leading dot escaped for roff, the
# Windows table in ASCII, and regions marked.
printf '# a comment\r\n\r\n94\t0x5e\tGermany\tnation\r\n0176\t0XB0\tNetherlands\tnation\n2\t0x2\t.Dot\tnation\n119\t0x77\tC\xc3\xb4te d'"'"'Ivoire\tnation\n39070\t0x989E\tWorld\tregion\n10028789\t0x9906F5\t\xc3\x85land Islands\tnation\n' >"$work/table.tsv"
out=$(read_table) || fail "a good table is refused: $out"
want=$(printf '%b' 'decimals: 2,
94,
119,
176,
39070,
10028789
completion:
.dot\t.Dot\t0x2
aland islands\t\xc3\x85land Islands\t0x9906F5
cote d\x27ivoire\tC\xc3\xb4te d\x27Ivoire\t0x77
germany\tGermany\t0x5E
netherlands\tNetherlands\t0xB0
world\tWorld\t0x989E
man:
.TP 12
.B 0x2
\\&.Dot
.TP 12
.B 0x9906F5
\xc3\x85land Islands
.TP 12
.B 0x77
C\xc3\xb4te d\x27Ivoire
.TP 12
.B 0x5E
Germany
.TP 12
.B 0xB0
Netherlands
.TP 12
.B 0x989E
World (region)
text:
0x2         2           .Dot
0x9906F5    10028789    Aland Islands
0x77        119         Cote d\x27Ivoire
0x5E        94          Germany
0xB0        176         Netherlands
0x989E      39070       World (region)')
[ "$out" = "$want" ] || fail "a good table gives:
$out
want:
$want"

# Each case: a bad row (after one good one on line 1), then the message's start.
while IFS='|' read -r row message; do
  printf '2\t0x2\tAntigua and Barbuda\tnation\n%b\n' "$row" >"$work/table.tsv"
  message=$(printf '%b' "$message")
  if out=$(read_table); then
    fail "'$row' is accepted"
  elif ! unwrapped <<<"$out" | grep -qF "$work/table.tsv:2: $message"; then
    fail "'$row' gives: $out"
  fi
done <<'CASES'
94\t0x5F\tGermany\tnation|0x5F is 95, not 94
2\t0x2\tAgain\tnation|2 is listed again (first on line 1)
94\t5E\tGermany\tnation|want a decimal identifier
94\t0x5E\tnation|want a decimal identifier
94 0x5E Germany nation|want a decimal identifier
94\t0x5E\t\tnation|want a decimal identifier
94\t0x5E\tGermany|want a decimal identifier
94\t0x5E\tGermany\tcountry|want a decimal identifier
94\t0x5E\tGermany\tnation\textra|want a decimal identifier
-94\t0x5E\tGermany\tnation|want a decimal identifier
0\t0x0\tNowhere\tnation|0 is not a positive 32-bit identifier
2147483648\t0x80000000\tToo big\tnation|2147483648 is not a positive 32-bit identifier
12345678901\t0x2DFDC1C35\tWider\tnation|12345678901 is not a 32-bit identifier
94\t0x5E\tGer;many\tnation|a name may not hold
94\t0x5E\t\xe6\x97\xa5\xe6\x9c\xac\tnation|\xe6\x97\xa5\xe6\x9c\xac has no plain spelling
CASES

printf '# nothing but a comment\n' >"$work/table.tsv"
out=$(read_table) && fail "an empty table is accepted"
unwrapped <<<"$out" | grep -qF "table.tsv: no identifiers" || fail "an empty table gives: $out"

printf '2\t0x2\tAntigua and Barbuda\tnation\n94\t0x5E\tGer\xffmany\tnation\n' >"$work/table.tsv"
out=$(read_table) && fail "a table that is not UTF-8 is accepted"
unwrapped <<<"$out" | grep -qF "table.tsv: iconv cannot spell it in ASCII" ||
  fail "a table that is not UTF-8 gives: $out"

finish "the table's forms and its refusals"
