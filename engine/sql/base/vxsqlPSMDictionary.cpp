// The routine catalogue of a database.
#include "vxsqlPSMDictionary.h"

#include <span>

#include "vxllObjectAs.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlBaseStream.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"

namespace {

struct TKindInfo {
  const char* Table;
  const char* TableDescription;
  const char* Word;           // "Function", ...
  const char* NameText;       // the Name column's description
  const char* SourceText;     // the Source column's description
  const char* MissingTable;   // the missing-table message
  const char* NotFoundText;   // Drop of a name not stored
  const char* LoadText;       // Load of a name not stored
};

const TKindInfo kKinds[4] = {
    {"$SQL$FUNCTIONS", "Functions", "Function", "The name of the function",
     "The SQL source block the function was defined with", "No function table exists for this databaset",
     "Function %s was not found", "Error loading function %s"},
    {"$SQL$PROCEDURES", "Stored procedures", "Procedure", "The name of the stored procedure",
     "The SQL source block the procedure was defined with", "No stored procedure table exists for this databaset",
     "Procedure %s was not found", "Error loading procedure %s"},
    {"$SQL$TRIGGERS", "Triggers", "Trigger", "The name of the trigger",
     "The SQL source block the trigger was defined with", "No trigger table is available for this database",
     "Trigger %s was not found", "Error loading trigger %s"},
    {"$SQL$VIEWS", "Views", "View", "The name of the view", "The SQL source block the view was defined with",
     "No view table is available for this database", "View %s was not found", "Error loading view %s"},
};

// The catalogue table of a kind: its columns and its indices ("ixTarget"
// before "ixName" on the trigger table; "ixName" is the default).
std::unique_ptr<TvxDataDictionary> vxCatalogueDictionary(TvxSqlPSMDictionary::TKind kind) {
  const TKindInfo& k = kKinds[kind];
  const bool trigger = kind == TvxSqlPSMDictionary::rkTrigger;
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  if (files->Count() > 0) {
    files->GetFile(0)->SetDescription(k.TableDescription);
    files->GetFile(0)->SetInitialSize(4);
    files->GetFile(0)->SetGrowthSize(1);
  }
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Name", k.NameText, vxtNullString, 128, 0, true);
  if (trigger) f->AddField("Target", "The name of the target table for the trigger", vxtNullString, 128, 0, true);
  f->AddField("Description", "A descriptive explanation", vxtWideString, 128, 0, false);
  f->AddField("Code", "The actual code", vxtBlob, 0, 0, false);
  f->AddField("Source", k.SourceText, vxtBlobWideMemo, 0, 0, false);
  if (trigger) {
    f->AddField("Order", "Firing order. Zero is first. Placeholder - not currently utilized.", vxtWord32, 4, 0, false);
    f->AddField("Disabled", "When true, prevents the trigger from firing. Placeholder - not currently utilized.",
                vxtBoolean, 1, 0, false);
  }
  f->AddField("Filler", "Empty spaced for future enhancements", vxtByteArray, 16, 0, false);
  d->AddBlobDescriptor();
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  auto addIndex = [&](const char* name, const char* column, uint8_t dupMode) {
    TvxIndexDescriptor* index = ix->AddIndex(name, 0, nullptr, nullptr, "", dupMode);
    dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(f->GetFieldFromName(column));
  };
  if (trigger) addIndex("ixTarget", "Target", 2);
  addIndex("ixName", "Name", 0);
  ix->SetDefaultIndex(ix->GetIndexFromName("ixName"));
  return d;
}

TvxSqlTableFieldProxy* vxField(TvxSqlTableProxy* t, const char* name) {
  auto* f = static_cast<TvxSqlTableFieldProxy*>(t->FieldByName(name));
  if (!f) throw EvxSqlPSMException::CreateMsgFmt("Internal error. System table field not found:%s", name);
  return f;
}

std::string vxFieldText(TvxSqlTableProxy* t, const char* name) {
  TvxVariant v;
  vxField(t, name)->GetValue(nullptr, v);
  return v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
}

std::u16string vxFieldWide(TvxSqlTableProxy* t, const char* name, bool blob) {
  TvxVariant v;
  if (blob) vxField(t, name)->GetBlobValue(v);
  else vxField(t, name)->GetValue(nullptr, v);
  if (v.IsNull() || v.IsEmpty()) return std::u16string();
  if (v.VarType() == vxvtOleStr) return v.RawOleStr();
  return vxStringToWideString(v.AsString());
}

}  // namespace

