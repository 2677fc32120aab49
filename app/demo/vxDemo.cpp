// The storage layer's demo: on the real file system, in the folder given as
// the only argument (default: a fresh folder under $TMPDIR or /tmp), it starts
// the storage layer, creates the table file "customers.vx1" with its
// dictionary (an auto-increment ID, a name, a city), a unique index on ID
// and a duplicates index on City, inserts 1,000 rows in one committed
// transaction, rolls back a second transaction of changes, closes and
// reopens the file, reads the dictionary back and prints the table
// definition, the row count, the first rows in ID and in City order and the
// result of the rolled-back transaction.
//
// Exit code 0 on success; on failure the engine's error text and code on
// stderr and exit code 1.
//
// It drives the storage layer's own machinery (buffer manager, block
// access, record, index and stream engines, a transaction of its own), as
// the layers above it do and no application should: a program uses the
// engine through the client layer (sessions, databases, queries, tables;
// examples/ and the README's "Using the engine from a program").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxsdConst.h"
#include "vxsrAutoIncEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBufferManager.h"
#include "vxsrDataDictionary.h"
#include "vxsrFileImplWin32.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrStartup.h"
#include "vxsrStreamEngineBase.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

namespace {

constexpr int kRows = 1000;
constexpr int kShown = 5;
const char* const kCities[] = {"Bergen", "Lisbon", "Oslo", "Porto", "Tromso", "Aveiro", "Stavanger"};
constexpr int kID = 0, kName = 1, kCity = 2;

// A transaction over the buffer manager: a nested level commits into its
// parent, the outermost level through a flush list that forces the table
// files to disk (there is no journal in the demo).
class TDemoTransaction : public TvxBaseTransaction {
 public:
  explicit TDemoTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {
    if (int32_t code = btCheckState()) throw EvxServerException::CreateCode(code);
    if (btLevelInUse())
      throw EvxServerException::CreateCodeMsg(8455, "The current transaction level is in use. Can't commit or rollback");
    if (!current_->tlLeaveNesting()) return;
    if (btIsNested()) {
      bm_->bmCommit(this, nullptr, false);
      if (writeThroughPending_ && !btIsNested()) bm_->bmCommit(this, nullptr, true);
      return;
    }
    TvxFlushList list;
    bm_->bmCommit(this, &list, false);
    list.flFlush(true);
  }
  void Rollback() override {
    if (!current_->tlLeaveNesting()) {
      btMarkCorrupt();
      return;
    }
    bm_->bmRollback(this);
  }
};

// The record engine as the records' reader of the indices.
class TRecordReader final : public IvxIndexRecordSource {
 public:
  TRecordReader(TvxBaseRecordEngine* records, int32_t length) : records_(records), length_(length) {}
  int32_t GetIndexRecordLength() override { return length_; }
  bool ReadIndexRecord(TvxBaseTransaction* t, int64_t refNr, void* buffer) override {
    records_->RecordGet(t, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(refNr));
    return true;
  }

 private:
  TvxBaseRecordEngine* records_;
  int32_t length_;
};

// The open table: its file, block access and sub-engines.
class TTable {
 public:
  TTable(TvxBufferManager* bm, const std::string& path) : bm_(bm) {
    file_.reset(vxCreateTableFile(path, true, bm));
  }
  ~TTable() { Close(); }

  // A new table file holding `dict`: header, sections and the "DICT"
  // stream written in one committed transaction.
  void Create(TvxServerDataDict& dict) {
    file_->SetStreamEngineName(vxDefaultEngineName);
    file_->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    access_ = std::make_unique<TvxBlockAccess>(file_.get(), 0, "customers", nullptr);
    TDemoTransaction x(bm_);
    file_->bfCreateHeader(&x, {}, "VX!2");
    streams_.reset(TvxBaseStreamEngine::FromDescriptor(dict.GetStreamDescriptor(), &x, access_.get()));
    counter_.reset(TvxBaseAutoIncEngine::FromDictionary(&dict, &x, {access_.get()}));
    records_.reset(TvxBaseRecordEngine::FromDictionary(&dict, &x, {access_.get()}));
    indices_.reset(TvxBaseIndicesEngine::FromDictionary(&dict, false, &x, records_.get(), {access_.get()}));
    dict.sddWriteToStreamEngine(streams_.get(), &x);
    x.Commit();
    Wire(dict);
  }
  // Opens the file and reads its dictionary into `dict`.
  void Open(TvxServerDataDict& dict) {
    file_->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle header;
    bm_->bmGetHeaderBlock(file_.get(), nullptr, false, {}, header);
    header.Release();
    access_ = std::make_unique<TvxBlockAccess>(file_.get(), 0, "customers", nullptr);
    streams_.reset(TvxBaseStreamEngine::FromDescriptor(nullptr, nullptr, access_.get()));
    TDemoTransaction t(bm_);
    dict.sddReadFromStreamEngine(streams_.get(), &t);
    t.Commit();
    streams_->DescriptorChanged(dict.GetStreamDescriptor());
    counter_.reset(TvxBaseAutoIncEngine::FromDictionary(&dict, nullptr, {access_.get()}));
    records_.reset(TvxBaseRecordEngine::FromDictionary(&dict, nullptr, {access_.get()}));
    indices_.reset(TvxBaseIndicesEngine::FromDictionary(&dict, false, nullptr, records_.get(), {access_.get()}));
    Wire(dict);
  }
  void Close() {
    indices_.reset();
    reader_.reset();
    records_.reset();
    counter_.reset();
    streams_.reset();
    access_.reset();
    if (file_) {
      bm_->bmRemoveFile(file_.get());
      if (file_->IsOpen()) file_->Close();
      file_.reset();
    }
  }

