// The data dictionary: the complete definition of one table as a tree of
// dictionary items (fields and record layout, indices and keys, files and
// storage descriptors, locales, default values, validations, custom
// descriptors and nested tables).
//
// Invariants:
// 1. Every item knows its owner (raw, not owned) and is listed among the
//    owner's children from construction to destruction; every member
//    descriptor is owned (std::unique_ptr or an owning list) by exactly the
//    item that holds it.
// 2. Every operation that modifies an item calls Changed() first; a
//    read-only dictionary refuses with 15500 and nothing changes. Destructors
//    never call Changed().
// 3. Identifiers are unique within one dictionary: an item created below a
//    dictionary takes CurrentID + 1. Item-level copies (Assign, AddIndexCopy)
//    keep the identifiers their items got at creation; a whole-dictionary
//    Assign carries the source's identifiers and CurrentID.
// 4. Record layout of a fields descriptor: field i starts at the sum of the
//    lengths of fields 0..i-1; the null bitmap of (count + 31) div 32 little-
//    endian 32-bit words starts at the null bitmap offset (the logical length
//    in layout version 1, that length rounded up to 4 otherwise); the record
//    length is Align4(logical length) + 4 * words in every version.
// 5. Items that refer to a field, file or index by number are listeners of
//    the fields, files or indices descriptor. A removal is first announced in
//    check mode (a listener refuses with 15502) and only then performed, so a
//    refused removal leaves everything as it was.
// 6. The table descriptor frees its members in the order: custom
//    descriptors, nested tables, indices, auto-increment, BLOB, record,
//    fields, locale; the dictionary frees its stream and files descriptors
//    after all of them, so listeners always leave before what they listen to.
//
// Stream bodies (written and read by the dictionary stream unit) carry, per
// class, exactly the values that the class's accessors below expose; the
// body version constants are kept with each class (k*BodyVersion). Item
// copies (Assign, AddIndexCopy) write the source to a memory stream for the
// engine's own version and read it back; the stream format's top level is
// vxWriteDictionary / TvxDataDictionary::ReadFromStream (vxsdDictionaryStream.cpp).
//
// 7. The written form a read-only dictionary keeps (ddWriteKeptForm) is
//    the dictionary stream of its state when it was written: every change,
//    the read-only flag set or cleared and the setters without Changed()
//    raise the dictionary's change mark, and a kept form serves only for
//    the mark and engine version it was written for.
//
// No locks: a dictionary is built and changed by one thread; a read-only one
// (SetReadOnly) is only read and has its caches computed once (its kept
// written form under a padlock of its own, since readers on several threads
// may ask for it first).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vxllExceptions.h"
#include "vxllFiler.h"
#include "vxllObjects.h"
#include "vxllRegistries.h"
#include "vxllSync.h"
#include "vxllVariant.h"
#include "vxsdConst.h"
#include "vxsdFilterDescriptorBase.h"

// ---- Exceptions of the dictionary families ---------------------------------
VX_DECLARE_EXCEPTION(EvxBaseDictionaryException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxDictionaryItemException, EvxBaseDictionaryException);
VX_DECLARE_EXCEPTION(EvxFileDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxFilesDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxLocaleDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseIndicesDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxMainIndicesDescriptorException, EvxBaseIndicesDescriptorException);
VX_DECLARE_EXCEPTION(EvxFieldsDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseDefaultValueDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxConstDefaultValueDescriptorException, EvxBaseDefaultValueDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseFieldValidationDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxMinMaxValidationDescriptorException, EvxBaseFieldValidationDescriptorException);
VX_DECLARE_EXCEPTION(EvxNoChangeValidationDescriptorException, EvxBaseFieldValidationDescriptorException);
VX_DECLARE_EXCEPTION(EvxSqlCheckValidationDescriptorException, EvxBaseFieldValidationDescriptorException);
VX_DECLARE_EXCEPTION(EvxFieldValidationsDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxLocaleizedDictionaryItemException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxFieldDescriptorException, EvxLocaleizedDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxKeyFieldDescriptorException, EvxLocaleizedDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxTextKeyFieldDescriptorException, EvxLocaleizedDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxExtTextKeyFieldDescriptorException, EvxLocaleizedDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseKeyDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxRefKeyDescriptorException, EvxBaseKeyDescriptorException);
VX_DECLARE_EXCEPTION(EvxCompKeyDescriptorException, EvxBaseKeyDescriptorException);
VX_DECLARE_EXCEPTION(EvxNoNullCompKeyDescriptorException, EvxBaseKeyDescriptorException);
VX_DECLARE_EXCEPTION(EvxIndexDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseBlockHeapDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseHeapDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseRecordDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxHeapRecordDescriptorException, EvxBaseRecordDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseRecordCompressionDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseBlobDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxHeapBlobDescriptorException, EvxBaseBlobDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseAutoIncDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxAdvAutoIncDescriptorException, EvxBaseAutoIncDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseStreamDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseCustomDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxCustomDescsDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxTablesDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseTableDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxNestedTableDescriptorException, EvxBaseTableDescriptorException);
VX_DECLARE_EXCEPTION(EvxDataDictionaryException, EvxDictionaryItemException);

// ---- Constants ---------------------------------------------------------------
// Default name of every storage sub-engine kind.
inline constexpr const char* vxDefaultEngineName = "vx1xDefault";
// Field number of a key field that describes the field owning it.
constexpr int32_t vxOwningFieldNumber = INT32_MIN;
// Header signatures of the two table file formats.
inline constexpr const char* vxHeaderSignature1 = "VX!1";
inline constexpr const char* vxHeaderSignature2 = "VX!2";
constexpr int32_t vxCurrentLayoutVersion = 3;
// Engine versions of a stream's receiver: from 20000 the bodies of the
// current generation (below it the older forms); from 20400 an index whose
// keys with nulls may repeat.
constexpr int32_t vxEngineVersionCurrentBodies = 20000;
constexpr int32_t vxEngineVersionNullDuplicates = 20400;
constexpr int32_t vxMaxIndexCount = 256;

// Where default values and validations apply (server bit 0, client bit 1).
using TvxApplyAt = uint8_t;
constexpr TvxApplyAt vxApplyAtServer = 1;
constexpr TvxApplyAt vxApplyAtClient = 2;

// How a key field orders and filters nulls.
enum TvxNullBehaviour : uint8_t { nbTop, nbBottom, nbAsAscend, nbFilterNull, nbFilterNonNull };
extern const char* const vxNullBehaviourNames[5];  // "nbTop" ...
bool vxNullBehaviourFromName(std::string_view name, TvxNullBehaviour& value);

// Index duplicates modes.
constexpr uint8_t vxDupNone = 0;         // no two equal keys
constexpr uint8_t vxDupNullsOnly = 1;    // keys holding a null may repeat
constexpr uint8_t vxDupAllowed = 2;      // equal keys allowed

using TvxByteArray = std::vector<uint8_t>;

class TvxDictionaryItem;
class TvxLocalizedDictionaryItem;
class TvxBaseTableDescriptor;
class TvxNestedTableDescriptor;
class TvxDataDictionary;
class TvxTablesDescriptor;
class TvxCustomDescsDescriptor;
class TvxBaseCustomDescriptor;
class TvxFieldsDescriptor;
class TvxFieldDescriptor;
class TvxFilesDescriptor;
class TvxFileDescriptor;
class TvxLocaleDescriptor;
class TvxBaseStreamDescriptor;
class TvxBaseRecordDescriptor;
class TvxHeapRecordDescriptor;
class TvxBaseHeapDescriptor;
class TvxBaseBlockHeapDescriptor;
class TvxBaseRecordCompressionDescriptor;
class TvxBaseBlobDescriptor;
class TvxBaseAutoIncDescriptor;
class TvxBaseIndicesDescriptor;
class TvxMainIndicesDescriptor;
class TvxIndexDescriptor;
class TvxBaseKeyDescriptor;
class TvxCompKeyDescriptor;
class TvxKeyFieldDescriptor;
class TvxBaseDefaultValueDescriptor;
class TvxBaseFieldValidationDescriptor;
class TvxFieldValidationsDescriptor;
class TvxFieldsValidationsDescriptor;

// Engine classes that descriptors keep once their lookup has found them
// (the virtual constructors of vxsdDefaultValueEngine and
// vxsdValidationEngine).
class TvxAbstractCursor;
class TvxBaseDefaultValueEngine;
class TvxFieldsValidationsEngine;
using TvxDefaultValueEngineFactory = TvxBaseDefaultValueEngine* (*)(TvxBaseDefaultValueDescriptor*, TvxAbstractCursor*);
using TvxFieldsValidationsEngineFactory = TvxFieldsValidationsEngine* (*)(TvxFieldsDescriptor*,
                                                                          TvxFieldsValidationsDescriptor*, int32_t,
                                                                          TvxAbstractCursor*);

// ---- Class references --------------------------------------------------------
// A class reference of a dictionary item class: its class-info record and the
// factory that stands for its virtual constructor. Class references compare
// by address; TvxItemClass<...>::Of<TvxFoo>() is the one reference of TvxFoo.
class TvxItemClassBase {
 public:
  explicit TvxItemClassBase(const TvxClassInfo& info) : info_(&info) {}
  const TvxClassInfo& Info() const { return *info_; }
  const char* Name() const { return info_->Name; }
  bool InheritsFrom(const TvxClassInfo& cls) const { return info_->InheritsFrom(cls); }

 private:
  const TvxClassInfo* info_;
};

template <class TBase, class... TArgs>
class TvxItemClass : public TvxItemClassBase {
 public:
  using TFactory = TBase* (*)(TArgs...);
  TvxItemClass(const TvxClassInfo& info, TFactory factory) : TvxItemClassBase(info), factory_(factory) {}

  // Creates an instance through the class's constructor (the caller owns it).
  // An abstract class raises 9986.
  TBase* Create(TArgs... args) const;

  template <class D>
  static const TvxItemClass* Of() {
    constexpr bool concrete = !std::is_abstract_v<D> && std::is_constructible_v<D, TArgs...>;
    static const TvxItemClass cls(D::ClassInfo(), concrete ? &Make<D> : nullptr);
    return &cls;
  }

