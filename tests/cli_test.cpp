// The built tool end to end, with a private HOME and XDG_CONFIG_HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

class Cli : public testing::Test {
 protected:
  TempDir dir;
  std::string config = dir.path() + "/config";
  std::string store = config + "/varundo/geoid";

  std::vector<std::string> env() const {
    return {"HOME=" + dir.path() + "/home", "XDG_CONFIG_HOME=" + config};
  }
  RunResult run(const std::vector<std::string>& args) { return run_varundo(args, env()); }
};

TEST_F(Cli, WithoutAnArgumentPrintsTheUsageAndStoresNothing) {
  RunResult result = run({});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind(kBanner + "Error: too few arguments.\n\n", 0), 0u) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 9);
  EXPECT_FALSE(file_exists(config));
}

TEST_F(Cli, SetsTheLocation) {
  RunResult result = run({"0xB0"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBanner + "GeoLocation is set to 0xB0 (176).\n");
  EXPECT_EQ(read_file(store), "176\n");
}

TEST_F(Cli, ARefusedValueLeavesTheStoredOneAsItWas) {
  ASSERT_EQ(run({"F4"}).out, kBanner + "GeoLocation is set to F4 (244).\n");
  const std::pair<const char*, const char*> refused[] = {
      {"FFFF", "Set failed: FFFF (65535) not found."},
      {"zz", "Set failed: zz (-1) not found."},
      {"", "Set failed:  (-1) not found."},
      {"0", "Set failed: 0 (0) not found."},
  };
  for (const auto& [argument, line] : refused) {
    SCOPED_TRACE(argument);
    RunResult result = run({argument});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kBanner + line + "\n");
    EXPECT_EQ(read_file(store), "244\n");
  }
}

// Something else where a directory or the store should be is refused at
// once: a FIFO is never opened, where the run would wait for a writer.
TEST_F(Cli, SomethingElseWhereTheStoreGoesIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string path;
    int kind;  // S_IFREG, S_IFIFO or S_IFDIR
  };
  const Case cases[] = {
      {"the store's directory is a file", config + "/varundo", S_IFREG},
      {"the store's directory is a FIFO", config + "/varundo", S_IFIFO},
      {"the config home is a file", config, S_IFREG},
      {"the config home is a FIFO", config, S_IFIFO},
      {"the store is a directory", store, S_IFDIR},
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(std::filesystem::path(given.path).parent_path());
    if (given.kind == S_IFREG) write_file(given.path, "kept");
    if (given.kind == S_IFIFO) {
      ASSERT_EQ(mkfifo(given.path.c_str(), 0600), 0);
    }
    if (given.kind == S_IFDIR) {
      ASSERT_EQ(mkdir(given.path.c_str(), 0700), 0);
    }
    std::string out = dir.path() + "/out";
    int pid = start_program({VARUNDO_BINARY, "0xB0"}, env(), out, dir.path() + "/err");
    int status = 0;
    ASSERT_EQ(wait_unless_asleep_in(pid, SYS_openat, status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), kBanner + "Set failed: 0xB0 (176) not found.\n");
    struct stat info;
    ASSERT_EQ(lstat(given.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, static_cast<mode_t>(given.kind));
    if (given.kind == S_IFREG) {
      EXPECT_EQ(read_file(given.path), "kept");
    }
  }
}

// A file-size limit (ulimit -f 0) fails the store's write, and a limit of 5
// open files leaves no descriptor for the temporary: the set fails, and the
// run ends as any other, not by SIGXFSZ. (The report goes through a pipe,
// which the file-size limit does not cover.)
TEST_F(Cli, AFileSizeOrOpenFilesLimitIsAFailedSet) {
  ASSERT_EQ(run({"B0"}).out, kBanner + "GeoLocation is set to B0 (176).\n");
  for (const char* limit : {"ulimit -f 0", "ulimit -n 5"}) {
    SCOPED_TRACE(limit);
    // The sanitizers' run-time needs more descriptors than that to start at all.
    if (kUnderAddressSanitizer && std::string(limit) == "ulimit -n 5") continue;
    RunResult result =
        run_program({"/bin/sh", "-c",
                     std::string("(") + limit + " && \"$0\" F4; echo \"exit status $?\") | cat",
                     VARUNDO_BINARY},
                    env());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, kBanner + "Set failed: F4 (244) not found.\nexit status 0\n");
    EXPECT_EQ(read_file(store), "176\n");
    EXPECT_EQ(list_directory(config + "/varundo"), std::vector<std::string>{"geoid"});
  }
}

