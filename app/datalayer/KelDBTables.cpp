// The data layer's tables and queries, the table cache entries, and the
// database profiles and manager of the upgrade checker (KelDBTables).
#include "KelDBTables.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "KelSQLObjects.h"
#include "KelSysUtils.h"
#include "kpSystem.h"
#include "vxllFormat.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"

namespace {
bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsEightBitText(const TField* field) {
  return field->GetDataType() == ftString || field->GetDataType() == ftFixedChar;
}

bool IsWideText(const TField* field) {
  return field->GetDataType() == ftWideString || field->GetDataType() == ftFixedWideChar;
}

// The code page an 8-bit field of an engine data set is stored in; the
// engine's default conversion for a field without a locale (or outside an
// engine data set).
uint32_t StorageCodePage(TField* field) {
  uint32_t codePage = 0;
  auto* dataSet = dynamic_cast<TvxDataset*>(field->GetDataSet());
  TvxFieldsDescriptor* fields = dataSet ? dataSet->GetFieldsDescriptor() : nullptr;
  const int no = field->GetFieldNo();
  if (fields && no > 0 && no <= fields->Count())
    if (TvxLocaleDescriptor* locale = fields->GetField(no - 1)->GetLocaleDescriptor())
      codePage = locale->GetStorageCodePage();
  return codePage != 0 ? codePage : vxDefaultCodePage;
}

// Reads and writes the stored 8-bit text unchanged while it lives.
class TStoredBytes {
 public:
  explicit TStoredBytes(TField* field) : field_(field), saved_(field->GetTransliterate()) {
    field_->SetTransliterate(false);
  }
  ~TStoredBytes() { field_->SetTransliterate(saved_); }
  TStoredBytes(const TStoredBytes&) = delete;
  TStoredBytes& operator=(const TStoredBytes&) = delete;

 private:
  TField* field_;
  bool saved_;
};

// The text in the field's code page, cut to the field's room.
std::string StoredBytes(TField* field, const std::u16string& text) {
  const uint32_t codePage = StorageCodePage(field);
  const size_t room = static_cast<size_t>(std::max(field->GetSize(), 0));
  std::string bytes = vxWideStringToString(text, codePage);
  if (bytes.size() <= room) return bytes;
  // Cut at a character boundary of the code page: the longest prefix of
  // the text whose bytes fit.
  size_t units = std::min(text.size(), room);
  for (; units > 0; --units) {
    if (units < text.size() && (text[units] & 0xFC00) == 0xDC00) continue;  // inside a surrogate pair
    bytes = vxWideStringToString(text.substr(0, units), codePage);
    if (bytes.size() <= room) return bytes;
  }
  return {};
}

// Copies the supplied text into a field buffer as the field's native form:
// UTF-16 for a wide-string field, 8-bit for every other type, cut to the
// field's room.
void CopyTextToFieldBuffer(TField* field, const std::string& text, void* buffer) {
  const int32_t room = field->GetDataSize();
  if (room <= 0) return;
  if (field->GetDataType() == ftWideString) {
    std::u16string wide = KelWideFromUtf8(text);
    const size_t units = std::min<size_t>(wide.size(), static_cast<size_t>(room / 2 - 1));
    std::memcpy(buffer, wide.data(), units * 2);
    std::memset(static_cast<uint8_t*>(buffer) + units * 2, 0, 2);
  } else {
    // The buffer holds what the field reads: an 8-bit text field's own
    // bytes are in its code page (see KelGetFieldText).
    const std::string bytes = IsEightBitText(field) && !field->GetTransliterate()
                                  ? StoredBytes(field, KelWideFromUtf8(text))
                                  : text;
    const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(room - 1));
    std::memcpy(buffer, bytes.data(), n);
    static_cast<char*>(buffer)[n] = '\0';
  }
}
}  // namespace

// ==== text of fields ==============================================================================

std::string KelUtf8FromWide(const std::u16string& text) { return vxWideStringToString(text, vxos::CP_UTF8); }

std::u16string KelWideFromUtf8(const std::string& text) { return vxStringToWideString(text, vxos::CP_UTF8); }

std::u16string KelGetFieldWideText(TField* field) {
  if (!field || field->IsNull()) return {};
  if (IsWideText(field))
    return field->GetAsWideString();
  if (auto* memo = dynamic_cast<TvxMemoField*>(field)) return memo->mfGetWideText();
  if (IsEightBitText(field)) {
    std::string bytes;
    {
      TStoredBytes raw(field);
      bytes = field->GetAsString();
    }
    return vxStringToWideString(bytes, StorageCodePage(field));
  }
  return vxStringToWideString(field->GetAsString());
}

