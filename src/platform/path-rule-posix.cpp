// The rule: whoever else may rename an entry in a directory on the way could
// put another directory, or a link of the user's own, in its place and lead
// the run elsewhere. So every directory that the walk judges belongs to root
// or to the user, and no one else may write in it: not others, not a group
// with anyone but the user in it (a per-user group under umask 002, as
// Debian gives each new user, is the user alone), not a user or group that
// an ACL names; a sticky directory of root's, such as /tmp, where no one
// renames another's entries, aside. A symbolic link is followed only when
// it belongs to the user, to root, or to the owner of the directory that
// holds it, who could put a directory in its place anyway (the kernel's
// protected_symlinks rule). Owners are judged as the accounts they are, in
// a user namespace too (id-space-posix.h). Groups are judged from the
// account list the system shows (a chroot's or a rootful container's own, as
// OpenSSH's StrictModes does), and only outside user namespaces: inside
// one, no group counts as the user's alone. Whatever cannot be read to
// judge them (the account list, the maps, an ACL) refuses.
//
// When the configuration directory lies under the user's home, the judging
// starts at the home: the directories above it are the system's, and seen
// from a user namespace they belong to an owner the namespace cannot name.
// They are still walked one from another, and their links judged. A link's
// absolute target under the home is judged from the home in the same way.
// Every check is made on a directory or link as opened, and the next name
// looked up from it, so a swap elsewhere on the path leads nowhere.
#include "platform/path-rule-posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

// Which directories a walk judges: none (the way to the home; links are
// always judged), all, or all and the last as the user's own.
enum class Judge { kLinksOnly, kEvery, kEveryAndLastUsersOwn };

int close_and_fail(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// The kernel shows every owner outside a user namespace's map as the
// overflow id, 65534 unless kernel.overflowuid is changed. A user of that id
// (nobody) cannot tell its own directories there from theirs; for any other
// user this check reads no map.
constexpr uid_t kOverflowId = 65534;

// Whether the owner that stat or an ACL showed is the user.
bool is_the_user(Walk& walk, uid_t shown) {
  if (shown != walk.user) return false;
  return walk.user != kOverflowId ||
         (read_id_space(walk.ids) && walk.ids.users.names_one_owner(shown));
}

// Whether, in the account list, no one but `user` is in `group`: no other
// account has it as its primary group, and its member list names no one
// else. A group with no one in it is refused (such groups are for programs
// that run setgid), and so is one the list cannot be read for to its end
// (getpwent gives NULL for an error too; at the end it leaves errno 0, or
// ENOENT, as some name services do).
bool listed_as_private(uid_t user, gid_t group) {
  const struct group* entry = getgrgid(group);
  const struct passwd* account = entry ? getpwuid(user) : nullptr;
  if (!account) return false;
  const std::string name = account->pw_name;
  bool in_it = account->pw_gid == group;
  for (char* const* member = entry->gr_mem; *member; ++member) {
    if (name != *member) return false;
    in_it = true;
  }
  bool read_to_end = false;
  setpwent();
  while (in_it) {
    errno = 0;
    const struct passwd* other = getpwent();
    if (!other) {
      read_to_end = errno == 0 || errno == ENOENT;
      break;
    }
    if (other->pw_gid == group && other->pw_uid != user) in_it = false;
  }
  endpwent();
  return in_it && read_to_end;
}

// Whether no one but the user is in the group that stat or an ACL showed.
// Inside a user namespace nothing tells how deep it is, nor whose ids the
// account list names (a container's own, or the system's under unshare -r),
// so who else is in a group cannot be told there: none counts.
bool is_private_group(Walk& walk, gid_t shown) {
  return read_id_space(walk.ids) && walk.ids.initial && listed_as_private(walk.user, shown);
}

// A directory's access ACL as the kernel gives it in the extended attribute
// system.posix_acl_access: a version, then entries of a tag, permissions
// and, for a named user or group, its id, all little-endian.
constexpr const char* kAclName = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclOwner = 0x01, kAclNamedUser = 0x02, kAclOwningGroup = 0x04,
                        kAclNamedGroup = 0x08, kAclMask = 0x10, kAclWrite = 0x02;
constexpr std::size_t kAclHeaderSize = 4, kAclEntrySize = 8;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Reads the access ACL of the directory open at `fd`, an O_PATH descriptor,
// which fgetxattr refuses: through its name in /proc/self/fd, which needs
// no right to read the directory. Asks its size when it outgrows the first
// buffer. 0, or the error (ENODATA: none).
int read_access_acl(int fd, std::vector<unsigned char>& acl) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  acl.resize(kAclHeaderSize + 32 * kAclEntrySize);
  ssize_t size = getxattr(path.c_str(), kAclName, acl.data(), acl.size());
  if (size < 0 && errno == ERANGE) {
    ssize_t needed = getxattr(path.c_str(), kAclName, nullptr, 0);
    if (needed > 0) {
      acl.resize(static_cast<std::size_t>(needed));
      size = getxattr(path.c_str(), kAclName, acl.data(), acl.size());
    }
  }
  int error = size < 0 ? errno : 0;
  acl.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return error;
}