// Under an address-space limit just too small for a set, the run-time can
// fail to allocate even the exception for a failed allocation, and ends the
// run by SIGABRT, as a signal would end it: nothing but the loader's own
// message (below the limit it needs to load the program) reaches standard
// error, the store holds the old value or the new one, and a report is the
// store's. The limits are swept up to the smallest one at which a set goes
// through, found first.
TEST_F(Cli, UnderATinyAddressSpaceLimitOnlyTheLoaderWritesToStandardError) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers' run-time reserves terabytes";
  ASSERT_EQ(run({"B0"}).out, kBanner + "GeoLocation is set to B0 (176).\n");
  auto run_under = [this](long kib) {
    return run_program({"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" F4",
                        VARUNDO_BINARY},
                       env());
  };
  long too_small = 1024, enough = 65536;  // KiB
  if (run_under(enough).exit_status != 0)
    GTEST_SKIP() << "the program does not start within 64 MiB of address space here: an emulator "
                    "runs it, and the limit is the emulator's";
  while (enough - too_small > 4) {
    long middle = (too_small + enough) / 2;
    (run_under(middle).out.empty() ? too_small : enough) = middle;
  }
  int aborted = 0;
  for (long kib = enough - 256; kib < enough; kib += 4) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    RunResult result = run_under(kib);
    if (result.err.rfind(VARUNDO_BINARY ": error while loading shared libraries", 0) == 0 ||
        result.err.find("cannot allocate TLS") != std::string::npos)
      continue;
    EXPECT_EQ(result.err, "");
    aborted += result.exit_status == -1;
    std::string stored = read_file(store);
    EXPECT_TRUE(stored == "176\n" || stored == "244\n") << stored;
    if (!result.out.empty()) {
      EXPECT_EQ(result.out, kBanner + "GeoLocation is set to F4 (244).\n");
      EXPECT_EQ(stored, "244\n");
    }
    ASSERT_EQ(run({"B0"}).exit_status, 0);
  }
  std::cout << aborted << " of 64 limits below " << enough << " KiB ended the run by a signal\n";
}

TEST_F(Cli, AStoreDirectoryThatCannotBeWrittenLeavesTheValueAsItWas) {
  ASSERT_EQ(run({"B0"}).out, kBanner + "GeoLocation is set to B0 (176).\n");
  std::string directory = config + "/varundo";
  ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
  std::vector<std::string> argv{VARUNDO_BINARY, "F4"};
  if (acts_for_other_users()) {
    // Root writes anywhere: run as nobody, who may enter the directory but not write in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(config.c_str(), 0755), 0);
    ASSERT_EQ(chown(config.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(directory.c_str(), kUser, kUser), 0);
    argv = as_user(argv);
  } else if (geteuid() == 0) {
    VARUNDO_SKIP("root writes anywhere, and here cannot be another user");
  }
  RunResult result = run_program(argv, env());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBanner + "Set failed: F4 (244) not found.\n");
  EXPECT_EQ(read_file(store), "176\n");
  EXPECT_EQ(list_directory(directory), std::vector<std::string>{"geoid"});
}

TEST_F(Cli, EchoesAnyArgumentByteForByte) {
  constexpr std::size_t kLong = std::size_t{100} * 1024;
  const std::string long_tail(kLong, 'z');
  struct Case {
    std::string argument, line, stored;
  };
  const Case cases[] = {
      {"0xB0" + long_tail, "GeoLocation is set to 0xB0" + long_tail + " (176).", "176\n"},
      {std::string(kLong, 'b'), "Set failed: " + std::string(kLong, 'b') + " (-1) not found.", ""},
      {"b0\xff\xfe\x80\xc3(", "GeoLocation is set to b0\xff\xfe\x80\xc3( (176).", "176\n"},
      {"\xff\xfe", "Set failed: \xff\xfe (-1) not found.", ""},
      {"\tb0\x1b[2J\r\x07\x7f\n", "GeoLocation is set to \tb0\x1b[2J\r\x07\x7f\n (176).", "176\n"},
      {"b0;rm -rf ~ $(id) `id` | & > < * ? ' \" \\ %s %n",
       "GeoLocation is set to b0;rm -rf ~ $(id) `id` | & > < * ? ' \" \\ %s %n (176).", "176\n"},
  };
  for (const auto& [argument, line, stored] : cases) {
    SCOPED_TRACE(argument.substr(0, 40));
    unlink(store.c_str());
    RunResult result = run({argument});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == kBanner + line + "\n") << result.out.substr(0, 200);
    EXPECT_EQ(read_file(store), stored);
  }
}

