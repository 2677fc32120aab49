// Start-up and the storage helpers shared by the fuzz targets and the seed
// program.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "vxFaultFileSystem.h"
#include "vxFuzz.h"
#include "vxseBlobEngineSegmented.h"
#include "vxseHeaderAccess.h"
#include "vxseJournalEngine.h"
#include "vxsrBlockAccess.h"
#include "vxsrBufferManager.h"
#include "vxsrFileImplWin32.h"
#include "vxrsStartup.h"
#include "vxsrStartup.h"
#include "vxsrTimeoutHandling.h"
#include "vxsrTransactions.h"

namespace vxfuzz {

namespace {

// Commits and rolls back block by block, as the storage tests' transaction.
class TFuzzTransaction : public TvxBaseTransaction {
 public:
  explicit TFuzzTransaction(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {
    TvxPadlock& p = bm_->GetPadlock();
    p.Lock();
    while (TvxReadOnlyBlock* b = firstWritten_) bm_->bmCommitBlock(b, false);
    while (firstFile_) bm_->bmFileLeave(firstFile_);
    p.Unlock();
  }
  void Rollback() override {
    TvxPadlock& p = bm_->GetPadlock();
    p.Lock();
    while (TvxReadOnlyBlock* b = firstWritten_)
      while (b->GetNewest() && !bm_->bmRollbackBlock(b)) {
      }
    while (firstFile_) bm_->bmFileLeave(firstFile_);
    p.Unlock();
  }
};

// The fault file system of the tests, bounded like a real disk: a file may
// not grow beyond 1 MB (EFBIG), where the in-memory one would try to
// allocate whatever length an offset asks for.
class TBoundedFileSystem : public vxtest::TFaultFileSystem {
 public:
  static constexpr int64_t kMaxFileSize = int64_t{1} << 20;
  int32_t WriteAt(vxos::TFileHandle h, const void* buffer, std::size_t count, int64_t offset,
                  std::size_t& done) override {
    done = 0;
    if (offset > kMaxFileSize - static_cast<int64_t>(count)) return EFBIG;
    return TFaultFileSystem::WriteAt(h, buffer, count, offset, done);
  }
  int32_t SetSize(vxos::TFileHandle h, int64_t size) override {
    if (size > kMaxFileSize) return EFBIG;
    return TFaultFileSystem::SetSize(h, size);
  }
  int32_t ZeroRange(vxos::TFileHandle h, int64_t offset, int64_t length) override {
    if (offset > kMaxFileSize - length) return EFBIG;
    return TFaultFileSystem::ZeroRange(h, offset, length);
  }
};

struct TStorage {
  TBoundedFileSystem fs;
  vxtest::TFaultFileSystemScope scope{fs};
  std::unique_ptr<TvxBufferManager> bm;
  TStorage() {
    fs.AddDirectory("/db");
    bm = std::make_unique<TvxBufferManager>("/tmp");
  }
};

TStorage& Storage() {
  Startup();
  static TStorage* storage = new TStorage();  // kept until the process ends
  vxSetDeadline(0, true);
  return *storage;
}

void Flush(TvxBaseFile* f) {
  f->PrepareQueuedBlocks();
  f->WritePendingBlocks(true, nullptr);
  f->ReleaseQueuedBlocks();
}

// Opens `path` (created when `create`) without the flush thread.
std::unique_ptr<TvxBaseFile> OpenFile(const std::string& path, bool create, uint8_t code = 0) {
  TStorage& s = Storage();
  std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(path, true, s.bm.get()));
  f->SetFlags(vxFileNoFlushThread);
  if (create) {
    f->SetBlockSizeCode(code);
    f->SetStreamEngineName("vx1xDefault");
  }
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, create);
  return f;
}

void CloseFile(std::unique_ptr<TvxBaseFile>& f) {
  Storage().bm->bmRemoveFile(f.get());
  try {
    if (f->IsOpen()) f->Close();
  } catch (const EvxBaseException&) {
  }
  f.reset();
}

// A table definition whose BLOB descriptor names `engine` (one per engine,
// kept: the descriptor identifiers are the blocks' owners).
TvxDataDictionary& BlobDictionary(const std::string& engine) {
  static std::map<std::string, std::unique_ptr<TvxDataDictionary>> dictionaries;
  std::unique_ptr<TvxDataDictionary>& d = dictionaries[engine];
  if (!d) {
    d = std::make_unique<TvxDataDictionary>();
    auto* b = static_cast<TvxHeapBlobDescriptor*>(d->AddBlobDescriptor());
    b->SetBlobEngine(engine);
    if (!b->GetHeapDescriptor()) b->AddHeapDescriptor();
    if (!b->GetHeapDescriptor()->GetBlockHeapDescriptor()) b->GetHeapDescriptor()->AddBlockHeapDescriptor();
  }
  return *d;
}

}  // namespace

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] { vxRestructureStartup(); });
}

