#!/bin/bash
# Checks of the Windows program, run by ctest: its file and resources, its
# behaviour under Wine, fleet/varundo-set.cmd, the kind of every
# identifier of the table, and the table that ships beside the program.
# Usage: windows-tests.sh STEP EXE WORKDIR VERSION SOURCE_DIR
#   STEP: executable|wine-prefix|reports|logon-script|kinds|table|wine-stop
# VARUNDO_WINDOWS_EXE, when set, names the program to check instead of EXE.
# VARUNDO_WINE_ROOT, when set, names a root made by tools/make-wine-root:
# the checks then run under the Wine in it, in a work folder of their own.
# Exits 77 (skipped) when the program or a tool is missing, unless
# VARUNDO_REQUIRE_ALL=1, when that is a failure.
set -u
here=$(dirname "$0")
wine_root=${VARUNDO_WINE_ROOT:-}
step=$1 exe=${VARUNDO_WINDOWS_EXE:-$2} work=$3${wine_root:+-in-root} version=$4 source=$5
prefix=$work/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all

# shellcheck source=../harness.sh
source "$here/../harness.sh"

# The Wine in the root runs as the machine's own would, with the program's
# folder and the work folder visible inside it at their own paths.
if [ -n "$wine_root" ]; then
  [ -x "$wine_root/usr/bin/wine" ] || skip "no Wine in $wine_root (tools/make-wine-root makes it)"
  in_root() { "$here/wine-in-root" "$wine_root" "$(dirname "$exe"):$work" "$@"; }
  wine() { in_root wine "$@"; }
  wineboot() { in_root wineboot "$@"; }
  winepath() { in_root winepath "$@"; }
  wineserver() { in_root wineserver "$@"; }
fi
# expect_file NAME FILE EXPECTED: FILE must hold exactly the bytes EXPECTED.
expect_file() {
  if ! cmp -s "$2" <(printf '%s' "$3"); then
    fail "$1"
    echo "  expected:"; printf '%s' "$3" | od -c | sed 's/^/    /'
    echo "  got:"; od -c "$2" | sed 's/^/    /'
  fi
}

[ -f "$exe" ] || skip "no Windows program at $exe (build it with the windows preset)"
exe=$(realpath "$exe")
mkdir -p "$work"

# Where the kernel runs no 32-bit code, qemu's user-mode emulator runs 32-bit
# Wine, and now and then crashes as a Wine process ends, saying so on that
# process's standard error: "qemu: uncaught target signal 11 (Segmentation
# fault) - core dumped". The process may be one that Wine started beside
# the command (a console host), which ends, and writes, after the command
# has returned. That line is the emulator's, not the program's: it is taken
# out of what the checks read, and counted; and no check reads a Wine
# command's exit status, which the crash changes. Each command writes to
# files of its own, read once: a late writer cannot write into what another
# command left there.
emulator_crash='^qemu: uncaught target signal [0-9]+ \([^)]*\) - core dumped'$'\r''?$'
crashes=$work/emulator-crashes.$step
rm -f "$crashes"
# program_output FILE: the lines FILE holds, read once, but the emulator's.
program_output() {
  local text
  text=$(cat "$1")
  grep -E "$emulator_crash" <<<"$text" >>"$crashes" || true
  grep -vE "$emulator_crash" <<<"$text" || true
}
# output_file NAME: a new file for one command's output.
output_file() { mktemp "$work/$1.XXXXXX"; }

# Under a loaded emulator Wine's own server may crash too; its clients then
# end with "wine client error:...". Such a command, whose outcome is Wine's
# and not the program's, is run again, twice at most, into new files, and
# counted.
lost=$work/wine-lost.$step
rm -f "$lost"
# wine_to OUT ERR ARGS...: runs wine ARGS in the current folder, its standard
# output in OUT and its standard error in ERR (both in OUT when ERR is OUT).
# Wine's background processes inherit open descriptors and keep pipes open,
# so the output always goes to files.
wine_to() {
  local out=$1 err=$2 try
  shift 2
  for try in 1 2 3; do
    if [ "$err" = "$out" ]; then
      wine "$@" >"$out.$try" 2>&1 </dev/null
    else
      wine "$@" >"$out.$try" 2>"$err.$try" </dev/null
    fi
    grep -qs '^wine client error:' "$out.$try" "$err.$try" || break
    echo "$*" >>"$lost"
  done
  mv "$out.$try" "$out"
  [ "$err" = "$out" ] || mv "$err.$try" "$err"
}
run() {  # run OUT ARGS...: runs the program in the current folder
  local out=$1
  shift
  wine_to "$out" "$out.err" "$exe" "$@"
}

