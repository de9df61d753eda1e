// Runs of the built tool waiting for the store's lock, which another process
// holds, and ended there by a signal, also as PID 1; another user who cannot
// make them wait; and runs ended by a signal at random moments of their
// short lives, a stress test of the store. (The store faults test delivers a
// signal at each step of a set.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iterator>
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
  std::string directory = dir.path() + "/varundo";
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path()};
  int lock = -1;

  void SetUp() override {
    // SIGQUIT would leave a core file for each run it ends.
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  }
  void TearDown() override {
    if (lock >= 0) close(lock);
  }

  // Holds the store's lock as another run of the same user would.
  void hold_the_lock() {
    if (lock < 0) lock = open((directory + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
  }
  void release_the_lock() { ASSERT_EQ(flock(lock, LOCK_UN), 0); }

  void expect_the_store_as_it_was() {
    EXPECT_EQ(read_file(directory + "/geoid"), "176\n");
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
  }
};

// A run waits for the lock with the ending signals free: Ctrl-C or a timeout ends
// it there at once, before it has touched anything.
TEST_F(StoreSignals, ARunWaitingForTheLockEndsByTheSignalAndLeavesTheStoreAsItWas) {
  hold_the_lock();
  for (int signal : kEndingSignals) {
    SCOPED_TRACE(strsignal(signal));
    std::string out = dir.path() + "/out";
    int pid = start_program({VARUNDO_BINARY, "F4"}, env, out, dir.path() + "/err");
    std::string why = wait_until_asleep_in(pid, SYS_flock);
    if (!why.empty() || blocks_signal(pid, signal)) {
      kill(pid, SIGKILL);
      wait_for_status(pid);
      FAIL() << (why.empty() ? "the run blocks the signal while it waits for the lock"
                             : "the run was never seen waiting for the lock: " + why);
    }
    ASSERT_EQ(kill(pid, signal), 0);
    int status = wait_for_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(read_file(out), "");
    expect_the_store_as_it_was();
  }
  release_the_lock();
  EXPECT_EQ(run_varundo({"F4"}, env).out, kBanner + "GeoLocation is set to F4 (244).\n");
}

// What a caller hands the run of its signals: these blocked, `pending` (if
// not 0) raised while blocked, and `ignored` (if not 0) ignored, as nohup
// does.
struct CallersSignals {
  std::vector<int> blocked;
  int pending = 0;
  int ignored = 0;
};

// Starts a program as start_program does, with the caller's signals so.
int start_with_signals(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& out, const CallersSignals& signals) {
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t child = fork();
  if (child != 0) return child;
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : signals.blocked) sigaddset(&mask, signal);
  for (int signal : kEndingSignals) static_cast<void>(std::signal(signal, SIG_DFL));
  int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
      sigprocmask(SIG_SETMASK, &mask, nullptr) != 0 ||
      (signals.pending && raise(signals.pending) != 0) ||
      (signals.ignored && std::signal(signals.ignored, SIG_IGN) == SIG_ERR))
    _exit(127);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// A caller may start a run with the ending signals blocked, which asks only
// that they wait: one sent while the run waits for the lock, or one already
// pending when it starts, ends it there all the same, before it has set
// anything, rather than after the set.
TEST_F(StoreSignals, ARunStartedWithTheSignalsBlockedStillEndsByOneBeforeItSets) {
  std::vector<int> all(std::begin(kEndingSignals), std::end(kEndingSignals));
  for (bool pending : {false, true}) {
    if (!pending) hold_the_lock();
    for (int signal : kEndingSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (pending ? ", pending at the start" : ", sent while the run waits"));
      std::string out = dir.path() + "/out";
      int pid =
          start_with_signals({VARUNDO_BINARY, "F4"}, env, out, {all, pending ? signal : 0, 0});
      if (!pending) {
        // Asleep in the wait with the signal still blocked, the run would
        // outlive it: that is a failure, seen without waiting.
        std::string why = wait_until_asleep_in(pid, SYS_flock);
        if (!why.empty() || blocks_signal(pid, signal)) {
          kill(pid, SIGKILL);
          wait_for_status(pid);
          FAIL() << (why.empty() ? "the run waits for the lock with the signal blocked"
                                 : "the run was never seen waiting for the lock: " + why);
        }
        ASSERT_EQ(kill(pid, signal), 0);
      }
      int status = wait_for_status(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(read_file(out), "");
      expect_the_store_as_it_was();
    }
    if (!pending) release_the_lock();
  }
}

// The children of a process, as /proc lists them, once it has any: none
// if it ended first, or a minute went by.
std::vector<int> wait_for_children(int pid) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (;;) {
    std::istringstream listed(read_file(path));
    std::vector<int> children;
    for (int child; listed >> child;) children.push_back(child);
    if (!children.empty() || !file_exists(path) || std::chrono::steady_clock::now() > give_up)
      return children;
    sched_yield();
  }
}

