# The Windows build: a cross build with MinGW-w64 on Debian (toolchain file
# cmake/mingw-w64-x86_64.cmake, libpng from .ci/windows-libpng; .ci/windows
# runs it all).  Included by the top CMakeLists.txt before GNUInstallDirs.

# pixtab.cpp starts at wmain to get its arguments in UTF-16.  The link
# time stamp is left out (and with it the checksum's only change), so two
# builds of one commit give the same pixtab.exe byte for byte; .ci/windows
# checks it.
target_link_options(pixtab PRIVATE -municode LINKER:--no-insert-timestamp)

# The program's resources, compiled by the resource compiler (MinGW's
# windres): a manifest (long-path aware, written for Windows 10 and 11,
# run with the rights of whoever starts it) and the version that Explorer
# shows under Properties > Details, from the project's version and LICENSE.
enable_language(RC)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) " "" PIXTAB_COPYRIGHT "${copyright}")
set(PIXTAB_VERSION_4
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," PIXTAB_VERSION_COMMAS "${PIXTAB_VERSION_4}")
set(PIXTAB_MANIFEST ${PROJECT_BINARY_DIR}/pixtab.exe.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/pixtab.exe.manifest.in
               ${PIXTAB_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/pixtab.rc.in
               ${PROJECT_BINARY_DIR}/pixtab.rc @ONLY)
target_sources(pixtab PRIVATE ${PROJECT_BINARY_DIR}/pixtab.rc)
set_source_files_properties(${PROJECT_BINARY_DIR}/pixtab.rc PROPERTIES
                            OBJECT_DEPENDS ${PIXTAB_MANIFEST})

# The ZIP made by CPack holds one folder, pixtab-VERSION-win64, with the
# program at its top and beside it what a Windows user reads: README.txt
# (packaging/windows), the manual as plain text and LICENSE.txt, all with
# CR LF line ends (Notepad before Windows 10 version 1809 shows a file with
# bare LF line ends as one long line).  No bin/ below it, so the program is
# found where it is unpacked; no share/man, which Windows has no reader for.
set(CMAKE_INSTALL_BINDIR . CACHE PATH "Program directory (the ZIP's top)")

# The manual page as plain text (groff's ASCII output, overstrikes left
# out), with its Windows passages in place of the Unix-only ones.
find_program(GROFF_EXECUTABLE groff)
if(NOT GROFF_EXECUTABLE)
  message(FATAL_ERROR "groff renders the manual for the ZIP: apt-get install groff-base")
endif()
set(PIXTAB_MANUAL_TEXT ${PROJECT_BINARY_DIR}/pixtab.txt)
add_custom_command(
  OUTPUT ${PIXTAB_MANUAL_TEXT}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF_EXECUTABLE}
          -DPAGE=${PROJECT_SOURCE_DIR}/man/pixtab.1 -DOUTPUT=${PIXTAB_MANUAL_TEXT}
          -P ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/man/pixtab.1 ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  COMMENT "Rendering the manual as text")
add_custom_target(pixtab_manual_text ALL DEPENDS ${PIXTAB_MANUAL_TEXT})

# README.txt names the libpng that the program is linked with, as
# .ci/windows-libpng records it beside the library.
set(PIXTAB_LIBPNG "libpng ${PNG_VERSION_STRING}")
set(PIXTAB_LIBPNG_ORIGIN "as found on the build machine")
foreach(prefix IN LISTS CMAKE_FIND_ROOT_PATH)
  if(EXISTS ${prefix}/libpng-source.txt)
    file(STRINGS ${prefix}/libpng-source.txt source LIMIT_COUNT 1)
    string(REGEX REPLACE "^libpng[0-9.]* " "libpng " PIXTAB_LIBPNG "${source}")
    set(PIXTAB_LIBPNG_ORIGIN "built from Debian's source package with Debian's patches")
    break()
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
               ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PIXTAB_MANUAL_TEXT} ${PROJECT_BINARY_DIR}/README.txt
              ${PROJECT_BINARY_DIR}/LICENSE.txt
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# Besides the suite in tests/, which runs pixtab.exe under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR): the program must run on a bare Windows,
# with no DLL but the system's: KERNEL32 and the C runtime (msvcrt, or the
# UCRT and its api-ms-win-crt-* forwarders).  Any other, such as
# libstdc++-6.dll, libwinpthread-1.dll, zlib1.dll or libpng16.dll, would
# have to be shipped beside the program.  The check builds nothing, so it
# is registered unconditionally: CTest leaves it out when testing is off.
add_test(NAME windows_imports_system_dlls_only
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DPROGRAM=$<TARGET_FILE:pixtab>
                 "-DALLOWED=^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$"
                 "-DWHY=Windows does not have these DLLs"
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_libraries.cmake)

# The manifest and the version resource, read back from the built program.
add_test(NAME windows_resources_manifest_and_version
         COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER}
                 -DPROGRAM=$<TARGET_FILE:pixtab> -DMANIFEST=${PIXTAB_MANIFEST}
                 -DVERSION=${PROJECT_VERSION} "-DDESCRIPTION=${PROJECT_DESCRIPTION}"
                 "-DCOPYRIGHT=${PIXTAB_COPYRIGHT}"
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_resources.cmake)

# A name in any script shows as given in a console (script(1), from
# bsdutils, which Debian always has, gives Wine a terminal).
if(WINE_EXECUTABLE)
  add_test(NAME windows_console_shows_names
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_console_names
                   ${WINE_EXECUTABLE} $<TARGET_FILE:pixtab>)
endif()
