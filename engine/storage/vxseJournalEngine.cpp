// Transaction journals and their recovery.
#include "vxseJournalEngine.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "vxllChecksum.h"
#include "vxllComponents.h"
#include "vxllMemory.h"
#include "vxllScratch.h"
#include "vxosError.h"
#include "vxosFile.h"
#include "vxsrBytes.h"
#include "vxsrFileHandling.h"
#include "vxsrFileImplWin32.h"

using namespace vxsr;

TvxJournalRecoveryHook vxJournalRecoveryHook;

namespace {

// The message of an exception as the hook shows it.
std::string MessageOf(const std::exception& e) {
  if (const auto* engine = dynamic_cast<const EvxBaseException*>(&e)) return engine->GetRawMessage();
  return e.what();
}

constexpr const char* kNotAJournal = "\"%s\" is not a OrvaneDB formatted file, or its file header is corrupt";



// Opens the file `name` on its own (no buffer manager, exclusive), runs
// `work` on it and closes it; a failure of `work` closes it too (a failed
// close then is not reported over it) and passes on.
template <class F>
void WithOwnFile(const std::string& name, TvxOpenMode mode, bool writeThrough, F work) {
  std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, false, nullptr));
  f->Open(mode, TvxShareMode::Exclusive, writeThrough, false);
  try {
    work(f.get());
  } catch (...) {
    try {
      f->Close();
    } catch (EvxBaseException&) {
    }
    throw;
  }
  f->Close();
}

std::string FolderOf(const std::string& name) {
  const std::string::size_type p = name.rfind('/');
  return p == std::string::npos ? std::string(".") : name.substr(0, p + 1);
}

