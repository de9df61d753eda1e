// The rule for the way to the store, in process, for a user who is not this
// process's (kUser, while the suite runs as root), so that root's
// directories and the user's are told apart. The accounts and groups are
// the test's own: this program is linked with --wrap for getgrgid,
// getpwuid, setpwent, getpwent and endpwent, whose wrappers answer from
// the tables below, count the lookups, and can fail the list part way. A
// user namespace is the case's own maps, which the walk reads from files of
// the test's in place of /proc's; outside one, they are the first
// namespace's.
#include "platform/path-rule-posix.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Groups, by id: the user's own primary group; one that lists the user
// alone; one that lists another user too; the primary group of another
// account that lists the user; one with no one in it. 4444 is no group.
constexpr gid_t kUsersGroup = kUser, kListsTheUser = 4000, kShared = 4002, kLodgersGroup = 4001,
                kEmpty = 4003, kNoSuchGroup = 4444;

// An account as the wrappers below serve it. The gid is the primary group, which counts as
// membership even though no list in kGroups names the account for it.
struct Account {
  const char* name;
  uid_t uid;
  gid_t gid;
};
// The order matters, since getpwent gives the accounts from first to last. A list that fails after
// one account has given root and not yet lodger, the account whose primary group is kLodgersGroup.
const Account kAccounts[] = {{"root", 0, 0},
                             {"user", kUser, kUsersGroup},
                             {"other", kOtherUser, kOtherUser},
                             {"lodger", 4100, kLodgersGroup}};

// A group as getgrgid serves it. An account that has the group as its primary one need not be
// among the members, so this table alone does not tell who is in a group.
struct Group {
  const char* name;
  gid_t gid;
  // Account names, not ids, as gr_mem holds them. For kLodgersGroup they show the user alone; that
  // lodger belongs to it too is seen only by going through the accounts.
  std::vector<const char*> members;
};
// kNoSuchGroup is left out on purpose of the lookup: asking for 4444 runs through the whole table
// and ends in a null pointer.
const Group kGroups[] = {{"root", 0, {}},
                         {"user", kUsersGroup, {}},
                         {"other", kOtherUser, {}},
                         {"listed", kListsTheUser, {"user"}},
                         {"lodgers", kLodgersGroup, {"user"}},
                         {"shared", kShared, {"user", "other"}},
                         {"empty", kEmpty, {}}};

// Counts the calls of getgrgid, getpwuid and getpwent, including those that fail or find nothing;
// setpwent and endpwent do not count. The test sets it to 0 before each walk.
int lookups = 0;
// Where the account list stands, an index into kAccounts. setpwent puts it back to 0, and getpwent
// moves it on only when it gives an account.
std::size_t next_account = 0;
// getpwent fails with this error once it has given this many accounts, as
// a read of /etc/passwd or a name service may fail part way.
int list_error = 0;
// Has a meaning only while list_error is not 0. With 0 the first getpwent fails; with 1 it gives
// root and then fails; with the size of kAccounts it gives them all, and the error comes where the
// plain end would.
std::size_t list_fails_after = 0;
// getgrgid fails with this error, when not 0.
int group_error = 0;

// Fills the one static entry that getpwuid and getpwent share, so a result holds only until the
// next call of either, a limit that the C library's own functions have too. A caller that needs a
// field for longer must copy it.
passwd* as_passwd(const Account& account) {
  static passwd entry;
  static std::string name;
  name = account.name;
  // Clears the fields that are not set below, so that the home directory and the shell are null
  // pointers here.
  entry = passwd{};
  // pw_name is a pointer to characters that may be written, so it leads to the static copy and not
  // to the table's constant. It is taken after the assignment, which may have moved the string's
  // storage.
  entry.pw_name = name.data();
  entry.pw_uid = account.uid;
  entry.pw_gid = account.gid;
  return &entry;
}

}  // namespace

