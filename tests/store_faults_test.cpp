// The location store when the system fails, a signal arrives, or a path is
// swapped under it: this program is linked with --wrap for openat, mkdirat,
// getpid, write, fsync, close, renameat and flock, whose wrappers inject
// errors, signals, swaps, other runs and PID 1, and the real service runs
// behind the real driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/geo.h"
#include "test_support.h"
#include "varundo.h"

namespace {

// The steps of a set from the temporary's creation to the directory's fsync.
enum class Step { kNone, kCreated, kWritten, kFileSynced, kClosed, kRenamed, kDirectorySynced };

struct Injection {
  // Errors for the temporary's descriptor, or for the directory's fsync.
  int write_errno = 0, fsync_errno = 0, close_errno = 0, directory_fsync_errno = 0,
      renameat_errno = 0;
  int write_interruptions = 0;  // writes that fail with EINTR before one gets through
  bool short_writes = false;    // write one byte per call
  // A signal raised just before the step (just after it, for kCreated).
  int signal = 0;
  Step signal_step = Step::kNone;
  int temporary_fd = -1;
  std::string directory;
  // Once the store has opened the directory it names `swap_name`, the
  // directory at `swap_path` is moved to `swap_path`.opened and a symbolic
  // link to `swap_target` put in its place.
  std::string swap_name, swap_path, swap_target;
  // Another run makes each directory just before this one does, as when
  // runs start together in a new home; the names it made.
  bool another_run_makes_directories = false;
  std::vector<std::string> made_by_another_run;
  bool as_pid_1 = false;  // getpid answers 1
  // Each call the store makes, in order, with the state of the signals the
  // store blocks.
  std::vector<std::string> calls;
} injection;

// The signals a set blocks while its temporary exists.
const int kBlockedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

void record(const std::string& call) {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::size_t blocked = 0;
  for (int signal : kBlockedSignals) blocked += sigismember(&mask, signal) == 1;
  injection.calls.push_back(call + (blocked == 0 ? ", signals free"
                                    : blocked == std::size(kBlockedSignals)
                                        ? ", signals blocked"
                                        : ", some signals blocked"));
}

bool temporary_exists() {
  std::vector<std::string> names = list_directory(injection.directory);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".geoid.", 0) == 0; });
}

void raise_at(Step step) {
  if (injection.signal == 0 || injection.signal_step != step) return;
  // The point of raising here is what exists at this step: a run that got
  // this far otherwise ends otherwise than by the signal, and fails.
  if (temporary_exists() != (step != Step::kDirectorySynced)) std::abort();
  if (std::raise(injection.signal) != 0) std::abort();
}

bool is_directory(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// Fails a call on the temporary with this error, when one is set.
bool fails_with(int error) {
  if (error == 0) return false;
  errno = error;
  return true;
}

}  // namespace

// The linker's --wrap gives these their names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
int __real_openat(int dir, const char* path, int flags, ...);
int __real_mkdirat(int dir, const char* path, mode_t mode);
pid_t __real_getpid();
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_flock(int fd, int operation);

int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  int fd = __real_openat(dir, path, flags, mode);
  if (fd < 0) return fd;
  if ((flags & O_CREAT) && std::strncmp(path, ".geoid.", 7) == 0) {
    record("create the temporary");
    injection.temporary_fd = fd;
    raise_at(Step::kCreated);
  } else if (flags & O_CREAT) {
    record("open the lock file");
  } else if ((flags & O_DIRECTORY) && path == injection.swap_name) {
    injection.swap_name.clear();
    if (rename(injection.swap_path.c_str(), (injection.swap_path + ".opened").c_str()) != 0 ||
        symlink(injection.swap_target.c_str(), injection.swap_path.c_str()) != 0)
      std::abort();
  }
  return fd;
}

// What _FORTIFY_SOURCE makes of an openat whose flags are not constant.
int __wrap___openat_2(int dir, const char* path, int flags) {
  return __wrap_openat(dir, path, flags);
}

int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  if (injection.another_run_makes_directories) {
    if (__real_mkdirat(dir, path, mode) != 0) std::abort();
    injection.made_by_another_run.emplace_back(path);
  }
  return __real_mkdirat(dir, path, mode);
}

pid_t __wrap_getpid() { return injection.as_pid_1 ? 1 : __real_getpid(); }

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (fd != injection.temporary_fd) return __real_write(fd, data, size);
  record("write the temporary");
  raise_at(Step::kWritten);
  if (injection.write_interruptions > 0) {
    --injection.write_interruptions;
    errno = EINTR;
    return -1;
  }
  if (fails_with(injection.write_errno)) return -1;
  return __real_write(fd, data, injection.short_writes && size > 0 ? 1 : size);
}

