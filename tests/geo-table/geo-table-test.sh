#!/bin/bash
# How the build reads data/geoids.tsv: what it makes of good rows, and that
# each malformed row stops it with the file and line named. Run by ctest.
# Usage: geo-table-test.sh WORKDIR
set -u
work=$1
here=$(dirname "$0")
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
read_table() { cmake -D TABLE="$work/table.tsv" -P "$here/read-table.cmake" 2>&1; }
# CMake wraps its error messages: one line, single blanks.
unwrapped() { tr '\n' ' ' | tr -s ' '; }

# Comments, empty lines, CR LF, leading zeros and any order are fine; the
# forms come out sorted, written 0x and capitals, names escaped for roff.
printf '# a comment\r\n\r\n94\t0x5e\tGermany\r\n0176\t0XB0\tNetherlands\n2\t0x2\t.Dot\n119\t0x77\tC\xc3\xb4te d'"'"'Ivoire\n' >"$work/table.tsv"
out=$(read_table) || fail "a good table is refused: $out"
want=$(printf '%b' 'count: 4
decimals: 2,
    94,
    119,
    176
completion:
.dot\t.Dot\t0x2
cote d\x27ivoire\tC\xc3\xb4te d\x27Ivoire\t0x77
germany\tGermany\t0x5E
netherlands\tNetherlands\t0xB0
man:
.TP 12
.B 0x2
\\&.Dot
.TP 12
.B 0x77
C\\[u00F4]te d\x27Ivoire
.TP 12
.B 0x5E
Germany
.TP 12
.B 0xB0
Netherlands
text:
0x2         2           .Dot
0x77        119         C\xc3\xb4te d\x27Ivoire
0x5E        94          Germany
0xB0        176         Netherlands')
[ "$out" = "$want" ] || fail "a good table gives:
$out
want:
$want"

# Each case: a bad row (after one good one on line 1), then the message's start.
while IFS='|' read -r row message; do
  printf '2\t0x2\tAntigua and Barbuda\n%b\n' "$row" >"$work/table.tsv"
  if out=$(read_table); then
    fail "'$row' is accepted"
  elif ! unwrapped <<<"$out" | grep -qF "$work/table.tsv:2: $message"; then
    fail "'$row' gives: $out"
  fi
done <<'CASES'
94\t0x5F\tGermany|0x5F is 95, not 94
2\t0x2\tAgain|2 is listed again (first on line 1)
94\t5E\tGermany|want a decimal identifier
94\t0x5E|want a decimal identifier
94 0x5E Germany|want a decimal identifier
94\t0x5E\t|want a decimal identifier
94\t0x5E\tGermany\textra|want a decimal identifier
-94\t0x5E\tGermany|want a decimal identifier
0\t0x0\tNowhere|0 is not a positive 32-bit identifier
2147483648\t0x80000000\tToo big|2147483648 is not a positive 32-bit identifier
12345678901\t0x2DFDC1C35\tWider|12345678901 is not a 32-bit identifier
94\t0x5E\tGer;many|a name may not hold
CASES

printf '# nothing but a comment\n' >"$work/table.tsv"
out=$(read_table) && fail "an empty table is accepted"
unwrapped <<<"$out" | grep -qF "table.tsv: no identifiers" || fail "an empty table gives: $out"

[ "$failures" = 0 ] || exit 1
echo "ok"
