// Large blocks of the memory manager: requests above 32735 bytes.
//
// A large block is 64 KB aligned and carries a trailer at the end of its
// pages in use (base + pages in use x 4096 - trailer size). A block that was
// never resized is private committed memory; a resized one lives in a
// page-file section larger than its view, so that it can grow by widening
// the view instead of copying. Making the section of a resized block, and a
// larger section for a block that outgrows its own, remap the block's pages
// (vxosVirtualMemory.h) instead of copying them. Released blocks go to the
// platform's caches of large mappings (the releasing thread's first), from
// which later blocks of the same size class are made; a plain block of a
// thread that released a section is made in that section's reservation, so
// that its first resize keeps it in place. The statistics of large blocks
// are counted per thread (TvxLargeBlockCounters) and section numbers handed
// to threads in runs, so that the large-block path writes no shared cache
// line of its own.
//
// The table maps (base shr 16) to the trailer: a radix table of 32768
// leaves of 65536 entries each (47-bit addresses), leaves created on first
// use and kept. A pointer whose trailer is not in the table, or whose
// trailer names another base, is not a large block.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Trailer of a large block.
struct TvxLargeBlockTrailer {
  uint64_t RequestedSize;
  uint32_t ViewUnits;     // view size in 64 KB units
  uint32_t SectionUnits;  // section size in 64 KB units
  uint32_t Section;       // 0 for a block without section, else the section's number
  uint32_t MappedUnits;   // the platform's mapping: address space reserved, in 64 KB units
  uint64_t Base;
  uint32_t PagesInUse;
  uint32_t PagesCommitted;
  uint32_t GrowthCount;
  uint32_t WritableUnits;  // the platform's mapping: read-write part, in 64 KB units
};
static_assert(sizeof(TvxLargeBlockTrailer) == 48);

// Statistics of large blocks: address space, committed and allocated bytes,
// kept apart from the pools' counters and added to them when read. The
// process's core counts in records owned by threads (a thread adds to its
// own record with plain stores: no locked instruction, no shared cache
// line); a thread's record is folded into the shared counters when the
// thread ends. Other cores, and threads beyond the records, count in the
// shared counters.
class TvxLargeBlockCounters {
 public:
  void Add(int64_t space, int64_t committed, int64_t allocated, bool perThread) noexcept;
  // Adds the counts to the three totals.
  void AddTo(int64_t& space, int64_t& committed, int64_t& allocated, bool perThread) const noexcept;
  void AddShared(int64_t space, int64_t committed, int64_t allocated) noexcept;

 private:
  alignas(64) std::atomic<int64_t> space_{0};
  std::atomic<int64_t> committed_{0};
  std::atomic<int64_t> allocated_{0};
};

class TvxLargeBlockTable {
 public:
  TvxLargeBlockTable() = default;
  ~TvxLargeBlockTable();
  TvxLargeBlockTable(const TvxLargeBlockTable&) = delete;
  TvxLargeBlockTable& operator=(const TvxLargeBlockTable&) = delete;

  // The trailer of the large block whose base is `p`, or null (inline: the
  // first step of every free and resize of a large block).
  TvxLargeBlockTrailer* Find(const void* p) const noexcept {
    auto a = reinterpret_cast<uintptr_t>(p);
    if (!a || (a & 0xFFFF)) return nullptr;
    uintptr_t top = a >> 32;
    if (top >= kTopEntries) return nullptr;
    Leaf* leaf = top_[top].load(std::memory_order_acquire);
    if (!leaf) return nullptr;
    TvxLargeBlockTrailer* t = leaf[(a >> 16) & 0xFFFF].load(std::memory_order_acquire);
    return t && t->Base == a ? t : nullptr;
  }
  // Enters (or replaces) the trailer of the block at `base`; false when the
  // address cannot be held or a leaf cannot be made.
  bool Set(const void* base, TvxLargeBlockTrailer* trailer) noexcept;
  void Clear(const void* base) noexcept;

  TvxLargeBlockCounters Counters;

  static constexpr uint32_t kLeafBits = 16;
  static constexpr uint32_t kTopEntries = 32768;

 private:
  using Leaf = std::atomic<TvxLargeBlockTrailer*>;
  std::atomic<Leaf*> top_[kTopEntries]{};
};

// Sizes of a large block for a request: view units and pages, each counting
// the trailer.
constexpr std::size_t kLargeTrailerSize = sizeof(TvxLargeBlockTrailer);
inline uint64_t vxLargeViewUnits(uint64_t size) { return (size + kLargeTrailerSize + 0xFFFF) >> 16; }
inline uint64_t vxLargePages(uint64_t size) { return (size + kLargeTrailerSize + 0xFFF) >> 12; }
