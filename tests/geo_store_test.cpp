// The native location service, in process: where it keeps the location,
// what it writes there, and what it leaves when it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
  // The tests' own directories are made as under a usual umask, 0755; the
  // store's modes are tested under other umasks below.
  mode_t umask_before = umask(022);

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

// Runs a test's body in a directory, so that a relative path would find what
// the test put there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) : before_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
  }
  ~InDirectory() {
    if (fchdir(before_) != 0) ADD_FAILURE() << "cannot go back";
    close(before_);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  int before_;
};

TEST_F(GeoStore, KeepsTheIdentifierInDecimalOnOneLine) {
  ASSERT_TRUE(SetUserGeoID(176));
  EXPECT_EQ(read_file(store), "176\n");
  ASSERT_TRUE(SetUserGeoID(0x9A55D42));
  EXPECT_EQ(read_file(store), "161832258\n");
  EXPECT_EQ(list_directory(config + "/varundo"), std::vector<std::string>{"geoid"});
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The directories it makes are 0700 and its files 0600 whatever the umask,
// so that a run under an odd umask leaves the config home usable and the
// store readable by its owner.
TEST_F(GeoStore, MakesDirectoriesPrivateAndFilesOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277, 0400, 0777}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::filesystem::remove_all(config);
    umask(mask);
    ASSERT_TRUE(SetUserGeoID(244));
    EXPECT_EQ(umask(0), mask) << "the umask is not given back";
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config + "/varundo"), 0700u);
    EXPECT_EQ(mode_of(store), 0600u);
    // A later run under the usual umask sets as well.
    umask(0022);
    ASSERT_TRUE(SetUserGeoID(176));
    EXPECT_EQ(mode_of(store), 0600u);
  }
}

// Each set makes a new file, so a mode given to the old one does not stay.
TEST_F(GeoStore, EachSetLeavesTheFileOwnerOnlyWhateverTheOldOneWas) {
  ASSERT_TRUE(SetUserGeoID(176));
  ASSERT_EQ(chmod(store.c_str(), 0644), 0);
  ASSERT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(mode_of(store), 0600u);
}

// Where the store is, given XDG_CONFIG_HOME and HOME: only absolute paths
// count, the config home may be made but nothing above it, and without
// either there is nowhere to keep the location. Run beside a relative/ and
// a home/ directory, where a relative path would find one.
TEST_F(GeoStore, KeepsTheStoreUnderXdgConfigHomeOrHomeAndRefusesOtherwise) {
  struct Case {
    const char* xdg;    // nullptr: unset; "@x": the test's directory's x
    const char* home;   // the same
    const char* store;  // in the test's directory; nullptr: refused
  };
  const Case cases[] = {
      {"@config", "@home", "config/varundo/geoid"},
      {nullptr, "@home", "home/.config/varundo/geoid"},
      {"", "@home", "home/.config/varundo/geoid"},
      {"relative/config", "@home", "home/.config/varundo/geoid"},
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
      {nullptr, "home", nullptr},
      {"relative/config", nullptr, nullptr},
      {nullptr, "@gone/home", nullptr},
      {"@missing/config", "@home", nullptr},
  };
  ASSERT_EQ(mkdir((dir.path() + "/relative").c_str(), 0700), 0);
  InDirectory in_dir(dir.path());
  auto set = [this](const char* name, const char* value) {
    if (!value)
      unsetenv(name);
    else
      setenv(name, value[0] == '@' ? (dir.path() + "/" + (value + 1)).c_str() : value, 1);
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME ") + (given.xdg ? given.xdg : "unset") + ", HOME " +
                 (given.home ? given.home : "unset"));
    std::filesystem::remove_all(config);
    std::filesystem::remove_all(home + "/.config");
    set("XDG_CONFIG_HOME", given.xdg);
    set("HOME", given.home);
    EXPECT_EQ(SetUserGeoID(176), given.store != nullptr);
    std::string made = given.store ? given.store : "";
    if (given.store) {
      EXPECT_EQ(read_file(dir.path() + "/" + made), "176\n");
    }
    EXPECT_EQ(list_directory(dir.path()),
              made.rfind("config/", 0) == 0
                  ? (std::vector<std::string>{"config", "home", "relative"})
                  : (std::vector<std::string>{"home", "relative"}));
    EXPECT_EQ(list_directory(dir.path() + "/relative"), std::vector<std::string>{});
    EXPECT_EQ(list_directory(home), made.rfind("home/", 0) == 0
                                        ? std::vector<std::string>{".config"}
                                        : std::vector<std::string>{});
  }
}