// Standard output is a file here, buffered as a pipe is; each line must
// still leave in a write of its own as soon as it ends, the last one before
// main returns rather than in the flush at exit.
TEST_F(Cli, WritesEachLineAsItEnds) {
  if (!file_exists("/usr/bin/strace")) VARUNDO_SKIP("strace is not installed");
  const std::pair<std::vector<std::string>, std::size_t> runs[] = {{{}, 9}, {{"0xB0"}, 3}};
  for (const auto& [args, lines] : runs) {
    SCOPED_TRACE(args.empty() ? "usage" : "set");
    std::string trace = dir.path() + "/trace";
    std::vector<std::string> argv{
        "/usr/bin/strace", "-o", trace, "-s4096", "-etrace=write", "-esignal=none", VARUNDO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer cannot run under a tracer; the sanitizer build turns it off here.
    ASSERT_EQ(
        run_program(argv, {"XDG_CONFIG_HOME=" + config, "ASAN_OPTIONS=detect_leaks=0"}).exit_status,
        0);
    std::istringstream calls(read_file(trace));
    std::size_t writes = 0;
    for (std::string call; std::getline(calls, call);) {
      if (call.rfind("write(1, ", 0) != 0) continue;
      ++writes;
      // strace shows a line feed as \n: one, and at the end.
      std::size_t line_feed = call.find("\\n");
      EXPECT_EQ(line_feed, call.find("\", ") - 2) << call;
      EXPECT_EQ(call.find("\\n", line_feed + 2), std::string::npos) << call;
    }
    EXPECT_EQ(writes, lines);

    // (The sanitizer's run-time wants to be loaded first; here it need not be.)
    unlink(store.c_str());
    RunResult marked = run_varundo(
        args, {"XDG_CONFIG_HOME=" + config, std::string("LD_PRELOAD=") + MAIN_RETURN_MARKER,
               "ASAN_OPTIONS=verify_asan_link_order=0"});
    RunResult plain = run(args);
    EXPECT_EQ(marked.out, plain.out + "<main returned>\n");
  }
}

// A reader that has gone, or a full disk, takes the output but not the run:
// the location is still set, nothing reaches standard error, the status is 0.
TEST_F(Cli, AClosedOrFullOutputStillEndsWithStatusZero) {
  for (const char* output : {"a pipe whose reader has closed", "/dev/full"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"0xB0"}}) {
      SCOPED_TRACE(std::string(output) + (args.empty() ? ", no argument" : ", 0xB0"));
      unlink(store.c_str());
      int fd;
      if (output[0] == '/') {
        fd = open(output, O_WRONLY | O_CLOEXEC);
      } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        fd = ends[1];
      }
      ASSERT_GE(fd, 0);
      std::vector<std::string> argv{VARUNDO_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string err = dir.path() + "/err";
      int pid = start_program(argv, env(), fd, err);
      close(fd);
      int status = wait_for_status(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "");
      EXPECT_EQ(read_file(err), "");
      EXPECT_EQ(read_file(store), args.empty() ? "" : "176\n");
    }
  }
}

// The output ends where a write failed: nothing is tried after it, not
// even by the flush at exit.
TEST_F(Cli, NothingIsWrittenAfterAFailedWrite) {
  if (!file_exists("/usr/bin/strace")) VARUNDO_SKIP("strace is not installed");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"0xB0"}}) {
    std::string trace = dir.path() + "/trace";
    std::vector<std::string> argv{"/usr/bin/strace", "-o",          trace, "-etrace=write",
                                  "-esignal=none",   VARUNDO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int pid = start_program(argv, {"XDG_CONFIG_HOME=" + config, "ASAN_OPTIONS=detect_leaks=0"},
                            full, dir.path() + "/err");
    close(full);
    EXPECT_EQ(wait_for_exit(pid), 0);
    std::istringstream calls(read_file(trace));
    std::vector<std::string> writes;
    for (std::string call; std::getline(calls, call);)
      if (call.rfind("write(1, ", 0) == 0) writes.push_back(call);
    ASSERT_EQ(writes.size(), 1u) << read_file(trace);
    EXPECT_NE(writes[0].find("ENOSPC"), std::string::npos) << writes[0];
  }
}