  // A new row: the next ID from the counter, then the record and its keys.
  uint32_t Insert(TvxBaseTransaction* t, TvxFieldsDescriptor& f, const std::string& name, const std::string& city) {
    std::vector<uint8_t> r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    const uint32_t id = counter_->NextValue(t);
    f.SetRecordFieldAsVariant(r.data(), kID, TvxVariant(static_cast<int32_t>(id)));
    f.SetRecordFieldAsVariant(r.data(), kName, TvxVariant::AnsiString(name));
    f.SetRecordFieldAsVariant(r.data(), kCity, TvxVariant::AnsiString(city));
    uint64_t ref = 0;
    records_->RecordInsert(t, ref, r.data());
    if (int32_t code = indices_->RecordInsert(t, r.data(), nullptr, static_cast<int64_t>(ref)))
      throw EvxServerException::CreateCode(code);
    return id;
  }
  // Changes the City of the row at `ref`.
  void ChangeCity(TvxBaseTransaction* t, TvxFieldsDescriptor& f, uint64_t ref, const std::string& city) {
    std::vector<uint8_t> before(static_cast<size_t>(f.GetRecordLength()));
    records_->RecordGet(t, before.data(), ref);
    std::vector<uint8_t> after = before;
    f.SetRecordFieldAsVariant(after.data(), kCity, TvxVariant::AnsiString(city));
    const int64_t r = static_cast<int64_t>(ref);
    if (int32_t code = indices_->RecordModify(t, before.data(), nullptr, after.data(), r, r))
      throw EvxServerException::CreateCode(code);
    records_->RecordModify(t, after.data(), nullptr, ref);
  }
  uint32_t Count(TvxBaseTransaction* t) {
    uint32_t n = 0;
    records_->GetRecordCount(t, n);
    return n;
  }
  // The references of the first `limit` rows in the order of index `n`.
  std::vector<uint64_t> InIndexOrder(TvxBaseTransaction* t, int n, int limit) {
    std::vector<uint64_t> refs;
    TvxBaseIndexEngine* e = indices_->Index(n);
    auto p = e->CreatePath();
    p->SetToBegin();
    while (static_cast<int>(refs.size()) < limit && e->GetNext(t, p.get(), nullptr))
      refs.push_back(static_cast<uint64_t>(p->GetRefNr()));
    return refs;
  }
  std::vector<uint8_t> Get(TvxBaseTransaction* t, TvxFieldsDescriptor& f, uint64_t ref) {
    std::vector<uint8_t> r(static_cast<size_t>(f.GetRecordLength()));
    records_->RecordGet(t, r.data(), ref);
    return r;
  }
  TvxBaseIndicesEngine* Indices() { return indices_.get(); }
  TvxBaseAutoIncEngine* Counter() { return counter_.get(); }

 private:
  void Wire(TvxServerDataDict& dict) {
    reader_ = std::make_unique<TRecordReader>(records_.get(), dict.GetFieldsDescriptor()->GetRecordLength());
    indices_->SetRecordSource(reader_.get());
  }

