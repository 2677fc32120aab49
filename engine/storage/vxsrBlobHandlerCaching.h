// The caching BLOB handler: keeps the stored BLOBs untouched until the
// record that refers to them is posted.
//
// States of a BLOB number, kept as rows of a private temporary table (the
// state table, one row per number, found by BlobNr; created on first need):
//
//   (no row) --create through this cursor--> 0 new
//   (no row) --delete--> 1 deleted (deferred)
//   (no row) --write / truncate--> 2 changed (copy in CachedBlob)
//   2 --delete--> 1            0 --delete--> (no row, BLOB deleted)
//   0|1|2 --free--> (no row; a new BLOB is deleted, changes are dropped)
//   posting (bhRecordInsert / bhRecordDiscard / bhRecordModify) settles
//   the states of the record's numbers: 0 -> stored (row gone; an empty
//   BLOB is freed and its field made null), 2 -> written back over the
//   stored BLOB (row gone; an empty copy becomes 1 and the field null),
//   1 -> deleted in the engine (row gone). Anything else is 11896.
//
// Invariants:
// B1. The shared state-table definition is built at most once per process,
//     under its padlock, with a check before and after taking it; it is
//     published with a release store and tested with an acquire load, so a
//     thread that sees it sees it complete. A failure to build it raises
//     (nothing is published; the next creation tries again): a handler never
//     exists without a definition.
// B2. A stored BLOB is changed only when the record that refers to it is
//     posted (bhRecordModify) or deleted (bhRecordDelete); until then reads
//     through this cursor see the cached copy and reads asking for stored
//     content see the stored BLOB.
// B3. Every BLOB operation and every record operation that does work runs
//     with time-outs suspended; the resume runs on every path.
// B4. A record operation that fails marks the transaction corrupt, so that
//     a half-settled record can never be committed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsrBlobHandlerPassthrough.h"

// Field numbers of the state table.
constexpr int vxBlobStateFieldBlobNr = 0;
constexpr int vxBlobStateFieldStateInfo = 1;
constexpr int vxBlobStateFieldCachedBlob = 2;
constexpr int vxBlobStateFieldFieldNo = 3;
// BlobStateInfo values.
constexpr uint8_t vxBlobStateNew = 0;
constexpr uint8_t vxBlobStateDeleted = 1;
constexpr uint8_t vxBlobStateChanged = 2;
// Copies between BLOBs move at most this many bytes at once.
constexpr uint32_t vxBlobCopyChunk = 1048576;

constexpr int32_t vxGeneralBlobError = 11896;

// The shared definition of the state table: built on first use (B1);
// raises when it cannot be built.
TvxDataDictionary* vxBlobStateDefinition();
// Called on the built dictionary before it is published (tests make the
// building fail through it); null by default.
extern void (*vxBlobStateDefinitionBuildHook)(TvxDataDictionary& definition);
// Times the definition has been built (diagnostics and tests).
int vxBlobStateDefinitionBuilds();

class TvxCachingBlobHandler : public TvxPassthroughBlobHandler {
  VX_CLASS_INFO(TvxCachingBlobHandler, TvxPassthroughBlobHandler)
 public:
  // Makes sure the shared definition exists first (raises when it cannot).
  TvxCachingBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields, IvxBlobHandlerSite* site);
  ~TvxCachingBlobHandler() override;

  int32_t bhBlobCreate(int32_t field, const void* record, uint64_t& blob) override;
  int32_t bhBlobLinkCreate(int32_t field, const void* record, const std::string& fileName, uint64_t& blob) override;
  int32_t bhBlobTableLinkCreate(int32_t field, const void* record, const std::string& tableName, uint64_t tableBlob,
                                uint64_t& blob) override;
  int32_t bhBlobDelete(int32_t field, const void* record, uint64_t blob) override;
  // Drops what this cursor holds pending for the BLOB: a new BLOB is
  // deleted (`deleted`: its number is dead), changes and a deferred
  // deletion are forgotten. A stored BLOB stays, even an empty one.
  int32_t bhBlobFree(int32_t field, const void* record, uint64_t blob, bool readOnly, bool& deleted) override;
  int32_t bhBlobTruncate(int32_t field, const void* record, uint64_t blob, int64_t length) override;
  int32_t bhBlobWrite(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length,
                      const void* data) override;
  int32_t bhBlobGetLength(int32_t field, const void* record, uint64_t blob, int64_t& length) override;
  int32_t bhBlobRead(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length, void* data,
                     int32_t& read) override;
  int32_t bhBlobQueryCache(int32_t field, const void* record, uint64_t blob, bool& cached) override;
  // The record operations receive the cursor's own record buffer: settling
  // a record may make its BLOB fields null in place.
  int32_t bhRecordDelete(const void* record) override;
  int32_t bhRecordInsert(const void* record) override;
  int32_t bhRecordDiscard(const void* record) override;
  int32_t bhRecordModify(const void* oldRecord, const void* newRecord) override;
  bool bhHasCachedBlobs() override;

  // The stored reads (bhStoredBlobGetLength, bhStoredBlobRead) are the
  // pass-through's: they go to the engine past the state table, so they see
  // the stored BLOB whatever this cursor changed or deleted (B2).

  // The state of a number: -1 without a row (for tests and diagnostics).
  int bhBlobState(uint64_t blob);

 private:
  struct TRow {
    uint8_t State = 0;
    uint64_t Cached = 0;  // 0: none
    int32_t Field = 0;
  };
  void chEnsureStateCursor();
  // False when the BLOB has no row; a read that fails otherwise raises its code.
  bool chFind(uint64_t blob, TRow& row);
  int32_t chAddRow(int32_t field, uint8_t state, uint64_t cached, uint64_t blob);
  // Deletes the row found last (the cursor stands on it).
  int32_t chDeleteRow();
  // A new CachedBlob holding the first `length` bytes (-1: all) of the
  // stored BLOB.
  uint64_t chCopyStoredToCache(uint64_t blob, int64_t length);
  // Writes the whole cached copy over the stored BLOB and truncates it.
  int32_t chWriteBack(uint64_t cached, uint64_t blob);
  int32_t chCachedLength(uint64_t cached, uint32_t& length);
  template <class F>
  int32_t chRecordWalk(const void* record, F step);

  std::unique_ptr<TvxAbstractCursor, void (*)(TvxAbstractCursor*)> stateCursor_;
  std::vector<uint8_t> stateRecord_;
};

// The handler a table cursor opens with (a new server object, freed with
// Free): the null handler when the table has no BLOB engine or no BLOB
// fields; the caching handler for sessions of client version 20000 and up;
// the pass-through handler otherwise, and always for the engine's own
// private temporary tables.
constexpr int32_t vxCachingBlobHandlerClientVersion = 20000;
TvxBaseBlobHandler* vxCreateBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields,
                                        IvxBlobHandlerSite* site, bool hasBlobEngine, int32_t clientVersion,
                                        bool temporaryTable);

void vxsrBlobHandlerCachingInit();
// Frees the shared definition and its padlock.
void vxsrBlobHandlerCachingFini();