// A run as root with another user's HOME (sudo -E, su -m) fails rather than
// follow that user's link or leave root's files in that home; the user,
// whose ~/.config is his own link to his dotfiles, sets it as himself.
TEST_F(Cli, ARootRunWithAnotherUsersHomeIsRefusedAndThatUserSetsItAsHimself) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  std::string bob = dir.path() + "/bob", bobs_config = bob + "/dotfiles/config";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(std::filesystem::create_directories(bobs_config));
  ASSERT_EQ(symlink("dotfiles/config", (bob + "/.config").c_str()), 0);
  for (const std::string& path : {bob, bob + "/dotfiles", bobs_config})
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
  ASSERT_EQ(lchown((bob + "/.config").c_str(), kUser, kUser), 0);
  const std::vector<std::string> bobs_env{"HOME=" + bob};

  RunResult as_root = run_varundo({"0xB0"}, bobs_env);
  EXPECT_EQ(as_root.out, kBanner + "Set failed: 0xB0 (176) not found.\n");
  EXPECT_EQ(list_directory(bobs_config), std::vector<std::string>{});

  RunResult as_bob = run_program(as_user({VARUNDO_BINARY, "0xB0"}), bobs_env);
  EXPECT_EQ(as_bob.out, kBanner + "GeoLocation is set to 0xB0 (176).\n");
  EXPECT_EQ(read_file(bobs_config + "/varundo/geoid"), "176\n");
}

// A config home made in a directory of root's that everyone may write in,
// as /tmp is (XDG_CONFIG_HOME=/tmp/...), by a user who is not root.
TEST_F(Cli, AUserMakesTheConfigHomeInAStickyDirectoryOfRoots) {
  std::string sticky = dir.path() + "/tmp";
  std::vector<std::string> argv{VARUNDO_BINARY, "0xB0"};
  if (acts_for_other_users()) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    argv = as_user(argv);
  } else {
    // Not root: the machine's own /tmp, where it is root's and sticky.
    struct stat info;
    if (stat("/tmp", &info) != 0 || info.st_uid != 0 || (info.st_mode & 01777) != 01777)
      VARUNDO_SKIP("/tmp is not a sticky directory of root's");
    sticky = "/tmp";
  }
  std::string user_config = sticky + "/varundo-config-" + std::to_string(getpid());
  RunResult result = run_program(argv, {"XDG_CONFIG_HOME=" + user_config});
  EXPECT_EQ(result.out, kBanner + "GeoLocation is set to 0xB0 (176).\n");
  EXPECT_EQ(read_file(user_config + "/varundo/geoid"), "176\n");
  std::error_code ignored;
  std::filesystem::remove_all(user_config, ignored);
}

// Root with a user's HOME, whose ~/.config is root's (as `sudo some-editor`
// leaves it): the home is the user's, so root's run goes no further and
// leaves nothing in ~/.config, where it would lock the user out.
TEST_F(Cli, ARootRunWithAUsersHomeWhoseConfigIsRootsLeavesNothingThere) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  std::string user_home = dir.path() + "/u1";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(std::filesystem::create_directories(user_home + "/.config"));
  ASSERT_EQ(chown(user_home.c_str(), kUser, kUser), 0);
  RunResult as_root = run_varundo({"0xB0"}, {"HOME=" + user_home});
  EXPECT_EQ(as_root.out, kBanner + "Set failed: 0xB0 (176) not found.\n");
  EXPECT_EQ(list_directory(user_home + "/.config"), std::vector<std::string>{});
}