std::string KelGetFieldText(TField* field) { return KelUtf8FromWide(KelGetFieldWideText(field)); }

void KelSetFieldWideText(TField* field, const std::u16string& text) {
  if (!field) return;
  if (IsWideText(field)) {
    field->SetAsWideString(text);
  } else if (auto* memo = dynamic_cast<TvxMemoField*>(field)) {
    memo->mfSetWideText(text);
  } else if (IsEightBitText(field)) {
    const std::string bytes = StoredBytes(field, text);
    TStoredBytes raw(field);
    field->SetAsString(bytes);
  } else {
    field->SetAsString(vxWideStringToString(text));
  }
}

void KelSetFieldText(TField* field, const std::string& text) { KelSetFieldWideText(field, KelWideFromUtf8(text)); }

std::u16string KelStoredWideText(TField* field, const std::u16string& text) {
  if (!field) return text;
  if (IsWideText(field))
    return text.substr(0, static_cast<size_t>(std::max(field->GetSize(), 0)));
  if (IsEightBitText(field)) return vxStringToWideString(StoredBytes(field, text), StorageCodePage(field));
  return text;
}

void KelCopyFieldValue(TField* target, TField* source) {
  if (!target) return;
  const auto isText = [](TField* f) {
    return IsWideText(f) || IsEightBitText(f) || dynamic_cast<TvxMemoField*>(f) != nullptr;
  };
  if (!source || source->IsNull() || !isText(target) || !isText(source)) {
    target->AssignValue(source);
    return;
  }
  KelSetFieldWideText(target, KelGetFieldWideText(source));
}

bool KelSameTextW(const std::u16string& a, const std::u16string& b) {
  if (a == b) return true;
  return vxWideLCMapStringW(a, vxos::LOCALE_INVARIANT, vxos::LCMAP_UPPERCASE) ==
         vxWideLCMapStringW(b, vxos::LOCALE_INVARIANT, vxos::LCMAP_UPPERCASE);
}

// ==== TKelBaseTable ===============================================================================

TKelBaseTable::TKelBaseTable(TvxComponentRoot* owner) : TvxTable(owner) {}

bool TKelBaseTable::IsSameTable(TKelBaseTable* other) {
  return other && GetTableName() == other->GetTableName() && GetProfilName() == other->GetProfilName();
}

void TKelBaseTable::AssignTable(TKelBaseTable* other) {
  if (!other) return;
  if (GetActive() && IsSameTable(other)) return;
  Close();
  SetProfilName(other->GetProfilName());
  SetTableName(other->GetTableName());
  ErrorHandler = other->ErrorHandler;
  MessageHandler = other->MessageHandler;
}

bool TKelBaseTable::OpenChecked() {
  LastErrorClass = 0;
  Open();
  return LastErrorClass == 0;
}

bool TKelBaseTable::PostChecked() {
  LastErrorClass = 0;
  Post();
  if (LastErrorClass != 0) {
    Cancel();
    return false;
  }
  return true;
}

void TKelBaseTable::ReportTableError(int32_t code, const std::string& errorText, const std::string& operation) {
  LastErrorClass = ErrorClass(code);
  const std::string table = GetTableName(), profile = GetProfilName();
  std::string userText;
  if (operation == "Open")
    userText = vxFormat("Tabulku %s v profilu %s nebylo možné otevřít.", table.c_str(), profile.c_str());
  else if (operation == "Rename")
    userText = vxFormat("Tabulku %s nelze přejmenovat.", table.c_str());
  else if (operation == "Post")
    userText = vxFormat("Nepodařilo se zapsat do tabulky %s v profilu %s.", table.c_str(), profile.c_str());
  else if (operation == "FindKey")
    userText = vxFormat("Nepodařilo se vyhledat v tabulce %s v profilu %s.", table.c_str(), profile.c_str());
  if (ErrorHandler) ErrorHandler(LastErrorClass, userText, operation, table, profile, errorText);
  const std::string line = vxFormat("Tabulka %s, Profil %s, Operation %s, ErrCode %d:\r%s", table.c_str(),
                                    profile.c_str(), OperationCaption(operation).c_str(), code, errorText.c_str());
  if (MessageHandler) MessageHandler(line);
}

bool TKelBaseTable::ktCapture(const char* operation, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const EvxDatabaseError& e) {
    ReportTableError(e.GetErrorCode(), KelErrorText(e), operation);
    return false;
  }
}

void TKelBaseTable::tbSetTableName(const std::string& value) {
  if (value != GetTableName()) Close();
  TvxTable::tbSetTableName(value);
  TvxIndexDataSet::SetIndexName("");
}

