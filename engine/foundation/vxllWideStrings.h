// Wide strings: code-page conversions, locale mapping, comparers and
// transformers, and the wide-string list.
//
// TvxWideString is UTF-16 (std::u16string, length = code units, no
// terminator); TvxDynByteArray a byte vector. Code page 0 in every
// conversion means the engine's default code page (vxDefaultCodePage).
//
// Conversions call the national-language layer twice (measure, convert)
// without flags or default character; an empty input gives an empty output
// without a call; a failing call raises the OS error (11047) with the action
// text of the routine and step (".../1" measuring, ".../2" converting).
//
// Invariants of TvxWideStringList:
// 1. Every stored string has passed through the list's transformer.
// 2. A sorted list is in the order of its comparer at all times outside a
//    call; Insert and Put are refused on it.
// 3. OnChanging/OnChange fire around every change of content or order, and
//    only while the update count is 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vxllExceptions.h"
#include "vxllFiler.h"
#include "vxllObjects.h"
#include "vxllRegistries.h"
#include "vxllStreams.h"
#include "vxllUtils.h"
#include "vxosStringList.h"

// ---- Conversions ------------------------------------------------------------------
TvxWideString vxStringToWideString(std::string_view text, uint32_t codePage = 0);
std::string vxWideStringToString(std::u16string_view text, uint32_t codePage = 0);
TvxWideString vxBytesToWideString(const void* bytes, std::size_t count, uint32_t codePage = 0);
TvxDynByteArray vxWideStringToBytes(const TvxWideString& text, uint32_t codePage = 0);
TvxDynByteArray vxWideStringBufferToBytes(const char16_t* units, std::size_t count, uint32_t codePage = 0);
std::string vxWideStringBufferToString(const char16_t* units, std::size_t count, uint32_t codePage = 0);
// The platform's wide strings and TvxWideString are both UTF-16 here.
inline TvxWideString vxWideStringToDynArray(std::u16string_view text) { return TvxWideString(text); }
inline std::u16string vxDynArrayToWideString(const TvxWideString& text) { return text; }

// The locale's default ANSI code page (its locale information as a decimal
// number); the default code page when that does not parse.
uint32_t vxLocaleCodePage(uint32_t lcid);
// The text in `quote`, each quote inside doubled.
TvxWideString vxQuoteWideString(std::u16string_view text, char16_t quote);

// LCMapStringW, measured then mapped; empty text gives empty text; a failure
// raises the OS error with the action "vxWideLCMapStringW".
TvxWideString vxWideLCMapStringW(std::u16string_view text, uint32_t lcid, uint32_t flags);
// Through 8 bits in the locale's code page and LCMapStringA.
TvxWideString vxWideLCMapStringA(std::u16string_view text, uint32_t lcid, uint32_t flags);
// The locale-mapping routine chosen at start-up (the wide one here).
using TvxWideLCMapString = TvxWideString (*)(std::u16string_view, uint32_t, uint32_t);
extern TvxWideLCMapString vxWideLCMapString;
void vxllWideStringsInit();

// ---- Comparers and transformers ------------------------------------------------------

// {99A47C9F-95DA-4D19-B708-112F1941FE09}
inline constexpr TvxGuid IID_IvxWideStringComparer{
    0x99A47C9F, 0x95DA, 0x4D19, {0xB7, 0x08, 0x11, 0x2F, 0x19, 0x41, 0xFE, 0x09}};
// {55B1D182-5AC3-462A-877A-681D5F59048B}
inline constexpr TvxGuid IID_IvxWideStringTransformer{
    0x55B1D182, 0x5AC3, 0x462A, {0x87, 0x7A, 0x68, 0x1D, 0x5F, 0x59, 0x04, 0x8B}};

class IvxWideStringComparer : public IvxUnknown {
 public:
  // -1, 0 or 1.
  virtual int Compare(const TvxWideString& a, const TvxWideString& b) = 0;

 protected:
  ~IvxWideStringComparer() = default;
};

class IvxWideStringTransformer : public IvxUnknown {
 public:
  virtual void Transform(const TvxWideString& in, TvxWideString& out) = 0;

