// A result's hold on the BLOBs of a stored table that its links name.
#include "vxsrBlobKeeper.h"

#include <algorithm>
#include <cstring>

#include "vxllExceptions.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTransactions.h"

namespace {

// The numbers a keeper takes are never links to another table (the copier
// follows those), so the link callbacks only refuse.
int32_t vxKeeperNoLinkLength(void*, const std::string&, int32_t* length, uint32_t, uint32_t) {
  *length = 0;
  return vxec::BlobGeneral;
}
int32_t vxKeeperNoLinkRead(void*, const std::string&, int32_t, TvxStream*, int32_t, uint32_t, uint32_t) {
  return vxec::BlobGeneral;
}

// The root table's commit portal for reading, for a scope (K5).
class TvxKeeperReadGuard {
 public:
  explicit TvxKeeperReadGuard(TvxServerRootTable* root) : portal_(root->GetCommitPortal()) { portal_.BeginRead(); }
  ~TvxKeeperReadGuard() { portal_.EndRead(); }
  TvxKeeperReadGuard(const TvxKeeperReadGuard&) = delete;
  TvxKeeperReadGuard& operator=(const TvxKeeperReadGuard&) = delete;

 private:
  TvxInternalReadWritePortal& portal_;
};

}  // namespace

TvxBlobKeeper::TvxBlobKeeper(TvxServerBaseTable* table, const std::string& linkName)
    : table_(table), root_(table->GetRoot()), folder_(table->GetRoot()->GetFolder()), linkName_(linkName) {}

TvxIntfPtr<TvxBlobKeeper> TvxBlobKeeper::bkFor(TvxServerTableCursor* source, const std::string& linkName) {
  if (!source || !source->GetTable() || !source->tcLastReadKeepable()) return {};  // K2
  TvxServerBaseTable* table = source->GetTable();
  if (!table->GetBlobEngine()) return {};
  TvxServerRootTable* root = table->GetRoot();
  TvxIntfPtr<TvxBlobKeeper> keeper(new TvxBlobKeeper(table, linkName));
  TvxServerTransaction* t = source->tcTransaction();
  keeper->readBy_ = t;
  keeper->readLinkStamp_ = t->tsLinkStamp();
  keeper->changeStamp_ = root->srtChangeStamp();         // the link keeps the table as it is (K2)
  TvxPadlockGuard g(root->GetFolder()->GetTableLock());  // K1
  root->srtAddKeeper(keeper.get());
  return keeper;
}

TvxBlobKeeper::~TvxBlobKeeper() {
  // K1: out of the table's list under the folder's table padlock, which
  // also keeps a close (K4) away meanwhile.
  TvxPadlockGuard g(folder_->GetTableLock());
  TvxServerRootTable* root = nullptr;
  {
    TvxPadlockGuard k(lock_);
    root = root_;
    table_ = nullptr;
    root_ = nullptr;
  }
  if (root) root->srtRemoveKeeper(this);
}

bool TvxBlobKeeper::bkSameState(TvxServerTableCursor* source) {
  if (!source->tcLastReadKeepable()) return false;  // K2: read under a shared link that still stands
  TvxServerTransaction* t = source->tcTransaction();
  // The same link as at the last take: the table has not changed since.
  // Another link: only when the table's change stamp is the one of the
  // last take (nothing written or ended since, R110).
  if ((t != readBy_ || t->tsLinkStamp() != readLinkStamp_) && root_->srtChangeStamp() != changeStamp_) return false;
  readBy_ = t;
  readLinkStamp_ = t->tsLinkStamp();
  changeStamp_ = root_->srtChangeStamp();  // read while the link keeps the table as it is
  return true;
}

bool TvxBlobKeeper::bkKeep(TvxServerTableCursor* source, uint64_t blob) {
  TvxPadlockGuard g(lock_);
  if (!table_ || source->GetTable() != table_) return false;
  // A number whose BLOB was copied changed since: its new bytes are not
  // the ones the keeper serves.
  if (copies_.count(blob) || !bkSameState(source)) return false;
  live_.insert(blob);
  return true;
}

