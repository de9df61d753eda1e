// Runs of the built tool ended by a signal: while they wait for the store's
// lock, which another process holds, and at random moments of their short
// lives, a stress test of the store. (The store faults test delivers a
// signal at each step of a set.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class StoreSignals : public testing::Test {
 protected:
  TempDir dir;
  std::string folder = dir.path() + "/varundo";
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path()};

  void SetUp() override {
    // SIGQUIT and SIGXFSZ would leave a core file for each run they end.
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  }
};

// Whether a process is blocked in flock(2): /proc shows the number of the
// system call a process waits in.
bool is_waiting_in_flock(int pid) {
  std::istringstream syscall(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  return syscall >> number && number == SYS_flock;
}

// Whether a process holds the signal back: /proc shows the signals it blocks.
bool is_holding(int pid, int signal) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

// A run waits for the folder's lock with every signal free: Ctrl-C or a
// timeout ends it there at once, before it has touched anything.
TEST_F(StoreSignals, ARunWaitingForTheLockEndsByTheSignalAndLeavesTheStoreAsItWas) {
  int exclusive = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(exclusive, 0);
  ASSERT_EQ(flock(exclusive, LOCK_EX), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal));
    std::string out = dir.path() + "/out";
    int pid = start_program({VARUNDO_BINARY, "F4"}, env, out, dir.path() + "/err");
    int status = 0;
    while (!is_waiting_in_flock(pid)) {
      ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended without waiting for the lock";
      sched_yield();
    }
    if (is_holding(pid, signal)) {
      ADD_FAILURE() << "the run holds the signal while it waits for the lock";
      kill(pid, SIGKILL);
    }
    ASSERT_EQ(kill(pid, signal), 0);
    status = wait_for_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(read_file(folder + "/geoid"), "176\n");
    EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
  }
  close(exclusive);
  EXPECT_EQ(run_varundo({"F4"}, env).out, kBanner + "GeoLocation is set to F4 (244).\n");
}

// Whatever moment the signal comes at, the run ends by it or has ended
// first, and the store holds one whole value and nothing else. Which of the
// two happens depends on the machine's load, so neither is required.
TEST_F(StoreSignals, RunsInterruptedAtRandomMomentsLeaveTheStoreWholeAndNothingElse) {
  // Seeded, so that a failing run's moments can be had again.
  std::mt19937 random{20261216};  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int ended_by_the_signal = 0;
  for (int run = 0; run < 320; ++run) {
    int signal = signals[run % 4];
    SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(signal));
    int pid = start_program({VARUNDO_BINARY, run % 2 ? "F4" : "B0"}, env, "/dev/null",
                            dir.path() + "/err");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    kill(pid, signal);
    int status = wait_for_status(pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
      ++ended_by_the_signal;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
    std::string stored = read_file(folder + "/geoid");
    EXPECT_TRUE(stored == "176\n" || stored == "244\n") << stored;
  }
  std::printf("%d of 320 runs were ended by the signal\n", ended_by_the_signal);
}

}  // namespace
