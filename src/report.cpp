/*
 * Each public report puts the banner first on the caller's stream, and the two outcome reports
 * share one helper, differing only in the text around the argument and id.
 */
#include "report.h"

#include "project.h"

namespace {

constexpr const char* kAuthor = VARUNDO_AUTHOR;
constexpr const char* kAuthorAddress = VARUNDO_HOMEPAGE;
constexpr const char* kLocationTableAddress =
    "https://learn.microsoft.com/windows/win32/intl/table-of-geographical-locations";

void write_banner(std::ostream& out) {
  // VARUNDO_VERSION must be a string literal, since it is joined to its neighbours at compile
  // time.
  out << "Varundo v" VARUNDO_VERSION " by " << kAuthor << " - " << kAuthorAddress << std::endl;
  out << std::endl;
}

// `closing` must supply the parenthesis opened here: 0xB0 with id 176 and ")." ends as "0xB0
// (176).".
void write_outcome(std::ostream& out, const char* opening, const char* argument, GEOID geo_id,
                   const char* closing) {
  write_banner(out);
  out << opening << argument << " (" << geo_id << closing << std::endl;
}

}  // namespace

// Writes nine line ends, banner included, which the command-line tests count.
void write_usage_report(std::ostream& out) {
  write_banner(out);
  out << "Error: too few arguments." << std::endl << std::endl;
  out << "Format is VARUNDO.EXE <GeoID>" << std::endl << std::endl;
  out << "Example: 'C:\\>varundo 0xB0' for The Netherlands." << std::endl << std::endl;
  out << "Use the GeoIdentifier from " << kLocationTableAddress << std::endl;
}

void write_success_report(std::ostream& out, const char* argument, GEOID geo_id) {
  write_outcome(out, "GeoLocation is set to ", argument, geo_id, ").");
}

void write_failure_report(std::ostream& out, const char* argument, GEOID geo_id) {
  write_outcome(out, "Set failed: ", argument, geo_id, ") not found.");
}
