# Copies a Markdown document for installation with its relative links
# rewritten to where their targets are installed, so that they resolve in
# the installed tree as they do in the source tree. A link to a file that is
# not installed loses its target and keeps its text.
#
#   cmake -DIN=<document> -DOUT=<copy> -DROOT=<source root>
#         -DMAP=<path>=<installed path>;... -P doc_links.cmake
#
# MAP keys are paths from ROOT; installed paths are relative to the folder
# of the installed copy.
file(READ "${IN}" text)
get_filename_component(dir "${IN}" DIRECTORY)

string(REGEX MATCHALL "\\[[^]\n]*\\]\\([^)\n]*\\)" links "${text}")
list(REMOVE_DUPLICATES links)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^\\[(.*)\\]\\((.*)\\)$" "\\1" label "${link}")
  string(REGEX REPLACE "^\\[(.*)\\]\\((.*)\\)$" "\\2" target "${link}")
  if(target MATCHES "^[a-z]+:" OR target MATCHES "^#" OR target STREQUAL "")
    continue()  # a URL, a mail address or a place in the same document
  endif()
  set(fragment "")
  if(target MATCHES "^([^#]*)(#.*)$")
    set(target "${CMAKE_MATCH_1}")
    set(fragment "${CMAKE_MATCH_2}")
  endif()
  get_filename_component(absolute "${dir}/${target}" ABSOLUTE)
  file(RELATIVE_PATH key "${ROOT}" "${absolute}")
  set(installed "")
  foreach(entry IN LISTS MAP)
    if(entry MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL key)
      set(installed "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(installed STREQUAL "")
    string(REPLACE "${link}" "${label}" text "${text}")
  else()
    string(REPLACE "${link}" "[${label}](${installed}${fragment})" text "${text}")
  endif()
endforeach()

file(WRITE "${OUT}" "${text}")
