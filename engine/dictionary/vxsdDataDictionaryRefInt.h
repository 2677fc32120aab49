// Referential-integrity descriptors: a table's rules, kept as the custom
// descriptor "RefIntegrity" (TvxRefIntegrityDescriptor) of its table
// descriptor. Each reference ties the table's records to the records of a
// target table (target cursor) whose key in the target index equals values
// taken from the record (sources), and says what happens on delete and
// modify (actions). The engines that enforce the rules are made from these
// descriptors by class name in the local server engine.
//
// Stream form (each class writes its parent's values first, then its own;
// the dictionary item header comes first):
//   RefIntegrity: Int 1; List of (Str reference class, Str target cursor
//     class, reference values)
//   Reference: Int 1; target cursor values; Str target index; List of (Str
//     class, source values); List of (Str class, action values)
//   base target cursor: Int 1;   clone target: Int 1
//   table target: Int 2 (1 below engine version 20000); Str table; v2: Str password
//   relative target: Int 1; Str table path
//   base source / base action: Int 2 (1 below 20000); v2: Bool skip on null
//   field source: Int 1; Int field number;   each action class: Int 1
//
// Invariants:
//  R1. A "RefIntegrity" descriptor owns its references; a reference owns
//      its target cursor (always present), sources and actions; freeing
//      frees them, last first.
//  R2. Reading looks every class name up in its own family (15499 with the
//      family word) and checks every version (15498); lists are read value
//      by value, so nothing is reserved ahead of what the stream holds.
//  R3. Writing for an engine below 20000 writes the older versions and
//      refuses with 12039 what they cannot hold (a password, a skip-on-null
//      flag).
//  R4. A field source follows the renumbering of its table's fields and
//      refuses (15502, in check mode) the removal of its field.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxsdDataDictionary.h"

VX_DECLARE_EXCEPTION(EvxRefIntegrityDescriptorException, EvxBaseCustomDescriptorException);
VX_DECLARE_EXCEPTION(EvxReferenceDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseTargetCursorDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseSourceDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxBaseActionDescriptorException, EvxDictionaryItemException);
VX_DECLARE_EXCEPTION(EvxCloneTargetCursorDescriptorException, EvxBaseTargetCursorDescriptorException);
VX_DECLARE_EXCEPTION(EvxTableTargetCursorDescriptorException, EvxBaseTargetCursorDescriptorException);
VX_DECLARE_EXCEPTION(EvxRelativeTargetCursorDescriptorException, EvxBaseTargetCursorDescriptorException);
VX_DECLARE_EXCEPTION(EvxFieldSourceDescriptorException, EvxBaseSourceDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseDeleteActionDescriptorException, EvxBaseActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseModifyActionDescriptorException, EvxBaseActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxTargetRequiredActionDescriptorException, EvxBaseActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxCascadeDeleteActionDescriptorException, EvxBaseDeleteActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxClearDeleteActionDescriptorException, EvxBaseDeleteActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxSetDefaultDeleteActionDescriptorException, EvxBaseDeleteActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxBlockDeleteActionDescriptorException, EvxBaseDeleteActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxCascadeModifyActionDescriptorException, EvxBaseModifyActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxClearModifyActionDescriptorException, EvxBaseModifyActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxSetDefaultModifyActionDescriptorException, EvxBaseModifyActionDescriptorException);
VX_DECLARE_EXCEPTION(EvxBlockModifyActionDescriptorException, EvxBaseModifyActionDescriptorException);

// The custom descriptor name of a table's rules.
inline constexpr const char* vxRefIntegrityName = "RefIntegrity";

class TvxReferenceDescriptor;

// ---- target cursors ----------------------------------------------------------------------
class TvxBaseTargetCursorDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseTargetCursorDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseTargetCursorDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseTargetCursorDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseTargetCursorDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseTargetCursorDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}
  // The name of the target table.
  virtual std::string GetTableName() const = 0;
  // A table descriptor whose name equals GetTableName (any case).
  bool IsDependentOn(const TvxDictionaryItem& item) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// The target is the table that owns the rule.
class TvxCloneTargetCursorDescriptor : public TvxBaseTargetCursorDescriptor {
  VX_CLASS_INFO(TvxCloneTargetCursorDescriptor, TvxBaseTargetCursorDescriptor)
  VX_ITEM_EXCEPTION(EvxCloneTargetCursorDescriptorException)
 public:
  using TvxBaseTargetCursorDescriptor::TvxBaseTargetCursorDescriptor;
  std::string GetTableName() const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;
};

