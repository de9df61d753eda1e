#include "platform/id-space-posix.h"

#include <cstdio>

namespace {

constexpr std::uint32_t kEveryId = 4294967295U;  // all but (uid_t)-1, which is no id

bool read_map(const char* path, IdMap& map) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  IdMap::Range range{};
  while (std::fscanf(file, "%u %u %u", &range.inside, &range.outside, &range.count) == 3)
    map.ranges.push_back(range);
  bool whole = std::feof(file) && !std::ferror(file);
  std::fclose(file);
  return whole && !map.ranges.empty();
}

bool read_number(const char* path, std::uint32_t& number) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  bool read = std::fscanf(file, "%u", &number) == 1;
  std::fclose(file);
  return read;
}

}  // namespace

bool IdMap::is_initial() const {
  return ranges.size() == 1 && ranges[0].inside == 0 && ranges[0].outside == 0 &&
         ranges[0].count == kEveryId;
}

bool IdMap::kernel_id(std::uint32_t shown, std::uint32_t& kernel) const {
  if (is_initial()) {
    kernel = shown;
    return true;
  }
  if (shown == overflow) return false;
  for (const Range& range : ranges) {
    if (shown >= range.inside && shown - range.inside < range.count) {
      kernel = range.outside + (shown - range.inside);
      return true;
    }
  }
  return false;
}

bool read_id_space(IdSpace& space) {
  if (space.read) return space.known;
  space.read = true;
  space.known =
      read_map("/proc/self/uid_map", space.users) && read_map("/proc/self/gid_map", space.groups);
  // The overflow ids matter only where some id is outside the map.
  if (space.known && !space.users.is_initial())
    space.known = read_number("/proc/sys/kernel/overflowuid", space.users.overflow);
  if (space.known && !space.groups.is_initial())
    space.known = read_number("/proc/sys/kernel/overflowgid", space.groups.overflow);
  return space.known;
}
