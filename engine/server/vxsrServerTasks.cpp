// Background tasks: pack, copy, restructure and index rebuild on a thread of their own.
#include "vxsrServerTasks.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "vxllStreams.h"
#include "vxosClock.h"
#include "vxsdInternal.h"
#include "vxsdRecordMapperEngineBase.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsdTableMapperDescriptorBase.h"
#include "vxsrBytes.h"
#include "vxsrFileImplWin32.h"
#include "vxsrServerTransactions.h"
#include "vxsrTimeoutHandling.h"

// ==== the status record on the wire ===============================================================

void vxWriteTaskStatus(const TvxTaskStatus& s, uint8_t* out) {
  vxsr::PutU32(out + 0, s.StartTick);
  vxsr::PutU32(out + 4, s.LastChangeTick);
  vxsr::PutU32(out + 8, s.Total);
  vxsr::PutU32(out + 12, s.Done);
  vxsr::PutU32(out + 16, s.SecondCount);
  vxsr::PutI32(out + 20, s.Result);
  out[24] = s.PercentDone;
  out[25] = s.Finished ? 1 : 0;
}

bool vxReadTaskStatus(const uint8_t* data, size_t size, TvxTaskStatus& s) {
  if (!data || size < vxTaskStatusSize) return false;
  s.StartTick = vxsr::GetU32(data + 0);
  s.LastChangeTick = vxsr::GetU32(data + 4);
  s.Total = vxsr::GetU32(data + 8);
  s.Done = vxsr::GetU32(data + 12);
  s.SecondCount = vxsr::GetU32(data + 16);
  s.Result = vxsr::GetI32(data + 20);
  s.PercentDone = data[24];
  s.Finished = data[25] != 0;
  return true;
}

// ==== TvxServerTaskInfo ============================================================================

TvxServerTaskInfo::TvxServerTaskInfo(TvxAbstractSession* session, uint8_t priority, uint32_t total)
    : TvxAbstractTaskInfo(session), priority_(priority) {
  status_.Total = total;
  status_.StartTick = vxos::TickCount();
  status_.LastChangeTick = status_.StartTick;
}

TvxServerTaskInfo::~TvxServerTaskInfo() { assert(!stiRunning() && "T1: a task is never freed while it runs"); }

int32_t TvxServerTaskInfo::GetStatus(bool& finished, TvxTaskStatus& status) {
  TvxPadlockGuard g(padlock_);  // T2
  finished = status_.Finished;
  status = status_;
  return 0;
}

