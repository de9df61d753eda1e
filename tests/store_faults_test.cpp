// The location store when the system fails or a signal arrives under it:
// this program is linked with --wrap for openat, write, fsync, close and
// renameat, whose wrappers inject errors and signals, and the real service
// runs behind the real driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The steps of a set between the temporary's creation and its rename.
enum class Step { kNone, kCreated, kWritten, kFileSynced, kClosed, kRenamed };

struct Injection {
  int write_errno = 0, fsync_errno = 0, folder_fsync_errno = 0, renameat_errno = 0;
  bool short_writes = false;  // write one byte per call
  int fsync_calls = 0;
  // A signal raised just before the step (just after it, for kCreated).
  int signal = 0;
  Step signal_step = Step::kNone;
  int temporary_fd = -1;
  std::string folder;
} injection;

bool temporary_exists() {
  std::vector<std::string> names = list_folder(injection.folder);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".geoid.", 0) == 0; });
}

void raise_at(Step step) {
  if (injection.signal == 0 || injection.signal_step != step) return;
  // The point of raising here is that the temporary exists: a run that got
  // this far without one ends otherwise than by the signal, and fails.
  if (!temporary_exists()) std::abort();
  if (std::raise(injection.signal) != 0) std::abort();
}

bool is_folder(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The linker's --wrap gives these their names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
int __real_openat(int dir, const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);

int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  int fd = __real_openat(dir, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) {
    injection.temporary_fd = fd;
    raise_at(Step::kCreated);
  }
  return fd;
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (fd == injection.temporary_fd) raise_at(Step::kWritten);
  if (injection.write_errno) {
    errno = injection.write_errno;
    return -1;
  }
  return __real_write(fd, data, injection.short_writes && size > 0 ? 1 : size);
}

int __wrap_fsync(int fd) {
  ++injection.fsync_calls;
  if (fd == injection.temporary_fd) raise_at(Step::kFileSynced);
  int error = is_folder(fd) && injection.folder_fsync_errno ? injection.folder_fsync_errno
                                                            : injection.fsync_errno;
  if (error) {
    errno = error;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_close(int fd) {
  if (fd == injection.temporary_fd) {
    raise_at(Step::kClosed);
    injection.temporary_fd = -1;
  }
  return __real_close(fd);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  raise_at(Step::kRenamed);
  if (injection.renameat_errno) {
    errno = injection.renameat_errno;
    return -1;
  }
  return __real_renameat(from_dir, from, to_dir, to);
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

class StoreFaults : public testing::Test {
 protected:
  TempDir dir;
  std::string folder = dir.path() + "/varundo";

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
    injection.folder = folder;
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
      {"fsync: disk full", &Injection::fsync_errno, ENOSPC, false},
      {"fsync: I/O error", &Injection::fsync_errno, EIO, false},
      {"rename: I/O error", &Injection::renameat_errno, EIO, false},
      {"rename: disk full", &Injection::renameat_errno, ENOSPC, false},
      {"rename: read-only", &Injection::renameat_errno, EROFS, false},
      {"the folder's fsync alone: I/O error", &Injection::folder_fsync_errno, EIO, true},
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
    EXPECT_EQ(read_file(folder + "/geoid"), fault.stored ? "244\n" : "176\n");
    EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
  }
}

TEST_F(StoreFaults, ShortWritesStillStoreTheWholeValue) {
  injection.short_writes = true;
  EXPECT_EQ(run("9A55D42"), kBanner + "GeoLocation is set to 9A55D42 (161832258).\n");
  EXPECT_EQ(read_file(folder + "/geoid"), "161832258\n");
}

TEST_F(StoreFaults, TheFileAndItsFolderAreBothSyncedBeforeSuccess) {
  EXPECT_EQ(run("F4"), kBanner + "GeoLocation is set to F4 (244).\n");
  EXPECT_EQ(injection.fsync_calls, 2);
}

struct StepName {
  Step step;
  const char* name;
};
const StepName kSteps[] = {{Step::kCreated, "after the temporary is created"},
                           {Step::kWritten, "before the write"},
                           {Step::kFileSynced, "before the file's fsync"},
                           {Step::kClosed, "before the close"},
                           {Step::kRenamed, "before the rename"}};

// A signal that arrives while the temporary exists is held until the new
// value is in place, and then ends the run as it would have.
TEST_F(StoreFaults, ASignalAtEachStepEndsTheRunAfterTheStoreIsWholeAndTheTemporaryGone) {
  // SIGQUIT would leave a core file for each run it ends.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const StepName& step : kSteps) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " " + step.name);
      ASSERT_TRUE(SetUserGeoID(176));
      EXPECT_EXIT(set_with_signal_at(signal, step.step), testing::KilledBySignal(signal), "");
      EXPECT_EQ(read_file(folder + "/geoid"), "244\n");
      EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
    }
  }
}

// SIGKILL cannot be held: a run killed at any step leaves its temporary, and
// the next set removes it.
TEST_F(StoreFaults, ARunKilledAtAnyStepLeavesItsTemporaryForTheNextSetToRemove) {
  for (const StepName& step : kSteps) {
    SCOPED_TRACE(step.name);
    EXPECT_EXIT(set_with_signal_at(SIGKILL, step.step), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(read_file(folder + "/geoid"), "176\n");
    std::vector<std::string> left = list_folder(folder);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".geoid.", 0), 0u) << left[0];

    EXPECT_EQ(run("5E"), kBanner + "GeoLocation is set to 5E (94).\n");
    EXPECT_EQ(read_file(folder + "/geoid"), "94\n");
    EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
    ASSERT_TRUE(SetUserGeoID(176));
  }
}

}  // namespace