 private:
  template <class D>
  static TBase* Make(TArgs... args);
  TFactory factory_;
};

// Declares the family registry of a family root class (the engine's class
// registry, TvxBaseRegisterableDescriptor, whose lines hold the classes'
// references) and its lookup; every class of the family shares it.
#define VX_ITEM_FAMILY()                                                         \
  VX_REGISTRY_FAMILY(const TClass*)                                              \
 public:                                                                         \
  /* The class registered under `name` in this family, null when none. */     \
  static const TClass* FindClassByName(std::string_view name) {                  \
    const auto* entry = FindDescriptorClass<ThisFamily>(name);                   \
    return entry ? entry->Create : nullptr;                                      \
  }                                                                              \
                                                                                 \
 private:

// Makes a class raise its family's exception from the shared item code.
#define VX_ITEM_EXCEPTION(Exc)                                                   \
 protected:                                                                      \
  [[noreturn]] void diRaise(int32_t code, const std::string* text) const override { \
    if (text && code == 0) throw Exc::CreateMsg(*text);                          \
    if (text) throw Exc::CreateCodeMsg(code, *text);                             \
    throw Exc::CreateCode(code);                                                 \
  }                                                                              \
                                                                                 \
 private:

// ---- Interfaces ----------------------------------------------------------------
// {22C74F57-1E70-4394-A776-76959D001C2E}
inline constexpr TvxGuid IID_IvxFieldTypeInfo{0x22C74F57, 0x1E70, 0x4394, {0xA7, 0x76, 0x76, 0x95, 0x9D, 0x00, 0x1C, 0x2E}};
// {0DFE58F9-F822-4AD6-9D2D-599615D8A86C}
inline constexpr TvxGuid IID_IvxFieldsSource{0x0DFE58F9, 0xF822, 0x4AD6, {0x9D, 0x2D, 0x59, 0x96, 0x15, 0xD8, 0xA8, 0x6C}};

// A value's field type, units, decimals and locale.
class IvxFieldTypeInfo : public IvxUnknown {
 public:
  virtual TvxFieldType GetFieldType() const = 0;
  virtual int32_t GetUnits() const = 0;
  virtual int32_t GetDecimals() const = 0;
  virtual TvxLocaleDescriptor* GetLocaleDescriptor() = 0;

 protected:
  ~IvxFieldTypeInfo() = default;
};

class TvxAbstractCursor;

// The fields of a record from any source (fields descriptor, cursor, key
// engine), as filters, key, default-value and validation engines read them.
class IvxFieldsSource : public IvxUnknown {
 public:
  // False for an index out of range; else the type, the size (units; for a
  // short string its current length), the null flag and the field's bytes
  // (for a short string the first character). `name` is not used by every
  // source.
  virtual bool GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type,
                            int32_t& size, bool& isNull, const uint8_t*& data) = 0;
  // Null for a null record or field; 9999 for an index out of range.
  virtual void GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) = 0;
  virtual bool CanReadBlobs() = 0;
  virtual int32_t FieldIndexByName(std::string_view name) = 0;
  virtual int32_t FieldCount() = 0;
  virtual IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) = 0;
  // The cursor behind the source, null for other sources.
  virtual TvxAbstractCursor* GetCursor() = 0;
  // Bytes in front of the first field in the records handed over.
  virtual int32_t GetDataOffset() = 0;

 protected:
  ~IvxFieldsSource() = default;
};

// =============================================================================
// TvxDictionaryItem: base of every node of the tree.
// =============================================================================
class TvxDictionaryItem : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TvxDictionaryItem, TvxBaseRegisterableDescriptor)
 public:
  // Callback of ForEachDependent; an answer of 1 stops the walk.
  using TvxDependentProc = int (*)(void* context, TvxDictionaryItem* item, void* data);

  // Stores the owner, takes an identifier from the dictionary above it (0
  // when none) and joins the owner's children.
  explicit TvxDictionaryItem(TvxDictionaryItem* owner);
  // Leaves the owner's children and unregisters the constraint name.
  ~TvxDictionaryItem() override;
  TvxDictionaryItem(const TvxDictionaryItem&) = delete;
  TvxDictionaryItem& operator=(const TvxDictionaryItem&) = delete;

  TvxDictionaryItem* GetOwner() const { return owner_; }
  int ChildCount() const { return static_cast<int>(children_.size()); }
  TvxDictionaryItem* GetChild(int i) const { return children_[static_cast<size_t>(i)]; }

  // Free-form strings stored with the item (kept as given; not compared).
  std::vector<std::string>& CustomStrings() { return customStrings_; }
  const std::vector<std::string>& CustomStrings() const { return customStrings_; }

  int32_t GetIdentifier() const { return identifier_; }
  // For readers: the identifier stored in a stream.
  void SetIdentifier(int32_t id) { identifier_ = id; }
  const std::string& GetConstraintName() const { return constraintName_; }
  // A non-empty name must be a valid identifier (10068) and unique within
  // the table level (10009); the same name (with case) changes nothing.
  void SetConstraintName(std::string_view name);
  bool GetCacheActive() const { return cacheActive_; }
  // The dictionary above this item (or this item), null when none.
  TvxDataDictionary* FindDictionary() const;

  // ---- virtual operations, in the engine's order ----
  // Copies `source`, which must have exactly this item's class, keeping this
  // item's identifier; other sources raise.
  virtual void Assign(const TvxDictionaryItem& source);
  // Asks the dictionary above (if any) to accept a change; 15500 when read-only.
  virtual void Changed();
  virtual void ActivateCache();
  virtual void DeactivateCache();
  virtual void AddChild(TvxDictionaryItem* item);
  virtual void RemoveChild(TvxDictionaryItem* item);
  virtual void RegisterConstraintName(TvxDictionaryItem* item, std::string_view name);
  virtual void UnregisterConstraintName(TvxDictionaryItem* item, std::string_view name);
  // Renumbering notices (see the renumbering rule); no operation here.
  virtual void FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {}
  virtual void FileNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {}
  virtual void IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) {}
  // This item when it is of `cls`, else the answer of the item above; members
  // answer for their families (also when absent: true with null).
  virtual bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker);
  virtual void CheckValid() {}
  // True when both describe the same thing (see each class).
  virtual bool IsEqual(const TvxDictionaryItem& other) const;
  virtual bool IsDependentOn(const TvxDictionaryItem& item) const { return false; }
  // Writes the item header and this class's body for a receiver of engine
  // version `engineVersion`; a descriptor that receiver cannot hold raises
  // 12039. Overrides write their parent's part first.
  virtual void Write(TvxWriter& writer, int32_t engineVersion) const;
  // Reads an item header and body into this existing item (members are
  // rebuilt with the classes the stream names); an unknown body version
  // raises 15498, an unknown class 15499. While a copy is in progress the
  // stored identifier is discarded.
  virtual void Read(TvxReader& reader);

  // ---- related items ----
  // The nearest owner (not this item) of `cls`.
  bool FindAncestor(const TvxClassInfo& cls, TvxDictionaryItem*& item) const;
  // The same, or 8712 "No Parent of type %s could be found".
  TvxDictionaryItem* GetAncestor(const TvxClassInfo& cls) const;
  // FindRelated, or 8712 "No related Descriptor of type %s could be found".
  TvxDictionaryItem* GetRelated(const TvxClassInfo& cls);
  // FindRelated for T, null unless the answer is a T.
  template <class T>
  T* Related() {
    TvxDictionaryItem* item = nullptr;
    if (!FindRelated(T::ClassInfo(), item, this) || !item || !item->InheritsFrom(T::ClassInfo())) return nullptr;
    return static_cast<T*>(item);
  }
  template <class T>
  T* Ancestor() const {
    TvxDictionaryItem* item = nullptr;
    return FindAncestor(T::ClassInfo(), item) ? static_cast<T*>(item) : nullptr;
  }
  // Visits the children (depth first with `recursive`); calls `proc` for each
  // that IsDependentOn(target); answers 1 when a callback stopped the walk.
  int ForEachDependent(const TvxDictionaryItem& target, TvxDependentProc proc, void* context, void* data,
                       bool recursive);

  // Raises this item's family exception.
  [[noreturn]] void diError(int32_t code) const {
    diRaise(code, nullptr);
    __builtin_unreachable();
  }
  [[noreturn]] void diErrorMsg(int32_t code, const std::string& text) const {
    diRaise(code, &text);
    __builtin_unreachable();
  }
  [[noreturn]] void diErrorFmt(int32_t code, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  // Copies in progress on the calling thread (item Assign); while above 0
  // readers discard stored identifiers.
  static int CopyInProgress();

  // The class reference the item was created through (null for an item
  // created directly; the family registry knows the registered classes).
  const TvxItemClassBase* GetItemClass() const { return classRef_; }

 protected:
  [[noreturn]] virtual void diRaise(int32_t code, const std::string* text) const;
  // Runs once the most derived constructor has finished (creation through a
  // class reference); a raise frees the new item.
  virtual void diAfterConstruction() {}
  // Both absent or both present and equal.
  static bool diSame(const TvxDictionaryItem* a, const TvxDictionaryItem* b);

  // RAII: raises the per-thread copy counter.
  class TvxCopyScope {
   public:
    TvxCopyScope();
    ~TvxCopyScope();
    TvxCopyScope(const TvxCopyScope&) = delete;
    TvxCopyScope& operator=(const TvxCopyScope&) = delete;
  };

 private:
  template <class, class...>
  friend class TvxItemClass;
  friend class TvxDataDictionary;

  TvxDictionaryItem* owner_;
  const TvxItemClassBase* classRef_ = nullptr;  // set when created through a class reference
  std::vector<TvxDictionaryItem*> children_;
  std::vector<std::string> customStrings_;
  int32_t identifier_ = 0;
  std::string constraintName_;
  bool cacheActive_ = false;
};

