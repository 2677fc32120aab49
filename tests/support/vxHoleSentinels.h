// Test mappings put into every range a move of pages leaves unmapped.
//
// The platform calls its moved hook (vxos::AsSetMovedHook) after each piece
// of pages moved away. Where the kernel left the source unmapped, a mapping
// of the test's own lands there at once, as another thread's new stack, a
// library or the C library's arena may the moment the kernel lets go of it.
// Nothing of the platform or the memory manager may map over it or unmap it
// afterwards (vxosVirtualMemory.h, invariant V1): CheckAndRelease finds any
// that is gone or changed. Where the kernel keeps the source mapped
// (MREMAP_DONTUNMAP) nothing lands at all.
#pragma once
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "vxosVirtualMemory.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

class TvxHoleSentinels {
 public:
  // Counts from zero and watches every move (all threads).
  static void Install() {
    placed_ = 0;
    moves_ = 0;
    vxos::AsSetMovedHook(&Land);
  }
  static void Remove() { vxos::AsSetMovedHook(nullptr); }
  // Test mappings that landed in a range pages left, and pieces moved, since
  // Install.
  static int Placed() { return placed_.load(); }
  static int Moves() { return moves_.load(); }
  // Test mappings mapped over or unmapped since they landed. The intact
  // ones are given back; the others are left to whatever is there now.
  static int CheckAndRelease() {
    int damaged = 0;
    const int n = std::min(placed_.exchange(0), kMax);
    for (int i = 0; i < n; ++i) {
      char* at = At(i);
      const std::size_t size = sizes_[i].load();
      char first = 0, last = 0;
      if (Read(at, first) && Read(at + size - 1, last) && first == kByte && last == kByte) munmap(at, size);
      else ++damaged;
      at_[i].store(nullptr);
    }
    return damaged;
  }

 private:
  static constexpr int kMax = 4096;
  static constexpr char kByte = 0x6B;
  static inline std::atomic<char*> at_[kMax];
  static inline std::atomic<std::size_t> sizes_[kMax];
  static inline std::atomic<int> placed_{0};
  static inline std::atomic<int> moves_{0};

  static char* At(int i) {
    // A slot is filled just after its number is taken: wait for it.
    char* at;
    while (!(at = at_[i].load())) {
    }
    return at;
  }
  static void Land(void* from, std::size_t size) {
    moves_.fetch_add(1);
    void* p = mmap(from, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return;  // still mapped: its holder keeps it
    if (p != from) {              // a kernel that takes the address as a hint only
      munmap(p, size);
      return;
    }
    char* c = static_cast<char*>(p);
    c[0] = c[size - 1] = kByte;
    const int i = placed_.fetch_add(1);
    if (i >= kMax) return;  // beyond the table: not checked, kept
    sizes_[i].store(size);
    at_[i].store(c);
  }
  // Reads a byte without faulting: false when the address is not readable.
  static bool Read(const char* at, char& out) {
    iovec local{&out, 1}, remote{const_cast<char*>(at), 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
  }
};
