// The user and group ids that stat shows, read as the accounts they are. In
// a user namespace the kernel shows each id through the namespace's map, and
// every id the map leaves out as the overflow id (65534 unless changed), so
// that two owners outside the map look the same; the account list may name
// the ids of either side.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

// One side's ids: the map's ranges, as /proc/self/uid_map or gid_map gives
// them (an inside id, the outside id it stands for, how many), and the id
// that stands for every id outside them.
struct IdMap {
  struct Range {
    std::uint32_t inside, outside, count;
  };
  std::vector<Range> ranges;
  std::uint32_t overflow = 65534;

  // Every id its own, as in the first user namespace.
  bool is_initial() const;
  // Whether `shown` names one owner, and which: its id outside every user
  // namespace. False for an id outside the map, and for the overflow id,
  // which stands for those too.
  bool kernel_id(std::uint32_t shown, std::uint32_t& kernel) const;
};

struct IdSpace {
  bool read = false;   // the maps have been asked for
  bool known = false;  // and could be read
  IdMap users, groups;
};

// Reads this process's maps into `space` once; false when they cannot be
// read (no /proc), and then no id outside the first namespace can be told.
bool read_id_space(IdSpace& space);
