// The reader of a user namespace's maps, on maps of the tests' own: which
// ids that stat may show name one owner, and which stand for anyone.
#include "platform/id-space-posix.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

struct MapCase {
  const char* name;
  const char* uid_map;
  // Ids and whether each names one owner.
  std::vector<std::pair<std::uint32_t, bool>> ids;
};

TEST(IdSpace, AnIdNamesOneOwnerOnlyInsideARangeOfTheMapAndNotAsTheOverflowId) {
  const MapCase cases[] = {
      {"the first namespace's",
       "         0          0 4294967295\n",
       {{0, true}, {65534, true}, {4294967294U, true}}},
      {"one range, as unshare -r writes", "0 4101 1\n", {{0, true}, {1, false}, {65534, false}}},
      {"podman's: root to the user, then 65536 subordinate ids",
       "         0       1000          1\n         1     100000      65536\n",
       {{0, true},
        {1, true},
        {1000, true},
        {65533, true},
        {65534, false},  // in the range, but the overflow id too
        {65535, true},
        {65536, true},
        {65537, false}}},
      {"a range that ends at the overflow id",
       "100 200 65435\n",
       {{99, false}, {100, true}, {65533, true}, {65534, false}, {65535, false}}},
      {"0 0 N, short of every id",
       "0 0 70000\n",
       {{0, true}, {65534, false}, {69999, true}, {70000, false}, {4294967294U, false}}},
  };
  TempDir dir;
  int number = 0;
  for (const MapCase& given : cases) {
    SCOPED_TRACE(given.name);
    IdSpace space;
    space.proc = make_proc(dir.path() + "/" + std::to_string(number++), given.uid_map,
                           "0 0 4294967295\n", "65534\n");
    ASSERT_TRUE(read_id_space(space));
    for (const auto& [id, one_owner] : given.ids)
      EXPECT_EQ(space.users.names_one_owner(id), one_owner) << id;
  }
}

// Only maps that are both the first namespace's give the system's ids; the
// overflow id is read wherever a map leaves ids out, and a reading that
// fails in any part tells nothing.
TEST(IdSpace, TheMapsAreTheFirstNamespacesOnlyWhenBothCoverEveryIdAndAFailedReadTellsNothing) {
  constexpr const char* kEvery = "0 0 4294967295\n";
  struct ReadCase {
    const char* name;
    const char* uid_map;
    const char* gid_map;
    const char* overflowuid;  // nullptr: no such file
    bool known, initial;
  } const cases[] = {
      {"both the first namespace's", kEvery, kEvery, nullptr, true, true},
      {"a namespace's", "0 4101 1\n", "0 4100 1\n", "65534\n", true, false},
      {"only the group map a namespace's", kEvery, "0 4100 1\n", "65534\n", true, false},
      {"a nested namespace's, which reads as the parent's root", "0 0 1\n", "0 0 1\n", "65534\n",
       true, false},
      {"a namespace's, the overflow id unreadable (an empty file)", "0 4101 1\n", "0 4100 1\n", "",
       false, false},
      {"a namespace's, no overflow id", "0 4101 1\n", "0 4100 1\n", nullptr, false, false},
      {"a map not yet written", "", "", "65534\n", false, false},
      {"a map that is not numbers", "0 x 1\n", kEvery, "65534\n", false, false},
  };
  TempDir dir;
  int number = 0;
  for (const ReadCase& given : cases) {
    SCOPED_TRACE(given.name);
    IdSpace space;
    space.proc = make_proc(dir.path() + "/" + std::to_string(number++), given.uid_map,
                           given.gid_map, given.overflowuid);
    EXPECT_EQ(read_id_space(space), given.known);
    EXPECT_EQ(space.known && space.initial, given.initial);
  }
  IdSpace no_proc;
  no_proc.proc = dir.path() + "/none";
  EXPECT_FALSE(read_id_space(no_proc));
}

// The overflow id that the kernel was set to, not the usual one.
TEST(IdSpace, TheOverflowIdIsTheOneTheKernelGives) {
  TempDir dir;
  IdSpace space;
  space.proc = make_proc(dir.path(), "0 0 70000\n", "0 0 70000\n", "60000\n");
  ASSERT_TRUE(read_id_space(space));
  EXPECT_FALSE(space.users.names_one_owner(60000));
  EXPECT_TRUE(space.users.names_one_owner(65534));
}

}  // namespace
