# Sanitizer builds: VELLUMKEEP_SANITIZE selects "", "address" or "thread".
#
# The flags go on every compile and link line of the project (engine, tests,
# module) so that instrumented and uninstrumented code never mix inside one
# binary. Sanitizer builds use -O1 -g: fast enough for the concurrency tests,
# with usable stack traces. The -O1 comes after the build type's own -O flag
# on the command line, so it wins whatever CMAKE_BUILD_TYPE is.

set(VELLUMKEEP_SANITIZE "" CACHE STRING
    "Build with a sanitizer: empty, \"address\" (ASan + UBSan) or \"thread\" (TSan)")
set_property(CACHE VELLUMKEEP_SANITIZE PROPERTY STRINGS "" address thread)

if(VELLUMKEEP_SANITIZE STREQUAL "")
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "VELLUMKEEP_SANITIZE needs GCC or Clang (have ${CMAKE_CXX_COMPILER_ID})")
endif()

if(VELLUMKEEP_SANITIZE STREQUAL "address")
  set(_vk_sanitize_flags
      -fsanitize=address,undefined
      -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
elseif(VELLUMKEEP_SANITIZE STREQUAL "thread")
  set(_vk_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR
    "VELLUMKEEP_SANITIZE must be empty, \"address\" or \"thread\" (got \"${VELLUMKEEP_SANITIZE}\")")
endif()

add_compile_options(${_vk_sanitize_flags} -O1 -g)
add_link_options(${_vk_sanitize_flags})
message(STATUS "vellumkeep: sanitizer build (${VELLUMKEEP_SANITIZE}): ${_vk_sanitize_flags}")
unset(_vk_sanitize_flags)
