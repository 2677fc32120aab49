// The engine's lists: plain and sorted lists of pointer-sized values with an
// optional parallel data array, and access objects that guard a shared list
// with a portal or a padlock.
//
// - Items and data values are pointer-sized (void*): object pointers or
//   integers cast to pointers. Sorted lists order items as unsigned values
//   unless Compare is overridden.
// - A list that owns data objects frees them (as TvxObject*: store them as
//   the TvxObject pointer converted to void*) in Delete, Clear and its
//   destructor. Owning data objects requires a data array.
// - The generation advances with every change of content or order;
//   iterators compare it to notice changes.
// - Index and capacity faults raise the class library's list error
//   (vxos::EListError) with "List index out of bounds (%d)" or
//   "List capacity out of bounds (%d)".
// - Lists are not thread-safe; shared lists are used only between the
//   BeginRead/EndRead or BeginWrite/EndWrite of their access object.
#pragma once
#include <cstdint>
#include <functional>

#include "vxllObjects.h"
#include "vxllReadWritePortal.h"
#include "vxllSync.h"
#include "vxosStringList.h"

// Largest capacity of a list.
constexpr int32_t vxMaxListSize = 0x7FFFFFF;

// Order of two items: negative, 0 or positive.
using TvxListSortCompare = std::function<int(void* item1, void* item2)>;

// Sorts items[first..last] (and data[first..last] along, when data is not
// null) by compare; answers true when any exchange was made, an element
// exchanged with itself included.
bool vxQuickSortPointers(void** items, void** data, int32_t first, int32_t last, const TvxListSortCompare& compare);

class TvxBaseList : public TvxObject {
  VX_CLASS_INFO(TvxBaseList, TvxObject)
 public:
  TvxBaseList() = default;
  TvxBaseList(const TvxBaseList&) = delete;
  TvxBaseList& operator=(const TvxBaseList&) = delete;

  // Raises vxos::EListError with the message formatted with the index
  // (the message holds one %d).
  [[noreturn]] static void Error(const char* message, int64_t index);

  // Position of item, -1 when absent.
  virtual int32_t IndexOf(void* item) const = 0;

  // The item at index (0..Count-1, else "List index out of bounds (%d)").
  void* GetItem(int32_t index) const;
  // The data value at index (same bounds); nullptr when the list uses no data.
  void* GetData(int32_t index) const;
  // The last item, nullptr when empty.
  void* Last() const { return count_ > 0 ? items_[count_ - 1] : nullptr; }

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  int32_t Generation() const { return generation_; }
  bool UsesData() const { return usesData_; }
  bool OwnsDataObjects() const { return ownsDataObjects_; }

 protected:
  void** items_ = nullptr;
  bool usesData_ = false;
  bool ownsDataObjects_ = false;
  void** data_ = nullptr;  // same capacity as items_ when usesData_
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t generation_ = 0;
};

class TvxWriteableList : public TvxBaseList {
  VX_CLASS_INFO(TvxWriteableList, TvxBaseList)
 public:
  // ownsDataObjects takes effect only with usesData; a negative initial
  // capacity becomes 0, a positive one is allocated at once.
  explicit TvxWriteableList(int32_t initialCapacity = 0, bool ownsDataObjects = false, bool usesData = false);
  // Frees the data objects it owns and both arrays.
  ~TvxWriteableList() override;

  virtual int32_t Add(void* item) = 0;
  virtual int32_t AddWithData(void* item, void* data) = 0;

  // Frees owned data objects, empties the list, returns to the initial
  // capacity; advances the generation when there were items.
  void Clear();
  // Removes the item at index (0..Count-1), freeing its owned data object.
  void Delete(int32_t index);
  // IndexOf, then Delete; answers the former index or -1.
  int32_t Remove(void* item);
  // n from Count to vxMaxListSize, else "List capacity out of bounds (%d)".
  void SetCapacity(int32_t n);
  // Capacity + capacity div 4 above 64, + 16 from 9 to 64, + 4 up to 8.
  void Grow();
  int32_t InitialCapacity() const { return initialCapacity_; }

 protected:
  // Inserts at index (0..Count) with its data value.
  void wlInsertAt(int32_t index, void* item, void* data);
  void wlFreeData(int32_t index);

 private:
  int32_t initialCapacity_;
};

// Unsorted list: appends, inserts anywhere, linear search.
class TvxList : public TvxWriteableList {
  VX_CLASS_INFO(TvxList, TvxWriteableList)
 public:
  using TvxWriteableList::TvxWriteableList;

  int32_t IndexOf(void* item) const override;
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
  // index 0..Count, else "List index out of bounds (%d)"; data value 0.
  void Insert(int32_t index, void* item);
  // Sorts items with their data values; advances the generation when the
  // sort exchanged anything.
  void Sort(const TvxListSortCompare& compare);
};

// Sorted list without duplicates, searched by bisection.
class TvxSortedList : public TvxWriteableList {
  VX_CLASS_INFO(TvxSortedList, TvxWriteableList)
 public:
  using TvxWriteableList::TvxWriteableList;

  // True with the equal item's index, else false with the insertion point.
  bool Find(void* item, int32_t& index) const;
  int32_t IndexOf(void* item) const override;
  // An equal item already present: its index, nothing inserted (and its own
  // data value kept). Otherwise inserted at the insertion point.
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
  // -1, 0 or 1; by default the items as unsigned values.
  virtual int8_t Compare(void* item1, void* item2) const;
};

// Guards a shared list; owns the list and its lock.
class TvxListSyncAccess : public TvxObject {
  VX_CLASS_INFO(TvxListSyncAccess, TvxObject)
 public:
  // Takes ownership of list.
  explicit TvxListSyncAccess(TvxWriteableList* list) : list_(list) {}
  ~TvxListSyncAccess() override;
  TvxListSyncAccess(const TvxListSyncAccess&) = delete;
  TvxListSyncAccess& operator=(const TvxListSyncAccess&) = delete;

  // By default reads lock like writes.
  virtual TvxWriteableList* BeginRead() { return BeginWrite(); }
  virtual void EndRead() { EndWrite(); }
  virtual TvxWriteableList* BeginWrite() = 0;
  virtual void EndWrite() = 0;

  // Each bracketed by BeginWrite/EndWrite (EndWrite also when it raises).
  int32_t Add(void* item);
  void Clear();
  // True when the item was found and removed.
  bool Remove(void* item);
  // Bracketed by BeginRead/EndRead.
  int32_t Count();

 protected:
  TvxWriteableList* list_;
};

// Readers share a read/write portal; writers take it alone.
class TvxListPortal : public TvxListSyncAccess {
  VX_CLASS_INFO(TvxListPortal, TvxListSyncAccess)
 public:
  explicit TvxListPortal(TvxWriteableList* list);
  ~TvxListPortal() override;
  TvxWriteableList* BeginRead() override;
  void EndRead() override;
  TvxWriteableList* BeginWrite() override;
  void EndWrite() override;

 private:
  TvxInternalReadWritePortal* portal_;
};

// Every access takes one padlock (without spin).
class TvxListPadlock : public TvxListSyncAccess {
  VX_CLASS_INFO(TvxListPadlock, TvxListSyncAccess)
 public:
  explicit TvxListPadlock(TvxWriteableList* list);
  ~TvxListPadlock() override;
  TvxWriteableList* BeginWrite() override;
  void EndWrite() override;

 private:
  TvxPadlock* padlock_;
};
