// Block managers: regions carved into blocks of 4, 8, 16, 32 or 64 KB.
//
// A block manager has five block classes. A region in service belongs to one
// class and holds only blocks of its size, each aligned to that size; the
// region's free-block bitmap (in its descriptor) says which are free, and the
// class's region map says which of its regions have a free block.
//
// Two managers exist per process: the committed one (regions committed
// read-write; it feeds the memory pools and the block-pool entries) and the
// physical one (regions only reserved, for callers that map pages into them
// themselves; nothing in the engine allocates from it).
//
// Invariants:
// 1. A region in service has its owner set; its free-block bitmap holds
//    exactly its free blocks; its bit in the owner's region map is set
//    exactly while that bitmap is not empty (up to flips in flight).
// 2. The owner is written last when a region enters service and cleared only
//    after every bit word of the region has been claimed when it leaves.
// 3. Allocation re-checks the owner after taking a block and gives the block
//    back when the region changed hands meanwhile.
// 4. A free is refused (false, nothing changed) for an address outside the
//    arena, in a region of another class or manager, not at a block's start,
//    or of a block that is already free.
// 5. A maintenance pass releases a region only when every block is free and
//    every bit word was claimed whole; otherwise it gives back what it
//    claimed and leaves the region in service.
// 6. No operation takes a lock or calls the system except to get a new
//    region, to reset pages of released blocks and regions in a pass.
// 7. Freed blocks keep their pages between operations, within a bound. A
//    committed manager made with a keep limit leaves blocks that were freed
//    in a region still in service, and are still free, unreset while their
//    bytes stay within the limit (default 64 MB for the process's manager);
//    their freed marks stay set, so every pass counts them again from the
//    start and resets whatever lies beyond the limit. A pass that finds no
//    block handed out since the previous pass (the manager idle, about a
//    second under the maintenance thread) resets them all. A mark of a
//    block handed out again is dropped by the next pass, without a reset.
//    So after every pass at most the limit of free bytes in regions in
//    service holds pages that were not reset. Wholly free regions are
//    reset and cached as ever.
#pragma once
#include <atomic>
#include <cstdint>

#include "vxmmBitmapUtils.h"
#include "vxmmUtils.h"

class TvxBlockManager;

// Block class: log2 of the block size (12 to 16), block size, offset mask
// (size - 1), alignment mask (not offset mask), bit words per region
// (4 MB / size / 32), all-words mask ((1 shl words) - 1, all ones for 32
// words) and the map of the class's regions that have a free block.
struct TvxBlockClass {
  uint32_t Shift = 0;
  uint32_t BlockSize = 0;
  uint32_t OffsetMask = 0;
  uintptr_t AlignmentMask = 0;
  uint32_t WordsPerRegion = 0;
  uint32_t AllWordsMask = 0;
  TvxTwoLevelBitmap RegionMap;
  TvxBlockManager* Manager = nullptr;  // the manager the class belongs to
  uint32_t Index = 0;                  // 0 to 4
};

class TvxBlockManager {
 public:
  static constexpr int kClassCount = 5;

  // `committed` chooses the committed or the physical kind; `keepFreeBytes`
  // is a committed manager's bound of freed blocks kept unreset (invariant 7).
  TvxBlockManager(TvxAddressSpace& space, bool committed, std::size_t keepFreeBytes = 0);
  TvxBlockManager(const TvxBlockManager&) = delete;
  TvxBlockManager& operator=(const TvxBlockManager&) = delete;

  // Takes a use of the manager (and of its address space); the first sets up
  // the class descriptors. False when the address space cannot start.
  bool Start();
  // Drops a use; the last runs one maintenance pass and drops the address
  // space use.
  void Stop();

  // One block of class `c`, or null when no region can be had.
  void* BlockGet(TvxBlockClass* c);
  void* BlockGetByIndex(int index) { return index >= 0 && index < kClassCount ? BlockGet(&Classes[index]) : nullptr; }
  // Frees one block; false when refused (invariant 4).
  bool BlockPut(TvxBlockClass* c, void* block);
  bool BlockPutByIndex(int index, void* block) {
    return index >= 0 && index < kClassCount && BlockPut(&Classes[index], block);
  }
  // Frees a block of any class of this manager; false when the address is
  // not 4 KB aligned or not a block in service.
  bool BlockPutByAddress(void* block);
  // One maintenance pass over all classes, largest first. Answers the bytes
  // of freed blocks the pass left unreset in regions in service (7).
  std::size_t BlocksMaintain();
  std::size_t KeepFreeBytes() const { return keepFreeBytes_; }

  // Class whose block `p` lies in (anywhere inside it), or null.
  TvxBlockClass* ClassOf(const void* p) const noexcept {
    int r = space_.RegionOf(p);
    if (r < 0) return nullptr;
    TvxBlockClass* c = space_.Descriptor(static_cast<uint32_t>(r)).Owner.load(std::memory_order_acquire);
    return c && c->Manager == this ? c : nullptr;
  }
  // True when `block` is the start of a block of class `c` that is handed out.
  bool IsLiveBlock(const TvxBlockClass* c, const void* block) const noexcept {
    int r = space_.RegionOf(block);
    if (r < 0) return false;
    TvxRegionDescriptor& d = space_.Descriptor(static_cast<uint32_t>(r));
    if (d.Owner.load(std::memory_order_acquire) != c) return false;
    uintptr_t offset = static_cast<uintptr_t>(static_cast<const char*>(block) - space_.Base()) &
                       (TvxAddressSpace::kRegionSize - 1);
    if (offset & c->OffsetMask) return false;
    unsigned b = static_cast<unsigned>(offset >> c->Shift);
    return (d.FreeBlocks.Words[b >> 5].load(std::memory_order_acquire) & (1u << (b & 31))) == 0;
  }

  bool Committed() const { return committed_; }
  TvxAddressSpace& Space() const { return space_; }

  TvxBlockClass Classes[kClassCount];

 private:
  // `kept`: freed bytes left unreset so far in this pass, within `limit` (7).
  void MaintainRegion(TvxBlockClass* c, uint32_t r, std::size_t& kept, std::size_t limit);

  TvxAddressSpace& space_;
  bool committed_;
  std::size_t keepFreeBytes_;
  std::atomic<int> uses_{0};
  std::atomic<uint64_t> handedOut_{0};  // blocks handed out, for the idle test of a pass (7)
  std::atomic<uint64_t> handedOutAtPass_{0};  // the count the previous pass saw
};

// Spin-wait step of the lock-free loops: pauses, and yields the processor
// after a while so that a preempted thread can finish its step.
void vxmmBackoff(unsigned& spins) noexcept;