// =============================================================================
// TvxLocalizedDictionaryItem: a node with an optional locale of its own.
// =============================================================================
class TvxLocalizedDictionaryItem : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxLocalizedDictionaryItem, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxLocaleizedDictionaryItemException)
 public:
  explicit TvxLocalizedDictionaryItem(TvxDictionaryItem* owner);
  ~TvxLocalizedDictionaryItem() override;

  // Replaces the own locale descriptor with a new one of `cls` (null: the
  // default class). Answers it.
  TvxLocaleDescriptor* AddLocaleDescriptor(const TvxItemClass<TvxLocaleDescriptor, TvxDictionaryItem*>* cls = nullptr);
  void RemoveLocaleDescriptor();
  TvxLocaleDescriptor* GetOwnLocaleDescriptor() const { return locale_.get(); }
  // The effective locale: cached while the cache is active; else the own
  // one, else the inherited one.
  virtual TvxLocaleDescriptor* GetLocaleDescriptor();
  // The effective locale of the nearest localized item above.
  virtual TvxLocaleDescriptor* GetInheritedLocaleDescriptor();
  // The code page of stored 8-bit text (0 without a locale).
  uint16_t GetStorageCodePage();
  // Replaces the own locale descriptor by a copy of `source`'s (or none).
  void ldiCopyLocale(const TvxLocalizedDictionaryItem& source);

  void ActivateCache() override;
  bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;

  static constexpr int32_t kLocaleBlockVersion = 1;
  // The locale block (below 20000: 12039): version, whether an own locale
  // follows, its class and body. Bodies place it where their format says.
  virtual void WriteLocale(TvxWriter& writer, int32_t engineVersion) const;
  // Reads a locale block: the own locale is removed, or replaced by (or,
  // when it has the class named, read into) the one the block carries.
  virtual void ReadLocale(TvxReader& reader);

 protected:
  // Frees the own locale without Changed (destruction and resets).
  void ldiFreeLocale() { locale_.reset(); }

 private:
  std::unique_ptr<TvxLocaleDescriptor> locale_;
  TvxLocaleDescriptor* cachedLocale_ = nullptr;
  uint16_t cachedCodePage_ = 0;
};

// =============================================================================
// Storage descriptors (files, stream, record, heap, BLOB, auto-increment).
// =============================================================================
class TvxFileDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxFileDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFileDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFileDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxFileDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxFileDescriptor(TvxDictionaryItem* owner, std::string_view extension);

  const std::string& GetExtension() const { return extension_; }
  const std::string& GetDescription() const { return description_; }
  void SetDescription(std::string_view text);
  uint8_t GetBlockSize() const { return blockSize_; }
  // Block-size code 0..4 (4 to 64 KB); other codes raise 10004.
  void SetBlockSize(uint8_t code);
  int32_t GetBlockSizeBytes() const;
  // 4096, 8192, 16384, 32768 or 65536; else 10004 "%d is not a valid BlockSize".
  void SetBlockSizeBytes(int32_t bytes);
  // The owning dictionary's size of the code (8712 without a dictionary).
  int32_t GetBlockSizeFromDictionary() const;
  int32_t GetInitialSize() const { return initialSize_; }
  void SetInitialSize(int32_t blocks);
  int32_t GetGrowthSize() const { return growthSize_; }
  void SetGrowthSize(int32_t blocks);
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t n) { number_ = n; }

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  friend class TvxFilesDescriptor;
  std::string extension_;
  std::string description_;
  uint8_t blockSize_ = 0;
  int32_t initialSize_ = 4;
  int32_t growthSize_ = 1;
  int32_t number_ = 0;
};

class TvxFilesDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxFilesDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFilesDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFilesDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxFilesDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxFilesDescriptor(TvxDictionaryItem* dictionary);
  ~TvxFilesDescriptor() override;

  // Appends a file; the first file's extension must be empty, later ones
  // valid identifiers (10042), all unique (10009).
  TvxFileDescriptor* AddFile(std::string_view extension, uint8_t blockSize, const TvxFileDescriptor::TClass* cls = nullptr,
                             std::string_view description = {});
  int IndexOfExtension(std::string_view extension) const;
  int Count() const { return static_cast<int>(files_.size()); }
  TvxFileDescriptor* GetFile(int i) const { return files_[static_cast<size_t>(i)].get(); }
  // Frees all files; with notify, announces each removal to the listeners
  // (check mode first: a listener may refuse).
  virtual void Clear(bool notify);

  void RegisterListener(TvxDictionaryItem* item);
  void UnregisterListener(TvxDictionaryItem* item);
  void NotifyFileChange(bool checkOnly, int32_t oldNumber, int32_t newNumber);

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

  // For readers: appends a file created elsewhere, numbered with its position.
  void fdsAppend(std::unique_ptr<TvxFileDescriptor> file);

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::vector<TvxDictionaryItem*> listeners_;
  std::vector<std::unique_ptr<TvxFileDescriptor>> files_;
};

class TvxBaseStreamDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseStreamDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseStreamDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseStreamDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseStreamDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxBaseStreamDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  const std::string& GetSectionName() const { return sectionName_; }
  const std::string& GetStreamEngine() const { return engine_; }
  void SetStreamEngine(std::string_view name);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string engine_ = vxDefaultEngineName;
  std::string sectionName_;
};

// Shared part of the record, BLOB and auto-increment descriptors: a file
// number (a file listener) and an engine name.
//
// (A C++ helper base only: in the engine's class tree the three derive from
// TvxDictionaryItem directly, as their class-info records say.)
class TvxFileBoundDescriptor : public TvxDictionaryItem {
 public:
  TvxFileBoundDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  ~TvxFileBoundDescriptor() override;
  const std::string& GetSectionName() const { return sectionName_; }
  int32_t GetFileNumber() const { return fileNumber_; }
  // A number outside a reachable files descriptor raises 9999 "Invalid file number: %d".
  void SetFileNumber(int32_t n);
  const std::string& GetEngineName() const { return engine_; }
  void SetEngineName(std::string_view name);
  void FileNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  // For readers: the stored file number, taken as it stands (the files may
  // not have been read yet; the check comes later).
  void fbdSetStoredFileNumber(int32_t n) { fileNumber_ = n; }

 protected:
  // The text of the 15502 refusal ("... still referenced by a record engine").
  virtual const char* fbdRefusalText() const = 0;
  void fbdCheckFileNumber(int32_t n) const;

 private:
  std::string sectionName_;
  int32_t fileNumber_ = 0;
  std::string engine_ = vxDefaultEngineName;
  TvxFilesDescriptor* listeningTo_ = nullptr;
};

class TvxBaseRecordDescriptor : public TvxFileBoundDescriptor {
  VX_CLASS_INFO(TvxBaseRecordDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseRecordDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseRecordDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseRecordDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxBaseRecordDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  const std::string& GetRecordEngine() const { return GetEngineName(); }
  void SetRecordEngine(std::string_view name) { SetEngineName(name); }
  static constexpr int32_t kBodyVersion = 2;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  const char* fbdRefusalText() const override { return "Cannot remove file %d because it is still referenced by a record engine"; }
};

class TvxBaseBlockHeapDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseBlockHeapDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseBlockHeapDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseBlockHeapDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseBlockHeapDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseBlockHeapDescriptor(TvxDictionaryItem* owner);
  const std::string& GetBlockHeapEngine() const { return engine_; }
  void SetBlockHeapEngine(std::string_view name);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string engine_ = vxDefaultEngineName;
};

class TvxBaseHeapDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseHeapDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseHeapDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseHeapDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseHeapDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseHeapDescriptor(TvxDictionaryItem* owner);
  ~TvxBaseHeapDescriptor() override;
  const std::string& GetHeapEngine() const { return engine_; }
  void SetHeapEngine(std::string_view name);
  TvxBaseBlockHeapDescriptor* GetBlockHeapDescriptor() const { return blockHeap_.get(); }
  TvxBaseBlockHeapDescriptor* AddBlockHeapDescriptor(const TvxBaseBlockHeapDescriptor::TClass* cls = nullptr);
  void RemoveBlockHeapDescriptor();
  // Adds a missing block heap descriptor with the default class, then checks it.
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 2;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string engine_ = vxDefaultEngineName;
  std::unique_ptr<TvxBaseBlockHeapDescriptor> blockHeap_;
};

class TvxBaseRecordCompressionDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseRecordCompressionDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseRecordCompressionDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseRecordCompressionDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseRecordCompressionDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseRecordCompressionDescriptor(TvxDictionaryItem* owner);
  const std::string& GetCompressionEngine() const { return engine_; }
  void SetCompressionEngine(std::string_view name);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string engine_ = "Smart";
};

class TvxHeapRecordDescriptor : public TvxBaseRecordDescriptor {
  VX_CLASS_INFO(TvxHeapRecordDescriptor, TvxBaseRecordDescriptor)
  VX_ITEM_EXCEPTION(EvxHeapRecordDescriptorException)
 public:
  TvxHeapRecordDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  ~TvxHeapRecordDescriptor() override;
  TvxBaseHeapDescriptor* GetHeapDescriptor() const { return heap_.get(); }
  TvxBaseHeapDescriptor* AddHeapDescriptor(const TvxBaseHeapDescriptor::TClass* cls = nullptr);
  void RemoveHeapDescriptor();
  TvxBaseRecordCompressionDescriptor* GetRecordCompressionDescriptor() const { return compression_.get(); }
  TvxBaseRecordCompressionDescriptor* AddRecordCompressionDescriptor(
      const TvxBaseRecordCompressionDescriptor::TClass* cls = nullptr);
  void RemoveRecordCompressionDescriptor();
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kHeapBodyVersion = 3;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxBaseHeapDescriptor> heap_;
  std::unique_ptr<TvxBaseRecordCompressionDescriptor> compression_;
};

