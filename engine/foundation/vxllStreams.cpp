// Streams: the abstract byte stream, the growable memory stream and the fixed-buffer stream.
#include "vxllStreams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vxosVirtualMemory.h"

namespace {
constexpr int64_t kMaxReservation = 0x40000000;     // 1 GB
constexpr int64_t kMaxStartReservation = 0x3FFFFFFE;  // start of a doubling
constexpr int32_t kDefaultReservation = 524288;
constexpr int32_t kCommitStep = 65536;
constexpr int32_t kKeptMostWritten = 65536;
constexpr int kKeptReservations = 8;  // per thread: a five-way merge's read batches and a few more

// The reservations a thread keeps for its next streams (invariant 6): a
// statement makes and drops many small streams, and reserving, committing
// and releasing address space for each is a system call apiece, the
// release a TLB flush on every core the process runs on.
struct TKeptReservations {
  struct TEntry {
    uint8_t* Memory;
    int32_t Committed;  // writable bytes
    int32_t Dirty;      // the bytes the stream could have written: its largest size
  };
  TEntry Entries[kKeptReservations];
  int Count = 0;
};
thread_local TKeptReservations* tKept = nullptr;
thread_local bool tKeptGone = false;
struct TKeptReaper {
  ~TKeptReaper() {
    if (tKept)
      for (int i = 0; i < tKept->Count; ++i)
        vxos::ReleaseAddressSpace(tKept->Entries[i].Memory, kDefaultReservation);
    delete tKept;
    tKept = nullptr;
    tKeptGone = true;
  }
};
thread_local TKeptReaper tKeptReaper;

TKeptReservations* KeptReservations() {
  if (tKeptGone) return nullptr;
  if (!tKept) {
    (void)&tKeptReaper;  // registers the reaper of this thread
    tKept = new TKeptReservations();
  }
  return tKept;
}
}  // namespace

// ---- TvxStream -------------------------------------------------------------

int32_t TvxStream::GetSize() {
  int32_t pos = Seek(0, vxsoFromCurrent);
  int32_t size = Seek(0, vxsoFromEnd);
  Seek(pos, vxsoFromBeginning);
  return size;
}

void TvxStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EvxReadError::CreateCodeMsg(vxec::IncompatibleStream, "Stream read error");
}

void TvxStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EvxWriteError::CreateCodeMsg(9218, "Stream write error");
}

// ---- TvxCustomMemoryStream -------------------------------------------------

int32_t TvxCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  int32_t avail = size_ - position_;
  if (avail <= 0) return 0;
  int32_t n = count < avail ? count : avail;
  if (n > 0) std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TvxCustomMemoryStream::Seek(int32_t offset, int origin) {
  int64_t base = 0;
  switch (origin) {
    case vxsoFromBeginning: base = 0; break;
    case vxsoFromCurrent: base = position_; break;
    case vxsoFromEnd: base = size_; break;
    default: return position_;
  }
  // Positions are 32-bit; a sum outside that range wraps as 32-bit
  // arithmetic does, and reads there simply answer 0.
  position_ = static_cast<int32_t>(static_cast<uint32_t>(base + offset));
  return position_;
}

// ---- TvxMemoryStream -------------------------------------------------------

TvxMemoryStream::TvxMemoryStream(int32_t initialSize) {
  if (initialSize < 65536)
    initialReservation_ = 524288;
  else
    initialReservation_ = static_cast<int32_t>((static_cast<int64_t>(initialSize) + 65535) & ~int64_t(65535));
  if (initialReservation_ <= 0 || initialReservation_ > kMaxReservation) initialReservation_ = static_cast<int32_t>(kMaxReservation);
}

TvxMemoryStream::~TvxMemoryStream() {
  try {
    msReleaseAll(true);
  } catch (...) {
    // A refused release in a destructor leaves the address space reserved;
    // there is nobody to tell.
  }
}

