// SQL filters: a condition in SQL text, evaluated by a filter statement of
// the SQL engine.
//
// The dictionary layer knows the SQL engine only through the class reference
// vxSqlFilterStatementClass, which the SQL engine's start-up fills and its
// shut-down clears; the filter units never set it. Without it no SQL filter
// engine can be created (12289).
//
// Body of TvxSqlFilterDescriptor in a stream (after the class name):
//   1 byte   version: the writer always writes 2
//   4 bytes  c = expression length in characters (u32, little-endian)
//   version 1: c 8-bit characters (default code page); version 2: c UTF-16
//   code units, little-endian.
//
// Invariants:
// 1. An SQL filter engine owns its statement and frees it with itself.
// 2. Evaluate never raises: an exception inside the statement rejects the
//    record. The statement's current record is set only during Evaluate.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vxsdFilterEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBaseSqlFilterDescriptorException, EvxBaseFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxSqlFilterDescriptorException, EvxBaseSqlFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxBaseSqlFilterEngineException, EvxBaseFilterEngineException);
VX_DECLARE_EXCEPTION(EvxSqlFilterEngineException, EvxBaseSqlFilterEngineException);

class TvxBaseSqlFilterDescriptor : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxBaseSqlFilterDescriptor, TvxBaseFilterDescriptor)
 public:
  explicit TvxBaseSqlFilterDescriptor(std::u16string expression) : expression_(std::move(expression)) {}

  const std::u16string& GetExpression() const { return expression_; }

 protected:
  std::u16string expression_;
};

class TvxSqlFilterDescriptor : public TvxBaseSqlFilterDescriptor {
  VX_CLASS_INFO(TvxSqlFilterDescriptor, TvxBaseSqlFilterDescriptor)
 public:
  using TvxBaseSqlFilterDescriptor::TvxBaseSqlFilterDescriptor;

  // Class name, version 2, the length and the UTF-16 code units.
  int32_t SaveToStream(TvxStream* stream) override;
  // Reads a body; a version other than 1 or 2, or a short length field or
  // short characters raise EvxSqlFilterDescriptorException 15498.
  static TvxBaseFilterDescriptor* CreateFromStream(TvxStream* stream);
};

// Base of the SQL engine's filter statement: reads the fields of the current
// record for the statement's evaluation context.
class TvxBaseSqlFilterStatement : public TvxObject {
  VX_CLASS_INFO(TvxBaseSqlFilterStatement, TvxObject)
 public:
  // The SQL engine's class compiles `expression` here; a text that does not
  // compile raises.
  TvxBaseSqlFilterStatement(IvxFieldsSource* fieldsSource, const std::u16string& expression);
  ~TvxBaseSqlFilterStatement() override = default;
  TvxBaseSqlFilterStatement(const TvxBaseSqlFilterStatement&) = delete;
  TvxBaseSqlFilterStatement& operator=(const TvxBaseSqlFilterStatement&) = delete;

  // True when the current record satisfies the statement.
  virtual bool MatchRecord() = 0;

  // The field's index (0-based) with its type, units, decimals and locale
  // descriptor; negative when there is no such field, -1 for a BLOB field
  // unless the fields source can read BLOBs.
  int32_t GetFieldInfo(std::string_view fieldName, uint8_t& fieldType, int32_t& units, int32_t& decimals,
                       TvxLocaleDescriptor*& locale);
  // The current record's value of the field; Null without a current record.
  void GetFieldValue(int32_t fieldIndex, TvxVariant& value);
  // Makes `recordBuffer` current, asks MatchRecord and clears the current
  // record again; any exception answers false.
  bool Evaluate(const void* recordBuffer);

  IvxFieldsSource* GetFieldsSource() const { return fieldsSource_.get(); }
  const void* GetCurrentRecord() const { return currentRecord_; }

 private:
  TvxIntfPtr<IvxFieldsSource> fieldsSource_;
  const void* currentRecord_ = nullptr;
};

// Class reference of a filter statement class: its class record and its
// virtual constructor.
struct TvxSqlFilterStatementClass {
  const TvxClassInfo* Class;
  TvxBaseSqlFilterStatement* (*Create)(IvxFieldsSource* fieldsSource, const std::u16string& expression);
};

// The SQL engine's filter statement class; null until its start-up stores it.
extern const TvxSqlFilterStatementClass* vxSqlFilterStatementClass;

class TvxBaseSqlFilterEngine : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxBaseSqlFilterEngine, TvxBaseFilterEngine)
 public:
  // Takes the expression of an SQL descriptor and creates the statement with
  // vxSqlFilterStatementClass (none: EvxSqlFilterEngineException 12289); a
  // statement that does not compile fails the creation with its exception.
  // Without an SQL descriptor the engine has no statement.
  TvxBaseSqlFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);

  // A new TvxSqlFilterDescriptor with the expression.
  TvxBaseFilterDescriptor* GetDescriptor() override;
  // True when inactive or the record buffer is null; without a statement
  // raises EvxSqlFilterEngineException 12289; else the statement's Evaluate.
  bool MatchRecord(const void* recordBuffer) override;

  const std::u16string& GetExpression() const { return expression_; }
  TvxBaseSqlFilterStatement* GetStatement() const { return statement_.get(); }

 private:
  std::u16string expression_;
  std::unique_ptr<TvxBaseSqlFilterStatement> statement_;
};

class TvxSqlFilterEngine : public TvxBaseSqlFilterEngine {
  VX_CLASS_INFO(TvxSqlFilterEngine, TvxBaseSqlFilterEngine)
 public:
  using TvxBaseSqlFilterEngine::TvxBaseSqlFilterEngine;
};

// Unit start-up and end: registers (unregisters) the descriptor and the
// engine class.
void vxsdFilterEngineSQLStartup();
void vxsdFilterEngineSQLShutdown();
