#include "platform/geo-ids-posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

TEST(KnownGeoIds, AreStrictlyIncreasingSoTheSearchFindsEveryOne) {
  EXPECT_TRUE(std::adjacent_find(kKnownGeoIds.begin(), kKnownGeoIds.end(),
                                 std::greater_equal<GEOID>()) == kKnownGeoIds.end());
  for (GEOID geo_id : kKnownGeoIds) EXPECT_TRUE(is_known_geo_id(geo_id)) << geo_id;
}

TEST(KnownGeoIds, HoldPublishedRows) {
  for (GEOID geo_id : {0x2, 0xB0, 0xF4, 0x989E, 0x9A55D40, 0x9A55D42})
    EXPECT_TRUE(is_known_geo_id(geo_id)) << std::hex << geo_id;
  EXPECT_EQ(kKnownGeoIds.front(), 0x2);
  EXPECT_EQ(kKnownGeoIds.back(), 0x9A55D42);
}

TEST(KnownGeoIds, RefuseValuesOutsideTheTable) {
  for (GEOID geo_id : {0, 1, 0xD, 0xFFFF, -1, -176, 0x9A55D43, 0x7FFFFFFF})
    EXPECT_FALSE(is_known_geo_id(geo_id)) << std::hex << geo_id;
}

}  // namespace
