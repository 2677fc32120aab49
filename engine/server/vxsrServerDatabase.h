// The server database's table operations (the class is declared with the
// session, vxsrServerSession.h) and the server statement: the lock frame
// of the SQL engine's statements.
#pragma once
#include <functional>

#include "vxsrServerSession.h"

// The local statement: Prepare, Execute, SetParams and GetParams set the
// deadline from the statement's time-out and call the SQL engine's ss*
// operations inside the session lock (a refusal of the lock is answered as
// its code; the operations answer codes themselves).
class TvxServerStatement : public TvxAbstractStatement {
  VX_CLASS_INFO(TvxServerStatement, TvxAbstractStatement)
 public:
  using TvxAbstractStatement::TvxAbstractStatement;
  int32_t Prepare(uint8_t mode, const std::u16string& sql, TvxStream* reply) override;
  int32_t Execute(TvxAbstractCursor*& cursor, uint8_t openMode, TvxStream* reply) override;
  int32_t SetParams(const TvxSqlParam* params, int32_t count) override;
  int32_t GetParams(TvxSqlParamList& params, TvxStream* stream) override;

  virtual int32_t ssPrepare(uint8_t mode, const std::u16string& sql, TvxStream* reply) = 0;
  virtual int32_t ssExecute(TvxAbstractCursor*& cursor, uint8_t openMode, TvxStream* reply) = 0;
  virtual int32_t ssSetParams(const TvxSqlParam* params, int32_t count) = 0;
  virtual int32_t ssGetParams(TvxSqlParamList& params, TvxStream* stream) = 0;

 private:
  int32_t ssLocked(const std::function<int32_t()>& work);
};
