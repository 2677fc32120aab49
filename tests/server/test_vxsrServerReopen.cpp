// Tests of vxsrServerDatabase, vxsrServerTable (a table written, closed and
//  reopened).
//
// A table with three indices (and a BLOB field) created through a session,
// filled through the storage engines, closed, and read back in a fresh
// process: this test binary runs again (exec) with the child test below
// and the table's directory in VX_REOPEN_DIR; the child checks records,
// index order and BLOB contents and answers through its exit status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "server_test_util.h"
#include "vxChildTest.h"
#include "vxllStreams.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTable.h"
#if __has_include("vxseBlobEngineSegmented.h")
#define VX_HAVE_BLOB_ENGINES 1
#else
#define VX_HAVE_BLOB_ENGINES 0
#endif

extern char** environ;

using namespace vxtest;

namespace {

constexpr int kRows = 60;
constexpr int kFieldID = 0, kFieldName = 1, kFieldQty = 2;
[[maybe_unused]] constexpr int kData = 3;

// "Parts": ID (unique), Name, Qty and, when asked, the BLOB "Data"; the
// indices ByID, ByName (duplicates) and ByQtyName (duplicates).
std::unique_ptr<TvxDataDictionary> PartsDictionary(bool withBlob) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  f->AddField("Qty", "", vxtInt32, 0, 0, false);
  if (withBlob) {
    f->AddField("Data", "", vxtBlob, 0, 0, false);
    d->AddBlobDescriptor();
  }
  TvxMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
  auto key = [](TvxIndexDescriptor* index) { return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()); };
  key(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(kFieldID);
  key(ix->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed))->AddKeyField(kFieldName);
  TvxCompKeyDescriptor* both = key(ix->AddIndex("ByQtyName", 0, nullptr, nullptr, "", vxDupAllowed));
  both->AddKeyField(kFieldQty);
  both->AddKeyField(kFieldName);
  return d;
}

std::string NameOf(int i) { return vxFormat("part%03d", (i * 37) % kRows); }
[[maybe_unused]] std::string BlobOf(int i) { return std::string(static_cast<size_t>(100 + i * 50), static_cast<char>('a' + i % 26)); }

bool DefaultBlobEngineRegistered() {
  vxServerStartup();
  return TvxBaseSubEngine::FindEngineClass<TvxBaseBlobEngine>(vxDefaultEngineName) != nullptr;
}

#if VX_HAVE_BLOB_ENGINES
uint64_t WriteBlob(TvxBaseBlobEngine* blobs, TvxBaseTransaction* t, const std::string& bytes) {
  uint64_t n = 0;
  blobs->BlobCreate(t, n);
  blobs->BlobWrite(t, 0, bytes.data(), static_cast<int32_t>(bytes.size()), n);
  return n;
}
std::string ReadBlob(TvxBaseBlobEngine* blobs, TvxBaseTransaction* t, uint64_t n) {
  int32_t length = 0;
  if (blobs->BlobGetLength(t, length, nullptr, nullptr, n) != 0) return "(no length)";
  TvxMemoryStream s;
  if (blobs->BlobRead(t, 0, s, nullptr, nullptr, length, n) != 0) return "(no read)";
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<size_t>(s.GetSize()));
}
#endif

class ServerReopen : public ServerFixture {
 protected:
  TvxServerTransaction* NewTransaction() {
    auto* t = new TvxServerTransaction(engine_->GetBufferManager(), nullptr, false, false, false);
    t->tsUseFolder(folder_);
    return t;
  }
  TvxServerRootTable* Parts() {
    TvxServerBaseTable* table = nullptr;
    EXPECT_EQ(database_->sdbGetRootTable("Parts", "", 0, table), 0) << PendingText();
    return static_cast<TvxServerRootTable*>(table);
  }

