// Address space, page commitment and page-file sections for the engine's
// memory manager.
//
// Stands for VirtualAlloc (MEM_RESERVE, MEM_COMMIT, MEM_RESET), VirtualFree
// (MEM_RELEASE), VirtualLock, VirtualProtect (PAGE_READONLY) and for unnamed
// page-file sections: CreateFileMappingA (SEC_RESERVE) with MapViewOfFile and
// UnmapViewOfFile.
//
// Linux mapping:
// - a reservation is a private anonymous PROT_NONE, MAP_NORESERVE mapping;
//   committing makes pages of it readable and writable (mprotect);
//   decommitting maps PROT_NONE over the range, which discards its pages;
//   resetting tells the kernel the contents may be discarded (MADV_FREE);
// - a section is a memfd sized with ftruncate; its pages take memory only
//   when first touched. A view maps the whole section range read-write and
//   shared; the descriptor is closed at once (the mapping keeps the section
//   alive), so growing a view moves page tables with mremap instead of
//   mapping the section again, and no descriptor stays open per block.
//
// Every routine answers nullptr/false on failure and leaves errno set.
// Tests may install a failure hook that makes chosen calls fail.
#pragma once
#include <cstddef>

namespace vxos {

constexpr std::size_t AsPageSize = 4096;

// Reserves `size` bytes aligned to `alignment` (a power of two, at least a
// page), inaccessible. nullptr on failure.
void* AsReserve(std::size_t size, std::size_t alignment);
// Gives back [address, address + size) of a reservation or mapping.
bool AsRelease(void* address, std::size_t size);
// Makes [address, address + size) readable and writable.
bool AsCommit(void* address, std::size_t size);
// Makes the range inaccessible again and discards its pages.
bool AsDecommit(void* address, std::size_t size);
// The contents of the range may be discarded; it stays accessible.
bool AsReset(void* address, std::size_t size);
// Makes the range read-only.
bool AsProtectReadOnly(void* address, std::size_t size);
// Keeps the range in physical memory (best effort).
bool AsLock(void* address, std::size_t size);
// Committed private read-write memory of `size` bytes aligned to `alignment`.
void* AsAllocCommitted(std::size_t size, std::size_t alignment);

// Creates a section of `sectionSize` bytes and maps its first `viewSize`
// bytes at an address aligned to `alignment`. nullptr on failure (nothing
// stays open).
void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment);
// Changes a view of `oldSize` bytes to `newSize` bytes (both within its
// section). Tries to keep the address; otherwise moves the view to an address
// aligned to `alignment` without copying the contents. nullptr on failure
// (the old view stays as it was).
void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment);
// Discards the contents of [address, address + size) of a view; the pages
// read as zero afterwards.
bool AsSectionDiscard(void* address, std::size_t size);

// ---- failure simulation ------------------------------------------------------
enum class TvxAsOperation {
  Reserve,
  Release,
  Commit,
  Decommit,
  Reset,
  Protect,
  Lock,
  AllocCommitted,
  SectionCreate,
  SectionResize,
  SectionDiscard,
};
// Answers true to make the call fail (with ENOMEM). nullptr removes the hook.
using TvxAsFailHook = bool (*)(TvxAsOperation op, void* address, std::size_t size);
void AsSetFailHook(TvxAsFailHook hook);

}  // namespace vxos
