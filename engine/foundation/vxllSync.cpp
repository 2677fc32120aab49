// Padlocks, events, the pointer stack, the process-wide event pool and the activity callback.
#include "vxllSync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vxllMemory.h"

namespace {
// Set at start-up: spinning critical sections are available.
std::atomic<bool> g_spinCountBound{false};
std::atomic<TvxEventPool*> g_eventPool{nullptr};
thread_local TvxThreadActivityCallback t_activity;

constexpr uint32_t kPadlockSpinCount = 4000;

struct TssNode {
  TssNode* Next;
  void* Value;
};
static_assert(sizeof(TssNode) == 2 * sizeof(void*));
}  // namespace

// ---- checked builds ------------------------------------------------------------------

void vxInvariantBroken(const char* file, int line, const char* what) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// ---- padlock ----------------------------------------------------------------------

TvxPadlock::TvxPadlock(bool spin)
    : cs_(spin && g_spinCountBound.load(std::memory_order_acquire) ? kPadlockSpinCount : 0) {}

TvxPadlock* TvxPadlock::CreateAndLock(TvxPadlock*& variable, bool spin) {
  TvxPadlock* installed = vxLockedReadObject(&variable);
  if (!installed) {
    TvxPadlock* mine = new TvxPadlock(spin);
    mine->Lock();
    installed = vxLockedCompareExchangeObject(&variable, mine, static_cast<TvxPadlock*>(nullptr));
    if (!installed) return mine;
    // Another thread installed its padlock first.
    mine->Unlock();
    delete mine;
  }
  installed->Lock();
  return installed;
}

// ---- thread-safe stack --------------------------------------------------------------

TvxThreadSafeStack::TvxThreadSafeStack() {
  vxLifoInit(&pages_);
  vxLifoInit(&free_);
  vxLifoInit(&stack_);
}

TvxThreadSafeStack::~TvxThreadSafeStack() {
  vxLifoFlush(&stack_);
  vxLifoFlush(&free_);
  void* page = vxLifoFlush(&pages_);
  while (page) {
    void* next = vxLifoNext(page);
    vxFreeMem(page);
    page = next;
  }
}

void TvxThreadSafeStack::tssCarvePage() {
  // Pages come from the engine's allocator in one piece and go back only
  // when the stack is destroyed.
  auto* page = static_cast<TssNode*>(vxGetMem(PageSize));
  TssNode* nodes = page + 1;
  for (int i = 0; i < NodesPerPage - 1; ++i) {
    nodes[i].Next = &nodes[i + 1];
    nodes[i].Value = nullptr;
  }
  nodes[NodesPerPage - 1].Value = nullptr;
  vxLifoPush(&pages_, page);
  vxLifoPushChain(&free_, &nodes[0], reinterpret_cast<void**>(&nodes[NodesPerPage - 1].Next));
  vxLockedIncrement(&pageCount_);
}

void TvxThreadSafeStack::Push(void* p) {
  TssNode* node;
  while (!(node = static_cast<TssNode*>(vxLifoPop(&free_)))) tssCarvePage();
  node->Value = p;
  vxLifoPush(&stack_, node);
  vxLockedIncrement(&count_);
}

void* TvxThreadSafeStack::Pop() noexcept {
  auto* node = static_cast<TssNode*>(vxLifoPop(&stack_));
  if (!node) return nullptr;
  void* p = node->Value;
  vxLifoPush(&free_, node);
  vxLockedDecrement(&count_);
  return p;
}

// ---- event pool ---------------------------------------------------------------------

TvxEventPool::TvxEventPool(int32_t initialCount, int32_t retainLimit)
    : stack_(new TvxThreadSafeStack), retainLimit_(retainLimit) {
  for (int32_t i = 0; i < initialCount; ++i) stack_->Push(vxos::CreateEvent(false, false));
}

TvxEventPool::~TvxEventPool() {
  __atomic_store_n(&retainLimit_, 0, __ATOMIC_RELEASE);
  Trim();
  delete stack_;
}

vxos::TEventHandle TvxEventPool::AcquireEvent() {
  if (auto h = static_cast<vxos::TEventHandle>(stack_->Pop())) return h;
  return vxos::CreateEvent(false, false);
}

void TvxEventPool::ReleaseEvent(vxos::TEventHandle h) {
  if (h) stack_->Push(h);
}

void TvxEventPool::Trim() {
  while (stack_->Count() > RetainLimit()) {
    auto h = static_cast<vxos::TEventHandle>(stack_->Pop());
    if (!h) break;
    vxos::CloseEvent(h);
  }
}

TvxEventPool* vxGetEventPool() noexcept { return g_eventPool.load(std::memory_order_acquire); }

// ---- event ------------------------------------------------------------------------

TvxEvent::TvxEvent() {
  if (TvxEventPool* pool = vxGetEventPool()) {
    handle_ = pool->AcquireEvent();
    vxos::ResetEvent(handle_);
  } else {
    handle_ = vxos::CreateEvent(false, false);
  }
}

TvxEvent::~TvxEvent() {
  if (TvxEventPool* pool = vxGetEventPool()) pool->ReleaseEvent(handle_);
  else vxos::CloseEvent(handle_);
}

uint32_t TvxEvent::WaitForResult(uint32_t timeoutMs) noexcept {
  return vxos::WaitForSingleObject(handle_, timeoutMs == 0 ? vxos::Infinite : timeoutMs);
}

void TvxEvent::WaitFor(uint32_t timeoutMs) {
  uint32_t r = WaitForResult(timeoutMs);
  if (r == vxos::WaitObject0) return;
  if (r == vxos::WaitTimeout) throw EvxSyncException::CreateCode(vxec::Timeout);
  throw EvxSyncException::CreateOSError(vxec::OSError, "calling WaitForSingleObject");
}

// ---- activity callback -------------------------------------------------------------------

void vxSetThreadActivityCallback(TvxThreadActivityCallback callback) { t_activity = std::move(callback); }

void vxClearThreadActivityCallback() noexcept { t_activity = nullptr; }

void vxSignalThreadActivity() {
  if (t_activity) t_activity();
}

// ---- unit start-up -------------------------------------------------------------------------

void vxllSyncInit() {
  g_spinCountBound.store(vxos::CriticalSectionSpinCountAvailable(), std::memory_order_release);
  auto* pool = new TvxEventPool(vxEventPoolInitialCount, vxEventPoolRetainLimit);
  TvxEventPool* old = g_eventPool.exchange(pool, std::memory_order_acq_rel);
  delete old;
}

void vxllSyncFini() {
  delete g_eventPool.exchange(nullptr, std::memory_order_acq_rel);
  g_spinCountBound.store(false, std::memory_order_release);
}
