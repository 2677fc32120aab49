// The process's committed block manager: blocks of committed read-write
// memory (4 to 64 KB) for the memory pools and the block-pool entries.
#pragma once
#include "vxmmBlockManagerBase.h"

// Freed blocks the process's committed manager keeps unreset while blocks
// are being handed out (invariant 7 of the block managers): 64 MB.
constexpr std::size_t vxKeptFreeBlockBytes = std::size_t(64) << 20;

// The process's committed block manager (created on first use, never
// destroyed).
TvxBlockManager& vxmmCommittedManager();

// A block of class `c` (one of the manager's five), or null.
void* vxCommittedBlockGet(TvxBlockClass* c);
// A block of class index 0..4 (4, 8, 16, 32, 64 KB), or null.
void* vxCommittedBlockGetByIndex(int index);
// Frees a block of class `c`; false when refused.
bool vxCommittedBlockPut(TvxBlockClass* c, void* block);
bool vxCommittedBlockPutByIndex(int index, void* block);
// Frees a block of any class; false when the address is not 4 KB aligned or
// not a block in service.
bool vxCommittedBlockPutByAddress(void* block);
// One maintenance pass (the maintenance thread runs it every other tick).
void vxCommittedBlocksMaintain();
// The manager's table of five class descriptors.
TvxBlockClass* vxCommittedBlockClasses();
