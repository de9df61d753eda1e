#!/bin/bash
# THIRD-PARTY-NOTICES.txt covers every part of the toolchain's run-time that
# varundo.exe links, and carries no paragraph that nothing linked needs; it
# names no part of GCC that is not linked; each licence it names has its
# text there; and it gives the source and the licence of the table of
# identifiers.
# Reads the link map for the archive members and objects linked in, the
# package database for the package each comes from, and, for MinGW-w64's,
# the source file its debug information names, matched against that
# package's machine-readable copyright file (the last paragraph whose files
# match wins; a paragraph is named by the first of its Files). Run by
# tools/run-tests.
# Usage: notices-test.sh MAP NOTICES
set -euo pipefail
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
map=$1 notices=$2
mingw_copyright=/usr/share/doc/mingw-w64-i686-dev/copyright
objdump=i686-w64-mingw32-objdump
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "pattern<TAB>paragraph" for each file pattern of the copyright file, in order.
awk '
  /^[ \t]*$/ { for (i = 1; i <= n; i++) print files[i] "\t" files[1]; n = 0; infiles = 0; next }
  /^Files:/ { infiles = 1; for (i = 2; i <= NF; i++) files[++n] = $i; next }
  infiles && /^[ \t]/ { for (i = 1; i <= NF; i++) files[++n] = $i; next }
  { infiles = 0 }
  END { for (i = 1; i <= n; i++) print files[i] "\t" files[1] }' "$mingw_copyright" >"$work/patterns"
mingw_paragraph() {  # mingw_paragraph SOURCE: the paragraph that covers a MinGW-w64 source file
  local pattern paragraph found=""
  while IFS=$'\t' read -r pattern paragraph; do
    # shellcheck disable=SC2053  # the copyright file's patterns are globs
    [[ $1 == $pattern ]] && found=$paragraph
  done <"$work/patterns"
  echo "$found"
}
# The notices' parts, each from its heading (a line underlined with "=" of
# its own length) to the next heading. The licence texts inside a part hold
# numbered lines of their own ("2. No Weakening of GCC Copyleft."), so a
# part ends only where the notices' next heading stands.
tr -d '\r' <"$notices" >"$work/notices"
awk 'NR > 1 && /^=+$/ && length($0) == length(previous) { print previous } { previous = $0 }' \
  "$work/notices" >"$work/headings"
gcc_part="1. GCC: libstdc++ and libgcc" mingw_part="2. The MinGW-w64 run-time"
table_part="3. The table of location identifiers"
[ "$(cat "$work/headings")" = "$gcc_part"$'\n'"$mingw_part"$'\n'"$table_part" ] ||
  fail "$notices has the parts: $(tr '\n' '|' <"$work/headings"), want the GCC, MinGW-w64 and table parts"
part() {  # part HEADING: the lines of that part, after its heading and underline
  awk -v want="$1" '
    { line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (i < NR && line[i + 1] ~ /^=+$/ && length(line[i + 1]) == length(line[i]) && line[i] != "") {
          current = line[i]; i++; continue
        }
        if (current == want) print line[i]
      }
    }' "$work/notices"
}
part "$gcc_part" >"$work/gcc-part"
part "$mingw_part" >"$work/mingw-part"
part "$table_part" >"$work/table-part"

# The paragraphs the MinGW-w64 part carries, by the first of their Files.
carried=$(sed -n 's/^Files: *\([^ ]*\).*/\1/p' "$work/mingw-part")

# What the link took from outside the project: "archive(member)" lines of the
# map's first section, and the objects it loaded whole.
{
  sed -n '/^Archive member included/,/^Discarded input sections/p' "$map" | grep -E '^/[^ ]*\.a\([^)]*\)$' || true
  awk '$1 == "LOAD" && $2 ~ /^\/.*\.o$/ { print $2 }' "$map"
} | sort -u >"$work/linked"
[ -s "$work/linked" ] || { echo "FAIL: no run-time parts in $map"; exit 1; }

