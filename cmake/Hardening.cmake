# Hardened optimised builds: position-independent programs (address
# randomisation) whose relative relocations are packed, full RELRO (the GOT is
# read-only once the loader is done), a stack protector and _FORTIFY_SOURCE.
#
# With OpenSSL and Boost linked in statically a position-independent program
# has about 27,000 relative relocations to apply at every start. Packed
# (DT_RELR) they take 8 KB instead of 640 KB and about half a millisecond less
# to apply; what PIE still costs at start-up, mostly copy-on-write faults of
# the relocated pages, is measured in docs/performance.md. Where the linker or
# C library cannot pack them (binutils before 2.38, glibc before 2.36, macOS)
# the program stays position-independent and is relocated the old way.
#
# Sanitizer and Debug builds are left alone: they are for finding faults, and
# _FORTIFY_SOURCE needs optimisation.
#
# Sets HALVO_HARDENED (whether the flags apply to this build) and
# HALVO_FORTIFY_LEVEL.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(HALVO_HARDENED OFF)
set(HALVO_FORTIFY_LEVEL 0)
if(NOT HALVO_HARDEN)
  return()
endif()
if(NOT HALVO_SANITIZE STREQUAL "")
  message(STATUS "Hardening: off in sanitizer builds")
  return()
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(STATUS "Hardening: only in optimised builds (Release, RelWithDebInfo, MinSizeRel)")
  return()
endif()
set(HALVO_HARDENED ON)

# Every object goes into a program, so everything is compiled as PIE code
# (not -fPIC, which would keep calls interposable and out of the inliner).
check_pie_supported(OUTPUT_VARIABLE halvo_pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "Hardening: the linker cannot make position-independent programs:\n${halvo_pie_output}\n"
                      "Configure with -DHALVO_HARDEN=OFF to build without.")
endif()
add_compile_options(${CMAKE_CXX_COMPILE_OPTIONS_PIE})
add_link_options(${CMAKE_CXX_LINK_OPTIONS_PIE})

check_cxx_compiler_flag(-fstack-protector-strong HALVO_HAVE_STACK_PROTECTOR_STRONG)
if(HALVO_HAVE_STACK_PROTECTOR_STRONG)
  add_compile_options(-fstack-protector-strong)
endif()

# Level 3 also checks sizes known only at run time (GCC 12 or clang 9 with
# glibc 2.34 or later); the C library says which level it took.
foreach(level 3 2)
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}")
  set(CMAKE_REQUIRED_QUIET ON)
  if(level EQUAL 3)
    set(halvo_fortify_test "#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3\n#error\n#endif\n")
  else()
    set(halvo_fortify_test "")
  endif()
  check_cxx_source_compiles("#include <cstdio>\n${halvo_fortify_test}int main() { return 0; }"
                            HALVO_HAVE_FORTIFY_${level})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(HALVO_HAVE_FORTIFY_${level})
    set(HALVO_FORTIFY_LEVEL ${level})
    break()
  endif()
endforeach()
if(HALVO_FORTIFY_LEVEL)
  # Some toolchains define it already; a second definition would be a warning.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${HALVO_FORTIFY_LEVEL})
endif()

# An unknown -z keyword is only a warning for GNU ld, so the checks make
# warnings fatal; linkers without -z (macOS) fail them and go without.
set(CMAKE_REQUIRED_LINK_OPTIONS "LINKER:--fatal-warnings")
check_linker_flag(CXX "LINKER:-z,relro,-z,now" HALVO_HAVE_FULL_RELRO)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" HALVO_HAVE_PACKED_RELOCATIONS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(HALVO_HAVE_FULL_RELRO)
  add_link_options("LINKER:-z,relro,-z,now")
endif()
if(HALVO_HAVE_PACKED_RELOCATIONS)
  add_link_options("LINKER:-z,pack-relative-relocs")
endif()

message(STATUS "Hardening: PIE, stack protector ${HALVO_HAVE_STACK_PROTECTOR_STRONG}, "
               "_FORTIFY_SOURCE=${HALVO_FORTIFY_LEVEL}, full RELRO ${HALVO_HAVE_FULL_RELRO}, "
               "packed relocations ${HALVO_HAVE_PACKED_RELOCATIONS}")