 protected:
  ~IvxWideStringTransformer() = default;
};

using TvxWideStringComparerPtr = TvxIntfPtr<IvxWideStringComparer>;
using TvxWideStringTransformerPtr = TvxIntfPtr<IvxWideStringTransformer>;

VX_DECLARE_EXCEPTION(EvxWideStringLocaleMappingTransformerException, EvxBaseException);

// Code units compared as little-endian bytes over twice the shorter length;
// on equality the shorter first (so U+0100 comes before U+00FF).
class TvxWideStringByteComparer : public TvxInterfacedObject, public IvxWideStringComparer {
  VX_CLASS_INFO(TvxWideStringByteComparer, TvxInterfacedObject)
 public:
  int Compare(const TvxWideString& a, const TvxWideString& b) override;
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;
};

class TvxBaseWideStringCompareStringComparer : public TvxInterfacedObject, public IvxWideStringComparer {
  VX_CLASS_INFO(TvxBaseWideStringCompareStringComparer, TvxInterfacedObject)
 public:
  TvxBaseWideStringCompareStringComparer(uint32_t locale, uint32_t flags) : locale_(locale), flags_(flags) {}
  uint32_t Locale() const { return locale_; }
  uint32_t Flags() const { return flags_; }
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;
  uint32_t locale_;
  uint32_t flags_;
};

// An empty string on either side compares by length; otherwise CompareStringW
// with the locale and flags, minus 2. A refused comparison (bad flags)
// raises the OS error instead of passing for an order.
class TvxWideStringCompareStringWComparer : public TvxBaseWideStringCompareStringComparer {
  VX_CLASS_INFO(TvxWideStringCompareStringWComparer, TvxBaseWideStringCompareStringComparer)
 public:
  using TvxBaseWideStringCompareStringComparer::TvxBaseWideStringCompareStringComparer;
  int Compare(const TvxWideString& a, const TvxWideString& b) override;
};

// Base of the transformers: answers IvxWideStringTransformer.
class TvxWideStringTransformer : public TvxInterfacedObject, public IvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringTransformer, TvxInterfacedObject)
 public:
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;
};

class TvxWideStringNullTransformer : public TvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringNullTransformer, TvxWideStringTransformer)
 public:
  void Transform(const TvxWideString& in, TvxWideString& out) override { out = in; }
};

// FoldStringW with the map flags (MAP_PRECOMPOSED when created without).
class TvxWideStringFoldStringTransformer : public TvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringFoldStringTransformer, TvxWideStringTransformer)
 public:
  TvxWideStringFoldStringTransformer();
  explicit TvxWideStringFoldStringTransformer(uint32_t mapFlags) : mapFlags_(mapFlags) {}
  void Transform(const TvxWideString& in, TvxWideString& out) override;
  uint32_t MapFlags() const { return mapFlags_; }

 protected:
  uint32_t mapFlags_;
};

class TvxWideStringPreComposeTransformer : public TvxWideStringFoldStringTransformer {
  VX_CLASS_INFO(TvxWideStringPreComposeTransformer, TvxWideStringFoldStringTransformer)
 public:
  TvxWideStringPreComposeTransformer();
};

// The chosen locale-mapping routine with the locale and flags; flags with
// LCMAP_SORTKEY are refused (12289).
class TvxWideStringLocaleMappingTransformer : public TvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringLocaleMappingTransformer, TvxWideStringTransformer)
 public:
  TvxWideStringLocaleMappingTransformer(uint32_t locale, uint32_t mapFlags);
  void Transform(const TvxWideString& in, TvxWideString& out) override;
  uint32_t Locale() const { return locale_; }
  uint32_t MapFlags() const { return mapFlags_; }

 protected:
  uint32_t locale_;
  uint32_t mapFlags_;
};

class TvxWideStringLowerCaseTransformer : public TvxWideStringLocaleMappingTransformer {
  VX_CLASS_INFO(TvxWideStringLowerCaseTransformer, TvxWideStringLocaleMappingTransformer)
 public:
  explicit TvxWideStringLowerCaseTransformer(uint32_t locale);
};