void TKelBaseTable::DoBeforePost() {
  newRecordPosted_ = GetState() == dsInsert;
  TvxTable::DoBeforePost();
}

bool TKelBaseTable::GetFieldData(TField* field, void* buffer) {
  if (!OnGetField || !buffer) return TvxTable::GetFieldData(field, buffer);
  bool useDefault = true;
  std::string text;
  OnGetField(this, field, useDefault, text);
  if (useDefault) return TvxTable::GetFieldData(field, buffer);
  CopyTextToFieldBuffer(field, text, buffer);
  return true;
}

// ==== TKelOrvaneTable ==============================================================================

TKelOrvaneTable::~TKelOrvaneTable() {
  try {
    Close();
    SetSession(nullptr);
  } catch (...) {
  }
}

void TKelOrvaneTable::SetProfilName(const std::string& name) {
  if (name == GetAliasName()) return;
  // The alias of an open table cannot change: it follows after a close.
  Close();
  SetAliasName(name);
}

std::string TKelOrvaneTable::GetIndexName() {
  const std::string name = TKelBaseTable::GetIndexName();
  return name == PrimaryIndexName() ? std::string() : name;
}

void TKelOrvaneTable::SetIndexName(const std::string& name) {
  ktCapture("IndexName", [&] {
    std::string value = name;
    if (value.empty() && GetActive()) {
      IndexDefs().Update();
      if (IndexDefs().IndexOf(PrimaryIndexName()) >= 0) value = PrimaryIndexName();
    }
    TKelBaseTable::SetIndexName(value);
  });
}

bool TKelOrvaneTable::IsSameTable(TKelBaseTable* other) {
  return TKelBaseTable::IsSameTable(other) && other->GetSession() == GetSession();
}

void TKelOrvaneTable::AssignTable(TKelBaseTable* other) {
  if (!other) return;
  if (GetActive() && IsSameTable(other)) return;
  TKelBaseTable::AssignTable(other);
  SetSession(other->GetSession());
}

bool TKelOrvaneTable::DeleteTable() {
  return ktCapture("DeleteTable", [&] { TvxTable::DeleteTable(); });
}

bool TKelOrvaneTable::RenameTable(const std::string& newName) {
  return ktCapture("Rename", [&] { TvxTable::RenameTable(newName); });
}

bool TKelOrvaneTable::FindKey(const std::vector<TvxVariant>& values) {
  bool found = false;
  ktCapture("FindKey", [&] { found = TvxIndexDataSet::FindKey(values); });
  return found;
}

void TKelOrvaneTable::Commit() {
  if (GetUseTransaction() && GetDatabase() && GetDatabase()->dbGetInTransaction()) GetDatabase()->Commit();
}

void TKelOrvaneTable::Rollback() {
  if (GetUseTransaction() && GetDatabase() && GetDatabase()->dbGetInTransaction()) GetDatabase()->Rollback();
}

int32_t TKelOrvaneTable::GetRecordCount() {
  const int32_t saved = GetTimeout();
  int32_t count = 0;
  SetTimeout(20000);
  try {
    if (!ktCapture("RecordCount", [&] { count = TKelBaseTable::GetRecordCount(); })) count = 0;
  } catch (...) {
    SetTimeout(saved);
    throw;
  }
  SetTimeout(saved);
  return count;
}

void TKelOrvaneTable::OpenCursor(bool infoQuery) {
  ktCapture("Open", [&] { TKelBaseTable::OpenCursor(infoQuery); });
}

void TKelOrvaneTable::InternalClose() {
  ktCapture("Close", [&] { TKelBaseTable::InternalClose(); });
}

void TKelOrvaneTable::InternalFirst() {
  ktCapture("First", [&] { TKelBaseTable::InternalFirst(); });
}

void TKelOrvaneTable::InternalLast() {
  ktCapture("Last", [&] { TKelBaseTable::InternalLast(); });
}

void TKelOrvaneTable::InternalPost() {
  ktCapture("Post", [&] { TKelBaseTable::InternalPost(); });
}

void TKelOrvaneTable::InternalDelete() {
  ktCapture("Delete", [&] { TKelBaseTable::InternalDelete(); });
}

void TKelOrvaneTable::InternalInsert() {
  ktCapture("Append", [&] { TKelBaseTable::InternalInsert(); });
}

bool TKelOrvaneTable::GetNextRecord() {
  bool r = false;
  return ktCapture("Next", [&] { r = TKelBaseTable::GetNextRecord(); }) && r;
}

