// The re-entrant read/write portal and its per-thread bookkeeping.
#include "vxllReadWritePortal.h"

#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "vxllLockedFuncs.h"
#include "vxllMemory.h"
#include "vxosProcessBarrier.h"
#include "vxosThreadEnd.h"


#if defined(__SANITIZE_THREAD__)
#define VX_PORTAL_NO_FENCE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_PORTAL_NO_FENCE 1
#endif
#endif

namespace {
// The full fence of 12. ThreadSanitizer does not model fences (and the
// compiler refuses them there); under it the process barrier is off, so
// writers keep the counter protocol and a sequentially consistent
// read-modify-write stands in.
inline void FullFence() noexcept {
#ifdef VX_PORTAL_NO_FENCE
  static uint32_t stand_in = 0;
  __atomic_fetch_add(&stand_in, 0u, __ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}
}  // namespace

namespace {
template <class T>
inline T Load(const T* p) noexcept {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void Store(T* p, T v) noexcept {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
// The serials of the thread states alive (9). Made on first use and kept
// for the life of the process: threads that end during exit still find it.
struct TLiveStates {
  std::mutex Lock;
  std::unordered_set<uint64_t> Serials;
  uint64_t Next = 1;
};

TLiveStates& LiveStates() {
  static TLiveStates* live = new TLiveStates;
  return *live;
}

// The records a thread keeps claimed (9), given back when the thread ends.
struct TKeptRecords {
  struct TEntry {
    uint64_t Serial;
    TvxThreadStates* States;
    TvxThreadStateRecord* Record;
  };
  std::vector<TEntry> Entries;

  // Drops the entries of thread states that are gone.
  void Prune() {
    TLiveStates& live = LiveStates();
    std::lock_guard<std::mutex> g(live.Lock);
    size_t kept = 0;
    for (const TEntry& e : Entries)
      if (live.Serials.count(e.Serial)) Entries[kept++] = e;
    Entries.resize(kept);
  }
};

// Runs when a thread that kept records ends (after its thread-local
// objects, whose destructors may still read a portal): the records of
// thread states still alive go back (9).
void GiveBackKept(void* value) {
  auto* kept = static_cast<TKeptRecords*>(value);
  vxOwnedRecordCache = TvxOwnedRecordCache{0, nullptr};  // the records go back below
  {
    TLiveStates& live = LiveStates();
    std::lock_guard<std::mutex> g(live.Lock);
    for (const TKeptRecords::TEntry& e : kept->Entries)
      if (live.Serials.count(e.Serial)) {
        __atomic_store_n(&e.Record->Nesting, 0, __ATOMIC_RELAXED);
        e.States->Release(e.Record);
      }
  }
  delete kept;
}

constinit vxos::TvxThreadEnd g_keptEnd(&GiveBackKept);
thread_local TKeptRecords* t_kept = nullptr;  // trivially destroyed: usable until the thread's very end

}  // namespace

constinit thread_local TvxOwnedRecordCache vxOwnedRecordCache{0, nullptr};

// ---- thread states ----------------------------------------------------------------

TvxThreadStates::TvxThreadStates() {
  for (auto& b : buckets_) b = nullptr;
  TLiveStates& live = LiveStates();
  std::lock_guard<std::mutex> g(live.Lock);
  serial_ = live.Next++;
  live.Serials.insert(serial_);
}

TvxThreadStates::~TvxThreadStates() {
  {
    // 9: from here on no ending thread gives a record back into these states.
    TLiveStates& live = LiveStates();
    std::lock_guard<std::mutex> g(live.Lock);
    live.Serials.erase(serial_);
  }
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
    rec->Leaving = 0;
    rec->Reading = 0;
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
  // 12: the claim is seen by a writer's look for other threads' records,
  // or this thread's first read sees that writer waiting.
  FullFence();
  return rec;
}

void TvxThreadStates::Release(TvxThreadStateRecord* record) noexcept {
  Store(&record->ThreadId, 0u);
  Store(&record->InUse, 0);
}

TvxThreadStateRecord* TvxThreadStates::tsOwnSlow() {
  // 9: the thread's list holds the record it keeps here; the serial is
  // unique, so a match is this object's record and still claimed for us.
  if (!t_kept) {
    t_kept = new TKeptRecords;
    // Without the routine (no key) the records stay claimed: the thread
    // states free them with themselves.
    g_keptEnd.Arm(t_kept);
  }
  std::vector<TKeptRecords::TEntry>& entries = t_kept->Entries;
  for (size_t i = 0, n = entries.size(); i < n; ++i)
    if (entries[i].Serial == serial_) {
      if (i != 0) std::swap(entries[i], entries[0]);  // the portal in use comes first next time
      vxOwnedRecordCache = TvxOwnedRecordCache{serial_, entries[0].Record};
      return entries[0].Record;
    }
  TvxThreadStateRecord* rec = Acquire(vxos::GetCurrentThreadId());
  if (entries.size() >= 16) t_kept->Prune();
  entries.insert(entries.begin(), TKeptRecords::TEntry{serial_, this, rec});
  vxOwnedRecordCache = TvxOwnedRecordCache{serial_, rec};
  return rec;
}

bool TvxThreadStates::AnyLeaving() const noexcept {
  for (auto* const& b : buckets_)
    for (TvxThreadStateRecord* r = Load(&b); r; r = Load(&r->Next))
      if (Load(&r->Leaving) != 0) return true;
  return false;
}

int32_t TvxThreadStates::ReadingCount() const noexcept {
  int32_t n = 0;
  for (auto* const& b : buckets_)
    for (TvxThreadStateRecord* r = Load(&b); r; r = Load(&r->Next))
      if (Load(&r->Reading) != 0) ++n;
  return n;
}

bool TvxThreadStates::OnlyClaimedBy(uint32_t threadId) const noexcept {
  for (auto* const& b : buckets_)
    for (TvxThreadStateRecord* r = Load(&b); r; r = Load(&r->Next))
      if (Load(&r->InUse) != 0 && Load(&r->ThreadId) != threadId) return false;
  return true;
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
      writeEvent_(vxos::CreateEvent(false, false)),
      goneEvent_(vxos::CreateEvent(false, false)),
      announced_(vxos::ProcessBarrierAvailable()) {}

TvxInternalReadWritePortal::~TvxInternalReadWritePortal() {
  // The write entry, without raising: a thread whose record of the portal
  // cannot be made (memory out) has none, so it holds no read to upgrade.
  const uint32_t me = vxos::GetCurrentThreadId();
  if (IsWriter(me)) {
    ++writerRecursion_;
  } else {
    TvxThreadStateRecord* rec = nullptr;
    try {
      rec = states_->Own();  // 9
    } catch (const std::bad_alloc&) {
    }
    irwpEnterWrite(me, rec);
  }
  while (Load(&leaving_) != 0 || states_->AnyLeaving()) vxos::Sleep(0);  // 7, 10
  vxos::CloseEvent(readEvent_);
  vxos::CloseEvent(writeEvent_);
  vxos::CloseEvent(goneEvent_);
  delete states_;
}

bool TvxInternalReadWritePortal::ReadersAdmitted() const noexcept { return vxos::EventSignalled(readEvent_); }

int32_t TvxInternalReadWritePortal::ReadShares() const noexcept {
  const int32_t c = Counter();
  // 1: a writer's 65535 (and an upgraded writer's share, 4) taken out.
  const int32_t onCounter = c > 0 ? Free - c : (c < 0 ? -c % Free : 0);
  return onCounter + states_->ReadingCount();
}

void TvxInternalReadWritePortal::BeginRead() {
  TvxThreadStateRecord* rec = states_->Own();  // 9
  int32_t nesting = Load(&rec->Nesting) + 1;
  Store(&rec->Nesting, nesting);
  if (nesting > 1 || IsWriter(vxos::GetCurrentThreadId())) return;
  if (announced_) {
    // 11: announce, then look for writers; the process barrier of a writer
    // orders the two for the processor, the fence for the compiler.
    __atomic_store_n(&rec->Reading, 1, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&writersWaiting_, __ATOMIC_ACQUIRE) == 0) return;
    // A writer wants in: take the announcement back (it may be waiting
    // for it, 11) and queue on the counter behind it.
    __atomic_store_n(&rec->Leaving, 1, __ATOMIC_RELAXED);  // 10
    Store(&rec->Reading, 0);
    vxos::SetEvent(goneEvent_);
    Store(&rec->Leaving, 0);
    irwpReadThroughCounter();
    return;
  }
  // No writer holds or wants the portal: take a share without the event's
  // mutex. The counter still decides; a writer that announced itself
  // meanwhile makes the share fail, and the reader then waits below.
  if (Load(&writersWaiting_) == 0) {
    if (vxLockedDecrement(&counter_) > 0) return;
    if (vxLockedIncrement(&counter_) == Free) vxos::SetEvent(writeEvent_);
  }
  irwpReadThroughCounter();
}

void TvxInternalReadWritePortal::irwpReadThroughCounter() {
  for (;;) {
    vxos::WaitForSingleObject(readEvent_, vxos::Infinite);
    if (vxLockedDecrement(&counter_) > 0) return;
    // A writer holds or wants the portal: undo and wait for it to leave.
    if (vxLockedIncrement(&counter_) == Free) vxos::SetEvent(writeEvent_);
    vxos::Sleep(0);
  }
}

void TvxInternalReadWritePortal::irwpWaitForAnnouncedReaders(uint32_t me) {
  // 12: no other thread holds a record, so none can read without first
  // claiming one, after which it sees this writer waiting.
  FullFence();
  if (states_->OnlyClaimedBy(me)) return;
  // 11: after the barrier every reader that did not see this writer is in
  // the records; each leaves soon (readers hold the portal for one call).
  vxos::ProcessBarrier();
  Store(&barriers_, Load(&barriers_) + 1);  // only the owning writer changes it
  while (states_->ReadingCount() != 0) vxos::WaitForSingleObject(goneEvent_, 1);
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
  TvxThreadStateRecord* rec = states_->Own();  // 9: kept, not given back
  int32_t nesting = Load(&rec->Nesting) - 1;
  if (nesting > 0) {
    Store(&rec->Nesting, nesting);
    return;
  }
  Store(&rec->Nesting, 0);
  // A read ended without a matching BeginRead holds no share.
  if (nesting < 0) return;
  if (IsWriter(vxos::GetCurrentThreadId())) return;  // the writer's reads take no share
  if (Load(&rec->Reading) != 0) {
    // 11: an announced share goes with a release store; a writer waiting
    // for it hears so.
    __atomic_store_n(&rec->Leaving, 1, __ATOMIC_RELAXED);  // 10: ordered by the store below
    Store(&rec->Reading, 0);
    if (__atomic_load_n(&writersWaiting_, __ATOMIC_RELAXED) != 0) vxos::SetEvent(goneEvent_);
    Store(&rec->Leaving, 0);  // 10: the portal's events are not touched after this
    return;
  }
  __atomic_store_n(&rec->Leaving, 1, __ATOMIC_RELAXED);  // 10: ordered by the increment below
  int32_t v = vxLockedIncrement(&counter_);
  // Signal only when a writer is inside BeginWrite (8): the last share of
  // a plain read leaves without the event's mutex.
  if ((v == Free || (v <= 0 && v % Free == 0)) && __atomic_load_n(&writersWaiting_, __ATOMIC_SEQ_CST) != 0)
    vxos::SetEvent(writeEvent_);
  Store(&rec->Leaving, 0);  // 10: the portal's events are not touched after this
}

bool TvxInternalReadWritePortal::BeginWrite() {
  uint32_t me = vxos::GetCurrentThreadId();
  if (IsWriter(me)) {
    ++writerRecursion_;
    return true;
  }
  // 9: the record first, so that running out of memory for it changes nothing.
  return irwpEnterWrite(me, states_->Own());
}

bool TvxInternalReadWritePortal::irwpEnterWrite(uint32_t me, TvxThreadStateRecord* rec) {
  vxLockedIncrement(&writersWaiting_);  // before the event: no reader takes the fast way in after this
  vxos::ResetEvent(readEvent_);
  int32_t generation = WriteGeneration();
  bool upgrading = rec && Load(&rec->Nesting) > 0;
  if (upgrading) {
    // 4: give the read share back, whichever kind it is.
    if (Load(&rec->Reading) != 0)
      Store(&rec->Reading, 0);
    else
      vxLockedIncrement(&counter_);
  }
  for (;;) {
    if (vxLockedExchangeAdd(&counter_, -Free) == Free) break;
    if (vxLockedExchangeAdd(&counter_, Free) != 0) vxos::WaitForSingleObject(writeEvent_, vxos::Infinite);
  }
  if (announced_) irwpWaitForAnnouncedReaders(me);  // 11, 12
  vxos::ResetEvent(readEvent_);
  if (upgrading) vxLockedDecrement(&counter_);  // and take it again, on the counter (4)
  Store(&writerThreadId_, me);
  int32_t now = vxLockedIncrement(&writeGeneration_);
  ++writerRecursion_;
  return now == generation + 1;
}

void TvxInternalReadWritePortal::EndWrite() {
  TvxLeaving leaving(&leaving_);
  uint32_t me = vxos::GetCurrentThreadId();
  if (!IsWriter(me)) return;  // not entered for writing: nothing to leave
  if (--writerRecursion_ == 0) {
    Store(&writerThreadId_, 0u);
    vxLockedAdd(&counter_, Free);
    vxLockedDecrement(&writersWaiting_);
    vxos::SetEvent(writeEvent_);
    vxos::SetEvent(readEvent_);
  }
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
