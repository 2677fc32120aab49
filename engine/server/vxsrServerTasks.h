// Background tasks: the long table operations of a server database (pack,
// copy, restructure, index rebuild) run on a thread of their own and report
// through a task object that the caller polls (GetStatus), may cancel
// (Cancel) and frees.
//
// Invariants:
//  T1. A task is marked running before its thread is created and the
//      thread clears the mark as the very last thing it does with the task
//      (after signalling the done event; the mark is an atomic flag, so no
//      lock of the task is touched after it). A task object is therefore
//      never destroyed while its work runs: Shutdown cancels, then waits
//      for the mark to clear.
//  T2. The status and the cancelled flag change only under the task's
//      padlock; GetStatus answers a copy taken under it.
//  T3. After a cancel nothing of the status changes any more except the
//      finished flag; the work notices the cancel at its next progress
//      report and ends with 13062.
//  T4. A restructure (pack, restructure) never deletes the source table
//      before the new table is complete and forced to disk; a failure
//      before the swap deletes only the new table. When the source is
//      already gone and the new table cannot take its name, the new table
//      is kept under its own name.
//  T5. An index rebuild runs in one transaction: a failure rolls back the
//      whole rebuild, so the index is never left half-built. The
//      transaction is fail-safe (journalled): the new nodes take the blocks
//      the old ones free, so a commit stopped between its writes without a
//      journal could leave new nodes in blocks the old tree still names;
//      with it, recovery brings back the old index or completes the new
//      one. The keys of an index the full-text pipeline fills (a main-index
//      token index) are made anew from the records by that pipeline, as
//      inserts make them.
//  T6. A recovery commits what it copied, but its result is the scan's
//      failure when the scan failed: it never reports success over a block
//      scan that stopped early.
//  T7. A cancel either comes before the work's last step that cannot be
//      undone (the swap of a restructure, the commit of an index rebuild)
//      and keeps the work from taking it, or comes after that step began
//      and changes nothing, as on a finished task: a task is never reported
//      cancelled (13062) over work that took effect. The work enters that
//      step through stiEnterFinalStep, under the padlock.
//
// Builds with assertions (Debug, the sanitizer builds) check T1 and T4 at
// the steps that rely on them.
//
// The status record crosses the wire as 26 bytes (vxWriteTaskStatus /
// vxReadTaskStatus).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxllSync.h"
#include "vxllThreads.h"
#include "vxsdServerEngine.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"

class TvxBaseTableMapperDescriptor;
class TvxBaseRecordMapperDescriptor;
class TvxBaseRecordMapperEngine;

namespace vxec {
constexpr int32_t CorruptFileOtherThanHeader = 8962;
constexpr int32_t RecoveryFailed = 15509;
}  // namespace vxec

// ---- the status record on the wire ----------------------------------------------------------------
constexpr size_t vxTaskStatusSize = 26;
// Writes the 26 bytes (little-endian, no padding; finished as 0 or 1).
void vxWriteTaskStatus(const TvxTaskStatus& status, uint8_t* out);
// Reads the first 26 bytes of `data`; False (status untouched) when fewer
// than 26 bytes are given. A finished byte other than 0 reads as True.
bool vxReadTaskStatus(const uint8_t* data, size_t size, TvxTaskStatus& status);

// ---- the task base ---------------------------------------------------------------------------------
class TvxServerTaskInfo : public TvxAbstractTaskInfo {
  VX_CLASS_INFO(TvxServerTaskInfo, TvxAbstractTaskInfo)
 public:
  // Start tick := now; the session is the parent.
  TvxServerTaskInfo(TvxAbstractSession* session, uint8_t priority, uint32_t total);

  int32_t GetStatus(bool& finished, TvxTaskStatus& status) override;
  // 0; the first call on a task still working marks it finished with
  // 13062 (T3); on a finished task, or one past the start of its last
  // step (T7), it changes nothing.
  int32_t Cancel() override;
  // Cancels, then waits until the work has ended (T1).
  void Shutdown() override;

  // Stores the progress (True = cancelled: nothing stored, T3).
  bool stiUpdateProgress(uint32_t done, uint32_t secondCount, int32_t result);
  void stiReportFinished();
  bool stiCancelled();
  // T7: False when the task was cancelled; otherwise a later cancel
  // changes nothing and the work goes on to its last step.
  bool stiEnterFinalStep();
  bool stiRunning();
  virtual void stiInitialize() {}
  // The work; runs on the task thread. The base has none.
  virtual void stiExecute() {}
  // Signals the started event (the work has begun).
  void stiSignalStarted() { started_.SignalEvent(); }
  // T1: marks the task running, starts its thread and waits at most
  // `waitMs` for the started event.
  void stiStart(uint32_t waitMs = 2000);
  // T1: the thread's last step with the task.
  void stiMarkDone();
  // Cancels and waits until the work has ended (T1).
  void stiStopAndWait();
  uint8_t GetPriority() const { return priority_; }
  // The amount of work, fixed at creation (read without the padlock).
  uint32_t stiGetTotal() const { return status_.Total; }

