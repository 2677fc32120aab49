// Allocation entry points of the engine.
//
// Every engine layer allocates through these. Behind them stands the
// engine's memory manager (vxllMemoryManager.h); a build with
// VX_C_ALLOCATOR (the sanitizer configuration) routes them to the C
// allocator so that the sanitizers see every block. They work before
// start-up too: the first call makes the manager.
//
// Blocks are aligned for any object of their size: 4-byte blocks to 4,
// 5- to 8-byte blocks to 8, larger ones to 16 (blocks above 32735 bytes to
// 64 KB).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vxllExceptions.h"

// The invalid-pointer error: a free or resize of something that is not a
// live block of the memory manager (a second free, an interior or foreign
// pointer). Message "Invalid pointer operation", no error code.
VX_DECLARE_EXCEPTION(EvxInvalidPointer, EvxBaseException);

// A block of at least `size` bytes. Throws std::bad_alloc when no memory is
// left. A size of 0 answers nullptr.
void* vxGetMem(std::size_t size);
// As vxGetMem, with the block zeroed.
void* vxAllocMem(std::size_t size);
// Frees a block from vxGetMem/vxAllocMem/vxReallocMem; nullptr is ignored.
// A pointer that is not a live block raises EvxInvalidPointer and changes
// nothing.
void vxFreeMem(void* p);
// Resizes a block, keeping min(old, new) bytes; p == nullptr allocates,
// size == 0 frees and answers nullptr. Out of memory throws std::bad_alloc
// and leaves the block as it was.
void* vxReallocMem(void* p, std::size_t size);
// Usable size of a block (0 for nullptr or a pointer that is not a block).
std::size_t vxMemSize(const void* p) noexcept;

// Allocation failures on demand, for the tests of error paths: once armed
// with n > 0, the n-th following call in this thread of vxGetMem,
// vxAllocMem or vxReallocMem that would allocate throws std::bad_alloc
// (once; other threads are not counted). n <= 0 disarms. Answers the calls
// this thread counted since it last armed, so a caller learns how many a
// piece of work makes. Costs an unarmed call one relaxed load.
int64_t vxFailAllocationAt(int64_t n);
// True once the armed failure was thrown (until the next arming).
bool vxAllocationFailed();
