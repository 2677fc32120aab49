// The engine's lists: plain and sorted lists of pointer-sized values and their access objects.
#include "vxllLists.h"

#include <cstring>
#include <utility>

#include "vxllFormat.h"
#include "vxllMemory.h"

namespace {
const char kIndexError[] = "List index out of bounds (%d)";
const char kCapacityError[] = "List capacity out of bounds (%d)";

inline void Swap(void** a, int32_t i, int32_t j) { std::swap(a[i], a[j]); }
}  // namespace

// ---- quicksort ----------------------------------------------------------------------

bool vxQuickSortPointers(void** items, void** data, int32_t first, int32_t last, const TvxListSortCompare& compare) {
  bool moved = false;
  // Partitions as the engine always has (middle pivot, exchange on i <= j);
  // the smaller side is sorted by recursion and the larger one by the loop,
  // so the depth stays logarithmic whatever the input.
  while (first < last) {
    int32_t i = first, j = last;
    void* pivot = items[first + (last - first) / 2];
    do {
      while (compare(items[i], pivot) < 0) ++i;
      while (compare(items[j], pivot) > 0) --j;
      if (i <= j) {
        Swap(items, i, j);
        if (data) Swap(data, i, j);
        moved = true;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - first < last - i) {
      if (first < j && vxQuickSortPointers(items, data, first, j, compare)) moved = true;
      first = i;
    } else {
      if (i < last && vxQuickSortPointers(items, data, i, last, compare)) moved = true;
      last = j;
    }
  }
  return moved;
}

// ---- base list ---------------------------------------------------------------------------

void TvxBaseList::Error(const char* message, int64_t index) {
  throw vxos::EListError(vxFormat(message, static_cast<int>(index)));
}

void* TvxBaseList::GetItem(int32_t index) const {
  if (index < 0 || index >= count_) Error(kIndexError, index);
  return items_[index];
}

void* TvxBaseList::GetData(int32_t index) const {
  if (index < 0 || index >= count_) Error(kIndexError, index);
  return usesData_ ? data_[index] : nullptr;
}

// ---- writeable list ----------------------------------------------------------------------

TvxWriteableList::TvxWriteableList(int32_t initialCapacity, bool ownsDataObjects, bool usesData)
    : initialCapacity_(initialCapacity < 0 ? 0 : initialCapacity) {
  usesData_ = usesData;
  ownsDataObjects_ = usesData && ownsDataObjects;
  if (initialCapacity_ > 0) SetCapacity(initialCapacity_);
}

TvxWriteableList::~TvxWriteableList() {
  initialCapacity_ = 0;
  Clear();
  vxFreeMem(items_);
  vxFreeMem(data_);
}

void TvxWriteableList::wlFreeData(int32_t index) {
  if (!ownsDataObjects_) return;
  auto* obj = static_cast<TvxObject*>(data_[index]);
  data_[index] = nullptr;
  delete obj;
}

void TvxWriteableList::Clear() {
  if (count_ > 0) {
    for (int32_t i = 0; i < count_; ++i) wlFreeData(i);
    ++generation_;
  }
  count_ = 0;
  SetCapacity(initialCapacity_);
}

void TvxWriteableList::Delete(int32_t index) {
  if (index < 0 || index >= count_) Error(kIndexError, index);
  --count_;
  ++generation_;
  wlFreeData(index);
  int32_t tail = count_ - index;
  if (tail > 0) {
    std::memmove(&items_[index], &items_[index + 1], static_cast<size_t>(tail) * sizeof(void*));
    if (usesData_) std::memmove(&data_[index], &data_[index + 1], static_cast<size_t>(tail) * sizeof(void*));
  }
}

int32_t TvxWriteableList::Remove(void* item) {
  int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TvxWriteableList::SetCapacity(int32_t n) {
  if (n < count_ || n > vxMaxListSize) Error(kCapacityError, n);
  if (n == capacity_) return;
  size_t bytes = static_cast<size_t>(n) * sizeof(void*);
  void** items = static_cast<void**>(vxReallocMem(items_, bytes));
  items_ = items;
  if (usesData_) data_ = static_cast<void**>(vxReallocMem(data_, bytes));
  capacity_ = n;
}

void TvxWriteableList::Grow() {
  int32_t delta = capacity_ > 64 ? capacity_ / 4 : (capacity_ > 8 ? 16 : 4);
  SetCapacity(capacity_ + delta);
}

void TvxWriteableList::wlInsertAt(int32_t index, void* item, void* data) {
  if (count_ == capacity_) Grow();
  int32_t tail = count_ - index;
  if (tail > 0) {
    std::memmove(&items_[index + 1], &items_[index], static_cast<size_t>(tail) * sizeof(void*));
    if (usesData_) std::memmove(&data_[index + 1], &data_[index], static_cast<size_t>(tail) * sizeof(void*));
  }
  items_[index] = item;
  if (usesData_) data_[index] = data;
  ++count_;
  ++generation_;
}

// ---- plain list ----------------------------------------------------------------------------

int32_t TvxList::IndexOf(void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i] == item) return i;
  return -1;
}

