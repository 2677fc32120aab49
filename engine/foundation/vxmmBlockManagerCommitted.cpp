// The process's committed block manager.
#include "vxmmBlockManagerCommitted.h"

#include <new>

TvxBlockManager& vxmmCommittedManager() {
  alignas(TvxBlockManager) static unsigned char storage[sizeof(TvxBlockManager)];
  static TvxBlockManager* manager = new (storage) TvxBlockManager(vxmmAddressSpace(), true, vxKeptFreeBlockBytes);
  return *manager;
}

void* vxCommittedBlockGet(TvxBlockClass* c) { return vxmmCommittedManager().BlockGet(c); }
void* vxCommittedBlockGetByIndex(int index) { return vxmmCommittedManager().BlockGetByIndex(index); }
bool vxCommittedBlockPut(TvxBlockClass* c, void* block) { return vxmmCommittedManager().BlockPut(c, block); }
bool vxCommittedBlockPutByIndex(int index, void* block) { return vxmmCommittedManager().BlockPutByIndex(index, block); }
bool vxCommittedBlockPutByAddress(void* block) { return vxmmCommittedManager().BlockPutByAddress(block); }
void vxCommittedBlocksMaintain() { vxmmCommittedManager().BlocksMaintain(); }
TvxBlockClass* vxCommittedBlockClasses() { return vxmmCommittedManager().Classes; }
