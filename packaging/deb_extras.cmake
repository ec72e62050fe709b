# Run by CPack after its installation into the staging tree: the files that
# only the Debian package carries (file(INSTALL) puts DESTDIR in front).
file(INSTALL ${CPACK_VARNEL_LINTIAN_OVERRIDES}
     DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides"
     RENAME varnel PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
