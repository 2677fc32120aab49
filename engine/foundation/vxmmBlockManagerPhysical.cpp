// The process's physical block manager.
#include "vxmmBlockManagerPhysical.h"

#include <new>

TvxBlockManager& vxmmPhysicalManager() {
  alignas(TvxBlockManager) static unsigned char storage[sizeof(TvxBlockManager)];
  static TvxBlockManager* manager = new (storage) TvxBlockManager(vxmmAddressSpace(), false);
  return *manager;
}

void* vxPhysicalBlockGet(TvxBlockClass* c) { return vxmmPhysicalManager().BlockGet(c); }
bool vxPhysicalBlockPut(TvxBlockClass* c, void* block) { return vxmmPhysicalManager().BlockPut(c, block); }
void vxPhysicalBlocksMaintain() { vxmmPhysicalManager().BlocksMaintain(); }
TvxBlockClass* vxPhysicalBlockClasses() { return vxmmPhysicalManager().Classes; }
