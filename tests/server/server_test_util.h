// Helpers of the server tests: a started engine over a fresh temporary
// directory, a session on it, dictionaries with several files, and what
// raised exceptions carried.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxosDiskSpace.h"
#include "vxosFile.h"
#include "vxsrServerEngine.h"
#include "vxsrServerFolder.h"
#include "vxsrServerSession.h"
#include "vxsrServerStartup.h"
#include "vxsrServerTable.h"
#include "vxsrServerTransactions.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxTestTimeouts.h"

namespace vxtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern = vxos::GetTempPath() + "vxsrv.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    path_ += '/';
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // With the trailing '/'.
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }
  // The canonical form the engine keys folders by.
  std::string Canonical() const {
    std::string c = vxos::CanonicalFolder(path_);
    if (!c.empty() && c.back() != '/') c += '/';
    return c;
  }

 private:
  std::string path_;
};

inline bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What a failed operation raised.
struct TRaised {
  bool Raised = false;
  int32_t Code = 0;
  std::string Message;
};

inline TRaised CatchRaise(const std::function<void()>& f) {
  TRaised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r.Raised = true;
    r.Code = e.GetErrorCode();
    r.Message = e.what();
  }
  return r;
}

// The thread's pending error text of the last answered code.
inline std::string PendingText() {
  return EvxBaseException::GetPendingError().second;
}

inline std::string CodeText(int32_t code) {
  return vxErrorCodeMessage(code);
}

// A dictionary whose table has `files` files: "vx1" (the engine's table
// extension) and then "vx2", "vx3", ... with 4 KB blocks.
inline std::unique_ptr<TvxDataDictionary> MakeDictionary(int files = 1) {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  TvxFilesDescriptor* f = d->GetFilesDescriptor();
  for (int i = f->Count(); i < files; ++i) f->AddFile("vx" + std::to_string(i + 1), 0);
  return d;
}

// An engine started over its own temporary directory, with one session.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vxServerStartup();
    engine_ = std::make_unique<TvxServerEngine>();
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    engine_->SetTempStorePath(tmp_.Path());
    engine_->Open();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "user", "", "test", kFarTimeout), 0);
    session_ = static_cast<TvxServerSession*>(s);
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    engine_.reset();
  }

  // The folder of the temporary directory (made on first use through a
  // shared read-write database that the fixture keeps open).
  TvxServerFolder* Folder() {
    if (!folder_) {
      TvxAbstractDatabase* db = nullptr;
      EXPECT_EQ(session_->DatabaseOpen(db, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                       TvxServerShareMode::Shared, kFarTimeout),
                0)
          << PendingText();
      database_ = static_cast<TvxServerDatabase*>(db);
      folder_ = database_ ? database_->GetFolder() : nullptr;
    }
    return folder_;
  }

  TTempDir tmp_;
  std::unique_ptr<TvxServerEngine> engine_;
  TvxServerSession* session_ = nullptr;
  TvxServerDatabase* database_ = nullptr;
  TvxServerFolder* folder_ = nullptr;
};

}  // namespace vxtest
