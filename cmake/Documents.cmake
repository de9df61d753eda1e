# What ships beside the program, made from the files in the repository: the
# man page and the bash completion (with the table of identifiers), the
# licence, the notices and the changelog; then the install rules and the
# zip. (The .deb is Debian's own build of this tree: debian/.)

# The changelog's newest entry is the version being built, and its date is
# the man page's.
set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
file(STRINGS ${changelog} newest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT newest MATCHES "^varundo \\(${version_pattern}\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not for ${PROJECT_VERSION}")
endif()
file(STRINGS ${changelog} signature REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(signature MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  set(day ${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_3})
  list(FIND months ${CMAKE_MATCH_2} month)
endif()
if(NOT DEFINED month OR month LESS 0)
  message(FATAL_ERROR "debian/changelog: the newest entry's signature has no date: ${signature}")
endif()
math(EXPR month "${month} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" month "${month}")
string(REGEX REPLACE "^([0-9])$" "0\\1" day "${day}")
set(VARUNDO_DATE "${year}-${month}-${day}")

include(GNUInstallDirs)

# The licence of the table of identifiers, as the zip's notices give it:
# laid out as a copyright file's text (each line indented, an empty one
# written as a dot).
set(cc_by ${PROJECT_SOURCE_DIR}/data/CC-BY-4.0.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cc_by})
file(READ ${cc_by} CC_BY_4_0)
string(REGEX REPLACE "\n$" "" CC_BY_4_0 "${CC_BY_4_0}")
string(REPLACE "\n" "\n " CC_BY_4_0_TEXT " ${CC_BY_4_0}")
string(REGEX REPLACE "\n \n" "\n .\n" CC_BY_4_0_TEXT "${CC_BY_4_0_TEXT}")
string(REGEX REPLACE "\n \n" "\n .\n" CC_BY_4_0_TEXT "${CC_BY_4_0_TEXT}")

# Like configure_file, with CR LF ending every line, the substituted ones too.
function(configure_for_windows input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  # Substituted first: file(CONFIGURE) converts the line ends of its content,
  # not of what it puts in.
  string(CONFIGURE "${text}" text @ONLY)
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

# notices_from KIND COPYRIGHT OUT [LICENCE...]: what varundo.exe owes to a
# part of its toolchain, read from the copyright file its package installs.
function(notices_from kind copyright out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${copyright})
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/cmake/third-party-notices ${kind} ${copyright} ${ARGN}
                  OUTPUT_VARIABLE notices RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot take the ${kind} notices from ${copyright}")
  endif()
  string(REGEX REPLACE "\n+$" "" notices "${notices}")
  set(${out} "${notices}" PARENT_SCOPE)
endfunction()

if(WIN32)
  # varundo.exe links GCC's C++ library and run-time, and parts of the
  # MinGW-w64 run-time, which these paragraphs of its copyright file cover
  # (named by the first of their Files); tests/windows/notices-test.sh fails
  # when the link map shows a part that none of them covers, or when one of
  # them covers nothing linked.
  notices_from(gcc /usr/share/doc/g++-mingw-w64-i686-win32/copyright GCC_NOTICES)
  notices_from(mingw-w64 /usr/share/doc/mingw-w64-i686-dev/copyright MINGW_W64_NOTICES
               * mingw-w64-crt/crt/* mingw-w64-crt/gdtoa/* mingw-w64-crt/gdtoa/qnan.c
               mingw-w64-crt/misc/basename.c)
  configure_for_windows(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${generated}/README.txt)
  configure_for_windows(${PROJECT_SOURCE_DIR}/LICENSE ${generated}/LICENSE.txt)
  configure_for_windows(${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt.in
                        ${generated}/THIRD-PARTY-NOTICES.txt)
  configure_for_windows(${PROJECT_SOURCE_DIR}/packaging/geoids.txt.in ${generated}/geoids.txt)
  # The licence the GCC Runtime Library Exception is written against: the
  # notices point to it where a Windows machine has no copy of its own.
  configure_for_windows(/usr/share/common-licenses/GPL-3 ${generated}/GPL-3.txt)
  install(TARGETS varundo RUNTIME DESTINATION .)
  install(FILES ${generated}/README.txt ${generated}/LICENSE.txt
                ${generated}/THIRD-PARTY-NOTICES.txt ${generated}/GPL-3.txt ${generated}/geoids.txt
          DESTINATION .)
  # The recipes for many machines, as an administrator downloads them.
  foreach(recipe varundo-set.cmd detect.ps1 remediate.ps1 set-location.yml logon-task.yml)
    configure_for_windows(${PROJECT_SOURCE_DIR}/fleet/${recipe} ${generated}/fleet/${recipe})
    install(FILES ${generated}/fleet/${recipe} DESTINATION fleet)
  endforeach()
else()
  # The man page's source is ASCII: preconv writes the names outside it as
  # groff's \[uXXXX].
  find_program(VARUNDO_PRECONV preconv REQUIRED DOC "groff's preconv (groff-base)")
  configure_file(man/varundo.1.in ${generated}/varundo.1.utf8 @ONLY)
  execute_process(COMMAND ${VARUNDO_PRECONV} -r -e UTF-8 ${generated}/varundo.1.utf8
                  OUTPUT_FILE ${generated}/varundo.1 RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "preconv cannot write the man page in ASCII")
  endif()
  configure_file(completion/varundo.bash.in ${generated}/completion/varundo @ONLY)
  configure_file(debian/changelog ${generated}/changelog COPYONLY)
  # Compressed as Debian wants them, with no name or time stamp inside.
  add_custom_command(
    OUTPUT ${generated}/varundo.1.gz ${generated}/changelog.gz
    COMMAND gzip -9nkf varundo.1 changelog
    WORKING_DIRECTORY ${generated}
    DEPENDS ${generated}/varundo.1 ${generated}/changelog
    VERBATIM)
  add_custom_target(documents ALL DEPENDS ${generated}/varundo.1.gz ${generated}/changelog.gz)

  install(TARGETS varundo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cmake --install --strip) also drops the compilers'
  # notes, as Debian's dh_strip does.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/varundo\")
  endif()")
  # Debian's build installs these with its own tools (debian/rules).
  option(VARUNDO_INSTALL_DOCUMENTS "Install the man page, the completion, the copyright file and the changelog" ON)
  if(VARUNDO_INSTALL_DOCUMENTS)
    install(FILES ${generated}/varundo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${generated}/completion/varundo
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    install(FILES debian/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

# cpack makes the zip of the Windows program, which ships as the tests
# checked it (linked stripped), with a .sha256 beside it for sha256sum -c.
if(WIN32)
  set(CPACK_PACKAGE_VENDOR "${VARUNDO_AUTHOR}")
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  include(CPack)
endif()
