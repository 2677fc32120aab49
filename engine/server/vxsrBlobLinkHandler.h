// The BLOB link handler of a server database: reads BLOBs that live in
// another table of the database (BLOB fields that link to a BLOB of another
// table). It keeps one shared, read-only table cursor per linked table,
// opened on first use and kept until the table asks for it back.
//
// Invariants:
//  L1. The handler owns its cursors; every cursor in the list is open on
//      the database of the handler, shared (share mode 1) and read-only.
//  L2. The list changes only under the portal's write side; lookups run
//      under its read side, so several threads may read linked BLOBs at
//      once while opening and releasing cursors is serialised.
//  L3. A cursor that its table wants to close (sbtReleaseCursors) is
//      released through the cursor's release handler: it leaves the list
//      and is freed, and the next read opens a new one.
#pragma once
#include <cstdint>
#include <string>

#include "vxllReadWritePortal.h"
#include "vxosStringList.h"
#include "vxsrBlobHandlerBase.h"

class TvxServerDatabase;
class TvxServerBaseCursor;

class TvxBlobLinkHandler : public TvxBaseBlobLinkHandler {
  VX_CLASS_INFO(TvxBlobLinkHandler, TvxBaseBlobLinkHandler)
 public:
  // Its options parent is the database.
  explicit TvxBlobLinkHandler(TvxServerDatabase* database);

  // Up to `length` bytes of BLOB `blob` of `tableName` from `offset` into
  // `data`; `read` the bytes delivered. Codes: the cursor's, 9986 for an
  // offset or length the BLOB operations cannot take.
  int32_t blhBlobRead(const std::string& tableName, uint64_t blob, int64_t offset, int32_t length, void* data,
                      int32_t& read) override;
  int32_t blhBlobGetLength(const std::string& tableName, uint64_t blob, int64_t& length) override;

  // The cursor of `tableName` (opened when the list has none, L1).
  int32_t blhGetCursor(const std::string& tableName, const std::string& password, TvxServerBaseCursor*& cursor);
  // Frees `cursor` and takes it out of the list (L3).
  void blhReleaseCursor(TvxServerBaseCursor* cursor);
  int32_t blhCursorCount();
  TvxServerDatabase* GetDatabase() const { return database_; }

 protected:
  // Frees the cursors, last first (their exceptions are dropped).
  ~TvxBlobLinkHandler() override;

 private:
  TvxInternalReadWritePortal portal_;
  TvxServerDatabase* database_;
  vxos::TStringList cursors_;  // table name -> TvxServerBaseCursor (owned)
};
