// The pass-through BLOB handler, and the site through which every BLOB
// handler reaches its table's BLOB engine.
//
// A handler belongs to one table cursor. The cursor lends it a site
// (IvxBlobHandlerSite): the table's BLOB engine in the cursor's current
// transaction, with the database's BLOB link handler for BLOBs that link to
// another table, and the means to mark that transaction corrupt. The server's
// table cursor implements the site over TvxBaseBlobEngine; tests lend
// stand-ins.
//
// The pass-through handler hands every BLOB operation straight to the
// engine, so a change to a BLOB changes the stored BLOB at once; deleting a
// record deletes its BLOBs. It caches nothing: the cache query answers 12289,
// and a stored read is a plain read (what the cursor reads is what is stored).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsrBlobHandlerBase.h"

class TvxStream;

// The table's BLOB engine as the owning cursor's current transaction sees it.
// Operations that answer nothing raise the engine's exceptions.
class IvxBlobHandlerSite {
 public:
  virtual uint64_t bsBlobCreate() = 0;
  virtual uint64_t bsBlobLinkCreate(const std::string& fileName) = 0;
  virtual uint64_t bsBlobTableLinkCreate(const std::string& tableName, uint64_t linkedBlob) = 0;
  virtual void bsBlobDelete(uint64_t blob) = 0;
  // True when the BLOB was empty and has been deleted.
  virtual bool bsBlobFree(uint64_t blob) = 0;
  // Error codes; table links are measured and read through the link handler.
  virtual int32_t bsBlobGetLength(uint64_t blob, uint32_t& length) = 0;
  virtual int32_t bsBlobRead(uint64_t blob, uint32_t offset, uint32_t count, TvxStream* stream) = 0;
  // True (and the name) for a link to an external file.
  virtual bool bsBlobGetFileLink(uint64_t blob, std::string& fileName) = 0;
  virtual void bsBlobTruncate(uint64_t blob, uint32_t length) = 0;
  virtual void bsBlobWrite(uint64_t blob, uint32_t offset, uint32_t count, const void* data) = 0;
  // Marks the cursor's current transaction corrupt (its commit then fails
  // with 15443); nothing without a transaction.
  virtual void bsMarkTransactionCorrupt() = 0;

 protected:
  ~IvxBlobHandlerSite() = default;
};

class TvxPassthroughBlobHandler : public TvxBaseBlobHandler {
  VX_CLASS_INFO(TvxPassthroughBlobHandler, TvxBaseBlobHandler)
 public:
  // `owner` is the owning cursor (the parent object); the fields descriptor
  // and the site are not owned. The BLOB field numbers are taken once.
  TvxPassthroughBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields, IvxBlobHandlerSite* site);

  int32_t bhBlobCreate(int32_t field, const void* record, uint64_t& blob) override;
  int32_t bhBlobLinkCreate(int32_t field, const void* record, const std::string& fileName, uint64_t& blob) override;
  int32_t bhBlobTableLinkCreate(int32_t field, const void* record, const std::string& tableName, uint64_t tableBlob,
                                uint64_t& blob) override;
  int32_t bhBlobDelete(int32_t field, const void* record, uint64_t blob) override;
  // Hands the free to the engine, which deletes an empty BLOB (`deleted`).
  int32_t bhBlobFree(int32_t field, const void* record, uint64_t blob, bool readOnly, bool& deleted) override;
  int32_t bhBlobTruncate(int32_t field, const void* record, uint64_t blob, int64_t length) override;
  int32_t bhBlobWrite(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length,
                      const void* data) override;
  int32_t bhBlobGetLength(int32_t field, const void* record, uint64_t blob, int64_t& length) override;
  int32_t bhBlobReadAsString(int32_t field, const void* record, uint64_t blob, std::string& text) override;
  int32_t bhBlobRead(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length, void* data,
                     int32_t& read) override;
  int32_t bhBlobQueryCache(int32_t field, const void* record, uint64_t blob, bool& cached) override;
  int32_t bhStoredBlobGetLength(uint64_t blob, int64_t& length) override;
  int32_t bhStoredBlobRead(uint64_t blob, int64_t offset, int32_t length, void* data, int32_t& read) override;
  // Deletes every BLOB the record refers to; an exception becomes its code
  // and marks the transaction corrupt.
  int32_t bhRecordDelete(const void* record) override;
  int32_t bhRecordInsert(const void*) override { return 0; }
  int32_t bhRecordDiscard(const void*) override { return 0; }
  int32_t bhRecordModify(const void*, const void*) override { return 0; }
  bool bhHasCachedBlobs() override { return false; }

  TvxAbstractCursor* GetOwner() const { return owner_; }
  const std::vector<int>& GetBlobFields() const { return blobFields_; }

 protected:
  // The BLOB number a record holds in `field`; 0 when the field is null.
  uint64_t bhFieldBlob(int field, const void* record) const;
  // Offsets and counts of the 64-bit interface checked against the
  // engines' 32-bit BLOB lengths (9986 otherwise).
  static int32_t bhCheckRange(int64_t offset, int64_t count);

  TvxAbstractCursor* owner_;     // not owned
  TvxFieldsDescriptor* fields_;  // not owned
  IvxBlobHandlerSite* site_;     // not owned
  std::vector<int> blobFields_;
};
