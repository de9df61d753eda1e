// The native user-location service. The location lives in one line of
// decimal text in $XDG_CONFIG_HOME/varundo/geoid (or ~/.config/varundo/geoid).
// It is replaced atomically: a reader, a crash or a failed write sees either
// the previous value or the new one, whole, and never a torn file.
//
// No other user can steer a run or make it wait. The path is walked from /
// one component at a time, each step taken from the directory opened before
// it. Every directory on the way, a link's target included, must belong to
// root or to this user and be writable by no one else (a sticky directory of
// root's, such as /tmp, aside), as OpenSSH's StrictModes has it; a symbolic
// link is followed only when it belongs to this user or to root. Every check
// is made on a directory as opened. The lock is a file that only the store's
// owner can open.
//
// A run writes its new value to a temporary file beside the store, and holds
// a shared lock on the lock file while that file exists. A run killed
// outright (SIGKILL, a crash) leaves its file behind, but the kernel drops
// its lock; so a run that takes the lock exclusively knows that no temporary
// in the directory belongs to a live run, and removes them. Process ids
// would not tell that across PID namespaces sharing one home, and ages would
// guess.
#include "platform/geo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/geo-ids-posix.h"

namespace {

constexpr const char* kStoreDirectory = "varundo";
constexpr const char* kStoreFile = "geoid";
constexpr const char* kLockFile = ".lock";
constexpr const char* kTemporaryPrefix = ".geoid.";
// As many as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The signals that end a run waiting for the lock, and that are blocked from
// the temporary's creation until its rename is durable. (SIGPIPE and SIGXFSZ
// are ignored from start-up: a write past a limit fails like any other.)
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

// What one set walks with: whose links and directories it takes, and how
// many more links it may follow.
struct Walk {
  uid_t user;
  int links_left;
};

// An empty result means there is nowhere to keep the location.
std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

// Closes a descriptor that a failure leaves behind, keeping the failure's errno.
int close_and_fail(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Whether the walk may pass through a directory, as OpenSSH's StrictModes
// decides: it belongs to root or to this user, and no one else may write in
// it, unless it is a sticky directory of root's (/tmp), where no one may
// rename or remove another's entries. `users_own`: the directory must be this
// user's, not root's.
bool is_safe_directory(const Walk& walk, int fd, bool users_own) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  bool owner = info.st_uid == walk.user || (!users_own && info.st_uid == 0);
  bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool sticky_roots = (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
  if (S_ISDIR(info.st_mode) && owner && (!others_write || sticky_roots)) return true;
  errno = EPERM;
  return false;
}

// Opens the directory at `path`, absolute or relative to the directory `at`,
// one component at a time, each looked up from the directory opened before
// it and checked as opened: the last with `flags` (O_RDONLY to use it), the
// ones before it with O_PATH. `users_own`: the last must be this user's own.
// A symbolic link on the way is followed only when it belongs to this user
// or to root. (The kernel's protected_symlinks asks less, and only in a
// sticky directory that others may write in: there a link is followed when
// it belongs to the follower or to the directory's owner.) Its target takes
// its place in what is left of the path, and is walked and checked in turn.
// A component that is missing fails with ENOENT, a directory refused with
// EPERM.
int open_path(Walk& walk, int at, std::string path, int flags, bool users_own) {
  int directory = at;
  bool from_root = !path.empty() && path[0] == '/';
  for (;;) {
    if (from_root) {
      // From /, itself checked as any directory on the way.
      from_root = false;
      if (directory != at) close(directory);
      directory = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (directory < 0) return -1;
      if (!is_safe_directory(walk, directory, false)) return close_and_fail(directory);
    }
    std::size_t start = std::min(path.find_first_not_of('/'), path.size());
    std::size_t end = std::min(path.find('/', start), path.size());
    bool last = path.find_first_not_of('/', end) == std::string::npos;
    std::string name = start == end ? "." : path.substr(start, end - start);
    path.erase(0, end);

    int opened = openat(directory, name.c_str(),
                        (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && errno == ENOTDIR) {
      // Not a directory: perhaps a link, to be followed.
      int link = openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat info;
      char target[PATH_MAX];
      ssize_t length = -1;
      if (link >= 0 && fstat(link, &info) == 0 && S_ISLNK(info.st_mode) &&
          (info.st_uid == walk.user || info.st_uid == 0) && walk.links_left-- > 0)
        length = readlinkat(link, "", target, sizeof target);
      if (link >= 0) close(link);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        path.insert(0, std::string(target, static_cast<std::size_t>(length)) + "/");
        from_root = target[0] == '/';
        continue;
      }
      errno = ENOTDIR;
    }
    if (opened >= 0 && !is_safe_directory(walk, opened, last && users_own))
      opened = close_and_fail(opened);
    if (directory != at) {
      if (opened < 0) return close_and_fail(directory);
      close(directory);
    }
    if (opened < 0 || last) return opened;
    directory = opened;
  }
}

// Makes a missing directory; true also when another run made it first, since
// runs that start together in a new home each find it missing.
bool make_directory(int parent, const char* name) {
  return mkdirat(parent, name, 0700) == 0 || errno == EEXIST;
}

// Opens the config home, made 0700 when it is missing: a home that is not
// there is refused, not made, and the directory it goes in has passed the
// walk's checks, so nothing is made in another user's directory. -1 unless
// it is the user's own.
int open_config_home(Walk& walk, const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  std::size_t slash = end == std::string::npos ? 0 : path.rfind('/', end);
  std::string name = end == std::string::npos ? "." : path.substr(slash + 1, end - slash);
  int parent = open_path(walk, AT_FDCWD, path.substr(0, slash + 1), O_PATH, false);
  if (parent < 0) return -1;
  int home = open_path(walk, parent, name, O_PATH, true);
  if (home < 0 && errno == ENOENT && make_directory(parent, name.c_str()))
    home = open_path(walk, parent, name, O_PATH, true);
  close(parent);
  return home;
}

// Opens the store's directory, made 0700 when it is missing; -1 when it
// cannot be had or is not the user's own.
int open_store_directory(Walk& walk, int home) {
  int fd = open_path(walk, home, kStoreDirectory, O_RDONLY, true);
  if (fd < 0 && errno == ENOENT && make_directory(home, kStoreDirectory))
    fd = open_path(walk, home, kStoreDirectory, O_RDONLY, true);
  return fd;
}

// The lock is a file of its own, 0600: anyone allowed to open the directory
// could lock that, and hold every run. Only the user's own regular file with
// no other name is taken, so that making it 0600 again changes no other
// file's mode. (O_NONBLOCK: a FIFO planted under the name must not hold the
// open.)
int open_lock(const Walk& walk, int directory) {
  int fd =
      openat(directory, kLockFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat info;
  if (fd >= 0 &&
      (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
       info.st_uid != walk.user || ((info.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)))
    return close_and_fail(fd);
  return fd;
}

// As PID 1 of a PID namespace (a container without an init), the kernel
// drops every signal whose action is the default: a run waiting for the lock
// would outlive Ctrl-C and a timeout, and a signal blocked while the
// temporary exists would be dropped once free. A handler, from the wait until
// the signals are free again, ends the run instead, with the status a shell
// gives a run ended by that signal.
void end_run(int signal) { _exit(128 + signal); }

void handle_ending_signals_as_pid_1(struct sigaction (&previous)[std::size(kEndingSignals)]) {
  struct sigaction ending {};
  ending.sa_handler = end_run;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &previous[i]);
    // A signal that the caller ignores (nohup) stays ignored.
    if (previous[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &ending, nullptr);
  }
}

void restore_signal_actions(const struct sigaction (&previous)[std::size(kEndingSignals)]) {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (previous[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &previous[i], nullptr);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Creates a temporary file no one else can have opened; O_EXCL and O_NOFOLLOW
// refuse anything planted under its name, a symbolic link included. The
// name's last part is random, as mkstemp's is: the process id alone repeats
// (every run as PID 1 has 1), and dead runs' files keep their names until a
// clean-up. (Should the kernel give no random number, the attempts count
// from 0.)
int create_temporary(int directory, pid_t pid, char* name, std::size_t name_size) {
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  random >>= 1;  // room for the attempts
  for (unsigned long long attempt = 0; attempt < 100; ++attempt) {
    int length = std::snprintf(name, name_size, "%s%ld.%llu", kTemporaryPrefix,
                               static_cast<long>(pid), random + attempt);
    if (length < 0 || static_cast<std::size_t>(length) >= name_size) return -1;
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the whole file under a temporary name, makes it durable, then renames
// it over the store (rename replaces a planted link rather than following it).
// Whatever happens, the temporary is gone when this returns.
bool replace_store(int directory, pid_t pid, const char* text, std::size_t size) {
  char temporary[64];
  int fd = create_temporary(directory, pid, temporary, sizeof temporary);
  if (fd < 0) return false;
  bool written = write_all(fd, text, size) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || renameat(directory, temporary, directory, kStoreFile) != 0) {
    unlinkat(directory, temporary, 0);
    return false;
  }
  return true;
}

// Whether a name is one that create_temporary makes: .geoid.<pid>.<n>.
bool is_temporary_name(const char* name) {
  if (std::strncmp(name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) != 0) return false;
  const char* pid = name + std::strlen(kTemporaryPrefix);
  std::size_t pid_digits = std::strspn(pid, "0123456789");
  if (pid_digits == 0 || pid[pid_digits] != '.') return false;
  const char* attempt = pid + pid_digits + 1;
  std::size_t attempt_digits = std::strspn(attempt, "0123456789");
  return attempt_digits > 0 && attempt[attempt_digits] == '\0';
}

bool is_regular_file(int directory, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat info;
  return fstatat(directory, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Removes the temporaries of runs that died, when no live run has one open,
// and then closes the directory. Only regular files with the temporaries'
// names go: anything else a user keeps there stays.
void remove_dead_runs_temporaries_and_close(int directory, int lock) {
  // A run is writing: next time. (Whether or not this converts the shared
  // lock, closing the lock file ends it.)
  DIR* entries = flock(lock, LOCK_EX | LOCK_NB) == 0 ? fdopendir(directory) : nullptr;
  if (!entries) {
    close(directory);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    if (is_temporary_name(entry->d_name) && is_regular_file(directory, *entry))
      unlinkat(directory, entry->d_name, 0);
  }
  closedir(entries);
}

}  // namespace

int SetUserGeoID(GEOID geo_id) {
  if (!is_known_geo_id(geo_id)) return 0;
  std::string path = config_home();
  if (path.empty()) return 0;

  // The modes are the store's own: directories 0700, files 0600.
  mode_t previous_umask = umask(077);
  Walk walk{geteuid(), kMaxLinks};
  int home = open_config_home(walk, path);
  int directory = home >= 0 ? open_store_directory(walk, home) : -1;
  if (home >= 0) close(home);
  int lock = directory >= 0 ? open_lock(walk, directory) : -1;
  if (lock < 0) {
    if (directory >= 0) close(directory);
    umask(previous_umask);
    return 0;
  }

  char text[16];
  int size = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(geo_id));

  // The lock may be long in coming (another run of this user can hold it
  // exclusively), so it is waited for with the ending signals free, even
  // when the caller started the run with them blocked (blocking asks only
  // that they wait, and here they would wait past the set): Ctrl-C or a
  // timeout, or one already pending, ends a run that waits here, with the
  // location untouched. Where locks fail (on some network file systems) the
  // clean-up fails too, and only it.
  pid_t pid = getpid();
  struct sigaction previous_actions[std::size(kEndingSignals)];
  if (pid == 1) handle_ending_signals_as_pid_1(previous_actions);
  sigset_t ending, callers_mask;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) sigaddset(&ending, signal);
  sigprocmask(SIG_UNBLOCK, &ending, &callers_mask);
  while (flock(lock, LOCK_SH) != 0 && errno == EINTR) {
  }

  // From the temporary's creation until its rename is durable, Ctrl-C, a
  // hang-up or a kill is blocked, then ends the run as it would have (or
  // waits on, if the caller had it blocked).
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  bool stored = replace_store(directory, pid, text, static_cast<std::size_t>(size));
  // Makes the rename itself survive a crash. Once the rename is done the new
  // value is the location, so a failure here is not a failed set: some file
  // systems refuse fsync on a directory, and the file's own data is synced.
  if (stored) fsync(directory);
  sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
  if (pid == 1) restore_signal_actions(previous_actions);

  if (stored)
    remove_dead_runs_temporaries_and_close(directory, lock);
  else
    close(directory);
  close(lock);
  umask(previous_umask);
  return stored;
}
