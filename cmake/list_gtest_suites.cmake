# Writes the ctest file of a test executable's suites (see GTestSuites.cmake):
#   cmake -D EXECUTABLE=... -D OUTPUT=... -D PREFIX=... -D TIMEOUT=...
#         [-D EMULATOR=...] -D WORKING_DIRECTORY=... -P list_gtest_suites.cmake
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${status}):\n${listing}${errors}")
endif()

# Suite lines start in the first column and end with a dot (typed suites add
# "  # TypeParam = ..."); test lines are indented.
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite ${CMAKE_MATCH_1})
    set(name "${PREFIX}/${suite}")
    string(APPEND text
      "add_test([=[${name}]=] ${EMULATOR} [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
