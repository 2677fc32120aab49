// Full-text descriptors: a table's full-text configuration, kept as the
// custom descriptor "Fulltext" (TvxFulltextDescriptor) of its table
// descriptor. It holds named full-text indices, the BLOB descriptor
// "Fulltext$Blob" and the indices descriptor "Fulltext$Indices"
// (TvxTokenIndicesDescriptor) that keep the storage of the token indices.
//
// Each full-text index describes a pipeline: a location index of the table
// (one unsigned 32-bit key field, no duplicates) whose key identifies a
// record in the token indices; a hub of token extractors (a field extractor
// reads one field); a hub of token filters applied in order (separators,
// case mapping, string folding); a hub of token indices (bit-array token
// indices, main-index token indices). Extractors and token indices carry a
// filter hub of their own. The descriptors only describe; the full-text
// engines of the local server engine are made from them by class name.
//
// Stream form (each class writes its parent's values first, then its own;
// the dictionary item header comes first; lists are list markers):
//   Fulltext: Int 1; List of (Str index class, Str index name, Int location
//     index number, index values); Bool [Str class, BLOB values];
//     Bool [Str class, indices values]
//   base full-text item: Int 1;  full-text index: Int 1; extractor hub;
//     filter hub; token index hub
//   base index item: Int 1;  numbered item: Int 1; Int number (= position)
//   token source: Int 1;  extractor base: Int 1; its filter hub
//   hubs: Int 1; List of (Str name, Str class, item values)
//   field extractor: Int 1; Int field number;  filter base: Int 1
//   separator base: Int 1; Int distance;  wide char separator: Int 1; Int char
//   category separator: Int 1; 7 raw bytes (bit k = bit k mod 8 of byte k div 8)
//   mapping / folding bases: Int 1;  custom mapping / folding: Int 1; Int flags
//   lowercase, uppercase, precompose, decompose: nothing
//   token index base: Int 1; its filter hub;  bit-array token index: Int 1;
//     Int max token size; Bool per field; Bool per location; Bool segment
//   main-index token index: Int 1; Int main index number; Bool ignore case
//   storage handler bases: Int 1 each
//   bit-array token key: key values; Int 1; Int M; Bool per field; Bool
//     reverse; Int locale; Int flags
//   main-index token key: key values; Int 1 (2 with the location); Int M;
//     Int locale; Int flags; v2: Bool include location
//
// Invariants:
//  F1. Ownership: the full-text descriptor owns its full-text indices, BLOB
//      and indices descriptors; a full-text index its three hubs; a hub its
//      items; extractors and token indices their filter hubs; a bit-array
//      token index its storage handler.
//  F2. A full-text descriptor frees its full-text indices before its BLOB and
//      indices descriptors; a bit-array token index removes its storage
//      indices from "Fulltext$Indices" when freed, except while its
//      full-text descriptor is being destroyed (the indices go with it).
//  F3. The number of an item in a hub is its position; deleting an item
//      renumbers the later ones; a stream whose number differs is refused
//      (15498).
//  F4. Reading looks every class name up in its own family (15499) and
//      checks every version (15498); lists are read entry by entry, nothing
//      is reserved ahead; a token key's maximum token size outside 1 to
//      kMaxTokenKeySize is refused (15498), so key lengths stay in range.
//  F5. A main-index token key with the location is refused (12039) to
//      engines below 20700.
//  F6. Field extractors, full-text indices and main-index token indices
//      follow the renumbering of fields and indices and refuse (15502, in
//      check mode) the removal of what they use.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vxllUnicodeCategories.h"
#include "vxsdDataDictionary.h"

