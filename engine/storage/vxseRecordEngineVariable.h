// The variable record engine "Variable": each record is one heap item
// (vxseHeapEngineCached), compressed by the table's record compression
// engine when it compresses, else the plain record bytes. A record that
// outgrows its heap block moves; its reference stays valid through a
// 9-byte forwarding item.
//
// Header section (24 bytes, little-endian): 0 record count | 4 first heap
// data block | 8 last heap data block | 12 first map block | 16 unused (8).
// Heap data blocks have a 24-byte header: 16 next data block, 20 previous.
// Record item (at least 10 bytes; a forwarder is 9):
//   0 flags: 1 moved body, 2 stored uncompressed, 4 forwarder, 8 padded |
//   1 forwarder: heap reference of the moved body (u64, low half first);
//     uncompressed: the R record bytes (R < 9: then 9 - R padding bytes);
//     compressed: the compressed bytes (C < 9: filler up to 9 bytes whose
//     last byte is 9 - C).
//
// Invariants:
//  V1. A record that cannot fit an empty heap block is refused at
//      CheckDescriptor and Create (an empty record block holds U - 40 bytes:
//      U >= R + 41); an insert or move whose heap insert answers 0 raises
//      15495 (reference 0 is never handed out as a record).
//  V2. A reference to a moved body is refused with 15412 by get, delete and
//      modify; a forwarder is followed at most once and must lead to a moved
//      body that is not itself a forwarder (15412 otherwise).
//  V3. Items are checked on decode: the item length against the flags, the
//      padding byte (1..8 and shorter than the item); a bad item raises 8962.
//  V4. The record count never wraps (9479 "Table is full.").
//  V5. All changes go through the caller's transaction; walks stop after as
//      many blocks as the file holds.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxsrHeapEngineBase.h"
#include "vxsrRecordCompressionEngineBase.h"
#include "vxsrRecordEngineBase.h"

VX_DECLARE_EXCEPTION(EvxVariableRecordEngineException, EvxBaseRecordEngineException);

class TvxVariableRecordEngine;

class TvxVariableRecordHeapHeaderHandler : public TvxHeapHeaderHandler {
  VX_CLASS_INFO(TvxVariableRecordHeapHeaderHandler, TvxHeapHeaderHandler)
 public:
  explicit TvxVariableRecordHeapHeaderHandler(TvxVariableRecordEngine* owner);
  void DataBlockAdded(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header, uint32_t block) override;
  void DataBlockRemoved(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header, uint32_t block) override;
  int32_t HeaderSize() override { return 24; }
  uint32_t GetFirstMapBlock(TvxBaseFileHeaderAccess& header) override;
  void SetFirstMapBlock(TvxBaseFileHeaderAccess& header, uint32_t block) override;

 private:
  TvxVariableRecordEngine* owner_;
};

class TvxVariableRecordEngine : public TvxBaseRecordEngine {
  VX_CLASS_INFO(TvxVariableRecordEngine, TvxBaseRecordEngine)
  friend class TvxVariableRecordHeapHeaderHandler;

 public:
  TvxVariableRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                          const TvxBlockAccessArray& accesses);
  ~TvxVariableRecordEngine() override;

  static void CheckDescriptor(TvxBaseRecordDescriptor* descriptor);

  void RecordInsert(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) override;
  void RecordDelete(TvxBaseTransaction* t, uint64_t ref) override;
  void RecordGetNext(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) override;
  void RecordGetPrior(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) override;
  void RecordGet(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref) override;
  void RecordModify(TvxBaseTransaction* t, const uint8_t* record, uint8_t* oldRecord, uint64_t ref) override;
  void GetRecordCount(TvxBaseTransaction* t, uint32_t& count) override;
  void ScanForward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                   TvxRecordScanCallback callback, void* data, uint8_t** recordVar) override;
  void ScanBackward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter, intptr_t user,
                    TvxRecordScanCallback callback, void* data, uint8_t** recordVar) override;
  int32_t RecNoGet(TvxBaseTransaction* t, TvxBaseFilterEngine* filter, bool fromEnd, uint32_t& position,
                   uint64_t ref) override;
  int32_t RecNoSet(TvxBaseTransaction* t, uint32_t position, bool fromEnd, TvxBaseFilterEngine* filter,
                   uint64_t& ref) override;
  uint8_t ScanBlock(const uint8_t* image, uint32_t block, intptr_t user, TvxRecordScanCallback callback, void* data,
                    uint8_t** recordVar) override;
  uint8_t RecordProcess(TvxBaseTransaction* t, uint8_t** recordVar, TvxBaseFilterEngine* filter, intptr_t user,
                        TvxRecordScanCallback callback, void* data, uint64_t ref) override;
  // 12289 "Capability not supported.".
  void Iterate(TvxBaseTransaction* t, TvxRecordIterateCallback callback, void* data) override;
  void TransactionEnded(TvxBaseTransaction* t) override;

  static const TvxClassInfo& HeaderHandlerClass() { return TvxVariableRecordHeapHeaderHandler::ClassInfo(); }
  TvxHeapHeaderHandler* CreateHeaderHandler() { return new TvxVariableRecordHeapHeaderHandler(this); }

  TvxBaseHeapEngine* GetHeap() const { return heap_.get(); }
  uint16_t GetSectionOffset() const { return section_; }

  // Item flags.
  static constexpr uint8_t kMoved = 1, kUncompressed = 2, kForwarder = 4, kPadded = 8;

 private:
  // The encoded item of `record` in item_ (flags included); its length.
  uint16_t vrEncode(const uint8_t* record);
  // Decodes a record item (not a forwarder) into `buffer` (V3).
  void vrDecode(const uint8_t* item, uint16_t length, uint8_t* buffer);
  // The heap reference a forwarder at `item` names (V2).
  uint64_t vrForwardTarget(const uint8_t* item, uint16_t length);
  // Decodes the record whose head item is given, following a forwarder.
  void vrDecodeHead(TvxBaseTransaction* t, const uint8_t* item, uint16_t length, uint8_t* buffer,
                    uint64_t* bodyRef = nullptr);
  // Frees the moved body `ref` (checked to be one).
  void vrFreeBody(TvxBaseTransaction* t, uint64_t ref);
  void vrAddCount(TvxBaseTransaction* t, int32_t delta);
  [[noreturn]] void vrInvalidRef() const;
  [[noreturn]] void vrCorrupt() const;
  // Walks the head items from `current` (0: the start) in a direction;
  // `visit(ref, item, length)` answers true to stop. Answers whether it stopped.
  template <class F>
  bool vrWalk(TvxBaseTransaction* t, bool forward, uint64_t current, F&& visit);

  uint16_t section_ = 0;
  std::unique_ptr<TvxBaseHeapEngine> heap_;
  std::unique_ptr<TvxBaseRecordCompressionEngine> compression_;
  std::vector<uint8_t> compressed_;
  std::vector<uint8_t> item_;
};

void vxseRecordEngineVariableInit();
void vxseRecordEngineVariableFini();
