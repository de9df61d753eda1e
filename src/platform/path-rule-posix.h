// Which directories the native location store may pass through on its way to
// its file, and the walk that applies the rule. The user whose rule it is
// comes in the Walk, so that the rule can be tried for any user.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/id-space-posix.h"

// What one set walks with: whose links and directories it takes, how many
// more links it may follow (as many as the kernel follows in one path), the
// user's home, from which a link's absolute target under it is judged, and
// the user namespace's maps, read when a judgement needs them.
struct Walk {
  uid_t user;
  int links_left = 40;
  std::string home = {};
  IdSpace ids = {};
};

// Opens the configuration directory `config`, an absolute path, with O_PATH,
// and makes it, 0700, when it is missing and the directory it goes in is
// there and has passed the rule. `home` is $HOME, or empty: when `config`
// lies under it, the way to the home is the system's and only its links are
// judged, the home and all below it as any directory. -1 with errno ENOENT
// when something on the way is missing, EPERM when the rule refuses a
// directory, ENOTDIR when it refuses a link, or the error that refused the
// rest.
int open_config_home(Walk& walk, const std::string& config, const std::string& home);

// Opens `name` in the directory `parent` with `flags` (and O_DIRECTORY),
// made 0700 when it is missing: the user's own, its way checked as above.
int open_users_directory(Walk& walk, int parent, const std::string& name, int flags);