# geo VALUE: the user's Geo registry VALUE (Nation for a country, Region
# for a region such as the World), or nothing.
geo() {
  local reg
  reg=$(output_file reg)
  wine_to "$reg" "$reg" reg query 'HKCU\Control Panel\International\Geo' /v "$1"
  program_output "$reg" | tr -d '\r' | awk -v value="$1" '$1 == value { print $3 }'
}
# expect_geo VALUE WANT WHEN: the Geo registry VALUE must be WANT.
expect_geo() {
  local got
  got=$(geo "$1")
  [ "$got" = "$2" ] || fail "Geo $1 is '$got' $3, want $2"
}

crlf() { sed 's/$/\r/'; }
# Which Wine the prefix step found; Wine 8 is told apart where it differs.
wine_version() { cat "$work/wine-version.txt"; }
is_wine_8() { [[ $(wine_version) == wine-8.* ]]; }
banner="Varundo v$version by the Varundo developers - https://varundo.example"$'\r\n\r\n'

case $step in
executable)
  need i686-w64-mingw32-objdump wrestool icotool
  headers=$(i686-w64-mingw32-objdump -p "$exe")
  grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE32 file for i386"
  grep -q '^Magic.*010b' <<<"$headers" || fail "not a PE32 (32-bit) optional header"
  grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "not a console program"
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort | tr '\n' ' ')
  [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || fail "imports [$imports], want only KERNEL32.dll and msvcrt.dll"
  for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "$flag is off"
  done
  grep -q 'Time/Date.*1970' <<<"$headers" || fail "the link time stamp is set"
  grep -q 'SetUserGeoID' <<<"$headers" || fail "SetUserGeoID is not imported from kernel32"

  resources=$(wrestool -l "$exe" | sed 's/ offset=[^]]*//')
  expected_resources="--type=3 --name=1 --language=1033 [type=icon]
--type=3 --name=2 --language=1033 [type=icon]
--type=3 --name=3 --language=1033 [type=icon]
--type=3 --name=4 --language=1033 [type=icon]
--type=14 --name='MAINICON' --language=1033 [type=group_icon]"
  [ "$resources" = "$expected_resources" ] || fail "resources are:
$resources"
  wrestool -x -t 14 -n MAINICON "$exe" >"$work/MAINICON.ico"
  images=$(icotool -l "$work/MAINICON.ico" | sed 's/--index=[0-9]* //' | sort)
  expected_images="--icon --width=16 --height=16 --bit-depth=4 --palette-size=16
--icon --width=16 --height=16 --bit-depth=8 --palette-size=256
--icon --width=32 --height=32 --bit-depth=4 --palette-size=16
--icon --width=32 --height=32 --bit-depth=8 --palette-size=256"
  [ "$images" = "$expected_images" ] || fail "MAINICON holds:
$images"
  ;;

wine-prefix)
  need wine wineboot wineserver
  rm -rf "$prefix"
  wineboot -i >"$work/wineboot.log" 2>&1 </dev/null
  [ -d "$prefix/drive_c/windows/system32" ] ||
    { cat "$work/wineboot.log"; skip "wine cannot start a prefix here"; }
  # One wineserver for all the steps, until wine-stop ends it. A server
  # started by each call, while the last call's is still ending, can drop
  # a call's connection, and a set with it, on a loaded machine. It goes to
  # the background itself, holding none of this step's descriptors.
  wineserver -k >/dev/null 2>&1 </dev/null
  wineserver -p >/dev/null 2>&1 </dev/null
  wine --version >"$work/wine-version.txt" 2>/dev/null </dev/null
  echo "Wine: $(cat "$work/wine-version.txt")${wine_root:+, in $wine_root}"
  ;;

reports)
  need wine
  [ -d "$prefix" ] || skip "no Wine prefix"
  cd "$work" || exit 1
  run usage.txt
  expect_file "usage report" usage.txt "$banner$(crlf <<'USAGE'
Error: too few arguments.

