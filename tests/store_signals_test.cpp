// Runs of the built tool that are stopped or ended by a signal at random
// moments of their short lives, and another user who holds what could be
// held: no run waits for another, and the store stays whole. (The store
// faults test stops a run, and delivers a signal, at each step of a set.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class StoreSignals : public testing::Test {
 protected:
  TempDir dir;
  std::string directory = dir.path() + "/varundo";
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path()};

  void SetUp() override {
    // SIGQUIT would leave a core file for each run it ends.
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  }

  // Every name in the store's directory is the store or a temporary, and the
  // store holds one of the values set, whole.
  void expect_the_store_whole() {
    for (const std::string& name : list_directory(directory))
      EXPECT_TRUE(name == "geoid" || name.rfind(".geoid.", 0) == 0) << name;
    std::string stored = read_file(directory + "/geoid");
    EXPECT_TRUE(stored == "176\n" || stored == "244\n") << stored;
  }
};

// Another user may be let into the store's directory (0755, as a dotfiles
// checkout leaves it) and lock it, or a .lock that an older version left
// there and that others could open (0644): the runs take neither, and set
// at once while that user holds them, leaving .lock as it is.
TEST_F(StoreSignals, AnotherUserCannotMakeARunWait) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  std::string lock = directory + "/.lock";
  write_file(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(done[1]);
    char held = 'n';
    if (setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0) {
      int locked = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
      int lock_file = open(lock.c_str(), O_RDONLY);
      if (locked >= 0 && flock(locked, LOCK_EX) == 0 && lock_file >= 0 &&
          flock(lock_file, LOCK_EX) == 0)
        held = 'y';
    }
    // Until the test closes its end.
    char ignored;
    _exit(write(ready[1], &held, 1) == 1 && read(done[0], &ignored, 1) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(done[0]);
  char held = '?';
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  for (int run = 0; run < 2; ++run) {
    std::string out = dir.path() + "/out";
    int pid = start_program({VARUNDO_BINARY, "F4"}, env, out, dir.path() + "/err");
    int status = 0;
    // A run asleep in flock, or still running after a minute, is killed.
    EXPECT_EQ(wait_unless_asleep_in(pid, SYS_flock, status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), kBanner + "GeoLocation is set to F4 (244).\n");
  }
  EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
  close(done[1]);
  close(ready[0]);
  wait_for_status(other);
}

// Whatever moment the signal comes at, the run ends by it or has ended
// first, and the store holds one whole value; a run ended before its rename
// leaves its temporary, which a later set removes. Which of the two happens
// depends on the machine's load, so neither is required.
TEST_F(StoreSignals, RunsInterruptedAtRandomMomentsLeaveTheStoreWhole) {
  // Seeded, so that a failing run's moments can be had again.
  std::mt19937 random{20261216};  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL};
  int ended_by_the_signal = 0;
  for (int run = 0; run < 320; ++run) {
    int signal = signals[run % 5];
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
    expect_the_store_whole();
  }
  std::printf("%d of 320 runs were ended by the signal\n", ended_by_the_signal);
  ASSERT_EQ(run_varundo({"F4"}, env).exit_status, 0);
  EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
}

// A run stopped (SIGSTOP) at whatever moment leaves the next run of the same
// user free to set at once; let go, it reports what it did, and the store
// holds the value of whichever renamed last. A later set cleans up.
TEST_F(StoreSignals, ARunStoppedAtARandomMomentMakesNoOtherRunWait) {
  std::mt19937 random{20261217};  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::string stopped_out = dir.path() + "/stopped", next_out = dir.path() + "/next";
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int stopped = start_program({VARUNDO_BINARY, "F4"}, env, stopped_out, dir.path() + "/err");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    kill(stopped, SIGSTOP);
    int next = start_program({VARUNDO_BINARY, "B0"}, env, next_out, dir.path() + "/err");
    int status = 0;
    // A run asleep in flock, or still running after a minute, is killed.
    EXPECT_EQ(wait_unless_asleep_in(next, SYS_flock, status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(next_out), kBanner + "GeoLocation is set to B0 (176).\n");
    kill(stopped, SIGCONT);
    EXPECT_EQ(wait_for_exit(stopped), 0);
    EXPECT_EQ(read_file(stopped_out), kBanner + "GeoLocation is set to F4 (244).\n");
    expect_the_store_whole();
  }
  ASSERT_EQ(run_varundo({"F4"}, env).exit_status, 0);
  EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
}

}  // namespace
