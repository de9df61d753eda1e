#include "varundo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Where a number wider than 32 bits ends up depends on it (see below).
constexpr bool kLongHas64Bits = sizeof(long) == 8;

// A stand-in for the platform: records each call and gives a set answer.
std::vector<GEOID> platform_calls;
int platform_answer = 1;

int fake_set_user_geo_id(GEOID geo_id) {
  platform_calls.push_back(geo_id);
  return platform_answer;
}

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    platform_calls.clear();
    platform_answer = 1;
  }

  // Runs the tool with these arguments; argv[0] is the tool's name.
  std::string run(std::vector<std::string> args, int* status = nullptr) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    int result =
        varundo_main(static_cast<int>(args.size()), argv.data(), fake_set_user_geo_id, out);
    if (status) *status = result;
    return out.str();
  }

  static std::string third_line(const std::string& out) {
    std::size_t start = out.find('\n', out.find('\n') + 1) + 1;
    return out.substr(start, out.find('\n', start) - start);
  }
};

TEST_F(Driver, WithoutAnArgumentWritesTheUsageAndNeverCallsThePlatform) {
  int status = -1;
  std::string out = run({"varundo"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(platform_calls.empty());
  EXPECT_NE(out.find("Error: too few arguments."), std::string::npos);

  // A program started with an empty argument vector has no argument either.
  char* no_arguments[] = {nullptr};
  std::ostringstream empty_run;
  EXPECT_EQ(varundo_main(0, no_arguments, fake_set_user_geo_id, empty_run), 0);
  EXPECT_TRUE(platform_calls.empty());
  EXPECT_NE(empty_run.str().find("Error: too few arguments."), std::string::npos);
}

TEST_F(Driver, CallsThePlatformOnceAndShowsTheValueItPassed) {
  const std::pair<const char*, GEOID> cases[] = {
      {"0xB0", 176},
      {"  b0", 176},
      {"0xb0zz", 176},
      {"FFFFFFFF", -1},
      {"-B0", -176},
      {"", -1},
      {"zz", -1},
      {"0x", 0},
      {"9A55D42", 161832258},
      {"123456789", kLongHas64Bits ? 591751049 : -1},
  };
  for (const auto& [argument, geo_id] : cases) {
    SCOPED_TRACE(argument);
    platform_calls.clear();
    int status = -1;
    std::string out = run({"varundo", argument}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform_calls, std::vector<GEOID>{geo_id});
    EXPECT_EQ(third_line(out), "GeoLocation is set to " + std::string(argument) + " (" +
                                   std::to_string(geo_id) + ").");
  }
}

TEST_F(Driver, ARefusalWritesTheFailureReportAndStillExitsZero) {
  platform_answer = 0;
  int status = -1;
  std::string out = run({"varundo", "FFFF"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform_calls, std::vector<GEOID>{65535});
  EXPECT_EQ(third_line(out), "Set failed: FFFF (65535) not found.");
}

TEST_F(Driver, AnyNonzeroAnswerIsSuccess) {
  platform_answer = -7;
  EXPECT_EQ(third_line(run({"varundo", "B0"})), "GeoLocation is set to B0 (176).");
}

TEST_F(Driver, OnlyTheFirstArgumentCounts) {
  std::string alone = run({"varundo", "B0"});
  platform_calls.clear();
  std::string with_more = run({"varundo", "B0", "F4", "Set failed: "});
  EXPECT_EQ(platform_calls, std::vector<GEOID>{176});
  EXPECT_EQ(with_more, alone);
}

struct Conversion {
  const char* argument;
  GEOID geo_id;
};

void PrintTo(const Conversion& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.argument)) << " -> " << c.geo_id;
}

class HexConversion : public testing::TestWithParam<Conversion> {};

TEST_P(HexConversion, ReadsTheArgumentAsSscanfHexDoes) {
  EXPECT_EQ(parse_geo_id(GetParam().argument), GetParam().geo_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexConversion,
    testing::Values(
        // Prefixes and case.
        Conversion{"0xB0", 176}, Conversion{"0XB0", 176}, Conversion{"B0", 176},
        Conversion{"b0", 176}, Conversion{"0xb0", 176}, Conversion{"0", 0},
        // Leading blanks are skipped; trailing characters end the number.
        Conversion{"  b0", 176}, Conversion{"\t\nb0", 176}, Conversion{"0xB0zz", 176},
        Conversion{"B0 F4", 176}, Conversion{"b0.5", 176},
        // Sign, and the bit pattern read as a signed 32-bit number.
        Conversion{"-B0", -176}, Conversion{"+B0", 176}, Conversion{"FFFFFFFF", -1},
        Conversion{"7FFFFFFF", INT32_MAX}, Conversion{"80000000", INT32_MIN},
        Conversion{"9A55D42", 161832258},
        // Wider than 32 bits: glibc reads the number as strtoul does, in
        // long's width, and stores its low 32 bits; past long's width it
        // gives long's largest value, whose low 32 bits read as -1.
        Conversion{"100000005E", kLongHas64Bits ? 94 : -1}, Conversion{"10000000000000005E", -1},
        // Decimal numbers and names read as hexadecimal as far as they go.
        Conversion{"94", 148}, Conversion{"Canada", 202}, Conversion{"Deutschland", 222},
        // 0x with no digit after it is read as 0.
        Conversion{"0x", 0}, Conversion{"0x ", 0}, Conversion{"0x-5E", 0},
        // No number at all leaves the "no location" value.
        Conversion{"", -1}, Conversion{"zz", -1}, Conversion{"-", -1}, Conversion{" ", -1},
        Conversion{"g0", -1}));

}  // namespace
