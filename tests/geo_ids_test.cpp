/*
 * Checks the table of known identifiers against its lookup: the rows' order, a sample of them, and
 * values to refuse.
 */
#include "platform/geo-ids-posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

namespace {

const GEOID* const kEnd = std::end(kKnownGeoIds);

TEST(KnownGeoIds, AreStrictlyIncreasingSoTheSearchFindsEveryOne) {
  // Looks for a row not below its successor, so a repeat such as 5, 5 fails too.
  EXPECT_TRUE(std::adjacent_find(kKnownGeoIds, kEnd, std::greater_equal<GEOID>()) == kEnd);
  for (const GEOID* geo_id = kKnownGeoIds; geo_id != kEnd; ++geo_id)
    EXPECT_TRUE(is_known_geo_id(*geo_id)) << *geo_id;
}

TEST(KnownGeoIds, HoldPublishedRows) {
  for (GEOID geo_id : {0x2, 0x5E, 0xB0, 0xF4, 0x989E, 0x9A55D40, 0x9A55D42})
    EXPECT_TRUE(is_known_geo_id(geo_id)) << std::hex << geo_id;
  EXPECT_EQ(kKnownGeoIds[0], 0x2);
  EXPECT_EQ(kEnd[-1], 0x9A55D42);
}

TEST(KnownGeoIds, RefuseValuesOutsideTheTable) {
  // 1 and 0x9A55D43 lie just outside the ends; -176 negates the listed 0xB0.
  for (GEOID geo_id : {0, 1, 0xD, 0xFFFF, -1, -176, 0x9A55D43, 0x7FFFFFFF})
    EXPECT_FALSE(is_known_geo_id(geo_id)) << std::hex << geo_id;
}

}  // namespace