int __wrap_fsync(int fd) {
  if (fd == injection.temporary_fd) {
    record("fsync the temporary");
    raise_at(Step::kFileSynced);
    if (fails_with(injection.fsync_errno)) return -1;
  } else if (is_directory(fd)) {
    record("fsync the directory");
    raise_at(Step::kDirectorySynced);
    if (fails_with(injection.directory_fsync_errno)) return -1;
  }
  return __real_fsync(fd);
}

int __wrap_close(int fd) {
  if (fd != injection.temporary_fd) return __real_close(fd);
  record("close the temporary");
  raise_at(Step::kClosed);
  injection.temporary_fd = -1;
  // The descriptor is gone whatever close says, as on Linux.
  int closed = __real_close(fd);
  return fails_with(injection.close_errno) ? -1 : closed;
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  record("rename the temporary");
  raise_at(Step::kRenamed);
  if (fails_with(injection.renameat_errno)) return -1;
  return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_flock(int fd, int operation) {
  record(operation == LOCK_SH               ? "lock shared"
         : operation == (LOCK_EX | LOCK_NB) ? "try to lock exclusively"
         : operation == LOCK_UN             ? "unlock"
                                            : "flock " + std::to_string(operation));
  return __real_flock(fd, operation);
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

class StoreFaults : public testing::Test {
 protected:
  TempDir dir;
  std::string directory = dir.path() + "/varundo";

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(SetUserGeoID(176));
    reset();
  }
  void TearDown() override {
    injection = Injection();
    unsetenv("XDG_CONFIG_HOME");
  }
  void reset() {
    injection = Injection();
    injection.directory = directory;
  }

  static std::string run(const char* argument) {
    char name[] = "varundo";
    char* argv[] = {name, const_cast<char*>(argument), nullptr};
    std::ostringstream out;
    EXPECT_EQ(varundo_main(2, argv, SetUserGeoID, out), 0);
    return out.str();
  }

  // Sets 0xF4 with the signal raised at the step, in a death test's child:
  // the child must not outlive the signal.
  static void set_with_signal_at(int signal, Step step, bool as_pid_1 = false) {
    injection.signal = signal;
    injection.signal_step = step;
    injection.as_pid_1 = as_pid_1;
    run("0xF4");
    std::exit(0);
  }
};

struct Fault {
  const char* name;
  int Injection::*call;
  int error;
  bool stored;  // whether the new value is in place all the same
};

// The report says what the store holds: once the rename has put the new
// value in place, a failure after it does not make the set a failure.
TEST_F(StoreFaults, EachFailureGivesTheReportThatMatchesTheStoreAndLeavesNoTemporaryFile) {
  const Fault faults[] = {
      {"write: disk full", &Injection::write_errno, ENOSPC, false},
      {"write: I/O error", &Injection::write_errno, EIO, false},
      {"write: quota", &Injection::write_errno, EDQUOT, false},
      {"write: file-size limit", &Injection::write_errno, EFBIG, false},
      {"fsync: disk full", &Injection::fsync_errno, ENOSPC, false},
      {"fsync: I/O error", &Injection::fsync_errno, EIO, false},
      {"close: I/O error", &Injection::close_errno, EIO, false},
      {"close: quota", &Injection::close_errno, EDQUOT, false},
      {"rename: I/O error", &Injection::renameat_errno, EIO, false},
      {"rename: disk full", &Injection::renameat_errno, ENOSPC, false},
      {"rename: read-only", &Injection::renameat_errno, EROFS, false},
      {"the directory's fsync alone: I/O error", &Injection::directory_fsync_errno, EIO, true},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ASSERT_TRUE(SetUserGeoID(176));
    reset();
    injection.*fault.call = fault.error;
    EXPECT_EQ(run("0xF4"), kBanner +
                               (fault.stored ? "GeoLocation is set to 0xF4 (244)."
                                             : "Set failed: 0xF4 (244) not found.") +
                               "\n");
    reset();
    EXPECT_EQ(read_file(directory + "/geoid"), fault.stored ? "244\n" : "176\n");
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
  }
}

// A write cut short, or interrupted before it wrote anything, is taken up
// again until the whole value is written.
TEST_F(StoreFaults, ShortAndInterruptedWritesStillStoreTheWholeValue) {
  injection.short_writes = true;
  EXPECT_EQ(run("9A55D42"), kBanner + "GeoLocation is set to 9A55D42 (161832258).\n");
  EXPECT_EQ(read_file(directory + "/geoid"), "161832258\n");

  reset();
  injection.write_interruptions = 2;
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(read_file(directory + "/geoid"), "244\n");
  EXPECT_EQ(injection.write_interruptions, 0);
}

// The lock is waited for with every signal free, so that Ctrl-C ends a run
// that waits; from the temporary's creation until the directory's fsync has
// made the rename durable, they are all blocked.
TEST_F(StoreFaults, BlocksSignalsFromTheTemporaryUntilTheRenameIsDurable) {
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(injection.calls, (std::vector<std::string>{
                                 "open the lock file, signals free",
                                 "lock shared, signals free",
                                 "create the temporary, signals blocked",
                                 "write the temporary, signals blocked",
                                 "fsync the temporary, signals blocked",
                                 "close the temporary, signals blocked",
                                 "rename the temporary, signals blocked",
                                 "fsync the directory, signals blocked",
                                 "try to lock exclusively, signals free",
                             }));
}

// A directory on the way to the store swapped for a link once the store has
// opened it: the set goes on in the directory it opened, and never where the
// link now leads (even a link that it would follow).
TEST_F(StoreFaults, ADirectorySwappedForALinkAfterItWasOpenedLeadsNowhere) {
  for (const char* swapped : {"config", "varundo"}) {
    SCOPED_TRACE(swapped);
    TempDir swap_dir;
    std::string config = swap_dir.path() + "/config";
    std::string victim = swap_dir.path() + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/varundo").c_str(), 0700), 0);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    reset();
    injection.swap_name = swapped;
    injection.swap_path = swapped == std::string("config") ? config : config + "/varundo";
    injection.swap_target = victim;
    EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
    EXPECT_EQ(injection.swap_name, "") << "the store never opened " << swapped;
    std::string opened_store = swapped == std::string("config") ? config + ".opened/varundo/geoid"
                                                                : config + "/varundo.opened/geoid";
    EXPECT_EQ(read_file(opened_store), "244\n");
    EXPECT_EQ(list_directory(victim), std::vector<std::string>{});
  }
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
}

// Runs that start together in a new home each find the config home and the
// store's directory missing, and all but one find them made when they make
// them: those set all the same.
TEST_F(StoreFaults, ARunWhoseDirectoriesAnotherRunMadeMeanwhileStillSets) {
  TempDir new_home;
  std::string config = new_home.path() + "/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  reset();
  injection.another_run_makes_directories = true;
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(injection.made_by_another_run, (std::vector<std::string>{"config", "varundo"}));
  EXPECT_EQ(read_file(config + "/varundo/geoid"), "244\n");
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
}

struct StepName {
  Step step;
  const char* name;
};
const StepName kSteps[] = {{Step::kCreated, "after the temporary is created"},
                           {Step::kWritten, "before the write"},
                           {Step::kFileSynced, "before the file's fsync"},
                           {Step::kClosed, "before the close"},
                           {Step::kRenamed, "before the rename"},
                           {Step::kDirectorySynced, "before the directory's fsync"}};

// A signal that arrives between the temporary's creation and the directory's
// fsync is blocked until the new value is in place and durable, and then ends
// the run as it would have. As PID 1, whose signals the kernel drops while
// their action is the default, the run's own handler ends it, with the status
// a shell gives a run ended by the signal (getpid answers 1 here; the
// kernel's part is tested under unshare).
TEST_F(StoreFaults, ASignalAtEachStepEndsTheRunAfterTheStoreIsWholeAndTheTemporaryGone) {
  // SIGQUIT would leave a core file for each run it ends.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (bool as_pid_1 : {false, true}) {
    for (int signal : kBlockedSignals) {
      auto ended_by_signal = [as_pid_1, signal](int status) {
        return as_pid_1 ? WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal
                        : WIFSIGNALED(status) && WTERMSIG(status) == signal;
      };
      for (const StepName& step : kSteps) {
        SCOPED_TRACE(std::string(strsignal(signal)) + " " + step.name +
                     (as_pid_1 ? ", as PID 1" : ""));
        ASSERT_TRUE(SetUserGeoID(176));
        EXPECT_EXIT(set_with_signal_at(signal, step.step, as_pid_1), ended_by_signal, "");
        EXPECT_EQ(read_file(directory + "/geoid"), "244\n");
        EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
      }
    }
  }
}

// SIGKILL cannot be blocked: a run killed at any step before the rename leaves
// its temporary, and the next set removes it.
TEST_F(StoreFaults, ARunKilledAtAnyStepLeavesItsTemporaryForTheNextSetToRemove) {
  for (const StepName& step : kSteps) {
    if (step.step > Step::kRenamed) continue;
    SCOPED_TRACE(step.name);
    EXPECT_EXIT(set_with_signal_at(SIGKILL, step.step), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(directory + "/geoid"), "176\n");
    std::vector<std::string> left = list_directory(directory);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".geoid.", 0), 0u) << left[0];

    EXPECT_EQ(run("5E"), kBanner + "GeoLocation is set to 5E (94).\n");
    EXPECT_EQ(read_file(directory + "/geoid"), "94\n");
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
    ASSERT_TRUE(SetUserGeoID(176));
  }
}

}  // namespace
