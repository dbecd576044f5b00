# Renders the manual page PAGE as plain text into OUTPUT for the Windows
# ZIP: its Windows passages (-rWindows=1), groff's ASCII output without
# bold or underline overstrikes (-P-c -P-b -P-u), each line ended with
# CR LF.
#
#   cmake -DGROFF=groff -DPAGE=man/pixtab.1 -DOUTPUT=pixtab.txt -P this-file

cmake_minimum_required(VERSION 3.16)

execute_process(
  COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -rWindows=1 ${PAGE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed on ${PAGE} (${status}): ${errors}")
endif()
string(ASCII 8 backspace)
string(ASCII 27 escape)
if(text MATCHES "[${backspace}${escape}]")
  message(FATAL_ERROR "groff left overstrikes or escapes in the text of ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