TvxSqlPSMDictionary::TvxSqlPSMDictionary(TvxSqlDatabaseProxy* database, TvxSqlPSMDictionaryMode mode)
    : database_(database), mode_(mode) {
  if (mode_ == dmDisabled || !database_ || !database_->GetServerDatabase()) return;
  // Two catalogues of databases on one folder do not create tables at once.
  TvxServerDatabase* server = database_->GetServerDatabase();
  std::vector<TKind> older;
  {
    TvxPadlockGuard g(server->GetFolder()->GetTableLock());
    for (TKind kind : {rkProcedure, rkView, rkFunction, rkTrigger}) {
      if (pdOpenTable(kind)) older.push_back(kind);
      else pdPrepareTable(kind);
    }
  }
  // The restructure of an older table runs in a task that takes the
  // folder's padlock itself; a second catalogue converting at the same time
  // finds the table in use and fails.
  for (TKind kind : older) {
    pdConvertNames(kind);
    pdPrepareTable(kind);
  }
}

bool TvxSqlPSMDictionary::pdOpenTable(TKind kind) {
  TvxServerDatabase* server = database_->GetServerDatabase();
  const char* name = kKinds[kind].Table;
  if (!database_->TableExists(name, "")) {
    if (server->GetOpenMode() == TvxServerOpenMode::ReadOnly) return false;  // read-only: no catalogue table
    std::unique_ptr<TvxDataDictionary> d = vxCatalogueDictionary(kind);
    const int32_t code = server->sdbCreateTable(false, name, "", d.get(), static_cast<TvxTableScope>(mode_));
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  }
  tables_[kind].reset(database_->OpenTable(nullptr, "", name, "", 1, true, ""));
  TvxSqlTableProxy* t = tables_[kind].get();
  if (!t || server->GetOpenMode() == TvxServerOpenMode::ReadOnly) return false;
  for (const char* column : {"Name", "Target"}) {
    if (kind != rkTrigger && column[0] == 'T') break;
    TvxSqlFieldProxy* f = t->FieldByName(column);
    if (!f || f->sfpGetRealType() != vxtNullString) return true;
  }
  return false;
}

void TvxSqlPSMDictionary::pdPrepareTable(TKind kind) {
  TvxSqlTableProxy* t = tables_[kind].get();
  if (!t) return;
  // A table made without its indices gets them ("ixTarget" first).
  if (database_->GetServerDatabase()->GetOpenMode() != TvxServerOpenMode::ReadOnly) {
    if (kind == rkTrigger && !t->stpIndexExists("ixTarget")) t->AddIndex("ixTarget", {"Target"}, vxDupAllowed, false, false);
    if (!t->stpIndexExists("ixName")) t->AddIndex("ixName", {"Name"}, vxDupNone, false, false);
  }
  t->SetIndex("ixName");  // C2
}

void TvxSqlPSMDictionary::pdConvertNames(TKind kind) {
  const char* const columns[] = {"Name", "Target"};
  for (const char* column : std::span(columns, kind == rkTrigger ? 2 : 1)) {
    TvxSqlTableProxy* t = tables_[kind].get();
    if (!t) return;
    TvxSqlTableFieldProxy* field = vxField(t, column);
    if (field->sfpGetRealType() == vxtNullString) continue;
    TvxFieldDescriptor* old = t->GetFieldsDescriptor()->GetField(field->GetFieldNumber());
    const int32_t units = old->GetUnits() > 0 ? old->GetUnits() : 128;
    t->CatalogueTable = true;
    const int32_t code = t->AlterColumnType(column, vxtNullString, old->GetOwnLocaleDescriptor(), units, 0);
    // The restructure closed the proxy's cursor (whatever its outcome).
    tables_[kind].reset(database_->OpenTable(nullptr, "", kKinds[kind].Table, "", 1, true, ""));
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  }
}

