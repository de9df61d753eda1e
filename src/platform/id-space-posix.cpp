/*
 * Parses the kernel's id-map text into ranges and answers from them whether a shown user id stands
 * for one account. read_id_space fills an IdSpace once, and the IdMap queries work only on what it
 * stored, so it must succeed before their answers mean anything. Of the group map, only whether it
 * is initial is kept.
 */
#include "platform/id-space-posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint32_t kEveryId = 4294967295U;  // all but (uid_t)-1, which is no id

// Reads the numbers at the start of `line`, as many as `numbers` holds;
// false unless each is a whole decimal number of 32 bits.
template <std::size_t N>
bool read_numbers(const char* line, std::uint32_t (&numbers)[N]) {
  for (std::uint32_t& number : numbers) {
    char* end = nullptr;
    // strtoul reports overflow through errno and never clears it, so a stale error would reject a
    // good number.
    errno = 0;
    unsigned long value = std::strtoul(line, &end, 10);
    if (end == line || errno != 0 || value > UINT32_MAX) return false;
    number = static_cast<std::uint32_t>(value);
    line = end;
  }
  return true;
}

bool read_map(const char* path, IdMap& map) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[128];
  bool whole = true;
  while (whole && std::fgets(line, sizeof line, file)) {
    std::uint32_t range[3] = {};
    whole = read_numbers(line, range);
    map.ranges.push_back({range[0], range[1], range[2]});
  }
  // fgets gives null at the end and on an error alike; ferror keeps a map cut short from passing
  // as whole.
  whole = whole && !std::ferror(file);
  return std::fclose(file) == 0 && whole && !map.ranges.empty();
}

bool read_number(const char* path, std::uint32_t& number) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[32];
  std::uint32_t numbers[1] = {};
  bool read = std::fgets(line, sizeof line, file) && read_numbers(line, numbers);
  if (read) number = numbers[0];
  return std::fclose(file) == 0 && read;
}

}  // namespace

bool IdMap::is_initial() const {
  return ranges.size() == 1 && ranges[0].inside == 0 && ranges[0].outside == 0 &&
         ranges[0].count == kEveryId;
}

bool IdMap::names_one_owner(std::uint32_t shown) const {
  // With every id mapped, the overflow id is an ordinary account too.
  if (is_initial()) return true;
  if (shown == overflow) return false;
  return std::any_of(ranges.begin(), ranges.end(), [shown](const Range& range) {
    // Subtracting avoids the wrap that inside + count could have: for inside 100000 and count
    // 65536, 165535 is covered and 165536 is not.
    return shown >= range.inside && shown - range.inside < range.count;
  });
}

bool read_id_space(IdSpace& space) {
  // A failure is remembered too: later calls return false without reading again.
  if (space.read) return space.known;
  space.read = true;
  IdMap groups;
  space.known = read_map((space.proc + "/self/uid_map").c_str(), space.users) &&
                read_map((space.proc + "/self/gid_map").c_str(), groups);
  space.initial = space.known && space.users.is_initial() && groups.is_initial();
  // The overflow id matters only where some id is outside the map.
  if (space.known && !space.users.is_initial())
    space.known =
        read_number((space.proc + "/sys/kernel/overflowuid").c_str(), space.users.overflow);
  return space.known;
}
