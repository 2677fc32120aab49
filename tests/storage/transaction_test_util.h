// Helpers of the transaction and journal tests: a transaction that commits
// and rolls back as the local server engine does, and a fixture with
// "VX!2" table files reached through their block access.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage_test_util.h"
#include "vxseHeaderAccess.h"
#include "vxseJournalEngine.h"
#include "vxsrBlockAccess.h"
#include "vxsrTransactions.h"

namespace vxtest {

// Commits and rolls back like the local server engine's transactions:
// a level that absorbed nested starts only counts down; a nested level
// commits into its parent; the outermost level commits through a flush list.
class TTxn : public TvxBaseTransaction {
 public:
  explicit TTxn(TvxBufferManager* bm, bool snapshot = false) : TvxBaseTransaction(bm, snapshot, nullptr) {}
  bool FlushNow = false;  // force the table files to disk at commit even without a journal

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
    btPrepareCommit();
    TvxFlushList list;
    bm_->bmCommit(this, &list, false);
    list.flFlush(FlushNow);
  }
  bool btPreparesWork() const override { return true; }
  void Rollback() override {
    if (!current_->tlLeaveNesting()) {
      btMarkCorrupt();
      return;
    }
    bm_->bmRollback(this);
  }
};

// Buffer manager whose write-through commit tests can call.
class TTestBufferManager : public TvxBufferManager {
 public:
  using TvxBufferManager::TvxBufferManager;
  bool CommitWriteThrough(TvxBaseTransaction* t) {
    TvxPadlock& p = GetPadlock();
    p.Lock();
    bool r = false;
    try {
      r = bmCommitWriteThrough(t);
    } catch (...) {
      p.Unlock();
      throw;
    }
    p.Unlock();
    return r;
  }
};

// A table file with its own block access.
struct TTable {
  std::unique_ptr<TvxBaseFile> File;
  std::unique_ptr<TvxBlockAccess> Access;
};

