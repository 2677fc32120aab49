// Kind base of the heap engines ("Heap" kind) and the heap header handler.
// A BLOB or record engine creates its heap engine with a header handler of
// its own, through which the heap keeps its first map block in the owner's
// header section and tells the owner about data blocks it creates and
// releases. The kind keeps the empty dictionary check of the base.
//
// A heap reference is block << 32 | segment (segments from 1); 0 is none.
#pragma once
#include <cstdint>
#include <memory>

#include "vxsrBlockHeapEngineBase.h"
#include "vxsrSubEngineBase.h"

class TvxBlockAccess;
class TvxBaseFileHeaderAccess;
class TvxBaseHeapEngine;
class TvxReleaseHandle;

class TvxHeapHeaderHandler : public TvxObject {
  VX_CLASS_INFO(TvxHeapHeaderHandler, TvxObject)
 public:
  TvxHeapHeaderHandler() = default;
  TvxHeapHeaderHandler(const TvxHeapHeaderHandler&) = delete;
  TvxHeapHeaderHandler& operator=(const TvxHeapHeaderHandler&) = delete;

  virtual void DataBlockAdded(TvxBaseTransaction*, TvxBaseFileHeaderAccess&, uint32_t) {}
  virtual void DataBlockRemoved(TvxBaseTransaction*, TvxBaseFileHeaderAccess&, uint32_t) {}
  // Bytes of a heap data block before the block heap's area (common header and the owner's).
  virtual int32_t HeaderSize() { return 16; }
  virtual uint32_t GetFirstMapBlock(TvxBaseFileHeaderAccess& header) = 0;
  virtual void SetFirstMapBlock(TvxBaseFileHeaderAccess& header, uint32_t block) = 0;

  TvxBaseHeapEngine* GetHeapEngine() const { return engine_; }
  void SetHeapEngine(TvxBaseHeapEngine* engine) { engine_ = engine; }

 private:
  TvxBaseHeapEngine* engine_ = nullptr;
};

class TvxBaseHeapEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseHeapEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: the block access and the heap
  // header handler of the engine that uses the heap, which the new engine
  // takes over when its construction begins (a heap that could not be
  // allocated leaves it with the caller).
  using TClass = TvxSubEngineClass<TvxBaseHeapEngine, TvxBaseHeapDescriptor, TvxBlockAccess*,
                                   std::unique_ptr<TvxHeapHeaderHandler>&>;
  using TKindException = EvxBaseHeapEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseHeapEngine)
 public:

  // Takes the handler, makes the block heap engine of the descriptor's block
  // heap descriptor (10004 without one) and hooks its change calls.
  TvxBaseHeapEngine(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                    std::unique_ptr<TvxHeapHeaderHandler>& handler);

  // 10004 "A block heap descriptor is required" without a block heap
  // descriptor; otherwise the block heap descriptor is checked.
  static void CheckDescriptor(TvxBaseHeapDescriptor* descriptor);
  // The class registered under the descriptor's engine name checks it (15503 with "Heap").
  static void CheckHeapDescriptor(TvxBaseHeapDescriptor* descriptor);
  // Null without a descriptor; the caller owns the engine. Takes the
  // handler: it goes with the engine, or here when no engine is made.
  static TvxBaseHeapEngine* FromDescriptor(TvxBaseHeapDescriptor* descriptor, TvxBlockAccess* access,
                                           TvxHeapHeaderHandler* handler);

  // The block heap's change hook.
  virtual void BlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free) = 0;
  void DataBlockAdded(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& h, uint32_t b) { handler_->DataBlockAdded(t, h, b); }
  void DataBlockRemoved(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& h, uint32_t b) {
    handler_->DataBlockRemoved(t, h, b);
  }
  uint32_t GetFirstMapBlock(TvxBaseFileHeaderAccess& h) { return handler_->GetFirstMapBlock(h); }
  void SetFirstMapBlock(TvxBaseFileHeaderAccess& h, uint32_t b) { handler_->SetFirstMapBlock(h, b); }

  // Parts: pointers (null: bytes not copied) with their lengths, indices 0..last.
  // The reference, 0 when the item is empty or larger than an empty block holds.
  virtual uint64_t HeapInsert(TvxBaseTransaction* t, const uint8_t* const* parts, int32_t last,
                              const uint16_t* lengths) = 0;
  virtual uint64_t HeapInsertPartial(TvxBaseTransaction* t, const uint8_t* const* parts, bool exact, int32_t unit,
                                     int32_t base, int32_t& size, int32_t minimum, int32_t last,
                                     const uint32_t* lengths) = 0;
  // The item in `block` (held for write), segment `segment`, replaced.
  virtual uint64_t HeapReplacePartial(TvxBaseTransaction* t, uint8_t* block, bool exact, int32_t unit, int32_t base,
                                      int32_t& size, int32_t minimum, int32_t last, const uint32_t* lengths,
                                      const uint8_t* const* parts, int32_t segment) = 0;
  // The item's data address; `image` the data block held through `release`.
  virtual uint8_t* HeapGet(TvxBaseTransaction* t, bool forWrite, TvxReleaseHandle& release, uint8_t*& image,
                           uint16_t& length, int32_t segment, uint32_t block) = 0;
  // As HeapGet for reading an item whose bytes the caller copies out once
  // (a BLOB's data): its block's image need not stay cached afterwards.
  virtual uint8_t* HeapGetOnce(TvxBaseTransaction* t, TvxReleaseHandle& release, uint8_t*& image, uint16_t& length,
                               int32_t segment, uint32_t block) {
    return HeapGet(t, false, release, image, length, segment, block);
  }
  virtual uint8_t* GetDataBlock(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite) = 0;
  virtual void TransactionEnded(TvxBaseTransaction* t) = 0;
  static const char* DataBlockSignature() { return "VXHD"; }

  TvxBaseBlockHeapEngine* GetBlockHeap() const { return blockHeap_.get(); }
  TvxBlockAccess* GetBlockAccess() const { return access_; }
  TvxHeapHeaderHandler* GetHeaderHandler() const { return handler_.get(); }

 protected:
  std::unique_ptr<TvxHeapHeaderHandler> handler_;
  std::unique_ptr<TvxBaseBlockHeapEngine> blockHeap_;
  TvxBlockAccess* access_;  // not owned
};

void vxsrHeapEngineBaseInit();
void vxsrHeapEngineBaseFini();