bool HasExtension(const std::string& name, const std::string& extension) {
  const std::string suffix = "." + extension;
  return name.size() > suffix.size() &&
         strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

// Journals in the order of their numbers (names that are no number last, by name).
bool JournalBefore(const std::string& a, const std::string& b) {
  auto stem = [](const std::string& n) { return n.substr(0, n.rfind('.')); };
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string sa = stem(a), sb = stem(b);
  const bool na = numeric(sa), nb = numeric(sb);
  if (na != nb) return na;
  if (na) {
    const std::string ta = sa.substr(std::min(sa.find_first_not_of('0'), sa.size()));
    const std::string tb = sb.substr(std::min(sb.find_first_not_of('0'), sb.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    if (ta != tb) return ta < tb;
  }
  return a < b;
}

template <class C>
TvxBaseJournalEngine* CreateEngine(const std::string& fileName) {
  return new C(fileName);
}

template <class C>
void RecoverWith(const std::string& database, const std::string& folder) {
  C engine(std::string{});
  engine.jeRecoverFolder(database, folder);
}

template <class C>
TvxJournalEngineClass MakeClass() {
  TvxJournalEngineClass cls;
  cls.Class = &C::ClassInfo();
  cls.Create = &CreateEngine<C>;
  cls.RecoverJournalFiles = &RecoverWith<C>;
  return cls;
}

}  // namespace

// ==== Tvx1xJournalEngine =================================================================

Tvx1xJournalEngine::Tvx1xJournalEngine(const std::string& fileName) : TvxBaseJournalEngine(fileName) {}

Tvx1xJournalEngine::~Tvx1xJournalEngine() {
  // A commit that never reached its tables gives the reusable file back
  // holding nothing recovery would apply (J12); a kept one stays as it is.
  if (inSlot_) jeReleaseSlot(!keepFile_ && (records_ > 0 || !retired_.empty() || jeAppended()));
  if (file_) {
    try {
      if (file_->IsOpen()) file_->Close();
    } catch (EvxBaseException&) {
    }
  }
  if (created_ && !keepFile_) {
    try {
      vxos::TFileAttributes a;
      if (vxos::FileSystem().GetAttributes(fileName_, a) == 0 && a.Exists) vxDeleteFile(fileName_);
    } catch (EvxBaseException&) {
      // An incomplete journal left behind is dropped by the next recovery.
    }
  }
}

void Tvx1xJournalEngine::WriteJournalHeader(bool complete) { jeWriteHeader(complete, kind_); }

uint16_t Tvx1xJournalEngine::jeHeaderCheck(const uint8_t* header) {
  return static_cast<uint16_t>(vxJournalCheckedMark | (vxCrc32(header, 10) & 0x3FFF));
}

bool Tvx1xJournalEngine::jeReadHeader(const uint8_t* header, int32_t& kind, bool& checked) {
  kind = GetU16(header + 8);
  const uint16_t check = GetU16(header + 10);
  checked = check != 0;
  if (!checked) return true;  // the older format: no checksums (J18)
  const int32_t complete = GetI32(header + 4);
  return check == jeHeaderCheck(header) && (complete == 0 || complete == -1);
}

void Tvx1xJournalEngine::jeWriteHeader(bool complete, int32_t kind, bool sync) {
  uint8_t header[vxJournalHeaderSize];
  std::memcpy(header, "VXJH", 4);
  PutI32(header + 4, complete ? -1 : 0);
  PutU16(header + 8, static_cast<uint16_t>(kind));
  PutU16(header + 10, checked_ ? jeHeaderCheck(header) : 0);  // J18
  headerComplete_ = complete;
  GetJournalFile()->WriteAtExact(vxJournalHeaderSize, header, 0);
  if (sync) jeSync();
}

void Tvx1xJournalEngine::jeSync() {
  jeWriteAppended();  // J1: every record written before the sync
  GetJournalFile()->WritePendingBlocks(true, nullptr);
}

void Tvx1xJournalEngine::jeWriteAppended() {
  if (appended_.empty()) return;
  // Taken out first: a failed write leaves what reached the file, as a
  // failed single write did, and is not repeated.
  std::vector<uint8_t> bytes;
  bytes.swap(appended_);
  GetJournalFile()->WriteAtExact(static_cast<int32_t>(bytes.size()), bytes.data(), appendedAt_);
  bytes.clear();
  if (appended_.empty()) appended_.swap(bytes);  // keeps the capacity for the next records
}

void Tvx1xJournalEngine::jeRoomFor(int32_t size) {
  if (appended_.size() + vxJournalRecordSize + static_cast<size_t>(size) <= appended_.capacity()) return;
  // Made once at the most a chunk can hold, never grown through copies of
  // itself: only the pages the records reach are touched.
  appended_.reserve(vxJournalAppendCapacity);
}

int64_t Tvx1xJournalEngine::jeOwnEnd() {
  return appended_.empty() ? file_->GetFileLength() : appendedAt_ + static_cast<int64_t>(appended_.size());
}

void Tvx1xJournalEngine::jeSyncFolder() {
  const std::string folder = FolderOf(GetActiveFileName());
  if (int32_t e = vxos::FileSystem().SyncFolder(folder)) {
    vxos::SetLastError(e);
    throw Evx1xJournalEngineException::CreateCodeFmt(vxec::WriteFailure, "INTERNAL: Error when flushing file [%s, error %d, %s]",
                                                     folder.c_str(), e, vxos::SysErrorMessage(e).c_str());
  }
}

const std::string& Tvx1xJournalEngine::GetActiveFileName() const {
  return inSlot_ ? slot_->GetFileName() : fileName_;
}

void Tvx1xJournalEngine::PrepareUndo(const std::vector<TvxUndoImage>& images) {
  if (!inSlot_ && (!file_ || !created_)) throw Evx1xJournalEngineException::CreateCode(vxec::FileInvalidData);
  if (jeAppended()) {
    // J17: the groups before this one are redone by recovery, not undone:
    // their files go to disk before the file says "undo". When they cannot
    // (or could not before), the file stays a chain that recovery redoes,
    // this commit's group included (J7).
    if (slot_->Kept) throw Evx1xJournalEngineException::CreateCode(vxec::WriteFailure);
    jeCheckpointChain();
  }
  if (!GetJournalFile()->IsOpen()) GetJournalFile()->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  if (kind_ == 1) {
    for (const TvxUndoImage& i : images)
      jeAppendImage(i.File, i.Block, vxJournalBeforeImage, i.File->GetBlockSizeCode(), i.Image);
    jeWriteAppended();
    if (inSlot_) jf_->SetFileLength(end_);  // J10: the file holds exactly this journal
    jeSync();  // J7: the before-images are on disk before the header names them
  }
  jeWriteHeader(true, 2);  // J7: read as a whole file from here on
}

void Tvx1xJournalEngine::jeAppendImage(TvxBaseFile* table, uint32_t number, uint8_t imageKind, uint8_t blockSizeCode,
                                       const uint8_t* image) {
  uint8_t record[vxJournalRecordSize] = {};
  std::memcpy(record, "VXJR", 4);
  PutU32(record + 4, number);
  record[8] = blockSizeCode;
  record[9] = imageKind;
  PutShortString(record + 12, table->GetFileName(), 255);
  const int32_t size = vxBlockSize(blockSizeCode);
  // J18: a name that leaves the checksums no room makes the journal one of
  // the older format.
  const bool fits = table->GetFileName().size() <= static_cast<size_t>(vxJournalCheckedMaxName);
  if (!fits) checked_ = false;
  std::unique_ptr<TvxScratch<>> scratch;
  const uint8_t* stored = image;
  if (IvxFileEncryption* encryption = table->GetEncryption(); encryption && number != 0) {
    scratch = std::make_unique<TvxScratch<>>(static_cast<size_t>(size));
    encryption->EncryptBlock(image, scratch->Data(), vxBlockOffset(number, blockSizeCode), size);
    stored = scratch->Data();
  }
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) {
    tables_.push_back(table);
    // J13: only files of the reusable file's buffer manager that no other
    // process may write are ever covered by a lingering journal.
    if (!slot_ || table->GetBufferManager() != slot_->GetBufferManager() || table->IsInMemory() ||
        table->GetShareMode() == TvxShareMode::ReadWrite)
      lingerOk_ = false;
    if (!table->bfIsOnDisk()) unforced_ = true;  // J13: covered only once forced
  }
  auto check = [&]() {
    // J18: the image's checksum, then the record's.
    PutU32(record + vxJournalImageCrcAt, vxCrc32(stored, static_cast<size_t>(size)));
    PutU32(record + vxJournalRecordCrcAt, vxCrc32(record, vxJournalRecordCrcAt));
  };
  if (!inSlot_) {
    // A journal of its own: the record and its image go after what the
    // file holds.
    if (fits) check();
    const int64_t end = jeOwnEnd();
    if (appended_.empty()) appendedAt_ = end;
    jeRoomFor(size);
    appended_.insert(appended_.end(), record, record + vxJournalRecordSize);
    appended_.insert(appended_.end(), stored, stored + size);
    if (appended_.size() >= vxJournalWriteChunk) jeWriteAppended();
    return;
  }
  // The reusable file (J10): written at the journal's own end, sealed when
  // the name leaves room (J11).
  if (sealed_ && table->GetFileName().size() <= static_cast<size_t>(vxJournalSealMaxName)) {
    PutU16(record + 10, vxJournalSealedMark);
    PutU64(record + vxJournalSealAt, number_);
    PutU32(record + vxJournalSealAt + 8, records_);
    PutU32(record + vxJournalSealAt + 12, 0);
    PutU32(record + vxJournalSealAt + 16, vxCrc32(stored, static_cast<size_t>(size)));
    PutU32(record + vxJournalSealAt + 20, vxCrc32(record, vxJournalSealAt + 20));
  } else {
    sealed_ = false;
    if (fits) check();
  }
  if (appended_.empty()) appendedAt_ = end_;
  jeRoomFor(size);
  appended_.insert(appended_.end(), record, record + vxJournalRecordSize);
  appended_.insert(appended_.end(), stored, stored + size);
  std::memcpy(last_, record, vxJournalRecordSize);
  lastAt_ = end_;
  end_ += vxJournalRecordSize + size;
  ++records_;
  if (appended_.size() >= vxJournalWriteChunk) jeWriteAppended();
}

void Tvx1xJournalEngine::jeSealLast() {
  PutU32(last_ + vxJournalSealAt + 12, vxJournalLastRecord);
  PutU32(last_ + vxJournalSealAt + 20, vxCrc32(last_, vxJournalSealAt + 20));
  if (!appended_.empty() && lastAt_ >= appendedAt_) {
    // Still in memory: flagged there, written with the rest.
    std::memcpy(appended_.data() + (lastAt_ - appendedAt_), last_, vxJournalRecordSize);
    return;
  }
  jf_->WriteAtExact(vxJournalRecordSize, last_, lastAt_);
}

void Tvx1xJournalEngine::jeCheckpointChain() {
  if (!jeAppended()) return;
  TvxBufferManager* bm = slot_->GetBufferManager();
  TvxPadlockGuard g(bm->GetPadlock());
  // J17: the chain stays complete on disk until its first record is
  // unsealed; should that fail, the file stays for recovery, which redoes
  // the chain, so its files must then wait for it (6b) and take no commit
  // the redo would overwrite. They are the retired ones from here on.
  for (TvxBaseFile* f : slot_->Lingering)
    if (std::find(retired_.begin(), retired_.end(), f) == retired_.end()) retired_.push_back(f);
  bm->bmRetireLingering(slot_.get(), false);  // J16: the files of the groups before, on disk
}

void Tvx1xJournalEngine::jeMakeUseless() {
  // J17: unsealing the first record ends the groups before this one too:
  // their files go to disk first.
  jeCheckpointChain();
  jeWriteAppended();  // the first record is on the file before it is unsealed
  // J12 / J3: header "incomplete" and the first record unsealed, on disk.
  if (headerComplete_) jeWriteHeader(false, kind_, false);
  if (records_ > 0 || !retired_.empty() || jeAppended()) {
    const uint8_t zero[2] = {0, 0};
    jf_->WriteAtExact(2, zero, vxJournalFirstSealAt);
  }
  jeSync();
}

void Tvx1xJournalEngine::jeReleaseSlot(bool makeUseless) {
  if (!inSlot_) return;
  if (keepFile_) {
    slot_->Kept = true;  // left for recovery (6b): never taken again
  } else if (makeUseless && !slot_->Kept) {
    try {
      jeMakeUseless();
      retired_.clear();  // J14: the journal that lingered is useless too
    } catch (...) {
      // Nothing of this commit reached a table (J12): leave the file to recovery.
      slot_->Kept = true;
    }
  }
  if (slot_->Kept && slot_->GetBufferManager()) {
    // J17: a chain left for recovery keeps its files waiting for it (6b).
    try {
      slot_->GetBufferManager()->bmKeepLingeringForRecovery(slot_.get());
    } catch (...) {
    }
  }
  if (slot_->Kept && !retired_.empty() && slot_->GetBufferManager()) {
    // J14: the journal that lingered may still be complete on disk: its
    // files wait for recovery (6b) rather than take writes it would undo.
    try {
      slot_->GetBufferManager()->bmKeepForRecovery(retired_, slot_->GetFileName());
    } catch (...) {
    }
  }
  retired_.clear();
  if (slot_->Kept) {
    // Closed, so that recovery can open it.
    try {
      slot_->File->Close();
    } catch (...) {
    }
    slot_->File.reset();
  }
  inSlot_ = false;
  jf_ = nullptr;
  appended_.clear();  // never written: as records a crash lost before the sync
  // The buffer's room goes back with the file, for the next holder's records.
  slot_->Buffer.swap(appended_);
  appended_.clear();
  records_ = 0;
  groupAt_ = vxJournalHeaderSize;
  slot_->Release();
}

void Tvx1xJournalEngine::BeginCommit() {
  // A journal that begins again after a failed commit (its tables untouched)
  // gives the reusable file back first: the next hold numbers its seals anew.
  if (inSlot_) jeReleaseSlot(true);
  appended_.clear();  // records of a commit that failed: its file is made anew
  tables_.clear();
  retired_.clear();
  kind_ = GetJournalKind();
  lingerOk_ = false;
  unforced_ = false;
  checked_ = true;
  if (slot_ && slot_->TryAcquire()) {
    // J10: the folder's reusable journal file.
    try {
      if (!slot_->File) {
        vxos::TFileAttributes a;
        if (vxos::FileSystem().GetAttributes(slot_->GetFileName(), a) == 0 && a.Exists) {
          // Not made by this folder's journals: it may await recovery.
          slot_->Kept = true;
          slot_->Release();
        } else {
          std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(slot_->GetFileName(), false, nullptr));
          f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
          slot_->File = std::move(f);
        }
      }
      if (slot_->File) {
        inSlot_ = true;
        jf_ = slot_->File.get();
        // The records wait in the buffer the file's earlier holders filled:
        // its pages are touched already.
        appended_.swap(slot_->Buffer);
        appended_.clear();
        if (TvxBufferManager* bm = slot_->GetBufferManager()) {
          // J13: a journal in a reusable file that may keep it lingering
          // redoes its commit: after-images (kinds 1 and 2 write kind 1).
          if (kind_ == 2) kind_ = 1;
          lingerOk_ = kind_ == 1;
          groupAt_ = vxJournalHeaderSize;
          if (!slot_->Lingering.empty()) {
            VX_ASSERT_HELD(bm->GetPadlock());  // J13: the chain is kept under the padlock
            if (lingerOk_ && slot_->ChainEnd > vxJournalHeaderSize && slot_->ChainGroups < slot_->MaxChainGroups &&
                slot_->ChainEnd < slot_->MaxChainBytes) {
              // J16: this group follows the chain's last one; the files
              // the chain covers stay covered, nothing is forced.
              groupAt_ = slot_->ChainEnd;
            } else {
              // J14/J16: the chain is checkpointed - its files on disk
              // first. It may stay complete on disk until this journal's
              // sync, and no table is written before that.
              retired_ = slot_->Lingering;
              bm->bmRetireLingering(slot_.get(), false);
            }
          }
        }
        sealed_ = true;
        number_ = slot_->GetHoldNumber();
        records_ = 0;
        end_ = groupAt_;
        lastAt_ = 0;
        headerComplete_ = false;
        // The header of a chain stays as its first group wrote it: "incomplete", kind 1.
        if (!jeAppended()) jeWriteHeader(false, kind_, false);
        return;
      }
    } catch (...) {
      if (inSlot_) {
        // J14: a journal that lingered here and whose files are on disk is
        // made useless; one whose files could not be forced stays (Kept).
        jeReleaseSlot(!retired_.empty());
      } else if (!slot_->File) {
        slot_->Release();
      }
      throw;
    }
  }
  // J1: ordinary writes; EndCommit forces them to disk in the order recovery needs.
  file_.reset(vxCreateTableFile(fileName_, false, nullptr));
  file_->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
  created_ = true;
  jeWriteHeader(false, kind_, false);
}

