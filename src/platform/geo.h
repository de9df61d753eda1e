// The platform's user-location service: a GEOID and SetUserGeoID, which
// returns nonzero once the identifier is the current user's location.
#pragma once

#ifdef _WIN32
#include <windows.h>  // kernel32's own GEOID and SetUserGeoID
#else
#include <cstdint>

typedef std::int32_t GEOID;

int SetUserGeoID(GEOID geo_id);
#endif
