// Assembly of the engine's memory manager.
#include "vxllMemoryManagerImpl.h"

#include <dlfcn.h>
#include <fenv.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vxmmBlockManagerCommitted.h"
#include "vxmmBlockManagerPhysical.h"
#include "vxmmUtils.h"
#include "vxosVirtualMemory.h"

namespace {

// ---- direct implementations -----------------------------------------------------------

// The table is built after the process's core exists.
void* DirectGetMem(std::size_t size) { return vxmmProcessCore->GetMem(size); }
int DirectFreeMem(void* p) { return vxmmProcessCore->FreeMem(p); }
void* DirectReallocMem(void* p, std::size_t size) {
  if (!p) vxMMRaiseInvalidPointer();
  return vxmmProcessCore->ReallocMem(p, size);
}
uintptr_t DirectGetPool(std::size_t itemSize) { return itemSize + 500; }
std::size_t DirectGetAllocSize(void* p) { return vxmmCore().UsableSize(p); }
void DirectGetStatistics(TvxMemoryStatistics* s) { vxMMGetStatistics(s); }
void* DirectCommittedAlloc(TvxBlockClass* c) { return vxCommittedBlockGet(c); }
bool DirectCommittedDispose(TvxBlockClass* c, void* b) { return vxCommittedBlockPut(c, b); }
void* DirectPhysicalAlloc(TvxBlockClass* c) { return vxPhysicalBlockGet(c); }
bool DirectPhysicalDispose(TvxBlockClass* c, void* b) { return vxPhysicalBlockPut(c, b); }
void* DirectPoolAlloc(uintptr_t pool) { return vxmmProcessCore->GetMem(pool); }
int DirectPoolDispose(uintptr_t, void* p) { return vxmmProcessCore->FreeMem(p); }
void* BlockPoolAlloc(int index) { return vxCommittedBlockGetByIndex(index); }
bool BlockPoolDispose(void* block) { return vxCommittedBlockPutByAddress(block); }
void* BlockPoolMap(uintptr_t handle) { return reinterpret_cast<void*>(handle); }
bool BlockPoolUnmap(uintptr_t handle, void* address) { return reinterpret_cast<void*>(handle) == address; }
void* RegionAlloc() { return vxRegionAllocCommitted(); }
bool RegionRelease(void* region) { return vxRegionCacheCommitted(region); }

// ---- hooked wrappers ---------------------------------------------------------------------

std::atomic<const TvxMemoryManagerHooks*> g_hookSet{nullptr};
inline const TvxMemoryManagerHooks& H() { return *g_hookSet.load(std::memory_order_acquire); }

void* HookedGetMem(std::size_t size) {
  H().BeforeGetMem(&size);
  void* r = DirectGetMem(size);
  H().AfterGetMem(size, &r);
  return r;
}
int HookedFreeMem(void* p) {
  H().BeforeFreeMem(&p);
  return DirectFreeMem(p);
}
void* HookedReallocMem(void* p, std::size_t size) {
  H().BeforeReallocMem(&p, &size);
  void* r = DirectReallocMem(p, size);
  H().AfterReallocMem(size, &r);
  return r;
}
uintptr_t HookedGetPool(std::size_t itemSize) {
  H().BeforeGetPool(&itemSize);
  return DirectGetPool(itemSize);
}
std::size_t HookedGetAllocSize(void* p) {
  H().BeforeGetAllocSize(&p);
  std::size_t r = DirectGetAllocSize(p);
  H().AfterGetAllocSize(p, &r);
  return r;
}
void* HookedCommittedAlloc(TvxBlockClass* c) {
  void* r = DirectCommittedAlloc(c);
  H().AfterBlockPoolCommittedAlloc(r);
  return r;
}
bool HookedCommittedDispose(TvxBlockClass* c, void* b) {
  if (b) H().BeforeBlockPoolCommittedDispose(b);
  return DirectCommittedDispose(c, b);
}
void* HookedPhysicalAlloc(TvxBlockClass* c) {
  void* r = DirectPhysicalAlloc(c);
  H().AfterBlockPoolPhysicalAlloc(r);
  return r;
}
bool HookedPhysicalDispose(TvxBlockClass* c, void* b) {
  if (b) H().BeforeBlockPoolPhysicalDispose(b);
  return DirectPhysicalDispose(c, b);
}
void* HookedPoolAlloc(uintptr_t pool) {
  void* r = DirectPoolAlloc(pool);
  H().AfterMemoryPoolAlloc(pool, &r);
  return r;
}
int HookedPoolDispose(uintptr_t pool, void* p) {
  if (p) H().BeforeMemoryPoolDispose(&p);
  return DirectPoolDispose(pool, p);
}

// ---- the process's manager ------------------------------------------------------------------

int32_t ManagerAddRef();
int32_t ManagerRelease();

struct TvxManagerState {
  TvxMemoryManagerEntries Entries{};
  TvxMemoryManagerHooks Hooks;
  bool HasHooks = false;
  std::atomic<bool> Made{false};
  std::once_flag MakeOnce;
  std::mutex RefLock;  // orders the 0 <-> 1 transitions of the count
  std::atomic<int32_t> Refs{0};
  TvxMemoryManagerThread Thread;
};

TvxManagerState& State() {
  alignas(TvxManagerState) static unsigned char storage[sizeof(TvxManagerState)];
  static TvxManagerState* s = new (storage) TvxManagerState();
  return *s;
}

void TickCompact(void*) { vxMemoryPoolsCompact(); }
void TickCommitted(void*) { vxCommittedBlocksMaintain(); }
void TickPhysical(void*) { vxPhysicalBlocksMaintain(); }
// The address space's region caches and the large mappings not reused
// since the previous pass go back to the system.
void TickCaches(void*) {
  vxRegionReleaseCaches();
  vxos::AsTrimLargeCache();
}

void StartThread(TvxManagerState& s) {
  TvxMaintenanceProcs procs;
  procs.CompactPools = TickCompact;
  procs.CommittedPass = TickCommitted;
  procs.PhysicalPass = TickPhysical;
  procs.ReleaseCaches = TickCaches;
  if (!s.Thread.Running()) {
    s.Thread.Stop(0);  // collects a thread that ended on its own
    s.Thread.Start(procs);
  }
}

void Quiet(TvxManagerState& s) {
  s.Thread.Stop();
  if (!s.Made.load()) return;
  vxMemoryPoolsCompact();
  vxCommittedBlocksMaintain();
  vxPhysicalBlocksMaintain();
  vxRegionReleaseCaches();
  vxos::AsTrimLargeCache(true);
}

int32_t ManagerAddRef() {
  TvxManagerState& s = State();
  std::lock_guard<std::mutex> g(s.RefLock);
  int32_t n = s.Refs.fetch_add(1) + 1;
  if (s.Made.load()) StartThread(s);
  return n;
}

int32_t ManagerRelease() {
  TvxManagerState& s = State();
  std::lock_guard<std::mutex> g(s.RefLock);
  int32_t n = s.Refs.fetch_sub(1) - 1;
  if (n == 0) Quiet(s);
  return n;
}

}  // namespace

