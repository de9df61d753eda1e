# Run by cpack while it stages the .deb: what the package carries beyond what
# `cmake --install` puts in place. The path is Debian's own, whatever the
# install prefix; the staging folder comes in DESTDIR.
file(INSTALL "${CPACK_VARUNDO_LINTIAN_OVERRIDES}" DESTINATION /usr/share/lintian/overrides
     RENAME varundo)