TvxSqlPSMDictionary::~TvxSqlPSMDictionary() = default;

void TvxSqlPSMDictionary::Lock() {
  padlock_.Lock();
  ++lockDepth_;
}

void TvxSqlPSMDictionary::Unlock() {
  --lockDepth_;
  padlock_.Unlock();
}

void TvxSqlPSMDictionary::pdCheckMode() const {
  if (mode_ == dmDisabled) throw EvxSqlPSMException::CreateCode(vxec::CapabilityNotSupported);  // C3
}

TvxSqlTableProxy* TvxSqlPSMDictionary::pdTable(TKind kind) const {
  pdCheckMode();
  TvxSqlTableProxy* t = tables_[kind].get();
  if (!t) throw EvxSqlPSMException::CreateMsg(kKinds[kind].MissingTable);
  return t;
}

bool TvxSqlPSMDictionary::pdEmpty(TKind kind) {
  TvxSqlTableProxy* table = tables_[kind].get();
  // The stamp is read before the count (C110): a change after it gives
  // another stamp, whichever state the count saw.
  auto* cursor = vxObjectAs<TvxServerTableCursor>(table->stpGetCursor());
  TvxServerRootTable* root = cursor ? cursor->GetRootTable() : nullptr;
  const uint64_t stamp = root ? root->srtChangeStamp() : 0;
  TKnownEmpty& known = knownEmpty_[kind];
  // (An empty table answers alike under any range: the callers that read
  // rows set their own.)
  if (root && known.Proxy == table && known.Root == root && known.Stamp == stamp) return true;
  known = TKnownEmpty();
  table->ResetRange();
  // The count is the key count of the index, as the cursor sees the table.
  if (table->GetRecordCount() != 0) return false;
  if (root) known = TKnownEmpty{table, root, stamp};
  return true;
}

// Positions the kind's table on the row of that name: the exact name
// through "ixName", else the first name equal ignoring case (C4).
bool TvxSqlPSMDictionary::pdLocate(TKind kind, const std::string& name) {
  // An empty table (no routine of the kind, the common case of a name that
  // is a column) answers without a range or a scan.
  if (pdEmpty(kind)) return false;
  TvxSqlTableProxy* table = tables_[kind].get();
  table->SetRangeEqual(TvxVariant::AnsiString(name));
  if (table->First()) return true;
  table->ResetRange();
  for (bool ok = table->First(); ok; ok = table->Next())
    if (vxSqlSameText(vxFieldText(table, "Name"), name)) return true;
  return false;
}

std::unique_ptr<TvxMemoryStream> TvxSqlPSMDictionary::AddBegin(TKind kind, const std::string& name) {
  pdCheckMode();
  const TKindInfo& k = kKinds[kind];
  if (name.empty()) throw EvxSqlPSMException::CreateMsg(std::string(k.Word) + " name cannot be blank");
  if (Exists(kind, name))
    throw EvxSqlPSMException::CreateMsgFmt("Error in %sAddBegin: %s already exists: %s", k.Word, k.Word,
                                           name.c_str());
  return std::make_unique<TvxMemoryStream>();
}

