# Read by cpack before each package it makes (CPACK_PROJECT_CONFIG_FILE).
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