// Without a HOME to start from, every directory from / down to the store,
// a link's target's included, must be root's or the user's own and writable
// by no one else, a sticky directory of root's (/tmp) aside: where another
// user may rename an entry, that user could lead the run elsewhere. A
// group-writable directory here has root's group, which has root in it.
// Run as an unprivileged user, in trees under a directory of root's; a
// refused run makes nothing anywhere.
TEST_F(Cli, EveryDirectoryOnThePathIsTheUsersOrRootsAndWritableByNoOneElse) {
  if (!acts_for_other_users())
    VARUNDO_SKIP("needs root, to give directories to root and to other users");
  struct Case {
    const char* name;
    std::vector<TreeEntry> tree;
    const char* config;  // XDG_CONFIG_HOME, in the tree
    const char* store;   // where the store's directory ends up; nullptr: refused
  };
  const Case cases[] = {
      {"the user's home", {{"home", 'u', 0755}}, "home/.config", "home/.config/varundo"},
      {"a group-writable home", {{"home", 'u', 0775, nullptr, 0}}, "home/.config", nullptr},
      {"a home that others may write in", {{"home", 'u', 0757}}, "home/.config", nullptr},
      {"a sticky home of the user's that all may write in",
       {{"home", 'u', 01777}},
       "home/.config",
       nullptr},
      {"a sticky directory of root's that all may write in, as /tmp",
       {{"tmp", 'r', 01777}},
       "tmp/config",
       "tmp/config/varundo"},
      {"a directory of root's that all may write in, not sticky",
       {{"tmp", 'r', 0777}},
       "tmp/config",
       nullptr},
      {"a group-writable directory of root's",
       {{"srv", 'r', 0775}, {"srv/config", 'u', 0700}},
       "srv/config",
       nullptr},
      {"a group-writable directory of the user's above the home",
       {{"up", 'u', 0775, nullptr, 0}, {"up/home", 'u', 0755}},
       "up/home/.config",
       nullptr},
      {"another user's directory above the home",
       {{"up", 'o', 0755}, {"up/home", 'u', 0755}},
       "up/home/.config",
       nullptr},
      {"another user's directory that all may write in, above the config home",
       {{"pub", 'o', 0777}, {"pub/u1cfg", 'u', 0700}},
       "pub/u1cfg",
       nullptr},
      {"a group-writable config home",
       {{"home", 'u', 0755}, {"home/.config", 'u', 0770, nullptr, 0}},
       "home/.config",
       nullptr},
      {"a group-writable store directory",
       {{"home", 'u', 0755},
        {"home/.config", 'u', 0700},
        {"home/.config/varundo", 'u', 0770, nullptr, 0}},
       "home/.config",
       nullptr},
      {"the home through a link of root's, as /home to var/home",
       {{"var", 'r', 0755},
        {"var/home", 'r', 0755},
        {"var/home/u1", 'u', 0700},
        {"home", 'r', 0, "var/home"}},
       "home/u1/.config",
       "var/home/u1/.config/varundo"},
      {"the home through another user's link",
       {{"var", 'r', 0755},
        {"var/home", 'r', 0755},
        {"var/home/u1", 'u', 0700},
        {"home", 'o', 0, "var/home"}},
       "home/u1/.config",
       nullptr},
      {"the user's link to a directory of the user's",
       {{"kept", 'u', 0700}, {"config", 'u', 0, "kept"}},
       "config",
       "kept/varundo"},
      {"the user's link to a directory in a group-writable one",
       {{"shared", 'u', 0775, nullptr, 0},
        {"shared/kept", 'u', 0700},
        {"config", 'u', 0, "shared/kept"}},
       "config",
       nullptr},
  };
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int number = 0;
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    std::string base = dir.path() + "/case" + std::to_string(number++);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(make_tree(base, given.tree), "");
    std::vector<std::string> before = tree_of(base);
    RunResult result = run_program(as_user({VARUNDO_BINARY, "0xB0"}),
                                   {"XDG_CONFIG_HOME=" + base + "/" + given.config});
    EXPECT_EQ(result.out, kBanner +
                              (given.store ? "GeoLocation is set to 0xB0 (176)."
                                           : "Set failed: 0xB0 (176) not found.") +
                              "\n");
    if (given.store) {
      EXPECT_EQ(read_file(base + "/" + given.store + "/geoid"), "176\n");
    } else {
      EXPECT_EQ(tree_of(base), before);
    }
  }
}

// The command line that runs `argv` in a private mount namespace where the
// test's own files stand for /etc/passwd and /etc/group, which the C
// library alone reads (nsswitch.conf: files), under umask 002. Root only.
std::vector<std::string> with_accounts(const std::string& dir, const std::string& passwd,
                                       const std::string& group,
                                       const std::vector<std::string>& argv) {
  write_file(dir + "/passwd", passwd);
  write_file(dir + "/group", group);
  write_file(dir + "/nsswitch.conf", "passwd: files\ngroup: files\n");
  const std::string mount_then_run =
      "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
      "mount --bind \"$3\" /etc/nsswitch.conf && umask 002 && shift 3 && exec \"$@\"";
  std::vector<std::string> command{
      "/usr/bin/unshare",    "--mount", "/bin/sh",       "-c",
      mount_then_run,        "sh",      dir + "/passwd", dir + "/group",
      dir + "/nsswitch.conf"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Whether a private mount namespace can be made: not in a chroot whose /
// is no mount point (a package build's, say), where a mount would show
// outside it.
bool can_mount_privately() {
  return run_program({"/usr/bin/unshare", "--mount", "/bin/true"}, {}).exit_status == 0;
}

// The command line that runs `argv` as kOtherUser, an ordinary user (not
// nobody, whose id is the one a user namespace shows for owners it cannot
// map).
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                             "--regid=" + std::to_string(kOtherUser), "--clear-groups"});
  return argv;
}

