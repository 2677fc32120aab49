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
// may be discarded (MADV_FREE). Tests may install a failure hook that makes
// chosen As* calls fail.
//
// Large mappings (the memory manager's large blocks, AsLarge* and
// AsSection*) are private anonymous mappings: a reservation of address
// space of which a first part is read-write (TvxLargeMapping; the caller
// keeps the record and hands it back). Sizes are rounded up to a size class
// (64 KB steps up to 256 KB, then four classes per doubling). A released
// large mapping is cached and handed out again for a request of the same
// class, so that a program that allocates and frees large blocks does not
// map, fault in and unmap pages every time. Two levels, neither with a lock:
// - each thread's cache (four mappings for each class up to 256 KB, one
//   for each larger class, up to 64 MB read-write; at most 256 threads have
//   one) takes what its thread releases and serves it first, touching no
//   shared cache line; when the thread ends its mappings go to the shared
//   cache;
// - the shared cache (at most 1024 mappings, and read-write bytes up to a
//   sixteenth of physical memory, at most 1 GB: AsLargeCacheLimit) takes what
//   a thread's cache has no room for; when full it gives back its largest
//   mappings of other classes first, to keep the one just released. Its
//   lists are stacks of slots in a fixed table whose heads carry a sequence
//   number against ABA.
// AsTrimLargeCache (the memory manager's maintenance thread) gives back the
// mappings of both levels that were not reused since its previous call.
// The memory manager's new regions take the pages of cached mappings of at
// least their size (AsCommitFromCache), so that pages a large block
// touched serve the small blocks of the next operation instead of fresh
// ones that the kernel zeroes first. A
// reused mapping keeps the bytes (and so the pages) of its former use. A
// small request (up to 1 MB) of a thread that released a section is served
// from that section's reservation, so that the block can later grow in
// place (AsSectionFromLarge keeps it where it is).
// Growing blocks take reservations of a size class at least as large as
// they need, the smallest held: a small request as above, a section made
// from a plain mapping, and a section that outgrows its reservation (its
// pages move into the cached one, whose own pages beyond them stay). So a
// block that grows as far as the one before it, however far, grows into
// pages already touched. A reservation larger than asked for keeps its
// pages only up to the size asked for; the rest are discarded (read as
// zero), so that a block which stays small holds no more memory than a
// reservation of its own would. A small request keeps only 4 MB of the
// pages of the section's reservation it takes; those on to the size asked
// for (32 MB) move to the donor, a mapping of its own kept beside the
// caches (one at a time, the larger of two; given back by the trim like a
// cached mapping), and a range made read-write later (a growing block's,
// a region of the memory manager: AsCommitFromCache) takes the donor's
// pages first. Pages move with mremap, piece by piece where a kernel
// refuses a move across two kernel mappings.
//
// A section stands for a page-file section with one view: a large mapping
// that reserves at least four times the section's size (at least 32 MB) of
// address space. The view is the caller's bookkeeping; the section's pages
// take memory only when touched, so widening the view needs no call, and a
// section grows within its reservation (AsSectionRemap) by making more of it
// read-write, in place and without copying. Beyond its reservation it moves
// to a larger one with mremap, which moves page tables, not contents.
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
// Makes [address, address + size) readable and writable; a range of at
// least 2 MB (a region) asks for transparent huge pages, as do large-block
// mappings and section reservations of that size (which also start at a
// 2 MB boundary): their first touches fault 2 MB at a time.
bool AsCommit(void* address, std::size_t size);
// Makes the range inaccessible again and discards its pages.
bool AsDecommit(void* address, std::size_t size);
// The contents of the range may be discarded; it stays accessible.
bool AsReset(void* address, std::size_t size);
// Makes the range read-only.
bool AsProtectReadOnly(void* address, std::size_t size);
// Keeps the range in physical memory (best effort).
bool AsLock(void* address, std::size_t size);
// Makes the whole pages inside [address, address + size) of read-write
// memory present in one call, as the first writes would, without changing
// a byte: for memory the caller is about to fill whole, since on the
// machines we measure on each fault of a fresh 4 KB page costs tens of
// microseconds and one call over the range about half of that per page.
// False when the system cannot (an inaccessible or unmapped page in the
// range, no such call); the pages then come in as they are touched.
bool AsPrefault(void* address, std::size_t size);
// Committed private read-write memory of `size` bytes aligned to `alignment`.
void* AsAllocCommitted(std::size_t size, std::size_t alignment);