int32_t TvxServerTaskInfo::Cancel() {
  try {
    TvxPadlockGuard g(padlock_);
    // A task that has already finished keeps its result: its work is done
    // (or failed) and a late cancel must not report it as aborted.
    if (cancelled_ || status_.Finished) return 0;
    if (finalStep_) return 0;  // T7: too late, the work is taking effect
    cancelled_ = true;
    status_.Result = vxec::UpdateAborted;
    status_.LastChangeTick = vxos::TickCount();
    status_.Finished = true;
    return 0;
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

void TvxServerTaskInfo::Shutdown() {
  TvxAbstractTaskInfo::Shutdown();  // cancels
  // T1: the work's objects go with this one; wait until it has stopped.
  while (stiRunning()) done_.WaitForResult(100);
}

void TvxServerTaskInfo::stiStopAndWait() {
  Cancel();
  while (stiRunning()) done_.WaitForResult(100);
}

bool TvxServerTaskInfo::stiUpdateProgress(uint32_t done, uint32_t secondCount, int32_t result) {
  TvxPadlockGuard g(padlock_);
  if (cancelled_) return true;  // T3
  status_.Done = done;
  status_.SecondCount = secondCount;
  status_.Result = result;
  // Reported every few records: the coarse clock, which costs a fraction
  // of the fine one, is precise enough; it may lag the fine reading of the
  // start by its resolution, so the tick only ever moves forward.
  const uint32_t now = static_cast<uint32_t>(vxos::CoarseTickCount64());
  if (static_cast<int32_t>(now - status_.LastChangeTick) > 0) status_.LastChangeTick = now;
  const uint32_t total = status_.Total;
  if (total != 0) {
    if (done < 16777216u) {
      status_.PercentDone = static_cast<uint8_t>(done * 100u / total);
    } else if (total / 128u != 0) {
      // Large counts are scaled down first, so that nothing overflows.
      status_.PercentDone = static_cast<uint8_t>((done / 128u) * 100u / (total / 128u));
    }
  }
  return false;
}

void TvxServerTaskInfo::stiReportFinished() {
  TvxPadlockGuard g(padlock_);
  status_.Finished = true;
}

bool TvxServerTaskInfo::stiCancelled() {
  TvxPadlockGuard g(padlock_);
  return cancelled_;
}

bool TvxServerTaskInfo::stiEnterFinalStep() {
  TvxPadlockGuard g(padlock_);
  if (cancelled_) return false;
  finalStep_ = true;  // T7
  return true;
}

bool TvxServerTaskInfo::stiRunning() { return running_.load(std::memory_order_acquire); }

void TvxServerTaskInfo::stiStart(uint32_t waitMs) {
  running_.store(true, std::memory_order_release);  // T1: before the thread exists
  try {
    vxCreateThread<TvxServerTaskThread>(this);
  } catch (...) {
    stiMarkDone();
    throw;
  }
  started_.WaitForResult(waitMs);  // does not raise
}

void TvxServerTaskInfo::stiMarkDone() {
  done_.SignalEvent();
  running_.store(false, std::memory_order_release);  // T1: the last touch of the task
}

// ==== TvxServerTaskThread ==========================================================================

TvxServerTaskThread::TvxServerTaskThread(TvxServerTaskInfo* task)
    : TvxInitThread(static_cast<TThreadPriority>(std::min<uint8_t>(task->GetPriority(), 6))), task_(task) {
  SetFreeOnTerminate(true);
}

void TvxServerTaskThread::InitializeThread() { task_->stiInitialize(); }

void TvxServerTaskThread::Run() {
  vxSetDeadline(0, true);
  vxSuspendTimeouts();
  try {
    task_->stiExecute();
  } catch (...) {
    // The work converts its own failures; whatever escapes ends it.
  }
  vxResumeTimeouts();
  task_->stiReportFinished();
  task_->stiMarkDone();  // T1: last step with the task
}

// ==== restructure nodes ============================================================================

TvxServerRestructureNode::TvxServerRestructureNode(TvxServerRestructureContainer* container,
                                                   TvxBaseRecordMapperDescriptor* mapper,
                                                   TvxServerTableCursor* target, TvxServerTableCursor* source)
    : container_(container), source_(source), target_(target), mapper_(mapper) {
  if (mapper_ && source_) {
    if (int32_t r = source_->sbcGetRecordCountEx(0, sourceCount_, false))
      throw EvxServerEngineException::CreateCode(r);
  }
}

TvxServerRestructureNode::~TvxServerRestructureNode() {
  engine_.reset();
  builder_.reset();
  if (target_) target_->Free();
  if (source_) source_->Free();
}

bool TvxServerRestructureNode::srnReportProgress(int32_t result) {
  return container_->srcReportProgress(read_, written_, result);
}

bool TvxServerRestructureNode::srnCopyRecord(const void* record) {
  ++read_;
  TvxServerBaseTable* table = target_->GetTable();
  const size_t length = blank_.size();
  uint8_t* mapped = record_.data() + batched_ * length;
  std::memcpy(mapped, blank_.data(), length);  // zeroed, every field null
  int32_t r = engine_->MapRecord(record, mapped);
  if (r == 0 && target_->GetValidationsHandler()) {
    try {
      target_->GetValidationsHandler()->Validate(nullptr, mapped);
    } catch (...) {
      r = target_->ConvertException(std::current_exception());
    }
  }
  if (r == 0) {
    table->sbtInitRecRev(mapped);
    // Inserted a batch at a time: the record engine keeps its header and
    // the block it fills between the records of a batch.
    if (++batched_ == refs_.size()) r = srnInsertBatch();
  }
  if (r == 0 && read_ % 10 == 0 && srnReportProgress(0)) r = vxec::UpdateAborted;
  result_ = r;
  return r != 0;
}

int32_t TvxServerRestructureNode::srnInsertBatch() {
  const size_t count = batched_;
  batched_ = 0;  // forgotten also when the insert raises
  if (count == 0) return 0;
  TvxServerBaseTable* table = target_->GetTable();
  const size_t length = static_cast<size_t>(table->GetFieldsDescriptor()->GetRecordLength());
  TvxBaseTransaction* t = target_->tcTransaction();
  table->GetRecordEngine()->RecordInsertMany(t, count, record_.data(), length, refs_.data());
  if (builder_) return builder_->AddRecords(refs_.data(), record_.data(), count, length, t);
  return 0;
}

void TvxServerRestructureNode::srnAddFulltextWords() {
  // Every record the copy wrote, in the copy's transaction, its BLOBs read
  // through the target as a record change reads them.
  if (int32_t r = target_->sbcSwitchToIndex("", -1, false)) throw EvxServerEngineException::CreateCode(r);
  target_->sbcSetToBegin();
  target_->sbcIterateRecords(
      nullptr, false, nullptr,
      [this](void*, const void* record, uint64_t ref) {
        target_->tcFulltextChanged(nullptr, 0, record, static_cast<int64_t>(ref));
        return true;
      },
      nullptr);
}

namespace {
// A source the copy alone holds is read once, front to back: its blocks
// give their images back as the scan passes them, so the copy reuses
// that memory instead of caching the whole table it is about to replace
// (buffer manager invariant 16a). A source others may share keeps its
// cache.
class TReadOnce {
 public:
  explicit TReadOnce(TvxServerTableCursor* source) {
    if (source->GetShareMode() != TvxServerShareMode::Exclusive) return;
    TvxServerRootTable* root = source->GetRootTable();
    for (int32_t i = 0; i < root->GetFileCount(); ++i)
      if (TvxBaseFile* f = root->GetFile(i); f && f->GetBufferManager()) {
        f->GetBufferManager()->bmSetReadOnce(f, true);
        files_.push_back(f);
      }
  }
  ~TReadOnce() {
    for (TvxBaseFile* f : files_) f->GetBufferManager()->bmSetReadOnce(f, false);
  }
  TReadOnce(const TReadOnce&) = delete;
  TReadOnce& operator=(const TReadOnce&) = delete;

 private:
  std::vector<TvxBaseFile*> files_;
};
}  // namespace

void TvxServerRestructureNode::srnCopy() {
  if (!mapper_) return;
  const TReadOnce once(source_);
  result_ = 0;
  read_ = 0;
  written_ = 0;
  TvxServerTransContext* context = target_->GetTransContext();
  // Batches of mapped records of about 256 KB (at least one record).
  const size_t length = static_cast<size_t>(target_->GetTable()->GetFieldsDescriptor()->GetRecordLength());
  const size_t batch = std::max<size_t>(1, std::min<size_t>(1024, (256u << 10) / std::max<size_t>(length, 1)));
  record_.assign(batch * length, 0);
  refs_.assign(batch, 0);
  blank_.assign(length, 0);
  target_->GetTable()->GetFieldsDescriptor()->InitRecord(blank_.data());
  batched_ = 0;
  bool own = false, access = false;
  try {
    if (int32_t r = source_->sbcSwitchToIndex("", -1, false)) throw EvxServerEngineException::CreateCode(r);
    engine_ = TvxBaseRecordMapperEngine::CreateRecordMapperEngine(mapper_, source_, target_);
    result_ = context->stcStartTransaction(false, false, false, true);
    own = result_ == 0;
    if (result_ == 0) {
      result_ = target_->sbcBeginAccess(true, false);
      access = result_ == 0;
    }
    if (result_ == 0) result_ = target_->tcCreateBulkBuilder(builder_);
    if (result_ == 0 && builder_) builder_->Expect(sourceCount_);  // room for every key at once
    if (result_ == 0) {
      engine_->BeginMapping();
      source_->sbcSetToBegin();
      try {
        source_->sbcIterateRecords(
            nullptr, false, nullptr,
            [this](void*, const void* record, uint64_t) { return !srnCopyRecord(record); }, nullptr);
        if (result_ == vxec::EndOfData) result_ = 0;
        if (result_ == 0) result_ = srnInsertBatch();  // the last batch
      } catch (...) {
        if (result_ == 0) result_ = source_->ConvertException(std::current_exception());
      }
      if (result_ == vxec::EndOfData) result_ = 0;
      if (result_ == 0 && builder_) result_ = builder_->Finish(target_->tcTransaction());
      engine_->EndMapping();
    }
    builder_.reset();
    if (access) {
      target_->sbcEndAccess();
      access = false;
    }
    if (result_ == 0 && target_->GetFulltextEngine()) srnAddFulltextWords();
    if (result_ == 0) {
      result_ = context->stcCommit();
      if (result_ == 0) {
        written_ = read_;
        own = false;
      }
    }
  } catch (...) {
    if (result_ == 0) result_ = target_->ConvertException(std::current_exception());
  }
  builder_.reset();
  if (access) target_->sbcEndAccess();
  if (result_ != 0) {
    if (own)
      context->stcRollback();
    else
      context->stcTransactionCorrupt();
  }
  if (result_ == 0) {
    uint32_t a = 0, b = 0;
    int32_t r = source_->sbcGetRecordCountEx(0, a, false);
    if (r == 0) r = target_->sbcGetRecordCountEx(0, b, false);
    result_ = r != 0 ? r : a != b ? vxec::CorruptFileOtherThanHeader : 0;
  }
  if (result_ == 0 && srnReportProgress(0)) result_ = vxec::UpdateAborted;
  srnReportProgress(result_);
  engine_.reset();
  if (result_ != 0) throw EvxServerEngineException::CreateCode(result_);
}

// ==== the restructure container ====================================================================

TvxServerRestructureContainer::TvxServerRestructureContainer(TvxServerTableCursor* source,
                                                             const TvxBaseTableMapperDescriptor* descriptor,
                                                             TvxServerTableCursor* target) {
  try {
    descriptor_ = descriptor->Clone();
    nodes_.push_back(
        std::make_unique<TvxServerRestructureNode>(this, descriptor_->GetRecordMapper(), target, source));
    sourceDatabase_ = static_cast<TvxServerDatabase*>(source->GetDatabase());
    targetDatabase_ = static_cast<TvxServerDatabase*>(target->GetDatabase());
    password_ = source->GetRootTable()->srtGetPassword();
    source->GetTableName(sourceName_);
    target->GetTableName(targetName_);
    targetOnDisk_ = target->GetRootTable()->GetKind() == 0 && !targetDatabase_->GetFolder()->GetInMemory();
    srcAddChildNodes("", descriptor_.get());
  } catch (...) {
    // The caller keeps the databases and the first node's cursors.
    if (!nodes_.empty()) nodes_.front()->srnForgetCursors();
    nodes_.clear();
    sourceDatabase_ = targetDatabase_ = nullptr;
    throw;
  }
}

TvxServerRestructureContainer::~TvxServerRestructureContainer() {
  nodes_.clear();
  if (targetDatabase_ && targetDatabase_ != sourceDatabase_) targetDatabase_->Free();
  if (sourceDatabase_) sourceDatabase_->Free();
}

void TvxServerRestructureContainer::srcAddChildNodes(const std::string& prefix,
                                                     const TvxBaseTableMapperDescriptor* descriptor) {
  for (int i = 0; i < descriptor->TableMapperCount(); ++i) {
    TvxBaseTableMapperDescriptor* d = descriptor->GetTableMapper(i);
    const std::string path = prefix + ":" + d->GetName();
    const std::string sourcePath = sourceName_ + path;
    // A map-to of "." (a new mapper's) or none: the child of the same name
    // at the same place; "." taken as a path would name the parent itself
    // and copy the child's rows into it. Any other map-to that begins with
    // "." is relative to the parent's place, the rest start at the root.
    const std::string& mapTo = d->GetMapTo();
    const std::string targetPath = mapTo.empty() || mapTo == "." ? targetName_ + path
                                   : mapTo[0] == '.'             ? targetName_ + prefix + ":" + mapTo
                                                                 : targetName_ + ":" + mapTo;
    TvxAbstractCursor* s = nullptr;
    TvxAbstractCursor* t = nullptr;
    int32_t r =
        sourceDatabase_->sdbOpenTableCursor(s, sourcePath, password_, 0, TvxServerOpenMode::ReadOnly,
                                            TvxServerShareMode::Exclusive, false, sourceDatabase_->GetTimeout());
    if (r != 0) throw EvxServerEngineException::CreateCode(r);
    r = targetDatabase_->sdbOpenTableCursor(t, targetPath, password_, 0, TvxServerOpenMode::ReadWrite,
                                            TvxServerShareMode::Exclusive, false, targetDatabase_->GetTimeout());
    if (r != 0) {
      s->Free();
      throw EvxServerEngineException::CreateCode(r);
    }
    nodes_.push_back(std::make_unique<TvxServerRestructureNode>(this, d->GetRecordMapper(),
                                                                static_cast<TvxServerTableCursor*>(t),
                                                                static_cast<TvxServerTableCursor*>(s)));
    srcAddChildNodes(path, d);
  }
}

uint32_t TvxServerRestructureContainer::srcGetTotal() const {
  uint32_t total = 0;
  for (const auto& n : nodes_) total += n->GetSourceCount();
  return total;
}

bool TvxServerRestructureContainer::srcReportProgress(uint32_t read, uint32_t written, int32_t result) {
  currentRead_ = baseRead_ + read;
  currentWritten_ = baseWritten_ + written;
  return owner_ ? owner_->stiUpdateProgress(currentRead_, currentWritten_, result) : false;
}

void TvxServerRestructureContainer::srcFreeNodes(bool lastFirst) {
  if (lastFirst)
    while (!nodes_.empty()) nodes_.pop_back();
  nodes_.clear();
}

void TvxServerRestructureContainer::srcForceTargetToDisk() {
  // T4: the new table's blocks were written at its commit but may still
  // wait for the flush thread; the swap must not begin before they are on
  // disk, or a power loss could take both tables.
  if (targetOnDisk_ && !nodes_.empty()) {
    TvxServerRootTable* root = nodes_.front()->GetTarget()->GetRootTable();
    for (int32_t i = 0; i < root->GetFileCount(); ++i)
      if (auto* file = dynamic_cast<TvxBaseWin32File*>(root->GetFile(i)); file && file->IsOpen())
        file->bfFlushBuffers();
  }
  targetForced_ = true;
}

int32_t TvxServerRestructureContainer::srcSwap() {
  assert(targetForced_ && "T4: the new table is on disk before the swap");
  TvxServerDatabase* db = sourceDatabase_;
  TvxServerFolder* folder = db->GetFolder();
  if (folder->GetInMemory() || !targetOnDisk_) {
    int32_t r = db->sdbDeleteTable(sourceName_, password_);
    if (r != 0) return r;
    r = db->sdbRenameTable(targetName_, sourceName_, password_);
    // T4: the source is gone; the new table stays under its own name.
    if (r != 0) targetName_.clear();
    return r;
  }
  std::string backup;
  int32_t r = folder->sfGetUniqueTableName(sourceName_ + "_Backup", backup);
  if (r == 0) r = db->sdbRenameTable(sourceName_, backup, password_);
  if (r != 0) return r;
  r = db->sdbRenameTable(targetName_, sourceName_, password_);
  if (r == 0) {
    db->sdbDeleteTable(backup, password_);  // its answer does not matter
    return 0;
  }
  db->sdbRenameTable(backup, sourceName_, password_);
  return r;
}

int32_t TvxServerRestructureContainer::srcExecute() {
  int32_t result = 0;
  // Named streams other than the dictionary go along.
  {
    TvxServerTableCursor* source = nodes_.front()->GetSource();
    TvxServerTableCursor* target = nodes_.front()->GetTarget();
    vxos::TStringList names;
    int32_t r = source->sbcStreamGetNames(names);
    for (int i = 0; r == 0 && i < names.Count(); ++i) {
      if (strcasecmp(names.Get(i).c_str(), "DICT") == 0) continue;
      TvxMemoryStream stream;
      r = source->sbcStreamRead(names.Get(i), &stream);
      if (r == 0) {
        stream.SetPosition(0);
        r = target->sbcStreamWrite(names.Get(i), &stream);
      }
    }
    result = r;
  }
  baseRead_ = 0;
  baseWritten_ = 0;
  for (size_t i = 0; result == 0 && i < nodes_.size(); ++i) {
    try {
      nodes_[i]->srnCopy();
    } catch (...) {
      result = owner_ ? owner_->ConvertException(std::current_exception())
                      : vxConvertException(std::current_exception());
    }
    baseRead_ = currentRead_;
    baseWritten_ = currentWritten_;
  }
  try {
    if (result == 0) srcForceTargetToDisk();
  } catch (...) {
    result = owner_ ? owner_->ConvertException(std::current_exception())
                    : vxConvertException(std::current_exception());
  }
  try {
    if (sourceDatabase_ == targetDatabase_) {
      TvxServerFolder* folder = sourceDatabase_->GetFolder();
      TvxPadlockGuard g(folder->GetTableLock());
      srcFreeNodes(false);
      // T7: a cancel that came before this point keeps the source; from
      // here on the swap runs to its end whatever a cancel says.
      if (result == 0 && owner_ && !owner_->stiEnterFinalStep()) result = vxec::UpdateAborted;
      if (result == 0) result = srcSwap();
      if (result != 0 && !targetName_.empty()) sourceDatabase_->sdbDeleteTable(targetName_, password_);
      targetDatabase_ = nullptr;
    } else {
      srcFreeNodes(true);
      targetDatabase_->GetFolder()->sfCloseInactiveTables();
    }
    if (targetDatabase_) targetDatabase_->Free();
    targetDatabase_ = nullptr;
    if (sourceDatabase_) sourceDatabase_->Free();
    sourceDatabase_ = nullptr;
  } catch (...) {
    result = owner_ ? owner_->ConvertException(std::current_exception())
                    : vxConvertException(std::current_exception());
  }
  srcReportProgress(0, 0, result);
  return result;
}

// ==== restructure task ============================================================================

TvxServerRestructureTaskInfo::TvxServerRestructureTaskInfo(std::unique_ptr<TvxServerRestructureContainer>& container,
                                                           TvxAbstractSession* session)
    : TvxServerTaskInfo(session, 3, container->srcGetTotal()), container_(std::move(container)) {
  container_->SetOwner(this);
}

void TvxServerRestructureTaskInfo::stiExecute() {
  stiSignalStarted();
  container_->srcExecute();
  stiReportFinished();
}

void TvxServerRestructureTaskInfo::Shutdown() {
  TvxServerTaskInfo::Shutdown();  // the work has stopped (T1)
  container_.reset();
}

// ==== index rebuild ===============================================================================

namespace {
uint32_t RecordCount(TvxServerTableCursor* cursor) {
  uint32_t count = 0;
  cursor->GetTable()->GetRecordEngine()->GetRecordCount(nullptr, count);
  return count;
}
}  // namespace

TvxBaseServerRebuildIndexTaskInfo::TvxBaseServerRebuildIndexTaskInfo(TvxServerTableCursor* cursor,
                                                                     int32_t indexNumber)
    : TvxServerTaskInfo(cursor->GetDatabase()->GetSession(), 3, RecordCount(cursor)),
      database_(static_cast<TvxServerDatabase*>(cursor->GetDatabase())),
      cursor_(cursor),
      indexNumber_(indexNumber) {}

bool TvxBaseServerRebuildIndexTaskInfo::bsriIndexRecord(const void* record, uint64_t refNr) {
  ++read_;
  int32_t r = 0;
  if (tokens_) {
    // As the record's insert gave the index its keys.
    r = tokens_->RecordChanged(cursor_->tcTransaction(), nullptr, static_cast<int64_t>(refNr), record, 0);
  } else {
    // As a batch of one: the builder builds the key where it gathers it
    // (AddRecord builds it aside and copies it there).
    r = builder_->AddRecords(&refNr, static_cast<const uint8_t*>(record), 1, 0, cursor_->tcTransaction());
    if (r == 1) r = 0;
  }
  if (r == 0 && read_ % 10 == 0 && stiUpdateProgress(read_, committed_, 0)) r = vxec::UpdateAborted;
  result_ = r;
  return r != 0;
}

void TvxBaseServerRebuildIndexTaskInfo::stiExecute() {
  stiSignalStarted();
  result_ = 0;
  read_ = 0;
  committed_ = 0;
  bool own = false, access = false;
  try {
    // T5: one fail-safe transaction for the whole rebuild (the new nodes
    // take the blocks the old ones free).
    result_ = database_->StartTransaction(true, false);
    own = result_ == 0;
    if (result_ == 0) {
      result_ = cursor_->sbcBeginAccess(true, false);
      access = result_ == 0;
    }
    if (result_ == 0) {
      // The old nodes' walk and the records' scan read the table once, as
      // a copy reads its source: the cursor holds it alone.
      const TReadOnce once(cursor_);
      TvxBaseTransaction* t = cursor_->tcTransaction();
      TvxBaseIndexEngine* index = cursor_->GetTable()->GetIndicesEngine()->Index(indexNumber_);
      // The key engine of a main-index token index makes no key from a
      // record: its keys come from the records' tokens, made as inserts
      // make them (and, where the index keeps them back, loaded into the
      // emptied index at the commit).
      if (TvxBaseFulltextCursorEngine* fulltext = cursor_->GetFulltextEngine())
        tokens_ = fulltext->CreateForIndex(indexNumber_);
      // Emptied: the old nodes are dropped when they can be walked; a
      // damaged tree is only cut off (its blocks stay unused).
      try {
        index->DropIndex(t);
      } catch (...) {
        EvxBaseException::StorePendingError(0, "");
      }
      {
        auto header = index->OpenIndexHeader(t, true, 0, 0, true);
        header->SetRoot(-1);
        header->SetNodeCount(0);
        header->SetKeyCount(0);
      }
      if (!tokens_) {
        builder_ = index->CreateBulkBuilder(t);
        builder_->Expect(stiGetTotal());  // room for every key at once
      }
      if (int32_t r = cursor_->sbcSwitchToIndex("", -1, false)) throw EvxServerEngineException::CreateCode(r);
      cursor_->sbcSetToBegin();
      try {
        cursor_->sbcIterateRecords(
            nullptr, false, nullptr,
            [this](void*, const void* record, uint64_t ref) { return !bsriIndexRecord(record, ref); }, nullptr);
      } catch (...) {
        if (result_ == 0) result_ = cursor_->ConvertException(std::current_exception());
      }
      if (result_ == vxec::EndOfData) result_ = 0;
      if (result_ == 0 && builder_) result_ = builder_->Finish(t);
      builder_.reset();
      tokens_.reset();
    }
    if (access) {
      cursor_->sbcEndAccess();
      access = false;
    }
    // T7: a cancel before the commit rolls the rebuild back (T5); one
    // after it began finds the index rebuilt and changes nothing.
    if (result_ == 0 && own && !stiEnterFinalStep()) result_ = vxec::UpdateAborted;
    if (result_ == 0 && own) {
      result_ = database_->Commit();
      if (result_ == 0) {
        committed_ = read_;
        own = false;
      }
    }
  } catch (...) {
    if (result_ == 0) result_ = ConvertException(std::current_exception());
  }
  builder_.reset();
  tokens_.reset();
  if (access) cursor_->sbcEndAccess();
  if (own && result_ != 0) database_->Rollback();  // T5
  if (result_ == 0 && stiUpdateProgress(read_, committed_, 0)) result_ = vxec::UpdateAborted;
  try {
    bsriFreeOwned();
  } catch (...) {
    if (result_ == 0) result_ = ConvertException(std::current_exception());
  }
  stiUpdateProgress(read_, committed_, result_);
  stiReportFinished();
}

void TvxServerRebuildIndexTaskInfo::bsriFreeOwned() {
  if (cursor_) cursor_->Free();
  cursor_ = nullptr;
  if (database_) database_->Free();
  database_ = nullptr;
}

void TvxServerRebuildIndexTaskInfo::Shutdown() {
  TvxServerTaskInfo::Shutdown();  // T1
  bsriFreeOwned();
}

// ==== the asynchronous record count ===============================================================

TvxServerGetRecCountTaskInfo::TvxServerGetRecCountTaskInfo(uint8_t mode, TvxServerTableCursor* cursor,
                                                           uint32_t total)
    : TvxServerTaskInfo(cursor->GetSession(), 3, total), cursor_(cursor), mode_(mode) {
  cursor->countTask_.store(this, std::memory_order_release);
}

void TvxServerGetRecCountTaskInfo::stiExecute() {
  TvxServerTableCursor* cursor = cursor_.load(std::memory_order_acquire);
  TvxSimpleLock* lock = cursor->GetLock();
  int32_t result = 0;
  uint32_t count = 0;
  bool entered = false;
  try {
    if (lock) {
      lock->Enter();  // held until the status is final (TC8)
      entered = true;
    }
  } catch (...) {
    result = vxConvertCurrentException();
  }
  stiSignalStarted();
  if (result == 0) {
    TvxTaskStatus s;
    bool finished = false;
    GetStatus(finished, s);
    try {
      result = cursor->tcCountForTask(mode_, std::max<uint32_t>(1, s.Total / 100), count,
                                      [this](uint32_t n) { return stiUpdateProgress(n, n, 0); });
    } catch (...) {
      result = vxConvertCurrentException();
    }
  }
  stiUpdateProgress(count, count, result == vxec::RecordAtEnd ? 0 : result);
  stiReportFinished();
  if (entered) {
    try {
      lock->Leave();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

void TvxServerGetRecCountTaskInfo::sgrcStop() {
  stiStopAndWait();
  cursor_.store(nullptr, std::memory_order_release);
}

void TvxServerGetRecCountTaskInfo::Shutdown() {
  TvxServerTaskInfo::Shutdown();  // T1
  if (TvxServerTableCursor* c = cursor_.exchange(nullptr, std::memory_order_acq_rel)) {
    TvxServerGetRecCountTaskInfo* self = this;
    c->countTask_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }
}

// ==== recovery ===================================================================================

uint32_t vxScanBlockCount(TvxBaseFile* file) {
  const uint32_t count = file->GetBlockCount();
  TvxBaseFileHeaderAccessFactory* headers = file->GetHeaderAccessFactory();
  const int32_t size = file->GetBlockSize();
  if (!headers || count == 0) return count;
  // Blocks at or past the used-block count of the committed header belong
  // to no committed state: a transaction writes its new blocks there
  // before its commit (the buffer manager's early writes), and a crash or
  // a rollback may leave them in the file.
  std::vector<uint8_t> header(static_cast<size_t>(size));
  try {
    file->ReadAtExact(size, header.data(), 0);
  } catch (...) {
    return count;  // no header to go by: every block
  }
  if (file->GetHeaderSignature() != std::string(reinterpret_cast<const char*>(header.data()), 4)) return count;
  const uint32_t used = headers->GetUsedBlocks(header.data());
  return used == 0 ? count : std::min(count, used);
}

bool vxScanFileBlocks(TvxBaseFile* file, const std::function<bool(uint32_t, const uint8_t*)>& callback) {
  const uint32_t count = vxScanBlockCount(file);
  const int32_t size = file->GetBlockSize();
  std::vector<uint8_t> image(static_cast<size_t>(size));
  for (uint32_t b = 0; b < count; ++b) {
    bool read = true;
    try {
      if (b == 0)
        file->ReadAtExact(size, image.data(), 0);
      else
        file->ReadBlockAt(size, image.data(), vxBlockOffset(b, file->GetBlockSizeCode()));
    } catch (...) {
      read = false;  // an unreadable block gives no image
    }
    if (callback(b, read ? image.data() : nullptr)) return true;
  }
  return false;
}

TvxServerRecoverNode::TvxServerRecoverNode(TvxServerTableCursor* failed, TvxServerTableCursor* target,
                                           TvxServerTableCursor* source)
    : source_(source), target_(target), failed_(failed) {
  try {
    TvxServerBaseTable* table = source_->GetTable();
    ownerID_ = static_cast<int32_t>(table->GetRecordEngine()->GetOwnerID());
    TvxBaseRecordDescriptor* records = source_->GetDataDictionary()->GetRecordDescriptor();
    fileNumber_ = records ? records->GetFileNumber() : 0;
    std::vector<int> pairs;
    if (source_->GetTable()->GetFieldsDescriptor()->IsCompatibleWith(*target_->GetTable()->GetFieldsDescriptor(),
                                                                      &pairs))
      blobFields_ = pairs;
    // The cursors' own operations: the session lock is not taken.
    uint32_t value = 0;
    int32_t r = source_->sbcBeginAccess(false, false);  // TC1 of the table cursor
    if (r == 0) {
      value = source_->sbcGetAutoIncValue();
      source_->sbcEndAccess();
    }
    if (r == 0) r = target_->sbcSetAutoIncValue(value);
    if (r == 0) r = failed_->sbcSetAutoIncValue(value);
    if (r != 0 && r != vxec::CapabilityNotSupported) throw EvxServerEngineException::CreateCode(r);
  } catch (...) {
    srnForgetCursors();
    throw;
  }
}

TvxServerRecoverNode::~TvxServerRecoverNode() {
  for (TvxServerTableCursor* c : {failed_, target_, source_})
    if (c) c->Free();
}

bool TvxServerRecoverNode::CopyRecord(TvxServerBaseCursor* source, TvxRecoverScanState& state) {
  auto* node = static_cast<TvxServerRecoverNode*>(state.Context[0]);
  TvxServerTableCursor::TvxRecoverCopyContext context;
  context.Record = state.Record;
  context.Source = static_cast<TvxServerTableCursor*>(source);
  context.SourceFields = node->source_->GetTable()->GetFieldsDescriptor();
  context.Target = node->target_;
  context.Fallback = node->failed_;
  context.BlobFields = node->blobFields_;
  ++state.Counter;
  const bool stop = TvxServerTableCursor::RecoverCopyRecord(context);
  if (context.Result != 0) state.Result = context.Result;
  return stop;
}

bool TvxServerRecoverNode::srnScanBlock(TvxRecoverScanState& state, uint32_t block, const uint8_t* image) {
  TvxRecoverMapEntry entry;
  entry.Source = source_;
  entry.Records = source_->GetTable()->GetRecordEngine();
  entry.Context[0] = this;
  entry.CopyRecord = &CopyRecord;
  return TvxServerBaseCursor::sbcScanRecoverBlock(entry, state, block, image);
}

TvxServerRecoverContainer::TvxServerRecoverContainer(TvxServerTableCursor* source, TvxServerTableCursor* failed,
                                                     TvxServerTableCursor* target) {
  nodes_.push_back(std::make_unique<TvxServerRecoverNode>(failed, target, source));
  try {
    database_ = static_cast<TvxServerDatabase*>(source->GetDatabase());
    password_ = source->GetRootTable()->srtGetPassword();
    source->GetTableName(sourceName_);
    target->GetTableName(targetName_);
    failed->GetTableName(failedName_);
    // The target and failed tables are copies of the source's dictionary:
    // the child tables are found by name in both.
    {
      TvxTableMapperDescriptor byName;
      byName.MapAllTablesAndFieldsByName(source->GetDataDictionary(), target->GetDataDictionary(), dlaFail);
      srcAddChildNodes("", &byName);
    }
    for (const auto& node : nodes_) {
      const int32_t file = node->GetFileNumber(), id = node->GetOwnerID();
      if (file < 0 || id < 0) continue;
      if (idMap_.size() <= static_cast<size_t>(file)) idMap_.resize(static_cast<size_t>(file) + 1);
      auto& row = idMap_[static_cast<size_t>(file)];
      if (row.size() <= static_cast<size_t>(id)) row.resize(static_cast<size_t>(id) + 1, nullptr);
      row[static_cast<size_t>(id)] = node.get();
    }
    TvxServerRootTable* root = source->GetRootTable();
    fileList_.assign(idMap_.size(), nullptr);
    for (size_t i = 0; i < idMap_.size(); ++i)
      if (!idMap_[i].empty() && static_cast<int32_t>(i) < root->GetFileCount())
        fileList_[i] = root->GetFile(static_cast<int32_t>(i));
  } catch (...) {
    // The caller keeps the database and the root node's cursors.
    nodes_.front()->srnForgetCursors();
    nodes_.clear();
    database_ = nullptr;
    throw;
  }
}

void TvxServerRecoverContainer::srcAddChildNodes(const std::string& prefix,
                                                 const TvxBaseTableMapperDescriptor* descriptor) {
  for (int i = 0; i < descriptor->TableMapperCount(); ++i) {
    TvxBaseTableMapperDescriptor* d = descriptor->GetTableMapper(i);
    const std::string path = prefix + ":" + d->GetName();
    TvxAbstractCursor* cursors[3] = {};  // source, target, failed
    const std::string paths[3] = {sourceName_ + path, targetName_ + path, failedName_ + path};
    try {
      for (int c = 0; c < 3; ++c) {
        const int32_t r = database_->sdbOpenTableCursor(
            cursors[c], paths[c], password_, 0, c == 0 ? TvxServerOpenMode::ReadOnly : TvxServerOpenMode::ReadWrite,
            TvxServerShareMode::Exclusive, false, database_->GetTimeout());
        if (r != 0) throw EvxServerEngineException::CreateCode(r);
      }
      nodes_.push_back(std::make_unique<TvxServerRecoverNode>(static_cast<TvxServerTableCursor*>(cursors[2]),
                                                              static_cast<TvxServerTableCursor*>(cursors[1]),
                                                              static_cast<TvxServerTableCursor*>(cursors[0])));
    } catch (...) {
      // The node frees nothing when it raises: the cursors are still here.
      for (int c = 2; c >= 0; --c)
        if (cursors[c]) cursors[c]->Free();
      throw;
    }
    srcAddChildNodes(path, d);
  }
}

TvxServerRecoverContainer::~TvxServerRecoverContainer() {
  while (!nodes_.empty()) nodes_.pop_back();
  if (database_) {
    database_->GetFolder()->sfCloseInactiveTables();
    database_->Free();
  }
}

uint32_t TvxServerRecoverContainer::srcGetTotal() const {
  uint32_t total = 0;
  for (TvxBaseFile* file : fileList_)
    if (file) total += vxScanBlockCount(file);
  return total;
}

int32_t TvxServerRecoverContainer::srcExecute() {
  int32_t result = 0;
  TvxServerTableCursor* source = nodes_.front()->GetSource();
  TvxServerTableCursor* target = nodes_.front()->GetTarget();
  // Named streams go along as far as they can be read.
  try {
    vxos::TStringList names;
    if (source->sbcStreamGetNames(names) == 0)
      for (int i = 0; i < names.Count(); ++i) {
        if (strcasecmp(names.Get(i).c_str(), "DICT") == 0) continue;
        TvxMemoryStream stream;
        if (source->sbcStreamRead(names.Get(i), &stream) != 0) continue;
        stream.SetPosition(0);
        target->sbcStreamWrite(names.Get(i), &stream);
      }
  } catch (...) {
    EvxBaseException::StorePendingError(0, "");
  }
  vxSetDeadline(86400000, true);
  vxSuspendTimeouts();
  TvxServerTransContext* context = target->GetTransContext();
  const bool started = context->stcStartTransaction(false, false, false, false) == 0;
  baseRead_ = baseWritten_ = 0;
  uint32_t read = 0, written = 0;
  std::vector<TvxServerTableCursor*> accessed;
  try {
    if (!started) result = vxec::RecoveryFailed;
    for (const auto& node : nodes_) {
      if (!started) break;
      if (int32_t r = node->GetTarget()->sbcBeginAccess(true, false)) throw EvxServerEngineException::CreateCode(r);
      accessed.push_back(node->GetTarget());
    }
    for (size_t f = 0; started && f < fileList_.size() && result == 0; ++f) {
      TvxBaseFile* file = fileList_[f];
      if (!file) continue;
      TvxBaseFileHeaderAccessFactory* headers = file->GetHeaderAccessFactory();
      const auto& row = idMap_[f];
      TvxRecoverScanState state;
      read = written = 0;
      const bool stopped = vxScanFileBlocks(file, [&](uint32_t block, const uint8_t* image) -> bool {
        ++read;
        bool stop = false;
        if (image) {
          ++written;
          const int32_t owner = headers ? headers->GetBlockOwnerID(image) : -1;
          if (block != 0 && owner >= 0 && static_cast<size_t>(owner) < row.size() && row[static_cast<size_t>(owner)])
            stop = row[static_cast<size_t>(owner)]->srnScanBlock(state, block, image);
        }
        if (owner_ && owner_->stiUpdateProgress(baseRead_ + read, baseWritten_ + written, 0)) {
          state.Result = vxec::UpdateAborted;
          stop = true;
        }
        return stop;
      });
      if (stopped) result = state.Result != 0 ? state.Result : vxec::RecoveryFailed;
      baseRead_ += read;
      baseWritten_ += written;
      read = written = 0;
    }
  } catch (...) {
    result = owner_ ? owner_->ConvertException(std::current_exception())
                    : vxConvertException(std::current_exception());
  }
  while (!accessed.empty()) {
    accessed.back()->sbcEndAccess();
    accessed.pop_back();
  }
  baseRead_ += read;
  baseWritten_ += written;
  if (started) {
    // What was copied is kept; T6: a failed scan stays the answer.
    const int32_t committed = context->stcCommit();
    if (committed != 0) context->stcRollback();
    if (result == 0) result = committed;
  }
  vxResumeTimeouts();
  const int32_t published = srcPublish();
  if (result == 0) result = published;
  if (owner_) owner_->stiUpdateProgress(baseRead_, baseWritten_, result);
  return result;
}

int32_t TvxServerRecoverContainer::srcPublish() {
  std::vector<std::pair<std::string, std::string>> moves;  // creation name, name
  for (const std::string* name : {&targetName_, &failedName_})
    if (TvxServerFolder::sfIsCreationName(*name)) moves.emplace_back(*name, TvxServerFolder::sfNameOfCreation(*name));
  if (moves.empty() || nodes_.empty()) return 0;
  try {
    for (TvxServerTableCursor* c : {nodes_.front()->GetTarget(), nodes_.front()->GetFailed()}) {
      TvxServerRootTable* root = c->GetRootTable();
      for (int32_t i = 0; i < root->GetFileCount(); ++i)
        if (auto* file = dynamic_cast<TvxBaseWin32File*>(root->GetFile(i)); file && file->IsOpen())
          file->bfFlushBuffers();
    }
    while (!nodes_.empty()) nodes_.pop_back();  // the cursors go, the source's last
    TvxServerFolder* folder = database_->GetFolder();
    folder->sfCloseInactiveTables();
    TvxPadlockGuard g(folder->GetTableLock());
    for (const auto& [from, to] : moves) {
      database_->sdbDeleteTable(to, password_);  // a table of the name is replaced; absent is fine
      if (int32_t r = database_->sdbRenameTable(from, to, password_)) return r;
    }
    return 0;
  } catch (...) {
    return owner_ ? owner_->ConvertException(std::current_exception()) : vxConvertException(std::current_exception());
  }
}

TvxServerRecoverTaskInfo::TvxServerRecoverTaskInfo(std::unique_ptr<TvxServerRecoverContainer>& container,
                                                   TvxAbstractSession* session)
    : TvxServerTaskInfo(session, 3, container->srcGetTotal()), container_(std::move(container)) {
  container_->SetOwner(this);
}

void TvxServerRecoverTaskInfo::stiExecute() {
  stiSignalStarted();
  container_->srcExecute();
  container_.reset();  // the work database and its tables go with the work
  stiReportFinished();
}

void TvxServerRecoverTaskInfo::Shutdown() {
  TvxServerTaskInfo::Shutdown();  // T1
  container_.reset();
}

// ==== the database's long operations =============================================================
//
// Each runs its preparation under the session lock: a work database on the
// folder (sharing the database's table map), the cursors, the new table
// and the task; then, with the lock left, the task's thread starts and the
// caller waits at most 2000 ms for it to begin. A failed preparation undoes
// what it made: cursors and work databases freed, a new table deleted.

namespace {

void FreeQuietly(TvxAbstractServerObject* object) {
  if (!object) return;
  try {
    object->Free();
  } catch (...) {
  }
}

// A database of the long operation on `folder`, sharing `like`'s table map.
TvxServerDatabase* OpenWorkDatabase(TvxServerDatabase* like, TvxServerFolder* folder,
                                    TvxAbstractTransContext* transContext) {
  TvxPadlockGuard g(folder->GetDatabaseLock());
  auto* work = vxNewServerObject<TvxServerDatabase>(like->GetServerSession(), like->GetShareMode(),
                                                    like->GetOpenMode(), like->GetTimeout(), folder,
                                                    like->GetAliasName(), transContext, like->GetTableMap());
  work->sdbSetTaskWork();
  return work;
}

int32_t TableInUse() { return EvxBaseException::SetPendingError(vxec::TableIsOpen, ""); }

// After the session lock is left: starts the prepared task (or frees it
// when the preparation failed).
int32_t StartTask(int32_t result, TvxServerTaskInfo* task, TvxAbstractTaskInfo*& out) {
  out = nullptr;
  if (result != 0) {
    FreeQuietly(task);
    return result;
  }
  if (!task) return result;
  try {
    task->stiStart(2000);
  } catch (...) {
    result = task->ConvertException(std::current_exception());
    FreeQuietly(task);
    return result;
  }
  out = task;
  return 0;
}

// The preparation of pack, restructure and copy: the source cursor on a
// work database of `db`, a new table in the work database of `targetDb`
// (named `targetName`, or a free name on `base`), and the task. Without a
// new dictionary the source's is copied; without a descriptor every table
// and field is mapped by name.
int32_t PrepareRestructure(TvxServerDatabase* db, TvxAbstractTransContext* sourceContext,
                           TvxServerShareMode sourceShare, TvxServerDatabase* targetDb, const std::string& name,
                           const std::string& password, const std::string& base, bool fixedName,
                           TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* descriptor,
                           bool snapshotCheck, TvxServerTaskInfo*& task) {
  task = nullptr;
  TvxServerDatabase* work = nullptr;
  TvxServerDatabase* targetWork = nullptr;
  TvxAbstractCursor* src = nullptr;
  TvxAbstractCursor* dst = nullptr;
  std::unique_ptr<TvxServerRestructureContainer> container;
  std::string temp;
  std::string pwd;
  bool created = false;
  int32_t r = 0;
  try {
    work = OpenWorkDatabase(db, db->GetFolder(), sourceContext);
    targetWork = targetDb == db ? work : OpenWorkDatabase(targetDb, targetDb->GetFolder(), nullptr);
    r = work->sdbOpenTableCursor(src, name, password, 0, TvxServerOpenMode::ReadOnly, sourceShare, false,
                                 db->GetTimeout());
    auto* source = static_cast<TvxServerTableCursor*>(src);
    TvxServerRootTable* root = r == 0 ? source->GetRootTable() : nullptr;
    if (r == 0) {
      pwd = root->srtGetPassword();
      if (snapshotCheck && root->srtGetSnapshotCount() > 0) r = TableInUse();
    }
    if (r == 0) {
      TvxServerFolder* folder = targetWork->GetFolder();
      TvxPadlockGuard g(folder->GetTableLock());
      // The new table of a table on disk lives under a creation name until
      // the swap (F8 of vxsrServerFolder.h): stopped before, it is no table
      // anybody sees, and the folder's next opening removes it.
      const bool hidden = !fixedName && root->GetKind() == 0 && !folder->GetInMemory();
      if (fixedName)
        temp = base;
      else if (hidden)
        temp = TvxServerFolder::sfCreationName(root->GetFileName() + base);
      else
        r = folder->sfGetUniqueTableName(base, temp);
      if (r == 0) {
        TvxDataDictionary copy;
        copy.Assign(newDictionary ? *newDictionary : *source->GetDataDictionary());
        copy.Upgrade(true);
        // A creation name an earlier stop left is replaced.
        r = targetWork->sdbCreateTable(hidden, temp, pwd, &copy, root->GetKind());
        created = r == 0;
      }
      if (r == 0)
        r = targetWork->sdbOpenTableCursor(dst, temp, pwd, 0, TvxServerOpenMode::ReadWrite,
                                           TvxServerShareMode::Exclusive, false, targetDb->GetTimeout());
    }
    if (r == 0) {
      auto* target = static_cast<TvxServerTableCursor*>(dst);
      std::unique_ptr<TvxTableMapperDescriptor> byName;
      if (!descriptor) {
        byName = std::make_unique<TvxTableMapperDescriptor>();
        byName->MapAllTablesAndFieldsByName(source->GetDataDictionary(), target->GetDataDictionary(), dlaFail);
        descriptor = byName.get();
      }
      container = std::make_unique<TvxServerRestructureContainer>(source, descriptor, target);
      // The container has the cursors and the work databases now.
      src = dst = nullptr;
      work = targetWork = nullptr;
      task = vxNewServerObject<TvxServerRestructureTaskInfo>(container, db->GetSession());
    }
  } catch (...) {
    r = db->ConvertException(std::current_exception());
  }
  if (r != 0) {
    FreeQuietly(task);
    task = nullptr;
    container.reset();
    FreeQuietly(dst);
    FreeQuietly(src);
    if (created) {
      // The new table goes again; a code already set stays the answer.
      const auto pending = EvxBaseException::GetPendingError();
      TvxServerDatabase* owner = targetWork ? targetWork : targetDb;
      try {
        owner->sdbDeleteTable(temp, pwd);
      } catch (...) {
      }
      EvxBaseException::StorePendingError(pending.first, pending.second);
    }
    if (targetWork != work) FreeQuietly(targetWork);
    FreeQuietly(work);
  }
  return r;
}

}  // namespace

int32_t TvxServerDatabase::PackTable(const std::string& tableName, const std::string& password,
                                     TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxServerTaskInfo* prepared = nullptr;
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t v = folder_->esoNotifyExtenders(vxeaPackTable, true, {tableName})) return v;
    if (int32_t v = sdbNotify(vxeaPackTable, true, {tableName})) return v;
    return PrepareRestructure(this, nullptr, TvxServerShareMode::Exclusive, this, tableName, password, "_PACK", false,
                              nullptr, nullptr, false, prepared);
  });
  return StartTask(r, prepared, task);
}

int32_t TvxServerDatabase::RestructureTable(const std::string& tableName, const std::string& password,
                                            TvxDataDictionary* newDictionary,
                                            TvxBaseTableMapperDescriptor* descriptor, TvxAbstractTaskInfo*& task) {
  return sdbRestructureTable(tableName, password, newDictionary, descriptor, task, false);
}

int32_t TvxServerDatabase::sdbRestructureTable(const std::string& tableName, const std::string& password,
                                               TvxDataDictionary* newDictionary,
                                               TvxBaseTableMapperDescriptor* descriptor, TvxAbstractTaskInfo*& task,
                                               bool allowDollar) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, allowDollar)) return r;
  if (!newDictionary || !descriptor) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
  TvxServerTaskInfo* prepared = nullptr;
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    const TvxNotifyArg args[] = {tableName, static_cast<TvxObject*>(newDictionary),
                                 static_cast<TvxObject*>(descriptor)};
    if (int32_t v = folder_->esoNotifyExtenders(vxeaRestructureTable, true, TvxNotifyArgs(args, 3))) return v;
    if (int32_t v = sdbNotify(vxeaRestructureTable, true, {args[0], args[1], args[2]})) return v;
    return PrepareRestructure(this, nullptr, TvxServerShareMode::Exclusive, this, tableName, password, "_REST", false,
                              newDictionary, descriptor, true, prepared);
  });
  return StartTask(r, prepared, task);
}

