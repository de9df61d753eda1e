// The native location service, in process: where it keeps the location,
// what it writes there, and what it leaves when it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/geo.h"
#include "test_support.h"

namespace {

class GeoStore : public testing::Test {
 protected:
  TempDir dir;
  std::string config = dir.path() + "/config";
  std::string store = config + "/varundo/geoid";

  std::string home = dir.path() + "/home";
  // No mode below is the umask's doing.
  mode_t umask_before = umask(0);

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    umask(umask_before);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
  }
};

// Runs a test's body in a folder, so that a relative path would find what
// the test put there.
class InFolder {
 public:
  explicit InFolder(const std::string& path) : before_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
  }
  ~InFolder() {
    if (fchdir(before_) != 0) ADD_FAILURE() << "cannot go back";
    close(before_);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  int before_;
};

TEST_F(GeoStore, KeepsTheIdentifierInDecimalOnOneLine) {
  ASSERT_TRUE(SetUserGeoID(176));
  EXPECT_EQ(read_file(store), "176\n");
  ASSERT_TRUE(SetUserGeoID(0x9A55D42));
  EXPECT_EQ(read_file(store), "161832258\n");
  EXPECT_EQ(list_folder(config + "/varundo"), std::vector<std::string>{"geoid"});
}

TEST_F(GeoStore, MakesMissingFoldersPrivateAndTheFileOwnerOnly) {
  ASSERT_TRUE(SetUserGeoID(244));
  struct stat info;
  ASSERT_EQ(stat(config.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((config + "/varundo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each set makes a new file, so a mode given to the old one does not stay.
TEST_F(GeoStore, EachSetLeavesTheFileOwnerOnlyWhateverTheOldOneWas) {
  ASSERT_TRUE(SetUserGeoID(176));
  ASSERT_EQ(chmod(store.c_str(), 0644), 0);
  ASSERT_TRUE(SetUserGeoID(244));
  struct stat info;
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A relative XDG_CONFIG_HOME is not taken, even where it names a folder.
TEST_F(GeoStore, UsesHomeConfigWhenXdgConfigHomeIsUnsetEmptyOrRelative) {
  std::string home_store = dir.path() + "/home/.config/varundo/geoid";
  ASSERT_EQ(mkdir((dir.path() + "/relative").c_str(), 0700), 0);
  InFolder in_dir(dir.path());
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    SCOPED_TRACE(xdg ? xdg : "(unset)");
    if (xdg)
      setenv("XDG_CONFIG_HOME", xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    unlink(home_store.c_str());
    ASSERT_TRUE(SetUserGeoID(176));
    EXPECT_EQ(read_file(home_store), "176\n");
  }
  EXPECT_FALSE(file_exists(store));
  EXPECT_EQ(list_folder(dir.path() + "/relative"), std::vector<std::string>{});
}

// Run beside a home/ folder, where a relative HOME would find one.
TEST_F(GeoStore, RefusesWhenThereIsNowhereToKeepIt) {
  InFolder in_dir(dir.path());
  unsetenv("XDG_CONFIG_HOME");
  for (const char* home : {static_cast<const char*>(nullptr), "", "home"}) {
    SCOPED_TRACE(home ? home : "(unset)");
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_FALSE(SetUserGeoID(176));
  }
  EXPECT_EQ(list_folder(home), std::vector<std::string>{});
}

// The config home may be made, but nothing above it: a home or a parent
// that is missing means there is nowhere to keep the location.
TEST_F(GeoStore, MakesNoFolderAboveTheConfigHome) {
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (dir.path() + "/gone/home").c_str(), 1);
  EXPECT_FALSE(SetUserGeoID(176));
  EXPECT_FALSE(file_exists(dir.path() + "/gone"));

  setenv("XDG_CONFIG_HOME", (dir.path() + "/missing/config").c_str(), 1);
  EXPECT_FALSE(SetUserGeoID(176));
  EXPECT_FALSE(file_exists(dir.path() + "/missing"));

  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_TRUE(SetUserGeoID(176));
  EXPECT_EQ(read_file(store), "176\n");
}

// What a run killed before its rename leaves behind; its lock died with it.
TEST_F(GeoStore, ASetRemovesTheTemporariesOfDeadRuns) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string folder = config + "/varundo";
  for (const char* name : {".geoid.4242.0", ".geoid.4242.1", ".geoid.77.0"})
    write_file(folder + "/" + name, "2");
  write_file(folder + "/notes", "not ours");
  ASSERT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(read_file(store), "244\n");
  EXPECT_EQ(list_folder(folder), (std::vector<std::string>{"geoid", "notes"}));
}

// A run that is writing holds the folder's lock: its temporary stays.
TEST_F(GeoStore, ASetLeavesTheTemporaryOfALiveRun) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string folder = config + "/varundo";
  int live_run = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live_run, 0);
  ASSERT_EQ(flock(live_run, LOCK_SH), 0);
  write_file(folder + "/.geoid.4242.0", "2");

  EXPECT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(list_folder(folder), (std::vector<std::string>{".geoid.4242.0", "geoid"}));
  close(live_run);  // the run is over, and so is its lock
  EXPECT_TRUE(SetUserGeoID(94));
  EXPECT_EQ(list_folder(folder), std::vector<std::string>{"geoid"});
}

TEST_F(GeoStore, ARefusedIdentifierLeavesThePreviousValue) {
  ASSERT_TRUE(SetUserGeoID(176));
  for (GEOID geo_id : {0, 1, 0xD, 0xFFFF, -1}) EXPECT_FALSE(SetUserGeoID(geo_id)) << geo_id;
  EXPECT_EQ(read_file(store), "176\n");
  EXPECT_EQ(list_folder(config + "/varundo"), std::vector<std::string>{"geoid"});
}

// Another user's folders are refused, and nothing is made in them: a run as
// root with another user's HOME must not leave root's files in that home.
TEST_F(GeoStore, RefusesTheFoldersOfAnotherUserAndMakesNothingInThem) {
  if (geteuid() != 0) VARUNDO_SKIP("needs root, to give folders to another user");
  constexpr uid_t kOtherUser = 65534;
  enum Given { kHome, kConfigHome, kStoreFolder };
  const std::pair<Given, const char*> cases[] = {
      {kHome, "the home, where the missing config home would be made"},
      {kConfigHome, "the config home"},
      {kStoreFolder, "the store's folder"},
  };
  for (const auto& [given, name] : cases) {
    SCOPED_TRACE(name);
    std::string user_home = dir.path() + "/user" + std::to_string(given);
    std::string user_config = user_home + "/.config";
    std::string given_away = given == kHome         ? user_home
                             : given == kConfigHome ? user_config
                                                    : user_config + "/varundo";
    ASSERT_TRUE(std::filesystem::create_directories(given_away));
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", user_home.c_str(), 1);
    ASSERT_EQ(chown(given_away.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(SetUserGeoID(176));
    EXPECT_EQ(list_folder(given_away), std::vector<std::string>{});

    // The same folder, the user's own again, is taken.
    ASSERT_EQ(chown(given_away.c_str(), 0, 0), 0);
    EXPECT_TRUE(SetUserGeoID(176));
    EXPECT_EQ(read_file(user_config + "/varundo/geoid"), "176\n");
  }
}

TEST_F(GeoStore, RefusesWhenAFileStandsWhereAFolderShouldBe) {
  mkdir(config.c_str(), 0700);
  write_file(config + "/varundo", "not a folder");
  EXPECT_FALSE(SetUserGeoID(176));
  EXPECT_EQ(read_file(config + "/varundo"), "not a folder");
}

TEST_F(GeoStore, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string outside = dir.path() + "/outside";
  write_file(outside, "keep\n");
  unlink(store.c_str());
  ASSERT_EQ(symlink(outside.c_str(), store.c_str()), 0);
  // A link under the temporary file's name is refused, not followed.
  std::string planted = config + "/varundo/.geoid." + std::to_string(getpid()) + ".0";
  ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);

  ASSERT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(read_file(outside), "keep\n");
  EXPECT_EQ(read_file(store), "244\n");
  struct stat info;
  ASSERT_EQ(lstat(store.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
