// Large blocks of the memory manager: requests above 32735 bytes.
#include "vxmmLargeBlocks.h"

#include <algorithm>
#include <cstring>

#include "vxmmAllocCore.h"
#include "vxmmBlockManagerBase.h"
#include "vxmmUtils.h"
#include "vxosThreadEnd.h"
#include "vxosVirtualMemory.h"

namespace {

constexpr std::size_t kUnit = 65536;
constexpr std::size_t kPage = 4096;
constexpr uint64_t kMaxSectionUnits = 32767;
// Largest request a large block takes (the page count must fit 32 bits).
constexpr uint64_t kMaxLargeRequest = (uint64_t(1) << 43) - 2 * kUnit;
constexpr std::size_t kLeafBytes = sizeof(std::atomic<TvxLargeBlockTrailer*>) << TvxLargeBlockTable::kLeafBits;

inline vxos::TvxLargeMapping MappingOf(const TvxLargeBlockTrailer& f) {
  return vxos::TvxLargeMapping{std::size_t(f.MappedUnits) * kUnit, std::size_t(f.WritableUnits) * kUnit};
}
inline void SetMapping(TvxLargeBlockTrailer& f, const vxos::TvxLargeMapping& m) {
  f.MappedUnits = static_cast<uint32_t>(m.Reserved / kUnit);
  f.WritableUnits = static_cast<uint32_t>(m.Writable / kUnit);
}

// Records of the process core's large-block statistics, one per thread.
struct alignas(64) TvxThreadLargeCounts {
  std::atomic<int64_t> Space{0};  // written by the owning thread only
  std::atomic<int64_t> Committed{0};
  std::atomic<int64_t> Allocated{0};
  std::atomic<uint32_t> Used{0};
};
constexpr int kCountRecords = 256;
TvxThreadLargeCounts g_counts[kCountRecords];
std::atomic<int> g_countsSeen{0};  // records ever claimed: readers sum these

TvxThreadLargeCounts* const kNoRecord = reinterpret_cast<TvxThreadLargeCounts*>(uintptr_t(1));
constinit thread_local TvxThreadLargeCounts* t_counts __attribute__((tls_model("initial-exec"))) = nullptr;

inline void Bump(std::atomic<int64_t>& v, int64_t d) {
  v.store(v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

// Folds the thread's record into the counters it counts for (the value)
// when the thread ends, and gives the record up. Armed by BindCounts
// (vxosThreadEnd.h: no allocation on the thread's first large block).
void EndCounts(void* into) {
  TvxThreadLargeCounts* r = t_counts;
  t_counts = kNoRecord;  // the rest of the thread's end counts in the shared counters
  if (r && r != kNoRecord) {
    static_cast<TvxLargeBlockCounters*>(into)->AddShared(r->Space.exchange(0, std::memory_order_relaxed),
                                                         r->Committed.exchange(0, std::memory_order_relaxed),
                                                         r->Allocated.exchange(0, std::memory_order_relaxed));
    r->Used.store(0, std::memory_order_release);
  }
}
constinit vxos::TvxThreadEnd g_countsEnd(EndCounts);

TvxThreadLargeCounts* BindCounts(TvxLargeBlockCounters* into) {
  for (int i = 0; i < kCountRecords; ++i) {
    uint32_t free = 0;
    if (g_counts[i].Used.load(std::memory_order_relaxed) == 0 &&
        g_counts[i].Used.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      int seen = g_countsSeen.load(std::memory_order_relaxed);
      while (seen <= i && !g_countsSeen.compare_exchange_weak(seen, i + 1, std::memory_order_release)) {
      }
      if (!g_countsEnd.Arm(into)) {
        g_counts[i].Used.store(0, std::memory_order_release);
        break;
      }
      return t_counts = &g_counts[i];
    }
  }
  return t_counts = kNoRecord;
}

// Section numbers are handed to threads in runs, so that making a section
// does not touch a shared counter.
constexpr uint32_t kSectionRun = 4096;
constinit thread_local uint32_t t_sectionNext __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local uint32_t t_sectionEnd __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

// ---- statistics ---------------------------------------------------------------------

void TvxLargeBlockCounters::AddShared(int64_t space, int64_t committed, int64_t allocated) noexcept {
  if (space) space_.fetch_add(space, std::memory_order_relaxed);
  if (committed) committed_.fetch_add(committed, std::memory_order_relaxed);
  if (allocated) allocated_.fetch_add(allocated, std::memory_order_relaxed);
}

// Inline here, where every call is: counting is on every step of a
// growing block.
inline void TvxLargeBlockCounters::Add(int64_t space, int64_t committed, int64_t allocated, bool perThread) noexcept {
  if (perThread) {
    TvxThreadLargeCounts* r = t_counts;
    if (!r) r = BindCounts(this);
    if (r != kNoRecord) {
      Bump(r->Space, space);
      Bump(r->Committed, committed);
      Bump(r->Allocated, allocated);
      return;
    }
  }
  AddShared(space, committed, allocated);
}

void TvxLargeBlockCounters::AddTo(int64_t& space, int64_t& committed, int64_t& allocated, bool perThread) const noexcept {
  space += space_.load(std::memory_order_relaxed);
  committed += committed_.load(std::memory_order_relaxed);
  allocated += allocated_.load(std::memory_order_relaxed);
  if (!perThread) return;
  int seen = g_countsSeen.load(std::memory_order_acquire);
  for (int i = 0; i < seen; ++i) {
    space += g_counts[i].Space.load(std::memory_order_relaxed);
    committed += g_counts[i].Committed.load(std::memory_order_relaxed);
    allocated += g_counts[i].Allocated.load(std::memory_order_relaxed);
  }
}

// ---- table ------------------------------------------------------------------------

TvxLargeBlockTable::~TvxLargeBlockTable() {
  for (auto& slot : top_)
    if (Leaf* leaf = slot.load()) vxos::AsRelease(leaf, kLeafBytes);
}

bool TvxLargeBlockTable::Set(const void* base, TvxLargeBlockTrailer* trailer) noexcept {
  auto a = reinterpret_cast<uintptr_t>(base);
  uintptr_t top = a >> 32;
  if (top >= kTopEntries) return false;
  Leaf* leaf = top_[top].load(std::memory_order_acquire);
  if (!leaf) {
    auto* fresh = static_cast<Leaf*>(vxos::AsAllocCommitted(kLeafBytes, vxos::AsPageSize));
    if (!fresh) return false;
    if (top_[top].compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) leaf = fresh;
    else vxos::AsRelease(fresh, kLeafBytes);  // another thread made it first
  }
  leaf[(a >> 16) & 0xFFFF].store(trailer, std::memory_order_release);
  return true;
}

void TvxLargeBlockTable::Clear(const void* base) noexcept {
  auto a = reinterpret_cast<uintptr_t>(base);
  uintptr_t top = a >> 32;
  if (top >= kTopEntries) return;
  if (Leaf* leaf = top_[top].load(std::memory_order_acquire)) leaf[(a >> 16) & 0xFFFF].store(nullptr, std::memory_order_release);
}

// ---- large blocks of the core -------------------------------------------------------

// View units, pages and section units of a block made with growth count
// `growth` (at least 1) for `v` view units and `n` pages; false when the
// view would exceed the largest section.
bool TvxMemoryCore::SectionGeometry(uint32_t growth, uint64_t& v, uint64_t& n, uint64_t& s) {
  uint64_t factor = growth <= 4 ? 2 : growth <= 16 ? 4 : 8;
  s = std::min(kMaxSectionUnits, v * factor);
  if (growth >= 17) {
    v = std::min(v + v / 2, s);
    n = std::min(n + n / 2, v * 16);
  }
  return v <= s;
}

uint32_t TvxMemoryCore::NewSectionNumber() {
  if (t_sectionNext == t_sectionEnd) {
    uint32_t first = nextSection_.fetch_add(kSectionRun, std::memory_order_relaxed);
    t_sectionNext = first;
    t_sectionEnd = first + kSectionRun;  // runs tile the 32-bit range: the end wraps to 0 with the start
  }
  return t_sectionNext++ % 0xFFFFFFFEu + 1;
}

inline TvxLargeBlockTrailer* TvxMemoryCore::PlaceTrailer(char* base, const TvxLargeBlockTrailer& fields) {
  auto* t = reinterpret_cast<TvxLargeBlockTrailer*>(base + std::size_t(fields.PagesInUse) * kPage - kLargeTrailerSize);
  *t = fields;
  t->Base = reinterpret_cast<uintptr_t>(base);
  return t;
}

inline void TvxMemoryCore::CountLarge(int64_t space, int64_t committed, int64_t allocated) noexcept {
  table_.Counters.Add(space, committed, allocated, this == vxmmProcessCore);
}

// Turns the block of `t` into a block with a (new) section for `size` bytes
// made with growth count `growth`, keeping its contents without copying:
// its mapping becomes the section, in place when the address space allows.
// Null when the section cannot be had (the block stays as it was).
void* TvxMemoryCore::RemapIntoSection(TvxLargeBlockTrailer* t, std::size_t size, uint32_t growth) {
  TvxLargeBlockTrailer f = *t;
  uint64_t v = vxLargeViewUnits(size), n = vxLargePages(size), s;
  if (!SectionGeometry(growth, v, n, s)) return nullptr;
  char* base = reinterpret_cast<char*>(f.Base);
  // A moved mapping frees its old address, which another thread's new block
  // (or any mapping of the process) may get at once: the old entry goes
  // first, and nothing here maps there again (vxmmAllocCore.h, invariant 10).
  table_.Clear(base);
  vxos::TvxLargeMapping m = MappingOf(f);
  char* nb = static_cast<char*>(f.Section ? vxos::AsSectionRemap(base, v * kUnit, s * kUnit, kUnit, m)
                                          : vxos::AsSectionFromLarge(base, std::min<std::size_t>(size, f.RequestedSize),
                                                                     v * kUnit, s * kUnit, kUnit, m));
  if (!nb) {
    table_.Set(base, t);
    return nullptr;
  }
  TvxLargeBlockTrailer g{};
  SetMapping(g, m);
  g.RequestedSize = size;
  g.ViewUnits = static_cast<uint32_t>(v);
  g.SectionUnits = static_cast<uint32_t>(s);
  g.Section = NewSectionNumber();
  g.PagesInUse = g.PagesCommitted = static_cast<uint32_t>(n);
  g.GrowthCount = growth;
  TvxLargeBlockTrailer* nt = PlaceTrailer(nb, g);
  if (!table_.Set(nb, nt)) {
    // The block cannot be entered in the table: it is lost to its caller;
    // give it back and report it.
    CountLarge(-int64_t(uint64_t(f.ViewUnits) * kUnit), -int64_t(uint64_t(f.PagesCommitted) * kPage),
               -static_cast<int64_t>(f.RequestedSize));
    vxos::AsSectionRelease(nb, m);
    vxMMRaiseInvalidPointer();
  }
  CountLarge((static_cast<int64_t>(v) - static_cast<int64_t>(f.ViewUnits)) * int64_t(kUnit),
             (static_cast<int64_t>(n) - static_cast<int64_t>(f.PagesCommitted)) * int64_t(kPage),
             static_cast<int64_t>(size) - static_cast<int64_t>(f.RequestedSize));
  return nb;
}

void* TvxMemoryCore::LargeBlockAlloc(std::size_t size, uint32_t growth) {
  if (size > kMaxLargeRequest) return nullptr;
  uint64_t v = vxLargeViewUnits(size), n = vxLargePages(size), s;
  char* base;
  uint32_t section = 0;
  vxos::TvxLargeMapping m;
  if (growth == 0) {
    s = v;
    base = static_cast<char*>(vxos::AsLargeAlloc(n * kPage, kUnit, m));
  } else {
    if (!SectionGeometry(growth, v, n, s)) return nullptr;  // beyond the largest section
    base = static_cast<char*>(vxos::AsSectionCreateView(s * kUnit, v * kUnit, kUnit, m));
    section = NewSectionNumber();
  }
  if (!base) return nullptr;
  TvxLargeBlockTrailer f{};
  SetMapping(f, m);
  f.RequestedSize = size;
  f.ViewUnits = static_cast<uint32_t>(v);
  f.SectionUnits = static_cast<uint32_t>(s);
  f.Section = section;
  f.PagesInUse = f.PagesCommitted = static_cast<uint32_t>(n);
  f.GrowthCount = growth;
  TvxLargeBlockTrailer* t = PlaceTrailer(base, f);
  if (!table_.Set(base, t)) {
    if (section) vxos::AsSectionRelease(base, m);
    else vxos::AsLargeRelease(base, m);
    return nullptr;
  }
  CountLarge(static_cast<int64_t>(v * kUnit), static_cast<int64_t>(n * kPage), static_cast<int64_t>(size));
  return base;
}

bool TvxMemoryCore::LargeBlockInfo(const void* p, TvxLargeBlockTrailer& out) const noexcept {
  TvxLargeBlockTrailer* t = table_.Find(p);
  if (!t) return false;
  out = *t;
  return true;
}

int TvxMemoryCore::LargeBlockFree(TvxLargeBlockTrailer* t) {
  TvxLargeBlockTrailer f = *t;
  char* base = reinterpret_cast<char*>(f.Base);
  CountLarge(-int64_t(uint64_t(f.ViewUnits) * kUnit), -int64_t(uint64_t(f.PagesCommitted) * kPage),
             -static_cast<int64_t>(f.RequestedSize));
  table_.Clear(base);
  bool released = f.Section ? vxos::AsSectionRelease(base, MappingOf(f)) : vxos::AsLargeRelease(base, MappingOf(f));
  return released ? 0 : 1;
}

void* TvxMemoryCore::ReallocLarge(void* p, std::size_t size) {
  TvxLargeBlockTrailer* t = table_.Find(p);
  if (!t || size > kMaxLargeRequest) {
    if (!t) vxMMRaiseInvalidPointer();
    return nullptr;
  }
  TvxLargeBlockTrailer f = *t;
  char* base = static_cast<char*>(p);
  uint64_t v2 = vxLargeViewUnits(size), n2 = vxLargePages(size);
  auto moveTo = [&](void* q, std::size_t bytes) -> void* {
    std::memcpy(q, p, bytes);
    if (LargeBlockFree(t) != 0) {
      FreeMem(q);
      vxMMRaiseInvalidPointer();
    }
    return q;
  };
  auto adjustAllocated = [&] {
    CountLarge(0, 0, static_cast<int64_t>(size) - static_cast<int64_t>(f.RequestedSize));
  };

  if (!f.Section) {
    if (n2 == f.PagesCommitted) {
      adjustAllocated();
      t->RequestedSize = size;
      return p;
    }
    // Into a section of its own mapping: the contents stay where they are.
    return RemapIntoSection(t, size, f.GrowthCount + 1);
  }

  if (v2 > f.ViewUnits) {
    uint32_t growth = f.GrowthCount + 1;
    if (v2 > f.SectionUnits) {
      // A larger section: the mapping grows (in place when the address
      // space allows, else its pages move), the contents are not copied.
      return RemapIntoSection(t, size, growth);
    }
    // Widen the view of the same section: in place (a view keeps its
    // address), the contents stay where they are.
    if (growth > 16) v2 = std::min<uint64_t>(v2 + v2 / 2, f.SectionUnits);
    vxos::TvxLargeMapping m = MappingOf(f);
    if (!vxos::AsSectionResizeView(base, std::size_t(f.ViewUnits) * kUnit, std::size_t(v2) * kUnit, kUnit, m))
      return nullptr;
    if (growth > 16) n2 = std::min<uint64_t>(n2 + n2 / 2, v2 * 16);
    TvxLargeBlockTrailer g = f;
    SetMapping(g, m);
    g.RequestedSize = size;
    g.ViewUnits = static_cast<uint32_t>(v2);
    g.GrowthCount = growth;
    if (n2 > f.PagesCommitted) g.PagesInUse = g.PagesCommitted = static_cast<uint32_t>(n2);
    else g.PagesInUse = static_cast<uint32_t>(std::min<uint64_t>(f.PagesCommitted, v2 * 16));
    // The block's entry exists (its base is unchanged): it only moves on to
    // the new trailer.
    table_.Set(base, PlaceTrailer(base, g));
    CountLarge(static_cast<int64_t>((v2 - f.ViewUnits) * kUnit),
               (static_cast<int64_t>(g.PagesCommitted) - static_cast<int64_t>(f.PagesCommitted)) * int64_t(kPage),
               static_cast<int64_t>(size) - static_cast<int64_t>(f.RequestedSize));
    return p;
  }

  if (n2 * 8 < f.PagesCommitted) {
    void* q = GetMem(size);
    if (!q) return nullptr;
    return moveTo(q, size);
  }

  if (size < f.RequestedSize && v2 < f.ViewUnits && n2 < f.PagesInUse) {
    // Shrink in place: the pages after the new end are discarded, the view
    // is cut back.
    if (blocks_.Space().Platform().PlatformId >= 2)
      vxos::AsSectionDiscard(base + n2 * kPage, (f.PagesInUse - n2) * kPage);
    vxos::TvxLargeMapping m = MappingOf(f);
    if (!vxos::AsSectionResizeView(base, std::size_t(f.ViewUnits) * kUnit, std::size_t(v2) * kUnit, kUnit, m))
      vxMMRaiseInvalidPointer();
    TvxLargeBlockTrailer g = f;
    g.RequestedSize = size;
    g.ViewUnits = static_cast<uint32_t>(v2);
    g.PagesInUse = static_cast<uint32_t>(std::min<uint64_t>(f.PagesCommitted, v2 * 16));
    table_.Set(base, PlaceTrailer(base, g));
    CountLarge(-static_cast<int64_t>((f.ViewUnits - v2) * kUnit), 0,
               static_cast<int64_t>(size) - static_cast<int64_t>(f.RequestedSize));
    return p;
  }

  // Stay in place.
  TvxLargeBlockTrailer g = f;
  g.RequestedSize = size;
  if (n2 > f.PagesInUse) {
    g.GrowthCount = f.GrowthCount + 1;
    if (g.GrowthCount > 16) n2 = std::min<uint64_t>(n2 + n2 / 2, uint64_t(f.ViewUnits) * 16);
    g.PagesInUse = g.PagesCommitted = static_cast<uint32_t>(n2);
  }
  CountLarge(0, (static_cast<int64_t>(g.PagesCommitted) - static_cast<int64_t>(f.PagesCommitted)) * int64_t(kPage),
             static_cast<int64_t>(size) - static_cast<int64_t>(f.RequestedSize));
  if (g.PagesInUse != f.PagesInUse) table_.Set(base, PlaceTrailer(base, g));
  else t->RequestedSize = size;
  return p;
}
