// The location store when the system fails, a signal arrives, another run
// stops at any step, or a path is swapped under it: this program is linked
// with --wrap for openat, mkdirat, getpid, getrandom, clock_gettime, write,
// fsync, close, renameat, flock and readdir, whose wrappers inject errors,
// signals, stops, swaps, other runs, a process id (PID 1), a kernel without
// random numbers, a clock that stands still and a file system that gives no
// entry's type, and the real service runs behind the real driver.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/geo.h"
#include "test_support.h"
#include "varundo.h"

namespace {

// The steps of a set from the temporary's creation to its close.
enum class Step {
  kNone,
  kCreated,
  kLocked,
  kWritten,
  kFileSynced,
  kRenamed,
  kDirectorySynced,
  kClosed
};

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
  pid_t pid = 0;               // what getpid answers, when set (1: the run is PID 1)
  bool no_random = false;      // getrandom fails, as without the kernel's random numbers
  bool clock_at_zero = false;  // clock_gettime gives 0 s and 0 ns
  bool unknown_types = false;  // readdir gives every entry's type as DT_UNKNOWN
  // Just before the clean-up opens a leftover, the user puts this in its
  // place: 'f' a FIFO, 'l' a link to a FIFO elsewhere.
  char swap_leftover_for = 0;
  // Every call of flock fails with this error, as where locks do not work.
  int flock_errno = 0;
  // Once the clean-up holds a leftover's lock, another clean-up removes
  // that file and a new run makes its temporary under the same name, and
  // locks it: the descriptor is the new run's.
  bool new_run_takes_the_name = false;
  int new_runs_fd = -1;
  std::string leftover;       // the name of the last leftover opened
  bool slow_listing = false;  // readdir waits a millisecond before each entry
  bool slow_sync = false;     // the temporary's fsync takes two milliseconds
  // Gates: the call waits until a file of this name exists, and says that
  // it waits with a file of the name and ".waiting". `gate_at` stops the
  // run just before the step `gate_step` (just after it, for kCreated).
  std::string gate_before_listing, gate_in_temporary_sync, gate_at;
  Step gate_step = Step::kNone;
  // Each call the store makes on its temporary and its leftovers, in order.
  std::vector<std::string> calls;
} injection;

void record(const std::string& call) { injection.calls.push_back(call); }

bool temporary_exists() {
  std::vector<std::string> names = list_directory(injection.directory);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".geoid.", 0) == 0; });
}

void pass_gate(const std::string& gate);

// What happens at a step: the signal raised, or the run stopped at its gate.
void raise_at(Step step) {
  if (injection.gate_step == step) pass_gate(injection.gate_at);
  if (injection.signal == 0 || injection.signal_step != step) return;
  // The point of raising here is what exists at this step: a run that got
  // this far otherwise ends otherwise than by the signal, and fails.
  if (temporary_exists() != (step < Step::kDirectorySynced)) std::abort();
  if (std::raise(injection.signal) != 0) std::abort();
}

// Waits, for a minute at most, until the file exists.
bool wait_for_file(const std::string& path) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!file_exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    sched_yield();
  }
  return true;
}