Format is VARUNDO.EXE <GeoID>

Example: 'C:\>varundo 0xB0' for The Netherlands.

Use the GeoIdentifier from https://learn.microsoft.com/windows/win32/intl/table-of-geographical-locations
USAGE
)"$'\n'  # $(...) drops the last line feed; its carriage return stays

  run set.txt 0xB0
  expect_file "success report" set.txt "${banner}GeoLocation is set to 0xB0 (176)."$'\r\n'
  expect_geo Nation 176 "after 0xB0"

  run refused.txt FFFF
  expect_file "failure report" refused.txt "${banner}Set failed: FFFF (65535) not found."$'\r\n'
  expect_geo Nation 176 "after a refused FFFF"
  # Refused too, as README.txt says: an option is read as an identifier, 0x
  # with no digit as 0 (B0 is a second argument), and a decimal number as
  # hexadecimal.
  while IFS='|' read -r out arguments echoed; do
    # shellcheck disable=SC2086  # the arguments are words
    run "$out" $arguments
    expect_file "refused: $arguments" "$out" "${banner}Set failed: $echoed not found."$'\r\n'
  done <<'REFUSED'
option.txt|--help|--help (-1)
bare-0x.txt|0x B0|0x (0)
decimal.txt|176|176 (374)
REFUSED
  expect_geo Nation 176 "after the refused arguments"

  run set-us.txt f4 B0
  expect_file "only the first argument" set-us.txt "${banner}GeoLocation is set to f4 (244)."$'\r\n'
  expect_geo Nation 244 "after f4"

  # msvcrt saturates a number too wide for 32 bits, where glibc keeps its low bits.
  run too-wide.txt 100000005E
  expect_file "too wide" too-wide.txt "${banner}Set failed: 100000005E (-1) not found."$'\r\n'
  run world.txt 989E
  expect_file "a region" world.txt "${banner}GeoLocation is set to 989E (39070)."$'\r\n'
  expect_geo Region 39070 "after 989E"
  expect_geo Nation 244 "after 989E"

  # The C run-time converts the command line to the ANSI code page: a
  # full-width digit becomes the ASCII one, and an accented letter the code
  # page's byte (ô is F4 in 1252).
  LC_ALL=C.UTF-8 run fullwidth.txt "$(printf '\xef\xbc\x95E')"
  expect_file "a full-width digit" fullwidth.txt "${banner}GeoLocation is set to 5E (94)."$'\r\n'
  LC_ALL=C.UTF-8 run accented.txt "$(printf 'C\xc3\xb4te')"
  expect_file "an accented letter" accented.txt "${banner}GeoLocation is set to C"$'\xf4'"te (12)."$'\r\n'

  mkdir -p wildcard && : >wildcard/b0cafe.txt
  (cd wildcard && run ../wildcard.txt 'b0*')
  expect_file "wildcard expansion" wildcard.txt "${banner}Set failed: b0cafe.txt (11586302) not found."$'\r\n'

  for out in usage.txt set.txt refused.txt option.txt bare-0x.txt decimal.txt set-us.txt too-wide.txt \
    world.txt fullwidth.txt accented.txt wildcard.txt; do
    err=$(program_output "$out.err")
    [ -n "$err" ] && fail "$out: standard error holds: $err"
  done
  ;;

