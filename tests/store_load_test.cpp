// Many runs of the tool setting the location at once.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/geo-ids-posix.h"
#include "test_support.h"

namespace {

TEST(StoreUnderLoad, ConcurrentRunsAllSucceedAndLeaveOneWholeValue) {
  constexpr int kProcesses = 64, kRounds = 5;
  TempDir dir;
  std::string config = dir.path() + "/config";
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + config};
  auto out = [&dir](int process) { return dir.path() + "/out" + std::to_string(process); };

  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> pids;
    std::vector<std::string> reports;
    std::set<std::string> stored_values;
    for (int i = 0; i < kProcesses; ++i) {
      GEOID geo_id = kKnownGeoIds[(round * kProcesses + i) % std::size(kKnownGeoIds)];
      std::ostringstream hex, report;
      hex << std::hex << std::uppercase << geo_id;
      report << kBanner << "GeoLocation is set to " << hex.str() << " (" << geo_id << ").\n";
      pids.push_back(start_program({VARUNDO_BINARY, hex.str()}, env, out(i), out(i) + ".err"));
      reports.push_back(report.str());
      stored_values.insert(std::to_string(geo_id) + "\n");
    }
    for (int i = 0; i < kProcesses; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", process " + std::to_string(i));
      EXPECT_EQ(wait_for_exit(pids[i]), 0);
      EXPECT_EQ(read_file(out(i)), reports[i]);
      EXPECT_EQ(read_file(out(i) + ".err"), "");
    }
    EXPECT_EQ(stored_values.count(read_file(config + "/varundo/geoid")), 1u);
    EXPECT_EQ(list_directory(config + "/varundo"), std::vector<std::string>{"geoid"});
  }
}

// Thirty runs at once, slowed by strace: their locks, syncs and listings a
// little, and their renames more, so that each clean-up meets the others'
// live temporaries, most of them waiting to be renamed: every run reports a set, since none loses
// its temporary to another, and the store holds one of their values.
TEST(StoreUnderLoad, SlowedRunsAtOnceAllSet) {
  if (!file_exists("/usr/bin/strace")) VARUNDO_SKIP("strace is not installed");
  constexpr int kProcesses = 30;
  TempDir dir;
  std::string config = dir.path() + "/config";
  // LeakSanitizer cannot run under a tracer; the sanitizer build turns it off here.
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + config, "ASAN_OPTIONS=detect_leaks=0"};
  ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  auto out = [&dir](int process) { return dir.path() + "/out" + std::to_string(process); };
  std::vector<int> pids;
  std::set<std::string> stored_values;
  for (int i = 0; i < kProcesses; ++i) {
    GEOID geo_id = kKnownGeoIds[i];
    std::ostringstream hex;
    hex << std::hex << geo_id;
    pids.push_back(start_program({"/usr/bin/strace", "-o", "/dev/null", "-e",
                                  "inject=flock,fsync,getdents64:delay_enter=300", "-e",
                                  "inject=renameat:delay_enter=3000", VARUNDO_BINARY, hex.str()},
                                 env, out(i), out(i) + ".err"));
    stored_values.insert(std::to_string(geo_id) + "\n");
  }
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    EXPECT_EQ(wait_for_exit(pids[i]), 0);
    EXPECT_NE(read_file(out(i)).find("GeoLocation is set to"), std::string::npos)
        << read_file(out(i));
  }
  EXPECT_EQ(stored_values.count(read_file(config + "/varundo/geoid")), 1u);
  ASSERT_EQ(run_varundo({"B0"}, env).exit_status, 0);
  EXPECT_EQ(list_directory(config + "/varundo"), std::vector<std::string>{"geoid"});
}

}  // namespace
