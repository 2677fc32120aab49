// The re-entrant read/write portal and its per-thread bookkeeping.
#include "vxllReadWritePortal.h"

#include <new>

#include "vxllLockedFuncs.h"
#include "vxllMemory.h"

namespace {
template <class T>
inline T Load(const T* p) noexcept {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void Store(T* p, T v) noexcept {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
}  // namespace

// ---- thread states ----------------------------------------------------------------

TvxThreadStates::TvxThreadStates() {
  for (auto& b : buckets_) b = nullptr;
}

TvxThreadStates::~TvxThreadStates() {
  for (auto& b : buckets_) {
    TvxThreadStateRecord* r = b;
    while (r) {
      TvxThreadStateRecord* next = r->Next;
      vxFreeMem(r);
      r = next;
    }
    b = nullptr;
  }
}

TvxThreadStateRecord* TvxThreadStates::Acquire(uint32_t threadId) {
  TvxThreadStateRecord** head = &buckets_[Bucket(threadId)];
  // The thread's own record: only this thread ever stores its id.
  for (TvxThreadStateRecord* r = Load(head); r; r = Load(&r->Next))
    if (Load(&r->ThreadId) == threadId) return r;

  TvxThreadStateRecord* rec = nullptr;
  for (TvxThreadStateRecord* r = Load(head); r; r = Load(&r->Next))
    if (__atomic_exchange_n(&r->InUse, -1, __ATOMIC_ACQ_REL) != -1) {
      rec = r;
      break;
    }
  if (!rec) {
    rec = static_cast<TvxThreadStateRecord*>(vxGetMem(sizeof(TvxThreadStateRecord)));
    rec->InUse = -1;
    rec->Nesting = 0;
    rec->ThreadId = 0;
    // Linked by compare-exchange with its tail already in place, so that a
    // thread walking the bucket meanwhile never sees a cut-off list (and
    // never misses its own record further down).
    TvxThreadStateRecord* first = Load(head);
    do rec->Next = first;
    while (!__atomic_compare_exchange_n(head, &first, rec, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  }
  Store(&rec->Nesting, 0);
  uint32_t none = 0;
  __atomic_compare_exchange_n(&rec->ThreadId, &none, threadId, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return rec;
}

void TvxThreadStates::Release(TvxThreadStateRecord* record) noexcept {
  Store(&record->ThreadId, 0u);
  Store(&record->InUse, 0);
}

int32_t TvxThreadStates::RecordCount() const noexcept {
  int32_t n = 0;
  for (auto* const& b : buckets_)
    for (TvxThreadStateRecord* r = Load(&b); r; r = Load(&r->Next)) ++n;
  return n;
}

// ---- portal ----------------------------------------------------------------------------

TvxInternalReadWritePortal::TvxInternalReadWritePortal()
    : states_(new TvxThreadStates),
      readEvent_(vxos::CreateEvent(true, true)),
      writeEvent_(vxos::CreateEvent(false, false)) {}

TvxInternalReadWritePortal::~TvxInternalReadWritePortal() {
  BeginWrite();
  while (Load(&leaving_) != 0) vxos::Sleep(0);
  vxos::CloseEvent(readEvent_);
  vxos::CloseEvent(writeEvent_);
  delete states_;
}

bool TvxInternalReadWritePortal::ReadersAdmitted() const noexcept { return vxos::EventSignalled(readEvent_); }

void TvxInternalReadWritePortal::BeginRead() {
  uint32_t me = vxos::GetCurrentThreadId();
  TvxThreadStateRecord* rec = states_->Acquire(me);
  int32_t nesting = Load(&rec->Nesting) + 1;
  Store(&rec->Nesting, nesting);
  if (IsWriter(me) || nesting > 1) return;
  // No writer holds or wants the portal: take a share without the event's
  // mutex. The counter still decides; a writer that announced itself
  // meanwhile makes the share fail, and the reader then waits below.
  if (Load(&writersWaiting_) == 0) {
    if (vxLockedDecrement(&counter_) > 0) return;
    if (vxLockedIncrement(&counter_) == Free) vxos::SetEvent(writeEvent_);
  }
  for (;;) {
    vxos::WaitForSingleObject(readEvent_, vxos::Infinite);
    if (vxLockedDecrement(&counter_) > 0) return;
    // A writer holds or wants the portal: undo and wait for it to leave.
    if (vxLockedIncrement(&counter_) == Free) vxos::SetEvent(writeEvent_);
    vxos::Sleep(0);
  }
}

namespace {
// Counts a thread inside EndRead/EndWrite for the destructor.
struct TvxLeaving {
  int32_t* n;
  explicit TvxLeaving(int32_t* c) : n(c) { vxLockedIncrement(n); }
  ~TvxLeaving() { vxLockedDecrement(n); }
};
}  // namespace

void TvxInternalReadWritePortal::EndRead() {
  TvxLeaving leaving(&leaving_);
  uint32_t me = vxos::GetCurrentThreadId();
  TvxThreadStateRecord* rec = states_->Acquire(me);
  int32_t nesting = Load(&rec->Nesting) - 1;
  if (nesting > 0) {
    Store(&rec->Nesting, nesting);
    return;
  }
  Store(&rec->Nesting, 0);
  states_->Release(rec);
  // A read ended without a matching BeginRead holds no share.
  if (nesting < 0) return;
  if (IsWriter(me)) return;  // the writer's reads take no share
  int32_t v = vxLockedIncrement(&counter_);
  // Signal only when a writer is inside BeginWrite (8): the last share of
  // a plain read leaves without the event's mutex.
  if ((v == Free || (v <= 0 && v % Free == 0)) && __atomic_load_n(&writersWaiting_, __ATOMIC_SEQ_CST) != 0)
    vxos::SetEvent(writeEvent_);
}

bool TvxInternalReadWritePortal::BeginWrite() {
  uint32_t me = vxos::GetCurrentThreadId();
  if (IsWriter(me)) {
    ++writerRecursion_;
    return true;
  }
  vxLockedIncrement(&writersWaiting_);  // before the event: no reader takes the fast way in after this
  vxos::ResetEvent(readEvent_);
  int32_t generation = WriteGeneration();
  TvxThreadStateRecord* rec = states_->Acquire(me);
  bool upgrading = Load(&rec->Nesting) > 0;
  if (upgrading) vxLockedIncrement(&counter_);  // give the read share back
  for (;;) {
    if (vxLockedExchangeAdd(&counter_, -Free) == Free) break;
    if (vxLockedExchangeAdd(&counter_, Free) != 0) vxos::WaitForSingleObject(writeEvent_, vxos::Infinite);
  }
  vxos::ResetEvent(readEvent_);
  if (upgrading) vxLockedDecrement(&counter_);  // and take it again
  Store(&writerThreadId_, me);
  int32_t now = vxLockedIncrement(&writeGeneration_);
  ++writerRecursion_;
  return now == generation + 1;
}

void TvxInternalReadWritePortal::EndWrite() {
  TvxLeaving leaving(&leaving_);
  uint32_t me = vxos::GetCurrentThreadId();
  if (!IsWriter(me)) return;  // not entered for writing: nothing to leave
  TvxThreadStateRecord* rec = states_->Acquire(me);
  if (--writerRecursion_ == 0) {
    Store(&writerThreadId_, 0u);
    vxLockedAdd(&counter_, Free);
    vxLockedDecrement(&writersWaiting_);
    vxos::SetEvent(writeEvent_);
    vxos::SetEvent(readEvent_);
  }
  if (Load(&rec->Nesting) == 0) states_->Release(rec);
}

TvxInternalReadWritePortal* TvxInternalReadWritePortal::CreateAndBeginRead(TvxInternalReadWritePortal*& variable) {
  TvxInternalReadWritePortal* installed = vxLockedReadObject(&variable);
  if (!installed) {
    auto* mine = new TvxInternalReadWritePortal;
    mine->BeginRead();
    installed = vxLockedCompareExchangeObject(&variable, mine, static_cast<TvxInternalReadWritePortal*>(nullptr));
    if (!installed) return mine;
    // Another thread installed its portal first.
    mine->EndRead();
    delete mine;
  }
  installed->BeginRead();
  return installed;
}