 protected:
  // T1 is checked here in builds with assertions.
  ~TvxServerTaskInfo() override;

 private:
  uint8_t priority_;
  TvxPadlock padlock_{true};
  TvxTaskStatus status_;
  bool cancelled_ = false;
  bool finalStep_ = false;  // T7
  // T1: written by the starter and, as its last step, by the thread; read
  // without the padlock, so that the thread's last store is its last touch.
  std::atomic<bool> running_{false};
  TvxEvent started_;
  TvxEvent done_;
};

// The thread of one task: clears its deadline, suspends deadlines, runs the
// work, and frees itself at the end.
class TvxServerTaskThread : public TvxInitThread {
  VX_CLASS_INFO(TvxServerTaskThread, TvxInitThread)
 public:
  explicit TvxServerTaskThread(TvxServerTaskInfo* task);

 protected:
  void InitializeThread() override;
  void Run() override;

 private:
  TvxServerTaskInfo* task_;  // not owned
};

// ---- the asynchronous record count -----------------------------------------------------------------

// A record count on a thread of its own (the table cursor's TC8): the work
// holds the session's lock while it counts; the cursor refers to the task
// while it runs, and freeing either cancels the count and waits for it.
class TvxServerGetRecCountTaskInfo : public TvxServerTaskInfo {
  VX_CLASS_INFO(TvxServerGetRecCountTaskInfo, TvxServerTaskInfo)
 public:
  // The cursor's running count := this task.
  TvxServerGetRecCountTaskInfo(uint8_t mode, TvxServerTableCursor* cursor, uint32_t total);
  void stiExecute() override;
  // Cancels, waits for the work and clears the cursor's reference.
  void Shutdown() override;
  // The cursor goes: cancels, waits for the work and forgets the cursor.
  void sgrcStop();

 protected:
  ~TvxServerGetRecCountTaskInfo() override = default;

 private:
  std::atomic<TvxServerTableCursor*> cursor_;
  uint8_t mode_;
};

// ---- restructure, pack and copy --------------------------------------------------------------------
class TvxServerRestructureContainer;

// One table of a restructure: the root table or one nested table.
class TvxServerRestructureNode : public TvxObject {
  VX_CLASS_INFO(TvxServerRestructureNode, TvxObject)
 public:
  // Takes over both cursors; asks the source for its record count when a
  // record mapper is given.
  TvxServerRestructureNode(TvxServerRestructureContainer* container, TvxBaseRecordMapperDescriptor* mapper,
                           TvxServerTableCursor* target, TvxServerTableCursor* source);
  ~TvxServerRestructureNode() override;
  TvxServerRestructureNode(const TvxServerRestructureNode&) = delete;
  TvxServerRestructureNode& operator=(const TvxServerRestructureNode&) = delete;

  // Copies every record in one transaction of the target; raises the
  // failure's code. The bulk builder fills the target's indices; a target
  // with a full-text index then has its words added record by record in
  // the same transaction (its token indices are kept by the full-text
  // engine, which the builder does not feed).
  void srnCopy();
  uint32_t GetSourceCount() const { return sourceCount_; }
  TvxServerTableCursor* GetSource() const { return source_; }
  TvxServerTableCursor* GetTarget() const { return target_; }
  // Forgets the cursors (they stay with the caller).
  void srnForgetCursors() {
    source_ = nullptr;
    target_ = nullptr;
  }

 private:
  bool srnCopyRecord(const void* record);
  // Inserts the batched records in one go and gives their keys to the
  // bulk builder; its code.
  int32_t srnInsertBatch();
  void srnAddFulltextWords();
  bool srnReportProgress(int32_t result);

  TvxServerRestructureContainer* container_;
  TvxServerTableCursor* source_;
  TvxServerTableCursor* target_;
  TvxBaseRecordMapperDescriptor* mapper_;  // not owned
  uint32_t sourceCount_ = 0;
  std::unique_ptr<TvxBaseBulkBuilder> builder_;
  std::unique_ptr<TvxBaseRecordMapperEngine> engine_;
  std::vector<uint8_t> record_;  // the mapped records not yet inserted, one after the other
  std::vector<uint64_t> refs_;   // their references once inserted
  size_t batched_ = 0;           // records in record_
  std::vector<uint8_t> blank_;   // a target record as InitRecord leaves it (each mapped record starts as its copy)
  int32_t result_ = 0;
  uint32_t written_ = 0;
  uint32_t read_ = 0;
};

class TvxServerRestructureTaskInfo;