// A user's own links on the way to the store are followed: a config home
// kept with the user's dotfiles, a store directory linked elsewhere, links
// to links, relative and absolute. A loop of links is refused.
TEST_F(GeoStore, FollowsTheUsersOwnLinks) {
  std::string dotfiles = dir.path() + "/dotfiles";
  ASSERT_TRUE(std::filesystem::create_directories(dotfiles + "/config"));
  ASSERT_TRUE(std::filesystem::create_directories(dotfiles + "/kept/varundo"));
  ASSERT_EQ(symlink("dotfiles/kept/../config", (dir.path() + "/config-link").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/config-link").c_str(), config.c_str()), 0);
  ASSERT_EQ(symlink((dotfiles + "/kept/varundo").c_str(), (dotfiles + "/config/varundo").c_str()),
            0);
  ASSERT_TRUE(SetUserGeoID(176));
  EXPECT_EQ(read_file(dotfiles + "/kept/varundo/geoid"), "176\n");

  std::string loop = dir.path() + "/loop";
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  setenv("XDG_CONFIG_HOME", loop.c_str(), 1);
  EXPECT_FALSE(SetUserGeoID(176));

  // As many links as the kernel follows in one path, 40, and no more.
  for (int links : {40, 41}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    std::string chain = dir.path() + "/chain" + std::to_string(links);
    ASSERT_EQ(mkdir(chain.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((chain + "/config").c_str(), 0700), 0);
    for (int i = 0; i < links; ++i)
      ASSERT_EQ(symlink(i + 1 < links ? std::to_string(i + 1).c_str() : "config",
                        (chain + "/" + std::to_string(i)).c_str()),
                0);
    setenv("XDG_CONFIG_HOME", (chain + "/0").c_str(), 1);
    EXPECT_EQ(SetUserGeoID(176), links == 40);
  }
}

// What a run killed before its rename leaves behind, unlocked: its lock died
// with it.
// Only regular files with the names that runs give their temporaries go:
// a user's own files beside them stay, whatever they are called.
TEST_F(GeoStore, ASetRemovesTheTemporariesOfDeadRunsAndNothingElse) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string directory = config + "/varundo";
  for (const char* name : {".geoid.4242.0", ".geoid.4242.1", ".geoid.77.0"})
    write_file(directory + "/" + name, "2");
  // What a user keeps there: regular files with other names, and a
  // directory and a link with a temporary's name.
  enum Kind { kFile, kDirectory, kLink };
  const std::pair<const char*, Kind> kept[] = {
      {".geoid.", kFile},    {".geoid.1.", kFile},    {".geoid..1", kFile},
      {".geoid.x.1", kFile}, {".geoid.1.2.3", kFile}, {".geoid.1.x", kFile},
      {".geoid.12", kFile},  {".geoid.5.0", kLink},   {".geoid.6.0", kDirectory},
      {".geoid.bak", kFile}, {".geoid.log", kFile},   {"notes", kFile}};
  std::vector<std::string> expected{"geoid"};
  for (const auto& [name, kind] : kept) {
    std::string path = directory + "/";
    path += name;
    if (kind == kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (kind == kLink) {
      ASSERT_EQ(symlink("geoid", path.c_str()), 0);
    } else {
      write_file(path, "not a temporary");
    }
    expected.emplace_back(name);
  }
  ASSERT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(read_file(store), "244\n");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_directory(directory), expected);
}

// A run that is writing holds its temporary's lock: the temporary stays,
// whichever lock it is (flock's exclusive one, as runs take it, or a
// shared one), and goes once the run is over.
TEST_F(GeoStore, ASetLeavesTheTemporaryOfALiveRun) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string directory = config + "/varundo", temporary = directory + "/.geoid.4242.0";
  for (int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "exclusive" : "shared");
    write_file(temporary, "2");
    int live_run = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live_run, 0);
    ASSERT_EQ(flock(live_run, operation), 0);
    EXPECT_TRUE(SetUserGeoID(244));
    EXPECT_EQ(list_directory(directory), (std::vector<std::string>{".geoid.4242.0", "geoid"}));
    close(live_run);  // the run is over, and so is its lock
    EXPECT_TRUE(SetUserGeoID(94));
    EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
  }
}

