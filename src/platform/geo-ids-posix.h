// The identifiers the native location service accepts: every row of the
// vendor's published table of geographical locations.
#pragma once

#include <array>

#include "platform/geo.h"

extern const std::array<GEOID, 300> kKnownGeoIds;

bool is_known_geo_id(GEOID geo_id);