void Tvx1xJournalEngine::WriteBlock(TvxBaseTransaction* transaction, TvxReadOnlyBlock* block) {
  const uint8_t code = block->GetFile()->GetBlockSizeCode();
  const int32_t kind = kind_;
  if (kind == 0 || kind == 2) WriteJournalBlock(block, transaction, vxJournalBeforeImage, code);
  if (kind == 0 || kind == 1) WriteJournalBlock(block, transaction, vxJournalAfterImage, code);
}

void Tvx1xJournalEngine::WriteJournalBlock(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction,
                                           uint8_t imageKind, uint8_t blockSizeCode) {
  TvxBaseFile* table = block->GetFile();
  const uint32_t number = block->GetBlockNumber();
  // J2: a block the commit appends has no before-image - undo cuts the
  // table back to the used-block count of its block 0's before-image, to
  // nothing for a table the commit made (J6).
  if (imageKind == vxJournalBeforeImage && number != 0 && number >= table->GetCommittedUsedBlocks()) return;
  // The image: the committed one for a before-image (a block without
  // content yet reads as zeros), the one the commit writes for an after-image.
  TvxBufferManager* bm = table->GetBufferManager();
  TvxReleaseHandle pin;
  const uint8_t* image = imageKind == vxJournalBeforeImage ? bm->bmGetBlock(table, nullptr, false, number, pin)
                                                          : bm->bmPendingImage(block, pin);
  jeAppendImage(table, number, imageKind, blockSizeCode, image);
}