// Whether no one but the user may write in the directory open at `fd`,
// whose group bits show write, as the kernel decides it. Without an ACL the
// bits are the owning group's, which must be the user's alone. With one
// they are its mask, and each entry that gives write counts: the owning
// group's own, a named user (the user, or root, who may write anyway) and a
// named group (the user's alone); one that gives others only search changes
// nothing. An ACL that cannot be read refuses.
bool only_the_user_writes(Walk& walk, int fd, gid_t owning_group) {
  std::vector<unsigned char> acl;
  int error = read_access_acl(fd, acl);
  // No ACL, or a file system without them: the mode bits say it all.
  if (error == ENODATA || error == ENOTSUP) return is_private_group(walk, owning_group);
  if (error != 0 || acl.size() < kAclHeaderSize ||
      (acl.size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      little_endian(acl.data(), 4) != kAclVersion)
    return false;
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    std::uint32_t tag = little_endian(&acl[at], 2), permissions = little_endian(&acl[at + 2], 2);
    std::uint32_t id = little_endian(&acl[at + 4], 4);
    if ((permissions & kAclWrite) == 0 || tag == kAclOwner || tag == kAclMask) continue;
    bool users_alone = tag == kAclOwningGroup ? is_private_group(walk, owning_group)
                       : tag == kAclNamedUser ? id == 0 || is_the_user(walk, id)
                                              : tag == kAclNamedGroup && is_private_group(walk, id);
    if (!users_alone) return false;  // others, or a tag this rule does not know
  }
  return true;
}

// Whether the walk may pass through the directory open at `fd`.
// `users_own`: it must be the user's, not root's.
bool is_safe_directory(Walk& walk, int fd, bool users_own) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  bool owner = is_the_user(walk, info.st_uid) || (!users_own && info.st_uid == 0);
  bool sticky_roots = (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
  // The groups and the ACL are looked up only for a group-writable directory.
  bool written_by_others =
      (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && !sticky_roots && owner &&
                                        !only_the_user_writes(walk, fd, info.st_gid));
  if (S_ISDIR(info.st_mode) && owner && (sticky_roots || !written_by_others)) return true;
  errno = EPERM;
  return false;
}