logon-script)
  # fleet/varundo-set.cmd as the zip ships it: each input of the table
  # below, run as Intune's install command runs it (cmd /c, in the folder
  # that holds the program beside it); the location it keeps for the way
  # back; and README.txt's way back, from four states. Each row checks the
  # exit status, the Geo key afterwards, where the log went, and that
  # nothing changed but the location asked.
  need wine winepath
  [ -d "$prefix" ] || skip "no Wine prefix"
  cd "$work" || exit 1
  # The folder the zip unzips to: the program's own where fleet\ is beside
  # it (the zip's), or one laid out here as the zip lays it, in CR LF.
  unzipped=$work/unzipped
  rm -rf "$unzipped" share && mkdir -p "$unzipped/fleet" share
  cp "$exe" "$unzipped/varundo.exe"
  if [ -f "$(dirname "$exe")/fleet/varundo-set.cmd" ]; then
    cp "$(dirname "$exe")/fleet/varundo-set.cmd" "$unzipped/fleet/"
  else
    crlf <"$source/fleet/varundo-set.cmd" >"$unzipped/fleet/varundo-set.cmd"
  fi
  script=$unzipped/fleet/varundo-set.cmd
  grep -q $'^set GEOID=0xB0\r$' "$script" || fail "varundo-set.cmd sets no GEOID=0xB0 of its own"
  # The logon script's folder, as README.txt has it: the program and the script.
  cp "$exe" "$script" share/
  windows_path() {  # windows_path NAME: the Windows variable NAME's value
    wine_to "$1.txt" "$1.txt.err" cmd /c echo "%$1%"
    program_output "$1.txt" | tr -d '\r'
  }
  temp=$(windows_path TEMP) profile=$(windows_path USERPROFILE)
  log=$(winepath -u "$temp\\varundo.log" 2>/dev/null) kept=$(winepath -u "$profile\\varundo-before.txt" 2>/dev/null)
  # What a run may change: the Geo key's values, the kept file, and the
  # names at the top of C: and of C:\users, where a log cut short would go.
  state() {
    local reg
    reg=$(output_file reg)
    wine_to "$reg" "$reg" reg query 'HKCU\Control Panel\International\Geo'
    program_output "$reg" | tr -d '\r' | awk '$2 == "REG_SZ" { print $1 " " $3 }' | sort
    echo "kept: $(kept_text | tr '\n' ' ')"
    (cd "$prefix/drive_c" && find . -maxdepth 2 -path ./windows -prune -o -print | sort | tr '\n' ' ')
  }
  kept_text() { { tr -d '\r' <"$kept"; } 2>/dev/null; }
  # as_found STATE: STATE's Geo values as the script writes what it found.
  as_found() {
    for value in Nation Region Name; do
      echo "$value $(awk -v v=$value '$1 == v { print $2 }' <<<"$1" | grep . || echo none)"
    done
  }
  # run_script FOLDER TEMP ARGUMENTS: the script in FOLDER, given ARGUMENTS as
  # written on cmd's line, with TEMP (as a batch file writes it) or the
  # user's own (-); sets $status, as the cmd that started it saw it, and
  # $printed, what it printed.
  run_script() {
    local folder=$1 out
    { [ "$2" = - ] || printf '@set "TEMP=%s"\r\n' "$2"
      # (The blank keeps cmd from taking a status of 1 for 1>, a redirection.)
      printf '@cmd /c varundo-set.cmd %s\r\n@echo %%errorlevel%% >"%s"\r\n' "$3" "$(winepath -w "$work/status" 2>/dev/null)"
    } >"$folder/run.cmd"
    rm -f "$work/status"
    out=$(output_file script.out)
    (cd "$folder" && wine_to "$out" "$out" cmd /c run.cmd)
    rm -f "$folder/run.cmd"
    status=$(tr -d '\r\n ' <"$work/status" 2>/dev/null)
    printed=$(program_output "$out" | tr -d '\r')
  }
  # logged FILE: the log's lines, without their CR.
  logged() { [ -f "$1" ] && program_output "$1" | tr -d '\r'; }
  # expect_unchanged WHAT BEFORE: the state is BEFORE still.
  expect_unchanged() {
    local now
    now=$(state)
    [ "$now" = "$2" ] || fail "$1 changed what it should not: before
$2
after
$now"
  }
  refusal() { echo "GEOID is \"$1\": write 0x and the hexadecimal number, such as 0xB0."; }
  second() { echo "GEOID is \"$1\", then \"$2\": give one, 0x and the hexadecimal number, such as 0xB0."; }
  # expect_no_log WHAT: the run stopped at once for a log it cannot remove,
  # and changed nothing since $before.
  expect_no_log() {
    [ "$status" = 1 ] && [ "$printed" = "\"$temp\\varundo.log\" cannot be written: the location was not set." ] ||
      fail "with $1, the script exited $status and printed: $printed"
    expect_unchanged "$1" "$before"
  }
  mkdir -p "$prefix/drive_c/t"
  # The rows, at @: a name, the arguments as typed on cmd's line, the TEMP
  # the run has (-: the user's), the exit status wanted, and the log: its
  # one line when the script refuses, or "set" and "failed": the location
  # found, then the report.
  rows=0
  while IFS=@ read -r name arguments run_temp want_status want_log; do
    rows=$((rows + 1))
    # Wine 8's cmd expands a % that the value of TEMP holds: the script then
    # finds no such folder, says so and exits 1, changing nothing.
    if is_wine_8 && [[ $run_temp == *%* ]]; then
      want_status=1 want_log=-
    fi
    this_log=$log
    if [ "$run_temp" != - ]; then
      folder=${run_temp//%%/%}
      mkdir -p "$prefix/drive_c/t/${folder#C:\\t\\}"
      this_log=$prefix/drive_c/t/${folder#C:\\t\\}/varundo.log
      rm -f "$this_log"
    fi
    run "$(output_file germany)" 0x5E
    rm -f "$kept"
    before=$(state)
    run_script share "$run_temp" "$arguments"
    [ "$status" = "$want_status" ] || fail "$name: the script exited $status, want $want_status (printed: $printed)"
    case $want_log in
      set | failed)
        found=$(as_found "$before")
        shown=${arguments//\"/}
        report="GeoLocation is set to ${shown:-0xB0} (176)." after=$before
        if [ "$want_log" = failed ]; then
          report="Set failed: $shown ($((shown))) not found."$'\n'"The location was not set."
        else
          after=$(sed 's/^Nation .*/Nation 176/; s/^Name .*/Name NL/' <<<"$before")
        fi
        want=$(printf '%s\n' "$found" "${banner%%$'\r'*}" "" "$report")
        [ "$(logged "$this_log")" = "$want" ] || fail "$name: the log holds:
$(logged "$this_log")
not:
$want"
        [ "$(kept_text)" = "$found" ] || fail "$name: kept '$(kept_text)', want '$found'"
        rm -f "$kept"
        [ "$(state)" = "$after" ] || fail "$name: not only the location asked changed: before
$before
after
$(state)"
        [ -z "$printed" ] || fail "$name: the script printed: $printed"
        ;;
      -)
        [ ! -e "$this_log" ] || fail "$name: a log was written: $(logged "$this_log")"
        expect_unchanged "$name" "$before"
        ;;
      *)
        [ "$(logged "$this_log")" = "$want_log" ] || fail "$name: the log holds '$(logged "$this_log")', want '$want_log'"
        [ "$printed" = "$want_log" ] || fail "$name: the script printed '$printed', want '$want_log'"
        expect_unchanged "$name" "$before"
        ;;
    esac
  done <<ROWS