VX_DECLARE_EXCEPTION(EvxFulltextDescriptorException, EvxBaseCustomDescriptorException);
VX_DECLARE_EXCEPTION(EvxTokenIndicesDescriptorException, EvxBaseIndicesDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseFulltextDictionaryItemException, EvxLocaleizedDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxFulltextIndexDescriptorException, EvxBaseFulltextDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseFulltextIndexDictionaryItemException, EvxBaseFulltextDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxNumberedFulltextIndexDictionaryItemException, EvxBaseFulltextIndexDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseTokenSourceDescriptorException, EvxNumberedFulltextIndexDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseTokenExtractorDescriptorException, EvxBaseTokenSourceDescriptorException);
VX_DECLARE_EXCEPTION(EvxTokenExtractorHubDescriptorException, EvxBaseTokenExtractorDescriptorException);
VX_DECLARE_EXCEPTION(EvxFieldTokenExtractorDescriptorException, EvxBaseTokenExtractorDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseTokenFilterDescriptorException, EvxBaseTokenSourceDescriptorException);
VX_DECLARE_EXCEPTION(EvxTokenFilterHubDescriptorException, EvxBaseTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseSeparatorTokenFilterDescriptorException, EvxBaseTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxWideCharSeparatorTokenFilterDescriptorException, EvxBaseSeparatorTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxCategorySeparatorTokenFilterDescriptorException, EvxBaseSeparatorTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseLocaleMappingTokenFilterDescriptorException, EvxBaseTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseFoldStringTokenFilterDescriptorException, EvxBaseTokenFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseTokenIndexDescriptorException, EvxNumberedFulltextIndexDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxTokenIndexHubDescriptorException, EvxBaseTokenIndexDescriptorException);
VX_DECLARE_EXCEPTION(EvxBitArrayTokenIndexDescriptorException, EvxBaseTokenIndexDescriptorException);
VX_DECLARE_EXCEPTION(EvxMainIndexTokenIndexDescriptorException, EvxBaseTokenIndexDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseBitArrayStorageHandlerDescriptorException, EvxBaseFulltextIndexDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBitArrayTokenKeyDescriptorException, EvxBaseKeyDescriptorException);
VX_DECLARE_EXCEPTION(EvxMainIndexTokenKeyDescriptorException, EvxBaseKeyDescriptorException);

// The custom descriptor name and the names of its storage descriptors.
inline constexpr const char* vxFulltextName = "Fulltext";
inline constexpr const char* vxFulltextBlobName = "Fulltext$Blob";
inline constexpr const char* vxFulltextIndicesName = "Fulltext$Indices";
// The engine version from which a main-index token key may hold the location.
constexpr int32_t vxEngineVersionTokenLocation = 20700;
// Largest maximum token size of a token key (its key stays below 65536 bytes).
constexpr int32_t kMaxTokenKeySize = 32764;

class TvxFulltextDescriptor;
class TvxFulltextIndexDescriptor;
class TvxTokenFilterHubDescriptor;

// ---- storage of the token indices ----------------------------------------------------------
class TvxTokenIndicesDescriptor : public TvxBaseIndicesDescriptor {
  VX_CLASS_INFO(TvxTokenIndicesDescriptor, TvxBaseIndicesDescriptor)
  VX_ITEM_EXCEPTION(EvxTokenIndicesDescriptorException)
 public:
  TvxTokenIndicesDescriptor(TvxDictionaryItem* owner, std::string_view sectionName)
      : TvxBaseIndicesDescriptor(owner, sectionName) {}
};

// ---- token key descriptors ------------------------------------------------------------------
class TvxBitArrayTokenKeyDescriptor : public TvxBaseKeyDescriptor {
  VX_CLASS_INFO(TvxBitArrayTokenKeyDescriptor, TvxBaseKeyDescriptor)
  VX_ITEM_EXCEPTION(EvxBitArrayTokenKeyDescriptorException)
 public:
  explicit TvxBitArrayTokenKeyDescriptor(TvxDictionaryItem* owner) : TvxBaseKeyDescriptor(owner) {}
  // 2 x max token size + 4, plus 2 per field.
  int32_t KeyLength() override { return 2 * maxTokenSize_ + 4 + (perFieldIndex_ ? 2 : 0); }
  bool MayHoldNulls() override { return false; }
  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  // Changed, then stores; outside 1 to kMaxTokenKeySize raises 9986.
  void SetMaxTokenSize(int32_t value);
  bool GetPerFieldIndex() const { return perFieldIndex_; }
  void SetPerFieldIndex(bool value);
  bool GetReverse() const { return reverse_; }
  void SetReverse(bool value);
  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t value);
  uint32_t GetFlags() const { return flags_; }
  void SetFlags(uint32_t value);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t maxTokenSize_ = 20;
  bool perFieldIndex_ = false;
  bool reverse_ = false;
  uint32_t locale_ = 0;
  uint32_t flags_ = 0;
};