int32_t TvxList::Add(void* item) { return AddWithData(item, nullptr); }

int32_t TvxList::AddWithData(void* item, void* data) {
  int32_t index = count_;
  wlInsertAt(index, item, data);
  return index;
}

void TvxList::Insert(int32_t index, void* item) {
  if (index < 0 || index > count_) Error(kIndexError, index);
  wlInsertAt(index, item, nullptr);
}

void TvxList::Sort(const TvxListSortCompare& compare) {
  if (count_ > 1 && vxQuickSortPointers(items_, usesData_ ? data_ : nullptr, 0, count_ - 1, compare)) ++generation_;
}

// ---- sorted list -----------------------------------------------------------------------------

int8_t TvxSortedList::Compare(void* item1, void* item2) const {
  auto a = reinterpret_cast<uintptr_t>(item1);
  auto b = reinterpret_cast<uintptr_t>(item2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool TvxSortedList::Find(void* item, int32_t& index) const {
  int32_t low = 0, high = count_ - 1;
  while (low <= high) {
    int32_t middle = static_cast<int32_t>((static_cast<uint32_t>(low) + static_cast<uint32_t>(high)) >> 1);
    int8_t c = Compare(items_[middle], item);
    if (c == -1) {
      low = middle + 1;
    } else if (c == 1) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

int32_t TvxSortedList::IndexOf(void* item) const {
  int32_t index;
  return Find(item, index) ? index : -1;
}

int32_t TvxSortedList::Add(void* item) { return AddWithData(item, nullptr); }

int32_t TvxSortedList::AddWithData(void* item, void* data) {
  int32_t index;
  if (Find(item, index)) return index;
  wlInsertAt(index, item, data);
  return index;
}

// ---- shared lists ----------------------------------------------------------------------------

TvxListSyncAccess::~TvxListSyncAccess() { delete list_; }

int32_t TvxListSyncAccess::Add(void* item) {
  TvxWriteableList* list = BeginWrite();
  try {
    int32_t index = list->Add(item);
    EndWrite();
    return index;
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TvxListSyncAccess::Clear() {
  TvxWriteableList* list = BeginWrite();
  try {
    list->Clear();
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

bool TvxListSyncAccess::Remove(void* item) {
  TvxWriteableList* list = BeginWrite();
  try {
    bool found = list->Remove(item) >= 0;
    EndWrite();
    return found;
  } catch (...) {
    EndWrite();
    throw;
  }
}

int32_t TvxListSyncAccess::Count() {
  TvxWriteableList* list = BeginRead();
  int32_t n = list->Count();
  EndRead();
  return n;
}

TvxListPortal::TvxListPortal(TvxWriteableList* list) : TvxListSyncAccess(list), portal_(new TvxInternalReadWritePortal) {}
TvxListPortal::~TvxListPortal() { delete portal_; }

TvxWriteableList* TvxListPortal::BeginRead() {
  portal_->BeginRead();
  return list_;
}
void TvxListPortal::EndRead() { portal_->EndRead(); }
TvxWriteableList* TvxListPortal::BeginWrite() {
  portal_->BeginWrite();
  return list_;
}
void TvxListPortal::EndWrite() { portal_->EndWrite(); }

TvxListPadlock::TvxListPadlock(TvxWriteableList* list) : TvxListSyncAccess(list), padlock_(new TvxPadlock(false)) {}
TvxListPadlock::~TvxListPadlock() { delete padlock_; }

TvxWriteableList* TvxListPadlock::BeginWrite() {
  padlock_->Lock();
  return list_;
}
void TvxListPadlock::EndWrite() { padlock_->Unlock(); }
