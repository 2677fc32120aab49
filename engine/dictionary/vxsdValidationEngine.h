// Validations: the engines that test a record against the validation rules
// of its table and fields when it is inserted or modified, and the handler
// that runs them for one record layout at one place.
//
// Rules: minimum/maximum, no change, SQL CHECK constraints (of a field or of
// the table) and the implicit "required" rule of a field. Each rule's
// descriptor class has an engine class of the same name with "Descriptor"
// replaced by "Engine". Three registries: the table validations engines
// (TvxFieldsValidationsEngine), the field validations engines
// (TvxFieldValidationsEngine) and the single rules (TvxBaseValidationEngine).
//
// CHECK constraints are evaluated by a statement class of the SQL engine,
// reached only through vxSqlCheckStatementClass; without it CHECK engines
// are created without a statement and every evaluation raises 12289.
//
// Broken rules raise the rule's exception class with its code and one of
// two message forms:
//   Field validation "<rule>" for field "<field>" failed: <text>
//   Fields validation "<rule>" failed: <text>
// where <text> is the CHECK rule's own error message, else the code's table
// text (the code-text marker).
//
// Invariants:
// 1. A handler runs the table engine first, then the field engines in field
//    order; the first broken rule raises and ends the validation.
// 2. An engine without rules is not kept; a handler without engines is not
//    made.
// 3. The "required" rule exists only at the server (place 0).
// 4. A CHECK statement holds the record and values it evaluates only during
//    Evaluate; an exception inside CheckRecord counts as a broken rule.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxllRegistries.h"
#include "vxllVariant.h"
#include "vxsdDataDictionary.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdKeyFieldEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBaseValidationsEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxBaseValidationEngineException, EvxBaseRegisterableEngineException);
VX_DECLARE_EXCEPTION(EvxMinMaxValidationEngineException, EvxBaseValidationEngineException);
VX_DECLARE_EXCEPTION(EvxNoChangeValidationEngineException, EvxBaseValidationEngineException);
VX_DECLARE_EXCEPTION(EvxNotNullValidationEngineException, EvxBaseValidationEngineException);
VX_DECLARE_EXCEPTION(EvxSqlCheckValidationEngineException, EvxBaseValidationEngineException);

class TvxBaseValidationEngine;
class TvxBaseFieldValidationEngine;
class TvxFieldValidationsEngine;

// Raises an exception of one validation exception class.
using TvxValidationRaise = void (*)(int32_t code, const std::string& message);
template <class E>
void vxRaiseValidationAs(int32_t code, const std::string& message) {
  throw E::CreateCodeMsg(code, message);
}

// ---- the CHECK statement ----------------------------------------------------------------------
// Base of the SQL engine's CHECK statement: resolves the constraint's names
// and values over the record under test.
class TvxBaseSqlCheckStatement : public TvxObject {
  VX_CLASS_INFO(TvxBaseSqlCheckStatement, TvxObject)
 public:
  // Name index of the rule's own field in the new / old record.
  static constexpr int32_t NewValueIndex = 0xFFFF;
  static constexpr int32_t OldRecordOffset = 0x10000;

  // The SQL engine's class compiles `constraint` in its own constructor.
  // `field` is the rule's field (nullptr for a table rule); nothing is owned.
  TvxBaseSqlCheckStatement(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field, TvxAbstractCursor* cursor,
                           const std::u16string& constraint);
  TvxBaseSqlCheckStatement(const TvxBaseSqlCheckStatement&) = delete;
  TvxBaseSqlCheckStatement& operator=(const TvxBaseSqlCheckStatement&) = delete;

  // Whether BLOB fields can be read; false here.
  virtual bool CanReadBlobs() { return false; }
  // A BLOB's value; Null here.
  virtual void GetBlobAsVariant(TvxFieldDescriptor* field, bool old, TvxVariant& value, uint64_t blobNumber);
  // True when the constraint holds for the stored record and values (true
  // and unknown pass).
  virtual bool CheckRecord() = 0;