  TvxBufferManager* bm_;
  std::unique_ptr<TvxBaseFile> file_;
  std::unique_ptr<TvxBlockAccess> access_;
  std::unique_ptr<TvxBaseStreamEngine> streams_;
  std::unique_ptr<TvxBaseAutoIncEngine> counter_;
  std::unique_ptr<TvxBaseRecordEngine> records_;
  std::unique_ptr<TvxBaseIndicesEngine> indices_;
  std::unique_ptr<TRecordReader> reader_;
};

// The dictionary of "customers": ID auto-increment, Name, City; index 0 is
// the sequential index, then "ByID" (unique) and "ByCity" (duplicates).
void Define(TvxServerDataDict& d) {
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  f.AddField("ID", "Customer number", vxtAutoInc, 0, 0, true);
  f.AddField("Name", "", vxtNullString, 40, 0, true);
  f.AddField("City", "", vxtNullString, 30, 0, false);
  d.AddAutoIncDescriptor();
  TvxIndexDescriptor* byID = d.GetIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(byID->GetKeyDescriptor())->AddKeyField(kID);
  TvxIndexDescriptor* byCity = d.GetIndicesDescriptor()->AddIndex("ByCity", 0, nullptr, nullptr, "", vxDupAllowed);
  static_cast<TvxCompKeyDescriptor*>(byCity->GetKeyDescriptor())->AddKeyField(kCity);
}

std::string Field(TvxFieldsDescriptor& f, const std::vector<uint8_t>& r, int i) {
  TvxVariant v;
  f.GetFieldAsVariant(r.data(), i, v);
  return v.IsNull() ? "(null)" : v.AsString();
}

void PrintRow(TvxFieldsDescriptor& f, const std::vector<uint8_t>& r) {
  std::printf("  %6s  %-24s %s\n", Field(f, r, kID).c_str(), Field(f, r, kName).c_str(), Field(f, r, kCity).c_str());
}

void PrintDefinition(TvxServerDataDict& d) {
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  std::printf("Table %s (header %s, record length %d bytes)\n", d.GetBaseName().c_str(),
              d.GetHeaderSignature().c_str(), f.GetRecordLength());
  for (int i = 0; i < f.Count(); ++i) {
    TvxFieldDescriptor* fd = f.GetField(i);
    std::printf("  field %d  %-6s %-14s length %3d%s\n", i, fd->GetName().c_str(),
                vxFieldTypeDisplayNames[fd->GetFieldType()], fd->GetLength(), fd->GetRequired() ? "  required" : "");
  }
  TvxBaseIndicesDescriptor* ix = d.GetIndicesDescriptor();
  for (int i = 0; i < ix->Count(); ++i) {
    TvxIndexDescriptor* id = ix->GetIndex(i);
    const char* mode = id->GetDuplicatesMode() == vxDupAllowed ? "duplicates" : "unique";
    std::printf("  index %d  %-24s %s\n", i, id->GetName().c_str(), mode);
  }
}

int Run(const std::string& folder) {
  vxStorageStartup();
  vxSetDeadline(0, true);
  const std::string path = (std::filesystem::path(folder) / "customers.vx1").string();
  std::filesystem::remove(path);
  std::printf("OrvaneDB demo: table file %s\n\n", path.c_str());

  std::string rollbackReport;
  {
    TvxBufferManager bm(folder);
    TvxServerDataDict dict;
    Define(dict);
    TTable table(&bm, path);
    table.Create(dict);
    TvxFieldsDescriptor& f = *dict.GetFieldsDescriptor();

    // One committed transaction of 1,000 rows.
    {
      TDemoTransaction t(&bm);
      for (int i = 0; i < kRows; ++i)
        table.Insert(&t, f, "Customer " + std::to_string(kRows - i), kCities[(i * 5) % 7]);
      t.Commit();
    }
    // A second transaction: 250 more rows and a changed city, rolled back.
    TDemoTransaction t(&bm);
    const uint32_t before = table.Count(&t);
    const uint32_t counterBefore = table.Counter()->GetValue(&t);
    const uint64_t first = table.InIndexOrder(&t, 1, 1).at(0);
    for (int i = 0; i < 250; ++i) table.Insert(&t, f, "Temporary " + std::to_string(i), "Nowhere");
    table.ChangeCity(&t, f, first, "Atlantis");
    const uint32_t inside = table.Count(&t);
    const std::string changed = Field(f, table.Get(&t, f, first), kCity);
    t.Rollback();
    TDemoTransaction after(&bm);
    rollbackReport = "Rolled-back transaction (250 rows inserted, the city of ID 1 changed):\n"
                     "  rows before " + std::to_string(before) + ", inside it " + std::to_string(inside) +
                     ", after rollback " + std::to_string(table.Count(&after)) + "\n"
                     "  city of ID 1 inside it " + changed + ", after rollback " +
                     Field(f, table.Get(&after, f, first), kCity) + "\n"
                     "  ID counter before " + std::to_string(counterBefore) + ", after rollback " +
                     std::to_string(table.Counter()->GetValue(&after));
    after.Commit();
    table.Close();
  }

  // A fresh buffer manager: everything below comes from the file.
  TvxBufferManager bm(folder);
  TvxServerDataDict dict;
  TTable table(&bm, path);
  table.Open(dict);
  TvxFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  std::printf("After reopening, the dictionary read from the \"DICT\" stream:\n");
  PrintDefinition(dict);
  TDemoTransaction t(&bm);
  std::printf("\nRows: %u\n", table.Count(&t));
  for (int n : {1, 2}) {
    std::printf("\nFirst %d rows in %s order:\n", kShown,
                dict.GetIndicesDescriptor()->GetIndex(n)->GetName().c_str());
    for (uint64_t ref : table.InIndexOrder(&t, n, kShown)) PrintRow(f, table.Get(&t, f, ref));
  }
  std::printf("\n%s\n", rollbackReport.c_str());
  t.Commit();
  table.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string folder;
    if (argc > 1) {
      folder = argv[1];
      std::filesystem::create_directories(folder);
    } else {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-demo-XXXXXX";
      if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
      }
      folder = pattern;
    }
    return Run(folder);
  } catch (EvxBaseException& e) {
    std::fprintf(stderr, "Error %d: %s\n", e.GetErrorCode(), e.what());
    return 1;
  } catch (std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