// The linker's --wrap gives these their names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
// Has three outcomes: a null pointer with errno set when group_error is given, the group's entry
// when the table has it, and a null pointer with errno as it was when there is no such group.
group* __wrap_getgrgid(gid_t gid) {
  // Counted before the injected failure, so that a lookup that fails is a lookup too.
  ++lookups;
  if (group_error != 0) {
    errno = group_error;
    return nullptr;
  }
  static group entry;
  static std::string name;
  // Owns the characters of the member names, while member_list holds the pointers to them that
  // gr_mem needs. Both are static because the caller reads them after the return, and both are
  // overwritten by the next call.
  static std::vector<std::string> members;
  static std::vector<char*> member_list;
  for (const Group& known : kGroups) {
    if (known.gid != gid) continue;
    name = known.name;
    members.assign(known.members.begin(), known.members.end());
    member_list.clear();
    // The pointers are taken only once all the names are in place: a vector that grows moves its
    // strings, and pointers taken earlier could be left dangling.
    for (std::string& member : members) member_list.push_back(member.data());
    // gr_mem ends with a null pointer. For kShared the list is user, other, null; for a group
    // without members it is the null pointer alone, never a null gr_mem.
    member_list.push_back(nullptr);
    entry = group{};
    entry.gr_name = name.data();
    entry.gr_gid = gid;
    entry.gr_mem = member_list.data();
    return &entry;
  }
  // errno is left alone here, so a caller that cleared it first can tell an unknown group from a
  // lookup that failed.
  return nullptr;
}

// No failure can be injected here: list_error and group_error do not touch it. It writes to the
// same entry as getpwent, so a call in the middle of a listing overwrites the account that
// getpwent last gave.
passwd* __wrap_getpwuid(uid_t uid) {
  ++lookups;
  for (const Account& account : kAccounts)
    if (account.uid == uid) return as_passwd(account);
  return nullptr;
}

// The rewind each listing depends on. A listing may stop part way, and walk does not reset the
// position, so without this call the next one would start where the last one stopped.
void __wrap_setpwent() { next_account = 0; }

// A null pointer means either the end of the list or a failure, and errno alone tells them apart.
// With EIO after 1 account, the first call gives root and moves the position to 1; the second
// finds 1 >= 1 and fails, and so does each call after it until setpwent.
passwd* __wrap_getpwent() {
  ++lookups;
  if (list_error != 0 && next_account >= list_fails_after) {
    errno = list_error;
    return nullptr;
  }
  // At the end the position stays at the table's size and errno is untouched, so further calls
  // give a null pointer again.
  return next_account < std::size(kAccounts) ? as_passwd(kAccounts[next_account++]) : nullptr;
}

// There is nothing to close. It has to exist because --wrap turns the calls of endpwent into calls
// of this name, and the link would fail without it.
void __wrap_endpwent() {}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// One row of the table: what is on disk, how the walk is called, what the system answers and what
// should come of it. The rows are filled in by position, so a row that sets a late field spells
// out those before it, and a new field belongs at the end, with a default.
struct Case {
  const char* name;
  // A directory stands before what it holds. The letter gives the owner: 'u' the user, 'o' the
  // other user, 'r' root. A link has mode 0 and a target, where a leading @ marks an absolute one
  // within the case's directory.
  std::vector<TreeEntry> tree;
  // Need not be in the tree: the first case has only h, and is still to end in h/.config, which
  // the walk then has to make.
  const char* config;  // in the case's directory
  // A null pointer reaches the walk as an empty string. The home decides how the directories above
  // it are judged: the other user's up is accepted above up/h, but refused when the same config
  // home comes without HOME.
  const char* home;    // in the case's directory; nullptr: no HOME
  // Given to the rule and also used as the file system ids during the walk. In the namespace cases
  // 0 is root as seen inside, and so 'r' entries are that user's own.
  uid_t user;
  // Names the real directory, not the way to it: a config home h/.config that links to dots/config
  // is expected as dots/config.
  const char* opened;  // the directory the walk ends in; nullptr: refused
  // Access ACLs given to directories of the tree, as setfacl -m takes them.
  std::vector<std::pair<const char*, const char*>> acls = {};
  // A user namespace's maps, as /proc/self/uid_map and gid_map give them,
  // and the text of overflowuid, the id that stands for the owners outside
  // them (nullptr: the first namespace's maps).
  const char* uid_map = nullptr;
  // Set apart from uid_map, so that one case can map the user while its groups keep the first
  // namespace's map. Each line gives the first id inside, the first id outside and how many: "0
  // 4200 1" shows the outside id 4200 as 0.
  const char* gid_map = nullptr;
  // Becomes the file's whole text. An empty string thus makes a file that exists but holds no
  // number.
  const char* overflow = "65534\n";
  // getpwent's error, after this many accounts.
  int list_error = 0;
  std::size_t list_fails_after = 0;
  // The walk is then pointed at a directory that is never made, and the maps and the overflow id
  // of the case go unused.
  bool maps_unreadable = false;  // as where /proc is not mounted
  // Makes every group's lookup fail, even of groups in the table. This differs from kNoSuchGroup,
  // whose lookup works and finds nothing.
  int group_error = 0;           // getgrgid's
};