// Whether kOtherUser's own process can start a user namespace and the
// program in it. The kernel makes no user namespace for a process in a
// chroot, and a folder closed to others on the way keeps the user's exec
// out: a skip in either case even when every test is required
// (tools/run-tests leaves such tests out of its own runs there, and says
// so, but not out of a package build's).
std::string why_no_user_namespace() {
  if (run_program(as_ordinary_user({"/usr/bin/unshare", "--user", "/bin/true"}), {}).exit_status !=
      0)
    return "an unprivileged user cannot make a user namespace here (as in a chroot)";
  if (!user_can_start_program(kOtherUser))
    return "another user cannot start the program here (a folder on its way is closed to "
           "others, as /root is)";
  return "";
}

// Makes `paths` directories of kOtherUser's, of these modes.
void make_users_directories(const std::vector<std::pair<std::string, mode_t>>& paths) {
  for (const auto& [path, mode] : paths) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
}

const std::string kSetF4 = kBanner + "GeoLocation is set to 0xF4 (244).\n";
const std::string kNotSetF4 = kBanner + "Set failed: 0xF4 (244) not found.\n";

// A home or a configuration directory that its group may write in, where
// the group is the user's alone, as Debian gives each new user with umask
// 002: no one else can write there, and a set goes through. Once another
// account is in the group, or has it as its primary group, it is refused.
// Inside a user namespace every such directory is refused. Run as an
// ordinary user, with an account list of the test's own: root and the
// user, whose group has no one in it, as a container's own list may be.
struct GroupCase {
  const char* name;
  mode_t home, config;  // 0: no ~/.config
  const char* members;  // of the user's group
  const char* lodger;   // another account whose primary group it is, or ""
  bool set;
};
const GroupCase kGroupCases[] = {
    {"a home of 0755, no ~/.config yet", 0755, 0, "", "", true},
    {"a home of 0770, no ~/.config yet", 0770, 0, "", "", true},
    {"a home of 0775 and ~/.config and ~/.config/varundo of 0775, made at umask 002", 0775, 0775,
     "", "", true},
    {"a home of 0770 whose group has eve in it", 0770, 0, "eve", "", false},
    {"a ~/.config of 0775 whose group has eve in it", 0755, 0775, "eve", "", false},
    {"a home of 0775 whose group is eve's primary group too", 0775, 0, "",
     "eve:x:4100:65533::/nonexistent:/bin/sh\n", false},
    {"a ~/.config of 0775 whose group is eve's primary group too", 0755, 0775, "",
     "eve:x:4100:65533::/nonexistent:/bin/sh\n", false},
};

// Runs each case with `in_namespace` before the program, in a home of its
// own under `dir`; in a user namespace, only where no group may write.
void set_with_group_cases(const std::string& dir, const std::vector<std::string>& in_namespace) {
  int number = 0;
  for (const GroupCase& given : kGroupCases) {
    SCOPED_TRACE(given.name);
    bool set = given.set && (in_namespace.empty() || ((given.home | given.config) & S_IWGRP) == 0);
    std::string home = dir + "/home" + std::to_string(number++);
    std::vector<std::pair<std::string, mode_t>> made{{home, given.home}};
    if (given.config)
      made.insert(made.end(),
                  {{home + "/.config", given.config}, {home + "/.config/varundo", given.config}});
    make_users_directories(made);
    std::vector<std::string> run = in_namespace;
    run.insert(run.end(), {VARUNDO_BINARY, "0xF4"});
    RunResult result =
        run_program(with_accounts(dir,
                                  std::string("root:x:0:0:root:/root:/bin/sh\n"
                                              "other:x:65533:65533::/nonexistent:/bin/sh\n") +
                                      given.lodger,
                                  std::string("root:x:0:\nother:x:65533:") + given.members + "\n",
                                  as_ordinary_user(run)),
                    {"HOME=" + home});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, set ? kSetF4 : kNotSetF4);
    EXPECT_EQ(read_file(home + "/.config/varundo/geoid"), set ? "244\n" : "");
  }
}

TEST_F(Cli, AUsersPrivateGroupMayWriteInTheHomeAndTheConfigHome) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user and mount files");
  if (!can_mount_privately())
    VARUNDO_SKIP("cannot make a private mount namespace here (a chroot whose / is no mount point)");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  set_with_group_cases(dir.path(), {});
}