void Tvx1xJournalEngine::EndCommit() {
  if (inSlot_) {
    if (sealed_ && records_ > 0) jeSealLast();
    jeWriteAppended();  // before the file's length is read or cut
    // J10: the file holds exactly this journal - except where a chain may
    // grow (J16): that file is only ever grown, by the writes, so that
    // most syncs find its length unchanged; what lies past the chain's
    // last group is older and carries smaller numbers.
    // A group that is not sealed makes the file complete by its header,
    // read to its end: that file is cut to the journal.
    if ((!slot_->GetBufferManager() || !sealed_ || records_ == 0) && jf_->GetFileLength() != end_)
      jf_->SetFileLength(end_);
    if (!slot_->FolderSynced) {
      jeSyncFolder();  // the folder entry of the file, once
      slot_->FolderSynced = true;
    }
    if (sealed_ && records_ > 0) {
      jeSync();  // J11: the one sync from which table blocks may be written
      retired_.clear();  // J14: the journal that lingered here is overwritten on disk
      return;
    }
  }
  // J1: header and records on disk, then the folder's entry, then "complete".
  jeSync();
  // J14: the reusable file, cut to this journal, no longer holds the one
  // that lingered there: its first record, if any, is this journal's.
  retired_.clear();
  if (!inSlot_) jeSyncFolder();
  WriteJournalHeader(true);
}

