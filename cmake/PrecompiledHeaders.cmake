# Precompiled headers for the third-party libraries that every translation
# unit of ours pulls in (Asio, Beast, nlohmann-json, spdlog/fmt, and GoogleTest
# for the suites). Parsing them was most of each file's compile time.
#
# Two holder targets build the headers once per build tree; every other C++
# target of the project reuses one of them (kestro_apply_precompiled_headers,
# called after all folders are added, so targets added later need no line of
# their own). KESTRO_PCH=OFF compiles without them, which is how to check that
# a file includes what it uses.
option(KESTRO_PCH "Precompile the heavy third-party headers" ON)

# Only what most files include anyway: a header in here costs every file
# that does not use it some work at its end (the compiler still looks at
# the header's pending templates), so Beast and the socket headers, used by a
# few files only, stay out.
set(KESTRO_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>
  <fmt/format.h> <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)

# A PCH that does not match a file's flags is skipped by the compiler (which
# then parses the headers as usual); that is a slower build, not a broken one.
target_compile_options(kestro_warnings INTERFACE -Wno-error=invalid-pch)

if(KESTRO_PCH)
  # GTK's and WebKit's compile flags define _REENTRANT, and a header compiled
  # without it is refused where it is defined; glibc gives it no meaning any
  # more, so every file gets it and one header serves them all.
  add_compile_definitions(_REENTRANT)
  # g++ 12 reports std::string copies inside std::expected as out of bounds
  # at -O2 once the standard headers come precompiled (a false positive the
  # same source does not get without them); it stays a warning.
  target_compile_options(kestro_warnings INTERFACE -Wno-error=array-bounds)
endif()

function(_kestro_pch_holder name)
  set(anchor ${PROJECT_BINARY_DIR}/generated/${name}_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// Compiles the precompiled headers of the build tree.\n")
  endif()
  add_library(${name} OBJECT ${anchor})
  # The same definitions as every user of kestro_util sees, or the compiler
  # would refuse the headers.
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json Boost::headers fmt::fmt spdlog::spdlog
    Threads::Threads ${ARGN})
  target_compile_definitions(${name} PRIVATE BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
endfunction()

if(KESTRO_PCH)
  _kestro_pch_holder(kestro_pch)
  target_precompile_headers(kestro_pch PRIVATE ${KESTRO_PCH_HEADERS})
  if(KESTRO_BUILD_TESTS AND KESTRO_BUILD_SUITES)
    find_package(GTest REQUIRED)
    _kestro_pch_holder(kestro_test_pch GTest::gtest)
    # The suites' flags (see KESTRO_SUITE), which their headers must match.
    set_target_properties(kestro_test_pch PROPERTIES KESTRO_SUITE ON)
    target_precompile_headers(kestro_test_pch PRIVATE ${KESTRO_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

function(_kestro_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kestro_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ target that builds on our libraries one of the two holders'
# headers. Build-time tools (KESTRO_HOST_TOOL) keep flags of their own, and a
# target that uses none of our libraries would not match the holders' flags.
function(kestro_apply_precompiled_headers)
  if(NOT KESTRO_PCH)
    return()
  endif()
  _kestro_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^kestro_(test_)?pch$")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(host_tool ${target} KESTRO_HOST_TOOL)
    get_target_property(existing ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(host_tool OR existing OR own)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    set(ours FALSE)
    set(suite FALSE)
    foreach(lib IN LISTS links)
      if(lib MATCHES "^(kestro_|nlohmann_json::|spdlog::)" AND NOT lib STREQUAL "kestro_warnings")
        set(ours TRUE)
      elseif(lib MATCHES "^GTest::")
        set(suite TRUE)
      endif()
    endforeach()
    if(NOT ours)
      continue()
    endif()
    if(suite AND TARGET kestro_test_pch)
      target_precompile_headers(${target} REUSE_FROM kestro_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM kestro_pch)
    endif()
  endforeach()
endfunction()