class TvxBaseBlobDescriptor : public TvxFileBoundDescriptor {
  VX_CLASS_INFO(TvxBaseBlobDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseBlobDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseBlobDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseBlobDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxBaseBlobDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  const std::string& GetBlobEngine() const { return GetEngineName(); }
  void SetBlobEngine(std::string_view name) { SetEngineName(name); }
  static constexpr int32_t kBodyVersion = 2;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  const char* fbdRefusalText() const override { return "Cannot remove file %d because it is still referenced by a blob engine"; }
};

class TvxHeapBlobDescriptor : public TvxBaseBlobDescriptor {
  VX_CLASS_INFO(TvxHeapBlobDescriptor, TvxBaseBlobDescriptor)
  VX_ITEM_EXCEPTION(EvxHeapBlobDescriptorException)
 public:
  TvxHeapBlobDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  ~TvxHeapBlobDescriptor() override;
  TvxBaseHeapDescriptor* GetHeapDescriptor() const { return heap_.get(); }
  TvxBaseHeapDescriptor* AddHeapDescriptor(const TvxBaseHeapDescriptor::TClass* cls = nullptr);
  void RemoveHeapDescriptor();
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kHeapBodyVersion = 2;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxBaseHeapDescriptor> heap_;
};

class TvxBaseAutoIncDescriptor : public TvxFileBoundDescriptor {
  VX_CLASS_INFO(TvxBaseAutoIncDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseAutoIncDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseAutoIncDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseAutoIncDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxBaseAutoIncDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  const std::string& GetAutoIncEngine() const { return GetEngineName(); }
  void SetAutoIncEngine(std::string_view name) { SetEngineName(name); }
  static constexpr int32_t kBodyVersion = 1;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  const char* fbdRefusalText() const override { return "Cannot remove file %d because it is still referenced by an autoinc engine"; }
};

class TvxAdvAutoIncDescriptor : public TvxBaseAutoIncDescriptor {
  VX_CLASS_INFO(TvxAdvAutoIncDescriptor, TvxBaseAutoIncDescriptor)
  VX_ITEM_EXCEPTION(EvxAdvAutoIncDescriptorException)
 public:
  TvxAdvAutoIncDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  int32_t GetSeed() const { return seed_; }
  void SetSeed(int32_t seed);
  int32_t GetIncrement() const { return step_; }
  void SetIncrement(int32_t step);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kAdvBodyVersion = 2;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t seed_ = 1;
  int32_t step_ = 1;
};

// =============================================================================
// Locale descriptor.
// =============================================================================
class TvxLocaleDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxLocaleDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxLocaleDescriptorException)
 public:
  using TClass = TvxItemClass<TvxLocaleDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxLocaleDescriptor;
  VX_ITEM_FAMILY()
 public:
  // The locale starts as the system default locale.
  explicit TvxLocaleDescriptor(TvxDictionaryItem* owner);

  uint32_t GetLocale() const { return locale_; }
  // 0 stays 0 (no locale); other ids are stored as the system converts them.
  void SetLocale(uint32_t id);
  bool GetIgnoreKanaType() const { return ignoreKanaType_; }
  void SetIgnoreKanaType(bool v);
  bool GetIgnoreNonSpace() const { return ignoreNonSpace_; }
  void SetIgnoreNonSpace(bool v);
  bool GetIgnoreSymbols() const { return ignoreSymbols_; }
  void SetIgnoreSymbols(bool v);
  bool GetIgnoreWidth() const { return ignoreWidth_; }
  void SetIgnoreWidth(bool v);
  bool GetStringSort() const { return stringSort_; }
  void SetStringSort(bool v);
  // String comparison flags of the five options.
  uint32_t GetCompareFlags() const;
  void SetCompareFlags(uint32_t flags);
  uint16_t GetCodePageOverride() const { return codePageOverride_; }
  void SetCodePageOverride(uint16_t cp);
  // The locale's default ANSI code page; 0 without a locale.
  uint16_t GetLocaleCodePage() const;
  // The override when set, else the locale's code page.
  uint16_t GetStorageCodePage() const;

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

  static constexpr uint32_t kIgnoreKanaType = 0x10000;
  static constexpr uint32_t kIgnoreNonSpace = 2;
  static constexpr uint32_t kIgnoreSymbols = 4;
  static constexpr uint32_t kIgnoreWidth = 0x20000;
  static constexpr uint32_t kStringSort = 0x1000;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  uint32_t locale_ = 0;
  bool ignoreKanaType_ = false;
  bool ignoreNonSpace_ = false;
  bool ignoreSymbols_ = false;
  bool ignoreWidth_ = false;
  bool stringSort_ = false;
  uint16_t codePageOverride_ = 0;
};

// =============================================================================
// Keys and indices.
// =============================================================================
class TvxKeyFieldDescriptor : public TvxLocalizedDictionaryItem {
  VX_CLASS_INFO(TvxKeyFieldDescriptor, TvxLocalizedDictionaryItem)
  VX_ITEM_EXCEPTION(EvxKeyFieldDescriptorException)
 public:
  using TClass = TvxItemClass<TvxKeyFieldDescriptor, TvxDictionaryItem*, int32_t>;
  using ThisFamily = TvxKeyFieldDescriptor;
  VX_ITEM_FAMILY()
 public:
  // Registers as a field listener unless the number is vxOwningFieldNumber.
  TvxKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber);
  ~TvxKeyFieldDescriptor() override;

  int32_t GetFieldNumber() const { return fieldNumber_; }
  const std::string& GetDescription() const { return description_; }
  void SetDescription(std::string_view text);
  const std::string& GetKeyFieldEngine() const { return engine_; }
  void SetKeyFieldEngine(std::string_view name);
  bool GetAscending() const { return ascending_; }
  void SetAscending(bool v);
  int32_t GetOverrideLengthBytes() const { return overrideBytes_; }
  void SetOverrideLengthBytes(int32_t n);
  int32_t GetOverrideLengthChars() const { return overrideChars_; }
  void SetOverrideLengthChars(int32_t n);
  TvxNullBehaviour GetNullBehaviour() const { return nullBehaviour_; }
  void SetNullBehaviour(TvxNullBehaviour v);

  // The record field the key field takes (for vxOwningFieldNumber the field
  // owning this key field); null when none.
  TvxFieldDescriptor* GetField();
  // The number lies within the table's fields.
  virtual bool FitsFields(TvxBaseTableDescriptor& table);
  // Nulls can reach the key: not nbFilterNull, and the field is missing or optional.
  virtual bool IsNullable();
  // Characters of a string key field (0 for other types).
  int32_t GetKeyCharLength();
  // Bytes the key field occupies in a key.
  int32_t GetKeyFieldLength();

  TvxLocaleDescriptor* GetInheritedLocaleDescriptor() override;
  void FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 2;

  // For readers: the number given at creation.
  void kfdSetFieldNumber(int32_t n) { fieldNumber_ = n; }

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  void kfdKeyChanged();

 private:
  int32_t fieldNumber_;
  std::string description_;
  std::string engine_;
  bool ascending_ = true;
  int32_t overrideBytes_ = 0;
  int32_t overrideChars_ = 0;
  TvxNullBehaviour nullBehaviour_ = nbTop;
  TvxFieldsDescriptor* listeningTo_ = nullptr;
};

class TvxTextKeyFieldDescriptor : public TvxKeyFieldDescriptor {
  VX_CLASS_INFO(TvxTextKeyFieldDescriptor, TvxKeyFieldDescriptor)
  VX_ITEM_EXCEPTION(EvxTextKeyFieldDescriptorException)
 public:
  TvxTextKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber);
  bool GetIgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool v);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kTextBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  bool ignoreCase_ = false;
};

// A text key field with a second stream form for engines below 20000.
class TvxExtTextKeyFieldDescriptor : public TvxTextKeyFieldDescriptor {
  VX_CLASS_INFO(TvxExtTextKeyFieldDescriptor, TvxTextKeyFieldDescriptor)
  VX_ITEM_EXCEPTION(EvxExtTextKeyFieldDescriptorException)
 public:
  TvxExtTextKeyFieldDescriptor(TvxDictionaryItem* owner, int32_t fieldNumber);
  static constexpr int32_t kExtBodyVersion = 2;
  // From 20000 a locale block; below, the locale id and its five flags.
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

class TvxBaseKeyDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseKeyDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseKeyDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseKeyDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseKeyDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseKeyDescriptor(TvxDictionaryItem* owner);
  ~TvxBaseKeyDescriptor() override;
  // The key fits the table (true here).
  virtual bool FitsTable(TvxBaseTableDescriptor& table) { return true; }
  virtual int32_t KeyLength() = 0;
  virtual bool MayHoldNulls() { return true; }
  // The key filter: records it rejects get no entry in the index; owned,
  // null when none. Not compared by IsEqual.
  TvxBaseFilterDescriptor* GetKeyFilter() const { return keyFilter_.get(); }
  // Replaces the key filter (Changed first); null removes it.
  void SetKeyFilter(std::unique_ptr<TvxBaseFilterDescriptor> filter);
  void RemoveKeyFilter() { SetKeyFilter(nullptr); }
  static constexpr int32_t kBodyVersion = 1;
  // From 20000: "BKD", the version and the key filter in its own stream
  // form (a filter that cannot be streamed raises its code, 12289); below
  // 20000 nothing (a key filter raises 12039).
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxBaseFilterDescriptor> keyFilter_;
};

class TvxRefKeyDescriptor : public TvxBaseKeyDescriptor {
  VX_CLASS_INFO(TvxRefKeyDescriptor, TvxBaseKeyDescriptor)
  VX_ITEM_EXCEPTION(EvxRefKeyDescriptorException)
 public:
  explicit TvxRefKeyDescriptor(TvxDictionaryItem* owner);
  int32_t KeyLength() override { return 8; }
  bool MayHoldNulls() override { return false; }
  static constexpr int32_t kRefBodyVersion = 1;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

class TvxCompKeyDescriptor : public TvxBaseKeyDescriptor {
  VX_CLASS_INFO(TvxCompKeyDescriptor, TvxBaseKeyDescriptor)
  VX_ITEM_EXCEPTION(EvxCompKeyDescriptorException)
 public:
  explicit TvxCompKeyDescriptor(TvxDictionaryItem* owner);
  ~TvxCompKeyDescriptor() override;

  TvxKeyFieldDescriptor* AddKeyField(int32_t fieldNumber, const TvxKeyFieldDescriptor::TClass* cls = nullptr);
  TvxKeyFieldDescriptor* InsertKeyField(int position, int32_t fieldNumber,
                                        const TvxKeyFieldDescriptor::TClass* cls = nullptr);
  void ClearKeyFields();
  int KeyFieldCount() const { return static_cast<int>(keyFields_.size()); }
  TvxKeyFieldDescriptor* GetKeyField(int position) const { return keyFields_[static_cast<size_t>(position)].get(); }
  virtual const TvxKeyFieldDescriptor::TClass* DefaultKeyFieldClass() const;