// 'y' when the walk opened the case's directory, 'n' when it refused and
// left the tree as it was, 'x' when it opened another, 'm' when it refused
// but made something.
char walk(const std::string& base, const Case& given) {
  // Taken before anything runs, to be compared after a refusal. The files that stand for /proc are
  // made beside base, not in it, so they do not show up as a change.
  std::vector<std::string> before = tree_of(base);
  // A new rule for each case, so that nothing it has read or looked up is carried over to the
  // next.
  Walk rule{given.user};
  // Maps each id to itself: 4294967295 ids from 0 on, that is 0 to 4294967294. The one value left
  // out, 4294967295, is -1 as an id and stands for no one.
  constexpr const char* kEveryId = "0 0 4294967295\n";
  // For a base that ends in case7 this is case7.proc or case7.no-proc next to it, so cases do not
  // share their maps.
  rule.ids.proc = given.maps_unreadable
                      ? base + ".no-proc"
                      : make_proc(base + ".proc", given.uid_map ? given.uid_map : kEveryId,
                                  given.gid_map ? given.gid_map : kEveryId, given.overflow);
  // Assigned in every case, zeros included, which also clears the failure that the case before had
  // asked for.
  list_error = given.list_error;
  group_error = given.group_error;
  list_fails_after = given.list_fails_after;
  // What the walk opens and makes, it does as the user.
  setfsgid(given.user);
  // For a user other than root this also takes away root's power to pass over permission bits, so
  // the modes of the tree bind the walk. The effective user id stays root's, which is what allows
  // the way back below. The id serves as the group id too, since kUser and kOtherUser are also the
  // primary groups of their accounts.
  setfsuid(given.user);
  // Both paths are absolute, so the way starts above the case's directory, and the test's
  // temporary directory is part of it.
  int fd = open_config_home(rule, base + "/" + given.config,
                            given.home ? base + "/" + given.home : std::string());
  // Must come before the comparison and before the return: tree_of has to read directories that
  // the user may not list, such as the one of 0370, and the next case needs root to make its tree.
  setfsuid(0);
  setfsgid(0);
  // A refusal counts as one only if it left no trace. A config home that was made and then refused
  // gives 'm', which no case expects.
  if (fd < 0) return tree_of(base) == before ? 'n' : 'm';
  struct stat opened, expected;
  // Compares device and inode, not paths, since links make several paths lead to one directory and
  // inode numbers are unique only within a device. Where a refusal was expected, opened is a null
  // pointer, so any directory that was opened gives 'x'.
  bool same = given.opened && fstat(fd, &opened) == 0 &&
              stat((base + "/" + given.opened).c_str(), &expected) == 0 &&
              opened.st_ino == expected.st_ino && opened.st_dev == expected.st_dev;
  close(fd);
  return same ? 'y' : 'x';
}