class TvxServerRestructureContainer : public TvxObject {
  VX_CLASS_INFO(TvxServerRestructureContainer, TvxObject)
 public:
  // Copies the descriptor, makes the root node over the two cursors (taken
  // over together with their databases) and one node per nested table. A
  // failure leaves the cursors and databases with the caller and raises.
  TvxServerRestructureContainer(TvxServerTableCursor* source, const TvxBaseTableMapperDescriptor* descriptor,
                                TvxServerTableCursor* target);
  ~TvxServerRestructureContainer() override;
  TvxServerRestructureContainer(const TvxServerRestructureContainer&) = delete;
  TvxServerRestructureContainer& operator=(const TvxServerRestructureContainer&) = delete;

  void SetOwner(TvxServerRestructureTaskInfo* owner) { owner_ = owner; }
  uint32_t srcGetTotal() const;
  // The work on the task thread; answers the result.
  int32_t srcExecute();
  // Adds the container's base counts; True when the task was cancelled.
  bool srcReportProgress(uint32_t read, uint32_t written, int32_t result);
  const std::string& GetSourceName() const { return sourceName_; }
  const std::string& GetTargetName() const { return targetName_; }

 private:
  void srcAddChildNodes(const std::string& prefix, const TvxBaseTableMapperDescriptor* descriptor);
  void srcFreeNodes(bool lastFirst);
  int32_t srcSwap();
  void srcForceTargetToDisk();

  TvxServerRestructureTaskInfo* owner_ = nullptr;
  std::unique_ptr<TvxBaseTableMapperDescriptor> descriptor_;
  std::vector<std::unique_ptr<TvxServerRestructureNode>> nodes_;
  TvxServerDatabase* sourceDatabase_ = nullptr;
  TvxServerDatabase* targetDatabase_ = nullptr;
  std::string password_;
  std::string sourceName_;
  std::string targetName_;
  bool targetOnDisk_ = false;
  bool targetForced_ = false;  // T4: set once the new table is on disk
  uint32_t baseRead_ = 0, currentRead_ = 0;
  uint32_t baseWritten_ = 0, currentWritten_ = 0;
};

class TvxServerRestructureTaskInfo : public TvxServerTaskInfo {
  VX_CLASS_INFO(TvxServerRestructureTaskInfo, TvxServerTaskInfo)
 public:
  // Takes over the container once nothing of its making can fail any
  // more: a task that cannot be made leaves it to the caller, who frees
  // it with its cursors and work databases.
  TvxServerRestructureTaskInfo(std::unique_ptr<TvxServerRestructureContainer>& container,
                               TvxAbstractSession* session);
  void stiExecute() override;
  void Shutdown() override;

 protected:
  ~TvxServerRestructureTaskInfo() override = default;

 private:
  std::unique_ptr<TvxServerRestructureContainer> container_;
};

// ---- index rebuild ---------------------------------------------------------------------------------
class TvxBaseServerRebuildIndexTaskInfo : public TvxServerTaskInfo {
  VX_CLASS_INFO(TvxBaseServerRebuildIndexTaskInfo, TvxServerTaskInfo)
 public:
  // Total := the table's record count.
  TvxBaseServerRebuildIndexTaskInfo(TvxServerTableCursor* cursor, int32_t indexNumber);
  void stiExecute() override;

 protected:
  ~TvxBaseServerRebuildIndexTaskInfo() override = default;
  // Frees what the task owns once the work is done (the base owns nothing).
  virtual void bsriFreeOwned() {}
  TvxServerDatabase* database_;
  TvxServerTableCursor* cursor_;

 private:
  bool bsriIndexRecord(const void* record, uint64_t refNr);

  int32_t indexNumber_;
  int32_t result_ = 0;
  uint32_t read_ = 0;
  uint32_t committed_ = 0;
  // One of the two takes each record: the bulk builder of the index, or,
  // for an index whose keys the full-text pipeline makes (a main-index
  // token index), the token indices that keep their keys in it.
  std::unique_ptr<TvxBaseBulkBuilder> builder_;
  std::unique_ptr<TvxBaseFulltextCursorEngine> tokens_;
};

// The rebuild of a database's RebuildIndex: owns its cursor and its work
// database.
class TvxServerRebuildIndexTaskInfo : public TvxBaseServerRebuildIndexTaskInfo {
  VX_CLASS_INFO(TvxServerRebuildIndexTaskInfo, TvxBaseServerRebuildIndexTaskInfo)
 public:
  using TvxBaseServerRebuildIndexTaskInfo::TvxBaseServerRebuildIndexTaskInfo;
  void Shutdown() override;

 protected:
  ~TvxServerRebuildIndexTaskInfo() override = default;
  void bsriFreeOwned() override;
};