void TvxMemoryStream::msReleaseAll(bool keep) {
  uint8_t* mem = memory_;
  int32_t reserved = reserved_;
  const int32_t committed = committed_;
  // Invariant 6: nothing past the largest size was ever written.
  const int32_t dirty = std::min(std::max(filled_, size_), capacity_);
  auto bases = std::move(bases_);
  bases_.clear();
  memory_ = nullptr;
  reserved_ = 0;
  capacity_ = 0;
  committed_ = 0;
  if (keep && mem && bases.empty() && reserved == kDefaultReservation && committed <= kKeptMostWritten) {
    TKeptReservations* kept = KeptReservations();
    if (kept && kept->Count < kKeptReservations) {
      kept->Entries[kept->Count++] = {mem, committed, dirty};
      return;
    }
  }
  bool ok = true;
  if (!bases.empty()) {
    for (auto& b : bases)
      if (!vxos::ReleaseAddressSpace(b.first, static_cast<size_t>(b.second))) ok = false;
  } else if (mem) {
    ok = vxos::ReleaseAddressSpace(mem, static_cast<size_t>(reserved));
  }
  if (!ok) vxRaiseLastOSError(ClassName(), vxec::OSError);
}

bool TvxMemoryStream::msCommit(int64_t upTo) {
  if (upTo <= committed_) return true;
  int64_t target = (upTo + kCommitStep - 1) & ~int64_t(kCommitStep - 1);
  if (target > reserved_) target = reserved_;
  if (!vxos::CommitPages(memory_ + committed_, static_cast<size_t>(target - committed_))) return false;
  committed_ = static_cast<int32_t>(target);
  return true;
}

uint8_t* TvxMemoryStream::msReserve(int64_t size) {
  committed_ = 0;
  if (size == kDefaultReservation) {
    TKeptReservations* kept = tKeptGone ? nullptr : tKept;
    if (kept && kept->Count > 0) {
      const TKeptReservations::TEntry e = kept->Entries[--kept->Count];
      std::memset(e.Memory, 0, static_cast<size_t>(e.Dirty));
      committed_ = e.Committed;
      return e.Memory;
    }
  }
  return static_cast<uint8_t*>(vxos::ReserveAddressSpace(static_cast<size_t>(size)));
}

