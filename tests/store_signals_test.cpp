// Runs of the built tool ended by a signal at random moments, a stress test
// of the store: what they leave in its folder, and what the next run makes
// of it. (The store faults test delivers a signal at each step of a set.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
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
  // Seeded, so that a failing run's moments can be had again.
  std::mt19937 random{20261216};  // NOLINT(cert-msc32-c,cert-msc51-cpp)

  void SetUp() override {
    // SIGQUIT would leave a core file for each run it ends.
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  }

  // Starts a run that sets 0xB0 or 0xF4 and sends it the signal at a random
  // moment of its short life; returns its status.
  int run_ended_by(int signal, int run) {
    const char* argument = run % 2 ? "F4" : "B0";
    int pid = start_program({VARUNDO_BINARY, argument}, env, "/dev/null", dir.path() + "/err");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    kill(pid, signal);
    return wait_for_status(pid);
  }
};

TEST_F(StoreSignals, RunsInterruptedAtRandomMomentsLeaveTheStoreWholeAndNothingElse) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int ended_by_the_signal = 0;
  for (int run = 0; run < 320; ++run) {
    int signal = signals[run % 4];
    SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(signal));
    int status = run_ended_by(signal, run);
    // The signal still ends the run, unless the run had ended first.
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
  EXPECT_GT(ended_by_the_signal, 0);
}

TEST_F(StoreSignals, TheNextRunRemovesWhatKilledRunsLeft) {
  // Kills at random moments until one has left its temporary (a run
  // that gets to the end of its set removes those before it).
  std::size_t left_behind = 0;
  int runs = 0;
  while (left_behind == 0 && runs < 2000) {
    run_ended_by(SIGKILL, runs++);
    std::string stored = read_file(folder + "/geoid");
    ASSERT_TRUE(stored == "176\n" || stored == "244\n") << stored;
    left_behind = list_folder(folder).size() - 1;
  }
  std::printf("%d killed runs left %zu temporaries\n", runs, left_behind);
  ASSERT_GT(left_behind, 0u) << "no kill landed while a temporary existed";
  RunResult result = run_varundo({"5E"}, env);
  EXPECT_EQ(result.out, kBanner + "GeoLocation is set to 5E (94).\n");
  EXPECT_EQ(read_file(folder + "/geoid"), "94\n");
  EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
}

}  // namespace
