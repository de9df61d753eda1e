// A write that fails must not kill the run: a reader that has gone (a closed
// pipe, SIGPIPE) or a file-size limit (ulimit -f, SIGXFSZ) makes the write
// fail like any other. The location is set before anything is written, a
// failed store write is a failed set, and a failed report is left
// unreported, so the run still ends with status 0.
//
// Under a memory limit so small that the run-time cannot even allocate the
// exception for a failed allocation, it ends the run through terminate; the
// run then aborts before it reports, as a signal would end it, without the
// run-time's message on standard error, where the tool writes nothing.
#include <csignal>
#include <cstdlib>
#include <exception>

namespace {
[[maybe_unused]] const bool kFailedWritesDoNotKill =
    std::signal(SIGPIPE, SIG_IGN) != SIG_ERR && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
[[maybe_unused]] const std::terminate_handler kQuietTerminate = std::set_terminate(std::abort);
}  // namespace