void pass_gate(const std::string& gate) {
  if (gate.empty()) return;
  write_file(gate + ".waiting", "");
  if (!wait_for_file(gate)) std::abort();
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
// With 64-bit file offsets and time in a 32-bit build, the C library's
// headers give these calls other names; the wrappers answer to both. (Weak:
// elsewhere the second names may not exist, and are never called.)
int __real_openat64(int dir, const char* path, int flags, ...) __attribute__((weak));
int __real___clock_gettime64(clockid_t clock, timespec* now) __attribute__((weak));
dirent* __real_readdir64(DIR* directory) __attribute__((weak));
int __real_mkdirat(int dir, const char* path, mode_t mode);
pid_t __real_getpid();
ssize_t __real_getrandom(void* buffer, size_t size, unsigned int flags);
int __real_clock_gettime(clockid_t clock, timespec* now);
dirent* __real_readdir(DIR* directory);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_flock(int fd, int operation);

// Puts what the injection says in the place of the leftover `name`.
void swap_leftover(const std::string& name) {
  std::string path = injection.directory + "/" + name, fifo = injection.directory + ".fifo";
  bool swapped = unlink(path.c_str()) == 0;
  if (injection.swap_leftover_for == 'f') swapped = swapped && mkfifo(path.c_str(), 0600) == 0;
  if (injection.swap_leftover_for == 'l')
    swapped = swapped && (file_exists(fifo) || mkfifo(fifo.c_str(), 0600) == 0) &&
              symlink(fifo.c_str(), path.c_str()) == 0;
  if (!swapped) std::abort();
}

int wrapped_openat(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags,
                   mode_t mode) {
  bool leftover = !(flags & O_CREAT) && std::strncmp(path, ".geoid.", 7) == 0;
  if (leftover && injection.swap_leftover_for) swap_leftover(path);
  int fd = real(dir, path, flags, mode);
  if (fd < 0) return fd;
  struct stat opened;
  if ((flags & O_CREAT) && std::strncmp(path, ".geoid.", 7) == 0) {
    record("create the temporary");
    injection.temporary_fd = fd;
    raise_at(Step::kCreated);
  } else if (leftover) {
    record(fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? "open a leftover"
                                                              : "open a leftover that is no file");
    injection.leftover = path;
  } else if ((flags & O_DIRECTORY) && path == injection.swap_name) {
    injection.swap_name.clear();
    if (rename(injection.swap_path.c_str(), (injection.swap_path + ".opened").c_str()) != 0 ||
        symlink(injection.swap_target.c_str(), injection.swap_path.c_str()) != 0)
      std::abort();
  }
  return fd;
}

mode_t mode_of(int flags, va_list args) { return flags & O_CREAT ? va_arg(args, mode_t) : 0; }

int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return wrapped_openat(__real_openat, dir, path, flags, mode);
}

int __wrap_openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return wrapped_openat(__real_openat64, dir, path, flags, mode);
}

// What _FORTIFY_SOURCE makes of an openat whose flags are not constant.
int __wrap___openat_2(int dir, const char* path, int flags) {
  return wrapped_openat(__real_openat, dir, path, flags, 0);
}
int __wrap___openat64_2(int dir, const char* path, int flags) {
  return wrapped_openat(__real_openat64, dir, path, flags, 0);
}

int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  if (injection.another_run_makes_directories) {
    if (__real_mkdirat(dir, path, mode) != 0) std::abort();
    injection.made_by_another_run.emplace_back(path);
  }
  return __real_mkdirat(dir, path, mode);
}

pid_t __wrap_getpid() { return injection.pid != 0 ? injection.pid : __real_getpid(); }

ssize_t __wrap_getrandom(void* buffer, size_t size, unsigned int flags) {
  if (!injection.no_random) return __real_getrandom(buffer, size, flags);
  errno = ENOSYS;
  return -1;
}

int wrapped_clock_gettime(int (*real)(clockid_t, timespec*), clockid_t clock, timespec* now) {
  if (!injection.clock_at_zero) return real(clock, now);
  *now = timespec{};
  return 0;
}
int __wrap_clock_gettime(clockid_t clock, timespec* now) {
  return wrapped_clock_gettime(__real_clock_gettime, clock, now);
}
int __wrap___clock_gettime64(clockid_t clock, timespec* now) {
  return wrapped_clock_gettime(__real___clock_gettime64, clock, now);
}