  // Sum of the key field lengths plus one null flag bit per key field.
  int32_t KeyLength() override;
  bool MayHoldNulls() override;
  bool FitsTable(TvxBaseTableDescriptor& table) override;
  void ActivateCache() override;
  void DeactivateCache() override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kCompBodyVersion = 1;

  // Drops the cached key length (a key field changed).
  void ckdKeyChanged() { cachedKeyLength_ = -1; }

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  virtual int32_t ckdNullFlagBytes() const { return (KeyFieldCount() + 7) / 8; }

 private:
  int32_t ckdComputeKeyLength();
  int32_t cachedKeyLength_ = -1;
  std::vector<std::unique_ptr<TvxKeyFieldDescriptor>> keyFields_;
};

class TvxNoNullCompKeyDescriptor : public TvxCompKeyDescriptor {
  VX_CLASS_INFO(TvxNoNullCompKeyDescriptor, TvxCompKeyDescriptor)
  VX_ITEM_EXCEPTION(EvxNoNullCompKeyDescriptorException)
 public:
  explicit TvxNoNullCompKeyDescriptor(TvxDictionaryItem* owner);
  // Every key field's field must be required (10004).
  void CheckValid() override;
  static constexpr int32_t kNoNullBodyVersion = 1;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  int32_t ckdNullFlagBytes() const override { return 0; }
};

class TvxIndexDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxIndexDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxIndexDescriptorException)
 public:
  using TClass = TvxItemClass<TvxIndexDescriptor, TvxDictionaryItem*, const TvxBaseKeyDescriptor::TClass*, int32_t,
                              std::string_view>;
  using ThisFamily = TvxIndexDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10022; the key (default: composite) is created
  // and owned by the index; registers as a file listener.
  TvxIndexDescriptor(TvxDictionaryItem* owner, const TvxBaseKeyDescriptor::TClass* keyClass, int32_t fileNumber,
                     std::string_view name);
  ~TvxIndexDescriptor() override;
  // Creation through `cls` followed by the number.
  static TvxIndexDescriptor* CreateNumbered(const TClass* cls, TvxDictionaryItem* owner, int32_t number,
                                            const TvxBaseKeyDescriptor::TClass* keyClass, int32_t fileNumber,
                                            std::string_view name);

  const std::string& GetName() const { return name_; }
  const std::string& GetIndexEngine() const { return engine_; }
  void SetIndexEngine(std::string_view name);
  const std::string& GetDescription() const { return description_; }
  void SetDescription(std::string_view text);
  int32_t GetFileNumber() const { return fileNumber_; }
  TvxBaseKeyDescriptor* GetKeyDescriptor() const { return key_.get(); }
  uint8_t GetDuplicatesMode() const { return dupMode_; }
  void SetDuplicatesMode(uint8_t mode);
  bool GetDuplicates() const { return dupMode_ == vxDupAllowed; }
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t n) { number_ = n; }
  // The descriptor of its file, null when there is none.
  TvxFileDescriptor* GetFileDescriptor();
  // Its file lies within the table's files and its key fits the table.
  virtual bool FitsTable(TvxBaseTableDescriptor& table);

  void FileNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;         // duplicates as a Boolean
  static constexpr int32_t kBodyVersionDupMode = 2;  // duplicates mode 1
  // The index definition message: index class, key class, number, name,
  // file number, then the body for the engine's own version.
  void WriteWithClassNames(TvxWriter& writer) const;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:

 private:
  std::string name_;
  std::string engine_ = vxDefaultEngineName;
  std::string description_;
  int32_t fileNumber_;
  std::unique_ptr<TvxBaseKeyDescriptor> key_;
  friend class TvxBaseIndicesDescriptor;
  uint8_t dupMode_ = vxDupNone;
  int32_t number_ = 0;
  TvxFilesDescriptor* listeningTo_ = nullptr;
};

class TvxBaseIndicesDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseIndicesDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseIndicesDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseIndicesDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseIndicesDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxBaseIndicesDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  ~TvxBaseIndicesDescriptor() override;

  const std::string& GetSectionName() const { return sectionName_; }
  const std::string& GetIndexEngine() const { return engine_; }
  void SetIndexEngine(std::string_view name);
  int Count() const { return static_cast<int>(indices_.size()); }
  TvxIndexDescriptor* GetIndex(int i) const { return indices_[static_cast<size_t>(i)].get(); }

  virtual const TvxBaseKeyDescriptor::TClass* DefaultKeyClass() const;
  virtual const TvxIndexDescriptor::TClass* DefaultIndexClass() const;
  // Tells every listener; in apply mode the main descriptor also moves its default.
  virtual void NotifyIndexChange(bool checkOnly, int32_t oldNumber, int32_t newNumber);
  virtual void Clear(bool notify);
  // Invalid name 10022, used name 10027, file outside the files 9999.
  virtual TvxIndexDescriptor* AddIndex(std::string_view name, int32_t fileNumber,
                                       const TvxIndexDescriptor::TClass* indexClass,
                                       const TvxBaseKeyDescriptor::TClass* keyClass, std::string_view description,
                                       uint8_t duplicatesMode);
  virtual TvxIndexDescriptor* AddIndexFlag(std::string_view name, int32_t fileNumber,
                                           const TvxIndexDescriptor::TClass* indexClass,
                                           const TvxBaseKeyDescriptor::TClass* keyClass, std::string_view description,
                                           bool duplicates);
  // Adds a copy of an index of any dictionary (with an identifier of its own).
  TvxIndexDescriptor* AddIndexCopy(const TvxIndexDescriptor& source);
  void RemoveIndex(int position);
  void RemoveIndexByName(std::string_view name);
  TvxIndexDescriptor* GetIndexDescriptorByName(std::string_view name) const;
  int GetIndexFromName(std::string_view name) const;

  void RegisterListener(TvxDictionaryItem* item);
  void UnregisterListener(TvxDictionaryItem* item);

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

  // For readers: appends an index created elsewhere (numbered, no notice).
  void bidAppend(std::unique_ptr<TvxIndexDescriptor> index);

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  // Frees all indices without Changed or notices (destruction, copies).
  void bidFreeAll();

 private:
  std::string sectionName_;
  std::string engine_ = vxDefaultEngineName;
  std::vector<TvxDictionaryItem*> listeners_;
  std::vector<std::unique_ptr<TvxIndexDescriptor>> indices_;
};

class TvxMainIndicesDescriptor : public TvxBaseIndicesDescriptor {
  VX_CLASS_INFO(TvxMainIndicesDescriptor, TvxBaseIndicesDescriptor)
  VX_ITEM_EXCEPTION(EvxMainIndicesDescriptorException)
  using ThisFamily = TvxMainIndicesDescriptor;
  VX_ITEM_FAMILY()
 public:
  TvxMainIndicesDescriptor(TvxDictionaryItem* owner, std::string_view sectionName);
  int32_t GetDefaultIndex() const { return defaultIndex_; }
  // No indices: -1; negative: 0; above the last: 9999 "Invalid default index number: %d".
  void SetDefaultIndex(int32_t number);
  void NotifyIndexChange(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  void Clear(bool notify) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kMainBodyVersion = 1;

  // For readers: the stored default, taken as it stands.
  void midSetStoredDefault(int32_t n) { defaultIndex_ = n; }

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t defaultIndex_ = -1;
};

// =============================================================================
// Default values.
// =============================================================================
class TvxBaseDefaultValueDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseDefaultValueDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseDefaultValueDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseDefaultValueDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseDefaultValueDescriptor;
  VX_ITEM_FAMILY()
 public:
  // Applies on insert, on both sides. A BLOB field refuses it (10001).
  explicit TvxBaseDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  // Field types the class cannot serve (bit = type ordinal).
  virtual TvxFieldTypeSet UnsupportedTypes() const { return vxBlobFieldTypes; }

  TvxApplyAt GetApplyAt() const { return applyAt_; }
  void SetApplyAt(TvxApplyAt at);
  bool GetApplyOnInsert() const { return applyOnInsert_; }
  void SetApplyOnInsert(bool v);
  bool GetApplyOnModify() const { return applyOnModify_; }
  void SetApplyOnModify(bool v);
  bool GetOverwrite() const { return overwrite_; }
  void SetOverwrite(bool v);
  // The field owning the default value (null when none).
  TvxFieldDescriptor* GetField() const;
  // The engine class found for this descriptor, kept by the engines' lookup
  // (neither stored nor copied); nullptr until then.
  TvxDefaultValueEngineFactory GetEngineClass() const { return __atomic_load_n(&engineClass_, __ATOMIC_ACQUIRE); }
  void SetEngineClass(TvxDefaultValueEngineFactory cls) const { __atomic_store_n(&engineClass_, cls, __ATOMIC_RELEASE); }

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  void diAfterConstruction() override;

 private:
  TvxApplyAt applyAt_ = vxApplyAtServer | vxApplyAtClient;
  bool applyOnInsert_ = true;
  bool applyOnModify_ = false;
  bool overwrite_ = false;
  mutable TvxDefaultValueEngineFactory engineClass_ = nullptr;
};

class TvxConstDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxConstDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
  VX_ITEM_EXCEPTION(EvxConstDefaultValueDescriptorException)
 public:
  // Copies the field's settings and makes a zeroed value of its length.
  explicit TvxConstDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  // The value in the field's stored form (length = the copied field length).
  const TvxByteArray& GetValue() const { return value_; }
  // For readers and callers that hold stored bytes: sets the value as given
  // (its length must be the copied field length, else 9986).
  void SetValue(const TvxByteArray& bytes);
  TvxFieldType GetFieldTypeCopy() const { return fieldType_; }
  uint16_t GetFieldCodePageCopy() const { return fieldCodePage_; }
  int32_t GetFieldUnitsCopy() const { return fieldUnits_; }
  int32_t GetFieldDecimalsCopy() const { return fieldDecimals_; }
  int32_t GetFieldLengthCopy() const { return fieldLength_; }
  // True when the copied settings equal the field's current ones.
  bool InLineWithField();
  // Brings the value in line with the field's current settings: the value
  // gets the field's length (zeroed) and, with `convert`, the old value
  // converted to the new settings (a failed conversion raises 10002).
  void SyncWithField(bool convert);
  // The value as a Variant (brought in line with conversion first).
  TvxVariant cdvGetAsVariant();
  // Stores `value` in the field's form (Empty and Null give zero bytes).
  void cdvSetAsVariant(const TvxVariant& value);

  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kConstBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  // Takes the field's current settings (the value follows them elsewhere).
  void cdvTakeFieldSettings();

 private:
  // A field that has read its body takes its settings into the value read
  // (the writer stores the value in line with the field).
  friend class TvxFieldDescriptor;
  TvxFieldType fieldType_ = vxtBoolean;
  uint16_t fieldCodePage_ = 0;
  int32_t fieldUnits_ = 0;
  int32_t fieldDecimals_ = 0;
  int32_t fieldLength_ = 0;
  TvxByteArray value_;
};

class TvxCurrentDateTimeDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxCurrentDateTimeDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
 public:
  explicit TvxCurrentDateTimeDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  TvxFieldTypeSet UnsupportedTypes() const override { return 0x7FFC7FFF; }
};

class TvxCurrentUserDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxCurrentUserDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
 public:
  explicit TvxCurrentUserDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  TvxFieldTypeSet UnsupportedTypes() const override { return 0x7C7FFFFF; }
};

class TvxAutoGuidDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxAutoGuidDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
 public:
  explicit TvxAutoGuidDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  TvxFieldTypeSet UnsupportedTypes() const override { return 0x77FFFFFF; }
};

class TvxEmptyDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxEmptyDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
 public:
  explicit TvxEmptyDefaultValueDescriptor(TvxDictionaryItem* ownerField);
  TvxFieldTypeSet UnsupportedTypes() const override { return 0x003F8000; }
};

// =============================================================================
// Validations.
// =============================================================================
class TvxBaseFieldValidationDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseFieldValidationDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseFieldValidationDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseFieldValidationDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseFieldValidationDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10068 before anything else; applies at the server.
  TvxBaseFieldValidationDescriptor(TvxDictionaryItem* owner, std::string_view name);
  const std::string& GetName() const { return name_; }
  virtual TvxApplyAt GetApplyAt() const { return applyAt_; }
  virtual void SetApplyAt(TvxApplyAt at);
  virtual TvxFieldTypeSet UnsupportedTypes() const { return vxBlobFieldTypes; }
  // The field owning the validation (null for table-level validations).
  TvxFieldDescriptor* GetField() const;

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  // The field type test of min/max and no-change validations (10001).
  void fvdCheckFieldType() const;

 private:
  std::string name_;
  TvxApplyAt applyAt_ = vxApplyAtServer;
};

// Base of the table-level validations.
class TvxBaseFieldsValidationDescriptor : public TvxBaseFieldValidationDescriptor {
  VX_CLASS_INFO(TvxBaseFieldsValidationDescriptor, TvxBaseFieldValidationDescriptor)
 public:
  TvxBaseFieldsValidationDescriptor(TvxDictionaryItem* owner, std::string_view name);
};

class TvxMinMaxValidationDescriptor : public TvxBaseFieldValidationDescriptor {
  VX_CLASS_INFO(TvxMinMaxValidationDescriptor, TvxBaseFieldValidationDescriptor)
  VX_ITEM_EXCEPTION(EvxMinMaxValidationDescriptorException)
 public:
  TvxMinMaxValidationDescriptor(TvxDictionaryItem* owner, std::string_view name);
  ~TvxMinMaxValidationDescriptor() override;
  // Minimum and maximum in the field's stored form; absent = no bound.
  const std::optional<TvxByteArray>& GetMinimum() const { return minimum_; }
  void SetMinimum(std::optional<TvxByteArray> value);
  const std::optional<TvxByteArray>& GetMaximum() const { return maximum_; }
  void SetMaximum(std::optional<TvxByteArray> value);
  TvxKeyFieldDescriptor* GetKeyField() const { return keyField_.get(); }
  // Replaces the key field (describing the owning field) with one of `cls`.
  TvxKeyFieldDescriptor* AddKeyField(const TvxKeyFieldDescriptor::TClass* cls = nullptr);
  void RemoveKeyField();
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kMinMaxBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::optional<TvxByteArray> minimum_;
  std::optional<TvxByteArray> maximum_;
  std::unique_ptr<TvxKeyFieldDescriptor> keyField_;
};

class TvxNoChangeValidationDescriptor : public TvxBaseFieldValidationDescriptor {
  VX_CLASS_INFO(TvxNoChangeValidationDescriptor, TvxBaseFieldValidationDescriptor)
  VX_ITEM_EXCEPTION(EvxNoChangeValidationDescriptorException)
 public:
  TvxNoChangeValidationDescriptor(TvxDictionaryItem* owner, std::string_view name);
  ~TvxNoChangeValidationDescriptor() override;
  TvxKeyFieldDescriptor* GetKeyField() const { return keyField_.get(); }
  TvxKeyFieldDescriptor* AddKeyField(const TvxKeyFieldDescriptor::TClass* cls = nullptr);
  void RemoveKeyField();
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kNoChangeBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxKeyFieldDescriptor> keyField_;
};

class TvxSqlCheckValidationDescriptor : public TvxBaseFieldsValidationDescriptor {
  VX_CLASS_INFO(TvxSqlCheckValidationDescriptor, TvxBaseFieldsValidationDescriptor)
  VX_ITEM_EXCEPTION(EvxSqlCheckValidationDescriptorException)
 public:
  TvxSqlCheckValidationDescriptor(TvxDictionaryItem* owner, std::string_view name);
  // Keeps only the server side.
  TvxApplyAt GetApplyAt() const override;
  void SetApplyAt(TvxApplyAt at) override;
  const std::u16string& GetExpression() const { return expression_; }
  void SetExpression(std::u16string_view text);
  const std::string& GetErrorMessage() const { return errorMessage_; }
  void SetErrorMessage(std::string_view text);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kSqlCheckBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::u16string expression_;
  std::string errorMessage_;
};

class TvxFieldValidationsDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxFieldValidationsDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFieldValidationsDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFieldValidationsDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxFieldValidationsDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxFieldValidationsDescriptor(TvxDictionaryItem* owner);
  ~TvxFieldValidationsDescriptor() override;
  // The class every entry must derive from (and the default class).
  virtual const TvxBaseFieldValidationDescriptor::TClass* ItemBaseClass() const;
  // Invalid name 10068, used name 10009, class outside ItemBaseClass 9986.
  // A null class stands for ItemBaseClass.
  TvxBaseFieldValidationDescriptor* AddValidation(std::string_view name,
                                                  const TvxBaseFieldValidationDescriptor::TClass* cls = nullptr);
  int IndexOfValidation(std::string_view name) const;
  void RemoveValidation(int position);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TvxBaseFieldValidationDescriptor* GetValidation(int i) const { return items_[static_cast<size_t>(i)].get(); }

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::vector<std::unique_ptr<TvxBaseFieldValidationDescriptor>> items_;
};

class TvxFieldsValidationsDescriptor : public TvxFieldValidationsDescriptor {
  VX_CLASS_INFO(TvxFieldsValidationsDescriptor, TvxFieldValidationsDescriptor)
 public:
  explicit TvxFieldsValidationsDescriptor(TvxDictionaryItem* owner);
  const TvxBaseFieldValidationDescriptor::TClass* ItemBaseClass() const override;
};

// =============================================================================
// Fields.
// =============================================================================
class TvxFieldDescriptor : public TvxLocalizedDictionaryItem, public IvxFieldTypeInfo {
  VX_CLASS_INFO(TvxFieldDescriptor, TvxLocalizedDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFieldDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFieldDescriptor, TvxDictionaryItem*, std::string_view, std::string_view, TvxFieldType,
                              int32_t, int32_t, bool>;
  using ThisFamily = TvxFieldDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10038; units, decimals and required are normalised.
  TvxFieldDescriptor(TvxDictionaryItem* owner, std::string_view name, std::string_view description, TvxFieldType type,
                     int32_t units, int32_t decimals, bool required);
  ~TvxFieldDescriptor() override;

  // Normalises units, decimals and required for `type`; out: the stored length.
  static void CalcLength(TvxFieldType type, int32_t& units, int32_t& decimals, bool& required, int32_t& length);

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

  const std::string& GetName() const { return name_; }
  // 10038 for an invalid name, 10009 for one that a field of the table has
  // (this one included), 8712 without a fields descriptor.
  void SetName(std::string_view name);
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t n) { number_ = n; }
  const std::string& GetDescription() const { return description_; }
  void SetDescription(std::string_view text);
  // Type, units, decimals and required are stored as given; UpdateLength
  // and the fields' CalcOffsets normalise them.
  void SetFieldType(TvxFieldType type);
  void SetUnits(int32_t units);
  void SetDecimals(int32_t decimals);
  bool GetRequired() const { return fdRequired; }
  void SetRequired(bool required);
  bool GetHidden() const { return hidden_; }
  void SetHidden(bool hidden);
  int32_t GetOffset() const { return fdOffset; }
  int32_t GetLength() const { return fdLength; }
  // For readers: the stored offset and length, taken as they stand.
  void fdSetStoredLayout(int32_t offset, int32_t length) {
    fdOffset = offset;
    fdLength = length;
  }
  // Normalises units, decimals, required and length again.
  void UpdateLength();

  // The field's value at `data` (null: Null) as a Variant.
  void DataToVariant(const void* data, TvxVariant& value);
  // Writes `value` into the field's bytes at `data`; Empty and Null give
  // zero bytes; a failed conversion leaves zero bytes and passes the error on.
  void VariantToData(void* data, const TvxVariant& value);

  TvxBaseDefaultValueDescriptor* GetDefaultValue() const { return default_.get(); }
  TvxBaseDefaultValueDescriptor* AddDefaultValue(const TvxBaseDefaultValueDescriptor::TClass* cls = nullptr);
  void RemoveDefaultValue();
  TvxFieldValidationsDescriptor* GetValidations() const { return validations_.get(); }
  TvxFieldValidationsDescriptor* AddValidations(const TvxFieldValidationsDescriptor::TClass* cls = nullptr);
  void RemoveValidations();