none: the script's own 0xB0@@-@0@set
0xB0@0xB0@-@0@set
0xb0@0xb0@-@0@set
quoted@"0xB0"@-@0@set
the program refuses it@0xFFFF@-@1@failed
an operator@"0xB0&varundo.exe 0x5E"@-@2@$(refusal '0xB0&varundo.exe 0x5E')
a pipe@"0xB0|varundo.exe 0x5E"@-@2@$(refusal '0xB0|varundo.exe 0x5E')
a caret@"0x5^E"@-@2@$(refusal '0x5^E')
an exclamation mark@"0x5!E"@-@2@$(refusal '0x5!E')
parentheses@"0x(5E)"@-@2@$(refusal '0x(5E)')
empty quotes@""@-@2@$(refusal '')
a bare operator, as cmd passes one it took literally@x^^^&varundo.exe@-@2@$(refusal 'x&varundo.exe')
a bare operator in a second argument@0xB0 x^^^&varundo.exe@-@2@$(second 0xB0 'x&varundo.exe')
a comma@0xB0,0x5E@-@2@$(second 0xB0 0x5E)
a semicolon@0xB0;5E@-@2@$(second 0xB0 5E)
an equals sign@0xB0=5E@-@2@$(second 0xB0 5E)
a blank@0xB0 0x5E@-@2@$(second 0xB0 0x5E)
empty quotes second@0xB0 ""@-@2@$(second 0xB0 '')
a decimal@94@-@2@$(refusal 94)
a code@DE@-@2@$(refusal DE)
no 0x@B0@-@2@$(refusal B0)
0x alone@0x@-@2@$(refusal 0x)
nine digits@0x123456789@-@2@$(refusal 0x123456789)
letters after@0xB0zz@-@2@$(refusal 0xB0zz)
a name@Belgium@-@2@$(refusal Belgium)
TEMP with an ampersand@0xB0@C:\t\R&D@0@set
TEMP with a caret@0xB0@C:\t\a^b@0@set
TEMP with a percent sign@0xB0@C:\t\p%%q@0@set
TEMP with an exclamation mark@0xB0@C:\t\x!y@0@set
TEMP with parentheses@0xB0@C:\t\p(1)@0@set
TEMP with blanks@0xB0@C:\t\two words@0@set
ROWS

  # A log that cannot be removed: a folder (which holds a file of its own),
  # a read-only file, and one that another program holds open (a cmd that
  # waits on a FIFO with the log as its output). The script says so at
  # once, exits 1, and changes nothing.
  run "$(output_file germany)" 0x5E
  before=$(state)
  rm -f "$log" && mkdir "$log" && : >"$log/keep"
  run_script share - 0xB0
  expect_no_log "a folder for a log"
  [ -f "$log/keep" ] || fail "with a folder for a log, the folder's file is gone"
  rm -r "$log" && : >"$log" && chmod a-w "$log"
  run_script share - 0xB0
  expect_no_log "a read-only log"
  chmod u+w "$log" && rm -f "$log" && rm -f hold.fifo && mkfifo hold.fifo
  printf '@set /p X= >>"%%TEMP%%\\varundo.log"\r\n' >share/hold.cmd
  (cd share && wine cmd /c hold.cmd <../hold.fifo >/dev/null 2>&1) &
  holder=$!
  exec 7>hold.fifo
  for _ in $(seq 600); do [ -e "$log" ] && break; sleep 0.2; done
  run_script share - 0xB0
  expect_no_log "a log held open"
  echo >&7 && exec 7>&-
  wait "$holder"
  rm -f share/hold.cmd hold.fifo

  # In place in the zip's fleet folder, where the program is one folder up:
  # refused, since the script runs only the program beside it.
  run_script "$unzipped/fleet" - 0xB0
  no_program="\"$(winepath -w "$unzipped/fleet" 2>/dev/null)\\varundo.exe\" is not there: the location was not set."
  [ "$status" = 1 ] && [ "$printed" = "$no_program" ] && [ "$(logged "$log")" = "$no_program" ] ||
    fail "in the fleet folder, the script exited $status, printed '$printed' and logged '$(logged "$log")'"
  expect_unchanged "the script in the fleet folder" "$before"

  # The location kept: what the first run found, whatever the runs after it
  # and a set by hand in between; each run's log says what that run found.
  rm -f "$kept"
  run "$(output_file germany)" 0x5E
  run "$(output_file world)" 0x989E
  first=$(as_found "$(state)")
  run_script share - 0xB0
  run_script share - 0x5E
  run "$(output_file europe)" 0x292D
  third_found=$(as_found "$(state)")
  run_script share - 0xB0
  [ "$(kept_text)" = "$first" ] ||
    fail "after three runs and a set by hand, the kept file holds '$(kept_text)', want '$first'"
  [ "$(logged "$log" | head -n 3)" = "$third_found" ] ||
    fail "the third run's log starts '$(logged "$log" | head -n 3)', want '$third_found'"

  # README.txt's way back, from the kept file, for four states: the number
  # whose code Name holds goes last (a region's code is digits, a nation's
  # letters), and with Region none the nation alone. Each ends where the
  # state was, Name included.
  while IFS=@ read -r state_name geoids; do
    rm -f "$kept"
    # shellcheck disable=SC2086  # the identifiers are words
    for geoid in $geoids; do run "$(output_file state)" "$geoid"; done
    was=$(state)
    run_script share - 0xB0
    run "$(output_file other)" 0x292D
    run "$(output_file other)" 0xF4
    read -r _ nation _ region _ name <<<"$(kept_text | tr '\n' ' ')"
    if [ "$region" = none ]; then
      order=$nation
    elif [[ $name =~ ^[0-9]+$ ]]; then
      order="$nation $region"
    else
      order="$region $nation"
    fi
    for number in $order; do run "$(output_file back)" "$(printf '0x%X' "$number")"; done
    rm -f "$kept"
    now=$(state)
    [ "$now" = "$was" ] ||
      fail "the way back from $state_name ($geoids) ends at:
