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
// Previous value of *target; stores newValue when *target equalled comparand.
int32_t vxLockedCompareExchange(int32_t* target, int32_t newValue, int32_t comparand) noexcept;
int64_t vxLockedCompareExchange(int64_t* target, int64_t newValue, int64_t comparand) noexcept;
// Stores newValue, answers the previous value.
int32_t vxLockedExchange(int32_t* target, int32_t newValue) noexcept;
int64_t vxLockedExchange(int64_t* target, int64_t newValue) noexcept;
// Adds addend, answers the value before the addition.
int32_t vxLockedExchangeAdd(int32_t* target, int32_t addend) noexcept;
int64_t vxLockedExchangeAdd(int64_t* target, int64_t addend) noexcept;
// Adds addend (subtracts amount), answers the value after the change.
int32_t vxLockedAdd(int32_t* target, int32_t addend) noexcept;
int64_t vxLockedAdd(int64_t* target, int64_t addend) noexcept;
int32_t vxLockedSub(int32_t* target, int32_t amount) noexcept;
int64_t vxLockedSub(int64_t* target, int64_t amount) noexcept;
// +1 / -1, answer the value after the change.
int32_t vxLockedIncrement(int32_t* target) noexcept;
int64_t vxLockedIncrement(int64_t* target) noexcept;
int32_t vxLockedDecrement(int32_t* target) noexcept;
int64_t vxLockedDecrement(int64_t* target) noexcept;

// ---- pointers and object references ------------------------------------------
void* vxLockedCompareExchangePointer(void** target, void* newValue, void* comparand) noexcept;
void* vxLockedExchangePointer(void** target, void* newValue) noexcept;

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