  // A name of the constraint (without regard to case) as a value index: for
  // a field rule "NEW" and "OLD" are its field (0xFFFF, 0x1FFFF); otherwise
  // "OLD$<name>" is the named field in the old record (its number +
  // 0x10000), any other name the field in the new record (its number). An
  // unknown field answers the fields descriptor's negative answer, a BLOB
  // field -1 unless CanReadBlobs. Gives out the field's type, units,
  // decimals and locale descriptor.
  int32_t GetFieldInfo(std::string_view name, uint8_t& type, int32_t& units, int32_t& decimals,
                       TvxLocaleDescriptor*& locale);
  // The value of an index of GetFieldInfo; Null for a missing record or
  // value and for a null field.
  void GetFieldValue(int32_t index, TvxVariant& value);
  // Stores the four, asks CheckRecord (an exception answers false), clears
  // them again.
  bool Evaluate(const void* oldValue, const void* oldRecord, const void* newValue, const void* newRecord);

  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }
  TvxFieldDescriptor* GetFieldDescriptor() const { return field_; }
  TvxAbstractCursor* GetCursor() const { return cursor_; }
  const void* GetOldRecord() const { return oldRecord_; }
  const void* GetNewRecord() const { return newRecord_; }

 private:
  TvxFieldsDescriptor* fields_;
  TvxFieldDescriptor* field_;
  int32_t fieldIndex_ = -1;
  TvxFieldType fieldType_ = vxtBoolean;
  int32_t fieldLength_ = 0;
  int32_t fieldUnits_ = 0;
  int32_t fieldDecimals_ = 0;
  uint16_t fieldCodePage_ = 0;
  TvxAbstractCursor* cursor_;
  const void* oldRecord_ = nullptr;
  const void* oldValue_ = nullptr;
  const void* newRecord_ = nullptr;
  const void* newValue_ = nullptr;
};

// Class reference of a CHECK statement class: its class record and its
// virtual constructor.
struct TvxSqlCheckStatementClass {
  const TvxClassInfo* Class;
  TvxBaseSqlCheckStatement* (*Create)(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                                      TvxAbstractCursor* cursor, const std::u16string& constraint);
};

// The SQL engine's CHECK statement class; null until its start-up stores it.
extern const TvxSqlCheckStatementClass* vxSqlCheckStatementClass;

// ---- validations engines (all rules of a table or of a field) ----------------------------------
class TvxBaseValidationsEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseValidationsEngine, TvxBaseRegisterableEngine)
 public:
  TvxBaseValidationsEngine(TvxFieldsDescriptor* fields, TvxAbstractCursor* cursor);
  ~TvxBaseValidationsEngine() override;
  TvxBaseValidationsEngine(const TvxBaseValidationsEngine&) = delete;
  TvxBaseValidationsEngine& operator=(const TvxBaseValidationsEngine&) = delete;

  // Raises on the first broken rule.
  virtual void Validate(const void* oldRecord, const void* newRecord) = 0;
  // The rules' field (nullptr for the table's rules).
  virtual TvxFieldDescriptor* GetFieldDescriptor() const { return nullptr; }

  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fields_; }
  TvxAbstractCursor* GetCursor() const { return cursor_; }
  int32_t Count() const { return static_cast<int32_t>(engines_.size()); }
  TvxBaseValidationEngine* Engines(int32_t i) const { return engines_[static_cast<size_t>(i)].get(); }

 protected:
  // Creates the engine of each rule of `validations` that applies at `place`.
  void bveAddRules(TvxFieldValidationsDescriptor* validations, int32_t place);

  TvxFieldsDescriptor* fields_;
  TvxAbstractCursor* cursor_;
  std::vector<std::unique_ptr<TvxBaseValidationEngine>> engines_;
};

// The table's rules (ValidateRecord of each).
class TvxFieldsValidationsEngine : public TvxBaseValidationsEngine {
  VX_CLASS_INFO(TvxFieldsValidationsEngine, TvxBaseValidationsEngine)
  VX_REGISTRY_FAMILY(TvxFieldsValidationsEngineFactory)
 public:
  // The table rules are those of table-level validation engines
  // (TvxBaseFieldsValidationEngine); another class raises 15503.
  TvxFieldsValidationsEngine(TvxFieldsDescriptor* fields, TvxFieldsValidationsDescriptor* validations, int32_t place,
                             TvxAbstractCursor* cursor);
  void Validate(const void* oldRecord, const void* newRecord) override;
  TvxFieldsValidationsDescriptor* GetValidations() const { return validations_; }

 private:
  TvxFieldsValidationsDescriptor* validations_;
};

using TvxFieldValidationsEngineFactory = TvxFieldValidationsEngine* (*)(TvxFieldsDescriptor*, TvxFieldDescriptor*,
                                                                        TvxFieldValidationsDescriptor*, int32_t,
                                                                        TvxAbstractCursor*);

