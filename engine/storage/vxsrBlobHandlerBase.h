// The per-cursor BLOB handlers (between a cursor's BLOB operations and the
// table's BLOB engine), the null handler of tables without BLOB engine and
// the handler of BLOBs that live in another table.
#pragma once
#include <cstdint>
#include <string>

#include "vxsdServerEngine.h"

class TvxBaseBlobHandler : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxBaseBlobHandler, TvxExtendableServerObject)
 public:
  using TvxExtendableServerObject::TvxExtendableServerObject;
  // All but bhHasCachedBlobs answer an error code (0 = done). bhBlobFree
  // sets `deleted` when the BLOB is gone (the number is dead and whoever
  // holds it must drop it).
  virtual int32_t bhBlobCreate(int32_t field, const void* record, uint64_t& blob) = 0;
  virtual int32_t bhBlobLinkCreate(int32_t field, const void* record, const std::string& fileName, uint64_t& blob) = 0;
  virtual int32_t bhBlobTableLinkCreate(int32_t field, const void* record, const std::string& tableName,
                                        uint64_t tableBlob, uint64_t& blob) = 0;
  virtual int32_t bhBlobDelete(int32_t field, const void* record, uint64_t blob) = 0;
  virtual int32_t bhBlobFree(int32_t field, const void* record, uint64_t blob, bool readOnly, bool& deleted) = 0;
  virtual int32_t bhBlobTruncate(int32_t field, const void* record, uint64_t blob, int64_t length) = 0;
  virtual int32_t bhBlobWrite(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length,
                              const void* data) = 0;
  virtual int32_t bhBlobGetLength(int32_t field, const void* record, uint64_t blob, int64_t& length) = 0;
  virtual int32_t bhBlobReadAsString(int32_t field, const void* record, uint64_t blob, std::string& text) = 0;
  virtual int32_t bhBlobRead(int32_t field, const void* record, uint64_t blob, int64_t offset, int32_t length,
                             void* data, int32_t& read) = 0;
  virtual int32_t bhBlobQueryCache(int32_t field, const void* record, uint64_t blob, bool& cached) = 0;
  // The BLOB as the table stores it, whatever this cursor holds pending for
  // it (created, changed or deleted and not yet posted): the before image
  // of a record that the cursor is changing or deleting.
  virtual int32_t bhStoredBlobGetLength(uint64_t blob, int64_t& length) = 0;
  virtual int32_t bhStoredBlobRead(uint64_t blob, int64_t offset, int32_t length, void* data, int32_t& read) = 0;
  virtual int32_t bhRecordDelete(const void* record) = 0;
  virtual int32_t bhRecordInsert(const void* record) = 0;
  virtual int32_t bhRecordDiscard(const void* record) = 0;
  virtual int32_t bhRecordModify(const void* oldRecord, const void* newRecord) = 0;
  virtual bool bhHasCachedBlobs() = 0;
};

// The handler of a cursor whose table has no BLOB engine: BLOB operations
// answer 12289 ("Capability not supported."), bhBlobReadAsString empties
// the text and answers 0, record notifications answer 0, nothing is cached.
// Stored reads answer 12289 as well.
class TvxNullBlobHandler : public TvxBaseBlobHandler {
  VX_CLASS_INFO(TvxNullBlobHandler, TvxBaseBlobHandler)
 public:
  using TvxBaseBlobHandler::TvxBaseBlobHandler;
  int32_t bhBlobCreate(int32_t, const void*, uint64_t&) override { return vxec::CapabilityNotSupportedBlob; }
  int32_t bhBlobLinkCreate(int32_t, const void*, const std::string&, uint64_t&) override {
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobTableLinkCreate(int32_t, const void*, const std::string&, uint64_t, uint64_t&) override {
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobDelete(int32_t, const void*, uint64_t) override { return vxec::CapabilityNotSupportedBlob; }
  int32_t bhBlobFree(int32_t, const void*, uint64_t, bool, bool& deleted) override {
    deleted = false;
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobTruncate(int32_t, const void*, uint64_t, int64_t) override { return vxec::CapabilityNotSupportedBlob; }
  int32_t bhBlobWrite(int32_t, const void*, uint64_t, int64_t, int32_t, const void*) override {
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobGetLength(int32_t, const void*, uint64_t, int64_t&) override {
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobReadAsString(int32_t, const void*, uint64_t, std::string& text) override {
    text.clear();
    return 0;
  }
  int32_t bhBlobRead(int32_t, const void*, uint64_t, int64_t, int32_t, void*, int32_t&) override {
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhBlobQueryCache(int32_t, const void*, uint64_t, bool&) override { return vxec::CapabilityNotSupportedBlob; }
  int32_t bhStoredBlobGetLength(uint64_t, int64_t& length) override {
    length = 0;
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhStoredBlobRead(uint64_t, int64_t, int32_t, void*, int32_t& read) override {
    read = 0;
    return vxec::CapabilityNotSupportedBlob;
  }
  int32_t bhRecordDelete(const void*) override { return 0; }
  int32_t bhRecordInsert(const void*) override { return 0; }
  int32_t bhRecordDiscard(const void*) override { return 0; }
  int32_t bhRecordModify(const void*, const void*) override { return 0; }
  bool bhHasCachedBlobs() override { return false; }
};

// Reads BLOBs that live in another table; the server engine implements it.
class TvxBaseBlobLinkHandler : public TvxExtendableServerObject {
  VX_CLASS_INFO(TvxBaseBlobLinkHandler, TvxExtendableServerObject)
 public:
  using TvxExtendableServerObject::TvxExtendableServerObject;
  // A range of the BLOB `blob` of `tableName`; answers an error code.
  virtual int32_t blhBlobRead(const std::string& tableName, uint64_t blob, int64_t offset, int32_t length, void* data,
                              int32_t& read) = 0;
  virtual int32_t blhBlobGetLength(const std::string& tableName, uint64_t blob, int64_t& length) = 0;
};
