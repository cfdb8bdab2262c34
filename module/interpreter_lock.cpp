// The parking of a thread the interpreter ended (interpreter_lock.h).
#include "module/interpreter_lock.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#else
#include <chrono>
#include <thread>
#endif

namespace vkpy {

// As CPython 3.14 parks such a thread itself: pause() in a loop, so a
// signal handler run here returns to the wait. Cancellation is switched off
// first: a second forced unwind inside the handler of the first would end
// the process.
void park_exiting_thread() noexcept {
#if defined(__unix__) || defined(__APPLE__)
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) pause();
#else
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
#endif
}

}  // namespace vkpy