void* TvxMemoryStream::Realloc(int32_t& capacity) {
  if (capacity <= 0) {
    msReleaseAll();
    filled_ = 0;
    capacity = 0;
    return nullptr;
  }
  int64_t cap = (static_cast<int64_t>(capacity) + 4095) & ~int64_t(4095);
  if (cap > kMaxReservation) throw std::bad_alloc();
  capacity = static_cast<int32_t>(cap);
  if (capacity_ == capacity) return memory_;

  if (reserved_ < capacity) {
    int64_t newReserved = reserved_ != 0 ? reserved_ : initialReservation_;
    if (newReserved > kMaxStartReservation) throw std::bad_alloc();
    while (newReserved < cap) newReserved *= 2;
    // The reserved size is a signed 32-bit value: nothing beyond 1 GB.
    if (newReserved > kMaxReservation) throw std::bad_alloc();

    if (memory_) {
      uint8_t* behind = memory_ + reserved_;
      size_t extra = static_cast<size_t>(newReserved - reserved_);
      if (vxos::ReserveAddressSpaceAt(behind, extra)) {
        if (bases_.empty()) {
          bases_.reserve(8);
          bases_.emplace_back(memory_, reserved_);
        }
        bases_.emplace_back(behind, static_cast<int32_t>(extra));
        reserved_ = static_cast<int32_t>(newReserved);
        if (!msCommit(cap)) vxRaiseLastOSError(ClassName(), vxec::OSError);
        capacity_ = capacity;
        return memory_;
      }
      // The space behind is taken: move to a larger reservation.
      auto* fresh = static_cast<uint8_t*>(vxos::ReserveAddressSpace(static_cast<size_t>(newReserved)));
      if (!fresh) vxRaiseLastOSError(ClassName(), vxec::OSError);
      if (!vxos::CommitPages(fresh, static_cast<size_t>(cap))) {
        int32_t err = vxos::GetLastError();
        vxos::ReleaseAddressSpace(fresh, static_cast<size_t>(newReserved));
        vxos::SetLastError(err);
        vxRaiseLastOSError(ClassName(), vxec::OSError);
      }
      if (size_ > 0) std::memcpy(fresh, memory_, static_cast<size_t>(size_ < capacity_ ? size_ : capacity_));
      int32_t savedSize = size_;
      try {
        msReleaseAll();
      } catch (...) {
        memory_ = fresh;
        reserved_ = static_cast<int32_t>(newReserved);
        capacity_ = capacity;
        committed_ = capacity;
        size_ = savedSize;
        throw;
      }
      memory_ = fresh;
      reserved_ = static_cast<int32_t>(newReserved);
      capacity_ = capacity;
      committed_ = capacity;
      return memory_;
    }
    uint8_t* fresh = msReserve(newReserved);
    if (!fresh) vxRaiseLastOSError(ClassName(), vxec::OSError);
    memory_ = fresh;
    reserved_ = static_cast<int32_t>(newReserved);
    if (!msCommit(cap)) {
      int32_t err = vxos::GetLastError();
      vxos::ReleaseAddressSpace(fresh, static_cast<size_t>(newReserved));
      memory_ = nullptr;
      reserved_ = 0;
      committed_ = 0;
      vxos::SetLastError(err);
      vxRaiseLastOSError(ClassName(), vxec::OSError);
    }
    capacity_ = capacity;
    return memory_;
  }

  if (capacity_ < capacity) {
    if (!msCommit(cap)) vxRaiseLastOSError(ClassName(), vxec::OSError);
    capacity_ = capacity;
    return memory_;
  }
  // More is committed than asked for: it stays until released entirely.
  capacity = capacity_;
  return memory_;
}

void TvxMemoryStream::SetCapacity(int32_t newCapacity) {
  int32_t cap = newCapacity;
  memory_ = static_cast<uint8_t*>(Realloc(cap));
  capacity_ = cap;
}

void TvxMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

void TvxMemoryStream::msEmptyZeroed() {
  const int32_t dirty = std::min(std::max(filled_, size_), capacity_);
  if (dirty > 0) std::memset(memory_, 0, static_cast<size_t>(dirty));
  filled_ = 0;
  size_ = 0;
  position_ = 0;
}

void TvxMemoryStream::SetSize(int32_t newSize) {
  if (newSize < 0) throw EvxStreamException::CreateCodeFmt(vxec::InvalidParameter, "Invalid stream size %d", newSize);
  int32_t oldPosition = position_;
  if (newSize > capacity_) SetCapacity(newSize);
  // Invariant 6: only a shrink can hide how far the stream was filled.
  if (newSize < size_ && size_ > filled_) filled_ = size_;
  size_ = newSize;
  if (oldPosition > newSize) Seek(0, vxsoFromEnd);
}

int32_t TvxMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  int64_t end = static_cast<int64_t>(position_) + count;
  if (end <= 0) return 0;
  if (end > kMaxReservation) throw std::bad_alloc();
  if (end > size_) {
    if (end > capacity_) SetCapacity(static_cast<int32_t>(end));
    size_ = static_cast<int32_t>(end);
  }
  if (count > 0) std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int32_t>(end);
  return count;
}

// ---- TvxStaticMemoryStream -------------------------------------------------

int32_t TvxStaticMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ < 0 || count < 0) return 0;
  int64_t end = static_cast<int64_t>(position_) + count;
  if (end <= 0) return 0;
  if (position_ >= size_) return 0;
  if (end > size_) end = size_;
  int32_t n = static_cast<int32_t>(end - position_);
  if (n > 0) std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
  position_ = static_cast<int32_t>(end);
  return n;
}
