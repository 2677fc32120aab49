// Allocation entry points of the engine.
//
// Every engine layer allocates through these. Behind them stands the
// engine's memory manager; a build with VX_C_ALLOCATOR (the sanitizer
// configuration) routes them to the C allocator so that the sanitizers see
// every block.
#pragma once
#include <cstddef>

// A block of at least `size` bytes, 16-byte aligned. Throws std::bad_alloc
// when no memory is left. A size of 0 answers nullptr.
void* vxGetMem(std::size_t size);
// As vxGetMem, with the block zeroed.
void* vxAllocMem(std::size_t size);
// Frees a block from vxGetMem/vxAllocMem/vxReallocMem; nullptr is ignored.
void vxFreeMem(void* p) noexcept;
// Resizes a block, keeping min(old, new) bytes; p == nullptr allocates,
// size == 0 frees and answers nullptr.
void* vxReallocMem(void* p, std::size_t size);
// Usable size of a block.
std::size_t vxMemSize(const void* p) noexcept;
