#!/bin/bash
# The bash completion of varundo's first argument, run by ctest.
# Usage: completion-test.sh cases COMPLETION_FILE
#        completion-test.sh interactive BUILD_DIR WORKDIR
# "cases" calls the completion function as bash does, over a table of words;
# "interactive" installs the build into a prefix, starts an interactive bash
# with bash-completion under tmux, and presses Tab as a person would.
# Exits 77 (skipped) when a tool is missing, unless VARUNDO_REQUIRE_ALL=1.
set -u
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
step=$1

case $step in
cases)
  # shellcheck source=/dev/null
  source "$2" || exit 1
  # offered WORD...: what the function offers for the last WORD, given as
  # bash gives it (COMP_WORDS keeps the typed quotes and backslashes).
  offered() {
    COMP_WORDS=(varundo "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(unset)
    _varundo varundo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local IFS='|'
    echo "${COMPREPLY[*]}"
  }
  # Each case: the words after varundo, |-separated, a tab, and what is
  # offered for the last one, |-separated.
  while IFS=$'\t' read -r words want; do
    IFS='|' read -r -a words <<<"$words"
    got=$(offered "${words[@]}")
    [ "$got" = "$want" ] || fail "'${words[*]}': offered [$got], want [$want]"
  done <<'CASES'
germ	0x5E
Germany	0x5E
GERMANY	0x5E
netherlands	0xB0
neth	Netherlands|Netherlands Antilles (Former)
united	United Arab Emirates|United Kingdom|United States
united\ k	0xF2
'united k	0xF2
"United S	0xF4
micronesia	0x50|0x52D6
côte	0x77
cote	0x77
CURACAO	0x111
aland	0x9906F5
sao\ tome	0xE9
xyzzy	
0x5	
0x5E|germ	
CASES
  # Every name, typed whole as it is written or plain, offers its identifier.
  rows=$(sed -n "/<<'LOCATIONS'$/,/^LOCATIONS$/{/LOCATIONS/d;p}" "$2")
  [ "$(grep -c . <<<"$rows")" -gt 0 ] || fail "no names in $2"
  while IFS=$'\t' read -r plain name id; do
    for typed in "$name" "$plain"; do
      got=$(offered "$typed")
      [[ "|$got|" == *"|$id|"* ]] || fail "'$typed': offered [$got], want $id among them"
    done
  done <<<"$rows"
  ;;

interactive)
  build=$2 work=$3
  need tmux bash
  loader=/usr/share/bash-completion/bash_completion
  [ -f $loader ] || skip "bash-completion is not installed"
  rm -rf "$work" && mkdir -p "$work"
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
  [ -f "$prefix/share/bash-completion/completions/varundo" ] || fail "no completion file installed"

  socket=$work/tmux.socket
  trap 'tmux -S "$socket" kill-server 2>/dev/null' EXIT
  # A clean interactive bash that finds the installed tool and its completion
  # the way bash-completion finds any command's.
  tmux -S "$socket" new-session -d -x 100 -y 20 \
    env -i HOME="$work" TERM=xterm PATH="$prefix/bin:/usr/bin:/bin" \
    XDG_DATA_DIRS="$prefix/share:/usr/share" INPUTRC=/dev/null PS1='$ ' \
    bash --norc --noprofile -i
  tmux -S "$socket" send-keys "source $loader" Enter
  # screen_shows TEXT: waits for TEXT on the screen's last line (tmux drops
  # the blanks that end a line). Only a screen that has not shown it after
  # two minutes, which no load makes a Tab take, is a failure.
  screen_shows() {
    local want=${1%% }
    for _ in $(seq 1200); do
      last=$(tmux -S "$socket" capture-pane -p | grep -v '^$' | tail -n 1)
      [ "$last" = "$want" ] && return 0
      sleep 0.1
    done
    return 1
  }
  screen_shows '$ ' || fail "bash did not start: $(tmux -S "$socket" capture-pane -p)"
  tmux -S "$socket" send-keys 'varundo germ' Tab
  screen_shows '$ varundo 0x5E ' || fail "varundo germ<Tab> shows: $last"
  tmux -S "$socket" send-keys C-u 'varundo united' Tab
  screen_shows '$ varundo United\ ' || fail "varundo united<Tab> shows: $last"
  # As for file names with blanks, the Tabs after it list the matches.
  tmux -S "$socket" send-keys Tab Tab
  for _ in $(seq 1200); do
    screen=$(tmux -S "$socket" capture-pane -p)
    grep -q 'United Kingdom' <<<"$screen" && break
    sleep 0.1
  done
  grep -q 'United Arab Emirates  *United Kingdom  *United States' <<<"$screen" ||
    fail "more Tabs do not list the Uniteds: $screen"
  screen_shows '$ varundo United\ ' || fail "after the list: $last"
  tmux -S "$socket" send-keys 'k' Tab
  screen_shows '$ varundo 0xF2 ' || fail "varundo United\\ k<Tab> shows: $last"
  tmux -S "$socket" send-keys Enter
  screen_shows '$ ' || fail "the run did not end: $last"
  screen=$(tmux -S "$socket" capture-pane -p)
  grep -q -e '^GeoLocation is set to 0xF2 (242)\.$' <<<"$screen" || fail "the run shows: $screen"
  ;;
esac

finish "$step"