dirent* wrapped_readdir(dirent* (*real)(DIR*), DIR* directory) {
  if (injection.slow_listing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pass_gate(std::exchange(injection.gate_before_listing, ""));
  dirent* entry = real(directory);
  if (entry && injection.unknown_types) entry->d_type = DT_UNKNOWN;
  return entry;
}
dirent* __wrap_readdir(DIR* directory) { return wrapped_readdir(__real_readdir, directory); }
dirent* __wrap_readdir64(DIR* directory) { return wrapped_readdir(__real_readdir64, directory); }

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
    if (injection.slow_sync) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pass_gate(injection.gate_in_temporary_sync);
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
  std::string what = operation == (LOCK_EX | LOCK_NB) ? "lock, without waiting"
                                                      : "flock " + std::to_string(operation);
  record(fd == injection.temporary_fd ? what + ", the temporary" : what + ", a leftover");
  if (fails_with(injection.flock_errno)) return -1;
  int locked = __real_flock(fd, operation);
  if (fd == injection.temporary_fd) raise_at(Step::kLocked);
  if (locked == 0 && fd != injection.temporary_fd && injection.new_run_takes_the_name) {
    injection.new_run_takes_the_name = false;
    std::string path = injection.directory + "/" + injection.leftover;
    injection.new_runs_fd = unlink(path.c_str()) == 0
                                ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                                : -1;
    if (injection.new_runs_fd < 0 || __real_flock(injection.new_runs_fd, LOCK_EX | LOCK_NB) != 0)
      std::abort();
  }
  return locked;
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

  // Runs `argument` as run() does, in a child process (as kUser when
  // `as_user`), its report written to `out`. A child asleep in openat, where
  // it would wait for ever, is killed. "" once it has ended as a run does,
  // otherwise why not.
  static std::string run_in_child(const char* argument, const std::string& out,
                                  bool as_user = false) {
    pid_t child = fork();
    if (child < 0) return "cannot fork";
    if (child == 0) {
      if (as_user && (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0))
        _exit(2);
      write_file(out, run(argument));
      _exit(0);
    }
    int status = 0;
    std::string why = wait_unless_asleep_in(child, SYS_openat, status);
    if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      why = "it ended with status " + std::to_string(status);
    return why;
  }

  // Sets 0xF4 with the signal raised at the step, in a death test's child:
  // the child must not outlive the signal.
  static void set_with_signal_at(int signal, Step step) {
    injection.signal = signal;
    injection.signal_step = step;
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
      {"rename: I/O error", &Injection::renameat_errno, EIO, false},
      {"rename: disk full", &Injection::renameat_errno, ENOSPC, false},
      {"rename: read-only", &Injection::renameat_errno, EROFS, false},
      {"the directory's fsync alone: I/O error", &Injection::directory_fsync_errno, EIO, true},
      // The temporary is closed once renamed: its lock is kept until then.
      {"close: I/O error", &Injection::close_errno, EIO, true},
      {"close: quota", &Injection::close_errno, EDQUOT, true},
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
    EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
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

// The temporary is locked before anything is written to it and closed,
// which ends its lock, only once it is renamed; then a dead run's leftover
// is locked and removed. Nothing waits.
TEST_F(StoreFaults, TheTemporaryIsLockedFromItsCreationUntilItIsRenamed) {
  write_file(directory + "/.geoid.4242.0", "2");
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(injection.calls, (std::vector<std::string>{
                                 "create the temporary",
                                 "lock, without waiting, the temporary",
                                 "write the temporary",
                                 "fsync the temporary",
                                 "rename the temporary",
                                 "fsync the directory",
                                 "close the temporary",
                                 "open a leftover",
                                 "lock, without waiting, a leftover",
                             }));
  EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
}

// A directory on the way to the store swapped for a link once the store has
// opened it: the set goes on in the directory it opened, and never where the
// link now leads (even a link that it would follow).
TEST_F(StoreFaults, ADirectorySwappedForALinkAfterItWasOpenedLeadsNowhere) {
  struct Swap {
    const char* name;    // as the store opens it
    const char* path;    // under the test's directory
    const char* opened;  // where the store then is
  };
  const Swap swaps[] = {
      {"parent", "parent", "parent.opened/config/varundo/geoid"},
      {"config", "parent/config", "parent/config.opened/varundo/geoid"},
      {"varundo", "parent/config/varundo", "parent/config/varundo.opened/geoid"},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    TempDir swap_dir;
    std::string config = swap_dir.path() + "/parent/config";
    std::string victim = swap_dir.path() + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    ASSERT_TRUE(std::filesystem::create_directories(config + "/varundo"));
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    reset();
    injection.swap_name = swap.name;
    injection.swap_path = swap_dir.path() + "/" + swap.path;
    injection.swap_target = victim;
    EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
    EXPECT_EQ(injection.swap_name, "") << "the store never opened " << swap.name;
    EXPECT_EQ(read_file(swap_dir.path() + "/" + swap.opened), "244\n");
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
                           {Step::kLocked, "after its lock"},
                           {Step::kWritten, "before the write"},
                           {Step::kFileSynced, "before the file's fsync"},
                           {Step::kRenamed, "before the rename"},
                           {Step::kDirectorySynced, "before the directory's fsync"},
                           {Step::kClosed, "before the close"}};

// A signal or a kill at any step ends the run there, with the store whole:
// the old value before the rename, the new one after it. A run ended before
// its rename leaves its temporary, and the next set removes it.
TEST_F(StoreFaults, ASignalOrAKillAtEachStepLeavesTheStoreWholeAndTheNextSetCleansUp) {
  // SIGQUIT would leave a core file for each run it ends.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    for (const StepName& step : kSteps) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " " + step.name);
      ASSERT_TRUE(SetUserGeoID(176));
      EXPECT_EXIT(set_with_signal_at(signal, step.step), testing::KilledBySignal(signal), "");
      bool renamed = step.step >= Step::kDirectorySynced;
      EXPECT_EQ(read_file(directory + "/geoid"), renamed ? "244\n" : "176\n");
      std::vector<std::string> left = list_directory(directory);
      ASSERT_EQ(left.size(), renamed ? 1u : 2u);
      EXPECT_TRUE(renamed || left[0].rfind(".geoid.", 0) == 0) << left[0];

      EXPECT_EQ(run("5E"), kBanner + "GeoLocation is set to 5E (94).\n");
      EXPECT_EQ(read_file(directory + "/geoid"), "94\n");
      EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
    }
  }
}

// No run waits for another: with one run stopped at any step, another sets
// at once and cleans up, and removes the stopped run's temporary only before
// its lock, when the stopped run finds its name gone and makes another. Let
// go, the stopped run sets too, and the store holds whichever renamed last.
TEST_F(StoreFaults, ARunStoppedAtAnyStepLeavesAnotherFreeToSetAndBothSet) {
  std::string gate = dir.path() + "/gate", out = dir.path() + "/out";
  for (const StepName& step : kSteps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(SetUserGeoID(176));
    std::filesystem::remove(gate);
    std::filesystem::remove(gate + ".waiting");
    pid_t stopped = fork();
    ASSERT_GE(stopped, 0);
    if (stopped == 0) {
      reset();
      injection.gate_at = gate;
      injection.gate_step = step.step;
      _exit(run("F4") == kBanner + "GeoLocation is set to F4 (244).\n" ? 0 : 1);
    }
    ASSERT_TRUE(wait_for_file(gate + ".waiting"));
    reset();
    ASSERT_EQ(run_in_child("5E", out), "");
    EXPECT_EQ(read_file(out), kBanner + "GeoLocation is set to 5E (94).\n");
    EXPECT_EQ(read_file(directory + "/geoid"), "94\n");
    bool renamed = step.step >= Step::kDirectorySynced;
    write_file(gate, "");
    EXPECT_EQ(wait_for_exit(stopped), 0) << "the stopped run did not set";
    EXPECT_EQ(read_file(directory + "/geoid"), renamed ? "94\n" : "244\n");
    EXPECT_EQ(run("5E"), kBanner + "GeoLocation is set to 5E (94).\n");
    EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
  }
}

// Whatever another program or user left under a name of the store's
// directory, a set neither follows it, nor waits on it, nor changes it or
// what it leads to: at .lock, an older version's lock file, it is not even
// opened; at geoid it is replaced (a directory there refuses the set); at a
// temporary's name the set takes another name, and the clean-up then
// removes a regular file of the user's there, its name only.
TEST_F(StoreFaults, WhateverIsPlantedInTheStoresDirectoryIsNeitherFollowedNorChanged) {
  enum Kind { kLink, kFifo, kDirectory, kSocket, kHardLink, kOthersFile };
  const std::pair<Kind, const char*> kinds[] = {
      {kLink, "a symbolic link"}, {kFifo, "a FIFO"},          {kDirectory, "a directory"},
      {kSocket, "a socket"},      {kHardLink, "a hard link"}, {kOthersFile, "another user's file"}};
  // Without random numbers, and with the clock at 0, a run with process id
  // 4242 names its first temporary .geoid.4242.0.
  const char* const names[] = {".lock", "geoid", ".geoid.4242.0"};
  std::string target = dir.path() + "/target", script = dir.path() + "/script";
  std::string out = dir.path() + "/out";
  write_file(script, "#!/bin/sh\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  for (const char* name : names) {
    for (const auto& [kind, what] : kinds) {
      if (kind == kOthersFile && !acts_for_other_users()) continue;  // only root can make one
      SCOPED_TRACE(std::string(what) + " at " + name);
      std::string path = directory + "/" + name;
      std::filesystem::remove_all(path);
      ASSERT_TRUE(SetUserGeoID(176));
      std::filesystem::remove_all(path);
      if (kind == kLink) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      } else if (kind == kFifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (kind == kDirectory) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      } else if (kind == kSocket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path,
                    path.c_str());  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
      } else if (kind == kHardLink) {
        ASSERT_EQ(link(script.c_str(), path.c_str()), 0);
      } else {
        write_file(path, "another user's\n");
        ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      }
      struct stat planted;
      ASSERT_EQ(lstat(path.c_str(), &planted), 0);

      reset();
      injection.pid = 4242;
      injection.no_random = true;
      injection.clock_at_zero = true;
      ASSERT_EQ(run_in_child("0xF4", out), "");
      bool at_lock = name == std::string(".lock"), at_store = name == std::string("geoid");
      bool set = !(at_store && kind == kDirectory);
      EXPECT_EQ(read_file(out), kBanner +
                                    (set ? "GeoLocation is set to 0xF4 (244)."
                                         : "Set failed: 0xF4 (244) not found.") +
                                    "\n");
      if (!at_store) {
        EXPECT_EQ(read_file(directory + "/geoid"), set ? "244\n" : "176\n");
      }
      EXPECT_FALSE(file_exists(target)) << "the link was followed";
      struct stat info;
      ASSERT_EQ(stat(script.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0755u);
      EXPECT_EQ(read_file(script), "#!/bin/sh\n");
      bool users_file = kind == kHardLink;
      bool kept = at_lock || (at_store && kind == kDirectory) || (!at_store && !users_file);
      if (kept) {
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode, planted.st_mode);
        EXPECT_EQ(info.st_uid, planted.st_uid);
        EXPECT_EQ(info.st_ino, planted.st_ino);
      } else if (at_store) {
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1)
            << "geoid is not the set's own file";
      } else {
        EXPECT_FALSE(file_exists(path)) << "the clean-up left a regular file named as a temporary";
      }
      std::vector<std::string> expected{"geoid"};
      if (kept && !at_store) expected.insert(expected.begin(), name);
      EXPECT_EQ(list_directory(directory), expected);
      std::filesystem::remove_all(path);
    }
  }
}