// The target is a table named by path, with its password.
class TvxTableTargetCursorDescriptor : public TvxBaseTargetCursorDescriptor {
  VX_CLASS_INFO(TvxTableTargetCursorDescriptor, TvxBaseTargetCursorDescriptor)
  VX_ITEM_EXCEPTION(EvxTableTargetCursorDescriptorException)
 public:
  using TvxBaseTargetCursorDescriptor::TvxBaseTargetCursorDescriptor;
  std::string GetTableName() const override { return tableName_; }
  // Changed, then the table path check (required, no leading "$"); its code
  // is raised on failure.
  void SetTableName(std::string_view path);
  const std::string& GetPassword() const { return password_; }
  void SetPassword(std::string_view password);
  void CheckValid() override;
  // Table names equal without regard to case (the password is not compared).
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  std::string tableName_;
  std::string password_;
};

// The target is found among the dictionary's nested tables by a path of
// names separated by ":" ("." this table, ".." the table above).
class TvxRelativeTargetCursorDescriptor : public TvxBaseTargetCursorDescriptor {
  VX_CLASS_INFO(TvxRelativeTargetCursorDescriptor, TvxBaseTargetCursorDescriptor)
  VX_ITEM_EXCEPTION(EvxRelativeTargetCursorDescriptorException)
 public:
  using TvxBaseTargetCursorDescriptor::TvxBaseTargetCursorDescriptor;
  // The name of the table the path resolves to (from the owning table when
  // the path begins with ".", else from the dictionary); 10024 when it does not.
  std::string GetTableName() const override;
  const std::string& GetPath() const { return tableName_; }
  void SetTableName(std::string_view path);
  // Every element other than "." and ".." a valid name (10039, raised with
  // the table target's exception), then the path resolves (10024).
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TvxBaseTableDescriptor* rtStart() const;
  std::string tableName_;
};

// ---- sources -------------------------------------------------------------------------------
class TvxBaseSourceDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseSourceDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseSourceDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseSourceDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseSourceDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseSourceDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}
  bool GetSkipOnNull() const { return skipOnNull_; }
  void SetSkipOnNull(bool value);
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  bool skipOnNull_ = false;
};

// The value comes from a field of the referencing record.
class TvxFieldSourceDescriptor : public TvxBaseSourceDescriptor {
  VX_CLASS_INFO(TvxFieldSourceDescriptor, TvxBaseSourceDescriptor)
  VX_ITEM_EXCEPTION(EvxFieldSourceDescriptorException)
 public:
  // Registers for the field renumbering notices of its table (R4).
  explicit TvxFieldSourceDescriptor(TvxDictionaryItem* owner);
  ~TvxFieldSourceDescriptor() override;
  int32_t GetFieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field at the source's number in the owning table, null when none.
  TvxFieldDescriptor* GetField() const;
  void FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override;
  // 10004 "Invalid field number: %d" outside the table's fields.
  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  TvxFieldsDescriptor* fsFields() const;
  int32_t fieldNumber_ = -1;
  TvxFieldsDescriptor* listeningTo_ = nullptr;
};

// ---- actions -------------------------------------------------------------------------------
class TvxBaseActionDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxBaseActionDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxBaseActionDescriptorException)
 public:
  using TClass = TvxItemClass<TvxBaseActionDescriptor, TvxDictionaryItem*>;
  using ThisFamily = TvxBaseActionDescriptor;
  VX_ITEM_FAMILY()
 public:
  explicit TvxBaseActionDescriptor(TvxDictionaryItem* owner) : TvxDictionaryItem(owner) {}
  bool GetSkipOnNull() const { return skipOnNull_; }
  void SetSkipOnNull(bool value);
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  bool skipOnNull_ = false;
};

