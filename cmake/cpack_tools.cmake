# Read by cpack before each package it makes (CPACK_PROJECT_CONFIG_FILE).
#
# The Debian package's dependencies come from dpkg-shlibdeps, which CPack
# runs on the files that `file` says are programs.  Without dpkg-shlibdeps
# CPack would quietly make a package that depends on nothing and fails to
# run where libpng is missing; without `file` it stops with an error that
# names no package.  So both are looked for here first.

if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(PIXTAB_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(PIXTAB_FILE file)
  set(missing "")
  if(NOT PIXTAB_DPKG_SHLIBDEPS)
    list(APPEND missing dpkg-dev)
  endif()
  if(NOT PIXTAB_FILE)
    list(APPEND missing file)
  endif()
  if(missing)
    list(JOIN missing " " missing)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps and file: "
                        "apt-get install ${missing}")
  endif()
endif()

# The time stamps in the Debian package (of the ar members, of every file
# in its tar archives) are SOURCE_DATE_EPOCH, which CPack reads when it
# writes the package; its gzip headers carry none.  Taken from the
# environment when set there, else from the date of the commit checked out
# in the source folder, else, in a source tree that is not a git checkout
# or where git is missing, from the date of the changelog's newest entry.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  find_program(PIXTAB_GIT git)
  if(PIXTAB_GIT AND EXISTS "${CPACK_PIXTAB_SOURCE_DIR}/.git")
    execute_process(COMMAND ${PIXTAB_GIT} -C ${CPACK_PIXTAB_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_PIXTAB_CHANGELOG} -STimestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no date for the package's files: neither "
                        "`git log` in ${CPACK_PIXTAB_SOURCE_DIR} nor "
                        "`dpkg-parsechangelog -l ${CPACK_PIXTAB_CHANGELOG}` gave one")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
