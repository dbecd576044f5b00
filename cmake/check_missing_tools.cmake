# Configures the source tree SOURCE_DIR afresh in SCRATCH as on a machine
# without GoogleTest, groff, dpkg-dev and file: GoogleTest's package is
# disabled and its sources pointed elsewhere, and the directories that hold
# programs are hidden from CMake's searches (the C++ compiler CXX, the C
# compiler CC where the build uses one, and the build tool MAKE are given).
# Fails unless the configure succeeds with its one-line note naming
# libgtest-dev, CTest reports the suite and the three checks of the manual
# page as skipped with their reasons, and cpack stops naming dpkg-dev and
# file without making a package.  SCRATCH is removed afterwards.
#
#   cmake -DSOURCE_DIR=... -DSCRATCH=... -DGENERATOR=... -DCXX=... [-DCC=...]
#         -DMAKE=...
#         -P this-file

cmake_minimum_required(VERSION 3.16)

set(hidden /usr/local/bin /usr/bin /bin /usr/local/sbin /usr/sbin /sbin)
if(DEFINED ENV{PATH})
  string(REPLACE ":" ";" path "$ENV{PATH}")
  list(APPEND hidden ${path})
endif()
list(REMOVE_DUPLICATES hidden)

set(failures "")
function(expect_in what text wanted)
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    set(failures "${failures}${what} lacks '${wanted}':\n${text}\n" PARENT_SCOPE)
  endif()
endfunction()

set(c_compiler "")
if(CC)
  set(c_compiler -DCMAKE_C_COMPILER=${CC})
endif()

file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} ${c_compiler} -DCMAKE_MAKE_PROGRAM=${MAKE}
          "-DCMAKE_IGNORE_PATH=${hidden}"
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DPIXTAB_GTEST_SOURCE_DIR=${SCRATCH}/no-googletest
  OUTPUT_VARIABLE configured ERROR_VARIABLE configured
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${SCRATCH}")
  message(FATAL_ERROR "configuring without the tools failed:\n${configured}")
endif()
expect_in("the configure output" "${configured}"
  "\n-- no GoogleTest (Debian: apt-get install libgtest-dev): the test suite is not built\n")

set(skipped pixtab_tests man_page_renders_utf8 man_page_renders_ascii
            man_page_documents_messages)
list(JOIN skipped "|" skipped_pattern)
execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${SCRATCH} -V -R "^(${skipped_pattern})$"
  OUTPUT_VARIABLE tested ERROR_VARIABLE tested
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(APPEND failures "CTest failed (${status}) on the skipped tests:\n${tested}\n")
endif()
foreach(name IN LISTS skipped)
  if(NOT tested MATCHES "[0-9]+ - ${name} \\(Skipped\\)")
    string(APPEND failures "${name} is not reported as skipped:\n${tested}\n")
  endif()
endforeach()
expect_in("CTest's output" "${tested}"
  "skipped: no GoogleTest (Debian: apt-get install libgtest-dev)")
expect_in("CTest's output" "${tested}"
  "skipped: no groff (Debian: apt-get install groff-base)")

execute_process(
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -D "CMAKE_IGNORE_PATH=${hidden}"
  WORKING_DIRECTORY ${SCRATCH}
  OUTPUT_VARIABLE packed ERROR_VARIABLE packed
  RESULT_VARIABLE status)
string(REGEX REPLACE "[ \n]+" " " packed_flat "${packed}")
file(GLOB debs "${SCRATCH}/*.deb")
if(status EQUAL 0 OR debs)
  string(APPEND failures "cpack made a package without dpkg-dev and file:\n${packed}\n")
endif()
expect_in("cpack's output" "${packed_flat}" "apt-get install dpkg-dev file")

file(REMOVE_RECURSE "${SCRATCH}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
