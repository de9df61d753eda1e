// A reader that has gone (a closed pipe) must not kill the run with SIGPIPE:
// the location is set before anything is written, and a write that fails is
// left unreported like any other, so the run still ends with status 0.
#include <csignal>

namespace {
[[maybe_unused]] const bool kClosedPipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}