bool TKelOrvaneTable::GetPriorRecord() {
  bool r = false;
  return ktCapture("Prior", [&] { r = TKelBaseTable::GetPriorRecord(); }) && r;
}

// ==== TKelBaseQuery ===============================================================================

TKelBaseQuery::TKelBaseQuery(TvxComponentRoot* owner) : TvxQuery(owner) {
  SetTimeout(0);
  lines_.OnChange = [this] { SetSQL(lines_.Text()); };
}

void TKelBaseQuery::ReportQueryError(int32_t code, const std::string& errorText, const std::string& operation) {
  LastErrorClass = ErrorClass(code);
  const std::string profile = GetProfilName();
  const std::string sql = GetSQL();
  std::string userText;
  if (operation == "Open" || operation == "ExecSQL") userText = "Nelze provést SQL: \r" + sql;
  if (ErrorHandler) ErrorHandler(LastErrorClass, userText, operation, profile, sql, errorText);
  const std::string line = vxFormat("Query Profil %s, Operation %s, ErrCode %d:\r%s\r%s", profile.c_str(),
                                    OperationCaption(operation).c_str(), code, errorText.c_str(), sql.c_str());
  if (MessageHandler) MessageHandler(line);
}

bool TKelBaseQuery::kqCapture(const char* operation, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const EvxDatabaseError& e) {
    ReportQueryError(e.GetErrorCode(), KelErrorText(e), operation);
    return false;
  }
}

bool TKelBaseQuery::GetFieldData(TField* field, void* buffer) {
  if (!OnGetField || !buffer) return TvxQuery::GetFieldData(field, buffer);
  bool useDefault = true;
  std::string text;
  OnGetField(this, field, useDefault, text);
  if (useDefault) return TvxQuery::GetFieldData(field, buffer);
  CopyTextToFieldBuffer(field, text, buffer);
  return true;
}

void TKelBaseQuery::CreateFields() {
  TvxQuery::CreateFields();
  if (OnFieldsCreated) OnFieldsCreated(this);
}

// ==== TKelOrvaneQuery =============================================================================

TKelOrvaneQuery::~TKelOrvaneQuery() {
  try {
    Close();
    SetSession(nullptr);
  } catch (...) {
  }
}

void TKelOrvaneQuery::SetProfilName(const std::string& name) {
  if (name == GetAliasName()) return;
  Close();
  SetAliasName(name);
}

void TKelOrvaneQuery::SetRecNoSupport(bool value) {
  SetOptions(value ? (GetOptions() | dsoRecNoSupport) : (GetOptions() & ~dsoRecNoSupport));
}

bool TKelOrvaneQuery::ExecSQL() {
  return kqCapture("ExecSQL", [&] { TvxQuery::ExecSQL(); });
}

int32_t TKelOrvaneQuery::GetRecordCount() {
  int32_t count = 0;
  if (!kqCapture("RecordCount", [&] { count = TKelBaseQuery::GetRecordCount(); })) count = 0;
  return count;
}

void TKelOrvaneQuery::OpenCursor(bool infoQuery) {
  kqCapture("Open", [&] { TKelBaseQuery::OpenCursor(infoQuery); });
}

void TKelOrvaneQuery::InternalFirst() {
  kqCapture("First", [&] { TKelBaseQuery::InternalFirst(); });
}

bool TKelOrvaneQuery::GetNextRecord() {
  bool r = false;
  return kqCapture("Next", [&] { r = TKelBaseQuery::GetNextRecord(); }) && r;
}

// ==== the table cache =============================================================================

TKelTableItem::TKelTableItem(const std::string& key, const std::string& tableName)
    : Key(key.empty() ? tableName : key), Table(new TKelTable()) {
  Table->SetTableName(tableName);
}

TKelTableItem* TKelTableList::Find(const std::string& key) {
  if (key.empty()) return nullptr;
  for (auto& item : items_)
    if (SameText(item->Key, key)) return item.get();
  return nullptr;
}

TKelTableItem* TKelTableList::FindOrAdd(const std::string& key, const std::string& tableName) {
  if (TKelTableItem* item = Find(key)) return item;
  items_.push_back(std::make_unique<TKelTableItem>(key, tableName));
  return items_.back().get();
}

// ==== database profiles ===========================================================================

TKelBaseDBProfil::TKelBaseDBProfil() = default;

TKelBaseDBProfil::~TKelBaseDBProfil() {
  if (Engine) Engine->Close();
}

void TKelBaseDBProfil::Assign(const TKelBaseProfil& source) {
  TKelBaseProfil::Assign(source);
  if (auto* s = dynamic_cast<const TKelBaseDBProfil*>(&source)) SiteSetRead = s->SiteSetRead;
}

