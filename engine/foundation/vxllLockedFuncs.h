// Atomic ("locked") operations and the lock-free LIFO stack head.
//
// Every operation here is one locked instruction (compare-exchange, exchange
// or exchange-add) with sequentially consistent ordering, safe from any
// thread on plain variables that other threads change only through these
// routines.
//
// The lock-free stack (TvxLifoHead):
// 1. A node is any block whose first pointer-sized word is its link to the
//    next node; the stack never allocates or frees nodes.
// 2. The head pairs the first node with a sequence number and changes only
//    as a whole, by one 16-byte compare-exchange (x86-64: cmpxchg16b; the
//    head is 16-byte aligned). We chose the double-width word over a tagged
//    pointer so the sequence has a full 64 bits and never wraps in practice.
// 3. Every successful push, pop and flush advances the sequence, so two
//    views of the head that name the same first node at different moments
//    compare unequal; a pop that read a stale first node and its stale link
//    therefore fails its compare-exchange and retries (the ABA case).
// 4. A pop reads the link of the first node before its compare-exchange:
//    a node's memory must stay readable for as long as any thread may still
//    pop it (callers keep nodes in memory that is never given back while the
//    stack is in use). The value read may be stale; the compare-exchange
//    then fails and it is never used.
// 5. Flush takes the whole chain in one step and leaves the head empty.
//
// The 32-bit operations work on int32_t; vxLockedAdd, vxLockedSub,
// vxLockedIncrement, vxLockedDecrement, vxLockedExchange and
// vxLockedExchangeAdd have 64-bit overloads for pointer-sized counters.
#pragma once
#include <cstdint>

// ---- 32-bit and 64-bit counters ---------------------------------------------
// Defined here so that every caller inlines them: they sit on the hottest
// paths of the engine (pins, portals, spin locks).
#define VX_LOCKED_INT(T)                                                                              \
  /* Previous value of *target; stores newValue when *target equalled comparand. */                  \
  inline T vxLockedCompareExchange(T* target, T newValue, T comparand) noexcept {                     \
    __atomic_compare_exchange_n(target, &comparand, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    return comparand;                                                                                 \
  }                                                                                                   \
  /* Stores newValue, answers the previous value. */                                                  \
  inline T vxLockedExchange(T* target, T newValue) noexcept {                                         \
    return __atomic_exchange_n(target, newValue, __ATOMIC_SEQ_CST);                                   \
  }                                                                                                   \
  /* Adds addend, answers the value before the addition. */                                           \
  inline T vxLockedExchangeAdd(T* target, T addend) noexcept {                                        \
    return __atomic_fetch_add(target, addend, __ATOMIC_SEQ_CST);                                      \
  }                                                                                                   \
  /* Adds addend (subtracts amount, +1, -1), answers the value after the change. */                   \
  inline T vxLockedAdd(T* target, T addend) noexcept { return __atomic_add_fetch(target, addend, __ATOMIC_SEQ_CST); } \
  inline T vxLockedSub(T* target, T amount) noexcept { return __atomic_sub_fetch(target, amount, __ATOMIC_SEQ_CST); } \
  inline T vxLockedIncrement(T* target) noexcept { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }          \
  inline T vxLockedDecrement(T* target) noexcept { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

VX_LOCKED_INT(int32_t)
VX_LOCKED_INT(int64_t)
#undef VX_LOCKED_INT

// ---- pointers and object references ------------------------------------------
inline void* vxLockedCompareExchangePointer(void** target, void* newValue, void* comparand) noexcept {
  __atomic_compare_exchange_n(target, &comparand, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline void* vxLockedExchangePointer(void** target, void* newValue) noexcept {
  return __atomic_exchange_n(target, newValue, __ATOMIC_SEQ_CST);
}

// Compare-exchange of an object reference variable; answers the previous value.
template <class T>
inline T* vxLockedCompareExchangeObject(T** target, T* newValue, T* comparand) noexcept {
  __atomic_compare_exchange_n(target, &comparand, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Atomic read of an object reference variable written by the routines above.
template <class T>
inline T* vxLockedReadObject(T* const* target) noexcept {
  return __atomic_load_n(target, __ATOMIC_ACQUIRE);
}

// ---- lock-free LIFO stack head ------------------------------------------------
// First node and sequence, changed only as a whole (see the invariants above).
struct alignas(16) TvxLifoHead {
  void* First = nullptr;
  uint64_t Sequence = 0;
};
static_assert(sizeof(TvxLifoHead) == 16);

// First null, sequence 0. Not atomic: only before the head is shared.
void vxLifoInit(TvxLifoHead* head) noexcept;
// node's link := first; head := {node, sequence + 1}.
void vxLifoPush(TvxLifoHead* head, void* node) noexcept;
// Pushes a ready-linked chain: *lastLink := first; head := {chainFirst,
// sequence + 1}. lastLink is the address of the chain's last node's link.
// Answers the old first node.
void* vxLifoPushChain(TvxLifoHead* head, void* chainFirst, void** lastLink) noexcept;
// Takes the first node off: head := {first's link, sequence + 1}. Answers the
// node, or nullptr (head unchanged) when empty.
void* vxLifoPop(TvxLifoHead* head) noexcept;
// Takes the whole chain: head := {null, sequence + 1}. Answers the old first
// node (its chain still linked), nullptr when empty.
void* vxLifoFlush(TvxLifoHead* head) noexcept;

// Link word of a node (its first pointer-sized word), read and written
// atomically so that a racing pop's stale read is well defined.
inline void* vxLifoNext(const void* node) noexcept {
  return __atomic_load_n(static_cast<void* const*>(node), __ATOMIC_RELAXED);
}
inline void vxLifoSetNext(void* node, void* next) noexcept {
  __atomic_store_n(static_cast<void**>(node), next, __ATOMIC_RELAXED);
}
