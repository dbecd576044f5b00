# Fails when the program PROGRAM needs a shared library at run time that it
# must not: one whose lower-case name does not match ALLOWED, or matches
# FORBIDDEN (regular expressions; either may be left out).  The libraries
# are read with objdump -p: the NEEDED entries of an ELF program, the
# "DLL Name:" imports of a Windows one.  WHY says in the failure what the
# rule is for.
#
#   cmake -DOBJDUMP=objdump -DPROGRAM=pixtab -DFORBIDDEN='^lib(stdc\+\+|gcc_s)\.'
#         -DWHY="..." -P this-file

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
                OUTPUT_VARIABLE dump
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${errors}")
endif()

string(REGEX MATCHALL "(NEEDED +|DLL Name: )[^\r\n]+" entries "${dump}")
if(entries STREQUAL "")
  message(FATAL_ERROR "no library that ${PROGRAM} needs found in objdump's output")
endif()
set(unwanted "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^(NEEDED +|DLL Name: )" "" library "${entry}")
  string(STRIP "${library}" library)
  string(TOLOWER "${library}" lower)
  message(STATUS "needs ${library}")
  if((DEFINED ALLOWED AND NOT lower MATCHES "${ALLOWED}")
     OR (DEFINED FORBIDDEN AND lower MATCHES "${FORBIDDEN}"))
    string(APPEND unwanted " ${library}")
  endif()
endforeach()
if(NOT unwanted STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} needs${unwanted}: ${WHY}")
endif()
