#include "vxseJournalEngine.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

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

void Tvx1xJournalEngine::WriteJournalHeader(bool complete) { jeWriteHeader(complete, GetJournalKind()); }

void Tvx1xJournalEngine::jeWriteHeader(bool complete, int32_t kind, bool sync) {
  uint8_t header[vxJournalHeaderSize];
  std::memcpy(header, "VXJH", 4);
  PutI32(header + 4, complete ? -1 : 0);
  PutI32(header + 8, kind);
  file_->WriteAtExact(vxJournalHeaderSize, header, 0);
  if (sync) jeSync();
}

void Tvx1xJournalEngine::jeSync() { file_->WritePendingBlocks(true, nullptr); }

void Tvx1xJournalEngine::jeSyncFolder() {
  if (int32_t e = vxos::FileSystem().SyncFolder(FolderOf(fileName_))) {
    vxos::SetLastError(e);
    throw Evx1xJournalEngineException::CreateCodeFmt(vxec::WriteFailure, "INTERNAL: Error when flushing file [%s, error %d, %s]",
                                                     FolderOf(fileName_).c_str(), e, vxos::SysErrorMessage(e).c_str());
  }
}

void Tvx1xJournalEngine::PrepareUndo(const std::vector<TvxUndoImage>& images) {
  if (!file_ || !created_) throw Evx1xJournalEngineException::CreateCode(vxec::FileInvalidData);
  if (!file_->IsOpen()) file_->Open(vxOpenReadWrite, vxShareExclusive, false, false);
  if (GetJournalKind() == 1) {
    for (const TvxUndoImage& i : images)
      jeAppendImage(i.File, i.Block, vxJournalBeforeImage, i.File->GetBlockSizeCode(), i.Image);
    jeSync();  // J7: the before-images are on disk before the header names them
  }
  jeWriteHeader(true, 2);  // J7
}

void Tvx1xJournalEngine::jeAppendImage(TvxBaseFile* table, uint32_t number, uint8_t imageKind, uint8_t blockSizeCode,
                                       const uint8_t* image) {
  uint8_t record[vxJournalRecordSize] = {};
  std::memcpy(record, "VXJR", 4);
  PutU32(record + 4, number);
  record[8] = blockSizeCode;
  record[9] = imageKind;
  PutShortString(record + 12, table->GetFileName(), 255);
  file_->GetSize();  // moves the position to the end of the journal
  file_->WriteExact(vxJournalRecordSize, record);
  const int32_t size = vxBlockSize(blockSizeCode);
  if (IvxFileEncryption* encryption = table->GetEncryption(); encryption && number != 0) {
    TvxScratch<> scratch(static_cast<size_t>(size));
    encryption->EncryptBlock(image, scratch.Data(), vxBlockOffset(number, blockSizeCode), size);
    file_->WriteExact(size, scratch.Data());
  } else {
    file_->WriteExact(size, image);
  }
}

void Tvx1xJournalEngine::BeginCommit() {
  // J1: ordinary writes; EndCommit forces them to disk in the order recovery needs.
  file_.reset(vxCreateTableFile(fileName_, false, nullptr));
  file_->Open(vxOpenReadWrite, vxShareExclusive, false, true);
  created_ = true;
  jeWriteHeader(false, GetJournalKind(), false);
}

void Tvx1xJournalEngine::WriteBlock(TvxBaseTransaction* transaction, TvxReadOnlyBlock* block) {
  const uint8_t code = block->GetFile()->GetBlockSizeCode();
  const int32_t kind = GetJournalKind();
  if (kind == 0 || kind == 2) WriteJournalBlock(block, transaction, vxJournalBeforeImage, code);
  if (kind == 0 || kind == 1) WriteJournalBlock(block, transaction, vxJournalAfterImage, code);
}