  // IvxFieldTypeInfo
  TvxFieldType GetFieldType() const override { return type_; }
  int32_t GetUnits() const override { return fdUnits; }
  int32_t GetDecimals() const override { return fdDecPl; }
  TvxLocaleDescriptor* GetLocaleDescriptor() override { return TvxLocalizedDictionaryItem::GetLocaleDescriptor(); }

  bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 3;

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  friend class TvxFieldsDescriptor;
  std::string name_;
  int32_t number_ = 0;
  std::string description_;
  TvxFieldType type_;
  int32_t fdUnits;
  int32_t fdDecPl;
  int32_t fdOffset = 0;
  int32_t fdLength = 0;
  std::unique_ptr<TvxBaseDefaultValueDescriptor> default_;
  std::unique_ptr<TvxFieldValidationsDescriptor> validations_;
  bool fdRequired;
  bool hidden_ = false;
};

class TvxFieldsDescriptor : public TvxDictionaryItem, public IvxFieldsSource {
  VX_CLASS_INFO(TvxFieldsDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFieldsDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFieldsDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxFieldsDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxFieldsDescriptor(TvxDictionaryItem* tableDescriptor);
  ~TvxFieldsDescriptor() override;

  // Appends a field (invalid name 10038, used name 10009) at the end of the
  // record; answers it.
  TvxFieldDescriptor* AddField(std::string_view name, std::string_view description, TvxFieldType type, int32_t units,
                               int32_t decimals, bool required, const TvxFieldDescriptor::TClass* cls = nullptr);
  // Removes a field unless a listener refuses (15502); out of range does nothing.
  void RemoveField(int index);
  virtual void Clear(bool notify);
  // Recomputes offsets and lengths from the fields (bitmap aligned to 4).
  void CalcOffsets();
  int Count() const { return static_cast<int>(fields_.size()); }
  TvxFieldDescriptor* GetField(int i) const { return fields_[static_cast<size_t>(i)].get(); }

  // Record layout.
  int32_t GetRecordLength();
  // The null bitmap offset (the length of the record's data part).
  int32_t GetLogicalRecordLength() const { return nullBitmapOffset_; }
  // The sum of all field lengths.
  int32_t GetLogicalLength() const { return logicalLength_; }
  int32_t GetNullBitmapOffset() const { return nullBitmapOffset_; }
  // For readers: the stored lengths, taken as they stand.
  void fdsSetStoredLayout(int32_t logicalLength, int32_t nullBitmapOffset) {
    logicalLength_ = logicalLength;
    nullBitmapOffset_ = nullBitmapOffset;
  }
  // Frees every field without Changed or notices (copies, resets, readers).
  void fdsFreeAll();

  TvxFieldsValidationsDescriptor* GetValidations() const { return validations_.get(); }
  TvxFieldsValidationsDescriptor* AddValidations(const TvxFieldValidationsDescriptor::TClass* cls = nullptr);
  void RemoveValidations();
  // The table validations engine class found for this table, kept by the
  // engines' lookup (neither stored nor copied); nullptr until then.
  TvxFieldsValidationsEngineFactory GetValidationsEngineClass() const {
    return __atomic_load_n(&validationsEngineClass_, __ATOMIC_ACQUIRE);
  }
  void SetValidationsEngineClass(TvxFieldsValidationsEngineFactory cls) const {
    __atomic_store_n(&validationsEngineClass_, cls, __ATOMIC_RELEASE);
  }

  int GetFieldFromName(std::string_view name) const;
  // Names with their descriptors, in field order.
  std::vector<std::pair<std::string, TvxFieldDescriptor*>> GetFieldNames() const;
  bool FindAutoIncField(int& index) const;
  bool FindRecRevField(int& index) const;
  // With a list: fills it with the BLOB field positions; answers whether any.
  bool GetBlobFields(std::vector<int>* list) const;
  // Same field count, and per position equal lengths and storage-compatible
  // types; `list` gets the BLOB fields passed.
  bool IsCompatibleWith(const TvxFieldsDescriptor& other, std::vector<int>* list) const;

  // Record operations (record = a buffer of GetRecordLength bytes).
  void InitRecord(void* record);
  // Bit (index mod 8) of byte (index div 8) of the null bitmap; inline, as
  // every expression over a record asks it per field and row.
  bool IsRecordFieldNull(int index, const void* record) const {
    if (static_cast<size_t>(static_cast<unsigned>(index)) >= fields_.size()) fdsRangeCheck(index);
    if (!record) return true;
    return ((static_cast<const uint8_t*>(record)[nullBitmapOffset_ + index / 8] >> (index % 8)) & 1u) != 0;
  }
  // Copies the field's bytes out when it is not null and `data` is given.
  void GetRecordField(int index, const void* record, void* data, bool& isNull) const;
  // With data: clears the null flag and copies the bytes in; without: null.
  void SetRecordField(int index, void* record, const void* data);
  void SetRecordFieldNull(int index, void* record, bool isNull);
  // The field's bytes; null for a null record or field.
  uint8_t* GetFieldData(int index, void* record) const;
  bool GetFieldDataPtr(int index, void* record, uint8_t*& data, int32_t& length, TvxFieldType& type) const;
  // Empty or Null sets the field null; any other value clears the flag and
  // is converted into the field.
  void SetRecordFieldAsVariant(void* record, int index, const TvxVariant& value);
  void SetRecordFieldAsVariantByName(void* record, std::string_view name, const TvxVariant& value);

  // IvxFieldsSource (not reference counted).
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  bool GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  void GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) override;
  bool CanReadBlobs() override { return false; }
  int32_t FieldIndexByName(std::string_view name) override { return GetFieldFromName(name); }
  int32_t FieldCount() override { return Count(); }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;
  TvxAbstractCursor* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override { return 0; }

  // Listeners of field renumbering.
  void RegisterListener(TvxDictionaryItem* item);
  void UnregisterListener(TvxDictionaryItem* item);
  void NotifyFieldChange(bool checkOnly, int32_t oldNumber, int32_t newNumber);

  void ActivateCache() override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 2;

  // For readers: appends a field created elsewhere, numbered with its position.
  void fdsAppend(std::unique_ptr<TvxFieldDescriptor> field);

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;
  void fdsRangeCheck(int index) const;
  // Null bitmap offset for a logical length under the owning dictionary's layout.
  int32_t fdsBitmapOffsetFor(int32_t logicalLength) const;

 private:
  std::unique_ptr<TvxFieldsValidationsDescriptor> validations_;
  mutable TvxFieldsValidationsEngineFactory validationsEngineClass_ = nullptr;
  int32_t logicalLength_ = 0;
  int32_t nullBitmapOffset_ = 0;
  int32_t cachedRecordLength_ = 0;
  std::vector<TvxDictionaryItem*> listeners_;
  std::vector<std::unique_ptr<TvxFieldDescriptor>> fields_;
};

// =============================================================================
// Table level: custom descriptors, nested tables, table descriptors.
// =============================================================================
class TvxBaseCustomDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseCustomDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseCustomDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseCustomDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxBaseCustomDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10068.
  TvxBaseCustomDescriptor(TvxDictionaryItem* owner, std::string_view name);
  const std::string& GetName() const { return name_; }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;

 private:
  std::string name_;
};

class TvxCustomDescsDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxCustomDescsDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxCustomDescsDescriptorException)
 public:
  using TClass = TvxItemClass<TvxCustomDescsDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxCustomDescsDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxCustomDescsDescriptor(TvxDictionaryItem* owner);
  ~TvxCustomDescsDescriptor() override;
  // Invalid name 10068, used name 10009.
  TvxBaseCustomDescriptor* AddCustom(std::string_view name, const TvxBaseCustomDescriptor::TClass* cls = nullptr);
  int IndexOfCustom(std::string_view name) const;
  void RemoveCustom(int position);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TvxBaseCustomDescriptor* GetCustom(int i) const { return items_[static_cast<size_t>(i)].get(); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

  // For readers: appends a custom descriptor created elsewhere.
  void cddAppend(std::unique_ptr<TvxBaseCustomDescriptor> item);
  // Frees all entries without Changed (destruction, resets).
  void cddFreeAll();

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::vector<std::unique_ptr<TvxBaseCustomDescriptor>> items_;
};

class TvxBaseTableDescriptor : public TvxLocalizedDictionaryItem {
  VX_CLASS_INFO(TvxBaseTableDescriptor, TvxLocalizedDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseTableDescriptorException)
 public:
  // Creates the fields descriptor, the custom descriptor list and the nested
  // tables list.
  explicit TvxBaseTableDescriptor(TvxDictionaryItem* owner);
  ~TvxBaseTableDescriptor() override;

  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fields_.get(); }
  TvxBaseBlobDescriptor* GetBlobDescriptor() const { return blob_.get(); }
  TvxBaseRecordDescriptor* GetRecordDescriptor() const { return record_.get(); }
  TvxMainIndicesDescriptor* GetIndicesDescriptor() const { return indices_.get(); }
  TvxBaseAutoIncDescriptor* GetAutoIncDescriptor() const { return autoInc_.get(); }
  TvxCustomDescsDescriptor* GetCustomDescsDescriptor() const { return customs_.get(); }
  TvxTablesDescriptor* GetTablesDescriptor() const { return tables_.get(); }

  TvxBaseRecordDescriptor* AddRecordDescriptor(const TvxBaseRecordDescriptor::TClass* cls = nullptr);
  TvxBaseBlobDescriptor* AddBlobDescriptor(const TvxBaseBlobDescriptor::TClass* cls = nullptr);
  TvxBaseAutoIncDescriptor* AddAutoIncDescriptor(const TvxBaseAutoIncDescriptor::TClass* cls = nullptr);
  TvxMainIndicesDescriptor* AddIndicesDescriptor(const TvxBaseIndicesDescriptor::TClass* cls = nullptr);
  TvxMainIndicesDescriptor* EnsureIndicesDescriptor();
  void RemoveRecordDescriptor();
  void RemoveBlobDescriptor();
  void RemoveAutoIncDescriptor();
  // Clears the indices (with notices) and frees the descriptor.
  void RemoveIndicesDescriptor();

  // Empties the table level (customs, indices, fields without notices,
  // record, BLOB, locale, auto-increment, nested tables).
  virtual void Reset(bool bare);
  // Changed, then Reset (not bare).
  void ResetChecked();
  virtual std::string GetTableName() const = 0;
  // Replaces this table's structure by the source's fields (not required),
  // locales and nested tables, with a heap record descriptor.
  virtual void CopyStructure(const TvxBaseTableDescriptor& source);
  virtual bool AcceptsIndex(TvxIndexDescriptor& index);

  int GetFieldFromName(std::string_view name) const;
  int GetIndexFromName(std::string_view name) const;
  // 9999 "Index out of bounds: %d" without that index.
  int32_t GetKeyLength(int index);
  int32_t GetBookmarkSize(int index);
  TvxDictionaryItem* GetConstraintItem(std::string_view name) const;
  // Resolves "."/".."/names separated by ":" (10024 when absent).
  TvxBaseTableDescriptor* GetTableDescriptorByPath(std::string_view path);

  void RegisterConstraintName(TvxDictionaryItem* item, std::string_view name) override;
  void UnregisterConstraintName(TvxDictionaryItem* item, std::string_view name) override;
  bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

 protected:
  // For the dictionary: members are created by the derived constructor so
  // that they receive identifiers from it.
  TvxBaseTableDescriptor(TvxDictionaryItem* owner, bool createMembers);
  void btdCreateMembers();
  // Frees every member in the fixed order without Changed or notices.
  void btdFreeMembers();

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::vector<std::pair<std::string, TvxDictionaryItem*>> constraints_;  // sorted, without regard to case
  std::unique_ptr<TvxFieldsDescriptor> fields_;
  std::unique_ptr<TvxBaseBlobDescriptor> blob_;
  std::unique_ptr<TvxBaseRecordDescriptor> record_;
  std::unique_ptr<TvxMainIndicesDescriptor> indices_;
  std::unique_ptr<TvxBaseAutoIncDescriptor> autoInc_;
  std::unique_ptr<TvxCustomDescsDescriptor> customs_;
  std::unique_ptr<TvxTablesDescriptor> tables_;
};

