# cmake -D TABLE=FILE -P read-table.cmake: reads a table of identifiers as the
# build does, and prints what the build would make of it.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/GeoIds.cmake)
varundo_read_geo_ids("${TABLE}")
message("decimals: ${GEO_ID_DECIMALS}")
message("completion:\n${GEO_ID_COMPLETION_ROWS}")
message("man:\n${GEO_ID_MAN_ROWS}")
message("text:\n${GEO_ID_TEXT_ROWS}")