// ---- hooks ------------------------------------------------------------------------------------

bool vxBindMemoryManagerHooks(void* library, TvxMemoryManagerHooks& hooks) {
  if (!library) return false;
  TvxMemoryManagerHooks h;
  bool all = true;
  auto bind = [&](auto& slot, const char* name) {
    void* sym = dlsym(library, name);
    if (!sym) all = false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(h.BeforeGetMem, "BeforeGetMem");
  bind(h.AfterGetMem, "AfterGetMem");
  bind(h.BeforeFreeMem, "BeforeFreeMem");
  bind(h.BeforeReallocMem, "BeforeReallocMem");
  bind(h.AfterReallocMem, "AfterReallocMem");
  bind(h.BeforeGetAllocSize, "BeforeGetAllocSize");
  bind(h.AfterGetAllocSize, "AfterGetAllocSize");
  bind(h.AfterBlockPoolCommittedAlloc, "AfterBlockPoolCommittedAlloc");
  bind(h.BeforeBlockPoolCommittedDispose, "BeforeBlockPoolCommittedDispose");
  bind(h.AfterBlockPoolCommittedLargeAlloc, "AfterBlockPoolCommittedLargeAlloc");
  bind(h.BeforeBlockPoolCommittedLargeDispose, "BeforeBlockPoolCommittedLargeDispose");
  bind(h.AfterBlockPoolPhysicalAlloc, "AfterBlockPoolPhysicalAlloc");
  bind(h.BeforeBlockPoolPhysicalDispose, "BeforeBlockPoolPhysicalDispose");
  bind(h.BeforeGetPool, "BeforeGetPool");
  bind(h.AfterMemoryPoolAlloc, "AfterMemoryPoolAlloc");
  bind(h.BeforeMemoryPoolDispose, "BeforeMemoryPoolDispose");
  if (!all) return false;
  h.Library = library;
  hooks = h;
  return true;
}

std::string vxHookFileFor(const std::string& moduleFile) {
  std::size_t slash = moduleFile.rfind('/');
  std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = moduleFile.rfind('.');
  std::string stem = dot != std::string::npos && dot > nameStart ? moduleFile.substr(0, dot) : moduleFile;
  std::string name = stem + vxHookFileSuffix;
  return moduleFile.size() > nameStart && name.size() < PATH_MAX ? name : std::string();
}

namespace {

// Loads a library with the floating-point environment kept as it was.
void* LoadLibraryKeepingFpu(const char* path, int flags) {
  fenv_t env;
  fegetenv(&env);
  void* lib = dlopen(path, flags);
  fesetenv(&env);
  return lib;
}

void* TryFile(const std::string& file) {
  if (file.empty() || access(file.c_str(), F_OK) != 0) return nullptr;
  return LoadLibraryKeepingFpu(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

bool vxLoadMemoryManagerHooks(TvxMemoryManagerHooks& hooks) {
  void* lib = LoadLibraryKeepingFpu(vxHookModuleName, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      lib = TryFile(vxHookFileFor(exe));
    }
  }
  if (!lib) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&vxLoadMemoryManagerHooks), &info) && info.dli_fname)
      lib = TryFile(vxHookFileFor(info.dli_fname));
  }
  if (!lib) {
    const char* path = std::getenv(vxHookEnvironmentName);
    if (path && *path && std::strlen(path) < PATH_MAX) lib = LoadLibraryKeepingFpu(path, RTLD_NOW | RTLD_LOCAL);
  }
  return lib && vxBindMemoryManagerHooks(lib, hooks);
}