class TvxNestedTableDescriptor : public TvxBaseTableDescriptor {
  VX_CLASS_INFO(TvxNestedTableDescriptor, TvxBaseTableDescriptor)
  VX_ITEM_EXCEPTION(EvxNestedTableDescriptorException)
 public:
  using TClass = TvxItemClass<TvxNestedTableDescriptor, TvxDictionaryItem*, std::string_view>;
  using ThisFamily = TvxNestedTableDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10039.
  TvxNestedTableDescriptor(TvxDictionaryItem* owner, std::string_view name);
  const std::string& GetName() const { return name_; }
  // "<parent table name>:<name>", or the name alone at the top.
  std::string GetTableName() const override;
  bool IsEqual(const TvxDictionaryItem& other) const override;

 private:
  std::string name_;
};

class TvxTablesDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxTablesDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxTablesDescriptorException)
 public:
  using TClass = TvxItemClass<TvxTablesDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxTablesDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxTablesDescriptor(TvxDictionaryItem* owner);
  ~TvxTablesDescriptor() override;
  // Invalid name 10039, used name 10009.
  TvxNestedTableDescriptor* AddTable(std::string_view name,
                                     const TvxNestedTableDescriptor::TClass* cls = nullptr);
  // The table, or 10024.
  TvxNestedTableDescriptor* GetTableByName(std::string_view name) const;
  int IndexOfTable(std::string_view name) const;
  std::vector<std::pair<std::string, TvxNestedTableDescriptor*>> GetTableNames() const;
  void Clear();
  int Count() const { return static_cast<int>(tables_.size()); }
  TvxNestedTableDescriptor* GetTable(int i) const { return tables_[static_cast<size_t>(i)].get(); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  static constexpr int32_t kBodyVersion = 1;

  // For readers: appends a nested table created elsewhere.
  void tdAppend(std::unique_ptr<TvxNestedTableDescriptor> table);
  void tdFreeAll();

 public:
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::vector<std::unique_ptr<TvxNestedTableDescriptor>> tables_;
};

class TvxDataDictionary : public TvxBaseTableDescriptor {
  VX_CLASS_INFO(TvxDataDictionary, TvxBaseTableDescriptor)
  VX_ITEM_EXCEPTION(EvxDataDictionaryException)
 public:
  // A dictionary in the default layout: stream, record, file 0 and the
  // sequential access index; version 3; "VX!2".
  TvxDataDictionary();
  ~TvxDataDictionary() override;

  int32_t GetVersion() const { return version_; }
  // For readers: the stored layout version (1 to 3).
  void ddSetVersion(int32_t v) {
    ++changeMark_;  // 7
    version_ = v;
  }
  int32_t GetCurrentID() const { return currentID_; }
  void SetCurrentID(int32_t id) {
    ++changeMark_;  // 7
    currentID_ = id;
  }
  // Hands out the next identifier.
  int32_t NextIdentifier() {
    ++changeMark_;  // 7
    return ++currentID_;
  }
  const std::string& GetBaseName() const { return baseName_; }
  void SetBaseName(std::string_view name) {
    ++changeMark_;  // 7
    baseName_ = name;
  }
  bool GetReadOnly() const { return readOnly_; }
  // Every later change fails with 15500; the caches of the tree are computed.
  void SetReadOnly();
  // Changes are accepted again; the caches of the tree are deactivated.
  void ddClearReadOnly() {
    ++changeMark_;  // 7
    readOnly_ = false;
    DeactivateCache();
  }
  // A read-only dictionary writes its dictionary stream for `engineVersion`
  // to `stream` as vxWriteDictionaryToStream does, from the form it kept
  // when it first wrote it since its last change (7), and answers true;
  // any other answers false and writes nothing.
  bool ddWriteKeptForm(TvxStream* stream, int32_t engineVersion) const;
  TvxFilesDescriptor* GetFilesDescriptor() const { return files_.get(); }
  TvxBaseStreamDescriptor* GetStreamDescriptor() const { return stream_.get(); }
  TvxBaseStreamDescriptor* AddStreamDescriptor(const TvxBaseStreamDescriptor::TClass* cls = nullptr);
  void RemoveStreamDescriptor();
  // The 4-byte block-0 signature ("VX!1" or "VX!2").
  const std::string& GetHeaderSignature() const { return headerSignature_; }
  void SetHeaderSignature(std::string_view signature);
  const std::string& GetEncryptionEngine() const { return encryptionEngine_; }
  void SetEncryptionEngine(std::string_view name);

  // With apply, raises the layout to version 3 and the signature to "VX!2";
  // then checks the whole dictionary.
  virtual void Upgrade(bool apply);

  // Resets the dictionary bare, stores the base name, reads the dictionary
  // stream at the stream's position and checks the result (Upgrade without
  // apply); answers 0. Any failure leaves the default layout and passes on.
  int32_t ReadFromStream(TvxStream* stream, std::string_view baseName);
  // Reads the top level and every body (Changed first); the caller resets.
  void ReadFromReader(TvxReader& reader);
  virtual int32_t BlockSizeFromCode(uint8_t code) const;

  void Reset(bool bare) override;
  std::string GetTableName() const override { return baseName_; }
  void CopyStructure(const TvxBaseTableDescriptor& source) override;
  void Assign(const TvxDictionaryItem& source) override;
  void Changed() override;
  bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) override;
  bool IsEqual(const TvxDictionaryItem& other) const override;

 private:
  int32_t version_ = vxCurrentLayoutVersion;
  int32_t currentID_ = 0;
  std::string baseName_;
  bool readOnly_ = false;
  std::unique_ptr<TvxFilesDescriptor> files_;
  std::unique_ptr<TvxBaseStreamDescriptor> stream_;
  std::string headerSignature_ = vxHeaderSignature2;
  std::string encryptionEngine_;
  uint64_t changeMark_ = 0;  // 7
  // 7: the kept written form, the change mark and engine version it is of.
  mutable TvxPadlock formLock_;
  mutable std::vector<uint8_t> keptForm_;
  mutable uint64_t keptFormMark_ = UINT64_MAX;
  mutable int32_t keptFormVersion_ = 0;
};

// ---- Unit start-up -------------------------------------------------------------
// One registration of the unit's start-up: the name, the class and the call
// that enters it into its family registry.
struct TvxDescriptorRegistration {
  const char* Name;
  const TvxClassInfo* Class;
  void (*Register)(const char* name);
};
// The unit's registrations in start-up order.
const std::vector<TvxDescriptorRegistration>& vxsdDescriptorRegistrations();
// Registers every descriptor class of the unit in its family registry.
void vxsdDataDictionaryStartup();
// Empties the family registries of the unit.
void vxsdDataDictionaryShutdown();

// ---- The dictionary stream ---------------------------------------------------------
// Writes `dictionary` for a receiver of engine version `engineVersion`:
// "OrvaneDB", the layout version (the dictionary's; at most 2 below 20000),
// the header signature and encryption engine, then layout 3 (stream and
// files descriptors, the table body, CurrentID) or the older layout of
// versions 1 and 2, and "OrvaneDB" again. What the layout or the receiver
// cannot hold raises 15498 or 12039; the writer may then hold a partial
// stream.
void vxWriteDictionary(const TvxDataDictionary& dictionary, TvxWriter& writer, int32_t engineVersion);
// The same through a writer of its own over `stream`, flushed at the end.
void vxWriteDictionaryToStream(const TvxDataDictionary& dictionary, TvxStream* stream, int32_t engineVersion);

// ---- Template bodies -------------------------------------------------------------
template <class TBase, class... TArgs>
TBase* TvxItemClass<TBase, TArgs...>::Create(TArgs... args) const {
  if (!factory_)
    throw EvxDictionaryItemException::CreateCodeFmt(vxec::InvalidParameter, "Cannot create an instance of the abstract class %s",
                                                    Name());
  return factory_(args...);
}

template <class TBase, class... TArgs>
template <class D>
TBase* TvxItemClass<TBase, TArgs...>::Make(TArgs... args) {
  if constexpr (std::is_abstract_v<D> || !std::is_constructible_v<D, TArgs...>) {
    return nullptr;
  } else {
    D* item = new D(args...);
    TvxDictionaryItem* base = item;
    base->classRef_ = Of<D>();
    try {
      base->diAfterConstruction();
    } catch (...) {
      delete item;
      throw;
    }
    return item;
  }
}