// ---- recovery ------------------------------------------------------------------------------------
// The blocks a scan of `file` reads: the file's block count, bounded by
// the used-block count of the header block 0 holds on disk when that header
// is the file's (what lies past it was never committed).
uint32_t vxScanBlockCount(TvxBaseFile* file);
// Scans every block of `file` (0 to vxScanBlockCount - 1) and calls
// `callback`(block, image or nil when the block cannot be read); stops when
// the callback answers True. Answers whether it stopped.
bool vxScanFileBlocks(TvxBaseFile* file, const std::function<bool(uint32_t block, const uint8_t* image)>& callback);

class TvxServerRecoverTaskInfo;

// One table of a recovery: the damaged source, the table that takes the
// readable records and the one that takes the rest.
class TvxServerRecoverNode : public TvxObject {
  VX_CLASS_INFO(TvxServerRecoverNode, TvxObject)
 public:
  // Takes over the three cursors; carries the auto-increment value over.
  TvxServerRecoverNode(TvxServerTableCursor* failed, TvxServerTableCursor* target, TvxServerTableCursor* source);
  ~TvxServerRecoverNode() override;
  TvxServerRecoverNode(const TvxServerRecoverNode&) = delete;
  TvxServerRecoverNode& operator=(const TvxServerRecoverNode&) = delete;

  // Hands the block's records over (True: stop; the state holds the code).
  bool srnScanBlock(TvxRecoverScanState& state, uint32_t block, const uint8_t* image);
  void srnForgetCursors() { source_ = target_ = failed_ = nullptr; }
  int32_t GetOwnerID() const { return ownerID_; }
  int32_t GetFileNumber() const { return fileNumber_; }
  TvxServerTableCursor* GetSource() const { return source_; }
  TvxServerTableCursor* GetTarget() const { return target_; }
  TvxServerTableCursor* GetFailed() const { return failed_; }

 private:
  static bool CopyRecord(TvxServerBaseCursor* source, TvxRecoverScanState& state);

  TvxServerTableCursor* source_;
  TvxServerTableCursor* target_;
  TvxServerTableCursor* failed_;
  int32_t ownerID_ = 0;
  int32_t fileNumber_ = 0;
  std::vector<int> blobFields_;
};

class TvxServerRecoverContainer : public TvxObject {
  VX_CLASS_INFO(TvxServerRecoverContainer, TvxObject)
 public:
  // Takes over the cursors and their database (one work database); a
  // failure leaves them with the caller and raises.
  TvxServerRecoverContainer(TvxServerTableCursor* source, TvxServerTableCursor* failed, TvxServerTableCursor* target);
  ~TvxServerRecoverContainer() override;
  TvxServerRecoverContainer(const TvxServerRecoverContainer&) = delete;
  TvxServerRecoverContainer& operator=(const TvxServerRecoverContainer&) = delete;

  void SetOwner(TvxServerRecoverTaskInfo* owner) { owner_ = owner; }
  // The sum of the block counts of the files the nodes use.
  uint32_t srcGetTotal() const;
  // Scans, commits what it copied, then gives the tables made under
  // creation names their names (srcPublish).
  int32_t srcExecute();

 private:
  // F8 of vxsrServerFolder.h: the recovered and failed tables made under
  // creation names are forced to disk, their cursors freed, and they take
  // their names (replacing tables of those names); 0 or the failure.
  int32_t srcPublish();
  // Opens the cursors of the child tables below `prefix` and appends a
  // node for each, depth first.
  void srcAddChildNodes(const std::string& prefix, const TvxBaseTableMapperDescriptor* descriptor);

  TvxServerRecoverTaskInfo* owner_ = nullptr;
  // The root table first, then its child tables.
  std::vector<std::unique_ptr<TvxServerRecoverNode>> nodes_;
  TvxServerDatabase* database_ = nullptr;
  std::string password_, sourceName_, targetName_, failedName_;
  // Per file number of the source: the nodes by the owner id written into
  // the blocks their record engines own.
  std::vector<std::vector<TvxServerRecoverNode*>> idMap_;
  // Per file number: the source root's file, or nil when no node uses it.
  std::vector<TvxBaseFile*> fileList_;
  uint32_t baseRead_ = 0, baseWritten_ = 0;
};

class TvxServerRecoverTaskInfo : public TvxServerTaskInfo {
  VX_CLASS_INFO(TvxServerRecoverTaskInfo, TvxServerTaskInfo)
 public:
  // Takes over the container as the restructure task does.
  TvxServerRecoverTaskInfo(std::unique_ptr<TvxServerRecoverContainer>& container, TvxAbstractSession* session);
  void stiExecute() override;
  void Shutdown() override;

 protected:
  ~TvxServerRecoverTaskInfo() override = default;

 private:
  std::unique_ptr<TvxServerRecoverContainer> container_;
};