// Sets from a hundred children, which all start at once, from one gate.
// Those still running after a minute, which wait for ever, are killed.
// Returns how many set.
int set_from_a_hundred_runs_at_once() {
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return -1;
  std::vector<pid_t> runs;
  for (int i = 0; i < 100; ++i) {
    pid_t child = fork();
    if (child == 0) {
      char go;
      close(gate[1]);
      _exit(read(gate[0], &go, 1) == 1 && SetUserGeoID(i % 2 ? 244 : 94) ? 0 : 1);
    }
    if (child > 0) runs.push_back(child);
  }
  close(gate[0]);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (write(gate[1], "g", 1) != 1) break;
  close(gate[1]);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int set = 0;
  for (pid_t run : runs) {
    int status = 0;
    while (waitpid(run, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) kill(run, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    set += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return set;
}

// As PID 1 every run's temporary has the same process id in its name, and
// runs that died leave theirs behind: with a hundred such files, a run and
// then a hundred runs at once each set, also where the kernel gives no
// random number, and the clean-up removes them all.
TEST_F(StoreFaults, AHundredLeftoversAndAHundredRunsAtOnceAsPid1AllSet) {
  auto leave_a_hundred = [this] {
    for (int n = 0; n < 100; ++n) write_file(directory + "/.geoid.1." + std::to_string(n), "2");
  };
  for (bool no_random : {false, true}) {
    SCOPED_TRACE(no_random ? "getrandom failing" : "with random numbers");
    leave_a_hundred();
    reset();
    injection.pid = 1;
    injection.no_random = no_random;
    EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
    EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});

    leave_a_hundred();
    EXPECT_EQ(set_from_a_hundred_runs_at_once(), 100);
    std::string stored = read_file(directory + "/geoid");
    EXPECT_TRUE(stored == "244\n" || stored == "94\n") << stored;
    EXPECT_TRUE(SetUserGeoID(176));
    EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
  }
}

// Another process that opens a file and holds a lock on it until let go.
class LockHolder {
 public:
  LockHolder(const std::string& path, int operation) {
    if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char held = fd >= 0 && flock(fd, operation) == 0 ? 'y' : 'n';
      char go;
      _exit(write(ready_[1], &held, 1) == 1 && read(go_[0], &go, 1) == 1 ? 0 : 1);
    }
    char held = 'n';
    holds_ = read(ready_[0], &held, 1) == 1 && held == 'y';
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holds() const { return holds_; }
  void let_go() {
    if (pid_ <= 0) return;
    if (write(go_[1], "g", 1) == 1) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
  }

 private:
  int ready_[2]{-1, -1}, go_[2]{-1, -1};
  pid_t pid_ = -1;
  bool holds_ = false;
};

// Many runs at once, each slow to sync its temporary and to list the
// directory, so that each clean-up meets others' live temporaries, beside
// a .lock of an older version that others could open (0644, as a dotfiles
// checkout leaves it) and another process holds: no run waits for it or for
// another, and none loses its temporary to another's clean-up.
TEST_F(StoreFaults, AHundredSlowRunsAtOnceAllSetBesideAnOlderVersionsHeldLock) {
  std::string lock = directory + "/.lock";
  write_file(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  for (int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "held exclusively" : "held shared");
    LockHolder other(lock, operation);
    ASSERT_TRUE(other.holds());
    reset();
    injection.slow_listing = true;
    injection.slow_sync = true;
    EXPECT_EQ(set_from_a_hundred_runs_at_once(), 100);
    std::string stored = read_file(directory + "/geoid");
    EXPECT_TRUE(stored == "244\n" || stored == "94\n") << stored;
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".lock", "geoid"}));
  }
}

