// Routines run when a thread ends: a pthread key per routine.
#include "vxosThreadEnd.h"

#include <sched.h>

namespace vxos {

TvxThreadEnd::~TvxThreadEnd() {
  if (state_.load(std::memory_order_acquire) == 2) pthread_key_delete(key_);
}

bool TvxThreadEnd::teMake() noexcept {
  for (;;) {
    int s = state_.load(std::memory_order_acquire);
    if (s == 2) return true;
    if (s == 3) return false;
    if (s == 0 && state_.compare_exchange_strong(s, 1, std::memory_order_acq_rel)) {
      bool made = pthread_key_create(&key_, proc_) == 0;
      state_.store(made ? 2 : 3, std::memory_order_release);
      return made;
    }
    sched_yield();  // another thread makes the key
  }
}

bool TvxThreadEnd::Arm(void* value) noexcept {
  if (!value || !teMake()) return false;
  return pthread_setspecific(key_, value) == 0;
}

void TvxThreadEnd::Disarm() noexcept {
  if (state_.load(std::memory_order_acquire) == 2) pthread_setspecific(key_, nullptr);
}

}  // namespace vxos
