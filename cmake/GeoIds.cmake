# Reads the table of location identifiers (data/geoids.tsv) and makes every
# other form of it: the native service's sorted list, the man page's rows, the
# completion's rows and the Windows table. A malformed row stops the build
# with its file and line named.

function(geo_pad text width out)
  string(LENGTH "${text}" length)
  while(length LESS width)
    string(APPEND text " ")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets, in the caller's scope, each form sorted by the names' plain spelling
# (accents dropped), ignoring case, but the first:
#   GEO_ID_DECIMALS          the identifiers in decimal, ascending, one per line, comma-separated
#   GEO_ID_MAN_ROWS          roff: one tagged paragraph per location
#   GEO_ID_COMPLETION_ROWS   "plain name in lower case<TAB>name<TAB>0xHEX" lines
#   GEO_ID_TEXT_ROWS         "0xHEX  decimal  plain name" lines, aligned, in ASCII
# Regions (the World, Europe, ...) are marked "(region)" in the man page and
# the Windows table.
function(varundo_read_geo_ids tsv)
  set(shown "${tsv}")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tsv}")
    file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${tsv}")
  endif()
  file(READ "${tsv}" content)
  # These would split or escape CMake's lists, and no name needs them.
  string(REGEX MATCH "^[^][;\\\\]*" clean "${content}")
  string(LENGTH "${clean}" clean_length)
  string(LENGTH "${content}" content_length)
  if(clean_length LESS content_length)
    string(REGEX MATCHALL "\n" breaks "${clean}")
    list(LENGTH breaks line)
    math(EXPR line "${line} + 1")
    message(FATAL_ERROR "${shown}:${line}: a name may not hold ; [ ] or \\")
  endif()
  # The plain spelling of every name at once, line for line: Côte d'Ivoire
  # becomes Cote d'Ivoire.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 iconv -f UTF-8 -t ASCII//TRANSLIT
                          "${tsv}"
                  OUTPUT_VARIABLE plain_content ERROR_VARIABLE iconv_error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${shown}: iconv cannot spell it in ASCII: ${iconv_error}")
  endif()
  string(REPLACE "\n" ";" lines "${content}")
  string(REPLACE "\n" ";" plain_lines "${plain_content}")

  set(line 0)
  set(decimals "")
  set(rows "")
  foreach(text IN LISTS lines)
    list(GET plain_lines ${line} plain_text)
    math(EXPR line "${line} + 1")
    string(REGEX REPLACE "\r$" "" text "${text}")
    if(text STREQUAL "" OR text MATCHES "^#")
      continue()
    endif()
    if(NOT text MATCHES "^([0-9]+)\t0[xX]([0-9A-Fa-f]+)\t([^\t]*[^\t ])\t(nation|region)$")
      message(FATAL_ERROR "${shown}:${line}: want a decimal identifier, a tab, the same "
                          "in hexadecimal with 0x, a tab, a name, a tab and nation or region; "
                          "got: ${text}")
    endif()
    set(decimal "${CMAKE_MATCH_1}")
    set(hex "${CMAKE_MATCH_2}")
    set(name "${CMAKE_MATCH_3}")
    set(kind "${CMAKE_MATCH_4}")
    string(REGEX REPLACE "^[^\t]*\t[^\t]*\t([^\t]*)\t.*$" "\\1" plain "${plain_text}")
    string(FIND "${plain}" "?" unspelt)
    string(FIND "${name}" "?" question_mark)
    if(unspelt GREATER_EQUAL 0 AND question_mark LESS 0)
      message(FATAL_ERROR "${shown}:${line}: ${name} has no plain spelling (iconv gives ${plain})")
    endif()
    string(LENGTH "${decimal}" decimal_digits)
    string(LENGTH "${hex}" hex_digits)
    if(decimal_digits GREATER 10 OR hex_digits GREATER 8)
      message(FATAL_ERROR "${shown}:${line}: ${decimal} is not a 32-bit identifier")
    endif()
    math(EXPR value "0x${hex}")
    math(EXPR decimal "${decimal}")  # drops leading zeros
    if(NOT value EQUAL decimal)
      message(FATAL_ERROR "${shown}:${line}: 0x${hex} is ${value}, not ${decimal}")
    endif()
    if(value LESS 1 OR value GREATER 2147483647)
      message(FATAL_ERROR "${shown}:${line}: ${decimal} is not a positive 32-bit identifier")
    endif()
    if(DEFINED seen_${value})
      message(FATAL_ERROR "${shown}:${line}: ${decimal} is listed again (first on line "
                          "${seen_${value}})")
    endif()
    set(seen_${value} ${line})
    # Written as the usage text writes identifiers: 0x and capital digits.
    math(EXPR hex_text "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex_text}" 2 -1 hex_text)
    string(TOUPPER "${hex_text}" hex_text)
    list(APPEND decimals ${value})
    list(APPEND rows "${plain}\t${name}\t0x${hex_text}\t${value}\t${kind}")
  endforeach()
  list(LENGTH decimals count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${shown}: no identifiers")
  endif()
  list(SORT decimals COMPARE NATURAL)
  list(JOIN decimals ",\n" decimals)
  list(SORT rows CASE INSENSITIVE)

  set(man "")
  set(completion "")
  set(text_rows "")
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" fields "${row}")
    list(GET fields 0 plain)
    list(GET fields 1 name)
    list(GET fields 2 hex)
    list(GET fields 3 decimal)
    list(GET fields 4 kind)
    set(mark "")
    if(kind STREQUAL "region")
      set(mark " (region)")
    endif()
    # A line starting with a dot or a quote would be a request.
    set(roff_name "${name}")
    if(roff_name MATCHES "^[.']")
      string(PREPEND roff_name "\\&")
    endif()
    string(APPEND man ".TP 12\n.B ${hex}\n${roff_name}${mark}\n")
    string(TOLOWER "${plain}" key)
    string(APPEND completion "${key}\t${name}\t${hex}\n")
    geo_pad("${hex}" 12 hex_column)
    geo_pad("${decimal}" 12 decimal_column)
    string(APPEND text_rows "${hex_column}${decimal_column}${plain}${mark}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" man "${man}")
  string(REGEX REPLACE "\n$" "" completion "${completion}")
  string(REGEX REPLACE "\n$" "" text_rows "${text_rows}")

  set(GEO_ID_DECIMALS "${decimals}" PARENT_SCOPE)
  set(GEO_ID_MAN_ROWS "${man}" PARENT_SCOPE)
  set(GEO_ID_COMPLETION_ROWS "${completion}" PARENT_SCOPE)
  set(GEO_ID_TEXT_ROWS "${text_rows}" PARENT_SCOPE)
endfunction()