// Each case gets its own tree, is walked once, and is checked for where the walk ended and, where
// no group may write, for having looked up no group or account.
TEST(PathRule, JudgesEachDirectoryForTheUserWithTheHomeAsTheLimit) {
  if (!acts_for_other_users()) VARUNDO_SKIP("needs root, to give directories to other users");
  // More entries than a first read of the ACL takes.
  std::string seventy_searchers = "u:5000:x";
  // Adds the ids 5001 to 5069 to the first one, 5000, which makes 70 named users who may search
  // but not write.
  for (int user = 5001; user < 5070; ++user)
    seventy_searchers += ",u:" + std::to_string(user) + ":x";
  // The one writer is named last, so a reader that stops after part of the entries would miss it
  // and accept the home. The cases keep pointers into both strings, which therefore must not
  // change or go away before the loop ends.
  const std::string seventy_searchers_then_a_writer = seventy_searchers + ",u:65533:rwx";
  // Many rows come in pairs that differ in one thing, to show what decides. A config home of 0775
  // is accepted when its group is kListsTheUser and refused when it is kLodgersGroup: both list
  // the user alone, but the second is also lodger's primary group.
  const Case cases[] = {
      {"the user's home", {{"h", 'u', 0755}}, "h/.config", "h", kUser, "h/.config"},
      {"a root's config home in the user's home",
       {{"h", 'u', 0755}, {"h/.config", 'r', 0755}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"the user's config home, an absolute link to the user's dotfiles",
       {{"h", 'u', 0755},
        {"dots", 'u', 0755},
        {"dots/config", 'u', 0700},
        {"h/.config", 'u', 0, "@dots/config"}},
       "h/.config",
       "h",
       kUser,
       "dots/config"},
      {"a home of 0770, its group the user's own",
       {{"h", 'u', 0770, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config"},
      {"a config home of 0775, its group the user's own",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config"},
      {"a config home of 0775, its group listing the user alone",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kListsTheUser}},
       "h/.config",
       "h",
       kUser,
       "h/.config"},
      {"a config home of 0775, its group with another member",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kShared}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a config home of 0775, its group another account's primary one",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kLodgersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a home of 0770, its group with no one in it",
       {{"h", 'u', 0770, nullptr, kEmpty}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a home of 0770, its group unknown",
       {{"h", 'u', 0770, nullptr, kNoSuchGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a home that others may write in, its group the user's own",
       {{"h", 'u', 0777, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a directory of 0770 below the home, its group with another member",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0700}, {"h/.config/x", 'u', 0770, nullptr, kShared}},
       "h/.config/x/y",
       "h",
       kUser,
       nullptr},
      {"another user's directory above the home",
       {{"up", 'o', 0755}, {"up/h", 'u', 0755}},
       "up/h/.config",
       "up/h",
       kUser,
       "up/h/.config"},
      {"the same, the config home given without HOME",
       {{"up", 'o', 0755}, {"up/h", 'u', 0755}},
       "up/h/.config",
       nullptr,
       kUser,
       nullptr},
      {"a shared group's directory above the home",
       {{"up", 'r', 0775, nullptr, kShared}, {"up/h", 'u', 0755}},
       "up/h/.config",
       "up/h",
       kUser,
       "up/h/.config"},
      {"another user's link above the home",
       {{"var", 'r', 0755}, {"var/h", 'u', 0755}, {"up", 'o', 0, "var"}},
       "up/h/.config",
       "up/h",
       kUser,
       nullptr},
      {"root's link above the home",
       {{"var", 'r', 0755}, {"var/h", 'u', 0755}, {"up", 'r', 0, "var"}},
       "up/h/.config",
       "up/h",
       kUser,
       "var/h/.config"},
      {"a config home outside the home, in another user's directory",
       {{"h", 'u', 0755}, {"pub", 'o', 0755}, {"pub/c", 'u', 0700}},
       "pub/c",
       "h",
       kUser,
       nullptr},
      {"a config home that leads back above the home, in another user's directory",
       {{"up", 'o', 0755}, {"up/h", 'u', 0755}},
       "up/h/../h/.config",
       "up/h",
       kUser,
       nullptr},
      {"the home itself as the config home",
       {{"up", 'o', 0755}, {"up/h", 'u', 0700}},
       "up/h",
       "up/h",
       kUser,
       "up/h"},
      {"a missing home, never made", {{"up", 'r', 0755}}, "up/h/.config", "up/h", kUser, nullptr},
      {"the home itself as the config home, root's",
       {{"up", 'o', 0755}, {"up/h", 'r', 0755}},
       "up/h",
       "up/h",
       kUser,
       nullptr},
      {"a config home beside the home, its name beginning with the home's",
       {{"x", 'o', 0755}, {"x/h", 'u', 0755}, {"x/h2", 'u', 0755}},
       "x/h2/.config",
       "x/h",
       kUser,
       nullptr},
      {"an absolute link from the home to the user's dotfiles in it, judged from the home",
       {{"up", 'o', 0755},
        {"up/h", 'u', 0755},
        {"up/h/dots", 'u', 0755},
        {"up/h/dots/config", 'u', 0700},
        {"up/h/.config", 'u', 0, "@up/h/dots/config"}},
       "up/h/.config",
       "up/h",
       kUser,
       "up/h/dots/config"},
      {"an absolute link from the home to outside it, in another user's directory",
       {{"up", 'o', 0755},
        {"up/h", 'u', 0755},
        {"up/c", 'u', 0700},
        {"up/h/.config", 'u', 0, "@up/c"}},
       "up/h/.config",
       "up/h",
       kUser,
       nullptr},
      {"a link above the home of the owner of the directory that holds it",
       {{"var", 'r', 0755}, {"var/h", 'u', 0755}, {"o", 'o', 0755}, {"o/up", 'o', 0, "@var"}},
       "o/up/h/.config",
       "o/up/h",
       kUser,
       "var/h/.config"},
      {"root's link below the home, in a directory of the user's",
       {{"h", 'u', 0755}, {"c", 'u', 0700}, {"h/.config", 'r', 0, "@c"}},
       "h/.config",
       "h",
       kUser,
       "c"},
      {"another user's link below the home, in a directory of the user's",
       {{"h", 'u', 0755}, {"c", 'u', 0700}, {"h/.config", 'o', 0, "@c"}},
       "h/.config",
       "h",
       kUser,
       nullptr},
      {"a config home of 0775 and the user's group, with an ACL that lets another user write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {{"h/.config", "u:65533:rwx"}}},
      {"a config home of 0775 and the user's group, with an ACL that lets a shared group write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {{"h/.config", "g:4002:rwx"}}},
      {"a config home of 0775 with an ACL that lets the user and a group of the user's alone "
       "write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h/.config", "u:65534:rwx,g:4000:rwx"}}},
      {"a config home of 0370 and the user's group, which the user may not list, with an ACL that "
       "lets another user write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0370, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {{"h/.config", "u::-wx,u:65533:rwx"}}},
      {"a config home of 0370 and the user's group, which the user may not list, with an ACL that "
       "lets the user alone write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0370, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h/.config", "u::-wx,g:4000:rwx"}}},
      {"a config home of 0775 and the user's group, with an ACL that lets root write",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h/.config", "u:0:rwx"}}},
      {"a home of 0775 and the user's group, with an ACL that lets another user search it",
       {{"h", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h", "u:65533:x"}}},
      {"a directory of root's above the config home, with an ACL that lets another user write",
       {{"r", 'r', 0775, nullptr, kUsersGroup}, {"r/c", 'u', 0700}},
       "r/c",
       "h",
       kUser,
       nullptr,
       {{"r", "u:65533:rwx"}}},
      {"a home of a shared group, whose ACL lets the user alone write: the group's own entry "
       "without write",
       {{"h", 'u', 0755, nullptr, kShared}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h", "g::r-x,u:65534:rwx"}}},
      {"a home of a shared group, whose ACL lets a group of the user's alone write",
       {{"h", 'u', 0755, nullptr, kShared}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h", "g::r-x,g:4000:rwx"}}},
      {"a home of a shared group, given write through the group's own ACL entry",
       {{"h", 'u', 0755, nullptr, kShared}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {{"h", "g::rwx,u:65533:x"}}},
      {"a home of 0775 and the user's group, with 70 ACL entries that let others only search",
       {{"h", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {{"h", seventy_searchers.c_str()}}},
      {"a home of 0775 and the user's group, with 70 ACL entries that let others search and a "
       "last named user that may write",
       {{"h", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {{"h", seventy_searchers_then_a_writer.c_str()}}},
      {"a config home of 0775 and the user's group, the list ending with ENOENT, as some name "
       "services end it",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       "h/.config",
       {},
       nullptr,
       nullptr,
       "65534\n",
       ENOENT,
       std::size(kAccounts)},
      {"a config home of 0775 and the user's group, its lookup failing (EIO)",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {},
       nullptr,
       nullptr,
       "65534\n",
       0,
       0,
       false,
       EIO},
      {"a config home of 0775, its group another account's primary one, the list failing (EIO) "
       "before that account",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kLodgersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {},
       nullptr,
       nullptr,
       "65534\n",
       EIO,
       1},
      {"a config home of 0775 and the user's group, the list failing (EMFILE) at its start",
       {{"h", 'u', 0755}, {"h/.config", 'u', 0775, nullptr, kUsersGroup}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {},
       nullptr,
       nullptr,
       "65534\n",
       EMFILE,
       0},
      {"inside a namespace mapping root to the user (unshare -r), a home of 0755",
       {{"h", 'r', 0755}},
       "h/.config",
       "h",
       0,
       "h/.config",
       {},
       "0 4200 1",
       "0 4200 1"},
      {"the same, a home of 0775 of a group that the account list gives the user alone",
       {{"h", 'r', 0775}},
       "h/.config",
       "h",
       0,
       nullptr,
       {},
       "0 4200 1",
       "0 4200 1"},
      {"the same, a config home of 0775",
       {{"h", 'r', 0755}, {"h/.config", 'r', 0775}},
       "h/.config",
       "h",
       0,
       nullptr,
       {},
       "0 4200 1",
       "0 4200 1"},
      {"the same, a home whose ACL lets the group shown as root's write, which the list gives the "
       "user alone",
       {{"h", 'r', 0755}},
       "h/.config",
       "h",
       0,
       nullptr,
       {{"h", "g:0:rwx"}},
       "0 4200 1",
       "0 4200 1"},
      {"in a namespace nested in another, whose maps read as its parent's root, a home of 0775",
       {{"h", 'r', 0775}},
       "h/.config",
       "h",
       0,
       nullptr,
       {},
       "0 0 1",
       "0 0 1"},
      {"inside a namespace, the user's home maps alone, its group's map the first namespace's",
       {{"h", 'r', 0775}},
       "h/.config",
       "h",
       0,
       nullptr,
       {},
       "0 4200 1",
       "0 0 4294967295"},
      {"inside a namespace, another user's link in root's sticky directory, both outside its map",
       {{"tmp", 'o', 01777},
        {"homes", 'r', 0755},
        {"homes/h", 'r', 0755},
        {"tmp/l", 'o', 0, "@homes"}},
       "tmp/l/h/.config",
       "tmp/l/h",
       0,
       nullptr,
       {},
       "0 4200 1",
       "0 4200 1",
       "65533\n"},
      {"the same link in a directory that only its owner may write, both outside the map",
       {{"up", 'o', 0755},
        {"homes", 'r', 0755},
        {"homes/h", 'r', 0755},
        {"up/l", 'o', 0, "@homes"}},
       "up/l/h/.config",
       "up/l/h",
       0,
       "homes/h/.config",
       {},
       "0 4200 1",
       "0 4200 1",
       "65533\n"},
      {"inside a namespace, a link whose owner is outside the map, in a directory of that owner "
       "that its group may write",
       {{"up", 'o', 0775},
        {"homes", 'r', 0755},
        {"homes/h", 'r', 0755},
        {"up/l", 'o', 0, "@homes"}},
       "up/l/h/.config",
       "up/l/h",
       0,
       nullptr,
       {},
       "0 4200 1",
       "0 4200 1",
       "65533\n"},
      {"inside podman's namespace, a link of a mapped owner in a directory of that owner that "
       "its group may write",
       {{"up", 'o', 0775},
        {"homes", 'r', 0755},
        {"homes/h", 'r', 0755},
        {"up/l", 'o', 0, "@homes"}},
       "up/l/h/.config",
       "up/l/h",
       0,
       "homes/h/.config",
       {},
       "0 1000 1\n1 100000 65536\n",
       "0 1000 1\n1 100000 65536\n"},
      {"the same, the overflow id unreadable (an empty file)",
       {{"up", 'o', 0775},
        {"homes", 'r', 0755},
        {"homes/h", 'r', 0755},
        {"up/l", 'o', 0, "@homes"}},
       "up/l/h/.config",
       "up/l/h",
       0,
       nullptr,
       {},
       "0 1000 1\n1 100000 65536\n",
       "0 1000 1\n1 100000 65536\n",
       ""},
      {"inside a namespace, the user whose id is the overflow id, which its home shows too",
       {{"h", 'u', 0755}},
       "h/.config",
       "h",
       kUser,
       nullptr,
       {},
       "0 100000 65536",
       "0 100000 65536"},
      {"maps that cannot be read, a home of 0755, which needs none",
       {{"h", 'o', 0755}},
       "h/.config",
       "h",
       kOtherUser,
       "h/.config",
       {},
       nullptr,
       nullptr,
       "65534\n",
       0,
       0,
       true},
      {"maps that cannot be read, a home of 0775 of the user's own group",
       {{"h", 'o', 0775}},
       "h/.config",
       "h",
       kOtherUser,
       nullptr,
       {},
       nullptr,
       nullptr,
       "65534\n",
       0,
       0,
       true},
      {"root with the user's home", {{"h", 'u', 0755}}, "h/.config", "h", 0, nullptr},
      {"root with the user's home, its config home root's",
       {{"h", 'u', 0755}, {"h/.config", 'r', 0755}},
       "h/.config",
       "h",
       0,
       nullptr},
  };
  TempDir dir;
  // The user has to pass through this directory to reach any case, and a mode of 0700 would stop
  // the walk before the tree is judged.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Counts the cases to name their directories case0, case1 and so on, in the order of the table.
  int number = 0;
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    std::string base = dir.path() + "/case" + std::to_string(number++);
    // Belongs to root, so a user other than root can pass through it but cannot make anything
    // directly in it.
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    // An empty string means that the tree was made; otherwise the text appears in the failure.
    ASSERT_EQ(make_tree(base, given.tree), "");
    // The ACLs come after the tree, when owners and modes are settled: on a directory with an ACL,
    // a later change of the group bits would change the mask and so what the entries grant.
    for (const auto& [path, text] : given.acls) {
      // Asked only when a case has an ACL, so the cases before the first such one have already run
      // where setfacl is missing.
      if (!file_exists("/usr/bin/setfacl")) VARUNDO_SKIP("setfacl is not installed (acl)");
      // With -m the other entries stay and the mask is worked out anew as the union of the group
      // class. A home of 0755 given u:65534:rwx gets the mask rwx, and its mode then reads 0775
      // although its own group still has r-x.
      RunResult set = run_program({"/usr/bin/setfacl", "-m", text, base + "/" + path}, {});
      ASSERT_EQ(set.exit_status, 0) << set.err;
    }
    // An ACL's mask shows in the group bits.
    bool group_writable = !given.acls.empty() || std::any_of(given.tree.begin(), given.tree.end(),
                                                             [](const TreeEntry& entry) {
                                                               // The mode as the case gives it: 0775 has the bit
                                                               // 020 and counts, 0755 does not. Any entry of the
                                                               // tree is enough, even one above the home.
                                                               return (entry.mode & S_IWGRP) != 0;
                                                             });
    // Reset right before the walk, so that lookups made while the tree was set up are not counted.
    lookups = 0;
    // A wrong result does not end the loop: the remaining cases still run, and the trace names the
    // one that failed.
    EXPECT_EQ(walk(base, given), given.opened ? 'y' : 'n')
        << "x: another directory; m: refused, but made something";
    // The groups are looked up only for a directory that a group may write in.
    if (!group_writable) {
      // A home of 0755 must be accepted without asking for any group or account, so a slow or
      // failing name service cannot hold up the usual case. Where a group may write, the number of
      // lookups is not checked.
      EXPECT_EQ(lookups, 0);
    }
  }
}

}  // namespace