TEST_F(GeoStore, ARefusedIdentifierLeavesThePreviousValue) {
  ASSERT_TRUE(SetUserGeoID(176));
  for (GEOID geo_id : {0, 1, 0xD, 0xFFFF, -1}) EXPECT_FALSE(SetUserGeoID(geo_id)) << geo_id;
  EXPECT_EQ(read_file(store), "176\n");
  EXPECT_EQ(list_directory(config + "/varundo"), std::vector<std::string>{"geoid"});
}

// Another user's directories are refused, and nothing is made in them: a run as
// root with another user's HOME must not leave root's files in that home.
TEST_F(GeoStore, RefusesTheDirectoriesOfAnotherUserAndMakesNothingInThem) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to give directories to another user");
  enum Given { kHome, kConfigHome, kStoreDirectory };
  const std::pair<Given, const char*> cases[] = {
      {kHome, "the home, where the missing config home would be made"},
      {kConfigHome, "the config home"},
      {kStoreDirectory, "the store's directory"},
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
    EXPECT_EQ(list_directory(given_away), std::vector<std::string>{});

    // The same directory, the user's own again, is taken.
    ASSERT_EQ(chown(given_away.c_str(), 0, 0), 0);
    EXPECT_TRUE(SetUserGeoID(176));
    EXPECT_EQ(read_file(user_config + "/varundo/geoid"), "176\n");
  }
}

// A link of another user's on the way, even in a directory of root's, is
// not followed, and nothing is written where it leads; root's own is.
TEST_F(GeoStore, FollowsNoLinkOfAnotherUser) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to give a link to another user");
  std::string links = dir.path() + "/links", roots = dir.path() + "/roots";
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(roots.c_str(), 0700), 0);
  ASSERT_EQ(symlink(roots.c_str(), (links + "/.config").c_str()), 0);
  ASSERT_EQ(lchown((links + "/.config").c_str(), kOtherUser, kOtherUser), 0);
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", links.c_str(), 1);
  EXPECT_FALSE(SetUserGeoID(176));
  EXPECT_EQ(list_directory(roots), std::vector<std::string>{});
  EXPECT_EQ(list_directory(links), std::vector<std::string>{".config"});

  ASSERT_EQ(lchown((links + "/.config").c_str(), 0, 0), 0);
  EXPECT_TRUE(SetUserGeoID(176));
  EXPECT_EQ(read_file(roots + "/varundo/geoid"), "176\n");
}

// However a set is refused, the caller's umask is given back.
TEST_F(GeoStore, ARefusedSetGivesTheUmaskBack) {
  ASSERT_EQ(mkdir((dir.path() + "/shared").c_str(), 0757), 0);
  ASSERT_EQ(chmod((dir.path() + "/shared").c_str(), 0757), 0);
  ASSERT_TRUE(SetUserGeoID(176));
  const std::pair<const char*, std::string> refusals[] = {
      {"a directory on the way that others may write in", dir.path() + "/shared/config"},
      {"a missing directory on the way", dir.path() + "/gone/config"},
      {"a store that is a directory, which the rename cannot replace", ""},
  };
  for (const auto& [name, config_home] : refusals) {
    SCOPED_TRACE(name);
    if (config_home.empty()) {
      ASSERT_EQ(unlink(store.c_str()), 0);
      ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    } else {
      setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    }
    umask(0027);
    EXPECT_FALSE(SetUserGeoID(244));
    EXPECT_EQ(umask(022), 0027u);
  }
}

TEST_F(GeoStore, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  ASSERT_TRUE(SetUserGeoID(176));
  std::string outside = dir.path() + "/outside";
  write_file(outside, "keep\n");
  unlink(store.c_str());
  ASSERT_EQ(symlink(outside.c_str(), store.c_str()), 0);

  ASSERT_TRUE(SetUserGeoID(244));
  EXPECT_EQ(read_file(outside), "keep\n");
  EXPECT_EQ(read_file(store), "244\n");
  struct stat info;
  ASSERT_EQ(lstat(store.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
