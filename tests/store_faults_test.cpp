// The location store when the system fails under it: errors are injected
// into write, fsync and renameat (this program is linked with --wrap for
// them), and the real service runs behind the real driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/geo.h"
#include "test_support.h"
#include "varundo.h"

namespace {

struct Injection {
  int write_errno = 0, fsync_errno = 0, renameat_errno = 0;
  bool short_writes = false;  // write one byte per call
  int fsync_calls = 0;
} injection;

}  // namespace

// The linker's --wrap gives these their names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (injection.write_errno) {
    errno = injection.write_errno;
    return -1;
  }
  return __real_write(fd, data, injection.short_writes && size > 0 ? 1 : size);
}

int __wrap_fsync(int fd) {
  ++injection.fsync_calls;
  if (injection.fsync_errno) {
    errno = injection.fsync_errno;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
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
    injection = Injection();
  }
  void TearDown() override {
    injection = Injection();
    unsetenv("XDG_CONFIG_HOME");
  }

  static std::string run(const char* argument) {
    char name[] = "varundo";
    char* argv[] = {name, const_cast<char*>(argument), nullptr};
    std::ostringstream out;
    EXPECT_EQ(varundo_main(2, argv, SetUserGeoID, out), 0);
    return out.str();
  }
};

struct Fault {
  const char* name;
  int Injection::*call;
  int error;
};

TEST_F(StoreFaults, EachFailureIsReportedAndLeavesThePreviousValueAndNoTemporaryFile) {
  const Fault faults[] = {
      {"write: disk full", &Injection::write_errno, ENOSPC},
      {"write: I/O error", &Injection::write_errno, EIO},
      {"write: quota", &Injection::write_errno, EDQUOT},
      {"fsync: disk full", &Injection::fsync_errno, ENOSPC},
      {"fsync: I/O error", &Injection::fsync_errno, EIO},
      {"rename: I/O error", &Injection::renameat_errno, EIO},
      {"rename: disk full", &Injection::renameat_errno, ENOSPC},
      {"rename: read-only", &Injection::renameat_errno, EROFS},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    injection = Injection();
    injection.*fault.call = fault.error;
    EXPECT_EQ(run("0xF4"), kBanner + "Set failed: 0xF4 (244) not found.\n");
    injection = Injection();
    EXPECT_EQ(read_file(folder + "/geoid"), "176\n");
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

}  // namespace
