// Time limits of the tests that are not about time: the time-out given to
// sessions, databases, cursors, statements and transports, and the longest
// wall-clock wait for something that must come.
//
// A test that is not about time-outs must not depend on how fast the machine
// is: under a sanitizer, with other test runs beside it, one statement may
// take many times what it takes alone. Its limits are far beyond any run,
// so only a real hang reaches them; a test about time-outs replaces the
// clock (vxos::SetTickSource) or keeps margins that hold under load.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vxtest {

// The time-out of the engine objects a test opens when it is not about
// time-outs: a day. Each public call of an object sets the thread's
// deadline from it, and engine work a test runs directly after such a call
// inherits that deadline. A time-out of 0 ("none") would not do: a lock
// wait without a deadline does not wait at all.
inline constexpr uint32_t kFarTimeout = 86400000;

// The longest a test waits for something that must come (a thread's step,
// a process's start or end, a message): far below ctest's limit, so that
// a real hang still reports where it waited, and far beyond any run.
inline constexpr std::chrono::milliseconds kFarWait{300000};

// Polls `done` every `every` until it answers true or `limit` has passed;
// answers its last answer.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kFarWait,
                      std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vxtest
