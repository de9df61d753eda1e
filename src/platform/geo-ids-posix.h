// The identifiers the native location service accepts: every row of the
// vendor's published table of geographical locations (data/geoids.tsv).
#pragma once

#include <cstddef>

#include "platform/geo.h"

// Ascending, so that a lookup can search them by halves.
extern const GEOID kKnownGeoIds[];
extern const std::size_t kKnownGeoIdCount;

bool is_known_geo_id(GEOID geo_id);