void TvxBlobKeeper::bkCopy(uint64_t blob) {
  TvxBaseBlobEngine* engine = table_->GetBlobEngine();
  std::vector<uint8_t> bytes;
  {
    TvxKeeperReadGuard read(root_);  // K5
    int32_t length = 0;
    if (int32_t r = engine->BlobGetLength(nullptr, length, &vxKeeperNoLinkLength, nullptr, blob))
      throw EvxServerException::CreateCode(r);
    bytes.resize(static_cast<size_t>(std::max(length, 0)));
    int64_t done = 0;
    while (done < length) {
      TvxStaticMemoryStream stream(bytes.data() + done, static_cast<int32_t>(length - done));
      if (int32_t r = engine->BlobRead(nullptr, done, stream, &vxKeeperNoLinkRead, nullptr,
                                       static_cast<int32_t>(length - done), blob))
        throw EvxServerException::CreateCode(r);
      if (stream.GetPosition() <= 0) break;
      done += stream.GetPosition();
    }
    bytes.resize(static_cast<size_t>(done));
  }
  copies_.emplace(blob, std::move(bytes));
  live_.erase(blob);
}

void TvxBlobKeeper::bkBeforeChange(TvxServerBaseTable* table, uint64_t blob, bool ifEmpty) {
  TvxPadlockGuard g(lock_);
  if (table != table_ || !live_.count(blob)) return;
  if (ifEmpty) {
    // The writer's view of the BLOB is the committed one: a change of its
    // own would have copied it before.
    TvxKeeperReadGuard read(root_);  // K5
    int32_t length = 0;
    if (table_->GetBlobEngine()->BlobGetLength(nullptr, length, &vxKeeperNoLinkLength, nullptr, blob) == 0 &&
        length > 0)
      return;
  }
  bkCopy(blob);  // K3
}

void TvxBlobKeeper::bkDetach() {
  TvxPadlockGuard g(lock_);
  if (!table_) return;
  while (!live_.empty()) bkCopy(*live_.begin());  // K4
  table_ = nullptr;
  root_ = nullptr;
}

int32_t TvxBlobKeeper::bkGetLength(uint64_t blob, int64_t& length) {
  length = 0;
  TvxPadlockGuard g(lock_);
  auto copy = copies_.find(blob);
  if (copy != copies_.end()) {
    length = static_cast<int64_t>(copy->second.size());
    return 0;
  }
  if (!table_ || !live_.count(blob)) return vxec::BlobGeneral;
  TvxKeeperReadGuard read(root_);  // K5
  int32_t n = 0;
  const int32_t r = table_->GetBlobEngine()->BlobGetLength(nullptr, n, &vxKeeperNoLinkLength, nullptr, blob);
  if (r == 0) length = n;
  return r;
}

int32_t TvxBlobKeeper::bkRead(uint64_t blob, int64_t offset, int32_t count, TvxStream& stream) {
  if (offset < 0 || count < 0) return vxec::InvalidParameter;
  TvxPadlockGuard g(lock_);
  auto copy = copies_.find(blob);
  if (copy != copies_.end()) {
    const std::vector<uint8_t>& bytes = copy->second;
    if (offset < static_cast<int64_t>(bytes.size())) {
      const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - offset);
      stream.Write(bytes.data() + offset, static_cast<int32_t>(n));
    }
    return 0;
  }
  if (!table_ || !live_.count(blob)) return vxec::BlobGeneral;
  TvxKeeperReadGuard read(root_);  // K5
  return table_->GetBlobEngine()->BlobRead(nullptr, offset, stream, &vxKeeperNoLinkRead, nullptr, count, blob);
}

int32_t TvxBlobKeeper::bkKeptCount() {
  TvxPadlockGuard g(lock_);
  return static_cast<int32_t>(live_.size() + copies_.size());
}

int32_t TvxBlobKeeper::bkCopyCount() {
  TvxPadlockGuard g(lock_);
  return static_cast<int32_t>(copies_.size());
}

TvxServerRootTable* TvxBlobKeeper::bkRoot() {
  TvxPadlockGuard g(lock_);
  return root_;
}
