# What ships beside the program, made from the files in the repository: the
# man page and the bash completion (with the table of identifiers), the
# licence and the changelog; then the install rules and the packages.

# The changelog's newest entry is the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog newest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT newest MATCHES "^varundo \\(${version_pattern}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not for ${PROJECT_VERSION}")
endif()

include(GNUInstallDirs)

# Like configure_file, with CR LF ending every line, the substituted ones too.
function(configure_for_windows input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  # Substituted first: file(CONFIGURE) converts the line ends of its content,
  # not of what it puts in.
  string(CONFIGURE "${text}" text @ONLY)
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

if(WIN32)
  configure_for_windows(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${generated}/README.txt)
  configure_for_windows(${PROJECT_SOURCE_DIR}/LICENSE ${generated}/LICENSE.txt)
  configure_for_windows(${PROJECT_SOURCE_DIR}/packaging/geoids.txt.in ${generated}/geoids.txt)
  install(TARGETS varundo RUNTIME DESTINATION .)
  install(FILES ${generated}/README.txt ${generated}/LICENSE.txt ${generated}/geoids.txt
          DESTINATION .)
else()
  configure_file(man/varundo.1.in ${generated}/varundo.1 @ONLY)
  configure_file(completion/varundo.bash.in ${generated}/completion/varundo @ONLY)
  configure_file(packaging/changelog ${generated}/changelog COPYONLY)
  # Compressed as Debian wants them, with no name or time stamp inside.
  add_custom_command(
    OUTPUT ${generated}/varundo.1.gz ${generated}/changelog.gz
    COMMAND gzip -9nkf varundo.1 changelog
    WORKING_DIRECTORY ${generated}
    DEPENDS ${generated}/varundo.1 ${generated}/changelog
    VERBATIM)
  add_custom_target(documents ALL DEPENDS ${generated}/varundo.1.gz ${generated}/changelog.gz)
  install(TARGETS varundo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${generated}/varundo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${generated}/completion/varundo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES packaging/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME varundo)
endif()

# cpack makes a .deb of the native build and a .zip of the Windows program.
# What the build made ships as it is: nothing is stripped again.
set(CPACK_PACKAGE_VENDOR "the Varundo developers")
set(CPACK_PACKAGE_CONTACT "the Varundo developers <varundo@varundo.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://varundo.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the current user's geographical location")
set(CPACK_PACKAGE_DESCRIPTION
    "Varundo sets the current user's geographical location, the GeoID of the
regional settings, to the hexadecimal location identifier given on its
command line, and prints one of three fixed reports. This is the native build,
which keeps the location in a file of its own under the user's configuration
folder; bash completion turns a location's name into its identifier.")
set(CPACK_STRIP_FILES OFF)
# With SOURCE_DATE_EPOCH set, every packaged file carries that time.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageTimes.cmake)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
endif()
include(CPack)
