# Fails if the ELF program PROGRAM needs the C++ runtime (libstdc++) or
# libgcc_s at run time: pixtab is linked as C with its own allocation
# functions (system/alloc.cpp), and either library back among its NEEDED entries
# costs every run the loading and relocating of it.
#
#   cmake -DOBJDUMP=objdump -DPROGRAM=pixtab -P this-file

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
                OUTPUT_VARIABLE dump
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${errors}")
endif()

string(REGEX MATCHALL "NEEDED +[^\r\n]+" entries "${dump}")
if(entries STREQUAL "")
  message(FATAL_ERROR "no NEEDED entry found in ${PROGRAM}")
endif()
set(unwanted "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^NEEDED +" "" library "${entry}")
  message(STATUS "needs ${library}")
  if(library MATCHES "^lib(stdc\\+\\+|gcc_s)\\.")
    string(APPEND unwanted " ${library}")
  endif()
endforeach()
if(NOT unwanted STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} needs the C++ runtime at run time:${unwanted}")
endif()