class TvxMainIndexTokenKeyDescriptor : public TvxBaseKeyDescriptor {
  VX_CLASS_INFO(TvxMainIndexTokenKeyDescriptor, TvxBaseKeyDescriptor)
  VX_ITEM_EXCEPTION(EvxMainIndexTokenKeyDescriptorException)
 public:
  explicit TvxMainIndexTokenKeyDescriptor(TvxDictionaryItem* owner) : TvxBaseKeyDescriptor(owner) {}
  // 2 x max token size + 2, plus 4 with the location.
  int32_t KeyLength() override { return 2 * maxTokenSize_ + 2 + (includeLocation_ ? 4 : 0); }
  bool MayHoldNulls() override { return false; }
  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  void SetMaxTokenSize(int32_t value);
  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t value);
  uint32_t GetFlags() const { return flags_; }
  void SetFlags(uint32_t value);
  bool GetIncludeLocation() const { return includeLocation_; }
  void SetIncludeLocation(bool value);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  // F5: the location needs an engine of 20700 or later (12039).
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t maxTokenSize_ = 20;
  uint32_t locale_ = 0;
  uint32_t flags_ = 0;
  bool includeLocation_ = false;
};

// ---- item bases ------------------------------------------------------------------------------
// Its locale is its own or the nearest owner's.
class TvxBaseFulltextDictionaryItem : public TvxLocalizedDictionaryItem {
  VX_CLASS_INFO(TvxBaseFulltextDictionaryItem, TvxLocalizedDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseFulltextDictionaryItemException)
 public:
  explicit TvxBaseFulltextDictionaryItem(TvxDictionaryItem* owner) : TvxLocalizedDictionaryItem(owner) {}
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
  // The full-text descriptor above, null when none.
  TvxFulltextDescriptor* GetFulltextDescriptor() const;
};

class TvxBaseFulltextIndexDictionaryItem : public TvxBaseFulltextDictionaryItem {
  VX_CLASS_INFO(TvxBaseFulltextIndexDictionaryItem, TvxBaseFulltextDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseFulltextIndexDictionaryItemException)
 public:
  using TvxBaseFulltextDictionaryItem::TvxBaseFulltextDictionaryItem;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

class TvxNumberedFulltextIndexDictionaryItem : public TvxBaseFulltextIndexDictionaryItem {
  VX_CLASS_INFO(TvxNumberedFulltextIndexDictionaryItem, TvxBaseFulltextIndexDictionaryItem)
  VX_ITEM_EXCEPTION(EvxNumberedFulltextIndexDictionaryItemException)
 public:
  using TvxBaseFulltextIndexDictionaryItem::TvxBaseFulltextIndexDictionaryItem;
  // Its position in the hub that holds it (0 when no hub holds it).
  int32_t GetNumber() const { return number_; }
  void nfiSetNumber(int32_t number) { number_ = number; }
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  // F3: the stored number must equal the position (15498).
  void Read(TvxReader& reader) override;

