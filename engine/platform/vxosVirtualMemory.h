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
// ones that the kernel zeroes first: the first part of such a mapping moves
// onto the region, the rest stays as the donor, a mapping of its own kept
// beside the caches (one at a time, the larger of two; given back by the
// trim like a cached mapping), from which the next region, and a growing
// block's range made read-write, take pages first. A
// reused mapping keeps the bytes (and so the pages) of its former use. A
// small request (up to 1 MB) of a thread that released a section is served
// from that section's reservation, so that the block can later grow in
// place (AsSectionFromLarge keeps it where it is).
// Growing blocks take reservations of a size class at least as large as
// they need, the smallest held: a small request as above, a section made
// from a plain mapping, and a section that outgrows its reservation (its
// pages move into the cached one, whose own pages beyond them stay). So a
// block that grows as far as the one before it, however far, grows into
// pages already touched, without a system call. A reservation larger than
// asked for keeps its pages only up to the size asked for (for a small
// request the 32 MB of a section's least reservation); the rest are
// discarded (read as zero).
//
// A section stands for a page-file section with one view: a large mapping
// that reserves at least four times the section's size (at least 32 MB) of
// address space. Its read-write part follows the view: the view's size
// class, at least 1 MB; widening the view (AsSectionResizeView) makes more
// of the reservation read-write when the view passes that part, in place
// and without copying, and so does a section that grows within its
// reservation (AsSectionRemap). So the read-write part of a released
// section is what its block may have touched, and a reservation taken
// again holds no more pages than its former block had. Beyond its
// reservation a section moves to a larger one with mremap, which moves page
// tables, not contents.
//
// Pages move (mremap) with MREMAP_DONTUNMAP where the kernel has it (Linux
// 5.7 on): the source stays mapped, its pages gone, until its holder unmaps
// it. Kernels without it move plainly, and the source is unmapped at once;
// they move at most one kernel mapping per call, all of it or nothing.
//
// Invariants:
// V1. A fixed mapping (mmap with MAP_FIXED, mremap with MREMAP_FIXED onto
//     its target) and an unmapping are made only over a range this unit
//     holds whole from before the call until after it: a reservation or
//     mapping it made and has not given up (the donor, a cached mapping, a
//     caller's mapping or region handed in), or a part of one. The moment
//     the kernel unmaps a range, another thread's mapping (a new thread's
//     stack, a library, the C library's arena) may take its place; a hole
//     a plain move leaves is therefore no longer ours, and nothing here maps
//     over it or unmaps it.
// V2. Pages move away only from a range whose holder gives it up with the
//     move: the front of the donor, and the read-write part of a section
//     that moves to a larger reservation. Nothing is mapped again where
//     pages left, and no move is ever undone (moving back would be a fixed
//     mapping over the hole of V1).
// V3. A move that stops part way is finished forward, never backward: the
//     bytes of a section that did not move are merged into its new place
//     (whose own pages were discarded before the move, so that each byte
//     is in exactly one of the two places, zero in the other); a range
//     whose contents are undefined keeps the pages that arrived and has the
//     rest made read-write as ever.
// V4. Every byte of a live block stays where its caller put it: a block's
//     pages move only with the block (a section outgrowing its reservation,
//     V3), and discards (a cached reservation's pages beyond what a request
//     asked for, a section's pages beyond its shrunk use) reach only pages
//     no live block holds.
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
// otherwise). For ranges of 64 KB multiples at 64 KB boundaries of a
// reservation the caller holds. On failure the range is inaccessible again.
bool AsCommitFromCache(void* address, std::size_t size);
// Read-write bytes the shared cache may hold.
std::size_t AsLargeCacheLimit();

// Creates a section of `sectionSize` bytes and its view of `viewSize` bytes
// at an address aligned to `alignment`; the view's size class (at least
// 1 MB) is read-write. nullptr on failure (nothing stays made).
void* AsSectionCreateView(std::size_t sectionSize, std::size_t viewSize, std::size_t alignment, TvxLargeMapping& m);
// Changes a view of `oldSize` bytes to `newSize` bytes (both within its
// section), making the new view read-write where it passes the read-write
// part of `m` (which it updates). The view keeps its address; answers it,
// nullptr on failure (the old view stays as it was).
void* AsSectionResizeView(void* view, std::size_t oldSize, std::size_t newSize, std::size_t alignment,
                          TvxLargeMapping& m);
// Makes the section of a view `sectionSize` bytes with a view of `viewSize`
// bytes, keeping its contents without copying: within its reservation in
// place, else the section moves to a larger reservation aligned to
// `alignment`. Answers the (maybe new) view and updates `m`; nullptr on
// failure (the old section stays).
void* AsSectionRemap(void* view, std::size_t viewSize, std::size_t sectionSize, std::size_t alignment,
                     TvxLargeMapping& m);
// Makes a section of `sectionSize` bytes with a view of `viewSize` bytes out
// of a large mapping of AsLargeAlloc, keeping its first `keep` bytes: in
// place when the mapping reserves enough (a small request served from a
// section's reservation), else its pages move to the section's reservation
// (page tables, not contents), or, for a mapping of at most 1 MB when the
// cache holds a reservation of the section's class, the bytes are copied
// into that one (cheaper than moving page tables). Answers the view and
// updates `m`; nullptr on failure (the mapping stays). Fails as
// SectionCreate.
void* AsSectionFromLarge(void* address, std::size_t keep, std::size_t viewSize, std::size_t sectionSize,
                         std::size_t alignment, TvxLargeMapping& m);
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
  Move,  // one piece of a move of pages (its source and size): the kernel refuses it
};
// Answers true to make the call fail, with ENOMEM unless the hook set errno
// (a refused piece of a move with EFAULT is tried again in smaller pieces,
// as a kernel's refusal of a move across kernel mappings is). nullptr
// removes the hook.
using TvxAsFailHook = bool (*)(TvxAsOperation op, void* address, std::size_t size);
void AsSetFailHook(TvxAsFailHook hook);

// ---- watching the moves of pages (tests) ---------------------------------------
// Called after each piece of pages moved away from [from, from + size), with
// no lock held: a test maps something of its own into the range wherever
// the kernel left it unmapped, and checks later that it is still there
// (invariant V1). nullptr removes the hook.
using TvxAsMovedHook = void (*)(void* from, std::size_t size);
void AsSetMovedHook(TvxAsMovedHook hook);
// True when pages move with MREMAP_DONTUNMAP (the kernel has it and plain
// moves are not asked for).
bool AsMovesKeepSource();
// With `plain`, pages move as on a kernel without MREMAP_DONTUNMAP, leaving
// holes where they were; answers the previous setting. For tests.
bool AsSetPlainMoves(bool plain);

}  // namespace vxos
