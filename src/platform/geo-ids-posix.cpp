/*
 * Tells whether an identifier is in the built-in table, which SetUserGeoID asks before it touches
 * any file.
 */
#include "platform/geo-ids-posix.h"

#include <algorithm>
#include <iterator>

bool is_known_geo_id(GEOID geo_id) {
  return std::binary_search(std::begin(kKnownGeoIds), std::end(kKnownGeoIds), geo_id);
}
