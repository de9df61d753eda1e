// The tool itself: reads the arguments, sets the location, writes the report.
#pragma once

#include <ostream>

#include "platform/geo.h"

using SetUserGeoIdFunction = decltype(&SetUserGeoID);

GEOID parse_geo_id(const char* argument);
int varundo_main(int argc, char* argv[], SetUserGeoIdFunction set_user_geo_id, std::ostream& out);
