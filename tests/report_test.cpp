/*
 * Checks the exact text the report writers put on a stream, and when they flush it. The writers
 * take any std::ostream, so string streams capture the text, and a string buffer that overrides
 * sync() captures the flushes. Outcome reports run from a table in which each row pairs an
 * argument with its identifier, so no parsing happens here.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

TEST(UsageReport, IsTheBannerAndNineLinesInAll) {
  std::ostringstream out;
  write_usage_report(out);
  EXPECT_EQ(out.str(), kBanner +
                           "Error: too few arguments.\n"
                           "\n"
                           "Format is VARUNDO.EXE <GeoID>\n"
                           "\n"
                           "Example: 'C:\\>varundo 0xB0' for The Netherlands.\n"
                           "\n"
                           "Use the GeoIdentifier from "
                           "https://learn.microsoft.com/windows/win32/intl/"
                           "table-of-geographical-locations\n");
}

// The argument is expected back exactly as typed, while geo_id is expected in signed decimal; both
// lines exclude the banner and the final newline.
struct OutcomeCase {
  const char* argument;
  GEOID geo_id;
  const char* success_line;
  const char* failure_line;
};

// GoogleTest finds this by argument-dependent lookup and names the failing row by its argument
// instead of dumping the struct's bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.argument));
}

class OutcomeReports : public testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeReports, EchoTheArgumentAndShowTheIdentifierInDecimal) {
  const OutcomeCase& c = GetParam();
  std::ostringstream success, failure;
  write_success_report(success, c.argument, c.geo_id);
  write_failure_report(failure, c.argument, c.geo_id);
  EXPECT_EQ(success.str(), kBanner + c.success_line + "\n");
  EXPECT_EQ(failure.str(), kBanner + c.failure_line + "\n");
}

// B0 is 11 * 16 + 0 = 176. The lowest value is written as -2147483647 - 1 because 2147483648 does
// not fit in a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Lines, OutcomeReports,
    testing::Values(
        OutcomeCase{"0xB0", 176, "GeoLocation is set to 0xB0 (176).",
                    "Set failed: 0xB0 (176) not found."},
        OutcomeCase{"b0", 176, "GeoLocation is set to b0 (176).",
                    "Set failed: b0 (176) not found."},
        OutcomeCase{"0xb0zz", 176, "GeoLocation is set to 0xb0zz (176).",
                    "Set failed: 0xb0zz (176) not found."},
        OutcomeCase{"FFFFFFFF", -1, "GeoLocation is set to FFFFFFFF (-1).",
                    "Set failed: FFFFFFFF (-1) not found."},
        OutcomeCase{"-B0", -176, "GeoLocation is set to -B0 (-176).",
                    "Set failed: -B0 (-176) not found."},
        OutcomeCase{"", -1, "GeoLocation is set to  (-1).", "Set failed:  (-1) not found."},
        OutcomeCase{"80000000", -2147483647 - 1, "GeoLocation is set to 80000000 (-2147483648).",
                    "Set failed: 80000000 (-2147483648) not found."}));

// Records what the stream holds each time it is flushed.
class FlushRecorder : public std::stringbuf {
 public:
  std::vector<std::string> flushed;

 protected:
  // Flushing an ostream ends up here. Each entry is the whole text so far, not just the new part;
  // returning -1 instead would set badbit on the stream.
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

TEST(Reports, FlushEveryLineAsItEnds) {
  FlushRecorder usage, outcome;
  std::ostream usage_out(&usage), outcome_out(&outcome);
  write_usage_report(usage_out);
  write_failure_report(outcome_out, "FFFF", 65535);

  for (FlushRecorder* recorder : {&usage, &outcome}) {
    // One flush per newline, each right after it: every prefix flushed ends a line.
    std::string text = recorder->str();
    std::vector<std::string> line_ends;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_ends.push_back(text.substr(0, i + 1));
    // For "a\nb\n" this wants "a\n", then "a\nb\n"; a missing, extra or late flush breaks the
    // equality.
    EXPECT_EQ(recorder->flushed, line_ends);
  }
  // Seven newlines follow the banner in the usage text and one in an outcome, so the banner
  // accounts for two of each count.
  EXPECT_EQ(usage.flushed.size(), 9u);
  EXPECT_EQ(outcome.flushed.size(), 3u);
}

}  // namespace