// One field's rules (ValidateField of each with the field's values).
class TvxFieldValidationsEngine : public TvxBaseValidationsEngine {
  VX_CLASS_INFO(TvxFieldValidationsEngine, TvxBaseValidationsEngine)
  VX_REGISTRY_FAMILY(TvxFieldValidationsEngineFactory)
 public:
  // The not-null rule first when the field is required and `place` is the
  // server, then the rules of `validations` (may be nullptr) that apply.
  TvxFieldValidationsEngine(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                            TvxFieldValidationsDescriptor* validations, int32_t place, TvxAbstractCursor* cursor);
  void Validate(const void* oldRecord, const void* newRecord) override;
  TvxFieldDescriptor* GetFieldDescriptor() const override { return field_; }
  int32_t GetFieldIndex() const { return fieldIndex_; }

 private:
  TvxFieldDescriptor* field_;
  int32_t fieldIndex_;
};

// ---- single rules ------------------------------------------------------------------------------
class TvxBaseValidationEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseValidationEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TvxBaseValidationEngine* (*)(TvxBaseValidationsEngine*, TvxBaseFieldValidationDescriptor*,
                                                  TvxAbstractCursor*))
 public:
  // The name is the descriptor's (empty without one). Nothing is owned.
  TvxBaseValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                          TvxAbstractCursor* cursor);
  TvxBaseValidationEngine(const TvxBaseValidationEngine&) = delete;
  TvxBaseValidationEngine& operator=(const TvxBaseValidationEngine&) = delete;

  // A new engine for the descriptor (the caller owns it); none registered:
  // 15503 "Unknown Validation engine: "<name>"".
  static TvxBaseValidationEngine* CreateFor(TvxBaseValidationsEngine* parent,
                                            TvxBaseFieldValidationDescriptor* descriptor, TvxAbstractCursor* cursor);

  TvxBaseValidationsEngine* GetParent() const { return parent_; }
  TvxBaseFieldValidationDescriptor* GetDescriptor() const { return descriptor_; }
  const std::string& GetName() const { return name_; }
  TvxAbstractCursor* GetCursor() const { return cursor_; }

 protected:
  TvxBaseValidationsEngine* parent_;
  TvxBaseFieldValidationDescriptor* descriptor_;
  std::string name_;
  TvxAbstractCursor* cursor_;
};

// A rule of one field.
class TvxBaseFieldValidationEngine : public TvxBaseValidationEngine {
  VX_CLASS_INFO(TvxBaseFieldValidationEngine, TvxBaseValidationEngine)
 public:
  // Takes the field name when the parent is a field's engine.
  TvxBaseFieldValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                               TvxAbstractCursor* cursor);

  // The rule's exception class.
  virtual TvxValidationRaise ExceptionClass() const;
  // The text after "failed: "; here the code-text marker.
  virtual std::string GetErrorText() const;
  // Raises the exception class with `code` and the field form of the message.
  [[noreturn]] virtual void RaiseError(int32_t code);
  // Tests the field's values (null pointers for null values or records).
  virtual void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                             const void* newRecord) = 0;

  const std::string& GetFieldName() const { return fieldName_; }

 protected:
  std::string fieldName_;
};

// A rule that can also stand for the whole table.
class TvxBaseFieldsValidationEngine : public TvxBaseFieldValidationEngine {
  VX_CLASS_INFO(TvxBaseFieldsValidationEngine, TvxBaseFieldValidationEngine)
 public:
  using TvxBaseFieldValidationEngine::TvxBaseFieldValidationEngine;
  // The table form of the message without a field name.
  [[noreturn]] void RaiseError(int32_t code) override;
  // Tests the whole record.
  virtual void ValidateRecord(const void* oldRecord, const void* newRecord) = 0;
};

// Minimum and maximum by the order of a key field engine; a null new value
// and an unset bound are not tested. 9730 below the minimum, 9731 above the
// maximum.
class TvxMinMaxValidationEngine : public TvxBaseFieldValidationEngine {
  VX_CLASS_INFO(TvxMinMaxValidationEngine, TvxBaseFieldValidationEngine)
 public:
  TvxMinMaxValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                            TvxAbstractCursor* cursor);
  ~TvxMinMaxValidationEngine() override;
  TvxValidationRaise ExceptionClass() const override { return vxRaiseValidationAs<EvxMinMaxValidationEngineException>; }
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;

 private:
  std::unique_ptr<TvxKeyFieldDescriptor> ownKeyField_;  // when the descriptor has none
  std::unique_ptr<TvxCompositeKeyFieldEngine> keyField_;
  TvxByteArray minimum_, maximum_;  // field-length copies
  bool hasMinimum_ = false, hasMaximum_ = false;
};