class TransactionFixture : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    fs_.AddDirectory("/db");
    NewManager();
  }
  void TearDown() override {
    CloseAll();
    bm_.reset();
    StorageFixture::TearDown();
  }
  void NewManager() { bm_ = std::make_unique<TTestBufferManager>("/tmp"); }
  // Frees every table (errors of a crashed file system are ignored).
  void CloseAll() {
    for (auto& [name, t] : tables_) {
      t.Access.reset();
      if (bm_) bm_->bmRemoveFile(t.File.get());
      try {
        if (t.File->IsOpen()) t.File->Close();
      } catch (EvxBaseException&) {
      }
    }
    tables_.clear();
  }
  // A new "VX!2" table file with `blocks` data blocks (owner 1, content
  // byte 16.. = block number), committed and on disk; encrypted by the
  // engine named `encryption` when one is named.
  TvxBaseFile* Create(const std::string& name, uint32_t blocks, uint8_t flags = 0, const std::string& encryption = {}) {
    TTable& t = tables_[name];
    t.File.reset(vxCreateTableFile(name, true, bm_.get()));
    t.File->SetFlags(flags);
    if (!encryption.empty()) t.File->SetEncryptionEngineName(encryption);
    t.File->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    t.Access = std::make_unique<TvxBlockAccess>(t.File.get(), 0, name, nullptr);
    TTxn x(bm_.get());
    x.FlushNow = true;
    t.File->bfCreateHeader(&x, {}, "VX!2");
    for (uint32_t b = 0; b < blocks; ++b) Allocate(name, &x, static_cast<uint8_t>(b + 1));
    x.Commit();
    return t.File.get();
  }
  // Opens an existing table file (header read).
  TvxBaseFile* Open(const std::string& name, uint8_t flags = 0) {
    TTable& t = tables_[name];
    t.File.reset(vxCreateTableFile(name, true, bm_.get()));
    t.File->SetFlags(flags);
    t.File->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_->bmGetHeaderBlock(t.File.get(), nullptr, false, {}, r);
    r.Release();
    t.Access = std::make_unique<TvxBlockAccess>(t.File.get(), 0, name, nullptr);
    return t.File.get();
  }
  TvxBaseFile* File(const std::string& name) { return tables_.at(name).File.get(); }
  // The journal a failed commit left for the file's recovery (read under the padlock).
  std::string RecoveryJournal(const std::string& name) {
    bm_->GetPadlock().Lock();
    std::string journal = File(name)->bfGetRecoveryJournal();
    bm_->GetPadlock().Unlock();
    return journal;
  }
  TvxBlockAccess& Access(const std::string& name) { return *tables_.at(name).Access; }
  uint32_t Allocate(const std::string& name, TvxBaseTransaction* t, uint8_t fill) {
    auto header = Access(name).baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = header->AllocateBlock(t, 1, r);
    std::memcpy(image, "VXDH", 4);
    std::memset(image + 16, fill, static_cast<size_t>(File(name)->GetUsableSize() - 16));
    const uint32_t block = GetU32(image + 4);
    r.Release();
    return block;
  }
  void Free(const std::string& name, TvxBaseTransaction* t, uint32_t block) {
    auto header = Access(name).baOpenHeader(t, true);
    TvxReleaseHandle r;
    uint8_t* image = Access(name).baGetBlock(t, block, r, true, 1);
    header->FreeBlock(t, image);
    r.Release();
  }
  // Byte 16 of the block as `t` sees it.
  int Peek(const std::string& name, TvxBaseTransaction* t, uint32_t block) {
    TvxReleaseHandle r;
    const uint8_t* p = Access(name).baGetBlock(t, block, r, false, 0);
    const int v = p[16];
    r.Release();
    return v;
  }
  void Poke(const std::string& name, TvxBaseTransaction* t, uint32_t block, uint8_t value) {
    TvxReleaseHandle r;
    uint8_t* p = Access(name).baGetBlock(t, block, r, true, 1);
    std::memset(p + 16, value, static_cast<size_t>(File(name)->GetUsableSize() - 16));
    r.Release();
  }
  // The used-block count in block 0 as `t` sees it.
  uint32_t Used(const std::string& name, TvxBaseTransaction* t) {
    auto header = Access(name).baOpenHeader(t, false);
    return header->GetUsedBlocks();
  }
  // Every block of the file as `t` reads it (blocks 0 .. the used count
  // `t` sees - 1).
  std::vector<std::string> Images(const std::string& name, TvxBaseTransaction* t) {
    TvxBaseFile* file = File(name);
    const uint32_t used = file->GetWriter() == t ? file->GetWriterUsedBlocks() : file->GetCommittedUsedBlocks();
    std::vector<std::string> all;
    for (uint32_t b = 0; b < used; ++b) {
      TvxReleaseHandle r;
      const uint8_t* image = bm_->bmGetBlock(file, t, false, b, r);
      all.emplace_back(reinterpret_cast<const char*>(image), static_cast<size_t>(file->GetBlockSize()));
      r.Release();
    }
    return all;
  }
  // The table as stored: blocks 0 .. used-1 of the file's bytes (the rest
  // of the file is not part of the table).
  std::vector<uint8_t> Stored(const std::string& name, bool durable = false) {
    std::vector<uint8_t> bytes = durable ? fs_.Durable(name) : fs_.Contents(name);
    if (bytes.size() < 4096) return bytes;
    const uint32_t used = GetU32(bytes.data() + 32);
    const size_t size = std::min<size_t>(bytes.size(), static_cast<size_t>(used) * 4096);
    bytes.resize(size);
    return bytes;
  }

  std::unique_ptr<TTestBufferManager> bm_;
  std::map<std::string, TTable> tables_;
};

// The nested levels a randomised test opens on a transaction, each with
// its model and with the images of the file's blocks it began with: a
// rolled-back level must leave every block as it found it, byte for byte.
template <class TModel>
class TNestedLevels {
 public:
  // `images`: every block of the file as the transaction reads it.
  TNestedLevels(std::function<std::vector<std::string>()> images, TTxn* t, TModel outermost)
      : images_(std::move(images)), t_(t), models_{std::move(outermost)} {}
  TModel& Model() { return models_.back(); }
  size_t Depth() const { return models_.size() - 1; }
  void Start() {
    found_.push_back(images_());
    t_->StartLevel();
    models_.push_back(models_.back());
  }
  // Commits or rolls back the innermost nested level.
  void End(bool commit) {
    if (commit) {
      t_->Commit();
      models_[models_.size() - 2] = models_.back();
    } else {
      t_->Rollback();
      EXPECT_EQ(images_(), found_.back()) << "a rolled-back level left changed bytes";
    }
    models_.pop_back();
    found_.pop_back();
  }
  // Commits every nested level; answers the outermost model.
  TModel& CommitNested() {
    while (Depth() > 0) End(true);
    return models_.back();
  }

 private:
  std::function<std::vector<std::string>()> images_;
  TTxn* t_;
  std::vector<TModel> models_;
  std::vector<std::vector<std::string>> found_;
};

}  // namespace vxtest