void vxBuildMemoryManagerEntries(TvxMemoryManagerEntries& e, const TvxMemoryManagerHooks* hooks) {
  vxmmCore();  // the direct routines use the process's core
  e = TvxMemoryManagerEntries{};
  if (hooks) g_hookSet.store(hooks, std::memory_order_release);
  e.GetMem = hooks ? HookedGetMem : DirectGetMem;
  e.FreeMem = hooks ? HookedFreeMem : DirectFreeMem;
  e.ReallocMem = hooks ? HookedReallocMem : DirectReallocMem;
  e.GetPool = hooks ? HookedGetPool : DirectGetPool;
  e.GetAllocSize = hooks ? HookedGetAllocSize : DirectGetAllocSize;
  e.GetStatistics = DirectGetStatistics;
  e.CommittedBlockAlloc = hooks ? HookedCommittedAlloc : DirectCommittedAlloc;
  e.CommittedBlockDispose = hooks ? HookedCommittedDispose : DirectCommittedDispose;
  e.PhysicalBlockAlloc = hooks ? HookedPhysicalAlloc : DirectPhysicalAlloc;
  e.PhysicalBlockDispose = hooks ? HookedPhysicalDispose : DirectPhysicalDispose;
  e.PoolAlloc = hooks ? HookedPoolAlloc : DirectPoolAlloc;
  e.PoolDispose = hooks ? HookedPoolDispose : DirectPoolDispose;
  e.PhysicalMemoryAvailable = vxmmAddressSpace().Platform().PhysicalMemoryAvailable ? -1 : 0;
  e.BlockPoolAlloc = BlockPoolAlloc;
  e.BlockPoolDispose = BlockPoolDispose;
  e.BlockPoolMap = BlockPoolMap;
  e.BlockPoolUnmap = BlockPoolUnmap;
  e.RegionAlloc = RegionAlloc;
  e.RegionRelease = RegionRelease;
  e.AddRef = ManagerAddRef;
  e.Release = ManagerRelease;
  for (int i = 0; i < 5; ++i) {
    e.CommittedClasses[i] = &vxmmCommittedManager().Classes[i];
    e.PhysicalClasses[i] = &vxmmPhysicalManager().Classes[i];
  }
}

// ---- maintenance thread ------------------------------------------------------------------------

TvxMemoryManagerThread::~TvxMemoryManagerThread() { Stop(); }

