// Test support of the programs and their data layer: a temporary folder,
// captured message boxes, a registry root of the test's own, a stand-in SQL
// engine that runs the CREATE TABLE scripts the data layer writes, tables
// made through the table API, and the upgrade checker's profiles.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelDBEngines.h"
#include "KelDBTables.h"
#include "kpDialogs.h"
#include "kpSystem.h"
#include "vxllStreams.h"
#include "vxosDiskSpace.h"
#include "vxosRegistry.h"
#include "vxsdDataDictionary.h"
#include "vxsrSqlEngineBase.h"

namespace apptest {

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = vxos::GetTempPath() + "vxapp.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Sub(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Every message box shown while it lives.
class TBoxes {
 public:
  TBoxes() {
    kpSetMessageBoxCapture([this](const TKpMessageBox& b) { Items.push_back(b); });
  }
  ~TBoxes() { kpSetMessageBoxCapture(nullptr); }
  std::vector<TKpMessageBox> Items;
};

// A registry root of the test's own; Write sets values of the local
// server's key.
class TRegistry {
 public:
  TRegistry() { kpSetRegistryRoot(dir_.Path()); }
  ~TRegistry() { kpSetRegistryRoot(""); }
  vxos::TRegistryKey Key() {
    const std::string file = kpLocalMachineKeyFile("\\SOFTWARE\\KELMORA\\Server\\");
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    return vxos::TRegistryKey(file);
  }

 private:
  TTempDir dir_;
};

// ---- a stand-in SQL engine ------------------------------------------------------------------------
// Runs "CREATE TABLE name (" scripts whose column lines are
// "\"NAME\" NVARCHAR(n) ...", "\"NAME\" INTEGER ..." and
// "\"NAME\" BOOLEAN ..." (what the data layer writes for EXTTABLES), and
// records every text it was given; anything else answers 15521.
struct TSqlLog {
  std::vector<std::string> Texts;
};
inline TSqlLog& SqlLog() {
  static TSqlLog log;
  return log;
}

class TStandInStatement : public TvxAbstractStatement {
 public:
  using TvxAbstractStatement::TvxAbstractStatement;
  int32_t Prepare(TvxPrepareMode, const std::u16string& sql, TvxStream*) override {
    text_.clear();
    for (char16_t c : sql) text_ += static_cast<char>(c);
    return 0;
  }
  int32_t SetParams(const TvxSqlParam*, int32_t) override { return 0; }
  int32_t GetParams(TvxSqlParamList&, TvxStream*) override { return 0; }
  int32_t Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode, TvxStream* reply) override {
    cursor = nullptr;
    SqlLog().Texts.push_back(text_);
    std::smatch m;
    if (!std::regex_search(text_, m, std::regex("CREATE TABLE ([A-Za-z_]+) \\(")))
      return EvxBaseException::SetPendingError(15521, "stand-in: not a CREATE TABLE");
    TvxDataDictionary d;
    TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
    std::regex column("\"([A-Z_]+)\" (NVARCHAR\\(([0-9]+)\\)|INTEGER|BOOLEAN)");
    for (std::sregex_iterator it(text_.begin(), text_.end(), column), end; it != end; ++it) {
      const std::string type = (*it)[2];
      if (type == "INTEGER")
        f.AddField((*it)[1].str(), "", vxtInt32, 0, 0, false);
      else if (type == "BOOLEAN")
        f.AddField((*it)[1].str(), "", vxtBoolean, 0, 0, false);
      else
        f.AddField((*it)[1].str(), "", vxtWideString, std::stoi((*it)[3].str()), 0, false);
    }
    const int32_t r = GetDatabase()->CreateTable(false, m[1].str(), "", &d, 0, false);
    if (r != 0) return r;
    const int32_t zero = 0;
    reply->Write(&zero, 4);  // rows affected
    reply->Write(&zero, 4);  // rows read
    reply->Write(&zero, 4);  // log lines
    reply->SetPosition(0);
    return 0;
  }

 private:
  std::string text_;
};

class TStandInSqlEngine : public TvxBaseSqlEngine {
 public:
  TStandInSqlEngine() : TvxBaseSqlEngine(nullptr) {}
  void ReleaseStatementLogs() override {}
  TvxAbstractStatement* StatementAlloc(TvxAbstractDatabase* database) override {
    return vxNewServerObject<TStandInStatement>(database, 0u);
  }
};

// Installs the stand-in as the SQL engine of the DIRECT protocol while it
// lives.
class TStandInSql {
 public:
  TStandInSql() {
    SqlLog().Texts.clear();
    TDBOrvaneEngine::SqlEngineFactory() = [] { return new TStandInSqlEngine(); };
  }
  ~TStandInSql() { TDBOrvaneEngine::SqlEngineFactory() = &TDBOrvaneEngine::DefaultSqlEngine; }
};

// ---- tables through the table API -------------------------------------------------------------
struct TColumn {
  const char* Name;
  TvxFieldType Type;
  int32_t Size;
};

// An engine object in the DIRECT protocol with the alias "DB" on `dir`.
inline std::unique_ptr<TDBEngine> DirectEngine(const std::string& dir, const std::string& alias = "DB") {
  auto e = std::make_unique<TDBEngine>();
  e->SetProtocol(kelProtocolDirect);
  if (!e->Connect() || !e->AddAlias(alias, dir, true)) throw std::runtime_error("engine did not start");
  e->SetDefaultAlias(alias);
  e->SetConnectionAlias(alias);
  return e;
}

