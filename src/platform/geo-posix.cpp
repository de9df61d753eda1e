// The native user-location service. The location lives in one line of
// decimal text in $XDG_CONFIG_HOME/varundo/geoid (or ~/.config/varundo/geoid).
// It is replaced atomically: a reader, a crash or a failed write sees either
// the previous value or the new one, whole, and never a torn file.
//
// No other user can steer a run: the way to the store is walked and judged
// by the rule of path-rule-posix.cpp. Nor make it wait: the lock is a file
// that only the store's owner could ever have opened.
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "platform/geo-ids-posix.h"
#include "platform/path-rule-posix.h"

namespace {

constexpr const char* kStoreDirectory = "varundo";
constexpr const char* kStoreFile = "geoid";
constexpr const char* kLockFile = ".lock";
// Where a new lock file is made, by one run at a time, to replace one that
// others could open.
constexpr const char* kNewLockFile = ".lock.new";
constexpr const char* kTemporaryPrefix = ".geoid.";
// Each new try at the lock follows another run's replacing of it; this many
// means something else is wrong.
constexpr int kLockAttempts = 1000;

// The signals that end a run waiting for the lock, and that are blocked from
// the temporary's creation until its rename is durable. (SIGPIPE and SIGXFSZ
// are ignored from start-up: a write past a limit fails like any other.)
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

// The configuration directory, and $HOME when it is absolute; false when
// there is nowhere to keep the location.
bool find_config_home(std::string& config, std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home_variable = std::getenv("HOME");
  if (home_variable && home_variable[0] == '/') home = home_variable;
  if (xdg && xdg[0] == '/')
    config = xdg;
  else if (!home.empty())
    config = home + "/.config";
  return !config.empty();
}

constexpr int kAgain = -2;

// Opens a lock file by name, made 0600 when it is missing: -1 unless it is
// the user's own regular file with no other name, and kAgain when another
// run replaced it or removed it meanwhile, which leaves it no name at all.
// (O_NONBLOCK: a FIFO planted under the name must not hold the open.)
int open_lock_file(const Walk& walk, int directory, const char* name, mode_t& mode) {
  int fd = openat(directory, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOENT ? kAgain : -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1 ||
      info.st_uid != walk.user) {
    close(fd);
    return -1;
  }
  if (info.st_nlink == 0) {
    close(fd);
    return kAgain;
  }
  mode = info.st_mode & 07777;
  return fd;
}

// Waits for a lock; false where locks fail (on some network file systems),
// which leaves the run unlocked and fails only the clean-up.
bool wait_for_lock(int fd, int operation) {
  while (flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Puts a new lock file in place of `old`, which others could open, and which
// one of them may hold for as long as it likes; returns the lock this run
// holds (closing `old` unless it is that one), -1, or kAgain to start over.
// One run at a time replaces it, the one that holds .lock.new exclusively;
// the others wait for that run and start over. Runs that are writing hold
// the old lock shared, so it is replaced only when no one holds it or
// someone holds it exclusively, which no run does to a lock that others
// could open: it is another user. While runs are writing under it, this
// run writes under it too, and a later run replaces it.
int replace_lock(const Walk& walk, int directory, int old, bool& owner_only) {
  mode_t mode = 0;
  int fresh = open_lock_file(walk, directory, kNewLockFile, mode);
  if (fresh < 0 || mode != 0600) {
    if (fresh >= 0) close(fresh);
    close(old);
    return fresh == kAgain ? kAgain : -1;
  }
  if (flock(fresh, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      // No locks here: no one can hold the old one either.
      unlinkat(directory, kNewLockFile, 0);
      close(fresh);
      return old;
    }
    close(old);
    wait_for_lock(fresh, LOCK_SH);
    close(fresh);
    return kAgain;
  }
  struct stat named, held;
  bool still_named = fstatat(directory, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                     fstat(old, &held) == 0 && named.st_dev == held.st_dev &&
                     named.st_ino == held.st_ino;
  bool no_one_writes =
      still_named && (flock(old, LOCK_EX | LOCK_NB) == 0 || flock(old, LOCK_SH | LOCK_NB) != 0);
  if (no_one_writes && renameat(directory, kNewLockFile, directory, kLockFile) == 0) {
    close(old);
    wait_for_lock(fresh, LOCK_SH);  // the runs waiting for .lock.new go on
    owner_only = true;
    return fresh;
  }
  unlinkat(directory, kNewLockFile, 0);
  close(fresh);
  if (still_named && !no_one_writes) return old;  // held shared, as the writing runs hold it
  close(old);
  return still_named ? -1 : kAgain;
}

// Takes the store's lock, shared, waiting for it as long as another run of
// the user's holds it exclusively: the file .lock, which only its owner can
// open, or a new one in its place when its mode let others open it. (A mode
// set back to 0600 closes no descriptor that another user opened before.)
// `owner_only`: the lock held is a file that only the user could ever open,
// which the clean-up may then take exclusively.
int take_lock(const Walk& walk, int directory, bool& owner_only) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    mode_t mode = 0;
    int lock = open_lock_file(walk, directory, kLockFile, mode);
    if (lock == kAgain) continue;
    if (lock < 0) return -1;
    if (mode == 0600) {
      owner_only = wait_for_lock(lock, LOCK_SH);
      return lock;
    }
    int held = replace_lock(walk, directory, lock, owner_only);
    if (held != kAgain) return held;
  }
  return -1;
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
// clean-up. Should the kernel give no random number, the clock's
// nanoseconds stand in, which dead runs' names are as unlikely to hold.
int create_temporary(int directory, pid_t pid, char* name, std::size_t name_size) {
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
             static_cast<unsigned long long>(now.tv_nsec);
  }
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

// Sets the location in the store's directory, under the lock.
bool store_in(const Walk& walk, int directory, GEOID geo_id) {
  char text[16];
  int size = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(geo_id));

  // The lock may be long in coming (another run of this user can hold it
  // exclusively), so it is waited for with the ending signals free, even
  // when the caller started the run with them blocked (blocking asks only
  // that they wait, and here they would wait past the set): Ctrl-C or a
  // timeout, or one already pending, ends a run that waits here, with the
  // location untouched.
  pid_t pid = getpid();
  struct sigaction previous_actions[std::size(kEndingSignals)];
  if (pid == 1) handle_ending_signals_as_pid_1(previous_actions);
  sigset_t ending, callers_mask;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) sigaddset(&ending, signal);
  sigprocmask(SIG_UNBLOCK, &ending, &callers_mask);
  bool owner_only = false;
  int lock = take_lock(walk, directory, owner_only);

  // From the temporary's creation until its rename is durable, Ctrl-C, a
  // hang-up or a kill is blocked, then ends the run as it would have (or
  // waits on, if the caller had it blocked).
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  bool stored = lock >= 0 && replace_store(directory, pid, text, static_cast<std::size_t>(size));
  // Makes the rename itself survive a crash. Once the rename is done the new
  // value is the location, so a failure here is not a failed set: some file
  // systems refuse fsync on a directory, and the file's own data is synced.
  if (stored) fsync(directory);
  sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
  if (pid == 1) restore_signal_actions(previous_actions);

  if (stored && owner_only)
    remove_dead_runs_temporaries_and_close(directory, lock);
  else
    close(directory);
  if (lock >= 0) close(lock);
  return stored;
}

}  // namespace

int SetUserGeoID(GEOID geo_id) {
  if (!is_known_geo_id(geo_id)) return 0;
  std::string config, home;
  if (!find_config_home(config, home)) return 0;

  // The modes are the store's own: directories 0700, files 0600.
  mode_t previous_umask = umask(077);
  Walk walk{geteuid()};
  int config_home = open_config_home(walk, config, home);
  int directory =
      config_home >= 0 ? open_users_directory(walk, config_home, kStoreDirectory, O_RDONLY) : -1;
  if (config_home >= 0) close(config_home);
  bool stored = directory >= 0 && store_in(walk, directory, geo_id);
  umask(previous_umask);
  return stored;
}