bool TvxMemoryManagerThread::Start(const TvxMaintenanceProcs& procs, uint32_t tickMs) {
  if (Running()) return false;
  if (thread_.joinable()) Stop(0);
  auto state = std::make_shared<State>();
  state->Running.store(true);
  fenv_t env;
  fegetenv(&env);
  try {
    thread_ = std::thread([state, procs, tickMs, env] { Run(state, procs, tickMs, &env); });
  } catch (...) {
    return false;
  }
  state_ = state;
  return true;
}

bool TvxMemoryManagerThread::Stop(uint32_t waitMs) {
  if (!state_) {
    return true;
  }
  bool ended;
  {
    std::unique_lock<std::mutex> g(state_->Lock);
    state_->StopRequested = true;
    state_->Changed.notify_all();
    ended = state_->Changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return state_->Stopped; });
  }
  if (thread_.joinable()) {
    if (ended) thread_.join();
    else thread_.detach();  // it ends on its own; its state lives with it
  }
  state_.reset();
  return ended;
}

void TvxMemoryManagerThread::Run(std::shared_ptr<State> state, TvxMaintenanceProcs procs, uint32_t tickMs,
                                 const void* fenv) {
  fesetenv(static_cast<const fenv_t*>(fenv));
  // Time-critical priority: the highest the process may take without
  // real-time scheduling (which could starve the threads it waits for).
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
  unsigned step = 0;
  std::unique_lock<std::mutex> g(state->Lock);
  for (;;) {
    if (state->Changed.wait_for(g, std::chrono::milliseconds(tickMs), [&] { return state->StopRequested; })) break;
    g.unlock();
    bool failed = false;
    try {
      procs.CompactPools(procs.Context);
      switch (step) {
        case 1:
        case 3:
          procs.CommittedPass(procs.Context);
          break;
        case 2:
        case 4:
          procs.PhysicalPass(procs.Context);
          break;
        case 5:
          procs.ReleaseCaches(procs.Context);
          step = 0;
          break;
        default:
          break;
      }
      ++step;
      state->Ticks.fetch_add(1);
    } catch (...) {
      failed = state->Exceptions.fetch_add(1) + 1 > kMaxExceptions;
    }
    g.lock();
    if (failed) break;
  }
  state->Stopped = true;
  state->Running.store(false);
  state->Changed.notify_all();
}

// ---- the process's manager ------------------------------------------------------------------------

TvxMemoryCore* vxDirectCoreOf(const TvxMemoryManagerEntries* e) noexcept {
  return e && e->GetMem == &DirectGetMem && e->FreeMem == &DirectFreeMem && e->ReallocMem == &DirectReallocMem
             ? vxmmProcessCore
             : nullptr;
}

TvxMemoryManagerEntries* vxStartMemoryManager() {
  TvxManagerState& s = State();
  std::call_once(s.MakeOnce, [&s] {
    if (!vxmmAddressSpace().Start()) return;
    if (!vxmmCommittedManager().Start() || !vxmmPhysicalManager().Start() || !vxmmCore().Start()) return;
    s.HasHooks = vxLoadMemoryManagerHooks(s.Hooks);
    vxBuildMemoryManagerEntries(s.Entries, s.HasHooks ? &s.Hooks : nullptr);
    void* zero = vxos::AsAllocCommitted(65536, 65536);
    if (zero) vxos::AsProtectReadOnly(zero, 65536);
    s.Entries.ZeroPage = zero;
    s.Made.store(true, std::memory_order_release);
  });
  if (!s.Made.load(std::memory_order_acquire)) return nullptr;
  // A count taken before the manager was made starts the thread now.
  if (s.Refs.load() > 0 && !s.Thread.Running()) {
    std::lock_guard<std::mutex> g(s.RefLock);
    if (s.Refs.load() > 0) StartThread(s);
  }
  return &s.Entries;
}

void vxStopMemoryManager() {
  TvxManagerState& s = State();
  std::lock_guard<std::mutex> g(s.RefLock);
  Quiet(s);
}

int32_t vxMemoryManagerAddRef() { return ManagerAddRef(); }
int32_t vxMemoryManagerRelease() { return ManagerRelease(); }

TvxMemoryManagerThread& vxMemoryManagerThread() { return State().Thread; }

const TvxMemoryManagerHooks* vxMemoryManagerHooks() {
  TvxManagerState& s = State();
  return s.HasHooks ? &s.Hooks : nullptr;
}
