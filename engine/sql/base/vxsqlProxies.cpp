// The database proxy: the SQL engine's view of one server database.
#include "vxsqlProxies.h"

#include <algorithm>
#include <atomic>

#include "vxllGrowth.h"
#include "vxllObjectAs.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxllSync.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsqlBase.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxiesTable.h"
#include "vxsdServerEngine.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTableCursor.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrServerSession.h"
#include "vxsrServerTransactions.h"

struct TvxSqlDatabaseProxy::TKeptOptions {
  std::vector<std::pair<std::string, TvxExtendableServerObject::TKeptOption>> Names;
};

TvxSqlDatabaseProxy::TvxSqlDatabaseProxy(TvxServerDatabase* database, int32_t catalogueMode, uint32_t localeId)
    : database_(database), catalogueMode_(catalogueMode), localeId_(localeId) {
  formatSettings_ = vxLocaleFormatSettings(localeId);
  formatSettings_.DateSeparator = '-';
  formatSettings_.ShortDateFormat = "yyyy-mm-dd";
  formatSettings_.DecimalSeparator = '.';
  formatSettings_.ThousandSeparator = ',';
  // Inside a snapshot transaction the catalogue tables are not touched.
  TvxServerTransContext* tc = sdpTransContext();
  if (tc && tc->GetTransaction() && tc->GetTransaction()->IsSnapshot()) catalogueMode_ = dmDisabled;
  catalogue_ = std::make_unique<TvxSqlPSMDictionary>(this, static_cast<TvxSqlPSMDictionaryMode>(catalogueMode_));
}

void TvxSqlDatabaseProxy::GetLastAutoInc(TvxVariant& value) const {
  value = lastAutoInc_ ? TvxVariant::LongWord(lastAutoInc_) : TvxVariant::Null();
}

TvxSqlDatabaseProxy::~TvxSqlDatabaseProxy() {
  try {
    sdpFreeResources();
  } catch (...) {
    vxConvertException(std::current_exception());  // a destructor never raises; the error stays pending
  }
}

void TvxSqlDatabaseProxy::sdpFreeResources() {
  if (resourcesFreed_) return;
  catalogue_.reset();  // its table proxies close their cursors first
  resourcesFreed_ = true;
  dictionaryCacheUse_ = 0;
  dictionaryCache_.reset();
  FreeSecondaryDatabases();
  CloseTempTables();
  sdpReleaseKeptResults();
  keptArea_.reset();  // 201
  if (ownsDatabase_ && database_) {
    TvxServerDatabase* d = database_;
    database_ = nullptr;
    d->Free();
  }
}

void TvxSqlDatabaseProxy::FreeSecondaryDatabases() {
  std::vector<TvxSqlSecondaryDatabase> list;
  list.swap(secondaries_);
  list.clear();  // each proxy frees its database
}

