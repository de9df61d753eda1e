#include "varundo.h"

#include <cstdio>

#include "report.h"

GEOID parse_geo_id(const char* argument) {
  // %x takes what strtoul takes in base 16 (the fuzzer checks that they
  // agree), but stores nothing when there is no number, where strtoul gives
  // 0: such an argument reaches the platform as -1, its "no location", and
  // is refused. So the count sscanf returns adds nothing.
  unsigned int bits = static_cast<unsigned int>(-1);
  std::sscanf(argument, "%x", &bits);  // NOLINT(cert-err33-c,cert-err34-c)
  return static_cast<GEOID>(bits);
}

int varundo_main(int argc, char* argv[], SetUserGeoIdFunction set_user_geo_id, std::ostream& out) {
  if (argc < 2) {
    write_usage_report(out);
    return 0;
  }

  const char* argument = argv[1];
  GEOID geo_id = parse_geo_id(argument);
  if (set_user_geo_id(geo_id))
    write_success_report(out, argument, geo_id);
  else
    write_failure_report(out, argument, geo_id);

  // The status is 0 whatever the platform said: scripts tell the outcomes
  // apart by the report line, and existing ones rely on a zero status.
  return 0;
}
