# Run by cpack while it stages the .deb: what the package carries beyond what
# `cmake --install` puts in place.
file(INSTALL "${CPACK_VARUNDO_LINTIAN_OVERRIDES}"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" RENAME varundo)