// The nine actions: each adds its own version (1) to the base's values.
#define VX_RI_ACTION(Name)                                                \
  class Tvx##Name##ActionDescriptor : public TvxBaseActionDescriptor {    \
    VX_CLASS_INFO(Tvx##Name##ActionDescriptor, TvxBaseActionDescriptor)   \
    VX_ITEM_EXCEPTION(Evx##Name##ActionDescriptorException)               \
   public:                                                                \
    using TvxBaseActionDescriptor::TvxBaseActionDescriptor;               \
    void Write(TvxWriter& writer, int32_t engineVersion) const override;  \
    void Read(TvxReader& reader) override;                                \
  };
VX_RI_ACTION(CascadeDelete)
VX_RI_ACTION(ClearDelete)
VX_RI_ACTION(SetDefaultDelete)
VX_RI_ACTION(BlockDelete)
VX_RI_ACTION(CascadeModify)
VX_RI_ACTION(ClearModify)
VX_RI_ACTION(SetDefaultModify)
VX_RI_ACTION(BlockModify)
VX_RI_ACTION(TargetRequired)
#undef VX_RI_ACTION

// ---- references ------------------------------------------------------------------------------
class TvxReferenceDescriptor : public TvxDictionaryItem {
  VX_CLASS_INFO(TvxReferenceDescriptor, TvxDictionaryItem)
  VX_ITEM_EXCEPTION(EvxReferenceDescriptorException)
 public:
  using TClass = TvxItemClass<TvxReferenceDescriptor, TvxDictionaryItem*, const TvxBaseTargetCursorDescriptor::TClass*>;
  using ThisFamily = TvxReferenceDescriptor;
  VX_ITEM_FAMILY()
 public:
  // Creates its target cursor at once (null class: a table target).
  TvxReferenceDescriptor(TvxDictionaryItem* owner, const TvxBaseTargetCursorDescriptor::TClass* targetClass);
  ~TvxReferenceDescriptor() override;

  TvxBaseTargetCursorDescriptor* GetTargetCursor() const { return target_.get(); }
  const std::string& GetTargetIndex() const { return targetIndex_; }
  void SetTargetIndex(std::string_view name);
  // New items owned by the reference (null class: field source / block on delete).
  TvxBaseSourceDescriptor* AddSource(const TvxBaseSourceDescriptor::TClass* cls = nullptr);
  TvxBaseActionDescriptor* AddAction(const TvxBaseActionDescriptor::TClass* cls = nullptr);
  int SourceCount() const { return static_cast<int>(sources_.size()); }
  TvxBaseSourceDescriptor* GetSource(int i) const { return sources_[static_cast<size_t>(i)].get(); }
  int ActionCount() const { return static_cast<int>(actions_.size()); }
  TvxBaseActionDescriptor* GetAction(int i) const { return actions_[static_cast<size_t>(i)].get(); }

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  bool IsDependentOn(const TvxDictionaryItem& item) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  void rdFreeItems();
  std::unique_ptr<TvxBaseTargetCursorDescriptor> target_;
  std::string targetIndex_;
  std::vector<std::unique_ptr<TvxBaseSourceDescriptor>> sources_;
  std::vector<std::unique_ptr<TvxBaseActionDescriptor>> actions_;
};

// ---- the rules of a table ----------------------------------------------------------------------
class TvxRefIntegrityDescriptor : public TvxBaseCustomDescriptor {
  VX_CLASS_INFO(TvxRefIntegrityDescriptor, TvxBaseCustomDescriptor)
  VX_ITEM_EXCEPTION(EvxRefIntegrityDescriptorException)
 public:
  TvxRefIntegrityDescriptor(TvxDictionaryItem* owner, std::string_view name) : TvxBaseCustomDescriptor(owner, name) {}
  ~TvxRefIntegrityDescriptor() override;

  // A new reference (null class: TvxReferenceDescriptor) with a target
  // cursor of `targetClass` (null: a table target), appended.
  TvxReferenceDescriptor* AddReference(const TvxReferenceDescriptor::TClass* cls = nullptr,
                                       const TvxBaseTargetCursorDescriptor::TClass* targetClass = nullptr);
  // Frees the reference at `index`; an index outside the list does nothing.
  void DeleteReference(int index);
  int ReferenceCount() const { return static_cast<int>(references_.size()); }
  TvxReferenceDescriptor* GetReference(int i) const { return references_[static_cast<size_t>(i)].get(); }

  void CheckValid() override;
  bool IsEqual(const TvxDictionaryItem& other) const override;
  void Write(TvxWriter& writer, int32_t engineVersion) const override;
  void Read(TvxReader& reader) override;

 private:
  void riFreeAll();
  std::vector<std::unique_ptr<TvxReferenceDescriptor>> references_;
};

// The dictionary's "RefIntegrity" descriptor, added when it has none.
TvxRefIntegrityDescriptor* vxAddRefIntegrityDescriptor(TvxDataDictionary* dictionary);
// The table descriptor's "RefIntegrity" descriptor, or null (also for nested tables).
TvxRefIntegrityDescriptor* vxFindRefIntegrityDescriptor(TvxBaseTableDescriptor* table);

// Unit start-up: registers the classes in their families; shut-down frees
// the reference, target cursor, source and action registries.
void vxsdDataDictionaryRefIntStartup();
void vxsdDataDictionaryRefIntShutdown();