bool Tvx1xJournalEngine::CanLinger() const { return CanLingerOnceForced() && !unforced_; }

bool Tvx1xJournalEngine::CanLingerOnceForced() const {
  return inSlot_ && sealed_ && records_ > 0 && kind_ == 1 && lingerOk_ && !keepFile_ && slot_->GetBufferManager();
}

void Tvx1xJournalEngine::Linger() {
  // J13: every file the group covers is one recovery finds - forced to
  // disk since it was opened, by this commit's write-back or before.
  if (!CanLingerOnceForced() ||
      !std::all_of(tables_.begin(), tables_.end(), [](TvxBaseFile* f) { return f->bfIsOnDisk(); })) {
    // J3: a journal made useless covers nothing - the files its commit
    // wrote without forcing them (J20) go to disk first.
    for (TvxBaseFile* f : tables_) f->bfForceToDisk();
    Discard();
    return;
  }
  // J13: the files join the lingering list and the file is given back in
  // one step under the padlock, so that whoever sees the list finds the
  // file free.
  TvxBufferManager* bm = slot_->GetBufferManager();
  TvxPadlockGuard g(bm->GetPadlock());
  bm->bmLinger(slot_.get(), tables_, end_);  // J16: the group joins the chain
  tables_.clear();
  groupAt_ = vxJournalHeaderSize;  // the group is the chain's now, not this journal's
  jeReleaseSlot(false);
}

void Tvx1xJournalEngine::AbandonCommit() {
  if (!inSlot_) return;
  // J14: whatever lies at the start of the file - this journal's first
  // records or the one that lingered before - is made useless.
  jeReleaseSlot(!keepFile_);
}

void Tvx1xJournalEngine::Discard() {
  if (inSlot_) {
    // J12 (sealed) or J3 (complete by its header): useless on disk, then
    // the file is given back. A failure passes on with the file still held:
    // the commit is not done (C6) and is undone with this journal.
    jeMakeUseless();
    jeReleaseSlot(false);
    return;
  }
  if (!file_ || !created_) return;
  if (file_->IsOpen()) {
    WriteJournalHeader(false);
    file_->Close();
  }
  vxDeleteFile(fileName_);
  created_ = false;
}

int64_t Tvx1xJournalEngine::jeSealedEnd(TvxBaseFile* journal) {
  // J11: sealed records from the first on, one number, consecutive indexes,
  // matching checksums, up to the flagged last one; J16: then the groups
  // that follow, each complete the same way and numbered above the one
  // before. The first group that is not ends the chain.
  const int64_t length = journal->GetFileLength();
  TvxScratch<> image(vxMaxBlockSize);
  int64_t complete = 0;   // the end of the last complete group
  uint64_t previous = 0;  // the number of that group
  uint64_t number = 0;
  for (int64_t at = vxJournalHeaderSize, index = 0; length - at >= vxJournalRecordSize; ++index) {
    uint8_t record[vxJournalRecordSize];
    journal->ReadAtExact(vxJournalRecordSize, record, at);
    if (GetU16(record + 10) != vxJournalSealedMark || record[8] > vxMaxBlockSizeCode ||
        GetU32(record + vxJournalSealAt + 20) != vxCrc32(record, vxJournalSealAt + 20) ||
        GetU32(record + vxJournalSealAt + 8) != static_cast<uint32_t>(index) ||
        (index > 0 && GetU64(record + vxJournalSealAt) != number) ||
        (index == 0 && complete > 0 && GetU64(record + vxJournalSealAt) <= previous))
      return complete;
    number = GetU64(record + vxJournalSealAt);
    const int32_t size = vxBlockSize(record[8]);
    if (length - at - vxJournalRecordSize < size) return complete;
    journal->ReadAtExact(size, image.Data(), at + vxJournalRecordSize);
    if (GetU32(record + vxJournalSealAt + 16) != vxCrc32(image.Data(), static_cast<size_t>(size))) return complete;
    at += vxJournalRecordSize + size;
    if (GetU32(record + vxJournalSealAt + 12) & vxJournalLastRecord) {
      complete = at;
      previous = number;
      index = -1;  // the next group's records count from 0
    }
  }
  return complete;
}