// The record of a large mapping: bytes of address space reserved at its
// address, and how many of them (from the start) are read-write.
struct TvxLargeMapping {
  std::size_t Reserved = 0;
  std::size_t Writable = 0;
};

// A large mapping of `size` bytes (at least) of read-write memory aligned to
// `alignment`, from the caches when they hold one of the size's class (or,
// up to 1 MB, a section's reservation this thread released: its record then
// reserves more). nullptr on failure. Contents are undefined. Fails as
// AllocCommitted.
void* AsLargeAlloc(std::size_t size, std::size_t alignment, TvxLargeMapping& m);
// Gives back a large mapping (or a section): into the cache, or to the
// system when the cache is full. Fails as Release.
bool AsLargeRelease(void* address, const TvxLargeMapping& m);
// Size of the read-write part a request of `size` bytes gets.
std::size_t AsLargeMappedSize(std::size_t size);
// Gives every cached mapping not reused since the previous call back to the
// system (all of them with `all`). Answers the read-write bytes given back.
std::size_t AsTrimLargeCache(bool all = false);
// Read-write bytes held in the caches (the shared one and every thread's,
// and the donor of AsCommitFromCache).
std::size_t AsLargeCacheBytes();
// As AsCommit, with the pages of a cached mapping moved onto the range (page
// tables, not contents) when one is large enough: the donor's next part,
// else the first part of the largest cached mapping of at least `size`
// read-write bytes, whose rest becomes the donor (kept while it holds at
// least 4 MB, and given back by the trim like a cached mapping).
// Contents are undefined then (a committed range's pages read as zero
// otherwise). For ranges of 64 KB multiples at 64 KB boundaries.
bool AsCommitFromCache(void* address, std::size_t size);
// Read-write bytes the shared cache may hold.
std::size_t AsLargeCacheLimit();

// Creates a section of `sectionSize` bytes and its view of `viewSize` bytes
// at an address aligned to `alignment`. nullptr on failure (nothing stays
// made).
void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment, TvxLargeMapping& m);
// Changes a view of `oldSize` bytes to `newSize` bytes (both within its
// section). The view keeps its address; answers it, nullptr on failure (the
// old view stays as it was).
void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment);
// Makes the section of a view `sectionSize` bytes, keeping its contents
// without copying: within its reservation in place, else the section moves
// to a larger reservation aligned to `alignment`. Answers the (maybe new)
// view and updates `m`; nullptr on failure (the old section stays).
void* AsSectionRemap(void* view, std::size_t sectionSize, std::size_t alignment, TvxLargeMapping& m);
// Makes a section of `sectionSize` bytes out of a large mapping of
// AsLargeAlloc, keeping its first `keep` bytes: its pages move to the
// section's reservation (page tables, not contents), or, for a mapping of
// at most 1 MB when the cache holds a reservation of the section's class,
// the bytes are copied into that one (cheaper than moving page tables).
// Answers the view and updates `m`; nullptr on failure (the mapping stays).
// Fails as SectionCreate.
void* AsSectionFromLarge(void* address, std::size_t keep, std::size_t sectionSize, std::size_t alignment,
                         TvxLargeMapping& m);
// Gives back a section with its view (as AsLargeRelease).
bool AsSectionRelease(void* view, const TvxLargeMapping& m);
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
  SectionRemap,
};
// Answers true to make the call fail (with ENOMEM). nullptr removes the hook.
using TvxAsFailHook = bool (*)(TvxAsOperation op, void* address, std::size_t size);
void AsSetFailHook(TvxAsFailHook hook);

}  // namespace vxos