// What the clean-up checks, each for what no other check covers. The entry's
// type in the listing (or asked, where the file system gives none) keeps
// it from opening anything but a regular file: no FIFO, socket or link
// there is opened. The open's flags cover what only the user can swap in
// after the listing, in the user's own directory: a FIFO does not hold it
// (O_NONBLOCK; a child asleep in openat is killed and fails), a link is not
// followed (O_NOFOLLOW). The descriptor's type keeps such a FIFO, whose
// name still leads to it, from being removed.
TEST_F(StoreFaults, TheCleanUpOpensOnlyRegularFilesAndRemovesOnlyThem) {
  std::string out = dir.path() + "/out", fifo = directory + "/.geoid.5.0";
  for (bool unknown_types : {false, true}) {
    SCOPED_TRACE(unknown_types ? "entries without a type" : "entries with their type");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (directory + "/.geoid.6.0").c_str()), 0);
    reset();
    injection.unknown_types = unknown_types;
    EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
    EXPECT_EQ(std::count(injection.calls.begin(), injection.calls.end(), "open a leftover") +
                  std::count(injection.calls.begin(), injection.calls.end(),
                             "open a leftover that is no file"),
              0);
    EXPECT_EQ(list_directory(directory),
              (std::vector<std::string>{".geoid.5.0", ".geoid.6.0", "geoid"}));
    std::filesystem::remove(fifo);
    std::filesystem::remove(directory + "/.geoid.6.0");
  }
  for (char swap : {'f', 'l'}) {
    SCOPED_TRACE(swap == 'f' ? "a FIFO swapped in after the listing"
                             : "a link swapped in after it");
    write_file(directory + "/.geoid.7.0", "2");
    reset();
    injection.swap_leftover_for = swap;
    ASSERT_EQ(run_in_child("F4", out), "");
    EXPECT_EQ(read_file(out), kBanner + "GeoLocation is set to F4 (244).\n");
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".geoid.7.0", "geoid"}));
    struct stat left;
    ASSERT_EQ(lstat((directory + "/.geoid.7.0").c_str(), &left), 0);
    EXPECT_TRUE(swap == 'f' ? S_ISFIFO(left.st_mode) : S_ISLNK(left.st_mode));
    std::filesystem::remove(directory + "/.geoid.7.0");
  }
  // In process, where its calls are seen: the FIFO is not opened through
  // the link.
  reset();
  injection.swap_leftover_for = 'l';
  write_file(directory + "/.geoid.8.0", "2");
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(
      std::count(injection.calls.begin(), injection.calls.end(), "open a leftover that is no file"),
      0);
  std::filesystem::remove(directory + "/.geoid.8.0");
}