void Tvx1xJournalEngine::ApplyJournalFile(TvxBaseFile* journal, bool redo) {
  const std::string& name = journal->GetFileName();
  auto damaged = [&name]() {
    return Evx1xJournalEngineException::CreateCodeFmt(vxec::NotAnOrvaneFile, kNotAJournal, name.c_str());
  };
  auto shortRead = [&name]() {
    return Evx1xJournalEngineException::CreateCodeFmt(
        vxec::ReadFailure, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]", name.c_str(),
        vxJournalRecordSize);
  };
  struct TEntry {
    std::string Table;
    uint32_t Block;
    uint8_t Code;
    bool Apply;       // the image kind of the direction
    int64_t ImageAt;  // offset of the image in the journal
  };
  // J9: the whole journal is read and checked before anything is written.
  std::vector<TEntry> entries;
  std::vector<std::pair<std::string, int64_t>> records;  // per table: how many records name it
  TvxScratch<> scratch(vxMaxBlockSize);
  // A journal complete by its seals ends after its last record (J11); one
  // complete by its header is the whole file.
  int64_t length = journal->GetFileLength();
  bool checked = false;
  if (length >= vxJournalHeaderSize) {
    uint8_t header[vxJournalHeaderSize];
    journal->ReadAtExact(vxJournalHeaderSize, header, 0);
    int32_t kind = 0;
    if (!jeReadHeader(header, kind, checked)) throw damaged();  // J18
    if (GetI32(header + 4) != -1) {
      length = jeSealedEnd(journal);
      if (length == 0) throw damaged();
    }
  }
  for (int64_t at = vxJournalHeaderSize; at < length;) {
    if (length - at < vxJournalRecordSize) throw shortRead();
    uint8_t record[vxJournalRecordSize];
    journal->ReadAtExact(vxJournalRecordSize, record, at);
    if (checked) {
      // J18: the record's checksum first. The first record of a journal
      // made useless (J12) lost its sealed mark and nothing else.
      bool match = GetU32(record + vxJournalRecordCrcAt) == vxCrc32(record, vxJournalRecordCrcAt);
      if (!match && GetU16(record + 10) == 0) {
        uint8_t sealed[vxJournalRecordSize];
        std::memcpy(sealed, record, vxJournalRecordSize);
        PutU16(sealed + 10, vxJournalSealedMark);
        match = GetU32(record + vxJournalRecordCrcAt) == vxCrc32(sealed, vxJournalRecordCrcAt);
      }
      if (!match) throw damaged();
    }
    // A damaged record is never applied: it would write into an unknown place.
    if (std::memcmp(record, "VXJR", 4) != 0 || record[8] > vxMaxBlockSizeCode || record[12] == 0 ||
        (record[9] != vxJournalBeforeImage && record[9] != vxJournalAfterImage))
      throw damaged();
    const uint8_t code = record[8];
    const int32_t size = vxBlockSize(code);
    if (length - at - vxJournalRecordSize < size) throw shortRead();
    if (checked) {
      // J18: the image's checksum (the record's was checked above).
      journal->ReadAtExact(size, scratch.Data(), at + vxJournalRecordSize);
      if (GetU32(record + vxJournalImageCrcAt) != vxCrc32(scratch.Data(), static_cast<size_t>(size))) throw damaged();
    }
    TEntry e{GetShortString(record + 12), GetU32(record + 4), code,
             record[9] == (redo ? vxJournalAfterImage : vxJournalBeforeImage), at + vxJournalRecordSize};
    auto it = std::find_if(records.begin(), records.end(), [&e](const auto& r) { return r.first == e.Table; });
    if (it == records.end())
      records.emplace_back(e.Table, 1);
    else
      ++it->second;
    entries.push_back(std::move(e));
    at += vxJournalRecordSize + size;
  }
  // J9: every block lies where its table could hold it. A commit writes
  // blocks below the table's end when it began plus the blocks it appended,
  // each of which has a record; the file never shrinks under commits. So a
  // block at or beyond the file's present block count plus the journal's
  // records of that table, or beyond the largest file the volume holds, is
  // not from a commit of this table: the journal is damaged.
  std::vector<std::pair<std::string, int64_t>> lengths;
  for (const auto& [table, count] : records) {
    int64_t bytes = 0;
    WithOwnFile(table, TvxOpenMode::Read, false, [&bytes](TvxBaseFile* f) { bytes = f->GetFileLength(); });
    lengths.emplace_back(table, bytes);
  }
  for (const TEntry& e : entries) {
    const int64_t size = vxBlockSize(e.Code);
    const auto len = std::find_if(lengths.begin(), lengths.end(), [&e](const auto& l) { return l.first == e.Table; });
    const auto rec = std::find_if(records.begin(), records.end(), [&e](const auto& r) { return r.first == e.Table; });
    const int64_t limit = len->second / size + rec->second;
    const int64_t largest = vxGetMaxFileSize(e.Table);
    if (static_cast<int64_t>(e.Block) >= limit || (largest > 0 && vxBlockOffset(e.Block, e.Code) > largest - size))
      throw damaged();
  }
  // The images of the direction, in the journal's order.
  for (const TEntry& e : entries) {
    if (!e.Apply) continue;
    const int32_t size = vxBlockSize(e.Code);
    journal->ReadAtExact(size, scratch.Data(), e.ImageAt);
    WithOwnFile(e.Table, TvxOpenMode::ReadWrite, true, [&](TvxBaseFile* table) {
      table->WriteAtExact(size, scratch.Data(), vxBlockOffset(e.Block, e.Code));
    });
  }
  // J6: undo cuts each table whose block 0 it restored back to that
  // header's used-block count: the blocks the commit appended (without
  // before-images, J2) go with whatever of them reached the disk.
  if (!redo)
    for (const TEntry& e : entries)
      if (e.Apply && e.Block == 0) {
        journal->ReadAtExact(vxBlockSize(e.Code), scratch.Data(), e.ImageAt);
        jeCutToHeader(e.Table, scratch.Data(), vxBlockSize(e.Code));
      }
}

