// Address-space reservation, page commitment and page-file sections.
//
// Stands for VirtualAlloc (MEM_RESERVE, MEM_COMMIT, MEM_RESET), VirtualFree
// (MEM_RELEASE), VirtualLock, VirtualProtect (PAGE_READONLY) and for unnamed
// page-file sections: CreateFileMappingA (SEC_RESERVE) with MapViewOfFile and
// UnmapViewOfFile. On Linux a reservation is an inaccessible private
// anonymous mapping (PROT_NONE, MAP_NORESERVE); committing makes pages of it
// readable and writable; releasing unmaps it. Unlike VirtualFree, releasing
// needs the reservation's size, so callers keep it. Committed pages read as
// zero until written.
//
// The memory manager's routines (As*): decommitting maps PROT_NONE over a
// range, which discards its pages; resetting tells the kernel the contents
// may be discarded (MADV_FREE). A section is a memfd sized with ftruncate;
// its pages take memory only when first touched. A view maps the section
// read-write and shared; the descriptor is closed at once (the mapping keeps
// the section alive), so growing a view moves page tables with mremap
// instead of mapping the section again, and no descriptor stays open per
// block. Tests may install a failure hook that makes chosen As* calls fail.
//
// Failures answer nullptr/false and leave errno as the last error.
#pragma once
#include <cstddef>

namespace vxos {

// Size of a page (the commit granularity) and of the reservation granularity
// the engine assumes (65536).
constexpr std::size_t PageSize = 4096;
constexpr std::size_t AllocationGranularity = 65536;

// Reserves `size` bytes of address space anywhere. nullptr on failure.
void* ReserveAddressSpace(std::size_t size);
// Reserves exactly [address, address + size). nullptr when any of that range
// is already in use (nothing is replaced) or on failure.
void* ReserveAddressSpaceAt(void* address, std::size_t size);
// Makes [address, address + size) of a reservation readable and writable.
bool CommitPages(void* address, std::size_t size);
// Gives back a whole reservation of `size` bytes made at `address`.
bool ReleaseAddressSpace(void* address, std::size_t size);

// ---- the memory manager's routines -----------------------------------------------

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
