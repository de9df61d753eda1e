// Feeds arbitrary bytes to the tool as its arguments (split at NUL bytes:
// no bytes means no argument) with a stand-in platform, and checks that the
// output is exactly one well-formed report for the first argument.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "varundo.h"

namespace {

int platform_calls;
GEOID platform_value;

// Refuses odd identifiers, so both outcomes are reached.
int fake_set_user_geo_id(GEOID geo_id) {
  ++platform_calls;
  platform_value = geo_id;
  return (geo_id & 1) == 0;
}

// What sscanf("%x") must have made of the argument, by another route.
GEOID expected_geo_id(const std::string& argument) {
  char* end;
  unsigned long value = std::strtoul(argument.c_str(), &end, 16);
  if (end == argument.c_str()) return -1;
  return static_cast<GEOID>(static_cast<std::uint32_t>(value));
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"varundo"};
  if (size > 0) {
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\0')
        args.emplace_back();
      else
        args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  platform_calls = 0;
  std::ostringstream out;
  int status = varundo_main(static_cast<int>(args.size()), argv.data(), fake_set_user_geo_id, out);
  check(status == 0);

  if (args.size() == 1) {
    check(platform_calls == 0);
    check(out.str().rfind(kBanner + "Error: too few arguments.\n", 0) == 0);
    return 0;
  }
  check(platform_calls == 1);
  check(platform_value == expected_geo_id(args[1]));
  std::string number = " (" + std::to_string(platform_value);
  std::string line = (platform_value & 1) == 0 ? "GeoLocation is set to " + args[1] + number + ")."
                                               : "Set failed: " + args[1] + number + ") not found.";
  check(out.str() == kBanner + line + "\n");
  return 0;
}
