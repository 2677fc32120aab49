// Address space of the memory manager: 1024 regions of 4 MB.
//
// The manager reserves one arena of 4 GB (1024 regions of 4 MB, aligned to
// 4 MB, inaccessible and without commit charge) when its address space
// starts; region n is the arena's base + n x 4 MB. Region 0 is never used, so
// that an offset of 0 can stand for "none" in the pools' packed lists.
// Committing a region makes it readable and writable; releasing it makes it
// inaccessible again and discards its pages. The arena itself is kept for the
// life of the process; regions of it are what the maps below hand around.
//
// Invariants:
// 1. A region is in exactly one of: the free map, the failed map, the
//    committed cache, the physical cache, in service (owner set in its
//    descriptor), or dropped (its release failed; never used again).
// 2. Regions of the committed cache are committed read-write; regions of the
//    free and failed maps and of the physical cache are inaccessible.
// 3. Descriptors and freed-block bitmaps live outside the regions, so every
//    block is aligned to its size and the owner of an address is found by
//    arithmetic: region = (address - base) shr 22.
// 4. Region allocation tries, in order: the cache, the free map, the failed
//    map moved back into the free map (once), the caches released (once);
//    only then does it answer null.
// 5. A region committed from the free map takes, when the large-mapping
//    cache holds a freed mapping of at least a region's size, that
//    mapping's pages (moved, not copied; vxosVirtualMemory.h): pages a large
//    block touched serve the pools without being faulted in and zeroed
//    again. A committed region's contents are therefore undefined, as those
//    of a cached region (reset, not zeroed) always were: the pools write
//    every header they read.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vxmmBitmapUtils.h"

struct TvxBlockClass;

// Platform record: read once when the address space first starts. The
// platform identifier is 2 (an NT-class system: pages may be reset), the
// version fields come from the kernel release, the process handle is the
// process identifier. Physical memory is never available here.
struct TvxPlatformRecord {
  uint32_t MajorVersion = 0;
  uint32_t MinorVersion = 0;
  uint32_t BuildNumber = 0;
  uint32_t PlatformId = 0;
  uintptr_t ProcessHandle = 0;
  bool PhysicalMemoryAvailable = false;
};

// Region descriptor: owner (the block class whose blocks the region holds,
// null while cached or unused), region number, free-block bitmap (bit set =
// block free; bit b is the block at offset b x block size).
struct TvxRegionDescriptor {
  std::atomic<TvxBlockClass*> Owner{nullptr};
  uint32_t RegionNumber = 0;
  TvxTwoLevelBitmap FreeBlocks;
};

class TvxAddressSpace {
 public:
  static constexpr uint32_t kRegionCount = 1024;
  static constexpr uint32_t kRegionShift = 22;
  static constexpr std::size_t kRegionSize = std::size_t(1) << kRegionShift;

  // `regionLimit` (2..1024) bounds the regions the probe marks free; tests
  // use small address spaces. Nothing is reserved before Start.
  explicit TvxAddressSpace(uint32_t regionLimit = kRegionCount);
  // Gives the arena back (private address spaces only; the process's one is
  // never destroyed).
  ~TvxAddressSpace();
  TvxAddressSpace(const TvxAddressSpace&) = delete;
  TvxAddressSpace& operator=(const TvxAddressSpace&) = delete;

  // Takes a use; the first use reserves the arena and runs the probe. False
  // when the arena cannot be reserved (the use is not taken).
  bool Start();
  // Drops a use; the last one releases the caches.
  void Stop();
  int Uses() const { return uses_.load(); }

  char* Base() const { return base_; }
  // Region number of an address inside the arena, -1 outside it.
  int RegionOf(const void* p) const noexcept {
    uintptr_t d = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base_);
    if (!base_ || d >= (uintptr_t(kRegionCount) << kRegionShift)) return -1;
    return static_cast<int>(d >> kRegionShift);
  }
  char* RegionAddress(uint32_t n) const { return base_ + (std::size_t(n) << kRegionShift); }

  // A region, committed read-write, or null (see invariant 4).
  void* RegionAllocCommitted();
  // A region, reserved and inaccessible, for the physical manager, or null.
  void* RegionAllocPhysical();
  // Puts a region into a cache; false when the address is not a region's
  // start or the region is already cached.
  bool RegionCacheCommitted(void* region);
  bool RegionCachePhysical(void* region);
  // Gives every cached region back (committed cache first) and returns it
  // to the free map; regions whose release fails are dropped.
  void RegionReleaseCaches();

  TvxRegionDescriptor& Descriptor(uint32_t n) { return descriptors_[n]; }
  // Blocks freed in region n since the last maintenance pass.
  TvxTwoLevelBitmap& FreedBlocks(uint32_t n) { return freed_[n]; }
  const TvxPlatformRecord& Platform() const { return platform_; }

  TvxTwoLevelBitmap FreeMap;         // usable regions not in use
  TvxTwoLevelBitmap FailedMap;       // regions whose commit failed
  TvxTwoLevelBitmap CommittedCache;  // released by the committed manager, still committed
  TvxTwoLevelBitmap PhysicalCache;   // released by the physical manager

 private:
  void* RegionAlloc(bool committed);
  bool RegionCache(TvxTwoLevelBitmap& cache, void* region);
  void ReleaseCache(TvxTwoLevelBitmap& cache);
  void Probe();

  char* base_ = nullptr;
  uint32_t regionLimit_;
  std::atomic<int> uses_{0};
  std::once_flag probed_;
  bool arenaOk_ = false;
  TvxPlatformRecord platform_;
  TvxRegionDescriptor descriptors_[kRegionCount];
  TvxTwoLevelBitmap freed_[kRegionCount];
};

// The process's address space (created on first use, never destroyed).
TvxAddressSpace& vxmmAddressSpace();

// ---- the process's address space by the engine's names -----------------------
void* vxRegionAllocCommitted();
void* vxRegionAllocPhysical();
bool vxRegionCacheCommitted(void* region);
bool vxRegionCachePhysical(void* region);
void vxRegionReleaseCaches();

// ---- errors of the memory manager ----------------------------------------------
// The invalid-pointer error (EvxInvalidPointer, see vxllMemory.h): a free of
// something that is not a live block, a double free, a corrupted pool list.
[[noreturn]] void vxMMRaiseInvalidPointer();