// As PID 1 of a PID namespace, which the kernel gives no signal it has no
// handler for, a waiting run still ends on each of them; but one that the
// caller ignores (nohup), which asks for it to be dropped, stays ignored,
// and the run sets the location once the lock is let go. The lock is let go
// once the signal is sent: a run that missed the signal, or acted on an
// ignored one, would show it, so the verdict does not hang on when the
// signal lands.
TEST_F(StoreSignals, ARunWaitingForTheLockAsPid1EndsOnEachSignalButOneTheCallerIgnores) {
  const std::vector<std::string> unshare{"/usr/bin/unshare", "--fork", "--pid"};
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  if (!file_exists(unshare[0]) || run_program(probe, {}).exit_status != 0)
    VARUNDO_SKIP("cannot make a PID namespace here (unshare --fork --pid)");
  for (bool ignored : {false, true}) {
    for (int signal : kEndingSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (ignored ? ", ignored by the caller" : ""));
      ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
      hold_the_lock();
      std::vector<std::string> argv = unshare;
      argv.insert(argv.end(), {VARUNDO_BINARY, "F4"});
      std::string out = dir.path() + "/out";
      int outer = start_with_signals(argv, env, out, {{}, 0, ignored ? signal : 0});
      std::vector<int> run = wait_for_children(outer);
      ASSERT_EQ(run.size(), 1u) << "unshare started no run";
      std::string why = wait_until_asleep_in(run[0], SYS_flock);
      if (!why.empty()) kill(outer, SIGKILL);
      ASSERT_EQ(why, "") << "the run was never seen waiting for the lock";
      ASSERT_EQ(kill(run[0], signal), 0);
      release_the_lock();
      int status = wait_for_status(outer);
      if (ignored) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(out), kBanner + "GeoLocation is set to F4 (244).\n");
        EXPECT_EQ(read_file(directory + "/geoid"), "244\n");
      } else {
        // unshare ends as its child did.
        EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) ||
                    (WIFSIGNALED(status) && WTERMSIG(status) == signal))
            << status;
        EXPECT_EQ(read_file(out), "");
        expect_the_store_as_it_was();
      }
    }
  }
}

// Another user may be let into the store's directory (0755, as a dotfiles
// checkout leaves it), and lock it; but the lock that runs wait for is a
// file only the store's owner can open. Had the lock file been readable by
// others (0644), one of them may have opened it then and may hold it for
// ever: the owner's run replaces it, and sets at once, and so does the
// next run, while the other still holds the old one.
TEST_F(StoreSignals, AnotherUserCannotMakeARunWait) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  for (mode_t mode : {0600, 0644}) {
    SCOPED_TRACE("the lock file's mode " + std::to_string(mode));
    ASSERT_EQ(chmod((directory + "/.lock").c_str(), mode), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // 'd': it holds the directory locked and cannot open the lock file;
      // 'l': it holds the lock file locked.
      close(done[1]);
      char held = 'n';
      if (setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0) {
        int locked = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        int lock_file = open((directory + "/.lock").c_str(), O_RDONLY);
        bool refused = lock_file < 0 && errno == EACCES;
        if (lock_file >= 0 && flock(lock_file, LOCK_EX) == 0)
          held = 'l';
        else if (refused && locked >= 0 && flock(locked, LOCK_EX) == 0)
          held = 'd';
      }
      // Until the test closes its end.
      char ignored;
      _exit(write(ready[1], &held, 1) == 1 && read(done[0], &ignored, 1) == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char held = '?';
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, mode == 0600 ? 'd' : 'l');

    for (int run = 0; run < 2; ++run) {
      std::string out = dir.path() + "/out";
      int pid = start_program({VARUNDO_BINARY, "F4"}, env, out, dir.path() + "/err");
      int status = 0;
      EXPECT_EQ(wait_unless_asleep_in(pid, SYS_flock, status), "");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_file(out), kBanner + "GeoLocation is set to F4 (244).\n");
    }
    struct stat lock_file;
    ASSERT_EQ(stat((directory + "/.lock").c_str(), &lock_file), 0);
    EXPECT_EQ(lock_file.st_mode & 07777, 0600u);
    close(done[1]);
    close(ready[0]);
    wait_for_status(other);
  }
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
    ASSERT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
    std::string stored = read_file(directory + "/geoid");
    EXPECT_TRUE(stored == "176\n" || stored == "244\n") << stored;
  }
  std::printf("%d of 320 runs were ended by the signal\n", ended_by_the_signal);
}

}  // namespace
