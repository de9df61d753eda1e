// The identifiers the native location service accepts: every row of the
// vendor's published table of geographical locations (data/geoids.tsv).
#pragma once

#include "platform/geo.h"

// Ascending, so that a lookup can search them by halves. The build writes the
// list from data/geoids.tsv.
inline constexpr GEOID kKnownGeoIds[] = {
#include "geo-ids.inc"
};

bool is_known_geo_id(GEOID geo_id);