$now
not:
$was"
  done <<'STATES'
a nation@0x5E
a region@0x989E
a region, then a nation@0x292D 0xB0
a nation, then a region@0xF4 0x989E
STATES
  echo "$(wine_version): $rows inputs, 3 logs that cannot be removed, the fleet folder, the kept location and 4 ways back"
  ;;

kinds)
  # Sets every identifier of the table in one cmd session and reads which
  # value kernel32 wrote: Region for a region, Nation for a nation.
  need wine winepath
  [ -d "$prefix" ] || skip "no Wine prefix"
  cd "$work" || exit 1
  windows_exe=$(winepath -w "$exe" 2>/dev/null)
  # (The path goes in through the environment: awk -v would take its
  # backslashes for escapes.)
  grep -v '^#' "$source/data/geoids.tsv" | exe=$windows_exe awk -F'\t' '
    BEGIN { print "@echo off"; exe = ENVIRON["exe"] }
    NF { print "\"" exe "\" " $2 " >nul"; print "echo id " $1 " " $4
         print "reg query \"HKCU\\Control Panel\\International\\Geo\"" }' | crlf >kinds.cmd
  wine_to kinds.out kinds.err cmd /c kinds.cmd
  mismatches=$(tr -d '\r' <kinds.out | awk '
    function check() {
      if (id == "") return
      rows++
      if ((kind == "region" ? region : nation) != id) print id " (" kind "): Nation " nation ", Region " region
    }
    $1 == "id" { check(); id = $2; kind = $3; nation = region = ""; next }
    $1 == "Nation" { nation = $3 } $1 == "Region" { region = $3 }
    END { check(); print rows " rows" > "/dev/stderr" }' 2>kinds.count)
  [ -z "$mismatches" ] || fail "kernel32 writes otherwise than the table's kind for:
$mismatches"
  [ "$(cat kinds.count)" = "$(grep -c -v -e '^#' -e '^$' "$source/data/geoids.tsv") rows" ] ||
    fail "read $(cat kinds.count) of the table"
  ;;

table)
  # geoids.txt as it ships beside the program, and README.txt's cmd examples
  # ("C:\>" and a command, then what it prints; "..." stands for any lines)
  # run in its folder, in order, those that show nothing too; and
  # README.txt's check of the outcome in cmd.
  # Wine 8's findstr does not search (it prints nothing): grep stands in for
  # it there, which matches a plain word as findstr /i does.
  table=$(dirname "$exe")/geoids.txt readme_txt=$(dirname "$exe")/README.txt
  [ -f "$table" ] && [ -f "$readme_txt" ] || skip "no geoids.txt and README.txt beside $exe (check the zip's)"
  need wine
  [ -d "$prefix" ] || skip "no Wine prefix"
  LC_ALL=C grep -n '[^ -~'$'\r'']' "$table" && fail "geoids.txt holds more than printable ASCII"
  # The rows, after the header and the column names.
  rows=$(sed '1,/^GeoID  *Decimal  *Name\r\?$/d' "$table")
  [ "$(grep -c . <<<"$rows")" = "$(grep -c -v -e '^#' -e '^$' "$source/data/geoids.tsv")" ] ||
    fail "geoids.txt has $(grep -c . <<<"$rows") rows after its column names"
  sorted=$(cut -c25- <<<"$rows" | LC_ALL=C sort -f -c 2>&1) || fail "geoids.txt is not sorted by name: $sorted"
  # A decimal number with a blank on each side, as README.txt searches for
  # it, finds its own row and no other.
  ambiguous=$(tr -d '\r' <<<"$rows" | awk '
    NR == FNR { rows[NR] = $0; decimal[NR] = $2; n = NR; next }
    END { for (i = 1; i <= n; i++) { found = 0
            for (j = 1; j <= n; j++) if (index(rows[j], " " decimal[i] " ")) found++
            if (found != 1) print decimal[i] " finds " found " rows" } }' - /dev/null)
  [ -z "$ambiguous" ] || fail "findstr /c:\" N \" geoids.txt is not exact: $ambiguous"
  grep_for_findstr=0
  is_wine_8 && grep_for_findstr=1
  echo "$(wine_version): $([ $grep_for_findstr = 1 ] && echo "grep stands in for" || echo "runs") findstr"
  checked=0
  without_trailing_empty_lines() { sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
  # check_example COMMAND WANT: COMMAND, run by cmd in the table's folder,
  # prints WANT (unless WANT is empty: then it only runs).
  check_example() {
    [ -n "$1" ] || return 0
    local got
    if [ $grep_for_findstr = 1 ] && [[ $1 =~ ^findstr\ /i\ ([A-Za-z]+)\ geoids\.txt$ ]]; then
      got=$(grep -iF -- "${BASH_REMATCH[1]}" "$table")
    elif [ $grep_for_findstr = 1 ] && [[ $1 =~ ^findstr\ /c:\"([^\"]*)\"\ geoids\.txt$ ]]; then
      got=$(grep -F -- "${BASH_REMATCH[1]}" "$table")
    else
      # In a script of its own, so that cmd reads the line as typed.
      printf '@echo off\r\n%s\r\n' "$1" >"$work/example.cmd"
      local out example
      out=$(output_file example.txt)
      example=$(winepath -w "$work/example.cmd" 2>/dev/null </dev/null)
      (cd "$(dirname "$table")" && wine_to "$out" "$out" cmd /c "$example")
      got=$(program_output "$out")
    fi
    # Both without the empty lines that end them.
    got=$(tr -d '\r' <<<"$got" | without_trailing_empty_lines)
    set -- "$1" "$(without_trailing_empty_lines <<<"$2")"
    [ -n "$2" ] || return 0
    checked=$((checked + 1))
    local pattern=${2//\\/\\\\}
    pattern=${pattern//\*/\\*}
    pattern=${pattern//\?/\\?}
    pattern=${pattern//\[/\\[}
    # shellcheck disable=SC2053  # "..." lines are the pattern's wildcards
    [[ $got == ${pattern//.../*} ]] || fail "README.txt: C:\\>$1 prints:
$got
not:
$2"
  }
  command="" want="" indent=""
  while IFS= read -r line; do
    line=${line%$'\r'}
    if [[ $line =~ ^([[:space:]]*)C:\\\>(.*)$ ]]; then
      next_indent=${BASH_REMATCH[1]} next_command=${BASH_REMATCH[2]}
      check_example "$command" "$want"
      indent=$next_indent command=$next_command want=""
    elif [ -n "$command" ] && { [ -z "$line" ] || [[ $line == "$indent"[^[:space:]]* || $line == "$indent "* ]]; }; then
      want+=${line#"$indent"}$'\n'
    else
      check_example "$command" "$want"
      command="" want=""
    fi
  done <"$readme_txt"
  check_example "$command" "$want"
  [ "$checked" -ge 6 ] || fail "checked $checked cmd examples in README.txt, want at least 6"

  # README.txt's check in cmd, as written, in the program's folder: silent
  # when 0xB0 was set, "not set" for a mistyped identifier, a refused one,
  # and where there is no program (cmd's reason goes to standard error).
  check=$(tr -d '\r' <"$readme_txt" | sed -n 's/^    \(varundo 0xB0 | findstr .*|| echo not set\)$/\1/p')
  [ "$(grep -c . <<<"$check")" = 1 ] || fail "README.txt: want one cmd check of the outcome, got: $check"
  mkdir -p "$work/no-program"
  for case in "Belgium $(dirname "$exe")" "FFFF $(dirname "$exe")" "0xB0 $work/no-program" "0xB0 $(dirname "$exe")"; do
    geoid=${case%% *} folder=${case#* }
    printf '@echo off\r\n%s\r\n' "${check/varundo 0xB0 /varundo $geoid }" >"$work/check.cmd"
    out=$(output_file check.out)
    (cd "$folder" && wine_to "$out" "$out.err" cmd /c "$(winepath -w "$work/check.cmd" 2>/dev/null </dev/null)")
    said=$(program_output "$out" | tr -d '\r ')
    want=$([ "$geoid $folder" = "0xB0 $(dirname "$exe")" ] || echo notset)
    is_wine_8 || [ "$said" = "$want" ] || fail "README.txt's check for $geoid in $folder says '$said', want '$want'"
  done
  expect_geo Nation 176 "after README.txt's check"
  ;;

wine-stop)
  command -v wineserver >/dev/null && [ -d "$prefix" ] && wineserver -k
  rm -rf "$prefix"
  ;;
esac

[ -s "$lost" ] && echo "Wine lost its server $(wc -l <"$lost") times: those commands ran again"
[ -s "$crashes" ] &&
  echo "the emulator crashed $(wc -l <"$crashes") times as a Wine process ended: its message was left out of what the checks read"
finish "$step"