// Only on a modify (both records): a value may not go null or change;
// setting a null field is allowed. 10502.
class TvxNoChangeValidationEngine : public TvxBaseFieldValidationEngine {
  VX_CLASS_INFO(TvxNoChangeValidationEngine, TvxBaseFieldValidationEngine)
 public:
  TvxNoChangeValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                              TvxAbstractCursor* cursor);
  ~TvxNoChangeValidationEngine() override;
  TvxValidationRaise ExceptionClass() const override {
    return vxRaiseValidationAs<EvxNoChangeValidationEngineException>;
  }
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;

 private:
  std::unique_ptr<TvxKeyFieldDescriptor> ownKeyField_;
  std::unique_ptr<TvxCompositeKeyFieldEngine> keyField_;
};

// The required rule of a field (no descriptor; named "$required"). 9732.
class TvxNotNullValidationEngine : public TvxBaseFieldValidationEngine {
  VX_CLASS_INFO(TvxNotNullValidationEngine, TvxBaseFieldValidationEngine)
 public:
  TvxNotNullValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                             TvxAbstractCursor* cursor);
  TvxValidationRaise ExceptionClass() const override {
    return vxRaiseValidationAs<EvxNotNullValidationEngineException>;
  }
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;
};

// An SQL CHECK constraint, of a field or of the table. 9751 when the
// statement answers false; 12289 without a statement.
class TvxSqlCheckValidationEngine : public TvxBaseFieldsValidationEngine {
  VX_CLASS_INFO(TvxSqlCheckValidationEngine, TvxBaseFieldsValidationEngine)
 public:
  // With vxSqlCheckStatementClass set, creates the statement (a constraint
  // that does not compile fails the creation with its exception).
  TvxSqlCheckValidationEngine(TvxBaseValidationsEngine* parent, TvxBaseFieldValidationDescriptor* descriptor,
                              TvxAbstractCursor* cursor);
  ~TvxSqlCheckValidationEngine() override;
  TvxValidationRaise ExceptionClass() const override {
    return vxRaiseValidationAs<EvxSqlCheckValidationEngineException>;
  }
  // The descriptor's error message when set, else the code-text marker.
  std::string GetErrorText() const override;
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;
  // ValidateField without field values.
  void ValidateRecord(const void* oldRecord, const void* newRecord) override;

  TvxBaseSqlCheckStatement* GetStatement() const { return statement_.get(); }

 private:
  std::unique_ptr<TvxBaseSqlCheckStatement> statement_;
};

// ---- the handler -------------------------------------------------------------------------------
class TvxValidationsHandler : public TvxObject {
  VX_CLASS_INFO(TvxValidationsHandler, TvxObject)
 public:
  // `fields` is not owned and must outlive the handler.
  explicit TvxValidationsHandler(TvxFieldsDescriptor* fields);
  ~TvxValidationsHandler() override;
  TvxValidationsHandler(const TvxValidationsHandler&) = delete;
  TvxValidationsHandler& operator=(const TvxValidationsHandler&) = delete;

  // Every engine in creation order (the table's, then the fields' in field
  // order); the first broken rule raises. `oldRecord` is nullptr on insert.
  void Validate(const void* oldRecord, const void* newRecord);

  TvxFieldsValidationsEngine* GetTableEngine() const { return table_; }
  // The engine of a field, nullptr when it has none.
  TvxFieldValidationsEngine* GetFieldEngine(int32_t fieldIndex) const;
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }

  // Takes an engine over (construction).
  void vhSetTableEngine(TvxFieldsValidationsEngine* engine);
  void vhAddFieldEngine(TvxFieldValidationsEngine* engine, int32_t fieldIndex);

 private:
  std::vector<std::unique_ptr<TvxBaseValidationsEngine>> engines_;
  std::vector<TvxFieldValidationsEngine*> perField_;
  TvxFieldsValidationsEngine* table_ = nullptr;
};

// The handler for `place` (vxPlaceServer or vxPlaceClient) over `fields`,
// with `cursor` (or nullptr) given to the engines; nullptr when no engine
// was created.
std::unique_ptr<TvxValidationsHandler> vxCreateValidationsHandler(TvxFieldsDescriptor* fields, int32_t place,
                                                                  TvxAbstractCursor* cursor);

// Unit start-up registers the table and field validations engines and the
// four rule engines; shut-down unregisters them (freeing the registries).
void vxsdValidationEngineStartup();
void vxsdValidationEngineShutdown();
