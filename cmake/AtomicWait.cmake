# Decides what the engine must link for std::atomic wait/notify.
#
# The lock word waits on a 32-bit word and the commit clock on a 64-bit one.
# libstdc++ implements the wait with futexes and a waiter pool that needs
# threads; on some targets 64-bit atomics also need libatomic. Defines
# VELLUMKEEP_ATOMIC_LIBS (empty or "atomic").

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(_vk_atomic_wait_probe [=[
#include <atomic>
#include <cstdint>
int main() {
  std::atomic<std::uint64_t> clock_word{0};
  std::atomic<std::uint32_t> lock_word{0};
  clock_word.wait(1);
  lock_word.wait(1);
  clock_word.fetch_add(1);
  lock_word.fetch_add(1);
  clock_word.notify_all();
  lock_word.notify_all();
  return static_cast<int>(clock_word.load() + lock_word.load()) - 2;
}
]=])

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("${_vk_atomic_wait_probe}" VELLUMKEEP_ATOMIC_WAIT_PLAIN)
if(NOT VELLUMKEEP_ATOMIC_WAIT_PLAIN)
  list(APPEND CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_vk_atomic_wait_probe}" VELLUMKEEP_ATOMIC_WAIT_LIBATOMIC)
endif()
cmake_pop_check_state()

if(VELLUMKEEP_ATOMIC_WAIT_PLAIN)
  set(VELLUMKEEP_ATOMIC_LIBS "")
  message(STATUS "vellumkeep: std::atomic wait works without libatomic")
elseif(VELLUMKEEP_ATOMIC_WAIT_LIBATOMIC)
  set(VELLUMKEEP_ATOMIC_LIBS atomic)
  message(STATUS "vellumkeep: std::atomic wait needs libatomic")
else()
  message(FATAL_ERROR
    "A 64-bit std::atomic wait/notify does not build with this compiler, with or without libatomic.")
endif()
unset(_vk_atomic_wait_probe)
