# varnel-tool's manual pages, installation and the Debian package.
# Included from the top-level CMakeLists.txt after the programs and the
# tests exist.

# ---- manual pages: gzip-compressed, as Debian installs them ----------------
include(GNUInstallDirs)
find_program(VARNEL_GZIP gzip)
set(varnel_man_pages varnel.1 varnel-tool.1)
set(varnel_man_outputs)
foreach(page ${varnel_man_pages})
  set(src ${CMAKE_SOURCE_DIR}/man/${page})
  if(VARNEL_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${src} ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${VARNEL_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${src}
      COMMENT "Compressing man/${page}")
  else()
    set(out ${src})
  endif()
  list(APPEND varnel_man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${varnel_man_outputs})

# ---- documents: relative links rewritten to where their targets land ------
set(varnel_doc_root ${CMAKE_INSTALL_FULL_DOCDIR})
file(RELATIVE_PATH varnel_doc_to_man ${varnel_doc_root} ${CMAKE_INSTALL_FULL_MANDIR})
set(varnel_doc_map
    README.md=README.md
    docs/user-guide.md=user-guide.md
    docs/file-formats.md=file-formats.md
    LICENSE=copyright
    man/varnel.1=${varnel_doc_to_man}/man1/varnel.1.gz
    man/varnel-tool.1=${varnel_doc_to_man}/man1/varnel-tool.1.gz)
set(varnel_docs)
foreach(doc README.md docs/user-guide.md docs/file-formats.md)
  get_filename_component(name ${doc} NAME)
  set(out ${CMAKE_BINARY_DIR}/doc/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/${doc} -DOUT=${out} -DROOT=${CMAKE_SOURCE_DIR}
            "-DMAP=${varnel_doc_map}" -P ${CMAKE_SOURCE_DIR}/packaging/doc_links.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/${doc} ${CMAKE_SOURCE_DIR}/packaging/doc_links.cmake
    COMMENT "Rewriting the links of ${doc} for installation"
    VERBATIM)
  list(APPEND varnel_docs ${out})
endforeach()

# ---- Debian metadata: maintainer, changelog, copyright ----------------------
# Debian's tools take the maintainer from DEBFULLNAME and DEBEMAIL; without
# them the project's address is used. -DVARNEL_MAINTAINER="Name <address>"
# sets another one.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(varnel_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(varnel_default_maintainer "varnel maintainers <maintainers@varnel.example.org>")
endif()
set(VARNEL_MAINTAINER "${varnel_default_maintainer}" CACHE STRING
    "Maintainer of the Debian package, as Name <address>")
if(NOT VARNEL_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+[.][^<>@ ]+>$")
  message(FATAL_ERROR "VARNEL_MAINTAINER must read Name <address>, not: ${VARNEL_MAINTAINER}")
endif()
message(STATUS "Debian package maintainer: ${VARNEL_MAINTAINER} (-DVARNEL_MAINTAINER to change)")

# A new version needs its changelog entry first.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in varnel_changelog_top LIMIT_COUNT 1)
if(NOT varnel_changelog_top MATCHES "^varnel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in has no entry for ${PROJECT_VERSION} at its top")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
if(VARNEL_GZIP)
  set(varnel_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${varnel_changelog}
    COMMAND ${VARNEL_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${varnel_changelog}
    DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
    COMMENT "Compressing the changelog")
else()
  set(varnel_changelog ${CMAKE_BINARY_DIR}/doc/changelog)
endif()
add_custom_target(docs ALL DEPENDS ${varnel_docs} ${varnel_changelog})

# ---- installation ----------------------------------------------------------
# varnel itself is installed by the top-level CMakeLists.txt. The helpers
# generate-source and make-control serve the tests, the demo and the
# benchmarks from the build tree; their work is `varnel-tool source generate`
# and `varnel-tool control set`, so they are not installed.
install(TARGETS varnel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${varnel_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${varnel_docs} ${varnel_changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- the Python package, for the system's python3 --------------------------
# Where Debian's python3 finds the packages of the system; any other Python
# installs it from python/ with its own pip.
set(VARNEL_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "where the Python package varnel is installed, relative to the prefix")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/varnel DESTINATION ${VARNEL_PYTHON_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# ---- Debian package: cpack -G DEB ------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the varnel developers")
set(CPACK_PACKAGE_CONTACT "${VARNEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNEL_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extracts a wavelength window of a binary spectral line list onto a log grid")
# CPack puts the summary first and indents the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"varnel is a batch program: it finds one wavelength window in a large binary
source line list by bisection, converts each line of the window (vacuum or
air wavelengths) onto a logarithmic wavelength grid and appends it to an
existing line file as a 40-byte record (a 32-byte body between two length
words).

The package also holds varnel-tool, which shows and edits control files,
decodes and checks line files, generates synthetic source lists and predicts
what a window appends, and the Python module varnel for the system's python3,
which reads the files into numpy arrays and draws a window's lines.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binaries' shared libraries (libc6, libstdc++6, libfmt),
# after those of the Python package; its pictures need matplotlib.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-matplotlib")
# The Python package compiled after installation and cleaned before removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Strips what install(TARGETS) installs: varnel-tool. varnel is installed as
# a program file and keeps the symbol table that its traceback reads; the
# lintian override, which only the package needs, says so.
set(CPACK_STRIP_FILES ON)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
               ${CMAKE_BINARY_DIR}/packaging/lintian-overrides COPYONLY)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb_extras.cmake)
set(CPACK_VARNEL_LINTIAN_OVERRIDES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides)
include(CPack)

# ---- tests of the tool, the install tree and the package --------------------
if(TARGET tools_tests)
  add_dependencies(tools_tests varnel-tool)
  add_test(NAME install_tree
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/install_tree_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DOCDIR} ${VARNEL_PYTHON_DIR})
  # A sanitizer build leaves the hardening flags out: its package is only
  # checked for the rest.
  if(VARNEL_HARDENING AND NOT VARNEL_SANITIZE)
    set(package_hardened 1)
  else()
    set(package_hardened 0)
  endif()
  add_test(NAME debian_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/debian_package_test.sh ${CMAKE_BINARY_DIR} ${VARNEL_MAINTAINER}
            ${package_hardened})
  # Both install the whole build; one at a time keeps their output apart.
  set_tests_properties(install_tree debian_package PROPERTIES RESOURCE_LOCK varnel_install)
endif()
