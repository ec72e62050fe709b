# The tool library and the programs on top of it. Included from the
# top-level CMakeLists.txt, so that the programs land beside varnel.
#
# tools/lib is the shared code of the programs and the tests (library
# varnel_toolkit); every tools/*.cc is one helper program (underscores
# become dashes); tools/varnel_tool/ is varnel-tool, one file a subcommand.
# varnel-tool alone uses CLI11 (header only); {fmt} writes the texts of
# varnel-tool and of the toolkit library (the verdicts and the manifest
# shared by several subcommands); varnel stays free of both. tools/setup.sh
# names the Debian packages and installs the missing ones.

file(GLOB toolkit_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/lib/*.cc)
add_library(varnel_toolkit STATIC ${toolkit_srcs})
target_include_directories(varnel_toolkit PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(varnel_toolkit PUBLIC varnel_app)

file(GLOB tool_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cc)
foreach(src ${tool_srcs})
  get_filename_component(tool ${src} NAME_WE)
  string(REPLACE "_" "-" tool_exe ${tool})
  add_executable(${tool_exe} ${src})
  target_link_libraries(${tool_exe} PRIVATE varnel_toolkit)
endforeach()

find_package(CLI11 CONFIG QUIET)
find_package(fmt CONFIG QUIET)
if(NOT CLI11_FOUND OR NOT fmt_FOUND)
  message(FATAL_ERROR "varnel-tool needs CLI11 and {fmt}: tools/setup.sh build installs them "
                      "(apt-get install libcli11-dev libfmt-dev)")
endif()
target_link_libraries(varnel_toolkit PRIVATE fmt::fmt)

file(GLOB varnel_tool_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/varnel_tool/*.cc)
add_executable(varnel-tool ${varnel_tool_srcs})
target_link_libraries(varnel-tool PRIVATE varnel_toolkit CLI11::CLI11 fmt::fmt)
target_compile_definitions(varnel-tool PRIVATE VARNEL_VERSION="${PROJECT_VERSION}")