void TvxSqlPSMDictionary::AddEnd(TKind kind, const std::string& name, const std::string& target,
                                 const std::u16string& description, const std::u16string& source,
                                 std::unique_ptr<TvxMemoryStream> stream) {
  TvxSqlTableProxy* t = pdTable(kind);
  t->InitRecord();
  vxField(t, "Name")->SetValue(TvxVariant::AnsiString(name), true, false);
  if (kind == rkTrigger) {
    vxField(t, "Target")->SetValue(TvxVariant::AnsiString(target), true, false);
    vxField(t, "Description")->SetValue(TvxVariant::AnsiString(vxWideStringToString(description)), true, false);
    vxField(t, "Source")->SetBlobValue(TvxVariant::AnsiString(vxWideStringToString(source)));
  } else {
    vxField(t, "Description")->SetValue(TvxVariant(description), true, false);
    vxField(t, "Source")->SetBlobValue(TvxVariant(source));
  }
  std::vector<uint8_t> bytes;
  if (stream) {
    stream->Seek(0, 0);
    const int32_t size = stream->GetSize();
    bytes.assign(stream->GetMemory(), stream->GetMemory() + size);  // C1
  }
  vxField(t, "Code")->SetBlobValue(TvxVariant::ByteArray(bytes));
  t->InsertRecord(false);
}

