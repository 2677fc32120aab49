// A second engine module for the memory manager's tests: a shared library
// carrying its own copy of the foundation, loaded by the test program. Its
// allocations must go to the program's manager.
#include "vxllMemoryManager.h"

extern "C" {

__attribute__((visibility("default"))) const void* vxTestModuleTable() {
  vxmmEntries();
  return vxMemoryManagerShareRecord().Entries.load();
}

__attribute__((visibility("default"))) const void* vxTestModuleOwnRecord() { return &vxMemoryManagerShareRecord(); }

__attribute__((visibility("default"))) void* vxTestModuleAlloc(std::size_t size) { return vxGetMemPtr(size); }

// 0 = freed, 1 = refused with the invalid-pointer error.
__attribute__((visibility("default"))) int vxTestModuleFree(void* p) {
  try {
    vxFreeMemPtr(p);
    return 0;
  } catch (EvxInvalidPointer&) {
    return 1;
  }
}
}