declare -A package_of counts needed
while IFS= read -r part; do
  source="" file=${part%%(*}
  file=$(realpath "$file")
  member=""
  [[ $part == *"("* ]] && member=${part#*(} member=${member%)}
  if [ -z "${package_of[$file]:-}" ]; then
    package_of[$file]=$(dpkg-query -S "$file" | sed 's/:.*//')
  fi
  case ${package_of[$file]} in
  gcc-mingw-w64-i686-win32 | g++-mingw-w64-i686-win32)
    # GCC's copyright file puts libgcc and libstdc++ under the exception.
    licence="GCC Runtime Library Exception"
    grep -qx 'GCC RUNTIME LIBRARY EXCEPTION' "$work/gcc-part" || licence="missing: $licence"
    ;;
  mingw-w64-i686-dev)
    object=$file
    if [ -n "$member" ]; then
      object=$work/member.o
      ar p "$file" "$member" >"$object"
    fi
    # The first name in the debug information is its compilation unit's.
    # (awk reads it all, so that objdump is not cut off under pipefail.)
    source=$($objdump --dwarf=info "$object" 2>/dev/null |
      awk '/DW_AT_name/ && !done { sub(/^.*: /, ""); print; done = 1 }')
    source=${source#./}
    # Import records have no debug information: they are made from the
    # DLLs' definition files, under the package's licence for all its files.
    [ -n "$source" ] || source="(import record)"
    paragraph=$(mingw_paragraph "$source")
    needed[$paragraph]=1
    licence="MinGW-w64 Files: $paragraph"
    grep -qxF -- "$paragraph" <<<"$carried" || licence="missing: $licence"
    ;;
  *)
    licence="missing: no notice is known for the package ${package_of[$file]}"
    ;;
  esac
  if [[ $licence == missing:* ]]; then
    fail "$part (${source:-}) needs a notice that $notices does not carry: ${licence#missing: }"
  fi
  counts[$licence]=$((${counts[$licence]:-0} + 1))
done <"$work/linked"

while IFS= read -r paragraph; do
  [ -n "${needed[$paragraph]:-}" ] || fail "$notices carries Files: $paragraph, which nothing linked needs"
done <<<"$carried"

# GCC's copyright file gives a paragraph to each of its libraries that has
# terms of its own (libbacktrace, libquadmath, ...). The notices' GCC part,
# all of it, may open a paragraph with a library's name only for one the
# map shows.
linked_libraries=$(sed -n 's|.*/\(lib[^/(]*\)\.a(.*|\1|p' "$work/linked" | sort -u | tr '\n' ' ')
awk '
  previous ~ /^$/ && match($0, /^(The )?lib[a-z0-9+_-]+/) { name = substr($0, RSTART, RLENGTH); sub(/^The /, "", name); print name }
  { previous = $0 }' "$work/gcc-part" | sort -u >"$work/gcc-parts"
while IFS= read -r library; do
  [[ " $linked_libraries " == *" $library "* ]] ||
    fail "$notices has a paragraph for $library, which the map does not show ($linked_libraries)"
done <"$work/gcc-parts"

# Each "License: NAME" of the MinGW-w64 and table parts, which are laid out
# as copyright files are, has its text: the lines indented below it there,
# or below another "License: NAME" (a paragraph of the licence alone).
missing_texts=$(cat "$work/mingw-part" "$work/table-part" | awk '
  /^License:/ { current = $0; sub(/^License: */, "", current); named[current] = 1; next }
  current != "" && /^ / { texts[current] = 1; next }
  { current = "" }
  END { for (name in named) if (!(name in texts)) print name }')
[ -z "$missing_texts" ] || fail "$notices names licences without their text: $missing_texts"

# geoids.txt is the vendor's table, under CC BY 4.0: the notices give the
# source that data/geoids.tsv names, and the licence, whose text the check
# above wants.
table=$(dirname "$0")/../../data/geoids.tsv
address=$(sed -n 's|^# \(https://[^ ]*\)$|\1|p' "$table")
[ -n "$address" ] || fail "$table names no source address"
grep -qxF "$address" "$work/table-part" || fail "$notices does not give geoids.txt's source, $address"
grep -qx 'License: CC-BY-4.0' "$work/table-part" || fail "$notices does not give geoids.txt's licence, CC-BY-4.0"

for licence in "${!counts[@]}"; do echo "${counts[$licence]} parts: $licence"; done | sort -rn
finish "$(wc -l <"$work/linked") parts of the run-time, each covered, and nothing more"
