# The companion tool, the manual pages, installation and the Debian package.
# Included from the top-level CMakeLists.txt after the tools and tests exist.
#
# varnel-tool alone uses CLI11 (header only) and {fmt}; varnel and the
# toolkit library stay free of them. tools/companion.deps names the Debian
# packages (.ci/run installs the missing ones).

find_package(CLI11 CONFIG QUIET)
find_package(fmt CONFIG QUIET)
if(NOT CLI11_FOUND OR NOT fmt_FOUND)
  message(FATAL_ERROR "varnel-tool needs CLI11 and {fmt}: apt-get install libcli11-dev libfmt-dev")
endif()

target_link_libraries(varnel-tool PRIVATE CLI11::CLI11 fmt::fmt)
target_compile_definitions(varnel-tool PRIVATE VARNEL_VERSION="${PROJECT_VERSION}")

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

# ---- installation ----------------------------------------------------------
# varnel itself is installed by the top-level CMakeLists.txt.
install(TARGETS varnel-tool generate-source make-control RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${varnel_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/user-guide.md ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package: cpack -G DEB ------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "varnel developers")
set(CPACK_PACKAGE_CONTACT "varnel developers <varnel@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "varnel developers <varnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extracts a wavelength window of a binary spectral line list onto a log grid")
# CPack puts the summary first and indents the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"varnel is a batch program: it finds one wavelength window in a large binary
source line list by bisection, converts each line of the window (vacuum or
air wavelengths) into a compact 32-byte record on a logarithmic wavelength
grid and appends it to an existing line file.

The package also holds varnel-tool, which shows and edits control files,
decodes and checks line files and predicts what a window appends, and the
generate-source and make-control helpers.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binaries' shared libraries (libc6, libstdc++6, libfmt).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# ---- tests of the tool, the install tree and the package --------------------
if(TARGET tools_tests)
  add_dependencies(tools_tests varnel-tool)
  add_test(NAME install_tree
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/install_tree_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DOCDIR})
  add_test(NAME debian_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/debian_package_test.sh ${CMAKE_BINARY_DIR})
  # Both install the whole build; one at a time keeps their output apart.
  set_tests_properties(install_tree debian_package PROPERTIES RESOURCE_LOCK varnel_install)
endif()
