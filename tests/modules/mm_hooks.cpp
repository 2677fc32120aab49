// A hook library for the memory manager's tests: counts the calls of each
// hook. BeforeGetMem adds the value of vxTestHookGrow to the size it is given
// (so that a test sees the manager use the changed variable). Built once with
// all 16 exports and once (VX_HOOK_PARTIAL) without BeforeGetPool.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {
std::atomic<int> g_calls[16];
}

#define VX_HOOK extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) std::size_t vxTestHookGrow = 0;
}
VX_HOOK int vxTestHookCalls(int which) { return g_calls[which].load(); }

VX_HOOK void BeforeGetMem(std::size_t* size) {
  g_calls[0]++;
  *size += vxTestHookGrow;
}
VX_HOOK void AfterGetMem(std::size_t, void**) { g_calls[1]++; }
VX_HOOK void BeforeFreeMem(void**) { g_calls[2]++; }
VX_HOOK void BeforeReallocMem(void**, std::size_t*) { g_calls[3]++; }
VX_HOOK void AfterReallocMem(std::size_t, void**) { g_calls[4]++; }
VX_HOOK void BeforeGetAllocSize(void**) { g_calls[5]++; }
VX_HOOK void AfterGetAllocSize(void*, std::size_t*) { g_calls[6]++; }
VX_HOOK void AfterBlockPoolCommittedAlloc(void*) { g_calls[7]++; }
VX_HOOK void BeforeBlockPoolCommittedDispose(void*) { g_calls[8]++; }
VX_HOOK void AfterBlockPoolCommittedLargeAlloc(void*) { g_calls[9]++; }
VX_HOOK void BeforeBlockPoolCommittedLargeDispose(void*) { g_calls[10]++; }
VX_HOOK void AfterBlockPoolPhysicalAlloc(void*) { g_calls[11]++; }
VX_HOOK void BeforeBlockPoolPhysicalDispose(void*) { g_calls[12]++; }
#ifndef VX_HOOK_PARTIAL
VX_HOOK void BeforeGetPool(std::size_t*) { g_calls[13]++; }
#endif
VX_HOOK void AfterMemoryPoolAlloc(uintptr_t, void**) { g_calls[14]++; }
VX_HOOK void BeforeMemoryPoolDispose(void**) { g_calls[15]++; }
