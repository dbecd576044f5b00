# Fails unless the Windows program PROGRAM imports from system DLLs only:
# KERNEL32 and the C runtime (msvcrt, or the UCRT and its api-ms-win-crt-*
# forwarders).  Any other DLL, such as libstdc++-6.dll, libwinpthread-1.dll,
# zlib1.dll or libpng16.dll, would have to be shipped beside the program.
#
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM=pixtab.exe -P this-file

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
                OUTPUT_VARIABLE dump
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${errors}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(imports STREQUAL "")
  message(FATAL_ERROR "no imported DLL found in ${PROGRAM}")
endif()
set(foreign "")
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    string(APPEND foreign " ${dll}")
  endif()
endforeach()
if(NOT foreign STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} needs DLLs that Windows does not have:${foreign}")
endif()