// Where flock fails (ENOLCK, as on some network file systems) the set goes
// on with its temporary unlocked, and the clean-up, which cannot lock a
// leftover, removes nothing.
TEST_F(StoreFaults, WhereLocksFailTheSetGoesOnAndTheCleanUpRemovesNothing) {
  write_file(directory + "/.geoid.4242.0", "2");
  reset();
  injection.flock_errno = ENOLCK;
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(read_file(directory + "/geoid"), "244\n");
  EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".geoid.4242.0", "geoid"}));
}

// A dead run's leftover, locked by a clean-up, removed meanwhile by another
// clean-up, and its name taken by a new run's temporary, locked from its
// making: the first clean-up finds that the name leads elsewhere, and
// leaves the new run's file.
TEST_F(StoreFaults, ANewRunsTemporaryUnderADeadRunsNameIsLeftWhileACleanUpJudgesIt) {
  write_file(directory + "/.geoid.4242.0", "2");
  reset();
  injection.new_run_takes_the_name = true;
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  ASSERT_GE(injection.new_runs_fd, 0) << "the clean-up never locked the leftover";
  struct stat named, held;
  ASSERT_EQ(stat((directory + "/.geoid.4242.0").c_str(), &named), 0)
      << "the new run's temporary was removed";
  ASSERT_EQ(fstat(injection.new_runs_fd, &held), 0);
  EXPECT_EQ(named.st_ino, held.st_ino);
  close(injection.new_runs_fd);
}

