// The lock-free LIFO stack head (the counter operations are inline in the header).
#include "vxllLockedFuncs.h"

#include <cstring>

// ---- the stack head --------------------------------------------------------------

namespace {

using u128 = unsigned __int128;

inline u128 Pack(void* first, uint64_t seq) noexcept {
  TvxLifoHead h;
  h.First = first;
  h.Sequence = seq;
  u128 v;
  std::memcpy(&v, &h, sizeof v);
  return v;
}

// Reads the head as two 8-byte atomic loads. The two halves may come from
// different moments; such a torn view never matches the head, so the
// compare-exchange that follows fails and the caller reads again.
inline void ReadHead(TvxLifoHead* head, void*& first, uint64_t& seq) noexcept {
  seq = __atomic_load_n(&head->Sequence, __ATOMIC_ACQUIRE);
  first = __atomic_load_n(&head->First, __ATOMIC_ACQUIRE);
}

// One 16-byte compare-exchange of the whole head.
#if defined(__x86_64__)
__attribute__((target("cx16")))
#endif
inline bool
CasHead(TvxLifoHead* head, void* oldFirst, uint64_t oldSeq, void* newFirst, uint64_t newSeq) noexcept {
  u128 expected = Pack(oldFirst, oldSeq);
  u128 desired = Pack(newFirst, newSeq);
#if defined(__x86_64__)
  // Inlined as lock cmpxchg16b; a full barrier.
  return __sync_bool_compare_and_swap(reinterpret_cast<u128*>(head), expected, desired);
#else
  return __atomic_compare_exchange_n(reinterpret_cast<u128*>(head), &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
#endif
}

}  // namespace

void vxLifoInit(TvxLifoHead* head) noexcept {
  head->First = nullptr;
  head->Sequence = 0;
}

void vxLifoPush(TvxLifoHead* head, void* node) noexcept {
  void* first;
  uint64_t seq;
  do {
    ReadHead(head, first, seq);
    vxLifoSetNext(node, first);
  } while (!CasHead(head, first, seq, node, seq + 1));
}

void* vxLifoPushChain(TvxLifoHead* head, void* chainFirst, void** lastLink) noexcept {
  void* first;
  uint64_t seq;
  do {
    ReadHead(head, first, seq);
    __atomic_store_n(lastLink, first, __ATOMIC_RELAXED);
  } while (!CasHead(head, first, seq, chainFirst, seq + 1));
  return first;
}

void* vxLifoPop(TvxLifoHead* head) noexcept {
  void* first;
  uint64_t seq;
  for (;;) {
    ReadHead(head, first, seq);
    if (!first) return nullptr;
    void* next = vxLifoNext(first);
    if (CasHead(head, first, seq, next, seq + 1)) return first;
  }
}

void* vxLifoFlush(TvxLifoHead* head) noexcept {
  void* first;
  uint64_t seq;
  for (;;) {
    ReadHead(head, first, seq);
    if (!first) return nullptr;
    if (CasHead(head, first, seq, nullptr, seq + 1)) return first;
  }
}