void PutFile(const std::string& path, const std::vector<uint8_t>& bytes) { Storage().fs.PutFile(path, bytes); }

std::vector<uint8_t> GetFile(const std::string& path) { return Storage().fs.Contents(path); }

void ClearFolder() {
  TStorage& s = Storage();
  std::vector<std::string> names;
  s.fs.ListFolder("/db", names);
  for (const std::string& n : names) s.fs.Delete("/db/" + n);
}

std::vector<uint8_t> MakeTableFile(uint32_t blocks, uint8_t code) {
  TStorage& s = Storage();
  const std::string path = "/db/made.dat";
  std::unique_ptr<TvxBaseFile> f = OpenFile(path, true, code);
  {
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    TFuzzTransaction t(s.bm.get());
    f->bfCreateHeader(&t, {}, "VX!2");
    for (uint32_t b = 0; b < blocks; ++b) {
      auto header = access.baOpenHeader(&t, true);
      TvxReleaseHandle r;
      uint8_t* image = header->AllocateBlock(&t, 1, r);
      std::memcpy(image, "VXDH", 4);
      std::memset(image + 16, static_cast<int>(b + 1), static_cast<size_t>(f->GetUsableSize() - 16));
      r.Release();
    }
    t.Commit();
    Flush(f.get());
  }
  CloseFile(f);
  std::vector<uint8_t> bytes = s.fs.Contents(path);
  s.fs.Delete(path);
  return bytes;
}

std::vector<uint8_t> MakeJournal(int32_t kind, const std::vector<uint8_t>& table, bool sealed) {
  TStorage& s = Storage();
  const std::string path = "/db/t.dat";
  const std::string journalPath = "/db/5.v$2";
  s.fs.PutFile(path, table);
  std::unique_ptr<TvxBaseFile> f = OpenFile(path, false);
  std::vector<uint8_t> bytes;
  {
    TvxReleaseHandle h;
    s.bm->bmGetHeaderBlock(f.get(), nullptr, false, {}, h);
    h.Release();
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    TFuzzTransaction t(s.bm.get());
    for (uint32_t b : {1u, 2u}) {
      TvxReleaseHandle r;
      uint8_t* image = access.baGetBlock(&t, b, r, true, 1);
      image[16] = static_cast<uint8_t>(0xA0 + b);
      r.Release();
    }
    std::unique_ptr<TvxBaseJournalEngine> journal(
        (kind == 1   ? vx1xCommitJournalEngineClass()
         : kind == 2 ? vx1xRollbackJournalEngineClass()
                     : vx1xJournalEngineClass())
            .Create(journalPath));
    // Sealed records: the journal as a folder's reusable journal file holds it.
    if (sealed) journal->SetSlot(std::make_shared<TvxJournalSlot>(journalPath));
    TvxPadlock& lock = s.bm->GetPadlock();
    lock.Lock();
    journal->BeginCommit();
    for (uint32_t b : {1u, 2u}) journal->WriteBlock(&t, s.bm->bmFindBlock(f.get(), b));
    journal->EndCommit();
    lock.Unlock();
    bytes = s.fs.Contents(journalPath);
    journal->Discard();
    t.Rollback();
  }
  CloseFile(f);
  ClearFolder();
  return bytes;
}

void ReadTableFile(const std::string& path, uint32_t maxBlocks) {
  TStorage& s = Storage();
  std::unique_ptr<TvxBaseFile> f;
  try {
    f = OpenFile(path, false);
    TvxReleaseHandle h;
    s.bm->bmGetHeaderBlock(f.get(), nullptr, false, {}, h);
    h.Release();
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    TFuzzTransaction t(s.bm.get());
    try {
      { auto header = access.baOpenHeader(&t, false); }
      const uint32_t used = f->GetCommittedUsedBlocks();
      for (uint32_t b = 1; b < used && b <= maxBlocks; ++b) {
        TvxReleaseHandle r;
        try {
          access.baGetBlock(&t, b, r, false, 1);
        } catch (const EvxBaseException&) {
        }
        r.Release();
      }
    } catch (...) {
      t.Rollback();
      throw;
    }
    t.Rollback();
  } catch (const EvxBaseException&) {
  }
  if (f) CloseFile(f);
}

std::vector<uint8_t> MakeTable(const std::vector<TTableStep>& steps) {
  TStorage& s = Storage();
  const std::string path = "/db/made.dat";
  std::unique_ptr<TvxBaseFile> f = OpenFile(path, true);
  {
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    {
      TFuzzTransaction t(s.bm.get());
      f->bfCreateHeader(&t, {}, "VX!2");
      t.Commit();
    }
    for (const TTableStep& step : steps) {
      TFuzzTransaction t(s.bm.get());
      step(&t, &access);
      t.Commit();
    }
    Flush(f.get());
  }
  CloseFile(f);
  std::vector<uint8_t> bytes = s.fs.Contents(path);
  s.fs.Delete(path);
  return bytes;
}