// Where the file system gives no entry's type (DT_UNKNOWN, as some network
// and older ones do), the clean-up asks for it: a link or a directory named
// as a temporary stays, and a dead run's file goes.
TEST_F(StoreFaults, WhereEntriesHaveNoTypeTheCleanUpStillRemovesOnlyFiles) {
  ASSERT_EQ(symlink("geoid", (directory + "/.geoid.5.0").c_str()), 0);
  ASSERT_EQ(mkdir((directory + "/.geoid.6.0").c_str(), 0700), 0);
  write_file(directory + "/.geoid.7.0", "2");
  reset();
  injection.unknown_types = true;
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(list_directory(directory),
            (std::vector<std::string>{".geoid.5.0", ".geoid.6.0", "geoid"}));
}

// Another user's directory on the way refuses the set before anything below
// it is opened, so that what that user could swap there (this user's config
// home for another of this user's directories) leads nowhere, whether or not
// others may write in it. In a sticky directory of root's, where no one
// renames another's entries, the set goes ahead, and a swap after the open
// still leads nowhere. Run as an unprivileged user.
TEST_F(StoreFaults, AnotherUsersDirectoryOnTheWayRefusesTheSetBeforeASwapThere) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to run as one user beside another");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {{"another user's directory that all may write in", kOtherUser, 0777},
                        {"another user's directory", kOtherUser, 0755},
                        {"a sticky directory of root's", 0, 01777}};
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string out = dir.path() + "/out";
  write_file(out, "");
  ASSERT_EQ(chown(out.c_str(), kUser, kUser), 0);
  int number = 0;
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    std::string pub = dir.path() + "/pub" + std::to_string(number++);
    std::string u1cfg = pub + "/u1cfg", other = pub + "/other";
    ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
    for (const std::string& mine : {u1cfg, other}) {
      ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
      ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(chown(pub.c_str(), given.owner, given.owner), 0);
    ASSERT_EQ(chmod(pub.c_str(), given.mode), 0);
    setenv("XDG_CONFIG_HOME", u1cfg.c_str(), 1);
    reset();
    injection.swap_name = "u1cfg";
    injection.swap_path = u1cfg;
    injection.swap_target = other;
    ASSERT_EQ(run_in_child("F4", out, true), "");
    bool set = given.owner == 0;
    EXPECT_EQ(read_file(out),
              kBanner +
                  (set ? "GeoLocation is set to F4 (244)." : "Set failed: F4 (244) not found.") +
                  "\n");
    EXPECT_EQ(list_directory(other), std::vector<std::string>{});
    if (set) {
      EXPECT_EQ(read_file(u1cfg + ".opened/varundo/geoid"), "244\n");
    } else {
      EXPECT_EQ(list_directory(u1cfg), std::vector<std::string>{}) << "u1cfg was opened";
    }
  }
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
}

}  // namespace
