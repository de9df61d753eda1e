#!/bin/bash
# The bash completion of varundo's first argument, run by ctest.
# Usage: completion-test.sh cases COMPLETION_FILE
#        completion-test.sh interactive BUILD_DIR WORKDIR
# "cases" calls the completion function as bash does, over a table of words;
# "interactive" puts the built tool and its completion in a prefix, starts an
# interactive bash with bash-completion under tmux, and presses Tab as a
# person would.
# Exits 77 (skipped) when a tool is missing, unless VARUNDO_REQUIRE_ALL=1.
set -u
# shellcheck source=../harness.sh
source "$(dirname "$0")/../harness.sh"
step=$1

case $step in
cases)
  # shellcheck source=/dev/null
  source "$2" || exit 1
  # offer WORD...: sets got to what the function offers for the last WORD,
  # |-separated, given as bash gives it (COMP_WORDS keeps the typed quotes
  # and backslashes). No subshell: a case costs only the function's call.
  offer() {
    COMP_WORDS=(varundo "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(unset)
    _varundo varundo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local IFS='|'
    got="${COMPREPLY[*]}"
  }
  # Each case: the words after varundo, |-separated, a tab, and what is
  # offered for the last one, |-separated.
  while IFS=$'\t' read -r words want; do
    IFS='|' read -r -a words <<<"$words"
    offer "${words[@]}"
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
micronesia	Micronesia (nation)|Micronesia (region)
micro	Micronesia (nation)|Micronesia (region)
Micronesia\ \(r	0x52D6
'micronesia (nation)	0x50
côte	0x77
cote	0x77
CURACAO	0x111
aland	0x9906F5
sao\ tome	0xE9
xyzzy	
0x5	
0x5E|germ	
CASES
  rows=$(sed -n "/<<'LOCATIONS'$/,/^LOCATIONS$/{/LOCATIONS/d;p}" "$2")
  [ "$(grep -c . <<<"$rows")" -gt 0 ] || fail "no names in $2"
  known=$(cut -f3 <<<"$rows" | tr '\n' '|')
  # hex_value WORD: sets value to what the tool reads WORD as (as sscanf's
  # %x does, -1 when there is no number).
  hex_value() {
    value=-1
    [[ $1 =~ ^[[:space:]]*([+-]?)(0[xX])?([0-9a-fA-F]+) ]] || return 0
    value=$((${BASH_REMATCH[1]}16#${BASH_REMATCH[3]}))
  }
  while IFS=$'\t' read -r plain name id; do
    # Every name, typed whole as it is written or plain, offers its identifier.
    for typed in "$name" "$plain"; do
      offer "$typed"
      [[ "|$got|" == *"|$id|"* ]] || fail "'$typed': offered [$got], want $id among them"
    done
    # Where a Tab offers several names, readline inserts what they share: that
    # must not read as another location than what was typed. It could only
    # where the start typed is all hexadecimal digits.
    for ((length = 1; length <= ${#plain}; length++)); do
      typed=${plain:0:length}
      [[ $typed =~ ^[0-9a-f]+$ ]] || break
      offer "$typed"
      [[ $got == *'|'* ]] || continue
      shared=${COMPREPLY[0]}
      for choice in "${COMPREPLY[@]}"; do
        while [[ ${choice,,} != "${shared,,}"* ]]; do shared=${shared%?}; done
      done
      hex_value "$typed" && typed_value=$value
      hex_value "$shared"
      [[ $value == "$typed_value" || "|$known|" != *"|$(printf '0x%X' "$value")|"* ]] ||
        fail "'$typed': a Tab inserts '$shared', which is $(printf '0x%X' "$value")"
    done
  done <<<"$rows"
  ;;

interactive)
  build=$2 work=$3
  need tmux bash
  loader=/usr/share/bash-completion/bash_completion
  [ -f $loader ] || skip "bash-completion is not installed"
  rm -rf "$work" && mkdir -p "$work"
  # The tool and its completion where bash-completion looks for a user's own.
  prefix=$work/prefix
  mkdir -p "$prefix/bin" "$prefix/share/bash-completion/completions"
  ln -s "$build/varundo" "$prefix/bin/varundo"
  cp "$build/generated/completion/varundo" "$prefix/share/bash-completion/completions/varundo"

  socket=$work/tmux.socket
  # The home is a directory of its own under /tmp, 0700: the build tree may
  # have been made under umask 002, and the tool refuses a directory on its
  # way that others may write in.
  home=$(mktemp -d)
  trap 'tmux -S "$socket" kill-server 2>/dev/null; rm -rf "$home"' EXIT
  # A clean interactive bash that finds the installed tool and its completion
  # the way bash-completion finds any command's. Where no terminal can be
  # made (a chroot without /dev/pts), tmux cannot start it: the check skips.
  started=$(tmux -S "$socket" new-session -d -x 100 -y 20 \
    env -i HOME="$home" TERM=xterm PATH="$prefix/bin:/usr/bin:/bin" \
    XDG_DATA_DIRS="$prefix/share:/usr/share" INPUTRC=/dev/null PS1='$ ' \
    bash --norc --noprofile -i 2>&1) || skip "tmux cannot start a terminal here: $started"
  # screen_shows TEXT [TYPED]: waits for TEXT on the screen's last line (tmux
  # drops the blanks that end a line), while that line still shows part of
  # TYPED, the keys sent before it, being echoed; anything else fails at
  # once. A screen that has not changed for 30 s, which no load makes a Tab
  # take, fails too.
  screen_shows() {
    local want=${1%% } typed=${2:-}
    for _ in $(seq 300); do
      last=$(tmux -S "$socket" capture-pane -p | grep -v '^$' | tail -n 1)
      [ "$last" = "$want" ] && return 0
      [[ $typed == "$last"* ]] || return 1
      sleep 0.1
    done
    return 1
  }
  # lists PATTERN PROMPT: after two Tabs at PROMPT, waits for the list of
  # matches, which readline draws above the prompt.
  lists() {
    for _ in $(seq 300); do
      screen=$(tmux -S "$socket" capture-pane -p)
      grep -q -e "$1" <<<"$screen" && return 0
      last=$(grep -v '^$' <<<"$screen" | tail -n 1)
      [ "$last" = "${2%% }" ] || return 1
      sleep 0.1
    done
    return 1
  }
  # Keys sent before bash shows its first prompt would be echoed without it.
  screen_shows '$ ' || fail "bash did not start: $(tmux -S "$socket" capture-pane -p)"
  tmux -S "$socket" send-keys "source $loader" Enter
  screen_shows '$ ' "\$ source $loader" || fail "bash-completion did not load: $(tmux -S "$socket" capture-pane -p)"
  tmux -S "$socket" send-keys 'varundo germ' Tab
  screen_shows '$ varundo 0x5E ' '$ varundo germ' || fail "varundo germ<Tab> shows: $last"
  tmux -S "$socket" send-keys C-u 'varundo united' Tab
  screen_shows '$ varundo United\ ' '$ varundo united' || fail "varundo united<Tab> shows: $last"
  # As for file names with blanks, the Tabs after it list the matches.
  tmux -S "$socket" send-keys Tab Tab
  lists 'United Arab Emirates  *United Kingdom  *United States' '$ varundo United\ ' ||
    fail "more Tabs do not list the Uniteds: $screen"
  screen_shows '$ varundo United\ ' || fail "after the list: $last"
  tmux -S "$socket" send-keys 'k' Tab
  screen_shows '$ varundo 0xF2 ' '$ varundo United\ k' || fail "varundo United\\ k<Tab> shows: $last"
  # The run's lines come before the next prompt.
  tmux -S "$socket" send-keys Enter
  for _ in $(seq 300); do
    screen=$(tmux -S "$socket" capture-pane -p)
    [ "$(grep -v '^$' <<<"$screen" | tail -n 1)" = '$' ] && break
    sleep 0.1
  done
  grep -q -e '^GeoLocation is set to 0xF2 (242)\.$' <<<"$screen" || fail "the run shows: $screen"

  # A name that two identifiers share is completed as far as the names go,
  # never to what the identifiers share (0x5), and the Tabs list both.
  tmux -S "$socket" send-keys clear Enter
  screen_shows '$ ' '$ clear' || fail "the screen was not cleared: $last"
  tmux -S "$socket" send-keys 'varundo micronesia' Tab
  screen_shows '$ varundo Micronesia\ \(' '$ varundo micronesia' ||
    fail "varundo micronesia<Tab> shows: $last"
  tmux -S "$socket" send-keys Tab Tab
  lists 'Micronesia (nation)  *Micronesia (region)' '$ varundo Micronesia\ \(' ||
    fail "more Tabs do not list both Micronesias: $screen"
  tmux -S "$socket" send-keys 'r' Tab
  screen_shows '$ varundo 0x52D6 ' '$ varundo Micronesia\ \(r' ||
    fail "varundo Micronesia\\ \\(r<Tab> shows: $last"
  ;;
esac

finish "$step"