 private:
  int32_t number_ = 0;
};

class TvxBaseTokenSourceDescriptor : public TvxNumberedFulltextIndexDictionaryItem {
  VX_CLASS_INFO(TvxBaseTokenSourceDescriptor, TvxNumberedFulltextIndexDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseTokenSourceDescriptorException)
 public:
  using TvxNumberedFulltextIndexDictionaryItem::TvxNumberedFulltextIndexDictionaryItem;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// ---- token filters ---------------------------------------------------------------------------
class TvxBaseTokenFilterDescriptor : public TvxBaseTokenSourceDescriptor {
  VX_CLASS_INFO(TvxBaseTokenFilterDescriptor, TvxBaseTokenSourceDescriptor)
  VX_ITEM_EXCEPTION(EvxBaseTokenFilterDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseTokenFilterDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseTokenFilterDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseTokenFilterDescriptor(TvxDictionaryItem* owner) : TvxBaseTokenSourceDescriptor(owner) {}
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// Named items of one family in order, names unique without regard to case.
// The hubs below share it.
template <class TItem>
class TvxHubItems {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TItem* Item(int i) const { return items_[static_cast<size_t>(i)].second.get(); }
  const std::string& Name(int i) const { return items_[static_cast<size_t>(i)].first; }
  int IndexOf(std::string_view name) const;
  void Append(std::string_view name, std::unique_ptr<TItem> item);
  // Frees the item at `i` and renumbers the later ones (F3).
  void Delete(int i);
  bool Equal(const TvxHubItems& other) const;
  std::vector<std::pair<std::string, std::unique_ptr<TItem>>>& Items() { return items_; }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TItem>>> items_;
};

class TvxTokenFilterHubDescriptor : public TvxBaseTokenFilterDescriptor {
  VX_CLASS_INFO(TvxTokenFilterHubDescriptor, TvxBaseTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxTokenFilterHubDescriptorException)
 public:
  explicit TvxTokenFilterHubDescriptor(TvxDictionaryItem* owner) : TvxBaseTokenFilterDescriptor(owner) {}
  ~TvxTokenFilterHubDescriptor() override;
  // An empty name becomes "Default"; a used name raises 10009; null class:
  // TvxWideCharSeparatorTokenFilterDescriptor. The item's number is its position.
  TvxBaseTokenFilterDescriptor* Add(std::string_view name, const TClass* cls = nullptr);
  // A position outside the list does nothing.
  void Delete(int position);
  void Clear();
  int TokenFilterCount() const { return items_.Count(); }
  TvxBaseTokenFilterDescriptor* Items(int position) const { return items_.Item(position); }
  const std::string& Names(int position) const { return items_.Name(position); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TvxHubItems<TvxBaseTokenFilterDescriptor> items_;
};

class TvxBaseSeparatorTokenFilterDescriptor : public TvxBaseTokenFilterDescriptor {
  VX_CLASS_INFO(TvxBaseSeparatorTokenFilterDescriptor, TvxBaseTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxBaseSeparatorTokenFilterDescriptorException)
 public:
  using TvxBaseTokenFilterDescriptor::TvxBaseTokenFilterDescriptor;
  int32_t GetSeparatorDistance() const { return distance_; }
  void SetSeparatorDistance(int32_t value);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t distance_ = 1;
};

class TvxWideCharSeparatorTokenFilterDescriptor : public TvxBaseSeparatorTokenFilterDescriptor {
  VX_CLASS_INFO(TvxWideCharSeparatorTokenFilterDescriptor, TvxBaseSeparatorTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxWideCharSeparatorTokenFilterDescriptorException)
 public:
  using TvxBaseSeparatorTokenFilterDescriptor::TvxBaseSeparatorTokenFilterDescriptor;
  // A UTF-16 code unit held in 32 bits.
  uint32_t GetSeparatorChar() const { return separator_; }
  void SetSeparatorChar(uint32_t value);
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  uint32_t separator_ = 32;
};

class TvxCategorySeparatorTokenFilterDescriptor : public TvxBaseSeparatorTokenFilterDescriptor {
  VX_CLASS_INFO(TvxCategorySeparatorTokenFilterDescriptor, TvxBaseSeparatorTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxCategorySeparatorTokenFilterDescriptorException)
 public:
  using TCategoryBytes = std::array<uint8_t, 7>;
  // Spaces, line and paragraph separators, opening, closing, quoting and
  // other punctuation, segment separators, white space, other spaces:
  // 00 0E E0 03 00 30 20.
  static constexpr TvxCharacterCategories kDefaultCategories =
      vxCategories({ccSeparatorSpace, ccSeparatorLine, ccSeparatorParagraph, ccPunctuationOpen, ccPunctuationClose,
                    ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther, ccSegmentSeparator,
                    ccWhiteSpace, ccSpaceOther});
  explicit TvxCategorySeparatorTokenFilterDescriptor(TvxDictionaryItem* owner);
  TvxCharacterCategories GetSeparatorCategories() const;
  // Categories 0 to 54 are kept.
  void SetSeparatorCategories(TvxCharacterCategories value);
  const TCategoryBytes& GetCategoryBytes() const { return bytes_; }
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TCategoryBytes bytes_{};
};

// Case mapping by locale; MappingFlags are the flags of the platform's case
// mapping (LCMapStringW).
class TvxBaseLocaleMappingTokenFilterDescriptor : public TvxBaseTokenFilterDescriptor {
  VX_CLASS_INFO(TvxBaseLocaleMappingTokenFilterDescriptor, TvxBaseTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxBaseLocaleMappingTokenFilterDescriptorException)
 public:
  using TvxBaseTokenFilterDescriptor::TvxBaseTokenFilterDescriptor;
  virtual uint32_t MappingFlags() const = 0;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// String folding; MappingFlags are the flags of the platform's folding (FoldStringW).
class TvxBaseFoldStringTokenFilterDescriptor : public TvxBaseTokenFilterDescriptor {
  VX_CLASS_INFO(TvxBaseFoldStringTokenFilterDescriptor, TvxBaseTokenFilterDescriptor)
  VX_ITEM_EXCEPTION(EvxBaseFoldStringTokenFilterDescriptorException)
 public:
  using TvxBaseTokenFilterDescriptor::TvxBaseTokenFilterDescriptor;
  virtual uint32_t MappingFlags() const = 0;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// The four fixed filters: no values of their own.
#define VX_FT_FIXED_FILTER(Name, Base, Flags)                                     \
  class Tvx##Name##TokenFilterDescriptor : public Base {                          \
    VX_CLASS_INFO(Tvx##Name##TokenFilterDescriptor, Base)                         \
   public:                                                                        \
    using Base::Base;                                                             \
    uint32_t MappingFlags() const override { return Flags; }                      \
  };
VX_FT_FIXED_FILTER(LowercaseLocaleMapping, TvxBaseLocaleMappingTokenFilterDescriptor, 256u)  // LCMAP_LOWERCASE
VX_FT_FIXED_FILTER(UppercaseLocaleMapping, TvxBaseLocaleMappingTokenFilterDescriptor, 512u)  // LCMAP_UPPERCASE
VX_FT_FIXED_FILTER(PreComposeFoldString, TvxBaseFoldStringTokenFilterDescriptor, 32u)        // MAP_PRECOMPOSED
VX_FT_FIXED_FILTER(DecomposeFoldString, TvxBaseFoldStringTokenFilterDescriptor, 64u)         // MAP_COMPOSITE
#undef VX_FT_FIXED_FILTER

// The two custom filters: flags stored as given.
#define VX_FT_CUSTOM_FILTER(Name, Base)                                           \
  class Tvx##Name##TokenFilterDescriptor : public Base {                          \
    VX_CLASS_INFO(Tvx##Name##TokenFilterDescriptor, Base)                         \
   public:                                                                        \
    using Base::Base;                                                             \
    uint32_t MappingFlags() const override { return flags_; }                     \
    void SetFlags(uint32_t flags);                                                \
    bool IsEqual(const TvxDictionaryItem& other) const override;                  \
    void Write(TvxWriter& writer, int32_t engineVersion) const override;          \
    void Read(TvxReader& reader) override;                                        \
                                                                                  \
   private:                                                                       \
    uint32_t flags_ = 0;                                                          \
  };
VX_FT_CUSTOM_FILTER(CustomLocaleMapping, TvxBaseLocaleMappingTokenFilterDescriptor)
VX_FT_CUSTOM_FILTER(CustomFoldString, TvxBaseFoldStringTokenFilterDescriptor)
#undef VX_FT_CUSTOM_FILTER

// ---- token extractors ----------------------------------------------------------------------------
class TvxBaseTokenExtractorDescriptor : public TvxBaseTokenSourceDescriptor {
  VX_CLASS_INFO(TvxBaseTokenExtractorDescriptor, TvxBaseTokenSourceDescriptor)
  VX_ITEM_EXCEPTION(EvxBaseTokenExtractorDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseTokenExtractorDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseTokenExtractorDescriptor;
  VX_ITEM_FAMILY()
 public:
  // Creates its filter hub.
  explicit TvxBaseTokenExtractorDescriptor(TvxDictionaryItem* owner);
  ~TvxBaseTokenExtractorDescriptor() override;
  TvxTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxTokenFilterHubDescriptor> filters_;
};

class TvxTokenExtractorHubDescriptor : public TvxBaseTokenExtractorDescriptor {
  VX_CLASS_INFO(TvxTokenExtractorHubDescriptor, TvxBaseTokenExtractorDescriptor)
  VX_ITEM_EXCEPTION(EvxTokenExtractorHubDescriptorException)
 public:
  explicit TvxTokenExtractorHubDescriptor(TvxDictionaryItem* owner) : TvxBaseTokenExtractorDescriptor(owner) {}
  ~TvxTokenExtractorHubDescriptor() override;
  // Changed first; the name is kept as given (also empty); a used name
  // raises 10009; null class: TvxFieldTokenExtractorDescriptor.
  TvxBaseTokenExtractorDescriptor* Add(std::string_view name, const TClass* cls = nullptr);
  void Delete(int position);
  void Clear();
  int Count() const { return items_.Count(); }
  TvxBaseTokenExtractorDescriptor* Items(int position) const { return items_.Item(position); }
  const std::string& Names(int position) const { return items_.Name(position); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TvxHubItems<TvxBaseTokenExtractorDescriptor> items_;
};

class TvxFieldTokenExtractorDescriptor : public TvxBaseTokenExtractorDescriptor {
  VX_CLASS_INFO(TvxFieldTokenExtractorDescriptor, TvxBaseTokenExtractorDescriptor)
  VX_ITEM_EXCEPTION(EvxFieldTokenExtractorDescriptorException)
 public:
  // Registers for the field renumbering notices of its table (F6).
  explicit TvxFieldTokenExtractorDescriptor(TvxDictionaryItem* owner);
  ~TvxFieldTokenExtractorDescriptor() override;
  int32_t GetFieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field at the number; null when negative or without fields.
  TvxFieldDescriptor* GetField();
  void FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  // 9999 "Invalid field number: %d" outside the table's fields.
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
  TvxFieldsDescriptor* listeningTo_ = nullptr;
};

// ---- bit-array storage handlers ---------------------------------------------------------------------
class TvxBaseBitArrayStorageHandlerDescriptor : public TvxBaseFulltextIndexDictionaryItem {
  VX_CLASS_INFO(TvxBaseBitArrayStorageHandlerDescriptor, TvxBaseFulltextIndexDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseBitArrayStorageHandlerDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseBitArrayStorageHandlerDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseBitArrayStorageHandlerDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseBitArrayStorageHandlerDescriptor(TvxDictionaryItem* owner)
      : TvxBaseFulltextIndexDictionaryItem(owner) {}
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// Bit arrays stored in the "Fulltext$Blob" BLOB storage.
class TvxSimpleBitArrayStorageHandlerDescriptor : public TvxBaseBitArrayStorageHandlerDescriptor {
  VX_CLASS_INFO(TvxSimpleBitArrayStorageHandlerDescriptor, TvxBaseBitArrayStorageHandlerDescriptor)
 public:
  using TvxBaseBitArrayStorageHandlerDescriptor::TvxBaseBitArrayStorageHandlerDescriptor;
  // Creates the full-text descriptor's BLOB descriptor when it has none.
  void CheckValid() override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// ---- token indices ----------------------------------------------------------------------------------
class TvxBaseTokenIndexDescriptor : public TvxNumberedFulltextIndexDictionaryItem {
  VX_CLASS_INFO(TvxBaseTokenIndexDescriptor, TvxNumberedFulltextIndexDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseTokenIndexDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseTokenIndexDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseTokenIndexDescriptor;
  VX_ITEM_FAMILY()
 public:
  // Creates its filter hub.
  explicit TvxBaseTokenIndexDescriptor(TvxDictionaryItem* owner);
  ~TvxBaseTokenIndexDescriptor() override;
  TvxTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::unique_ptr<TvxTokenFilterHubDescriptor> filters_;
};

class TvxTokenIndexHubDescriptor : public TvxBaseTokenIndexDescriptor {
  VX_CLASS_INFO(TvxTokenIndexHubDescriptor, TvxBaseTokenIndexDescriptor)
  VX_ITEM_EXCEPTION(EvxTokenIndexHubDescriptorException)
 public:
  explicit TvxTokenIndexHubDescriptor(TvxDictionaryItem* owner) : TvxBaseTokenIndexDescriptor(owner) {}
  ~TvxTokenIndexHubDescriptor() override;
  // An empty name becomes "Default"; a used name raises 10009; null class:
  // TvxBitArrayTokenIndexDescriptor.
  TvxBaseTokenIndexDescriptor* Add(std::string_view name, const TClass* cls = nullptr);
  void Delete(int position);
  void Clear();
  int Count() const { return items_.Count(); }
  TvxBaseTokenIndexDescriptor* Items(int position) const { return items_.Item(position); }
  const std::string& Names(int position) const { return items_.Name(position); }
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TvxHubItems<TvxBaseTokenIndexDescriptor> items_;
};

class TvxBitArrayTokenIndexDescriptor : public TvxBaseTokenIndexDescriptor {
  VX_CLASS_INFO(TvxBitArrayTokenIndexDescriptor, TvxBaseTokenIndexDescriptor)
  VX_ITEM_EXCEPTION(EvxBitArrayTokenIndexDescriptorException)
 public:
  explicit TvxBitArrayTokenIndexDescriptor(TvxDictionaryItem* owner) : TvxBaseTokenIndexDescriptor(owner) {}
  // F2: removes its storage indices unless the full-text descriptor is
  // being destroyed.
  ~TvxBitArrayTokenIndexDescriptor() override;
  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  void SetMaxTokenSize(int32_t value);
  bool GetPerFieldIndex() const { return perFieldIndex_; }
  void SetPerFieldIndex(bool value);
  bool GetPerLocationIndex() const { return perLocationIndex_; }
  void SetPerLocationIndex(bool value);
  bool GetSegmentIndex() const { return segmentIndex_; }
  void SetSegmentIndex(bool value);
  TvxBaseBitArrayStorageHandlerDescriptor* GetStorageHandler() const { return handler_.get(); }
  // Changed, frees the current handler, creates one of `cls` (null: simple).
  TvxBaseBitArrayStorageHandlerDescriptor* SetStorageHandler(
      const TvxBaseBitArrayStorageHandlerDescriptor::TClass* cls = nullptr);
  // Full-text index name + "$" + the name in its hub (empty outside a
  // token index hub), then "$" + suffix when a suffix is given.
  std::string GetIndexName(const char* suffix = nullptr) const;
  // The storage indices in "Fulltext$Indices": main (no suffix) and
  // reverse ("Reverse"); null when absent.
  TvxIndexDescriptor* GetMainIndex();
  TvxIndexDescriptor* GetReverseIndex();
  // Removes both from "Fulltext$Indices".
  void RemoveIndices();
  // The base check; the storage indices must use bit-array token keys
  // (10004), whose settings are brought in line with this index; with a
  // storage index the simple handler is created when none is set.
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  void btiAlignKey(TvxIndexDescriptor* index, bool reverse);
  int32_t maxTokenSize_ = 20;
  bool perFieldIndex_ = false;
  bool perLocationIndex_ = true;
  bool segmentIndex_ = false;
  std::unique_ptr<TvxBaseBitArrayStorageHandlerDescriptor> handler_;
};

class TvxMainIndexTokenIndexDescriptor : public TvxBaseTokenIndexDescriptor {
  VX_CLASS_INFO(TvxMainIndexTokenIndexDescriptor, TvxBaseTokenIndexDescriptor)
  VX_ITEM_EXCEPTION(EvxMainIndexTokenIndexDescriptorException)
 public:
  // Registers for the index renumbering notices of its table (F6).
  explicit TvxMainIndexTokenIndexDescriptor(TvxDictionaryItem* owner);
  ~TvxMainIndexTokenIndexDescriptor() override;
  int32_t GetMainIndexNumber() const { return mainIndex_; }
  void SetMainIndexNumber(int32_t number);
  bool GetIgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool value);
  void IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  // 9997 for a missing index, 10004 for a key that is not a main-index
  // token key; then its locale and flags are brought in line.
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  int32_t mainIndex_ = -1;
  bool ignoreCase_ = true;
  TvxMainIndicesDescriptor* listeningTo_ = nullptr;
};

// ---- full-text indices ---------------------------------------------------------------------------------
class TvxFulltextIndexDescriptor : public TvxBaseFulltextDictionaryItem {
  VX_CLASS_INFO(TvxFulltextIndexDescriptor, TvxBaseFulltextDictionaryItem)
  VX_ITEM_EXCEPTION(EvxFulltextIndexDescriptorException)
 public:
  using TClass = TvxItemClass<TvxFulltextIndexDescriptor, TvxDictionaryItem*, int32_t, std::string_view>;
  using ThisFamily = TvxFulltextIndexDescriptor;
  VX_ITEM_FAMILY()
 public:
  // An invalid name raises 10068; a negative location index chooses the
  // default index when usable, else the first usable one; an unusable
  // location raises 10004 "Invalid location index (%d)". Creates the hubs
  // and registers for index renumbering notices.
  TvxFulltextIndexDescriptor(TvxDictionaryItem* owner, int32_t locationIndex, std::string_view name);
  ~TvxFulltextIndexDescriptor() override;
  const std::string& GetName() const { return name_; }
  int32_t GetLocationIndexNumber() const { return locationIndex_; }
  // The index at the location index number, after checking it (10004).
  TvxIndexDescriptor* GetLocationIndexDescriptor();
  // True when `n` names a usable location index of the table.
  bool IsValidLocationIndex(int32_t n);
  TvxTokenExtractorHubDescriptor* GetTokenExtractorHub() const { return extractors_.get(); }
  TvxTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  TvxTokenIndexHubDescriptor* GetTokenIndexHub() const { return tokenIndices_.get(); }
  void IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string name_;
  int32_t locationIndex_ = -1;
  std::unique_ptr<TvxTokenExtractorHubDescriptor> extractors_;
  std::unique_ptr<TvxTokenFilterHubDescriptor> filters_;
  std::unique_ptr<TvxTokenIndexHubDescriptor> tokenIndices_;
  TvxMainIndicesDescriptor* listeningTo_ = nullptr;
};

// ---- the full-text configuration of a table ---------------------------------------------------------------
class TvxFulltextDescriptor : public TvxBaseCustomDescriptor {
  VX_CLASS_INFO(TvxFulltextDescriptor, TvxBaseCustomDescriptor)
  VX_ITEM_EXCEPTION(EvxFulltextDescriptorException)
 public:
  TvxFulltextDescriptor(TvxDictionaryItem* owner, std::string_view name) : TvxBaseCustomDescriptor(owner, name) {}
  // F2: full-text indices first, then the BLOB and indices descriptors.
  ~TvxFulltextDescriptor() override;

  // An empty name becomes "Default"; a used name (any case) raises 10009;
  // null class: TvxFulltextIndexDescriptor. Appended and answered.
  TvxFulltextIndexDescriptor* AddFulltextIndex(std::string_view name, const TvxFulltextIndexDescriptor::TClass* cls,
                                               int32_t locationIndex);
  int FulltextIndexCount() const { return static_cast<int>(indices_.size()); }
  TvxFulltextIndexDescriptor* GetFulltextIndex(int i) const { return indices_[static_cast<size_t>(i)].get(); }
  TvxFulltextIndexDescriptor* FindFulltextIndex(std::string_view name) const;
  TvxBaseBlobDescriptor* GetBlobDescriptor() const { return blob_.get(); }
  TvxTokenIndicesDescriptor* GetIndicesDescriptor() const { return storage_.get(); }
  // Changed, frees the current one, creates "Fulltext$Blob" (null class:
  // TvxHeapBlobDescriptor).
  TvxBaseBlobDescriptor* SetBlobDescriptor(const TvxBaseBlobDescriptor::TClass* cls = nullptr);
  // Changed, frees the current one, creates "Fulltext$Indices" (null class:
  // TvxTokenIndicesDescriptor; other classes must derive from it, 10004).
  TvxTokenIndicesDescriptor* SetIndicesDescriptor(const TvxBaseIndicesDescriptor::TClass* cls = nullptr);
  // True while the destructor runs.
  bool GetDestroying() const { return destroying_; }

  // Token indices and BLOB requests are answered with its own storage.
  bool FindRelated(const TvxClassInfo& cls, TvxDictionaryItem*& item, TvxDictionaryItem* asker) override;
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  void fdFreeAll();
  std::vector<std::unique_ptr<TvxFulltextIndexDescriptor>> indices_;
  std::unique_ptr<TvxBaseBlobDescriptor> blob_;
  std::unique_ptr<TvxTokenIndicesDescriptor> storage_;
  bool destroying_ = false;
};

// The table descriptor's "Fulltext" descriptor when it is of `cls` (null:
// TvxFulltextDescriptor), else null.
TvxFulltextDescriptor* vxFindFulltextDescriptor(TvxBaseTableDescriptor* table, const TvxClassInfo* cls = nullptr);

// Unit start-up: registers the classes in their families; shut-down
// unregisters the full-text, token key and token indices descriptors and
// frees the five registries of its own families.
void vxsdDataDictionaryFulltextStartup();
void vxsdDataDictionaryFulltextShutdown();