void Tvx1xJournalEngine::jeCutToHeader(const std::string& name, uint8_t* header, int32_t blockSize) {
  WithOwnFile(name, TvxOpenMode::ReadWrite, false, [&](TvxBaseFile* table) {
    // A header of zeros: the commit made the table, which held nothing before.
    int64_t end = 0;
    if (GetU32(header) != 0) {
      std::unique_ptr<TvxBaseFileHeaderAccessFactory> format(vxCreateHeaderAccessFactory("", header, table));
      end = static_cast<int64_t>(format->GetUsedBlocks(header)) * blockSize;
    }
    if (table->GetFileLength() > end) {
      table->SetFileLength(end);
      table->WritePendingBlocks(true, nullptr);  // J4: cut on disk before the journal goes
    }
  });
}

void Tvx1xJournalEngine::jeMakeFileUseless(const std::string& name) {
  WithOwnFile(name, TvxOpenMode::ReadWrite, false, [](TvxBaseFile* f) {
    uint8_t header[vxJournalHeaderSize];
    f->ReadAtExact(vxJournalHeaderSize, header, 0);
    PutI32(header + 4, 0);
    if (GetU16(header + 10) != 0) PutU16(header + 10, jeHeaderCheck(header));  // J18
    f->WriteAtExact(vxJournalHeaderSize, header, 0);
    if (f->GetFileLength() >= vxJournalHeaderSize + vxJournalRecordSize) {
      const uint8_t zero[2] = {0, 0};
      f->WriteAtExact(2, zero, vxJournalHeaderSize + 10);
    }
    f->WritePendingBlocks(true, nullptr);
  });
}

