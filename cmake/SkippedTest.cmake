# pixtab_skipped_test(NAME REASON): registers test NAME as one that CTest
# reports as skipped, with REASON in its output, for checks that this build
# cannot run because a tool is missing.  They show up in CTest's list of
# tests that did not run rather than vanishing from the suite.
function(pixtab_skipped_test name reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()
