#!/bin/bash
# Prints whether bash-completion loads a completion for varundo, found on the
# PATH, with the environment's XDG_DATA_DIRS: "found" or "not found".
# Usage: completion-found.sh
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || exit 1
if declare -F _comp_load >/dev/null; then
  _comp_load varundo
else
  __load_completion varundo
fi
if complete -p varundo >/dev/null 2>&1; then echo found; else echo "not found"; fi