void Tvx1xJournalEngine::jeRecoverFolder(const std::string& database, const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  vxos::TFileAttributes a;
  if (vxos::FileSystem().GetAttributes(path, a) != 0 || !a.Exists || !a.Directory)
    throw Evx1xJournalEngineException::CreateCode(vxec::DirectoryNotFound);
  std::vector<std::string> names;
  if (int32_t e = vxos::FileSystem().ListFolder(path, names)) {
    vxos::SetLastError(e);
    throw Evx1xJournalEngineException::CreateCodeFmt(vxec::ReadFailure, "INTERNAL: Error when reading from file [%s, error %d, %s]",
                                                     path.c_str(), e, vxos::SysErrorMessage(e).c_str());
  }
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return !HasExtension(n, vxJournalFileExtension); }),
              names.end());
  std::sort(names.begin(), names.end(), JournalBefore);

  for (const std::string& entry : names) {
    const std::string journalName = path + entry;
    bool applyFailed = false;
    try {
      std::unique_ptr<TvxBaseFile> journal(vxCreateTableFile(journalName, false, nullptr));
      journal->Open(TvxOpenMode::Read, TvxShareMode::Exclusive, false, false);
      uint8_t header[vxJournalHeaderSize];
      // A crash before the first header write leaves a shorter file: its
      // commit never wrote a table block (J1), so it counts as incomplete.
      const int32_t got = journal->Read(vxJournalHeaderSize, header);
      // So does a header whose bytes never reached the disk (zeros): the
      // header is forced to disk before the journal counts (J1).
      const bool blank = std::all_of(header, header + got, [](uint8_t b) { return b == 0; });
      if (!blank && std::memcmp(header, "VXJH", static_cast<size_t>(std::min(got, 4))) != 0)
        throw Evx1xJournalEngineException::CreateCodeFmt(vxec::NotAnOrvaneFile, kNotAJournal, journalName.c_str());
      // J18: a damaged header is refused as a journal that fails to apply.
      int32_t kind = 0;
      bool checked = false;
      const bool damaged = !blank && got == vxJournalHeaderSize && !jeReadHeader(header, kind, checked);
      // Complete by its header (J1), or by the seals of its records (J11).
      const bool marked = !blank && got == vxJournalHeaderSize && GetI32(header + 4) == -1;
      const bool complete =
          damaged || marked || (!blank && got == vxJournalHeaderSize && jeSealedEnd(journal.get()) > 0);
      if (complete) {
        bool redo;
        if (damaged) {
          redo = true;  // ApplyJournalFile refuses it before anything is written
        } else if (kind == 1) {
          redo = true;
        } else if (kind == 2) {
          redo = false;
        } else if (kind == 0) {
          const int32_t own = GetJournalKind();
          if (own != 0)
            redo = own == 1;
          else if (vxJournalRecoveryHook)
            redo = vxJournalRecoveryHook(vxJournalAskRedo, database, path, std::string(), journalName);
          else
            redo = true;
        } else {
          throw Evx1xJournalEngineException::CreateCodeFmt(vxec::NotAnOrvaneFile, kNotAJournal, journalName.c_str());
        }
        try {
          ApplyJournalFile(journal.get(), redo);
        } catch (EvxSilentAbort&) {
          throw;
        } catch (std::exception& e) {
          // The journal stays for the next recovery.
          applyFailed = true;
          const std::exception_ptr failure = std::current_exception();
          if (vxJournalRecoveryHook) {
            vxJournalRecoveryHook(vxJournalApplyFailed, database, path, MessageOf(e), journalName);
            if (vxHandleExceptionHook) vxHandleExceptionHook(failure);
            throw EvxSilentAbort();
          }
          if (vxHandleExceptionHook) vxHandleExceptionHook(failure);
          throw;
        }
      } else if (vxJournalRecoveryHook) {
        vxJournalRecoveryHook(vxJournalIncomplete, database, path, std::string(), journalName);
      }
      journal->Close();
      journal.reset();
      // J12: an applied journal is useless on disk before it is deleted, so
      // a deletion a crash undoes never brings it back over later commits.
      if (complete) {
        try {
          jeMakeFileUseless(journalName);
        } catch (...) {
          applyFailed = true;  // it stays, and the folder is not used (J5)
          throw;
        }
      }
      vxDeleteFile(journalName);
    } catch (EvxSilentAbort&) {
      throw;
    } catch (std::exception& e) {
      // A journal that could not be applied must not leave the folder
      // looking recovered.
      if (applyFailed) throw;
      if (vxJournalRecoveryHook) vxJournalRecoveryHook(vxJournalFileFailed, database, path, MessageOf(e), journalName);
    }
  }
}

// ==== classes and unit start-up ===========================================================

const TvxJournalEngineClass& vx1xJournalEngineClass() {
  static const TvxJournalEngineClass cls = MakeClass<Tvx1xJournalEngine>();
  return cls;
}

const TvxJournalEngineClass& vx1xCommitJournalEngineClass() {
  static const TvxJournalEngineClass cls = MakeClass<Tvx1xCommitJournalEngine>();
  return cls;
}

const TvxJournalEngineClass& vx1xRollbackJournalEngineClass() {
  static const TvxJournalEngineClass cls = MakeClass<Tvx1xRollbackJournalEngine>();
  return cls;
}

const TvxJournalEngineClass* vxFindJournalEngineClass(std::string_view name) {
  const TvxJournalEngineClass* classes[] = {&vx1xJournalEngineClass(), &vx1xCommitJournalEngineClass(),
                                            &vx1xRollbackJournalEngineClass()};
  for (const TvxJournalEngineClass* c : classes) {
    const std::string_view n = c->Class->Name;
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return c;
  }
  return nullptr;
}

void vxseJournalEngineInit() {
  vxRegisterClass(Tvx1xJournalEngine::ClassInfo());
  vxRegisterClass(Tvx1xCommitJournalEngine::ClassInfo());
  vxRegisterClass(Tvx1xRollbackJournalEngine::ClassInfo());
  if (!vxDefaultJournalEngineClass) vxDefaultJournalEngineClass = &vx1xRollbackJournalEngineClass();
}

void vxseJournalEngineFini() {
  if (vxDefaultJournalEngineClass == &vx1xJournalEngineClass() ||
      vxDefaultJournalEngineClass == &vx1xCommitJournalEngineClass() ||
      vxDefaultJournalEngineClass == &vx1xRollbackJournalEngineClass())
    vxDefaultJournalEngineClass = nullptr;
  vxUnregisterClass(Tvx1xRollbackJournalEngine::ClassInfo());
  vxUnregisterClass(Tvx1xCommitJournalEngine::ClassInfo());
  vxUnregisterClass(Tvx1xJournalEngine::ClassInfo());
}
