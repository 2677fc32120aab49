// The table-update procedure of corlane (corlaneUnit).
#include "corlaneUnit.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "KelBaseClasses.h"
#include "KelDBEngines.h"
#include "KelDBTables.h"
#include "KelSQLObjects.h"
#include "KelSysUtils.h"
#include "vxllFormat.h"

namespace {
const char* const kSystemAlias = "!System";
const char* const kExtTables = "EXTTABLES";

bool StartsWithText(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The text from the given (1-based) character on; empty when shorter.
std::string From(const std::string& text, size_t position) {
  return text.size() >= position ? text.substr(position - 1) : std::string();
}
}  // namespace

TCorlaneState& CorlaneState() {
  static TCorlaneState state;
  return state;
}

void ReadSwitches() {
  TCorlaneState& s = CorlaneState();
  for (const std::string& p : KelCommandLine()) {
    if (StartsWithText(p, "/PATH"))
      s.Path = From(p, 7);
    else if (StartsWithText(p, "/TABLE"))
      s.TableName = From(p, 8);
  }
}

void WriteExtTablesScript(TKelSQLObject* sql) {
  sql->Clear();
  sql->AddOptions();
  sql->Add(vxFormat("CREATE TABLE %s (", kExtTables));
  sql->AddVarCharColumn("MODUL", 10, false);
  sql->AddIntegerColumn("ID", 0, false);
  sql->AddVarCharColumn("TABLENAME", 25, false);
  sql->AddVarCharColumn("DESC", 50, false);
  sql->AddBooleanColumn("SYNCHRO", false, false);
  sql->AddIntegerColumn("SYNTYPEIMPORT", 0, false);
  sql->AddVarCharColumn("SYNEXPORTINDEX", 30, false);
  sql->AddVarCharColumn("SYNIMPORTINDEX", 30, true);
  sql->Add(");");
}

bool CreateExtTables() {
  TvxComponentPtr<TKelQuery> query(new TKelQuery());
  CorlaneState().Engine->PrepareQuery(query.get(), "");
  TKelSQLObject sql;
  sql.Lines = &query->SQL();
  WriteExtTablesScript(&sql);
  return query->ExecSQL();
}

bool ExtTablesRowExists(TKelTable* ext, int32_t id, const std::string& tableName, const std::string& module) {
  const std::u16string wideModule = KelWideFromUtf8(module), wideName = KelWideFromUtf8(tableName);
  TField* modulField = ext->FieldByName("MODUL");
  TField* nameField = ext->FieldByName("TABLENAME");
  TField* idField = ext->FieldByName("ID");
  for (ext->First(); !ext->GetEof(); ext->Next()) {
    if (KelSameTextW(KelGetFieldWideText(modulField), wideModule) &&
        KelSameTextW(KelGetFieldWideText(nameField), wideName) && idField->GetAsInteger() == id)
      return true;
  }
  return false;
}

bool CopyMissingRows(const std::string& tableName, int32_t& count) {
  count = 0;
  TDBEngine* engine = CorlaneState().Engine;
  if (!engine->TableExists(kExtTables) && !CreateExtTables()) {
    ShowError(vxFormat("Nepodařilo se založit tabulku %s.", kExtTables));
    return false;
  }
  TvxComponentPtr<TKelTable> ext(new TKelTable());
  TvxComponentPtr<TKelTable> source(new TKelTable());
  engine->PrepareTable(ext.get(), "", kExtTables, "");
  engine->PrepareTable(source.get(), "", tableName, "");
  if (!ext->OpenChecked() || !source->OpenChecked()) return false;
  for (source->First(); !source->GetEof(); source->Next()) {
    // The texts are compared as EXTTABLES stores them: a text longer than
    // its column is stored cut, and the uncut text would never match it.
    const std::string module = KelUtf8FromWide(
        KelStoredWideText(ext->FieldByName("MODUL"), KelGetFieldWideText(source->FieldByName("MODUL"))));
    const std::string name = KelUtf8FromWide(
        KelStoredWideText(ext->FieldByName("TABLENAME"), KelGetFieldWideText(source->FieldByName("TABLENAME"))));
    const int32_t id = source->FieldByName("ID")->GetAsInteger();
    if (ExtTablesRowExists(ext.get(), id, name, module)) continue;
    ext->Append();
    for (int i = 0; i < ext->FieldCount(); ++i) {
      TField* to = ext->Fields(i);
      if (TField* from = source->FindField(to->GetFieldName())) KelCopyFieldValue(to, from);
    }
    if (ext->PostChecked()) ++count;
  }
  return true;
}

void RunTableUpdate() {
  TCorlaneState& s = CorlaneState();
  s = TCorlaneState{};
  ReadSwitches();
  if (s.TableName.empty()) {
    ShowError(vxFormat("Není zadán parametr %s", "/TABLE"));
    return;
  }
  if (s.Path.empty()) {
    ShowError(vxFormat("Není zadán parametr %s", "/PATH"));
    return;
  }
  auto engine = std::make_unique<TDBEngine>();
  s.Engine = engine.get();
  struct TFree {
    TCorlaneState& State;
    ~TFree() { State.Engine = nullptr; }
  } freeEngine{s};
  engine->SetProtocol(kelProtocolDirect);
  if (!engine->Connect()) {
    ShowError("Nepodařilo se spustit interní server");
    return;
  }
  if (!engine->AddAlias(kSystemAlias, s.Path, true)) {
    ShowError(vxFormat("Nepodařilo se založit alias %s.", kSystemAlias));
    return;
  }
  engine->SetDefaultAlias(kSystemAlias);
  engine->SetConnectionAlias(kSystemAlias);
  if (!engine->TableExists(s.TableName)) {
    ShowError(vxFormat("Nenalezena tabulka %s.", s.TableName.c_str()));
    return;
  }
  if (CopyMissingRows(s.TableName, s.Count))
    ShowInfo(vxFormat("Aktualizace EXTTABLES provedena (založeno %d záznamů).", s.Count));
}
