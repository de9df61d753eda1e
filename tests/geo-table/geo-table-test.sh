#!/bin/bash
# How the build reads data/geoids.tsv: what it makes of good rows, and that
# each malformed row stops it with the file and line named. Every table is
# read in one run of cmake. Run by ctest.
# Usage: geo-table-test.sh WORKDIR
set -u
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
work=$1
here=$(dirname "$0")
mkdir -p "$work"
tables=()
# table NAME FORMAT [ARGUMENT...]: a table file to read, written by printf.
table() {
  local name=$1
  shift
  # shellcheck disable=SC2059  # the format is the table
  printf "$@" >"$work/$name.tsv"
  tables+=("$work/$name.tsv")
}
# read_as NAME: what the build made of the table NAME, from the one run.
read_as() { awk -v file="== $work/$1.tsv" '$0 == file { on = 1; next } /^== / { on = 0 } on' <<<"$read"; }

# Comments, empty lines, CR LF, leading zeros and any order are fine; the
# forms come out sorted by the names' plain spelling (Åland among the A's),
# identifiers written 0x and capitals, a leading dot escaped for roff, the
# Windows table in ASCII, and regions marked.
table good '# a comment\r\n\r\n94\t0x5e\tGermany\tnation\r\n0176\t0XB0\tNetherlands\tnation\n2\t0x2\t.Dot\tnation\n119\t0x77\tC\xc3\xb4te d'"'"'Ivoire\tnation\n39070\t0x989E\tWorld\tregion\n10028789\t0x9906F5\t\xc3\x85land Islands\tnation\n80\t0x50\tMicronesia\tnation\n21206\t0x52d6\tMicronesia\tregion\n'

# Each case: a bad row (after one good one on line 1), then the message's start.
cases=$(cat <<'CASES'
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
94\t0x5E\tGer;many\tnation|a name may not hold ; [ ] or \\
94\t0x5E\t\xe6\x97\xa5\xe6\x9c\xac\tnation|\xe6\x97\xa5\xe6\x9c\xac has no plain spelling
CASES
)
number=0
while IFS='|' read -r row message; do
  number=$((number + 1))
  table "bad$number" '2\t0x2\tAntigua and Barbuda\tnation\n%b\n' "$row"
done <<<"$cases"
table empty '# nothing but a comment\n'
table not-utf-8 '2\t0x2\tAntigua and Barbuda\tnation\n94\t0x5E\tGer\xffmany\tnation\n'

read=$(cmake -D "TABLES=$(IFS=';' && echo "${tables[*]}")" -P "$here/read-table.cmake" 2>&1) ||
  fail "cmake could not read the tables: $read"

# Comments, empty lines, CR LF, leading zeros and any order are fine; the
# forms come out sorted by the names' plain spelling (Åland among the A's),
# identifiers written 0x and capitals, a leading dot escaped for roff (the
# build then writes the page in ASCII with preconv), the Windows table in
# ASCII, regions marked, and a name that two identifiers share completed
# with each one's kind.
out=$(read_as good)
want=$(printf '%b' 'decimals: 2,
80,
94,
119,
176,
21206,
39070,
10028789
completion:
.dot\t.Dot\t0x2
aland islands\t\xc3\x85land Islands\t0x9906F5
cote d\x27ivoire\tC\xc3\xb4te d\x27Ivoire\t0x77
germany\tGermany\t0x5E
micronesia (nation)\tMicronesia (nation)\t0x50
micronesia (region)\tMicronesia (region)\t0x52D6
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
.B 0x50
Micronesia
.TP 12
.B 0x52D6
Micronesia (region)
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
0x50        80          Micronesia
0x52D6      21206       Micronesia (region)
0xB0        176         Netherlands
0x989E      39070       World (region)')
[ "$out" = "$want" ] || fail "a good table gives:
$out
want:
$want"

# CMake wraps its messages: one line, single blanks.
unwrapped() { tr '\n' ' ' | tr -s ' '; }
number=0
while IFS='|' read -r row message; do
  number=$((number + 1))
  out=$(read_as "bad$number")
  message=$(printf '%b' "$message")
  grep -qF "error: $work/bad$number.tsv:2: $message" <<<"$(unwrapped <<<"$out")" ||
    fail "'$row' gives: $out"
done <<<"$cases"
grep -qF "empty.tsv: no identifiers" <<<"$(read_as empty)" || fail "an empty table gives: $(read_as empty)"
grep -qF "not-utf-8.tsv: iconv cannot spell it in ASCII" <<<"$(unwrapped <<<"$(read_as not-utf-8)")" ||
  fail "a table that is not UTF-8 gives: $(read_as not-utf-8)"

finish "the table's forms and its refusals"