class TvxWideStringUpperCaseTransformer : public TvxWideStringLocaleMappingTransformer {
  VX_CLASS_INFO(TvxWideStringUpperCaseTransformer, TvxWideStringLocaleMappingTransformer)
 public:
  explicit TvxWideStringUpperCaseTransformer(uint32_t locale);
};

// Cuts to the maximum number of code units, one less when the last kept
// unit is a high surrogate: a surrogate pair is never split.
class TvxWideStringTruncateTransformer : public TvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringTruncateTransformer, TvxWideStringTransformer)
 public:
  explicit TvxWideStringTruncateTransformer(uint32_t maxLength) : maxLength_(maxLength) {}
  void Transform(const TvxWideString& in, TvxWideString& out) override;
  uint32_t MaxLength() const { return maxLength_; }

 private:
  uint32_t maxLength_;
};

// Applies every transformer in order, each to the previous one's output.
class TvxWideStringTransformerHub : public TvxWideStringTransformer {
  VX_CLASS_INFO(TvxWideStringTransformerHub, TvxWideStringTransformer)
 public:
  explicit TvxWideStringTransformerHub(std::vector<TvxWideStringTransformerPtr> transformers)
      : transformers_(std::move(transformers)) {}
  void Transform(const TvxWideString& in, TvxWideString& out) override;

 private:
  std::vector<TvxWideStringTransformerPtr> transformers_;
};

// ---- Wide-string lists ------------------------------------------------------------------

using TvxNotifyEvent = std::function<void(TvxObject* sender)>;

// Separator of GetText and SetText's line breaks.
constexpr char16_t vxWideLineSeparator = 0x2028;

class TvxWideStrings : public TvxPersistent {
  VX_CLASS_INFO(TvxWideStrings, TvxPersistent)
 public:
  // A null comparer gives a byte comparer, a null transformer a null one.
  TvxWideStrings(IvxWideStringComparer* comparer, IvxWideStringTransformer* transformer);
  ~TvxWideStrings() override;
  TvxWideStrings(const TvxWideStrings&) = delete;
  TvxWideStrings& operator=(const TvxWideStrings&) = delete;

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }

  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int32_t capacity) { (void)capacity; }
  virtual int32_t GetCount() const = 0;
  virtual TvxWideString Get(int32_t index) const = 0;
  virtual void Put(int32_t index, const TvxWideString& s) = 0;
  virtual void* GetObject(int32_t index) const { (void)index; return nullptr; }
  virtual void PutObject(int32_t index, void* object) = 0;
  // Every item joined by U+2028, no separator at the end.
  virtual TvxWideString GetText() const;
  // Clears, then adds each piece between breaks (0, 10 to 13, U+2028,
  // U+2029; CR LF counts as one; a final break adds no empty item).
  virtual void SetText(const TvxWideString& text);
  virtual int CompareStrings(const TvxWideString& a, const TvxWideString& b) const;
  virtual void Transform(const TvxWideString& in, TvxWideString& out) const;
  virtual void Clear() = 0;
  virtual int32_t Add(const TvxWideString& s);
  virtual int32_t AddObject(const TvxWideString& s, void* object);
  virtual void Insert(int32_t index, const TvxWideString& s) = 0;
  virtual void Delete(int32_t index) = 0;
  // Each string converted with vxStringToWideString (code page -1 = default),
  // with its object.
  virtual void AddStrings(const vxos::TStringList& strings, int32_t codePage = -1);
  virtual void AddWideStrings(const TvxWideStrings& strings);
  virtual void Exchange(int32_t a, int32_t b);
  virtual void Move(int32_t from, int32_t to);
  virtual TvxWideString GetTextWithSeparator(const TvxWideString& separator) const;
  // The transformed string's first equal item, -1 when none.
  virtual int32_t IndexOf(const TvxWideString& s) const;
  // Byte-order marks FF FE and FE FF are honoured; otherwise UTF-16 with
  // `unicode`, else 8-bit text of the code page (-1 = default).
  virtual void LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage = -1);
  virtual void LoadFromStream(TvxStream& stream, bool unicode, int32_t codePage = -1);
  virtual void SaveToFile(const std::string& fileName, bool unicode, int32_t codePage = -1, bool byteOrderMark = true);
  virtual void SaveToStream(TvxStream& stream, bool unicode, int32_t codePage = -1, bool byteOrderMark = true);

  // From another wide-string list or a class-library string list (default
  // code page): clear and add all within one update.
  void Assign(const TvxWideStrings& source);
  void Assign(const vxos::TStringList& source);
  // Into a class-library string list (each string in the default code page,
  // objects kept) or another wide-string list.
  void AssignTo(vxos::TStringList& target) const;
  void AssignTo(TvxWideStrings& target) const { target.Assign(*this); }
  // Same count and every pair equal by CompareStrings.
  bool Equals(const TvxWideStrings& other) const;

  // The stored property "WideStrings" of the streaming system:
  // DefinesWideStrings tells whether it is written (an ancestor of the same
  // kind that differs, or, without one, a list that is not empty); the
  // writer stores GetText as UTF-8 (value type 20) when that is shorter than
  // UTF-16, else as a wide string; the reader takes an 8-bit string (default
  // code page), a UTF-8 string or a wide string and sets the text.
  bool DefinesWideStrings(const TvxWideStrings* ancestor) const;
  void WriteWideStrings(TvxWriter& writer) const;
  void ReadWideStrings(TvxReader& reader);
  static constexpr const char* PropertyName = "WideStrings";

  IvxWideStringComparer* Comparer() const { return comparer_.get(); }
  IvxWideStringTransformer* Transformer() const { return transformer_.get(); }

 protected:
  // Called with true when the update count leaves 0, false when it returns.
  virtual void wsSetUpdateState(bool updating) { (void)updating; }
  // Raises the class library's string-list error.
  [[noreturn]] static void wsError(const char* format, int32_t index);

 private:
  int32_t updateCount_ = 0;
  TvxWideStringComparerPtr comparer_;
  TvxWideStringTransformerPtr transformer_;
};