int32_t TvxServerDatabase::CopyTable(const std::string& tableName, const std::string& password,
                                     TvxAbstractDatabase* destination, TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  auto* target = dynamic_cast<TvxServerDatabase*>(destination);
  if (!target) return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
  if (target->GetSession() != GetSession()) return EvxBaseException::SetPendingError(vxec::NotSameSession, "");
  if (target->GetFolder() == folder_) return EvxBaseException::SetPendingError(vxec::SameTableCursors, "");
  TvxServerTaskInfo* prepared = nullptr;
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (target->GetOpenMode() == TvxServerOpenMode::ReadOnly)
      return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t v = sdbNotify(vxeaCopyTable, true, {tableName, static_cast<TvxObject*>(destination)})) return v;
    // The new table takes the source root's name in the destination.
    std::string rootName = tableName;
    if (const size_t colon = rootName.find(':'); colon != std::string::npos) rootName.resize(colon);
    return PrepareRestructure(this, GetTransContext(), TvxServerShareMode::Shared, target, tableName, password,
                              rootName, true, nullptr, nullptr, false, prepared);
  });
  return StartTask(r, prepared, task);
}

int32_t TvxServerDatabase::RebuildIndex(const std::string& tablePath, const std::string& password,
                                        const std::string& indexName, int32_t indexNumber,
                                        TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTablePath(tablePath, true, false)) return r;
  if (int32_t r = vxsd::ValidateIdentifier(indexName, 10022, true, true)) return r;
  TvxServerTaskInfo* prepared = nullptr;
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    TvxServerDatabase* work = nullptr;
    TvxAbstractCursor* opened = nullptr;
    int32_t v = 0;
    try {
      work = OpenWorkDatabase(this, folder_, nullptr);
      v = work->sdbOpenTableCursor(opened, tablePath, password, 0, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Exclusive, false, GetTimeout());
      int32_t number = indexNumber;
      if (v == 0) {
        auto* cursor = static_cast<TvxServerTableCursor*>(opened);
        TvxMainIndicesDescriptor* indices = cursor->GetDataDictionary()->GetIndicesDescriptor();
        if (indices && !indexName.empty()) number = indices->GetIndexFromName(indexName);
        if (!indices || !cursor->GetTable()->GetIndicesEngine() || number < 0 || number >= indices->Count() ||
            number >= cursor->GetTable()->GetIndicesEngine()->IndexCount())
          v = EvxBaseException::SetPendingError(vxec::IndexDoesNotExist, "");
      }
      if (v == 0) v = folder_->esoNotifyExtenders(vxeaRebuildIndex, true, {tablePath, number});
      if (v == 0) v = sdbNotify(vxeaRebuildIndex, true, {tablePath, number});
      if (v == 0) {
        prepared = vxNewServerObject<TvxServerRebuildIndexTaskInfo>(static_cast<TvxServerTableCursor*>(opened), number);
        opened = nullptr;
        work = nullptr;  // the task has them
      }
    } catch (...) {
      v = ConvertException(std::current_exception());
    }
    FreeQuietly(opened);
    FreeQuietly(work);
    return v;
  });
  return StartTask(r, prepared, task);
}

