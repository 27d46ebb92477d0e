# Per-build debug information and linker.
#
# KESTRO_DEBUG_INFO picks how much debug information the objects carry:
#   full   -g   (variables and types, for stepping through in a debugger)
#   lines  -g1  (function names and line tables: enough for the stack traces
#               of the sanitizers and of a crash, at a fraction of the cost)
#   none   -g0
#   empty  whatever the build type gives
# The last -g option on a command line wins, so this overrides the build type.
set(KESTRO_DEBUG_INFO "" CACHE STRING "Debug information: full, lines, none, or empty for the build type's own")
set_property(CACHE KESTRO_DEBUG_INFO PROPERTY STRINGS "" full lines none)
if(KESTRO_DEBUG_INFO STREQUAL "full")
  add_compile_options(-g)
elseif(KESTRO_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(KESTRO_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT KESTRO_DEBUG_INFO STREQUAL "")
  message(FATAL_ERROR "KESTRO_DEBUG_INFO must be full, lines, none or empty (got \"${KESTRO_DEBUG_INFO}\")")
endif()

# lld links the large test executables several times faster than the default
# linker; without it the default one is used.
option(KESTRO_FAST_LINKER "Link with lld when the compiler accepts it" ON)
if(KESTRO_FAST_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KESTRO_HAVE_LLD)
  if(KESTRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# ccache can reuse objects built with a precompiled header only when it may
# ignore the header's time stamps and the macros it cannot see.
if(CCACHE_PROGRAM)
  set(kestro_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kestro_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${kestro_launcher})
endif()
