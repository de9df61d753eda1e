// Helpers the tests share: temporary directories, files, and running the tool.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "project.h"

// The line and the empty line that open every report.
inline const std::string kBanner = "Varundo v" VARUNDO_VERSION
                                   " by the Varundo developers - https://varundo.example\n"
                                   "\n";

// When the suite runs as root: kUser, an unprivileged user (nobody) whose
// runs the tests start with setpriv, and kOtherUser, neither root nor kUser,
// to whom the tests give what no run of another user's may take.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

// Whether this process can give files to other users and become them: root,
// but not the root of a user namespace that maps no other user (as a
// reproducible build's may be), and where setpriv can start the program as
// kUser (not on a FUSE file system that keeps all but its owner out).
bool acts_for_other_users();

// Whether `user` can start the program as that user would, from a shell of
// its own with no capabilities left: not where a folder on its way is closed
// to others, as root's clone under /root (0700) is. setpriv still can there,
// since its exec keeps root's rights, and the program it starts then runs
// with none; a test where a process of the user's does the exec needs this.
bool user_can_start_program(uid_t user);

// The command line that runs `argv` as kUser, with no supplementary group.
std::vector<std::string> as_user(const std::vector<std::string>& argv);

// A directory or a symbolic link of a tree that a test makes: its owner
// ('u' kUser, 'r' root, 'o' kOtherUser), and a directory's mode and group
// (kOwnersGroup: the owner's own id), or a link's target ("@x": x under
// the tree's base, as an absolute path).
constexpr gid_t kOwnersGroup = static_cast<gid_t>(-1);
struct TreeEntry {
  const char* path;
  char owner;
  mode_t mode;               // 0 for a symbolic link
  const char* to = nullptr;  // a link's target
  gid_t group = kOwnersGroup;
};
// Makes the entries under `base`, in order (root only can give them away);
// "" once they are made, otherwise what failed.
std::string make_tree(const std::string& base, const std::vector<TreeEntry>& tree);
// Every path under `root`, a link's own and not its target's, with its
// owner and mode: what a run changed, or did not, in a tree.
std::vector<std::string> tree_of(const std::string& root);

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Skips a test that cannot run on this machine, or fails it when
// VARUNDO_REQUIRE_ALL=1 asks for every test to run, as tools/run-tests does.
#define VARUNDO_SKIP(why)                       \
  do {                                          \
    if (every_test_required()) FAIL() << (why); \
    GTEST_SKIP() << (why);                      \
  } while (false)
bool every_test_required();

// Lays out, under `dir`, the files a user namespace's reader takes from
// /proc: self/uid_map, self/gid_map and sys/kernel/overflowuid (nullptr:
// none), readable by everyone. Returns `dir`.
std::string make_proc(const std::string& dir, const std::string& uid_map,
                      const std::string& gid_map, const char* overflowuid);

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> list_directory(const std::string& path);

struct RunResult {
  int exit_status = -1;  // -1 unless the program exited normally
  std::string out;
  std::string err;
};

// Starts a program (argv[0] is its path) with exactly this environment, its
// standard output and error going to these files; returns its process id.
int start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path);
// The same with standard output going to an open descriptor.
int start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int out_fd, const std::string& err_path);
// Waits for a started program; returns its exit status, or -1 unless it exited.
int wait_for_exit(int pid);
// Waits for a started program; returns its status as waitpid gives it.
int wait_for_status(int pid);

// Waits for a started program to end, unless it falls asleep in the system
// call `number` (SYS_flock, say) first, where it would wait for ever, or a
// minute goes by: then it is killed. Returns "" and its status as waitpid
// gives it, or why it did not end.
std::string wait_unless_asleep_in(int pid, long number, int& status);

// Runs a program to its end, standard output and error captured.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// Runs the built tool with these arguments (after argv[0]).
RunResult run_varundo(const std::vector<std::string>& args, const std::vector<std::string>& env);