// The same inside a user namespace, which the account list cannot be read
// for: one that maps the user to root (unshare -r), where the group shows as
// root's, one that maps the user to itself, and one nested in another, whose
// maps give the first namespace's ids (0 0 1), not the system's.
TEST_F(Cli, InsideAUserNamespaceNoGroupMayWriteOnTheWay) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user and mount files");
  if (!can_mount_privately())
    VARUNDO_SKIP("cannot make a private mount namespace here (a chroot whose / is no mount point)");
  std::string no_namespace = why_no_user_namespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::vector<std::vector<std::string>> namespaces = {
      {"/usr/bin/unshare", "--map-root-user"},
      {"/usr/bin/unshare", "--map-current-user"},
      {"/usr/bin/unshare", "--map-root-user", "/usr/bin/unshare", "--map-root-user"}};
  int number = 0;
  for (const std::vector<std::string>& in_namespace : namespaces) {
    SCOPED_TRACE(in_namespace.size() == 2 ? in_namespace[1] : "nested");
    std::string cases = dir.path() + "/" + std::to_string(number++);
    ASSERT_EQ(mkdir(cases.c_str(), 0755), 0);
    set_with_group_cases(cases, in_namespace);
  }
}

// Inside a user namespace without /proc (a tmpfs over it), nothing tells
// the maps, nor so whether the ids are the system's: a set that needs them
// is refused, and one that needs none goes through.
TEST_F(Cli, InsideAUserNamespaceWithoutProcWhatNeedsTheMapsIsRefused) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  std::string no_namespace = why_no_user_namespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (mode_t mode : {0755, 0775}) {
    SCOPED_TRACE("a home of " + std::to_string(mode));
    std::string home = dir.path() + "/home" + std::to_string(mode);
    make_users_directories({{home, mode}});
    RunResult result = run_program(
        as_ordinary_user({"/usr/bin/unshare", "--map-root-user", "--mount", "/bin/sh", "-c",
                          "mount -t tmpfs none /proc && exec \"$0\" 0xF4", VARUNDO_BINARY}),
        {"HOME=" + home});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, mode == 0755 ? kSetF4 : kNotSetF4);
  }
}

// The account list read short: with a read of /etc/passwd failing (EIO,
// injected with strace), a home that the user's private group may write in
// is refused, since no one can say that no other account has the group.
TEST_F(Cli, AnAccountListThatCannotBeReadToItsEndRefusesAGroupWritableHome) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user and mount files");
  if (!can_mount_privately())
    VARUNDO_SKIP("cannot make a private mount namespace here (a chroot whose / is no mount point)");
  if (!file_exists("/usr/bin/strace")) VARUNDO_SKIP("strace is not installed");
  if (!user_can_start_program(kOtherUser))
    GTEST_SKIP() << "another user cannot start the program here (a folder on its way is closed "
                    "to others, as /root is)";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string home = dir.path() + "/home";
  make_users_directories({{home, 0775}});
  // The first read finds the user's account; the second reads the list.
  for (const char* fault : {"", "read:error=EIO:when=2", "read:error=EIO:when=1"}) {
    SCOPED_TRACE(*fault ? fault : "no fault");
    std::vector<std::string> run{"/usr/bin/strace", "-o", "/dev/null", "-qq", "-P", "/etc/passwd"};
    if (*fault) run.insert(run.end(), {"-e", std::string("inject=") + fault});
    run.insert(run.end(), {VARUNDO_BINARY, "0xF4"});
    RunResult result =
        run_program(with_accounts(dir.path(),
                                  "root:x:0:0:root:/root:/bin/sh\n"
                                  "other:x:65533:65533::/nonexistent:/bin/sh\n",
                                  "root:x:0:\nother:x:65533:\n", as_ordinary_user(run)),
                    {"HOME=" + home});
    EXPECT_EQ(result.out, *fault ? kNotSetF4 : kSetF4);
  }
}

