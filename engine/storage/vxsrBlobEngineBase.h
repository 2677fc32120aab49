// Kind base of the BLOB engines ("BLOB" kind): the kind's registry, its
// creation functions and the BLOB operations every engine offers.
//
// A table with BLOB fields has one BLOB engine. A record stores, per BLOB
// field, the 64-bit BLOB number the engine handed out. Besides ordinary
// BLOBs two kinds of link are kept:
// - a file link names an external file whose content is the BLOB's content
//   (read-only); the name is made absolute against the table's folder and
//   the file is read through the file-system seam, without the buffer
//   manager. Failures of the external file are answered as result codes:
//   15440 opening (9221), 15441 reading (9217), 15442 closing (15363);
// - a table link names another table and a BLOB number in it; the engine
//   stores it and leaves reading it to the caller's link callbacks, whose
//   answer it passes on as its result.
//
// Lengths and offsets are 32-bit on disk: a BLOB never grows beyond
// 2^31 - 1 bytes (15490), and neither is a longer external file answered
// as a file link's length.
//
// Every operation but the class-level ones takes the transaction first;
// the engines keep no per-BLOB state in memory and take no lock.
#pragma once
#include <cstdint>
#include <string>

#include "vxllStreams.h"
#include "vxsrSubEngineBase.h"

// The largest BLOB length and end offset (lengths are 32-bit signed on disk).
constexpr int64_t vxMaxBlobLength = 0x7FFFFFFF;

// Link callbacks of table links: the linked table's name and the linked
// BLOB number (low and high 32 bits); they answer an error code, which the
// engine passes on.
using TvxBlobLinkLengthProc = int32_t (*)(void* data, const std::string& tableName, int32_t* length, uint32_t low,
                                          uint32_t high);
using TvxBlobLinkReadProc = int32_t (*)(void* data, const std::string& tableName, int32_t offset, TvxStream* stream,
                                        int32_t count, uint32_t low, uint32_t high);

class TvxBaseBlobEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseBlobEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseBlobEngine, TvxBaseBlobDescriptor, TvxBaseTransaction*,
                                   const TvxBlockAccessArray&>;
  using TKindException = EvxBaseBlobEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseBlobEngine)
 public:

  // Takes the block access of the descriptor's file number (9986 when the
  // array has none). A transaction means the table is being created.
  TvxBaseBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction*, const TvxBlockAccessArray& accesses);

  // The BLOB descriptor of the table, through CheckBlobDescriptor.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseBlobDescriptor*) {}
  // The class registered under the descriptor's engine name checks it (15503 when none).
  static void CheckBlobDescriptor(TvxBaseBlobDescriptor* descriptor);
  // Null without a BLOB descriptor; the caller owns the engine.
  static TvxBaseBlobEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                           const TvxBlockAccessArray& accesses);
  static TvxBaseBlobEngine* FromDescriptor(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                                           const TvxBlockAccessArray& accesses);

  // ---- BLOB operations ----
  // A new empty BLOB; its number.
  virtual void BlobCreate(TvxBaseTransaction* t, uint64_t& number) = 0;
  // A new table link to BLOB `linked` of `tableName`.
  virtual void BlobTableLinkCreate(TvxBaseTransaction* t, const std::string& tableName, uint64_t& number,
                                   uint64_t linked) = 0;
  // A new file link to `fileName`.
  virtual void BlobLinkCreate(TvxBaseTransaction* t, const std::string& fileName, uint64_t& number) = 0;
  // Frees all storage of the BLOB.
  virtual void BlobDelete(TvxBaseTransaction* t, uint64_t number) = 0;
  // Deletes the BLOB when it is empty and answers true; false otherwise
  // (and always without a transaction).
  virtual bool BlobFree(TvxBaseTransaction* t, uint64_t number) = 0;
  // The length; answers an error code (external file, link callback).
  virtual int32_t BlobGetLength(TvxBaseTransaction* t, int32_t& length, TvxBlobLinkLengthProc callback, void* data,
                                uint64_t number) = 0;
  // True and the stored name for a file link.
  virtual bool BlobGetFileLink(TvxBaseTransaction* t, std::string& fileName, uint64_t number) = 0;
  // True and the stored link for a table link.
  virtual bool BlobGetTableLink(TvxBaseTransaction* t, std::string& tableName, uint64_t& linked,
                                uint64_t number) = 0;
  // Appends up to `count` bytes from `offset` to `stream` (nothing at or
  // beyond the end); answers an error code.
  virtual int32_t BlobRead(TvxBaseTransaction* t, int64_t offset, TvxStream& stream, TvxBlobLinkReadProc callback,
                           void* data, int32_t count, uint64_t number) = 0;
  // Cuts the BLOB to `length` (10029 above its length; 10502 for links).
  virtual void BlobTruncate(TvxBaseTransaction* t, int64_t length, uint64_t number) = 0;
  // Writes `count` bytes at `offset` (9998 beyond the length, 15490 when
  // the end would pass 2^31 - 1, 10502 for links).
  virtual void BlobWrite(TvxBaseTransaction* t, int64_t offset, const void* data, int32_t count,
                         uint64_t number) = 0;
  // A transaction of the table ended (nothing in the base).
  virtual void TransactionEnded(TvxBaseTransaction*) {}

  TvxBlockAccess* GetBlockAccess() const { return access_; }

 protected:
  // The external file's size (0 and the answer a result code of the table above).
  int32_t bbeExternalSize(const std::string& name, int64_t& size);
  // Appends up to `count` bytes of the external file from `offset` to `stream`.
  int32_t bbeExternalRead(const std::string& name, int64_t offset, int32_t count, TvxStream& stream);
  // The end offset o + n in 64 bits; 15490 above 2^31 - 1, 9998 for a negative offset or count.
  int64_t bbeCheckedEnd(int64_t offset, int64_t count, uint64_t number) const;
  // The file name of messages.
  const char* bbeFileName() const;

  TvxBlockAccess* access_;  // not owned
};

void vxsrBlobEngineBaseInit();
void vxsrBlobEngineBaseFini();
