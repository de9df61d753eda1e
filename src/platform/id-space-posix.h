// The user ids that stat shows, read as the accounts they are. In a user
// namespace the kernel shows each id through the namespace's map, whose
// outside ids are its parent namespace's, and every id the map leaves out
// as the overflow id (65534 unless changed), so that two owners outside the
// map look the same.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One side's ids: the map's ranges, as /proc/self/uid_map or gid_map gives
// them (an inside id, the parent namespace's id it stands for, how many),
// and the id that stands for every id outside them.
struct IdMap {
  struct Range {
    std::uint32_t inside, outside, count;
  };
  std::vector<Range> ranges;
  std::uint32_t overflow = 65534;

  // Every id its own, as in the first user namespace.
  bool is_initial() const;
  // Whether `shown` names one owner: an id the map covers, other than the
  // overflow id, which stands for every id it leaves out too.
  bool names_one_owner(std::uint32_t shown) const;
};

struct IdSpace {
  // Where the maps are read: this process's own, or a test's copy of them
  // (self/uid_map, self/gid_map and sys/kernel/overflowuid under it).
  std::string proc = "/proc";
  bool read = false;   // the maps have been asked for
  bool known = false;  // and could be read
  // Both maps are the first namespace's: the ids are the system's, as its
  // account list names them.
  bool initial = false;
  IdMap users;
};

// Reads this process's maps into `space` once; false when they cannot be
// read (no /proc), and then nothing that needs them can be told.
bool read_id_space(IdSpace& space);