struct TvxWideStringItem {
  TvxWideString String;
  void* Object = nullptr;
};

class TvxWideStringList : public TvxWideStrings {
  VX_CLASS_INFO(TvxWideStringList, TvxWideStrings)
 public:
  using TvxWideStrings::TvxWideStrings;
  // Drops both events, then clears.
  ~TvxWideStringList() override;

  int32_t GetCapacity() const override { return static_cast<int32_t>(items_.size()); }
  void SetCapacity(int32_t capacity) override;
  int32_t GetCount() const override { return count_; }
  TvxWideString Get(int32_t index) const override;
  void Put(int32_t index, const TvxWideString& s) override;
  void* GetObject(int32_t index) const override;
  void PutObject(int32_t index, void* object) override;
  void Clear() override;
  int32_t Add(const TvxWideString& s) override;
  void Insert(int32_t index, const TvxWideString& s) override;
  void Delete(int32_t index) override;
  void Exchange(int32_t a, int32_t b) override;
  int32_t IndexOf(const TvxWideString& s) const override;

  // Binary search for the transformed string: true with its index, else
  // false with the insertion point.
  virtual bool Find(const TvxWideString& s, int32_t& index) const;
  virtual void Sort();

  bool Sorted() const { return sorted_; }
  // Setting true sorts first.
  void SetSorted(bool value);
  vxos::TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(vxos::TDuplicates value) { duplicates_ = value; }

  TvxNotifyEvent OnChange;
  TvxNotifyEvent OnChanging;

 protected:
  virtual void Changed();
  virtual void Changing();
  // Capacity + capacity div 4 above 64, + 16 from 9 to 64, + 4 up to 8.
  void Grow();

 private:
  void wslCheckIndex(int32_t index) const;
  void wslInsertItem(int32_t index, const TvxWideString& s);

  std::vector<TvxWideStringItem> items_;  // its length is the capacity
  int32_t count_ = 0;
  bool sorted_ = false;
  vxos::TDuplicates duplicates_ = vxos::TDuplicates::dupIgnore;
};
