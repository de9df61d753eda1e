// A write that fails must not kill the run: a reader that has gone (a closed
// pipe, SIGPIPE) or a file-size limit (ulimit -f, SIGXFSZ) makes the write
// fail like any other. The location is set before anything is written, a
// failed store write is a failed set, and a failed report is left
// unreported, so the run still ends with status 0.
#include <csignal>

namespace {
[[maybe_unused]] const bool kFailedWritesDoNotKill =
    std::signal(SIGPIPE, SIG_IGN) != SIG_ERR && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}