// Whether the walk follows a link of `owner` in the directory open at
// `directory`: the user's, root's, or the directory owner's, who could put
// a directory in its place anyway. An owner outside a user namespace's map
// is no one, never the same as another; such a link is followed only where
// no one but the directory's owner, whoever that is, may add to it: root's
// /home -> var/home seen from a container, never another's link in /tmp.
bool follows_link_of(Walk& walk, int directory, uid_t owner) {
  if (is_the_user(walk, owner) || owner == 0) return true;
  struct stat holder;
  if (fstat(directory, &holder) != 0 || holder.st_uid != owner) return false;
  return (read_id_space(walk.ids) && walk.ids.users.names_one_owner(owner)) ||
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The path relative to `home` when `path`, absolute, lies under it ("" for
// the home itself); false otherwise.
bool under_home(const std::string& path, const std::string& home, std::string& relative);

int open_path(Walk& walk, int at, std::string path, int flags, Judge judge);

// Opens the home as the limit of the judging: the way to it is the
// system's, and only its links are judged; the home itself is, as opened.
// (open_path calls this back for a link into the home, one level deep: a
// walk that judges links only never does.)
int open_home(Walk& walk, bool users_own) {  // NOLINT(misc-no-recursion)
  int home = open_path(walk, AT_FDCWD, walk.home, O_PATH, Judge::kLinksOnly);
  if (home >= 0 && !is_safe_directory(walk, home, users_own)) return close_and_fail(home);
  return home;
}

// Opens the directory at `path`, absolute or relative to the directory `at`,
// one component at a time, each looked up from the directory opened before
// it: the last with `flags` (O_RDONLY to use it), the ones before it with
// O_PATH. A symbolic link on the way is followed only when the rule lets
// it; its target takes its place in what is left of the path, and is
// walked and judged in turn: from / when it is absolute, or from the home
// when it lies under the home.
int open_path(Walk& walk, int at, std::string path, int flags,  // NOLINT(misc-no-recursion)
              Judge judge) {
  int directory = at;
  bool from_root = !path.empty() && path[0] == '/';
  for (;;) {
    std::string below_home;
    if (from_root && judge != Judge::kLinksOnly && under_home(path, walk.home, below_home)) {
      from_root = false;
      if (directory != at) close(directory);
      directory = open_home(walk, false);
      if (directory < 0) return -1;
      path = below_home + "/";
    } else if (from_root) {
      from_root = false;
      if (directory != at) close(directory);
      directory = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (directory < 0) return -1;
      if (judge != Judge::kLinksOnly && !is_safe_directory(walk, directory, false))
        return close_and_fail(directory);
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
          follows_link_of(walk, directory, info.st_uid) && walk.links_left-- > 0)
        length = readlinkat(link, "", target, sizeof target);
      if (link >= 0) close(link);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        path.insert(0, std::string(target, static_cast<std::size_t>(length)) + "/");
        from_root = target[0] == '/';
        continue;
      }
      errno = ENOTDIR;
    }
    if (opened >= 0 && judge != Judge::kLinksOnly &&
        !is_safe_directory(walk, opened, last && judge == Judge::kEveryAndLastUsersOwn))
      opened = close_and_fail(opened);
    if (directory != at) {
      if (opened < 0) return close_and_fail(directory);
      close(directory);
    }
    if (opened < 0 || last) return opened;
    directory = opened;
  }
}

// The names of a path, empty ones and "." left out.
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

// Joins names into a relative path.
std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
  std::string path;
  for (auto name = begin; name != end; ++name) path += (path.empty() ? "" : "/") + *name;
  return path;
}

bool under_home(const std::string& path, const std::string& home, std::string& relative) {
  std::vector<std::string> names = names_of(path), home_names = names_of(home);
  if (home.empty() || home[0] != '/' || path.empty() || path[0] != '/' ||
      names.size() < home_names.size() ||
      !std::equal(home_names.begin(), home_names.end(), names.begin()))
    return false;
  relative = joined(names.begin() + static_cast<long>(home_names.size()), names.end());
  return true;
}

}  // namespace

int open_users_directory(Walk& walk, int parent, const std::string& name, int flags) {
  int fd = open_path(walk, parent, name, flags, Judge::kEveryAndLastUsersOwn);
  // Runs that start together in a new home each find it missing.
  if (fd < 0 && errno == ENOENT && (mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST))
    fd = open_path(walk, parent, name, flags, Judge::kEveryAndLastUsersOwn);
  return fd;
}

int open_config_home(Walk& walk, const std::string& config, const std::string& home) {
  // Under the home, as the names go: the home's names and then more. (A
  // ".." among the more is judged as it is walked, as every name below the
  // home is.)
  walk.home = !home.empty() && home[0] == '/' ? home : "";
  std::string relative;
  bool in_home = under_home(config, walk.home, relative);
  if (!in_home) relative = config;
  std::vector<std::string> names = names_of(relative);

  // The limit where the judging starts: the home, or /.
  bool config_is_limit = names.empty();
  int limit;
  if (in_home) {
    limit = open_home(walk, config_is_limit);
  } else {
    limit = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (limit >= 0 && !is_safe_directory(walk, limit, config_is_limit))
      limit = close_and_fail(limit);
  }
  if (limit < 0 || config_is_limit) return limit;

  // The configuration directory's parent, then the directory itself. A home
  // that is not there is refused, never made, and nothing is made in a
  // directory that has not passed the rule.
  std::string between = joined(names.begin(), names.end() - 1);
  int parent = between.empty() ? limit : open_path(walk, limit, between, O_PATH, Judge::kEvery);
  if (parent != limit) close(limit);
  if (parent < 0) return -1;
  int fd = open_users_directory(walk, parent, names.back(), O_PATH);
  int error = errno;
  close(parent);
  errno = error;
  return fd;
}
