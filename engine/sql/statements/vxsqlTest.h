// Statements that let scripts test themselves and handle errors: ASSERT
// TABLE a = TABLE b [IGNORE ORDER], TRY ... CATCH condition [statements]
// ... END and SIGNAL value.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlStmtCommon.h"

class TvxSqlCondExp;
class TvxSqlSimpleExpression;
class TvxSqlTableProxy;

// A failed ASSERT, a failed body of TRY, a CATCH phrase that is not Boolean.
VX_DECLARE_EXCEPTION(EvxSqlTestException, EvxBaseException);
// SIGNAL: code 15507 with the signalled text.
VX_DECLARE_EXCEPTION(EvxSqlSignalException, EvxBaseException);

// ASSERT TABLE a = TABLE b [IGNORE ORDER].
class TvxSqlAssertion : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlAssertion, TvxSqlRootNode)
 public:
  TvxSqlAssertion(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName FirstTable;
  TvxSqlName SecondTable;
  bool IgnoreOrder = false;

 private:
  void saCompare(TvxSqlTableProxy* a, TvxSqlTableProxy* b, TvxSqlContext* context);
};

// One CATCH condition [statements] phrase of a TRY.
class TvxSqlCatchBlock : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlCatchBlock, TvxSqlNode)
 public:
  explicit TvxSqlCatchBlock(TvxSqlNode* parent);
  ~TvxSqlCatchBlock() override;
  VX_SQL_NODE_OPERATIONS

  std::unique_ptr<TvxSqlCondExp> Condition;
  std::unique_ptr<TvxSqlStatementBlock> Statements;  // may be nil
};

// TRY statements CATCH ... END.
class TvxSqlTRY : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlTRY, TvxSqlRootNode)
 public:
  TvxSqlTRY(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlTRY() override;
  VX_SQL_STATEMENT_OPERATIONS

  // Appends a CATCH phrase (the TRY takes it).
  TvxSqlCatchBlock* AddCatch(std::unique_ptr<TvxSqlCatchBlock> phrase);
  int32_t CatchCount() const { return Catches ? static_cast<int32_t>(Catches->size()) : 0; }

  std::unique_ptr<TvxSqlStatementBlock> Body;
  std::unique_ptr<std::vector<std::unique_ptr<TvxSqlCatchBlock>>> Catches;  // made with the first phrase
};

// SIGNAL value.
class TvxSqlTHROW : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlTHROW, TvxSqlRootNode)
 public:
  TvxSqlTHROW(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlTHROW() override;
  VX_SQL_STATEMENT_OPERATIONS

  std::unique_ptr<TvxSqlSimpleExpression> Expression;
};
