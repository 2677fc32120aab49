// Poll sets: the completion port of a listening transport.
//
// Stands for the I/O completion port (CreateIoCompletionPort,
// PostQueuedCompletionStatus, GetQueuedCompletionStatus) to which a
// Windows server binds its connections and on which its worker threads
// wait: there a read is issued on every connection and a worker picks up
// each completed one. On Linux a worker waits for a connection's
// descriptor to become readable instead (epoll) and reads what arrived
// itself. Each watch reports once (one-shot) and is armed again by the
// thread that read, so that one thread at a time reads a descriptor, and
// a descriptor nobody watches costs no thread. Besides descriptors the set
// carries posted items (a counter: each Post wakes one waiter once) and a
// periodic tick.
//
// Descriptors leave the set when they are closed. Failures answer false or
// TPollEvent::Failed and leave the reason in errno.
#pragma once
#include <cstdint>

namespace vxos {

enum class TPollEvent : uint8_t {
  Timeout,  // nothing within the time
  Posted,   // one posted item is this waiter's
  Tick,     // the periodic tick came (one waiter per tick)
  Ready,    // a watched descriptor has input, or its end came
  Failed,   // the wait failed
};

class TPollSet {
 public:
  TPollSet() noexcept;
  ~TPollSet();
  TPollSet(const TPollSet&) = delete;
  TPollSet& operator=(const TPollSet&) = delete;

  // False when the kernel refused the set (errno says why).
  bool Valid() const noexcept { return poll_ >= 0 && posted_ >= 0 && tick_ >= 0; }
  // Watches `fd` for input (or its end) once: the next report of it goes
  // to one waiter with `key`, and none follows until it is watched again.
  // `first` for a descriptor the set does not hold yet.
  bool Watch(int fd, void* key, bool first) noexcept;
  // One more posted item.
  void Post() noexcept;
  // A tick every `ms` milliseconds from now on (0: none).
  bool SetTick(uint32_t ms) noexcept;
  // Waits up to `timeoutMs` (0xFFFFFFFF: without limit) for one event;
  // `key` receives a ready descriptor's key.
  TPollEvent Wait(void*& key, uint32_t timeoutMs) noexcept;

 private:
  int poll_ = -1;
  int posted_ = -1;  // eventfd counting posted items
  int tick_ = -1;    // timerfd
};

}  // namespace vxos
