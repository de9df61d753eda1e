# shellcheck shell=bash
# What the shell checks share; each sources this file. Run by ctest, a check
# exits 0 when it passes, 1 when it fails, and 77 when it is skipped, which
# ctest shows as a skip; with VARUNDO_REQUIRE_ALL=1, as tools/run-tests sets
# it, a check that cannot run fails instead.
failures=0

# fail MESSAGE: records a failure; the check goes on, to show every one.
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# skip REASON: ends the check as skipped.
skip() {
  echo "SKIPPED: $*"
  [ "${VARUNDO_REQUIRE_ALL:-0}" = 1 ] && exit 1
  exit 77
}

# need TOOL...: skips unless every tool is installed.
need() {
  local tool
  for tool; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
}

# finish WHAT: ends the check, failed if anything failed, else saying WHAT passed.
finish() {
  [ "$failures" = 0 ] || exit 1
  echo "ok: $*"
  exit 0
}
