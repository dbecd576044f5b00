# Fails unless the Windows program PROGRAM carries, as read back from it
# with WINDRES (which turns a program's resources into resource-script
# text): the manifest MANIFEST byte for byte, declaring the program long-path
# aware, written for Windows 10 and 11 and run as invoker; and a version
# resource whose numbers and strings give VERSION (major.minor.patch), the
# product name, DESCRIPTION, COPYRIGHT and the original file name.
#
#   cmake -DWINDRES=x86_64-w64-mingw32-windres -DPROGRAM=pixtab.exe
#         -DMANIFEST=pixtab.exe.manifest -DVERSION=1.0.0 -DDESCRIPTION=...
#         -DCOPYRIGHT=... -P this-file

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc
                OUTPUT_VARIABLE script
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} -i ${PROGRAM} -O rc failed: ${errors}")
endif()

set(failures "")
function(expect_match what pattern)
  if(NOT script MATCHES "${pattern}")
    set(failures "${failures}${what}: no match for ${pattern}\n" PARENT_SCOPE)
  endif()
endfunction()

# The version resource.
string(REPLACE "." ", " numbers "${VERSION}")
foreach(field FILEVERSION PRODUCTVERSION)
  expect_match("${field}" "\n *${field} ${numbers}, 0\n")
endforeach()
foreach(pair "FileVersion=${VERSION}" "ProductVersion=${VERSION}"
             "ProductName=pixtab" "OriginalFilename=pixtab.exe"
             "InternalName=pixtab" "FileDescription=${DESCRIPTION}"
             "LegalCopyright=Copyright (c) ${COPYRIGHT}")
  string(REGEX MATCH "^[^=]+" name "${pair}")
  string(REGEX REPLACE "^[^=]+=" "" value "${pair}")
  string(REGEX REPLACE "([][()+*.?^$\\\\|])" "\\\\\\1" value "${value}")
  expect_match("${name}" "\n *VALUE \"${name}\", \"${value}\"\n")
endforeach()
expect_match("language" "VALUE \"Translation\", 0x409, 1200")

# The manifest: resource 1 of type 24, as quoted lines of text.
string(REGEX MATCH "\n1 24 [^\n]*\nBEGIN\n(([^\n]*\n)*)END" block "${script}")
if(block STREQUAL "")
  string(APPEND failures "no manifest (resource 1 of type 24)\n")
else()
  string(REGEX REPLACE "\n1 24 [^\n]*\nBEGIN\n" "" quoted "${block}")
  string(REGEX REPLACE "END$" "" quoted "${quoted}")
  string(REGEX REPLACE "(^|\n) *\"" "\\1" quoted "${quoted}")
  string(REGEX REPLACE "\"\n" "\n" quoted "${quoted}")
  string(REPLACE "\n" "" quoted "${quoted}")
  string(REPLACE "\"\"" "\"" quoted "${quoted}")
  string(REPLACE "\\\\" "\\" quoted "${quoted}")
  string(REPLACE "\\n" "\n" quoted "${quoted}")
  file(READ ${MANIFEST} wanted)
  if(NOT quoted STREQUAL wanted)
    string(APPEND failures "the manifest in ${PROGRAM} differs from ${MANIFEST}:\n${quoted}\n")
  endif()
  foreach(pattern
      "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>")
    string(FIND "${wanted}" "${pattern}" at)
    if(at EQUAL -1)
      string(APPEND failures "the manifest lacks ${pattern}\n")
    endif()
  endforeach()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}\n${WINDRES} read this from ${PROGRAM}:\n${script}")
endif()
message(STATUS "${PROGRAM}: version ${VERSION}, manifest as ${MANIFEST}")