void TvxSqlPSMDictionary::Drop(TKind kind, const std::string& name) {
  TvxSqlTableProxy* t = pdTable(kind);
  const bool found = pdLocate(kind, name);
  if (!found) {
    t->ResetRange();
    throw EvxSqlPSMException::CreateMsgFmt(kKinds[kind].NotFoundText, name.c_str());
  }
  const int32_t code = t->DeleteRecord();
  t->ResetRange();
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

bool TvxSqlPSMDictionary::Exists(TKind kind, const std::string& name) {
  TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[kind].get();
  if (!t) return false;
  const bool found = pdLocate(kind, name);
  t->ResetRange();
  return found;
}

std::vector<std::string> TvxSqlPSMDictionary::List(TKind kind) {
  std::vector<std::string> names;
  TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[kind].get();
  if (!t) return names;
  t->ResetRange();
  for (bool ok = t->First(); ok; ok = t->Next()) names.push_back(vxFieldText(t, "Name"));
  return names;
}

std::unique_ptr<TvxMemoryStream> TvxSqlPSMDictionary::Load(TKind kind, const std::string& name) {
  TvxSqlTableProxy* t = pdTable(kind);
  const bool found = pdLocate(kind, name);
  TvxVariant code;
  if (found) vxField(t, "Code")->GetBlobValue(code);
  t->ResetRange();
  if (!found) throw EvxSqlPSMException::CreateMsgFmt(kKinds[kind].LoadText, name.c_str());
  auto stream = std::make_unique<TvxMemoryStream>();
  if (code.IsByteArray() && !code.RawBytes().empty())
    stream->Write(code.RawBytes().data(), static_cast<int32_t>(code.RawBytes().size()));
  stream->Seek(0, 0);  // C1
  return stream;
}

void TvxSqlPSMDictionary::Release(std::unique_ptr<TvxMemoryStream> stream) {
  pdCheckMode();
  stream.reset();
}

bool TvxSqlPSMDictionary::GetInfo(TKind kind, const std::string& name, std::string& target,
                                  std::u16string& description, std::u16string& source) {
  TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[kind].get();
  if (!t) return false;
  const bool found = pdLocate(kind, name);
  if (found) {
    if (kind == rkTrigger) target = vxFieldText(t, "Target");
    description = vxFieldWide(t, "Description", false);
    source = vxFieldWide(t, "Source", true);
  }
  t->ResetRange();
  return found;
}

std::vector<std::string> TvxSqlPSMDictionary::TriggersForTable(const std::string& tableName) {
  std::vector<std::string> names;
  TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[rkTrigger].get();
  if (!t) return names;
  try {
    // Table names ignore case: the whole target order is walked.
    t->SetIndex("ixTarget");
    t->ResetRange();
    for (bool ok = t->First(); ok; ok = t->Next())
      if (vxSqlSameText(vxFieldText(t, "Target"), tableName)) names.push_back(vxFieldText(t, "Name"));
    t->ResetRange();
    t->SetIndex("ixName");
  } catch (...) {
    t->ResetRange();
    t->SetIndex("ixName");  // C2
    throw;
  }
  return names;
}

bool TvxSqlPSMDictionary::pdFindReferencing(TKind kind, const std::string& tableName, const std::string* columnName,
                                            std::string& name, const std::string& skip) {
  TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[kind].get();
  if (!t) return false;
  // All names first: loading moves the table's position.
  const std::vector<std::string> names = List(kind);
  for (const std::string& routine : names) {
    if (!skip.empty() && vxSqlSameText(routine, skip)) continue;
    std::unique_ptr<TvxMemoryStream> stream = Load(kind, routine);
    TvxSqlPSMReader reader(stream.get());
    std::unique_ptr<TvxSqlNode> node;
    if (const TvxClassInfo* cls = vxSqlClassRefs.CreateRoutine[kind]) node = reader.ReadNodeOf(nullptr, *cls);
    else node = reader.ReadNode(nullptr);
    auto* statement = dynamic_cast<TvxSqlRootNode*>(node.get());
    if (!statement)
      throw EvxSqlPSMException::CreateCodeFmt(vxec::IncompatibleStream, "Damaged node stream: %s found where %s expected",
                                              node ? node->ClassName() : "nothing", "a statement");
    const bool refers =
        columnName ? statement->ReferencesColumn(tableName, *columnName) : statement->ReferencesTable(tableName);
    Release(std::move(stream));
    if (refers) {
      name = routine;
      return true;
    }
  }
  return false;
}

std::unique_ptr<TvxSqlRootNode> TvxSqlPSMDictionary::LoadNode(TKind kind, const std::string& name) {
  std::unique_ptr<TvxMemoryStream> stream = Load(kind, name);
  std::unique_ptr<TvxSqlNode> node;
  {
    TvxSqlPSMReader reader(stream.get());
    node = reader.ReadNode(nullptr);
  }
  Release(std::move(stream));
  const TvxClassInfo* expected = vxSqlClassRefs.CreateRoutine[kind];
  if (!node || !node->InheritsFrom(TvxSqlRootNode::ClassInfo()) || (expected && !node->InheritsFrom(*expected)))
    throw EvxBaseException::CreateMsg("Invalid class typecast");
  return std::unique_ptr<TvxSqlRootNode>(static_cast<TvxSqlRootNode*>(node.release()));
}

std::unique_ptr<TvxSqlRootNode> TvxSqlPSMDictionary::LoadRoutine(const std::string& name) {
  TvxSqlCatalogueLock lock(this);
  for (TKind kind : {rkProcedure, rkFunction})
    if (Exists(kind, name)) return LoadNode(kind, name);
  return nullptr;
}

bool TvxSqlPSMDictionary::AnyRoutineNamed(const std::vector<std::string>& names) {
  TvxSqlCatalogueLock lock(this);
  for (TKind kind : {rkProcedure, rkFunction}) {
    TvxSqlTableProxy* t = mode_ == dmDisabled ? nullptr : tables_[kind].get();
    if (!t) continue;
    // The empty table pdLocate answers first is asked once for every name.
    if (pdEmpty(kind)) continue;
    for (const std::string& name : names) {
      const bool found = pdLocate(kind, name);
      t->ResetRange();
      if (found) return true;
    }
  }
  return false;
}

bool TvxSqlPSMDictionary::FindReferencingTable(TKind kind, const std::string& tableName, std::string& name) {
  const std::string skip = kind == rkFunction ? name : kind == rkProcedure ? tableName : std::string();
  return pdFindReferencing(kind, tableName, nullptr, name, skip);
}

bool TvxSqlPSMDictionary::FindReferencingColumn(TKind kind, const std::string& tableName,
                                                const std::string& columnName, std::string& name) {
  return pdFindReferencing(kind, tableName, &columnName, name, std::string());
}

// ---- TvxSqlCatalogueLock ------------------------------------------------------------------

TvxSqlCatalogueLock::TvxSqlCatalogueLock(TvxSqlPSMDictionary* catalogue) : catalogue_(catalogue) {
  if (catalogue_) catalogue_->Lock();
}

TvxSqlCatalogueLock::~TvxSqlCatalogueLock() {
  if (catalogue_) catalogue_->Unlock();
}
