#include "vxsqlProxies.h"

#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlProxiesTable.h"
#include "vxsdServerEngine.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrServerSession.h"
#include "vxsrServerTransactions.h"

TvxSqlDatabaseProxy::TvxSqlDatabaseProxy(TvxServerDatabase* database, int32_t catalogueMode, uint32_t localeId)
    : database_(database), catalogueMode_(catalogueMode), localeId_(localeId) {
  formatSettings_ = vxLocaleFormatSettings(localeId);
  formatSettings_.DateSeparator = '-';
  formatSettings_.ShortDateFormat = "yyyy-mm-dd";
  formatSettings_.DecimalSeparator = '.';
  formatSettings_.ThousandSeparator = ',';
}

void TvxSqlDatabaseProxy::GetLastAutoInc(TvxVariant& value) const {
  value = lastAutoInc_ ? TvxVariant::LongWord(lastAutoInc_) : TvxVariant::Null();
}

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

int32_t TvxSqlDatabaseProxy::ClearPasswords() {
  TvxServerSession* s = database_ ? database_->GetServerSession() : nullptr;
  return s ? s->ssPasswordRemoveAll() : vxec::InvalidHandle;
}

bool TvxSqlDatabaseProxy::TNameLess::operator()(const std::string& a, const std::string& b) const {
  return vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) < vxos::CSTR_EQUAL;
}

void TvxSqlDatabaseProxy::BeginDictionaryCache() {
  if (dictionaryCacheUse_ == 0)
    dictionaryCache_ = std::make_unique<std::map<std::string, std::unique_ptr<TvxDataDictionary>, TNameLess>>();
  ++dictionaryCacheUse_;
}

void TvxSqlDatabaseProxy::EndDictionaryCache() {
  if (dictionaryCacheUse_ <= 0) return;
  if (--dictionaryCacheUse_ == 0) dictionaryCache_.reset();
}

TvxDataDictionary* TvxSqlDatabaseProxy::GetCachedDictionary(const std::string& tableName) {
  if (!dictionaryCache_ || !database_) return nullptr;
  auto it = dictionaryCache_->find(tableName);
  if (it != dictionaryCache_->end()) return it->second.get();
  auto dictionary = std::make_unique<TvxDataDictionary>();
  // A table that cannot be read is not remembered.
  if (database_->sdbGetDataDictionary(tableName, "", dictionary.get()) != 0) return nullptr;
  TvxDataDictionary* result = dictionary.get();
  dictionaryCache_->emplace(tableName, std::move(dictionary));
  return result;
}

std::string TvxSqlDatabaseProxy::GetUserName() const {
  TvxServerSession* s = database_ ? database_->GetServerSession() : nullptr;
  return s ? s->GetUserName() : std::string();
}

bool IsSystemTableName(const std::string& name) {
  static const char* const names[] = {"#META",
                                      "#TABLES",
                                      "#FIELDS",
                                      "#INDICES",
                                      "#INDEXES",
                                      "#INDEXFIELDS",
                                      "#FILES",
                                      "#DUMMY",
                                      "#FUNCTIONS",
                                      "#PROCEDURES",
                                      "#PROCEDURE_ARGUMENTS",
                                      "#TRIGGERS",
                                      "#VIEWS",
                                      "#COLLATIONS",
                                      "#CODEPAGES",
                                      "#CHECK_CONSTRAINTS",
                                      "#REFERENCES",
                                      "#FUNCTION_ARGUMENTS",
                                      "#SCHEMAS",
                                      "#FOREIGNKEY_CONSTRAINTS",
                                      "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                      "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"};
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const char* n : names)
    if (upper == n) return true;
  return false;
}

bool vxSqlSameDatabasePrefix(const std::string& a, const std::string& b) {
  const size_t pa = a.find(':'), pb = b.find(':');
  if (pa != std::string::npos) return vxSqlSameText(a.substr(0, pa), b);
  if (pb != std::string::npos) return vxSqlSameText(a, b.substr(0, pb));
  return false;
}

bool TvxSqlDatabaseProxy::sdpGetOption(const std::string& name, std::string& value) {
  value.clear();
  return database_ && database_->esoOptionGet(name, value) == 0;
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::OpenTable(TvxSqlNode* owner, const std::string& alias,
                                                 const std::string& tableName, const std::string& correlationName,
                                                 int32_t openMode, bool raiseOnError, const std::string& password) {
  if (!database_) return nullptr;
  if (!alias.empty() && !vxSqlSameText(alias, database_->GetAliasName()))
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                                      "Tables of another database cannot be opened yet");
  if (vxIsLocalTempTableName(tableName)) return nullptr;
  if (database_->sdbTableExists(tableName, password, 0) != 0) return nullptr;
  uint8_t serverOpenMode = 2, shareMode = 0;
  if (openMode == 0) {
    serverOpenMode = 0;
    shareMode = 1;
  } else if (openMode == 1) {
    shareMode = 1;
  }
  TvxAbstractCursor* cursor = nullptr;
  const int32_t code = database_->sdbOpenTableCursor(cursor, tableName, password, 0, serverOpenMode, shareMode, false,
                                                     vxRemainingTime());
  if (code != 0 || !cursor) {
    if (!raiseOnError) return nullptr;
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(
        code, "Unable to open cursor on table \"" + tableName + "\". Reason: " + std::string(vxCodeTextMarker));
  }
  return new TvxSqlTableProxy(owner, correlationName, tableName, static_cast<TvxServerBaseCursor*>(cursor), this);
}

bool TvxSqlDatabaseProxy::TableExists(const std::string& tableName, const std::string& password) {
  if (vxIsLocalTempTableName(tableName)) return IsSystemTableName(tableName);
  return database_ && database_->sdbTableExists(tableName, password, 0) == 0;
}

int32_t TvxSqlDatabaseProxy::sdpDropTable(const std::string& tableName) {
  if (vxIsLocalTempTableName(tableName)) return 10024;
  if (!database_) return vxec::InvalidHandle;
  return database_->sdbDeleteTable(tableName, "");
}

void TvxSqlDatabaseProxy::DropTable(const std::string& tableName) {
  const int32_t code = sdpDropTable(tableName);
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}
