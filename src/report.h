// Everything the tool shows: the banner and one of three reports, each line
// ended with std::endl so that it reaches the reader at once.
#pragma once

#include <ostream>

#include "platform/geo.h"

void write_usage_report(std::ostream& out);
void write_success_report(std::ostream& out, const char* argument, GEOID geo_id);
void write_failure_report(std::ostream& out, const char* argument, GEOID geo_id);
