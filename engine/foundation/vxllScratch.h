// Scratch areas and the wiping of secrets: the one scratch buffer of the
// engine (small areas inside the object, larger ones from the engine's
// allocator, freed on every path) and the one zeroing that the optimiser
// may not drop (keys, pass phrases, cipher state).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vxllMemory.h"

// Overwrites `size` bytes at `p` with zeros; the stores are never dropped
// as dead, unlike a memset before a free or the end of a scope.
inline void vxSecureZero(void* p, std::size_t size) noexcept {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (size--) *v++ = 0;
}

// `count` elements of T (trivial types) for the length of a scope: inside
// the object when count <= Inline, else from the engine's allocator.
// zeroed: the area starts as zeros; otherwise its content is undefined.
template <class T = uint8_t, std::size_t Inline = 0>
class TvxScratch {
 public:
  explicit TvxScratch(std::size_t count, bool zeroed = false) : count_(count) {
    if (count <= Inline) {
      data_ = inline_;
      if (zeroed) std::memset(inline_, 0, sizeof inline_);
    } else {
      data_ = static_cast<T*>(zeroed ? vxAllocMem(count * sizeof(T)) : vxGetMem(count * sizeof(T)));
      heap_ = true;
    }
  }
  ~TvxScratch() {
    if (heap_) vxFreeMem(data_);
  }
  TvxScratch(const TvxScratch&) = delete;
  TvxScratch& operator=(const TvxScratch&) = delete;

  T* Data() noexcept { return data_; }
  std::size_t Count() const noexcept { return count_; }

 private:
  T inline_[Inline > 0 ? Inline : 1];
  T* data_;
  std::size_t count_;
  bool heap_ = false;
};