TvxSqlDatabaseProxy* TvxSqlDatabaseProxy::GetDatabaseProxy(const std::string& alias) {
  if (!database_) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  if (alias.empty() || vxSqlSameText(alias, database_->GetAliasName())) return this;
  for (const TvxSqlSecondaryDatabase& s : secondaries_)
    if (s.Alias == alias) return s.Proxy.get();  // exactly the alias it was opened under
  TvxServerSession* session = database_->GetServerSession();
  if (!session) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  TvxAbstractDatabase* opened = nullptr;
  int32_t code = session->DatabaseOpen(opened, "Name", alias, database_->GetTransContext(), database_->GetOpenMode(),
                                       database_->GetShareMode(), database_->GetTimeout());
  if (code != 0 || !opened) {
    opened = nullptr;
    code = session->DatabaseOpen(opened, "Path", alias, database_->GetTransContext(), database_->GetOpenMode(),
                                 database_->GetShareMode(), database_->GetTimeout());
    if (code != 0 || !opened) throw EvxSqlDatabaseProxyException::CreateCode(code ? code : vxec::InvalidHandle);
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy;
  try {
    proxy = std::make_unique<TvxSqlDatabaseProxy>(static_cast<TvxServerDatabase*>(opened), catalogueMode_, localeId_);
  } catch (...) {
    opened->Free();
    throw;
  }
  proxy->ownsDatabase_ = true;
  TvxSqlDatabaseProxy* result = proxy.get();
  secondaries_.push_back(TvxSqlSecondaryDatabase{alias, std::move(proxy)});
  return result;
}

int32_t TvxSqlDatabaseProxy::StartTransactionWith(TvxSqlTableProxy* const* tables, int32_t lastIndex,
                                                  bool returnCodeOnly, bool flag) {
  TvxServerTransContext* tc = sdpTransContext();
  int32_t code = vxec::InvalidHandle;
  if (tc) {
    if (tables && lastIndex >= 0 && tables[0]) {
      std::vector<TvxAbstractCursor*> cursors;
      for (int32_t i = 0; i <= lastIndex; ++i)
        if (tables[i] && tables[i]->stpGetCursor()) cursors.push_back(tables[i]->stpGetCursor());
      code = tc->stcStartTransactionWith(true, false, cursors, false, flag);
    } else {
      code = tc->stcStartTransaction(true, true, false, flag);
    }
  }
  if (code != 0 && !returnCodeOnly) throw EvxSqlDatabaseProxyException::CreateCode(code);
  return code;
}

TvxServerTransContext* TvxSqlDatabaseProxy::sdpTransContext() const {
  if (!database_) return nullptr;
  return vxObjectAs<TvxServerTransContext>(database_->GetTransContext());
}

int32_t TvxSqlDatabaseProxy::StartTransaction(bool flag1, bool flag2, bool snapshot) {
  TvxServerTransContext* tc = sdpTransContext();
  if (!tc) return vxec::InvalidHandle;
  // Fail-safe (a commit is journalled: all of it or nothing after a crash);
  // the second flag closes the new level to nesting.
  return tc->stcStartTransaction(true, flag1, snapshot, flag2);
}

void TvxSqlDatabaseProxy::Commit() {
  TvxServerTransContext* tc = sdpTransContext();
  const int32_t code = tc ? tc->stcCommit() : vxec::InvalidHandle;
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

void TvxSqlDatabaseProxy::sdpCommitOrRollback() {
  try {
    Commit();
  } catch (...) {
    try {
      Rollback();
    } catch (...) {
      // The commit's failure is the one reported.
    }
    throw;
  }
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

void TvxSqlDatabaseProxy::CloseTempTables() {
  std::map<std::string, TvxServerBaseCursor*, TNameLess> tables;
  tables.swap(tempTables_);
  for (auto& entry : tables) entry.second->Free();
}

void TvxSqlDatabaseProxy::ResetStatementState() {
  FreeSecondaryDatabases();
  CloseTempTables();
  // An explicit transaction belongs to the database, not to the statement
  // that started it: while it is open the flag stays, so that a later
  // COMMIT or ROLLBACK of any statement ends it and data changes join it
  // instead of nesting a level nobody can see. The flag goes only when the
  // transaction is gone.
  TvxServerTransContext* tc = sdpTransContext();
  if (!tc || !tc->GetTransaction()) inTransaction_ = false;
  // 201: a work area no query took for a while gives its memory back.
  if (keptArea_ && ++keptAreaIdle_ >= KeptAreaIdle) keptArea_.reset();
}

std::unique_ptr<TvxSqlKeptArea> TvxSqlDatabaseProxy::sdpTakeKeptArea() {
  return std::move(keptArea_);  // 200: the proxy keeps none meanwhile
}

void TvxSqlDatabaseProxy::sdpKeepArea(std::unique_ptr<TvxSqlKeptArea> area) {
  if (!area || resourcesFreed_ || area->Bytes() > KeptAreaBytes) return;  // 201: freed
  keptArea_ = std::move(area);
  keptAreaIdle_ = 0;
}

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

bool IsSystemTableName(const std::string& name) { return vxSqlSystemTableIndex(name) >= 0; }

bool vxSqlSameDatabasePrefix(const std::string& a, const std::string& b) {
  const size_t pa = a.find(':'), pb = b.find(':');
  if (pa != std::string::npos) return vxSqlSameText(a.substr(0, pa), b);
  if (pb != std::string::npos) return vxSqlSameText(a, b.substr(0, pb));
  return false;
}

bool TvxSqlDatabaseProxy::sdpGetOption(const std::string& name, std::string& value) {
  value.clear();
  if (!database_) return false;
  constexpr size_t kKeptOptions = 8;
  if (!keptOptions_) keptOptions_ = std::make_unique<TKeptOptions>();
  auto& names = keptOptions_->Names;
  auto kept = std::find_if(names.begin(), names.end(), [&](const auto& k) { return k.first == name; });
  if (kept == names.end()) {
    if (names.size() >= kKeptOptions) return database_->esoOptionGet(name, value) == 0;
    names.emplace_back(name, TvxExtendableServerObject::TKeptOption{});
    kept = names.end() - 1;
  }
  if (database_->esoOptionGetKept(name, kept->second) != 0) return false;
  value = kept->second.Value;
  return true;
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::OpenTable(TvxSqlNode* owner, const std::string& alias,
                                                 const std::string& tableName, const std::string& correlationName,
                                                 int32_t openMode, bool raiseOnError, const std::string& password) {
  if (!database_) return nullptr;
  if (!alias.empty()) {
    TvxSqlDatabaseProxy* other = GetDatabaseProxy(alias);
    if (other != this)
      return other->OpenTable(owner, "", tableName, correlationName, openMode, raiseOnError, password);
  }
  if (vxIsLocalTempTableName(tableName)) {
    // A system table, else a temporary table of the statement; a "#" name
    // that is neither gives nil, also when raising was asked for.
    if (IsSystemTableName(tableName))
      if (std::unique_ptr<TvxSqlTableProxy> system = vxSqlCreateSystemTable(tableName, owner, this)) {
        system->SetAlias(correlationName);
        return system.release();
      }
    TvxSqlTableProxy* proxy = OpenTempTable(owner, tableName);
    if (proxy) proxy->SetAlias(correlationName);
    return proxy;
  }
  // The open comes first: it finds a table the folder holds, a file a
  // settled park kept with its descriptor (looked at after its locks, 130
  // of vxsrBufferManager.h) and a table on disk by itself. Should it fail,
  // the table is looked up and opened again, and that answers: a missing
  // table gives nil, whatever the first try said.
  TvxServerOpenMode serverOpenMode = TvxServerOpenMode::ReadWrite;
  TvxServerShareMode shareMode = TvxServerShareMode::Exclusive;
  if (openMode == 0) {
    serverOpenMode = TvxServerOpenMode::ReadOnly;
    shareMode = TvxServerShareMode::Shared;
  } else if (openMode == 1) {
    shareMode = TvxServerShareMode::Shared;
  }
  TvxAbstractCursor* cursor = nullptr;
  auto open = [&] {
    return database_->sdbOpenTableCursor(cursor, tableName, password, 0, serverOpenMode, shareMode, false,
                                         vxRemainingTime());
  };
  const std::pair<int32_t, std::string> pending = EvxBaseException::GetPendingError();
  int32_t code = open();
  if (code != 0 || !cursor) {
    // The first try's error is not the answer.
    if (cursor) cursor->Free();
    cursor = nullptr;
    EvxBaseException::StorePendingError(pending.first, pending.second);
    if (!sdpTableExists(tableName, password)) return nullptr;
    code = open();
  }
  if (code != 0 || !cursor) {
    // Out of memory is no answer about the table: it is raised, whatever
    // the caller asked, so that the statement answers it.
    if (!raiseOnError && code != vxec::OutOfMemory) return nullptr;
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(
        code, "Unable to open cursor on table \"" + tableName + "\". Reason: " + std::string(vxCodeTextMarker));
  }
  try {
    return new TvxSqlTableProxy(owner, correlationName, tableName, static_cast<TvxServerBaseCursor*>(cursor), this);
  } catch (...) {
    // No proxy came to own the cursor: left open it would hold the table
    // (an exclusive one refused every later open with 10253).
    cursor->Free();
    throw;
  }
}

TvxServerBaseCursor* TvxSqlDatabaseProxy::ReopenCursor(const std::string& tableName, bool forWriting) {
  if (!database_ || vxIsLocalTempTableName(tableName)) return nullptr;
  TvxAbstractCursor* cursor = nullptr;
  const TvxServerOpenMode mode = forWriting ? TvxServerOpenMode::ReadWrite : TvxServerOpenMode::ReadOnly;
  if (database_->sdbOpenTableCursor(cursor, tableName, "", 0, mode, TvxServerShareMode::Shared, false,
                                    vxRemainingTime()) != 0)
    return nullptr;
  return static_cast<TvxServerBaseCursor*>(cursor);
}

bool TvxSqlDatabaseProxy::sdpTableExists(const std::string& tableName, const std::string& password) {
  const int32_t code = database_->sdbTableExists(tableName, password, 0);
  if (code == 0) return true;
  if (code == vxec::OutOfMemory) throw EvxSqlDatabaseProxyException::CreateCode(code);
  // A table a restructure left under its swap backup name (its process
  // stopped between the two renames) gets its name back, as the engine's
  // own opens give it back; else the table looked gone.
  TvxPadlockGuard g(database_->GetFolder()->GetTableLock());
  std::vector<std::string> passwords;
  if (!password.empty()) passwords.push_back(password);
  return database_->sdbRestoreSwapBackup(tableName, passwords, 0);
}

bool TvxSqlDatabaseProxy::TableExists(const std::string& tableName, const std::string& password) {
  if (vxIsLocalTempTableName(tableName)) return IsSystemTableName(tableName) || tempTables_.count(tableName) > 0;
  return database_ && sdpTableExists(tableName, password);
}

int32_t TvxSqlDatabaseProxy::sdpDropTable(const std::string& tableName) {
  if (vxIsLocalTempTableName(tableName)) {
    auto it = tempTables_.find(tableName);
    if (it == tempTables_.end()) return 10024;
    TvxServerBaseCursor* cursor = it->second;
    tempTables_.erase(it);
    cursor->Free();
    return 0;
  }
  if (!database_) return vxec::InvalidHandle;
  return database_->sdbDeleteTable(tableName, "");
}

void TvxSqlDatabaseProxy::DropTable(const std::string& tableName) {
  const int32_t code = sdpDropTable(tableName);
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

// ---------------------------------------------------------------------------
// Table creation and local temporary tables.
// ---------------------------------------------------------------------------

bool vxSqlIsOrderableType(uint8_t type) {
  return type != vxtBlob && type != vxtBlobMemo && type != vxtBlobGraphic && type != vxtBlobWideMemo &&
         type <= vxtFmtBCD;
}

namespace {

void sdpCheckOrderable(TvxFieldsDescriptor* fields, int32_t fieldNumber) {
  if (fieldNumber < 0 || fieldNumber >= fields->Count())
    throw EvxSqlTableProxyException::CreateMsgFmt("Field Index out of range (%d)", fieldNumber);
  TvxFieldDescriptor* f = fields->GetField(fieldNumber);
  if (!vxSqlIsOrderableType(f->GetFieldType()))
    throw EvxSqlTableProxyException::CreateMsgFmt(
        "Columns of large object type are not allowed in contexts where ordering is required: %s.",
        f->GetName().c_str());
}

// True when a constant DEFAULT of this variant type suits the field type.
bool sdpDefaultSuits(uint8_t fieldType, TvxVarType vt) {
  switch (fieldType) {
    case vxtBoolean:
      return vt == vxvtBoolean;
    case vxtChar:
    case vxtWideChar:
    case vxtBlobMemo:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
      return vt == vxvtOleStr || vt == vxvtString;
    case vxtDate:
    case vxtTime:
    case vxtDateTime:
      return vt == vxvtDate;
    default:
      if ((fieldType >= vxtByte && fieldType <= vxtCurrency) || fieldType == vxtBCD || fieldType == vxtFmtBCD)
        return vt == vxvtSmallint || vt == vxvtInteger || vt == vxvtSingle || vt == vxvtDouble ||
               vt == vxvtCurrency || vt == vxvtShortInt || vt == vxvtByte || vt == vxvtWord || vt == vxvtLongWord ||
               vt == vxvtInt64;
      return true;
  }
}

void sdpAddKeyField(TvxIndexDescriptor* index, TvxFieldsDescriptor* fields, int32_t fieldNumber, bool ascending) {
  sdpCheckOrderable(fields, fieldNumber);
  auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EvxSqlTableProxyException::CreateCode(vxec::CapabilityNotSupported);
  TvxKeyFieldDescriptor* kf = key->AddKeyField(fieldNumber);
  kf->SetAscending(ascending);
  kf->SetNullBehaviour(nbTop);
}

}  // namespace

void TvxSqlDatabaseProxy::CreateTable(
    const std::string& tableName, TvxSqlFieldDefList* fieldDefs, const std::vector<int32_t>& indexDefs,
    uint8_t blockSizeCode, int32_t initialSize, int32_t growSize, const std::string& description,
    const std::string& recordEngine, const std::string& encryptionEngine,
    const std::vector<TvxSqlForeignKeyConstraint*>& foreignKeys, uint32_t localeId, uint32_t codePage,
    const std::string& password, const std::vector<std::string>& checks, const std::vector<std::string>& constraintNames,
    int32_t tableScope, bool ignoreSymbols, bool ignoreNonSpace, bool ignoreWidth, bool ignoreKanaType,
    bool useStringSort) {
  if (!database_) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  const bool localTemp = vxIsLocalTempTableName(tableName) || tableScope == 3;
  // The dictionary is freed on every path.
  auto dictionary = std::make_unique<TvxDataDictionary>();
  TvxFilesDescriptor* files = dictionary->GetFilesDescriptor();
  if (files->Count() > 0) {
    TvxFileDescriptor* file = files->GetFile(0);
    file->SetBlockSize(blockSizeCode);
    file->SetInitialSize(initialSize);
    file->SetGrowthSize(growSize);
    file->SetDescription(description);
  }
  if (vxSqlSameText(recordEngine, "Variable")) {
    auto* record = static_cast<TvxHeapRecordDescriptor*>(
        dictionary->AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    record->SetRecordEngine("Variable");
    record->AddRecordCompressionDescriptor();
  }
  dictionary->SetEncryptionEngine(encryptionEngine);
  const bool anyFlag = ignoreSymbols || ignoreNonSpace || ignoreWidth || ignoreKanaType || useStringSort;
  if ((localeId != 0 && localeId != 2048) || codePage != 0 || anyFlag) {
    if (localeId != 0 && localeId != 2048 && !vxIsKnownLocale(localeId))
      throw EvxBaseException::CreateMsgFmt("Invalid locale id:%d", static_cast<int>(localeId));
    if (codePage != 0 && !vxIsKnownCodePage(codePage))
      throw EvxBaseException::CreateMsgFmt("Invalid code page id:%d", static_cast<int>(codePage));
    TvxLocaleDescriptor* locale = dictionary->AddLocaleDescriptor();
    locale->SetLocale(localeId);
    locale->SetCodePageOverride(static_cast<uint16_t>(codePage));
    locale->SetIgnoreSymbols(ignoreSymbols);
    locale->SetIgnoreNonSpace(ignoreNonSpace);
    locale->SetIgnoreWidth(ignoreWidth);
    locale->SetIgnoreKanaType(ignoreKanaType);
    locale->SetStringSort(useStringSort);
  }

  TvxFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  const int32_t fieldCount = fieldDefs ? fieldDefs->sfdlGetCount() : 0;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const TvxSqlFieldDef* def = fieldDefs->sfdlGetItem(i);
    TvxFieldDescriptor* f = fields->AddField(def->Name, def->Description, static_cast<TvxFieldType>(def->FieldType),
                                             def->Units, def->Decimals, def->Required);
    if (def->Locale) f->AddLocaleDescriptor()->Assign(*def->Locale);
    f->SetHidden(def->Hidden);
    const bool noValue = def->DefaultKind == 1 && (def->DefaultValue.IsEmpty() || def->DefaultValue.IsNull());
    if (def->DefaultKind == 1 && !noValue && !sdpDefaultSuits(def->FieldType, def->DefaultValue.VarType()))
      throw EvxBaseException::CreateMsg("Type mismatch in DEFAULT expression for field \"" + def->Name + "\"");
    if (!noValue) TvxSqlTableProxy::stpApplyDefault(f, def->DefaultKind, def->DefaultValue);
    if (def->FieldType == vxtAutoInc && (def->Seed != 1 || def->Step != 1)) {
      auto* inc = static_cast<TvxAdvAutoIncDescriptor*>(
          dictionary->AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
      inc->SetSeed(def->Seed);
      inc->SetIncrement(def->Step);
    }
  }

  TvxMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor();
  indices->SetDefaultIndex(-1);
  int32_t primaryCount = 0, uniqueCount = 0, plainCount = 0;
  const size_t n = indexDefs.size();
  size_t p = 0;
  auto next = [&]() -> int32_t {
    if (p >= n) throw EvxSqlDatabaseProxyException::CreateCodeMsg(vxec::InvalidParameter, "Invalid index definition");
    return indexDefs[p++];
  };
  while (p < n) {
    const int32_t kind = next();
    const bool primary = next() != 0;
    const int32_t namePos = next();
    const uint8_t dupMode = kind == 0 ? 0 : kind == 1 ? 2 : 1;
    std::string given;
    if (namePos >= 0 && static_cast<size_t>(namePos) < constraintNames.size())
      given = constraintNames[static_cast<size_t>(namePos)];
    std::string indexName, constraintName;
    if (primary) {
      indexName = "$SQL$PRIMARYKEY$INDEX#" + std::to_string(primaryCount++);
      constraintName = given.empty() ? indexName : given;
    } else if (dupMode == 2) {
      indexName = "$SQL$INDEX#" + std::to_string(plainCount++);
      constraintName = given;
    } else {
      indexName = "$SQL$UNIQUE$INDEX#" + std::to_string(uniqueCount++);
      constraintName = given.empty() ? indexName : given;
    }
    TvxIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", dupMode);
    index->SetConstraintName(constraintName);
    if (primary) indices->SetDefaultIndex(indices->GetIndexFromName(indexName));
    for (int32_t fieldNumber = next(); fieldNumber != -1; fieldNumber = next()) {
      const bool descending = next() != 0;
      sdpAddKeyField(index, fields, fieldNumber, !descending);
    }
  }

  // Foreign keys: the reference with a required target and the detail
  // index here, the referential actions on each master table, all before
  // the new table exists.
  struct TMasterSide {
    std::string Master, Index;
    std::vector<std::string> Columns;
    bool Explicit;
    int32_t UpdateRule, DeleteRule;
  };
  std::vector<TMasterSide> masters;
  if (!foreignKeys.empty()) {
    TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(dictionary.get());
    for (const TvxSqlForeignKeyConstraint* fk : foreignKeys) {
      const std::string& referenced = fk->ReferencedTable;
      const bool self = vxSqlSameText(referenced, tableName);
      const bool relative = !self && vxSqlSameDatabasePrefix(referenced, tableName);
      TvxReferenceDescriptor* r = ri->AddReference(
          nullptr, self       ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxCloneTargetCursorDescriptor>()
                   : relative ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxRelativeTargetCursorDescriptor>()
                              : TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
      if (auto* t = dynamic_cast<TvxTableTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(referenced);
      if (auto* t = dynamic_cast<TvxRelativeTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(referenced);
      r->SetTargetIndex(fk->ReferencedIndex);
      for (int32_t column : fk->Columns) {
        auto* source = static_cast<TvxFieldSourceDescriptor*>(
            r->AddSource(TvxBaseSourceDescriptor::TClass::Of<TvxFieldSourceDescriptor>()));
        source->SetFieldNumber(column);
        source->SetSkipOnNull(true);
      }
      r->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxTargetRequiredActionDescriptor>())->SetSkipOnNull(true);
    }
    for (size_t n = 0; n < foreignKeys.size(); ++n) {
      const TvxSqlForeignKeyConstraint* fk = foreignKeys[n];
      const std::string indexName = "$SQL$FOREIGNKEY$DETAIL$INDEX#" + std::to_string(n) + "$" + fk->ReferencedTable;
      TvxIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", vxDupAllowed);
      index->SetConstraintName(fk->Name.empty() ? indexName : fk->Name);
      std::vector<std::string> names = fk->ForeignColumns;
      const bool explicitColumns = !names.empty();
      for (int32_t column : fk->Columns) {
        sdpAddKeyField(index, fields, column, true);
        if (!explicitColumns) names.push_back(fields->GetField(column)->GetName());
      }
      masters.push_back({fk->ReferencedTable, indexName, names, explicitColumns, fk->UpdateRule, fk->DeleteRule});
    }
  }

  if (!checks.empty()) {
    TvxFieldsValidationsDescriptor* validations = fields->AddValidations();
    for (size_t i = 0; i < checks.size(); ++i) {
      const std::string& entry = checks[i];
      const size_t at = entry.find('@');
      std::string name = at == std::string::npos ? std::string() : entry.substr(0, at);
      const std::string expression = at == std::string::npos ? entry : entry.substr(at + 1);
      if (name.empty()) name = "$SQL$DEFAULTCHECK" + std::to_string(i);
      auto* check = static_cast<TvxSqlCheckValidationDescriptor*>(validations->AddValidation(
          name, TvxBaseFieldValidationDescriptor::TClass::Of<TvxSqlCheckValidationDescriptor>()));
      check->SetExpression(vxStringToWideString(expression));
      check->SetErrorMessage("CHECK CONSTRAINT \"" + expression + "\" failed");
    }
  }

  if (localTemp) {
    if (tempTables_.count(tableName))
      throw EvxSqlProxyException::CreateMsgFmt("Temporary table \"%s\" already exists", tableName.c_str());
    if (IsSystemTableName(tableName))
      throw EvxSqlProxyException::CreateMsgFmt("\"%s\" is a reserved table name", tableName.c_str());
  } else if (!masters.empty() && database_->sdbTableExists(tableName, password, 0) == 0) {
    // Refused before any master table records a reference to it.
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(vxec::TableExists, "Table already exists.");
  }
  // The master sides; when anything fails from here on, those recorded
  // already are taken back, so that no master refers to a table that was
  // never made.
  size_t recorded = 0;
  auto takeBack = [&]() {
    for (size_t i = 0; i < recorded; ++i) {
      try {
        std::unique_ptr<TvxSqlTableProxy> master(OpenTable(nullptr, "", masters[i].Master, "", 2, false, ""));
        if (master) master->DropReferentialConstraint(tableName, masters[i].Index, "");
      } catch (...) {
        // The first failure is the one reported.
      }
    }
  };
  try {
    for (const TMasterSide& m : masters) {
      AddForeignKey(m.Master, tableName, m.Index, m.Columns, m.Explicit, m.UpdateRule, m.DeleteRule, nullptr);
      ++recorded;
    }
    if (localTemp) {
      TvxServerTableCursor* cursor =
          TvxServerTableCursor::CreateTemporary(database_, vxRemainingTime(), dictionary.get());
      tempTables_.emplace(tableName, cursor);
      return;
    }
    const int32_t code = database_->sdbCreateTable(false, tableName, password, dictionary.get(),
                                                   static_cast<TvxTableScope>(tableScope));
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  } catch (...) {
    takeBack();
    throw;
  }
}

// ---- foreign keys -----------------------------------------------------------------------------

std::string TvxSqlDatabaseProxy::ResolveForeignKeyTarget(
    const std::string& referencedTable, const std::string& definingTable, const std::vector<std::string>& localNames,
    const std::vector<uint8_t>& localTypes, TvxSqlTableProxy* defining, const std::string& constraintName,
    bool implicit, std::vector<std::string>& referencedColumns,
    const std::function<bool(uint8_t, uint8_t)>& compatible) {
  std::unique_ptr<TvxSqlTableProxy> opened;  // released on every path
  TvxSqlTableProxy* table = nullptr;
  if (defining && vxSqlSameText(referencedTable, definingTable)) {
    table = defining;
  } else {
    opened.reset(OpenTable(nullptr, "", referencedTable, "", 2, false, ""));
    table = opened.get();
  }
  if (!table) throw EvxBaseException::CreateMsgFmt("Table \"%s\" could not be opened", referencedTable.c_str());
  TvxFieldsDescriptor* fields = table->GetFieldsDescriptor();
  auto localType = [&](size_t k) -> uint8_t { return k < localTypes.size() ? localTypes[k] : 0; };
  auto pairs = [&](uint8_t referenced, size_t k) { return !compatible || compatible(referenced, localType(k)); };
  if (!implicit) {
    for (const std::string& column : referencedColumns)
      if (!table->FieldByName(column))
        throw EvxBaseException::CreateMsgFmt("Error: Table \"%s\" does not contain a column named \"%s\"",
                                             referencedTable.c_str(), column.c_str());
    for (int32_t i = 0, n = table->GetIndexCount(); i < n; ++i) {
      const std::string name = table->GetIndexName(i);
      uint8_t duplicates = 0;
      std::string constraint;
      TvxSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      table->GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
      if (duplicates > 1 || filtered || count != static_cast<int32_t>(referencedColumns.size()) || count == 0)
        continue;
      bool matches = true;
      for (size_t k = 0; k < referencedColumns.size() && matches; ++k) {
        TvxFieldDescriptor* f = fields->GetField(segments[k].FieldNumber);
        matches = vxSqlSameText(f->GetName(), referencedColumns[k]) &&
                  pairs(static_cast<uint8_t>(f->GetFieldType()), k);
      }
      if (matches) return name;
    }
    std::string joined;
    for (const std::string& n : localNames) joined += (joined.empty() ? "" : ", ") + n;
    throw EvxBaseException::CreateMsgFmt(
        "Table \"%s\" does not have a unique key, which matches the constraint column list. Referring table:%s. "
        "Column(s):%s. Constraint name:%s",
        referencedTable.c_str(), definingTable.c_str(), joined.c_str(), constraintName.c_str());
  }
  const std::string primary = table->GetPrimaryIndexName();
  for (int32_t i = 0, n = table->GetIndexCount(); i < n; ++i) {
    const std::string name = table->GetIndexName(i);
    uint8_t duplicates = 0;
    std::string constraint;
    TvxSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    table->GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
    if (duplicates != 1 || filtered || name != primary || count != static_cast<int32_t>(localNames.size()) ||
        count == 0)
      continue;
    referencedColumns.clear();
    for (int32_t k = 0; k < count; ++k) {
      TvxFieldDescriptor* f = fields->GetField(segments[static_cast<size_t>(k)].FieldNumber);
      const uint8_t type = static_cast<uint8_t>(f->GetFieldType());
      if (!pairs(type, static_cast<size_t>(k)))
        throw EvxBaseException::CreateMsgFmt(
            "Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - referring type: %s)",
            f->GetName().c_str(), FieldTypeToSqlText(type, f->GetDecimals(), f->GetUnits()).c_str(),
            FieldTypeToSqlText(localType(static_cast<size_t>(k)), 0, 0).c_str());
      referencedColumns.push_back(f->GetName());
    }
    return name;
  }
  throw EvxBaseException::CreateMsgFmt(
      "Error: Table %s does not have a primary key, which matches the requested implicit foreign key reference. "
      "Referring table:%s. Constraint name:%s",
      referencedTable.c_str(), definingTable.c_str(), constraintName.c_str());
}

void TvxSqlDatabaseProxy::AddForeignKey(const std::string& masterTable, const std::string& detailTable,
                                        const std::string& detailIndex, const std::vector<std::string>& columns,
                                        bool explicitColumns, int32_t updateRule, int32_t deleteRule,
                                        TvxSqlTableProxy* masterProxy) {
  std::unique_ptr<TvxSqlTableProxy> opened;  // released on every path
  TvxSqlTableProxy* master = masterProxy;
  if (!master || !vxSqlSameText(master->GetTableName(), masterTable)) {
    opened.reset(OpenTable(nullptr, "", masterTable, "", 2, false, ""));
    master = opened.get();
  }
  if (!master) throw EvxBaseException::CreateMsgFmt("Table \"%s\" could not be opened", masterTable.c_str());
  master->AddReference(detailTable, detailIndex, columns, explicitColumns, updateRule, deleteRule);
}

bool TvxSqlDatabaseProxy::FindReferencingTable(const std::string& table, std::string& name) {
  return sdpFindReferencing(table, nullptr, name);
}

bool TvxSqlDatabaseProxy::FindReferencingColumnTable(const std::string& table, const std::string& column,
                                                     std::string& name) {
  return sdpFindReferencing(table, &column, name);
}

bool TvxSqlDatabaseProxy::sdpFindReferencing(const std::string& table, const std::string* column, std::string& name) {
  name.clear();
  if (!database_) return false;
  vxos::TStringList names;
  if (database_->sdbGetTableNames(names) != 0) return false;
  for (int i = 0; i < names.Count(); ++i) {
    const std::string other = names.Get(i);
    if (other.find("$SQL$") != std::string::npos || vxSqlSameText(other, table)) continue;
    std::unique_ptr<TvxSqlTableProxy> proxy(OpenTable(nullptr, "", other, "", 0, true, ""));
    if (!proxy) continue;
    if (column ? proxy->CheckConstraintsReferTo(table, column) : proxy->RefersToTable(table)) {
      name = other;
      return true;
    }
  }
  return false;
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::sdpCreatePrivateTable(
    TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs, bool required,
    const std::function<void(TvxMainIndicesDescriptor*, TvxFieldsDescriptor*)>& addIndex, bool resettable) {
  if (!database_) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  std::unique_ptr<TvxDataDictionary> dictionary = sdpPrivateDictionary(fieldDefs, required, addIndex);
  return sdpCreatePrivateTableFrom(owner, *dictionary, resettable);
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::sdpCreatePrivateTableFrom(TvxSqlNode* owner, TvxDataDictionary& dictionary,
                                                                 bool resettable) {
  if (!database_) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  TvxServerTableCursor* cursor =
      TvxServerTableCursor::CreateTemporary(database_, vxRemainingTime(), &dictionary, resettable);
  return sdpNewTemporaryProxy(owner, cursor).release();
}

std::unique_ptr<TvxDataDictionary> TvxSqlDatabaseProxy::sdpPrivateDictionary(
    TvxSqlFieldDefList* fieldDefs, bool required,
    const std::function<void(TvxMainIndicesDescriptor*, TvxFieldsDescriptor*)>& addIndex) {
  auto dictionary = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  const int32_t count = fieldDefs ? fieldDefs->sfdlGetCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const TvxSqlFieldDef* def = fieldDefs->sfdlGetItem(i);
    TvxFieldDescriptor* f = fields->AddField(def->Name, "", static_cast<TvxFieldType>(def->FieldType), def->Units,
                                             def->Decimals, required && def->Required);
    f->SetHidden(def->Hidden);
    if (def->Locale) f->AddLocaleDescriptor()->Assign(*def->Locale);
  }
  // A scratch table keeps only the dictionary's own sequential index (a
  // dictionary without any index is not valid) and the one asked for.
  if (addIndex) addIndex(dictionary->GetIndicesDescriptor(), fields);
  return dictionary;
}

std::unique_ptr<TvxSqlTableProxy> TvxSqlDatabaseProxy::sdpNewTemporaryProxy(TvxSqlNode* owner,
                                                                           TvxServerBaseCursor* cursor) {
  std::unique_ptr<TvxSqlTableProxy> proxy;
  try {
    proxy = std::make_unique<TvxSqlTableProxy>(owner, "", "", cursor, this);
  } catch (...) {
    cursor->Free();  // no proxy took it over
    throw;
  }
  proxy->Temporary = true;
  return proxy;
}

namespace {

// The part of a column list a result table is made from (sdpCreatePrivateTable
// without `required`), as bytes: equal texts make equal tables.
std::string ResultDefinitionOf(TvxSqlFieldDefList* fieldDefs) {
  std::string key;
  const int32_t count = fieldDefs ? fieldDefs->sfdlGetCount() : 0;
  auto put = [&key](uint32_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (int32_t i = 0; i < count; ++i) {
    const TvxSqlFieldDef* def = fieldDefs->sfdlGetItem(i);
    put(static_cast<uint32_t>(def->Name.size()));
    key += def->Name;
    put(def->FieldType);
    put(static_cast<uint32_t>(def->Units));
    put(static_cast<uint32_t>(def->Decimals));
    put(def->Hidden ? 1 : 0);
    put(def->Locale ? 1 : 0);
    if (def->Locale) {
      put(def->Locale->GetLocale());
      put(def->Locale->GetCompareFlags());
      put(def->Locale->GetCodePageOverride());
    }
  }
  return key;
}

}  // namespace

bool TvxSqlDatabaseProxy::sdpInTransaction() const {
  TvxServerTransContext* tc = sdpTransContext();
  return !tc || tc->GetTransaction() != nullptr;
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::CreateTempTable(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs) {
  std::string definition = ResultDefinitionOf(fieldDefs);
  if (TvxSqlTableProxy* kept = sdpTakeKeptResult(owner, definition)) return kept;
  TvxSqlTableProxy* proxy = sdpCreatePrivateTable(owner, fieldDefs, false, nullptr, true);
  proxy->ResultDefinition = std::move(definition);
  return proxy;
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::sdpTakeKeptResult(TvxSqlNode* owner, const std::string& definition) {
  if (keptResults_.empty() || !database_ || sdpInTransaction()) return nullptr;
  for (size_t i = keptResults_.size(); i-- > 0;) {
    TvxSqlKeptResult& kept = keptResults_[i];
    if (kept.Definition != definition) continue;
    // The table as it was made, whatever its result did with it (rows,
    // a field renamed, an index added), under a new cursor.
    TvxServerTableCursor* cursor = nullptr;
    try {
      cursor = TvxServerTableCursor::ReopenTemporary(database_, vxRemainingTime(), kept.Table, true);
    } catch (...) {
      // Not emptied: the table is let go.
      TvxServerRootTable* table = kept.Table;
      keptResults_.erase(keptResults_.begin() + static_cast<std::ptrdiff_t>(i));
      TvxServerTableCursor::ReleaseTemporary(table);
      continue;
    }
    if (!cursor) continue;  // its result is still read
    // 332: the proxy of the table's last result serves again over the new
    // cursor while the definition is the one it was shelved with.
    std::unique_ptr<TvxSqlTableProxy> proxy = std::move(kept.Proxy);
    if (proxy && !proxy->stpUnshelveResult(owner, cursor)) proxy.reset();
    if (!proxy) {
      proxy = sdpNewTemporaryProxy(owner, cursor);
      proxy->ResultDefinition = definition;
    }
    // The most recently used table is the last one released.
    std::rotate(keptResults_.begin() + static_cast<std::ptrdiff_t>(i),
                keptResults_.begin() + static_cast<std::ptrdiff_t>(i) + 1, keptResults_.end());
    return proxy.release();
  }
  return nullptr;
}

bool TvxSqlDatabaseProxy::sdpKeepResult(TvxSqlTableProxy* result) {
  auto* cursor = result ? dynamic_cast<TvxServerTableCursor*>(result->stpGetCursor()) : nullptr;
  if (!cursor || !cursor->GetTemporary() || !result->Temporary || result->ResultDefinition.empty() ||
      resourcesFreed_ || sdpInTransaction() || !cursor->GetTable()->GetRoot()->srtHasPristine())
    return false;
  // BLOB fields keep their values beside the table, an auto-increment
  // field its counter: such a table is never emptied for another result.
  for (int32_t i = 0; i < result->stpGetFieldCount(); ++i) {
    const uint8_t type = result->stpGetField(i)->sfpGetRealType();
    if (type == vxtAutoInc || vxIsBlobFieldType(static_cast<TvxFieldType>(type))) return false;
  }
  TvxServerRootTable* table = cursor->GetTable()->GetRoot();
  // 332: the proxy goes with its table's entry, where none is shelved yet.
  auto shelve = [result](TvxSqlKeptResult& entry) {
    if (entry.Proxy || entry.Definition != result->ResultDefinition || !result->stpShelveResult()) return false;
    entry.Proxy.reset(result);
    return true;
  };
  for (TvxSqlKeptResult& kept : keptResults_)
    if (kept.Table == table) return shelve(kept);  // taken from the kept ones, still kept
  // Everything that may fail for memory comes before the hold is taken.
  TvxSqlKeptResult entry{nullptr, result->ResultDefinition, nullptr};
  vxReserveOneMore(keptResults_);
  entry.Table = TvxServerTableCursor::KeepTemporary(cursor);
  keptResults_.push_back(std::move(entry));
  const bool shelved = shelve(keptResults_.back());
  while (keptResults_.size() > KeptResults) {
    TvxServerRootTable* oldest = keptResults_.front().Table;
    keptResults_.erase(keptResults_.begin());  // its shelved proxy has no cursor (332)
    TvxServerTableCursor::ReleaseTemporary(oldest);
  }
  return shelved;
}

void TvxSqlDatabaseProxy::sdpReleaseKeptResults() {
  std::vector<TvxSqlKeptResult> kept;
  kept.swap(keptResults_);
  for (TvxSqlKeptResult& k : kept) {
    k.Proxy.reset();  // 332: no cursor to close
    TvxServerTableCursor::ReleaseTemporary(k.Table);
  }
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::CreateSortTable(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs,
                                                       int32_t keyFieldCount, const int32_t* keyFieldNumbers,
                                                       const std::string& indexName) {
  return sdpCreatePrivateTable(owner, fieldDefs, true, [&](TvxMainIndicesDescriptor* indices, TvxFieldsDescriptor* fields) {
    TvxIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "", 2);
    for (int32_t k = 0; k < keyFieldCount; ++k) sdpAddKeyField(index, fields, keyFieldNumbers[k], true);
  });
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::CreateTempTableWithIndex(TvxSqlNode* owner, TvxSqlFieldDefList* fieldDefs,
                                                                int32_t keyFieldCount, const std::string& indexName) {
  if (!database_) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  return CreateTempTableFrom(owner, *TempTableWithIndexDefinition(fieldDefs, keyFieldCount, indexName));
}

std::unique_ptr<TvxDataDictionary> TvxSqlDatabaseProxy::TempTableWithIndexDefinition(TvxSqlFieldDefList* fieldDefs,
                                                                                     int32_t keyFieldCount,
                                                                                     const std::string& indexName) {
  return sdpPrivateDictionary(fieldDefs, false, [&](TvxMainIndicesDescriptor* indices, TvxFieldsDescriptor*) {
    TvxIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "", vxDupAllowed);
    auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key) throw EvxSqlTableProxyException::CreateCode(vxec::CapabilityNotSupported);
    for (int32_t k = 0; k < keyFieldCount; ++k) key->AddKeyField(k);
  });
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::CreateTempTableFrom(TvxSqlNode* owner, TvxDataDictionary& definition) {
  return sdpCreatePrivateTableFrom(owner, definition, false);
}

TvxSqlTableProxy* TvxSqlDatabaseProxy::OpenTempTable(TvxSqlNode* owner, const std::string& tableName) {
  auto it = tempTables_.find(tableName);
  if (it == tempTables_.end()) return nullptr;
  TvxServerBaseCursor* stored = it->second;
  TvxAbstractCursor* clone = nullptr;
  if (stored->CursorClone(stored->GetOpenMode(), clone) != 0 || !clone) {
    clone = nullptr;
    if (stored->CursorClone(stored->GetOpenMode(), clone) != 0 || !clone)
      throw EvxBaseException::CreateMsgFmt("Can't open temporary table \"%s\"", tableName.c_str());
  }
  auto* proxy = new TvxSqlTableProxy(owner, "", tableName, static_cast<TvxServerBaseCursor*>(clone), this);
  proxy->Temporary = true;
  return proxy;
}

void TvxSqlDatabaseProxy::RegisterTempTable(const std::string& tableName, TvxServerBaseCursor* cursor) {
  if (tempTables_.count(tableName)) DropTable(tableName);
  tempTables_.emplace(tableName, cursor);
}

namespace {
std::atomic<TvxSqlConditionParser> conditionParser{nullptr};
}

void vxSqlSetConditionParser(TvxSqlConditionParser parser) { conditionParser.store(parser); }
TvxSqlConditionParser vxSqlGetConditionParser() { return conditionParser.load(); }

std::unique_ptr<TvxSqlNode> ParseConditionText(const std::string& text, std::unique_ptr<TvxObject>& tokens) {
  tokens.reset();
  TvxSqlConditionParser parser = conditionParser.load();
  if (!parser)
    throw EvxSqlException::CreateCodeMsg(vxec::CapabilityNotSupported, "No SQL parser is installed");
  return parser("SELECT * FROM x WHERE " + text + ";", tokens);
}

namespace {

// Attaches the database proxy to its server database and owns it.
class TvxSqlDatabaseProxyExtender : public TvxBaseEngineExtender {
  VX_CLASS_INFO(TvxSqlDatabaseProxyExtender, TvxBaseEngineExtender)
 public:
  TvxSqlDatabaseProxyExtender(TvxServerDatabase* database, uint32_t localeId, int32_t catalogueMode)
      : TvxBaseEngineExtender(nullptr, database),
        proxy_(std::make_unique<TvxSqlDatabaseProxy>(database, catalogueMode, localeId)) {}
  int32_t Notify(uint8_t action, bool, TvxNotifyArgs) override {
    if (action == vxeaObjectDestroyed && proxy_) proxy_->sdpFreeResources();
    return 0;  // never vetoes
  }
  TvxSqlDatabaseProxy* GetProxy() const { return proxy_.get(); }

 private:
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
};

}  // namespace

// ---- field-name index of a table ----------------------------------------------------------

namespace {

int CompareNames(const std::string& a, const std::string& b) {
  return vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) - vxos::CSTR_EQUAL;
}

}  // namespace

// Attaches the sorted field names of a server table to it.
class TvxSqlFieldProxyListExtender : public TvxBaseEngineExtender {
  VX_CLASS_INFO(TvxSqlFieldProxyListExtender, TvxBaseEngineExtender)
 public:
  TvxSqlFieldProxyListExtender(TvxExtendableServerObject* table, TvxFieldsDescriptor* fields)
      : TvxBaseEngineExtender(nullptr, table) {
    index_ = std::make_unique<TvxSqlFieldNameIndex>();
    for (int32_t i = 0; i < fields->Count(); ++i) index_->emplace_back(fields->GetField(i)->GetName(), i);
    std::stable_sort(index_->begin(), index_->end(),
                     [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
  }
  int32_t Notify(uint8_t action, bool, TvxNotifyArgs) override {
    // Readers hold the list only inside one statement step on the session
    // that acts on the table; a destroyed table has no such readers left.
    if (action == vxeaObjectDestroyed) index_.reset();
    return 0;  // never vetoes
  }
  const TvxSqlFieldNameIndex* GetIndex() const { return index_.get(); }

 private:
  std::unique_ptr<TvxSqlFieldNameIndex> index_;
};

const TvxSqlFieldNameIndex* TvxSqlFieldProxyList::GetFieldIndex(const TvxSqlTableProxy* table) {
  auto* cursor = table ? dynamic_cast<TvxServerTableCursor*>(table->stpGetCursor()) : nullptr;
  TvxServerBaseTable* server = cursor ? cursor->GetTable() : nullptr;
  if (!server) return nullptr;
  // One extender per table (tables are shared by the sessions of a folder).
  static TvxPadlock padlock;
  TvxPadlockGuard guard(padlock);
  if (auto* e = server->FindExtender<TvxSqlFieldProxyListExtender>()) return e->GetIndex();
  TvxFieldsDescriptor* fields = cursor->GetTableDescriptor()->GetFieldsDescriptor();
  auto* extender = new TvxSqlFieldProxyListExtender(server, fields);  // the table frees it
  return extender->GetIndex();
}

bool TvxSqlFieldProxyList::IsIndexedTable(const TvxSqlTableProxy* table) {
  auto* cursor = table ? vxObjectAs<TvxServerTableCursor>(table->stpGetCursor()) : nullptr;
  return cursor && cursor->GetTable();
}

int32_t TvxSqlFieldProxyList::Find(const TvxSqlFieldNameIndex& index, const std::string& name) {
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const auto& entry, const std::string& n) { return CompareNames(entry.first, n) < 0; });
  return it != index.end() && CompareNames(it->first, name) == 0 ? it->second : -1;
}

TvxSqlDatabaseProxy* GetSqlDatabaseProxy(TvxServerDatabase* database, uint32_t localeId, int32_t catalogueMode) {
  if (!database) throw EvxSqlDatabaseProxyException::CreateCode(vxec::InvalidHandle);
  if (auto* e = database->FindExtender<TvxSqlDatabaseProxyExtender>()) return e->GetProxy();
  auto* extender = new TvxSqlDatabaseProxyExtender(database, localeId, catalogueMode);  // the database frees it
  return extender->GetProxy();
}
