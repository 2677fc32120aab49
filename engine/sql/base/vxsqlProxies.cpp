#include "vxsqlProxies.h"

#include "vxsqlBase.h"
#include "vxsrServerSession.h"
#include "vxsrServerTransactions.h"

TvxSqlDatabaseProxy::TvxSqlDatabaseProxy(TvxServerDatabase* database, int32_t catalogueMode, uint32_t localeId)
    : database_(database), catalogueMode_(catalogueMode), localeId_(localeId) {}

TvxSqlDatabaseProxy::~TvxSqlDatabaseProxy() = default;

TvxServerTransContext* TvxSqlDatabaseProxy::sdpTransContext() const {
  if (!database_) return nullptr;
  return dynamic_cast<TvxServerTransContext*>(database_->GetTransContext());
}

int32_t TvxSqlDatabaseProxy::StartTransaction(bool flag1, bool flag2) {
  TvxServerTransContext* tc = sdpTransContext();
  if (!tc) return vxec::InvalidHandle;
  // Fail-safe off; the second flag closes the new level to nesting.
  return tc->stcStartTransaction(false, flag1, false, flag2);
}

void TvxSqlDatabaseProxy::Commit() {
  TvxServerTransContext* tc = sdpTransContext();
  const int32_t code = tc ? tc->stcCommit() : vxec::InvalidHandle;
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

void TvxSqlDatabaseProxy::Rollback() {
  TvxServerTransContext* tc = sdpTransContext();
  if (tc && !tc->GetTransaction()) return;  // nothing to roll back
  const int32_t code = tc ? tc->stcRollback() : vxec::InvalidHandle;
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

int32_t TvxSqlDatabaseProxy::GetTransactionLevel(int32_t& level) {
  level = 0;
  if (!database_) return vxec::InvalidHandle;
  return database_->GetTransactionLevel(level);
}

void TvxSqlDatabaseProxy::CloseTempTables() {}

void TvxSqlDatabaseProxy::ResetStatementState() { inTransaction_ = false; }

void TvxSqlDatabaseProxy::AddPasswords(const std::vector<std::string>& passwords) {
  TvxServerSession* s = database_ ? database_->GetServerSession() : nullptr;
  if (!s) return;
  for (const std::string& p : passwords) s->ssPasswordAdd(p);  // duplicates and empty ones are refused
}

void TvxSqlDatabaseProxy::RemovePasswords(const std::vector<std::string>& passwords) {
  TvxServerSession* s = database_ ? database_->GetServerSession() : nullptr;
  if (!s) return;
  for (const std::string& p : passwords) s->ssPasswordRemove(p);
}

void TvxSqlDatabaseProxy::ClearPasswords() {
  if (TvxServerSession* s = database_ ? database_->GetServerSession() : nullptr) s->ssPasswordRemoveAll();
}

bool TvxSqlDatabaseProxy::sdpGetOption(const std::string& name, std::string& value) {
  value.clear();
  return database_ && database_->esoOptionGet(name, value) == 0;
}
