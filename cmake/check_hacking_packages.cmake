# Fails unless the package table in HACKING.md (| purpose | packages |
# for |) has a row for each purpose that .ci/install-deps knows, naming
# exactly the packages it installs for that purpose, so that HACKING.md
# says what a bare machine needs for each kind of work.
#
#   cmake -DROOT=source-dir -P this-file

cmake_minimum_required(VERSION 3.16)

file(READ ${ROOT}/HACKING.md hacking)
if(NOT hacking MATCHES "\n\\| purpose \\| packages \\| for \\|\n\\|[^\n]*\n((\\|[^\n]*\n)+)")
  message(FATAL_ERROR "HACKING.md has no table of packages by purpose")
endif()
string(REGEX REPLACE "\n$" "" rows "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" rows "${rows}")
set(failures "")
# The purposes, as install-deps's usage line lists them.
file(STRINGS ${ROOT}/.ci/install-deps usage REGEX "^usage=")
string(REGEX MATCH "\\] ([a-z|-]+)" purposes "${usage}")
string(REPLACE "|" ";" purposes "${CMAKE_MATCH_1}")
if(purposes STREQUAL "")
  string(APPEND failures "no purposes in the usage line of .ci/install-deps\n")
endif()
foreach(purpose IN LISTS purposes)
  if(NOT rows MATCHES "(^|;)\\| ${purpose} \\|")
    string(APPEND failures "HACKING.md has no row for the purpose ${purpose}\n")
  endif()
endforeach()
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^\\| ([a-z-]+) \\| ([a-z0-9.+ -]+) \\| ")
    string(APPEND failures "not a row of purpose and packages: ${row}\n")
    continue()
  endif()
  set(purpose ${CMAKE_MATCH_1})
  set(listed ${CMAKE_MATCH_2})
  execute_process(COMMAND bash ${ROOT}/.ci/install-deps --list ${purpose}
                  OUTPUT_VARIABLE packages
                  ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  string(STRIP "${packages}" packages)
  string(REPLACE "\n" " " packages "${packages}")
  if(NOT status EQUAL 0)
    string(APPEND failures "install-deps --list ${purpose} failed: ${errors}\n")
  elseif(NOT packages STREQUAL listed)
    string(APPEND failures "HACKING.md lists for ${purpose}: ${listed}\n"
                           "install-deps installs:    ${packages}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
