# Code locality of optimised builds: the functions the commands run laid out
# together, so that a start, a device list or a history poll touches as few
# pages of the program as the work needs.
#
# On the virtual machines this runs on, every page fault costs tens of
# microseconds, and the kernel maps 64 KiB of file around each one: code
# scattered over the program's 6 MB costs page faults at every start and
# resident memory for code the program never runs. So:
#   - every function and datum goes into a section of its own
#     (-ffunction-sections -fdata-sections), and the linker drops those nothing
#     refers to (--gc-sections);
#   - with lld 15 or later (which can also pack relative relocations, see
#     cmake/Hardening.cmake), the sections of the functions named in
#     src/link.order go first, in that order. scripts/link-order writes that
#     file from a profile of the real commands. A stale order only costs
#     speed; the release checks tell when it no longer names what a run
#     executes most.
# Without such an lld the program links as before, unordered.
#
# Sets HALVO_LINK_ORDERED (whether the order is applied) and
# HALVO_LINK_ORDER_FILE.

option(HALVO_LINK_ORDER "Optimised builds: lay out the hot functions together (needs lld 15 or later)" ON)
set(HALVO_LINK_ORDERED OFF)
set(HALVO_LINK_ORDER_FILE ${PROJECT_SOURCE_DIR}/src/link.order)
# Sanitizer and fuzzing builds are for finding faults: left alone.
if(NOT HALVO_LINK_ORDER OR NOT HALVO_SANITIZE STREQUAL "" OR HALVO_BUILD_FUZZ OR APPLE)
  return()
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  return()
endif()

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options("LINKER:--gc-sections")

# The newest lld of the machine. Debian installs each version's ld.lld in its
# own folder; the compiler driver is pointed at that folder (-B), since the
# ld.lld on the PATH may be an older one.
set(halvo_lld_hints "")
foreach(version RANGE 25 15 -1)
  list(APPEND halvo_lld_hints /usr/lib/llvm-${version}/bin)
endforeach()
find_program(HALVO_LLD NAMES ld.lld HINTS ${halvo_lld_hints} NO_CACHE)
if(NOT HALVO_LLD)
  message(STATUS "Link order: no lld; linked unordered (scripts/install-deps installs lld)")
  return()
endif()
execute_process(COMMAND ${HALVO_LLD} --version OUTPUT_VARIABLE halvo_lld_version ERROR_QUIET)
if(NOT halvo_lld_version MATCHES "LLD ([0-9]+)" OR CMAKE_MATCH_1 LESS 15)
  message(STATUS "Link order: ${HALVO_LLD} is older than lld 15; linked unordered")
  return()
endif()
cmake_path(GET HALVO_LLD PARENT_PATH halvo_lld_dir)
# In the linker flags rather than add_link_options, so that the linker checks
# of cmake/Hardening.cmake ask the same linker.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -B${halvo_lld_dir}/ -fuse-ld=lld")
# The order names functions of both programs and of the libraries linked in;
# a name one program lacks is no fault.
add_link_options("LINKER:--symbol-ordering-file=${HALVO_LINK_ORDER_FILE}" "LINKER:--no-warn-symbol-ordering")
set(HALVO_LINK_ORDERED ON)
message(STATUS "Link order: ${HALVO_LINK_ORDER_FILE} with ${HALVO_LLD} (lld ${CMAKE_MATCH_1})")