void UseTable(const std::string& path, const TTableStep& use) {
  TStorage& s = Storage();
  std::unique_ptr<TvxBaseFile> f;
  try {
    f = OpenFile(path, false);
    TvxReleaseHandle h;
    s.bm->bmGetHeaderBlock(f.get(), nullptr, false, {}, h);
    h.Release();
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    TFuzzTransaction t(s.bm.get());
    try {
      use(&t, &access);
    } catch (...) {
      t.Rollback();
      throw;
    }
    t.Rollback();
  } catch (const EvxBaseException&) {
  }
  if (f) CloseFile(f);
}

void ApplyPatches(std::vector<uint8_t>& image, TInput& in, size_t blockSize) {
  while (in.Left() >= 4) {
    const size_t block = in.Byte();
    const size_t offset = in.Word() % blockSize;
    const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
    const size_t at = block * blockSize + offset;
    for (size_t i = 0; i < bytes.size() && at + i < image.size() && offset + i < blockSize; ++i) image[at + i] = bytes[i];
  }
}

}  // namespace vxfuzz

namespace vxfuzz {

std::vector<uint8_t> MakeBlobFile(const std::string& engine, std::vector<uint64_t>& numbers) {
  TStorage& s = Storage();
  const std::string path = "/db/blobs.dat";
  numbers.clear();
  std::unique_ptr<TvxBaseFile> f = OpenFile(path, true);
  {
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    TFuzzTransaction t(s.bm.get());
    f->bfCreateHeader(&t, {}, "VX!2");
    std::unique_ptr<TvxBaseBlobEngine> e(TvxBaseBlobEngine::FromDictionary(&BlobDictionary(engine), &t, {&access}));
    for (size_t size : {size_t{0}, size_t{5}, size_t{200}, size_t{9000}, size_t{30000}}) {
      uint64_t n = 0;
      e->BlobCreate(&t, n);
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
      e->BlobWrite(&t, 0, bytes.data(), static_cast<int32_t>(size), n);
      numbers.push_back(n);
    }
    uint64_t n = 0;
    e->BlobLinkCreate(&t, "external.bin", n);
    numbers.push_back(n);
    e->BlobTableLinkCreate(&t, "Other", n, 77);
    numbers.push_back(n);
    t.Commit();
    e->TransactionEnded(&t);
    Flush(f.get());
  }
  CloseFile(f);
  std::vector<uint8_t> bytes = s.fs.Contents(path);
  s.fs.Delete(path);
  return bytes;
}

void UseBlob(const std::string& path, const std::string& engine, uint64_t number) {
  TStorage& s = Storage();
  std::unique_ptr<TvxBaseFile> f;
  try {
    f = OpenFile(path, false);
    TvxReleaseHandle h;
    s.bm->bmGetHeaderBlock(f.get(), nullptr, false, {}, h);
    h.Release();
    TvxBlockAccess access(f.get(), 0, path, nullptr);
    std::unique_ptr<TvxBaseBlobEngine> e(
        TvxBaseBlobEngine::FromDictionary(&BlobDictionary(engine), nullptr, {&access}));
    TFuzzTransaction t(s.bm.get());
    try {
      int32_t length = -1;
      const int32_t code = e->BlobGetLength(&t, length, nullptr, nullptr, number);
      TvxMemoryStream m;
      if (e->BlobRead(&t, 0, m, nullptr, nullptr, 1 << 20, number) == 0 && code == 0 && length >= 0)
        VX_FUZZ_CHECK(m.GetSize() == std::min(length, 1 << 20));
      std::string name;
      uint64_t linked = 0;
      e->BlobGetFileLink(&t, name, number);
      e->BlobGetTableLink(&t, name, linked, number);
      if (code == 0 && length >= 0) {
        const std::string more(5000, 'w');
        e->BlobWrite(&t, length, more.data(), static_cast<int32_t>(more.size()), number);
        e->BlobTruncate(&t, length / 2, number);
        m.SetSize(0);
        e->BlobRead(&t, 0, m, nullptr, nullptr, 1 << 20, number);
        VX_FUZZ_CHECK(m.GetSize() == std::min(length / 2, 1 << 20));
        e->BlobDelete(&t, number);
      }
    } catch (...) {
      e->TransactionEnded(&t);
      t.Rollback();
      throw;
    }
    e->TransactionEnded(&t);
    t.Rollback();
  } catch (const EvxBaseException&) {
  }
  if (f) CloseFile(f);
}

}  // namespace vxfuzz