// Creates a table with the columns; `uniqueOn` names a column that gets a
// unique index (empty: none); `codePages` gives columns a locale (en-US)
// whose stored 8-bit text is in that code page.
inline void CreateTable(TDBEngine& e, const std::string& alias, const std::string& name,
                        const std::vector<TColumn>& columns, const std::string& uniqueOn = "",
                        const std::vector<std::pair<std::string, uint16_t>>& codePages = {}) {
  TvxDataDictionary d;
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  for (const TColumn& c : columns) {
    TvxFieldDescriptor* field = f.AddField(c.Name, "", c.Type, c.Size, 0, false);
    for (const auto& [column, codePage] : codePages)
      if (column == c.Name) {
        TvxLocaleDescriptor* locale = field->AddLocaleDescriptor();
        locale->SetLocale(0x0409);
        locale->SetCodePageOverride(codePage);
      }
  }
  if (!uniqueOn.empty()) {
    auto* key = d.GetIndicesDescriptor()->AddIndex("U_" + uniqueOn, 0, nullptr, nullptr, "", vxDupNone)
                    ->GetKeyDescriptor();
    static_cast<TvxCompKeyDescriptor*>(key)->AddKeyField(f.GetFieldFromName(uniqueOn));
  }
  e.GetSession()->bsOpenDatabase(alias)->CreateTable(true, name, "", &d, 0);
}

// The source columns of corlane.
inline std::vector<TColumn> SourceColumns() {
  return {{"MODUL", vxtWideString, 10}, {"ID", vxtInt32, 0}, {"TABLENAME", vxtWideString, 25},
          {"DESC", vxtWideString, 50}};
}

struct TRow {
  std::string Modul;
  int32_t Id;
  std::string Table;
  std::string Desc;
};

inline void AddRows(TDBEngine& e, const std::string& alias, const std::string& table, const std::vector<TRow>& rows) {
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e.PrepareTable(t.get(), alias, table, "");
  if (!t->OpenChecked()) throw std::runtime_error("table did not open");
  for (const TRow& r : rows) {
    t->Append();
    KelSetFieldText(t->FieldByName("MODUL"), r.Modul);
    t->FieldByName("ID")->SetAsInteger(r.Id);
    KelSetFieldText(t->FieldByName("TABLENAME"), r.Table);
    if (t->FindField("DESC")) KelSetFieldText(t->FieldByName("DESC"), r.Desc);
    if (!t->PostChecked()) throw std::runtime_error("post failed");
  }
}

// The rows of a table as "MODUL|ID|TABLENAME|DESC" texts in table order.
inline std::vector<std::string> Rows(TDBEngine& e, const std::string& alias, const std::string& table) {
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e.PrepareTable(t.get(), alias, table, "");
  std::vector<std::string> out;
  if (!t->OpenChecked()) return out;
  for (t->First(); !t->GetEof(); t->Next()) {
    std::string line = KelGetFieldText(t->FieldByName("MODUL")) + "|" + t->FieldByName("ID")->GetAsString() + "|" +
                       KelGetFieldText(t->FieldByName("TABLENAME"));
    if (t->FindField("DESC")) line += "|" + KelGetFieldText(t->FieldByName("DESC"));
    out.push_back(line);
  }
  return out;
}

// DIRECT without an SQL engine while it lives.
class TNoSql {
 public:
  TNoSql() { TDBOrvaneEngine::SqlEngineFactory() = [] { return static_cast<TvxBaseSqlEngine*>(nullptr); }; }
  ~TNoSql() { TDBOrvaneEngine::SqlEngineFactory() = &TDBOrvaneEngine::DefaultSqlEngine; }
};

// ---- profiles of the upgrade checker ------------------------------------------------------------

inline std::vector<TColumn> SiteSetColumns() {
  return {{"PROFIL_CP", vxtInt32, 0}, {"PROFIL_NAME", vxtWideString, 40}, {"DATA_COLLECTION", vxtInt32, 0},
          {"VERSION", vxtInt32, 0}};
}

// A profile folder <root>/<alias> with SITESET (one row) and, when asked,
// the module's marker table. With `czechName` the name column is 8-bit text
// stored in code page 1250.
inline void MakeProfile(TDBEngine& e, const std::string& root, const std::string& alias, int32_t number,
                        const std::string& name, int32_t dataCollection, int32_t version, bool module,
                        bool czechName = false) {
  std::filesystem::create_directories(root + "/" + alias);
  if (!e.AddAlias(alias, root + "/" + alias, true)) throw std::runtime_error("alias not added: " + alias);
  if (czechName) {
    std::vector<TColumn> columns = SiteSetColumns();
    columns[1] = {"PROFIL_NAME", vxtNullString, 40};
    CreateTable(e, alias, "SITESET", columns, "", {{"PROFIL_NAME", 1250}});
  } else {
    CreateTable(e, alias, "SITESET", SiteSetColumns());
  }
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e.PrepareTable(t.get(), alias, "SITESET", "");
  if (!t->OpenChecked()) throw std::runtime_error("SITESET did not open: " + alias);
  t->Append();
  t->FieldByName("PROFIL_CP")->SetAsInteger(number);
  KelSetFieldText(t->FieldByName("PROFIL_NAME"), name);
  t->FieldByName("DATA_COLLECTION")->SetAsInteger(dataCollection);
  t->FieldByName("VERSION")->SetAsInteger(version);
  if (!t->PostChecked()) throw std::runtime_error("SITESET row not posted: " + alias);
  t->Close();
  if (module) CreateTable(e, alias, "CHECK_Siteset", SiteSetColumns());
}

}  // namespace apptest
