// The native user-location service. The location lives in one line of
// decimal text in $XDG_CONFIG_HOME/varundo/geoid (or ~/.config/varundo/geoid).
// It is replaced atomically: a reader, a crash or a failed write sees either
// the previous value or the new one, whole, and never a torn file.
#include "platform/geo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/geo-ids-posix.h"

namespace {

constexpr const char* kStoreFolder = "varundo";
constexpr const char* kStoreFile = "geoid";

// An empty result means there is nowhere to keep the location.
std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

// Like mkdir -p, with 0700 for every folder it makes.
bool make_folders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    struct stat existing;
    if (mkdir(prefix.c_str(), 0700) != 0 &&
        (stat(prefix.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)))
      return false;
    if (end == std::string::npos) return true;
  }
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
    std::snprintf(name, name_size, ".%s.%ld.%d", kStoreFile, static_cast<long>(getpid()), attempt);
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the whole file under a temporary name, makes it durable, then renames
// it over the store (rename replaces a planted link rather than following it).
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
  // Without this the rename itself may not survive a crash.
  return fsync(folder) == 0;
}

}  // namespace

int SetUserGeoID(GEOID geo_id) {
  if (!is_known_geo_id(geo_id)) return 0;

  std::string home = config_home();
  if (home.empty()) return 0;
  std::string folder_path = home + "/" + kStoreFolder;
  if (!make_folders(folder_path)) return 0;
  int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;

  char text[16];
  int size = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(geo_id));
  bool stored = replace_store(folder, text, static_cast<std::size_t>(size));
  close(folder);
  return stored;
}
