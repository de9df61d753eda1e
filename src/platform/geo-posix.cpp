// The native user-location service. The location lives in one line of
// decimal text in $XDG_CONFIG_HOME/varundo/geoid (or ~/.config/varundo/geoid).
// It is replaced atomically: a reader, a crash or a failed write sees either
// the previous value or the new one, whole, and never a torn file.
//
// A run writes its new value to a temporary file beside the store, and holds
// a shared lock on the folder while that file exists. A run killed outright
// (SIGKILL, a crash) leaves its file behind, but the kernel drops its lock;
// so a run that takes the lock exclusively knows that no temporary in the
// folder belongs to a live run, and removes them all. Process ids would not
// tell that across PID namespaces sharing one home, and ages would guess.
#include "platform/geo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/geo-ids-posix.h"

namespace {

constexpr const char* kStoreFolder = "varundo";
constexpr const char* kStoreFile = "geoid";
constexpr const char* kTemporaryPrefix = ".geoid.";

// An empty result means there is nowhere to keep the location.
std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

// Whether a folder is the effective user's own. Another user's folder is
// refused: a run as root with another user's HOME (sudo -E, su without -)
// would otherwise leave root's files there and lock that user out.
bool is_own_folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// The config home, made 0700 when it is missing, but only in a folder that
// exists and is the user's own or root's (as /tmp is): a home that is not
// there is refused, not made, and nothing is made in another user's home.
bool make_config_home(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    std::string parent = path.substr(0, path.find_last_of('/', path.find_last_not_of('/')));
    struct stat parent_info;
    if (errno != ENOENT || stat(parent.empty() ? "/" : parent.c_str(), &parent_info) != 0 ||
        !S_ISDIR(parent_info.st_mode) ||
        (parent_info.st_uid != geteuid() && parent_info.st_uid != 0))
      return false;
    if ((mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) || stat(path.c_str(), &info) != 0)
      return false;
  }
  return is_own_folder(info);
}

// Opens the store's folder, made 0700 when it is missing; -1 when it cannot
// be had or is not the user's own.
int open_store_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int folder = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info;
  if (folder >= 0 && (fstat(folder, &info) != 0 || !is_own_folder(info))) {
    close(folder);
    return -1;
  }
  return folder;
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
// refuse anything planted under its name, a symbolic link included.
int create_temporary(int folder, char* name, std::size_t name_size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int length = std::snprintf(name, name_size, "%s%ld.%d", kTemporaryPrefix,
                               static_cast<long>(getpid()), attempt);
    if (length < 0 || static_cast<std::size_t>(length) >= name_size) return -1;
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the whole file under a temporary name, makes it durable, then renames
// it over the store (rename replaces a planted link rather than following it).
// Whatever happens, the temporary is gone when this returns.
bool replace_store(int folder, const char* text, std::size_t size) {
  char temporary[64];
  int fd = create_temporary(folder, temporary, sizeof temporary);
  if (fd < 0) return false;
  bool written = write_all(fd, text, size) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || renameat(folder, temporary, folder, kStoreFile) != 0) {
    unlinkat(folder, temporary, 0);
    return false;
  }
  return true;
}

// Removes the temporaries of runs that died, when no live run has one open.
void remove_dead_runs_temporaries(int folder) {
  if (flock(folder, LOCK_EX | LOCK_NB) != 0) return;  // a run is writing: next time
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries) {
    while (const dirent* entry = readdir(entries)) {
      if (std::strncmp(entry->d_name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) == 0)
        unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
  } else if (listing >= 0) {
    close(listing);
  }
  flock(folder, LOCK_UN);
}

}  // namespace

int SetUserGeoID(GEOID geo_id) {
  if (!is_known_geo_id(geo_id)) return 0;

  std::string home = config_home();
  if (home.empty() || !make_config_home(home)) return 0;
  int folder = open_store_folder(home + "/" + kStoreFolder);
  if (folder < 0) return 0;

  char text[16];
  int size = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(geo_id));

  // The lock may be long in coming (another process can hold the folder
  // exclusively), so it is taken before any signal is held: Ctrl-C or a
  // timeout ends a run that waits here, with nothing touched. Where locks
  // fail (on some network file systems) the clean-up fails too, and only it.
  while (flock(folder, LOCK_SH) != 0 && errno == EINTR) {
  }

  // From the temporary's creation until its rename is durable, Ctrl-C, a
  // hang-up or a kill waits, then ends the run as it would have.
  sigset_t held, previous;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
    sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &previous);
  bool stored = replace_store(folder, text, static_cast<std::size_t>(size));
  // Makes the rename itself survive a crash. Once the rename is done the new
  // value is the location, so a failure here is not a failed set: some file
  // systems refuse fsync on a folder, and the file's own data is synced.
  if (stored) fsync(folder);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  flock(folder, LOCK_UN);

  if (stored) remove_dead_runs_temporaries(folder);
  close(folder);
  return stored;
}
