# Packaging: `cpack` in the build folder makes pixtab_VERSION_ARCH.deb, which
# installs the program and its manual page under /usr; in a Windows build it
# makes pixtab-VERSION-win64.zip (layout in cmake/Windows.cmake).

set(CPACK_PACKAGE_NAME pixtab)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "pixtab reads one PNG image and writes a plain-text table of its pixel
values: one line per image row, one token per pixel.  Greyscale and
palette images give zero-padded decimal samples or palette indices;
images with colour or alpha give the bytes of each pixel in hexadecimal.")
set(CPACK_PACKAGE_CONTACT
    "Seed 896abcbc maintainers <maintainers@users.noreply.c-seed-896abcbc.example>")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the run-time dependencies (libpng16-16 and libc6)
# from the program itself; cpack_tools.cmake stops cpack when it is
# missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_tools.cmake)

# Two packages of one commit are the same file byte for byte (.ci/package
# checks it): CPack sorts the files and makes root the owner of each, the
# time stamps are SOURCE_DATE_EPOCH, which cpack_tools.cmake takes from the
# commit or the changelog, and debian_staging.cmake gives the directories
# one mode whatever the umask.
set(CPACK_PIXTAB_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PIXTAB_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)

# Debian strips programs of the compiler's notes too and ships manual
# pages and changelogs compressed with gzip -9n.  CMake before 3.19 cannot
# run a script on the staged files, and then they stay as installed.
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE AND CMAKE_STRIP AND CMAKE_VERSION VERSION_GREATER_EQUAL 3.19)
  set(CPACK_PIXTAB_GZIP ${GZIP_EXECUTABLE})
  set(CPACK_PIXTAB_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_staging.cmake)
endif()

# What Debian asks of every package besides the program: the licence in
# its machine-readable copyright format, made from LICENSE, and a
# changelog, in /usr/share/doc/pixtab, with the user's README beside them.
# The ZIP has the licence as LICENSE.txt.
if(NOT WIN32)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE does not start with \"MIT License\" and a copyright line")
  endif()
  set(PIXTAB_COPYRIGHT "${CMAKE_MATCH_1}")
  # Debian's form of a licence text: each line indented by one space, and
  # an empty line written as " .".
  string(REPLACE "\n\n" "\n.\n" PIXTAB_LICENSE_TEXT "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " PIXTAB_LICENSE_TEXT " ${PIXTAB_LICENSE_TEXT}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in
                 ${PROJECT_BINARY_DIR}/copyright @ONLY)

  # The changelog's newest entry names the version being packaged.
  file(STRINGS ${CPACK_PIXTAB_CHANGELOG} newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^pixtab \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/changelog does not start with an entry for "
                    "version ${PROJECT_VERSION}: ${newest}")
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${CPACK_PIXTAB_CHANGELOG}
                ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)

if(BUILD_TESTING)
  # Installs into a scratch prefix and checks what lands there.
  if(WIN32)
    set(manual -DMANUAL=${CMAKE_INSTALL_BINDIR}/pixtab.txt
        -DMANUAL_SOURCE=${PIXTAB_MANUAL_TEXT}
        "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
  else()
    set(manual -DMANUAL=${CMAKE_INSTALL_MANDIR}/man1/pixtab.1
        -DMANUAL_SOURCE=${PROJECT_SOURCE_DIR}/man/pixtab.1
        -DDOC=${CMAKE_INSTALL_DOCDIR}/README.md
        -DDOC_SOURCE=${PROJECT_SOURCE_DIR}/README.md)
  endif()
  add_test(NAME install_puts_program_and_manual
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DCONFIG=$<CONFIG>
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -DPROGRAM=${CMAKE_INSTALL_BINDIR}/pixtab${CMAKE_EXECUTABLE_SUFFIX}
                   ${manual}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
endif()
