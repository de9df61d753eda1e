# cmake -D TABLES=FILE;FILE... -P read-table.cmake: reads each table of
# identifiers as the build does, and prints what the build would make of it,
# or the fault that would stop it, after a line "== FILE".
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/GeoIds.cmake)
foreach(table IN LISTS TABLES)
  varundo_read_geo_ids("${table}")
  message("== ${table}")
  if(GEO_ID_ERROR)
    message("error: ${GEO_ID_ERROR}")
    continue()
  endif()
  message("decimals: ${GEO_ID_DECIMALS}")
  message("completion:\n${GEO_ID_COMPLETION_ROWS}")
  message("man:\n${GEO_ID_MAN_ROWS}")
  message("text:\n${GEO_ID_TEXT_ROWS}")
endforeach()
