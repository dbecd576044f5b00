# Run by CPack on the staged files before it builds the Debian package, to
# finish them as Debian's own tools do: programs lose the compiler's notes
# (.comment, .note) besides their symbols, as dh_strip leaves them, and
# manual pages, the changelog and the README (over 4 KiB, which dh_compress
# compresses too) are compressed with gzip -9n, which leaves the name and
# time out of the header.  Directories get mode 0755 as dh_fixperms gives
# them: the install makes them under the builder's umask.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${errors}")
  endif()
endfunction()

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_DIRECTORY ${file})
    file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  elseif(file MATCHES "/bin/[^/]+$")
    run(${CPACK_PIXTAB_STRIP} --remove-section=.comment --remove-section=.note ${file})
  elseif(file MATCHES "/man/man[1-9]/[^/]+\\.[1-9]$"
         OR file MATCHES "/doc/[^/]+/(changelog|README\\.md)$")
    run(${CPACK_PIXTAB_GZIP} -9nf ${file})
  endif()
endforeach()