void Tvx1xJournalEngine::WriteJournalBlock(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction,
                                           uint8_t imageKind, uint8_t blockSizeCode) {
  TvxBaseFile* table = block->GetFile();
  const uint32_t number = block->GetBlockNumber();
  // The image: the committed one for a before-image (a block without
  // content yet reads as zeros), the one the commit writes for an after-image.
  TvxReleaseHandle pin;
  TvxBufferManager* bm = table->GetBufferManager();
  const uint8_t* image = imageKind == vxJournalBeforeImage ? bm->bmGetBlock(table, nullptr, false, number, pin)
                                                          : bm->bmPendingImage(block, pin);
  jeAppendImage(table, number, imageKind, blockSizeCode, image);
}

void Tvx1xJournalEngine::EndCommit() {
  // J1: header and records on disk, then the folder's entry, then "complete".
  jeSync();
  jeSyncFolder();
  WriteJournalHeader(true);
}

void Tvx1xJournalEngine::Discard() {
  if (!file_ || !created_) return;
  if (file_->IsOpen()) {
    WriteJournalHeader(false);
    file_->Close();
  }
  vxDeleteFile(fileName_);
  created_ = false;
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
  const int64_t length = journal->GetFileLength();
  for (int64_t at = vxJournalHeaderSize; at < length;) {
    if (length - at < vxJournalRecordSize) throw shortRead();
    uint8_t record[vxJournalRecordSize];
    journal->ReadAtExact(vxJournalRecordSize, record, at);
    // A damaged record is never applied: it would write into an unknown place.
    if (std::memcmp(record, "VXJR", 4) != 0 || record[8] > vxMaxBlockSizeCode || record[12] == 0 ||
        (record[9] != vxJournalBeforeImage && record[9] != vxJournalAfterImage))
      throw damaged();
    const uint8_t code = record[8];
    const int32_t size = vxBlockSize(code);
    if (length - at - vxJournalRecordSize < size) throw shortRead();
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
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(table, false, nullptr));
    f->Open(vxOpenRead, vxShareExclusive, false, false);
    int64_t bytes = 0;
    try {
      bytes = f->GetFileLength();
    } catch (...) {
      try {
        f->Close();
      } catch (EvxBaseException&) {
      }
      throw;
    }
    f->Close();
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
  TvxScratch<> scratch(vxMaxBlockSize);
  for (const TEntry& e : entries) {
    if (!e.Apply) continue;
    const int32_t size = vxBlockSize(e.Code);
    journal->ReadAtExact(size, scratch.Data(), e.ImageAt);
    std::unique_ptr<TvxBaseFile> table(vxCreateTableFile(e.Table, false, nullptr));
    table->Open(vxOpenReadWrite, vxShareExclusive, true, false);
    try {
      table->WriteAtExact(size, scratch.Data(), vxBlockOffset(e.Block, e.Code));
    } catch (...) {
      try {
        table->Close();
      } catch (EvxBaseException&) {
      }
      throw;
    }
    table->Close();
  }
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
      journal->Open(vxOpenRead, vxShareExclusive, false, false);
      uint8_t header[vxJournalHeaderSize];
      // A crash before the first header write leaves a shorter file: its
      // commit never wrote a table block (J1), so it counts as incomplete.
      const int32_t got = journal->Read(vxJournalHeaderSize, header);
      // So does a header whose bytes never reached the disk (zeros): the
      // header is forced to disk before the journal counts (J1).
      const bool blank = std::all_of(header, header + got, [](uint8_t b) { return b == 0; });
      if (!blank && std::memcmp(header, "VXJH", static_cast<size_t>(std::min(got, 4))) != 0)
        throw Evx1xJournalEngineException::CreateCodeFmt(vxec::NotAnOrvaneFile, kNotAJournal, journalName.c_str());
      const bool complete = !blank && got == vxJournalHeaderSize && GetI32(header + 4) == -1;
      const int32_t kind = GetI32(header + 8);
      if (complete) {
        bool redo;
        if (kind == 1) {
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
