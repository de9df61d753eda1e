/*
 * Gives the tests scratch directories, trees of entries with chosen owners, small file helpers,
 * and a way to start, watch and collect child programs. Both forms of start_program go through
 * spawn, which fixes the child's descriptors, signal state and environment; the process id it
 * returns must then go to a waiting function, which collects it once. run_program joins these
 * steps over a TempDir and reads the captured files back before that directory goes. Failing to
 * start or collect a child throws, while reading a file or directory that is absent gives an empty
 * result.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
// The tests make their own directories and files as under the usual umask,
// whatever the suite was started with (a build under umask 002, say), since
// the store refuses a directory on its way that others may write in; the
// store's own modes are tested under each umask where they matter.
[[maybe_unused]] const mode_t kUmaskTheSuiteWasStartedWith = umask(022);
}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, so it
  // needs the string's own buffer.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varundo-test.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so each file system call here takes an error_code, which is then
  // disregarded.
  std::error_code ignored;
  // Tests may leave directories without write permission; restore it so that
  // removal works when not running as root.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode is widened before the iterator advances, so that it can then enter a directory that
    // was closed. is_directory and permissions both follow links: without the second test, a link
    // to a directory outside the tree would have its target's mode changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

bool acts_for_other_users() {
  // Worked out on the first call and kept for the rest of the process, since it starts a program.
  // Run without an argument, the tool only writes its usage and exits 0, so the probe sets no
  // location.
  static const bool can = [] {
    if (geteuid() != 0) return false;
    TempDir probe;
    if (chown(probe.path().c_str(), kOtherUser, kOtherUser) != 0) return false;
    // The user the tests become must also reach the program, as the tests
    // start it: a build tree on a FUSE file system such as disorderfs's
    // keeps everyone but its owner out.
    return run_program(as_user({VARUNDO_BINARY}), {}).exit_status == 0;
  }();
  return can;
}

bool user_can_start_program(uid_t user) {
  // The shell runs after setpriv has changed the user, so its exec is checked against that user's
  // own rights. The path after the command string becomes $0, which spares it any quoting.
  return acts_for_other_users() &&
         run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                      "--regid=" + std::to_string(user), "--clear-groups", "/bin/sh", "-c",
                      "exec \"$0\"", VARUNDO_BINARY},
                     {})
                 .exit_status == 0;
}

std::vector<std::string> as_user(const std::vector<std::string>& argv) {
  // {VARUNDO_BINARY, "B0"} becomes setpriv --reuid=65534 --regid=65534 --clear-groups, then the
  // binary and B0.
  std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                                   "--regid=" + std::to_string(kUser), "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::string make_tree(const std::string& base, const std::vector<TreeEntry>& tree) {
  // mkdir makes one level only, so a parent must be listed before what it holds. The first failure
  // ends the work and leaves the earlier entries in place.
  for (const TreeEntry& entry : tree) {
    std::string path = base + "/" + entry.path;
    uid_t owner = entry.owner == 'u' ? kUser : entry.owner == 'o' ? kOtherUser : 0;
    std::string to = entry.to && entry.to[0] == '@' ? base + "/" + (entry.to + 1)
                     : entry.to                     ? entry.to
                                                    : "";
    // mkdir's mode is cut by the umask, so chmod sets the exact one: 0777 would come out as 0755
    // under umask 022.
    bool made = entry.to ? symlink(to.c_str(), path.c_str()) == 0
                         : mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), entry.mode) == 0;
    // lchown changes a link itself, not its target. kOwnersGroup is -1, which lchown would read as
    // "leave the group alone", so the owner's id is put in its place.
    if (!made ||
        lchown(path.c_str(), owner, entry.group == kOwnersGroup ? owner : entry.group) != 0)
      return "cannot make " + path;
  }
  return "";
}

std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info;
    if (lstat(it->path().c_str(), &info) != 0) continue;
    std::ostringstream entry;
    // std::oct comes after the owner, which stays decimal; the mode keeps its file type bits. A
    // 0755 directory "a" of kUser's reads "a 65534 40755".
    entry << it->path().lexically_relative(root).string() << " " << info.st_uid << " " << std::oct
          << info.st_mode;
    entries.push_back(entry.str());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool every_test_required() {
  const char* required = std::getenv("VARUNDO_REQUIRE_ALL");
  return required && std::string(required) == "1";
}

// access follows links, so a link whose target is gone counts as absent.
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields "", the same as an empty one.
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string make_proc(const std::string& dir, const std::string& uid_map,
                      const std::string& gid_map, const char* overflowuid) {
  std::filesystem::create_directories(dir + "/self");
  std::filesystem::create_directories(dir + "/sys/kernel");
  write_file(dir + "/self/uid_map", uid_map);
  write_file(dir + "/self/gid_map", gid_map);
  if (overflowuid) write_file(dir + "/sys/kernel/overflowuid", overflowuid);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  // The iterator visits what is under `dir` but not `dir` itself, which may be a 0700 TempDir.
  chmod(dir.c_str(), 0755);
  return dir;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Starts the program with standard input from /dev/null, output to out_fd
// (or to out_path, created, when out_fd is -1) and errors to err_path.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
          const std::string& out_path, const std::string& err_path) {
  // These arrays only borrow the strings of argv and env, which outlive the call; both must end in
  // a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added, so out_fd must not be 0: /dev/null has already taken that
  // place.
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The program starts as from a plain shell whatever this process inherited:
  // no signal blocked, and the ones the tests send or provoke at their defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // Ignored signals stay ignored across an exec, so clearing the mask alone would not be enough.
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
    sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. The throw waits until both
  // objects are destroyed.
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

int start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path) {
  return spawn(argv, env, -1, out_path, err_path);
}

int start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int out_fd, const std::string& err_path) {
  // The caller's own descriptor stays open; for a pipe, its write end must be closed before a
  // reader can see the end.
  return spawn(argv, env, out_fd, "", err_path);
}

int wait_for_status(int pid) {
  int status = 0;
  // Without WUNTRACED a stopped child does not count, so this blocks until it is continued and
  // ends.
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return status;
}

int wait_for_exit(int pid) {
  int status = wait_for_status(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

constexpr auto kLongestWait = std::chrono::minutes(1);

// The system call a program is asleep in: its number, -1 when it is running
// or not asleep, -2 when /proc cannot tell.
long asleep_in(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = read_file(proc + "/stat");
  std::istringstream syscall(read_file(proc + "/syscall"));
  // The program's name stands in parentheses and may itself contain ") ", so the last one is
  // sought. In "12 (a) b) S 1" the state is the S.
  std::size_t state = stat.rfind(") ");
  if (state == std::string::npos) return -2;
  long number = -1;
  // Only an interruptible sleep waits for ever; a disk read passes.
  if (stat[state + 2] != 'S' || !(syscall >> number)) return -1;
  return number;
}

}  // namespace

std::string wait_unless_asleep_in(int pid, long number, int& status) {
  auto give_up = std::chrono::steady_clock::now() + kLongestWait;
  for (;;) {
    // Tried before the sleep check, so a run that has ended is collected and not reported as
    // waiting.
    if (waitpid(pid, &status, WNOHANG) == pid) return "";
    long in = asleep_in(pid);
    std::string why = in == number ? "it waits in system call " + std::to_string(number)
                      : std::chrono::steady_clock::now() > give_up ? "it did not end for a minute"
                                                                   : "";
    if (!why.empty()) {
      // The killed child is still collected, which leaves no zombie and fills in `status` for the
      // caller.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return why;
    }
    sched_yield();
  }
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir capture;
  // Files, unlike pipes, cannot fill up and block a child whose output is read only after it ends.
  std::string out_path = capture.path() + "/out", err_path = capture.path() + "/err";
  RunResult result;
  result.exit_status = wait_for_exit(start_program(argv, env, out_path, err_path));
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

RunResult run_varundo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{VARUNDO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}
