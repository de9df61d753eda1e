// The native user-location service. The location lives in one line of
// decimal text in $XDG_CONFIG_HOME/varundo/geoid (or ~/.config/varundo/geoid).
// It is replaced whole: a run writes the new value to a temporary file beside
// it, makes that durable and renames it over the store, so a reader, a crash
// or a failed write sees the previous value or the new one, never a torn file.
// Runs that set at once each rename their own temporary, and the last wins.
//
// No other user can steer a run: the way to the store is walked and judged
// by the rule of path-rule-posix.cpp. And no run waits for another: each
// holds a lock on its own temporary, taken without waiting, until it has
// renamed it. A run killed outright leaves its temporary, and the kernel
// drops its lock; the clean-up after a set removes only temporaries whose
// lock it gets without waiting, so never a live run's. (Process ids would
// not tell that across PID namespaces sharing one home, and ages would guess.)
#include "platform/geo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/geo-ids-posix.h"
#include "platform/path-rule-posix.h"

namespace {

constexpr const char* kStoreDirectory = "varundo";
constexpr const char* kStoreFile = "geoid";
constexpr const char* kTemporaryPrefix = ".geoid.";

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

// Whether `name` in `directory` still leads to the file open at `fd`: a
// clean-up may have removed that file between its open and its lock.
bool still_named(int directory, const char* name, int fd) {
  struct stat named, held;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Creates the run's temporary, locked, under a name no one else can have
// opened: O_EXCL and O_NOFOLLOW refuse anything planted there, a symbolic
// link included. The name's last part is random, as mkstemp's is: the
// process id alone repeats (every run as PID 1 has 1), and dead runs' files
// keep their names until a clean-up. Should the kernel give no random
// number, the clock's nanoseconds stand in. Where locks do not work (some
// network file systems) the file is used unlocked, and no clean-up there
// can lock it either.
int create_temporary(int directory, char* name, std::size_t name_size) {
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
             static_cast<unsigned long long>(now.tv_nsec);
  }
  random >>= 1;  // room for the attempts
  long pid = getpid();
  for (unsigned long long attempt = 0; attempt < 100; ++attempt) {
    int length =
        std::snprintf(name, name_size, "%s%ld.%llu", kTemporaryPrefix, pid, random + attempt);
    if (length < 0 || static_cast<std::size_t>(length) >= name_size) return -1;
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
    if (fd < 0) continue;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if ((locked || errno != EWOULDBLOCK) && still_named(directory, name, fd)) return fd;
    close(fd);  // a clean-up took it: it removes the file
  }
  return -1;
}

// Writes the whole file under a temporary name, makes it durable, then renames
// it over the store (rename replaces a planted link rather than following it).
// The temporary stays locked until it is renamed; on failure it is removed.
bool replace_store(int directory, const char* text, std::size_t size) {
  char temporary[64];
  int fd = create_temporary(directory, temporary, sizeof temporary);
  if (fd < 0) return false;
  bool stored = write_all(fd, text, size) && fsync(fd) == 0 &&
                renameat(directory, temporary, directory, kStoreFile) == 0;
  if (!stored) unlinkat(directory, temporary, 0);
  // Makes the rename itself survive a crash. Once the rename is done the new
  // value is the location, so a failure here is not a failed set: some file
  // systems refuse fsync on a directory, and the file's own data is synced.
  if (stored) fsync(directory);
  close(fd);
  return stored;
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

// The listing's type, asked of the file system only where it gives none
// (DT_UNKNOWN, as some network and older ones do): no device, FIFO, socket
// or link found there is opened.
bool is_regular_file(int directory, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat info;
  return fstatat(directory, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Removes the temporary `name` when it is a dead run's: a regular file of
// the user's whose lock is free, and which the name still leads to once
// the lock is held (a live run's file is locked from before its name can be
// found; the lock is held through the removal, so no other clean-up judges
// the same file meanwhile). Only the user can put something else under the
// name after the listing: O_NOFOLLOW and O_NONBLOCK keep a link from being
// followed and a FIFO from holding the run, and the descriptor's type keeps
// them from being removed.
void remove_if_dead_runs(const Walk& walk, int directory, const char* name) {
  int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == walk.user &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(directory, name, fd))
    unlinkat(directory, name, 0);
  close(fd);
}

// Removes the temporaries of runs that died, and closes the directory.
// Only regular files with the temporaries' names go: anything else a user
// keeps there stays.
void remove_dead_runs_temporaries_and_close(const Walk& walk, int directory) {
  DIR* entries = fdopendir(directory);
  if (!entries) {
    close(directory);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    if (is_temporary_name(entry->d_name) && is_regular_file(directory, *entry))
      remove_if_dead_runs(walk, directory, entry->d_name);
  }
  closedir(entries);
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
  char text[16];
  int size = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(geo_id));
  bool stored = directory >= 0 && replace_store(directory, text, static_cast<std::size_t>(size));
  if (stored)
    remove_dead_runs_temporaries_and_close(walk, directory);
  else if (directory >= 0)
    close(directory);
  umask(previous_umask);
  return stored;
}
