// Test support for the client datasets: a session on the local server
// engine over a temporary directory (alias "Main") and the tables the
// dataset tests use.
//
//   Customers: ID Int32, Name NullString(30), City NullString(20),
//              Note BlobMemo, Data Blob, Rev RecRev
//              indices ByID (ID, unique, default), ByName (Name, case-
//              insensitive), ByCityName (City, Name)
//   Orders:    OrderNo Int32, CustID Int32, Amount Int32
//              indices ByNo (OrderNo, unique), ByCust (CustID, OrderNo)
//   Plain:     ID Int32, Name NullString(20) - no row-version field
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vxdbDataSet.h"
#include "vxdbStartup.h"
#include "vxosDiskSpace.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"

namespace clienttest {

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = vxos::GetTempPath() + "vxds.XXXXXX";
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

 private:
  std::string path_;
};

struct TRaised {
  bool Raised = false;
  int32_t Code = 0;
  std::string Message;
};

inline TRaised Catch(const std::function<void()>& f) {
  TRaised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r = {true, e.GetErrorCode(), e.what()};
  }
  return r;
}

inline TvxCompKeyDescriptor* AddIndex(TvxDataDictionary& d, const char* name, uint8_t dup) {
  return static_cast<TvxCompKeyDescriptor*>(
      d.GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", dup)->GetKeyDescriptor());
}

inline void AddTextKey(TvxCompKeyDescriptor* key, int field, bool ignoreCase) {
  auto* kf = static_cast<TvxTextKeyFieldDescriptor*>(
      key->AddKeyField(field, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()));
  kf->SetIgnoreCase(ignoreCase);
}

inline std::unique_ptr<TvxDataDictionary> CustomersDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtInt32, 0, 0, false);
  f.AddField("Name", "", vxtNullString, 30, 0, false);
  f.AddField("City", "", vxtNullString, 20, 0, false);
  f.AddField("Note", "", vxtBlobMemo, 0, 0, false);
  f.AddField("Data", "", vxtBlob, 0, 0, false);
  f.AddField("Rev", "", vxtRecRev, 0, 0, false);
  AddIndex(*d, "ByID", vxDupNone)->AddKeyField(0);
  AddTextKey(AddIndex(*d, "ByName", vxDupAllowed), 1, true);
  TvxCompKeyDescriptor* cn = AddIndex(*d, "ByCityName", vxDupAllowed);
  AddTextKey(cn, 2, false);
  AddTextKey(cn, 1, false);
  d->GetIndicesDescriptor()->SetDefaultIndex(1);
  return d;
}

inline std::unique_ptr<TvxDataDictionary> OrdersDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("OrderNo", "", vxtInt32, 0, 0, false);
  f.AddField("CustID", "", vxtInt32, 0, 0, false);
  f.AddField("Amount", "", vxtInt32, 0, 0, false);
  AddIndex(*d, "ByNo", vxDupNone)->AddKeyField(0);
  TvxCompKeyDescriptor* c = AddIndex(*d, "ByCust", vxDupNone);
  c->AddKeyField(1);
  c->AddKeyField(0);
  d->GetIndicesDescriptor()->SetDefaultIndex(1);
  return d;
}

inline std::unique_ptr<TvxDataDictionary> PlainDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
  return d;
}

// A local server engine with one session and the alias "Main".
class TLocalServer {
 public:
  TLocalServer() {
    vxServerStartup();
    vxClientStartup();
    engine.reset(new TvxServerEngine());
    engine->SetMaxRAM(64);
    engine->SetTempStoreSize(0);
    engine->SetTempStorePath(dir.Path() + "/");
    session = NewSession("S1");
    session->Open();
    session->AddAlias("Main", dir.Path());
  }
  ~TLocalServer() {
    session.reset();
    engine.reset();
  }
  TvxComponentPtr<TvxSession> NewSession(const std::string& name) {
    TvxComponentPtr<TvxSession> s(new TvxSession());
    s->SetName(name);
    s->SetServerEngine(engine.get());
    s->SetUserName("admin");
    return s;
  }
  TvxDatabase* Database() { return session->bsOpenDatabase("Main"); }
  void Create(const char* name, std::unique_ptr<TvxDataDictionary> d) {
    Database()->CreateTable(true, name, "", d.get(), 0);
  }
  // A table dataset of the session on "Main" (not open).
  std::unique_ptr<TvxTable> Table(const char* name, TvxBaseSession* on = nullptr) {
    auto t = std::make_unique<TvxTable>();
    t->SetSession(on ? on : session.get());
    t->SetAliasName("Main");
    t->SetTableName(name);
    return t;
  }

  TTempDir dir;
  TvxComponentPtr<TvxServerEngine> engine;
  TvxComponentPtr<TvxSession> session;
};

// Appends a customer row through the dataset.
inline void AddCustomer(TvxTable& t, int32_t id, const std::string& name, const std::string& city) {
  t.Append();
  t.FieldByName("ID")->SetAsInteger(id);
  t.FieldByName("Name")->SetAsString(name);
  t.FieldByName("City")->SetAsString(city);
  t.Post();
}

// The values of one field over the whole dataset, from the first record.
inline std::vector<std::string> Column(TDataSet& d, const char* field) {
  std::vector<std::string> out;
  d.First();
  while (!d.GetEof()) {
    out.push_back(d.FieldByName(field)->GetAsString());
    d.Next();
  }
  return out;
}

}  // namespace clienttest
