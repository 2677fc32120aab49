// The SQL filter and CHECK statements that the dictionary layer reaches
// through its class references: each compiles a condition as "SELECT * FROM
// x WHERE " + condition + ";" and evaluates its WHERE condition against one
// record at a time.
#pragma once
#include <memory>
#include <string>

#include "vxsdFilterEngineSQL.h"
#include "vxsdValidationEngine.h"
#include "vxsqlBaseScript.h"

class TTokenList;
class TvxServerBaseCursor;

VX_DECLARE_EXCEPTION(EvxBaseSqlCheckStatementException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlCheckStatementException, EvxBaseSqlCheckStatementException);

class TvxSqlFilterStatement : public TvxBaseSqlFilterStatement {
  VX_CLASS_INFO(TvxSqlFilterStatement, TvxBaseSqlFilterStatement)
 public:
  // Compiles; raises the parser's messages or, for a condition that needs a
  // query's row context, "The statement \"%s\" cannot be used as a
  // stand-alone SQL filter statement".
  TvxSqlFilterStatement(IvxFieldsSource* fieldsSource, const std::u16string& condition);
  ~TvxSqlFilterStatement() override;
  // True when the condition is true (2) for the current record.
  bool MatchRecord() override;

  TvxSqlBlock* GetBlock() const { return block_.get(); }

 private:
  TvxAbstractCursor* cursor_;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TvxSqlBlock> block_;  // freed before tokens_
  std::unique_ptr<TvxSqlContext> context_;
  std::u16string text_;
};

class TvxSqlCheckStatement : public TvxBaseSqlCheckStatement {
  VX_CLASS_INFO(TvxSqlCheckStatement, TvxBaseSqlCheckStatement)
 public:
  TvxSqlCheckStatement(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field, TvxAbstractCursor* cursor,
                       const std::u16string& condition);
  ~TvxSqlCheckStatement() override;
  // True when the statement has a cursor.
  bool CanReadBlobs() override;
  // The BLOB's content (memo through the field's code page, wide memo as
  // text, other BLOBs as a byte array from 1); Null for a zero length.
  void GetBlobAsVariant(TvxFieldDescriptor* field, bool old, TvxVariant& value, uint64_t blobNumber) override;
  // True unless the condition is false (1).
  bool CheckRecord() override;

  TvxSqlBlock* GetBlock() const { return block_.get(); }

 private:
  TvxServerBaseCursor* serverCursor_;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TvxSqlBlock> block_;  // freed before tokens_
  std::u16string text_;
  std::unique_ptr<TvxSqlContext> context_;
};

// Installs the two classes in the dictionary's class references (each only
// when none is installed) and the condition parser of the node base; the
// shut-down clears what still holds this unit's classes.
void vxSqlEngineFilterStartup();
void vxSqlEngineFilterShutdown();
// Parses "SELECT * FROM x WHERE <condition>;" text into a script (the
// condition parser of the node base).
std::unique_ptr<TvxSqlNode> vxSqlParseConditionStatement(const std::string& statementText,
                                                         std::unique_ptr<TvxObject>& tokens);