  // Creates and fills "Parts", closes the engine, runs the child.
  void CreateFillAndReopen(bool withBlob) {
    Folder();
    auto d = PartsDictionary(withBlob);
    ASSERT_EQ(database_->CreateTable(false, "Parts", "", d.get(), 0, false), 0) << PendingText();
    TvxServerRootTable* root = Parts();
    ASSERT_NE(root, nullptr);
    TvxFieldsDescriptor* f = root->GetFieldsDescriptor();
    ASSERT_EQ(root->GetIndicesEngine()->IndexCount(), root->GetDictionary()->GetIndicesDescriptor()->Count());
    TvxServerTransaction* t = NewTransaction();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    for (int i = 1; i <= kRows; ++i) {
      f->InitRecord(r.data());
      f->SetRecordFieldAsVariant(r.data(), kFieldID, TvxVariant(static_cast<int32_t>(i)));
      f->SetRecordFieldAsVariant(r.data(), kFieldName, TvxVariant::AnsiString(NameOf(i)));
      f->SetRecordFieldAsVariant(r.data(), kFieldQty, TvxVariant(static_cast<int32_t>(i % 7)));
#if VX_HAVE_BLOB_ENGINES
      if (withBlob) {
        const uint64_t n = WriteBlob(root->GetBlobEngine(), t, BlobOf(i));
        f->SetRecordField(kData, r.data(), &n);
      }
#endif
      uint64_t ref = 0;
      root->GetRecordEngine()->RecordInsert(t, ref, r.data());
      ASSERT_EQ(root->GetIndicesEngine()->RecordInsert(t, r.data(), nullptr, static_cast<int64_t>(ref)), 0);
    }
    t->Commit();
    engine_->Close();
    engine_.reset();
    database_ = nullptr;
    folder_ = nullptr;

    // The same binary, a fresh process: only the child test runs.
    std::string dir = "VX_REOPEN_DIR=" + tmp_.Path();
    std::string blob = std::string("VX_REOPEN_BLOB=") + (withBlob ? "1" : "0");
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (!vxtest::IsTestShardEntry(*e)) env.push_back(*e);
    env.push_back(dir.data());
    env.push_back(blob.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ServerReopen.DISABLED_ChildReadsTheTable",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child process found the table otherwise (its output is above)";
  }
};

TEST_F(ServerReopen, ThreeIndicesReopenInAFreshProcess) { CreateFillAndReopen(false); }

TEST_F(ServerReopen, ThreeIndicesAndABlobFieldReopenInAFreshProcess) {
  if (!VX_HAVE_BLOB_ENGINES || !DefaultBlobEngineRegistered())
    GTEST_SKIP() << "the default BLOB engine \"vx1xDefault\" is not registered in this build";
  CreateFillAndReopen(true);
}

// Run only by the tests above, in a process of its own.
TEST_F(ServerReopen, DISABLED_ChildReadsTheTable) {
  const char* dir = std::getenv("VX_REOPEN_DIR");
  ASSERT_NE(dir, nullptr);
  const bool withBlob = std::getenv("VX_REOPEN_BLOB") && std::string(std::getenv("VX_REOPEN_BLOB")) == "1";
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", dir, nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout),
            0)
      << PendingText();
  database_ = static_cast<TvxServerDatabase*>(db);
  folder_ = database_->GetFolder();
  TvxServerRootTable* root = Parts();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetOpenMode(), TvxServerOpenMode::ReadWrite);
  TvxFieldsDescriptor* f = root->GetFieldsDescriptor();
  ASSERT_EQ(f->Count(), withBlob ? 4 : 3);
  TvxBaseIndicesEngine* indices = root->GetIndicesEngine();
  TvxMainIndicesDescriptor* ix = root->GetDictionary()->GetIndicesDescriptor();
  ASSERT_EQ(indices->IndexCount(), ix->Count());
  TvxServerTransaction* t = NewTransaction();
  uint32_t count = 0;
  root->GetRecordEngine()->GetRecordCount(t, count);
  EXPECT_EQ(count, static_cast<uint32_t>(kRows));
  std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
  auto field = [&](int i) {
    TvxVariant v;
    f->GetFieldAsVariant(r.data(), i, v);
    return v;
  };
  // Each index gives every record once, in its key order.
  for (const char* name : {"ByID", "ByName", "ByQtyName"}) {
    const int n = ix->GetIndexFromName(name);
    ASSERT_GE(n, 0) << name;
    TvxBaseIndexEngine* e = indices->Index(n);
    auto p = e->CreatePath();
    p->SetToBegin();
    std::vector<std::pair<int32_t, std::string>> seen;
    while (e->GetNext(t, p.get(), nullptr)) {
      root->GetRecordEngine()->RecordGet(t, r.data(), static_cast<uint64_t>(p->GetRefNr()));
      const int32_t id = field(kFieldID).AsInteger();
      seen.emplace_back(std::string(name) == "ByQtyName" ? field(kFieldQty).AsInteger() : id, field(kFieldName).AsString());
      EXPECT_EQ(field(kFieldName).AsString(), NameOf(id));
#if VX_HAVE_BLOB_ENGINES
      if (withBlob) {
        uint64_t blob = 0;
        bool isNull = true;
        f->GetRecordField(kData, r.data(), &blob, isNull);
        ASSERT_FALSE(isNull);
        EXPECT_EQ(ReadBlob(root->GetBlobEngine(), t, blob), BlobOf(id)) << "record " << id;
      }
#endif
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kRows)) << name;
    auto ordered = seen;
    if (std::string(name) == "ByID") {
      for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, static_cast<int32_t>(i + 1));
    } else if (std::string(name) == "ByName") {
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].second, seen[i].second);
    } else {
      std::sort(ordered.begin(), ordered.end());
      EXPECT_EQ(seen, ordered);
    }
  }
  t->Commit();
}

}  // namespace