// Inside a user namespace the kernel shows every owner it cannot map as the
// overflow user: root's /, /tmp and the directories above the home among
// them. The home is the user's, mapped, and a set under it goes through,
// whether the user is mapped to itself or to root; a configuration
// directory outside the home, in a directory of root's, is refused, since
// no one can tell there whose it is. Root's link above a home is followed
// in a directory that only root may write, and another user's link in a
// sticky one of root's is not. Run as an ordinary user.
TEST_F(Cli, InsideAUserNamespaceASetUnderTheUsersHomeGoesThrough) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to be another user");
  std::string no_namespace = why_no_user_namespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string home = dir.path() + "/home", outside = dir.path() + "/outside";
  // Two more homes: one whose ~/.config is an absolute link to the user's
  // dotfiles in it, and one reached through a link of root's above it, as
  // /home -> var/home is on some systems.
  std::string dotfiles_home = dir.path() + "/dotfiles-home", linked_home = dir.path() + "/homes/h";
  ASSERT_EQ(make_tree(dir.path(), {{"dotfiles-home", 'o', 0700},
                                   {"dotfiles-home/dots", 'o', 0755},
                                   {"dotfiles-home/dots/config", 'o', 0700},
                                   {"dotfiles-home/.config", 'o', 0, "@dotfiles-home/dots/config"},
                                   {"var", 'r', 0755},
                                   {"var/h", 'o', 0700},
                                   {"homes", 'r', 0, "var"},
                                   {"sticky", 'r', 01777},
                                   {"sticky/l", 'u', 0, "@var"}}),
            "");
  for (const std::string& path : {home, outside}) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  for (const char* mapping : {"--map-current-user", "--map-root-user"}) {
    SCOPED_TRACE(mapping);
    std::filesystem::remove_all(home + "/.config");
    std::vector<std::string> run =
        as_ordinary_user({"/usr/bin/unshare", mapping, VARUNDO_BINARY, "0xB0"});
    EXPECT_EQ(run_program(run, {"HOME=" + home}).out,
              kBanner + "GeoLocation is set to 0xB0 (176).\n");
    EXPECT_EQ(read_file(home + "/.config/varundo/geoid"), "176\n");
    EXPECT_EQ(run_program(run, {"HOME=" + home, "XDG_CONFIG_HOME=" + outside}).out,
              kBanner + "Set failed: 0xB0 (176) not found.\n");
    EXPECT_EQ(list_directory(outside), std::vector<std::string>{});
    for (const std::string& other_home : {dotfiles_home, linked_home}) {
      SCOPED_TRACE(other_home);
      EXPECT_EQ(run_program(run, {"HOME=" + other_home}).out,
                kBanner + "GeoLocation is set to 0xB0 (176).\n");
    }
    // Another user's link in root's sticky directory, whose owners both show
    // as the overflow user: the kernel would not follow it, nor does the rule.
    EXPECT_EQ(run_program(run, {"HOME=" + dir.path() + "/sticky/l/h"}).out,
              kBanner + "Set failed: 0xB0 (176) not found.\n");
    EXPECT_EQ(read_file(dotfiles_home + "/dots/config/varundo/geoid"), "176\n");
    EXPECT_EQ(read_file(dir.path() + "/var/h/.config/varundo/geoid"), "176\n");
    std::filesystem::remove_all(dotfiles_home + "/dots/config/varundo");
    std::filesystem::remove_all(dir.path() + "/var/h/.config");
  }
  // Outside the namespace, the same directory of root's is root's, and taken.
  EXPECT_EQ(run_program(as_ordinary_user({VARUNDO_BINARY, "0xB0"}),
                        {"HOME=" + home, "XDG_CONFIG_HOME=" + outside})
                .out,
            kBanner + "GeoLocation is set to 0xB0 (176).\n");
}

// The judging starts at the home when the configuration directory is under
// it: the directories above the home are the system's (another user's, or
// a group's with others in it, as a shared /home may be), and a set under
// the home goes through; a configuration directory given outside the home,
// in such a directory, is still refused.
TEST_F(Cli, TheDirectoriesAboveTheHomeAreNotJudgedButThoseOutsideItAre) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to give directories to other users");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string up = dir.path() + "/up", home = up + "/home", outside = up + "/outside";
  // A group with root in it.
  ASSERT_EQ(
      make_tree(dir.path(),
                {{"up", 'o', 0755, nullptr, 0}, {"up/home", 'u', 0755}, {"up/outside", 'u', 0755}}),
      "");
  std::vector<std::string> argv = as_user({VARUNDO_BINARY, "0xB0"});
  for (mode_t mode : {0755, 0775}) {
    SCOPED_TRACE("above the home, another user's directory of " + std::to_string(mode));
    ASSERT_EQ(chmod(up.c_str(), mode), 0);
    EXPECT_EQ(run_program(argv, {"HOME=" + home}).out,
              kBanner + "GeoLocation is set to 0xB0 (176).\n");
    EXPECT_EQ(read_file(home + "/.config/varundo/geoid"), "176\n");
    EXPECT_EQ(run_program(argv, {"HOME=" + home, "XDG_CONFIG_HOME=" + outside + "/config"}).out,
              kBanner + "Set failed: 0xB0 (176) not found.\n");
    EXPECT_EQ(list_directory(outside), std::vector<std::string>{});
  }
}

}  // namespace