int32_t TvxServerDatabase::RecoverTable(const std::string& tableName, const std::string& password,
                                        TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxServerTaskInfo* prepared = nullptr;
  const int32_t r = sdbLocked([&]() -> int32_t {
    if (openMode_ == TvxServerOpenMode::ReadOnly) return EvxBaseException::SetPendingError(vxec::DatabaseReadOnly, "");
    if (int32_t v = sdbNotify(vxeaRecoverTable, true, {tableName})) return v;
    TvxServerDatabase* work = nullptr;
    TvxAbstractCursor* cursors[3] = {};  // source, recovered, failed
    std::unique_ptr<TvxServerRecoverContainer> container;
    std::string names[2] = {tableName + "_Recovered", tableName + "_Failed"};
    bool created[2] = {false, false};
    std::string pwd;
    int32_t v = 0;
    try {
      work = OpenWorkDatabase(this, folder_, nullptr);
      v = work->sdbOpenTableCursor(cursors[0], tableName, password, 0, TvxServerOpenMode::ReadOnly,
                                   TvxServerShareMode::Exclusive, false, GetTimeout());
      auto* source = static_cast<TvxServerTableCursor*>(cursors[0]);
      if (v == 0) {
        pwd = source->GetRootTable()->srtGetPassword();
        if (source->GetRootTable()->srtGetSnapshotCount() > 0) v = TableInUse();
      }
      if (v == 0) {
        TvxPadlockGuard g(folder_->GetTableLock());
        // A table on disk gets its two tables under creation names: they
        // take their names once the recovery committed and forced them to
        // disk (TvxServerRecoverContainer::srcPublish, F8 of
        // vxsrServerFolder.h); a creation name an earlier stop left is
        // replaced.
        if (!folder_->GetInMemory() && source->GetRootTable()->GetKind() == 0)
          for (std::string& n : names) n = TvxServerFolder::sfCreationName(n);
        for (int i = 0; i < 2 && v == 0; ++i) {
          TvxDataDictionary copy;
          copy.Assign(*source->GetDataDictionary());
          v = work->sdbCreateTable(true, names[i], pwd, &copy, source->GetRootTable()->GetKind());
          created[i] = v == 0;
          if (v == 0)
            v = work->sdbOpenTableCursor(cursors[i + 1], names[i], pwd, 0, TvxServerOpenMode::ReadWrite,
                                         TvxServerShareMode::Exclusive, false, GetTimeout());
        }
      }
      if (v == 0) {
        container = std::make_unique<TvxServerRecoverContainer>(source, static_cast<TvxServerTableCursor*>(cursors[2]),
                                                                static_cast<TvxServerTableCursor*>(cursors[1]));
        cursors[0] = cursors[1] = cursors[2] = nullptr;
        work = nullptr;
        prepared = vxNewServerObject<TvxServerRecoverTaskInfo>(container, GetSession());
      }
    } catch (...) {
      v = ConvertException(std::current_exception());
    }
    if (v != 0) {
      FreeQuietly(prepared);
      prepared = nullptr;
      container.reset();
      for (int i = 2; i >= 0; --i) FreeQuietly(cursors[i]);
      const auto pending = EvxBaseException::GetPendingError();
      for (int i = 0; i < 2; ++i)
        if (created[i]) {
          try {
            sdbDeleteTable(names[i], pwd);
          } catch (...) {
          }
        }
      EvxBaseException::StorePendingError(pending.first, pending.second);
      FreeQuietly(work);
    }
    return v;
  });
  return StartTask(r, prepared, task);
}
