// The process's physical block manager: blocks of reserved, inaccessible
// address space (4 to 64 KB) for callers that map pages into them
// themselves. Nothing in the engine allocates from it; it is offered to
// other modules through the shared entry table.
#pragma once
#include "vxmmBlockManagerBase.h"

// The process's physical block manager (created on first use, never
// destroyed).
TvxBlockManager& vxmmPhysicalManager();

void* vxPhysicalBlockGet(TvxBlockClass* c);
bool vxPhysicalBlockPut(TvxBlockClass* c, void* block);
void vxPhysicalBlocksMaintain();
TvxBlockClass* vxPhysicalBlockClasses();
