# One ctest test per GoogleTest suite of a test executable, run as
# `executable --gtest_filter=Suite.*` and named "<folder>/<Suite>".
#
# A process per test spent most of the suites' time starting processes (a
# sanitized executable, a display, a network namespace) for tests that run
# in milliseconds; a process per suite keeps ctest's parallelism and its
# report per area while starting a few times fewer. The tests of one suite
# share a process, as they do when the executable runs by hand.
#
# The suites run from the build root: the compiler's working directory,
# against which a relative __FILE__ (ccache with a base_dir makes them so)
# names the fixtures.
#
# The suites are listed after each build of the executable (it is run with
# --gtest_list_tests), into a file that ctest includes.
set(_KESTRO_LIST_SUITES ${CMAKE_CURRENT_LIST_DIR}/list_gtest_suites.cmake)

# kestro_add_gtest_suites(target PREFIX folder TIMEOUT seconds [EMULATOR command])
function(kestro_add_gtest_suites target)
  cmake_parse_arguments(arg "" "PREFIX;TIMEOUT;EMULATOR" "" ${ARGN})
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${listing} -D PREFIX=${arg_PREFIX}
            -D TIMEOUT=${arg_TIMEOUT} -D EMULATOR=${arg_EMULATOR} -D WORKING_DIRECTORY=${PROJECT_BINARY_DIR}
            -P ${_KESTRO_LIST_SUITES}
    BYPRODUCTS ${listing}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${listing}\")\n"
    "  include(\"${listing}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