void TKelBaseDBProfil::ReadSiteSet(TDataSet* dataSet) {
  Number = dataSet->FieldByName("PROFIL_CP")->GetAsInteger();
  Name = KelGetFieldText(dataSet->FieldByName("PROFIL_NAME"));
  DataCollection = dataSet->FieldByName("DATA_COLLECTION")->GetAsInteger();
  Version = dataSet->FieldByName("VERSION")->GetAsInteger();
}

bool TKelBaseDBProfil::ConnectEngine() {
  if (!Engine) return false;
  if (!ConnectionString.empty() && !SameText(ConnectionString, Engine->GetConnectionString())) {
    Engine->Close();
    Engine->SetConnectionString(ConnectionString);
  }
  Connected = Engine->IsConnected() || Engine->Connect();
  return Connected;
}

bool TKelBaseDBProfil::LoadSiteSet() {
  SiteSetRead = false;
  if (!Engine) return false;
  TKelTable* table = Engine->GetTable("", "SITESET");
  if (!table->OpenChecked()) return false;
  ReadSiteSet(table);
  table->Close();
  SiteSetRead = true;
  return true;
}

bool TKelBaseDBProfil::Open() {
  SiteSetRead = false;
  return ConnectEngine() && LoadSiteSet();
}

bool TKelBaseDBProfil::Activate() {
  if (Open()) return CheckVersion(true);
  DoMessage(vxFormat("Profil %s se nepodařilo otevřít.", Name.c_str()));
  return false;
}

TKelBaseDBProfilList::~TKelBaseDBProfilList() { TKelBaseDBProfilList::Clear(); }

std::unique_ptr<TKelBaseProfil> TKelBaseDBProfilList::CreateItem() { return std::make_unique<TKelBaseDBProfil>(); }

std::unique_ptr<TKelBaseProfil> TKelBaseDBProfilList::NewItem() {
  auto item = CreateItem();
  if (auto* p = dynamic_cast<TKelBaseDBProfil*>(item.get())) p->SetEngine(Engine);
  return item;
}

void TKelBaseDBProfilList::RemoveItem(TKelBaseProfil* item) {
  if (auto* p = dynamic_cast<TKelBaseDBProfil*>(item)) p->SetEngine(nullptr);
  TKelBaseProfilList::RemoveItem(item);
}

void TKelBaseDBProfilList::Clear() {
  for (auto& item : items_)
    if (auto* p = dynamic_cast<TKelBaseDBProfil*>(item.get())) p->SetEngine(nullptr);
  TKelBaseProfilList::Clear();
}

void TKelBaseDBProfilList::LoadProfiles() {
  Clear();
  if (!Engine) return;
  if (!Engine->IsConnected()) Engine->Connect();
  const std::string marker = "SITESET" + Engine->TableFileExtension();
  vxos::TStringList aliases;
  Engine->GetAliasNames(&aliases, true);
  for (int i = 0; i < aliases.Count(); ++i) {
    const std::string alias = aliases.Get(i);
    std::string dir = Engine->GetAliasPath(alias);
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    if (!kpFileExists(dir + marker)) continue;
    auto item = NewItem();
    item->Init(0, alias, Engine->ConnectionStringOf(alias));
    item->Alias = alias;
    item->Path = dir;
    Append(std::move(item));
  }
}

// ==== the database manager ========================================================================

TKelDBManager::TKelDBManager() : Engine(std::make_unique<TDBEngine>()), SqlObject(std::make_unique<TKelSQLObject>()) {}

TKelDBManager::~TKelDBManager() = default;

void TKelDBManager::SetErrorSink(TKelTextSink sink) {
  TKelBaseManager::SetErrorSink(std::move(sink));
  ApplyEvents();
}

void TKelDBManager::SetEngineErrorEvent(TKelEngineErrorEvent event) {
  engineError_ = std::move(event);
  ApplyEvents();
}

void TKelDBManager::SetTableErrorEvent(TKelTableErrorEvent event) {
  tableError_ = std::move(event);
  ApplyEvents();
}

void TKelDBManager::SetQueryErrorEvent(TKelQueryErrorEvent event) {
  queryError_ = std::move(event);
  ApplyEvents();
}

void TKelDBManager::AssignEngineEvents(TDBEngine* engine) {
  if (!engine) return;
  engine->OnEngineError = engineError_;
  engine->OnTableError = tableError_;
  engine->OnQueryError = queryError_;
  engine->OnMessage = ErrorSink;
}
