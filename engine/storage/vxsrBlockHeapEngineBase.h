// Kind base of the block heap engines ("BlockHeap" kind): the kind's
// registry and its creation function. A heap engine creates its block heap
// engine; the kind keeps the empty dictionary check of the base.
#pragma once
#include <cstdint>
#include <functional>

#include "vxsrSubEngineBase.h"

class TvxBaseBlockHeapEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseBlockHeapEngine, TvxBaseSubEngine)
 public:
  // Create arguments after the descriptor: the header size of the heap
  // blocks and the usable block size.
  using TClass = TvxSubEngineClass<TvxBaseBlockHeapEngine, TvxBaseBlockHeapDescriptor, int32_t, int32_t>;
  using TKindException = EvxBaseBlockHeapEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseBlockHeapEngine)
 public:

  // Change hook: block, live segments, fragmented bytes, free-area bytes.
  using TvxBlockChangedHook = std::function<void(uint8_t* block, int32_t live, int32_t fragmented, int32_t free)>;

  // `headerSize` H of the owner's block header, `usableSize` U of the file.
  TvxBaseBlockHeapEngine(TvxBaseBlockHeapDescriptor* descriptor, int32_t headerSize, int32_t usableSize)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
        usableSize_(usableSize),
        headerSize_(static_cast<uint16_t>(headerSize)) {}

  static void CheckDescriptor(TvxBaseBlockHeapDescriptor*) {}
  // The class registered under the descriptor's engine name checks it (15503 with "BlockHeap").
  static void CheckBlockHeapDescriptor(TvxBaseBlockHeapDescriptor* descriptor);
  // Null without a descriptor; the caller owns the engine.
  static TvxBaseBlockHeapEngine* FromDescriptor(TvxBaseBlockHeapDescriptor* descriptor, int32_t headerSize,
                                                int32_t usableSize);

  // Calls the change hook (when set).
  virtual void NotifyBlockChanged(uint8_t* block, int32_t live, int32_t fragmented, int32_t free);
  // Lays out an empty block.
  virtual void InitBlock(uint8_t* block) = 0;
  // A new segment of `size` bytes: its data address and number, or null when it does not fit.
  virtual uint8_t* AllocSegment(uint8_t* block, uint16_t size, int32_t& segment) = 0;
  // The segment with a new size: its data address (possibly moved), or null when it does not fit.
  virtual uint8_t* ResizeSegment(uint8_t* block, uint16_t size, int32_t segment) = 0;
  virtual void FreeSegment(uint8_t* block, int32_t segment) = 0;
  // The data address and length of a live segment.
  virtual uint8_t* GetSegment(uint8_t* block, int32_t segment, uint16_t& length) = 0;
  // The next (prior) live segment after (before) `segment`, or null.
  virtual uint8_t* NextSegment(uint8_t* block, int32_t& segment, uint16_t& length) = 0;
  virtual uint8_t* PriorSegment(uint8_t* block, int32_t& segment, uint16_t& length) = 0;
  // Bytes usable for a new item.
  virtual int32_t GetFreeSpace(uint8_t* block) = 0;

  void SetBlockChangedHook(TvxBlockChangedHook hook) { hook_ = std::move(hook); }
  int32_t GetUsableSize() const { return usableSize_; }
  uint16_t GetHeaderSize() const { return headerSize_; }
  // The largest free area of an empty block (32-bit: with 64 KB blocks it
  // does not fit a signed 16-bit value).
  int32_t GetMaxFreeSpace() const { return maxFreeSpace_; }

 protected:
  int32_t usableSize_;
  uint16_t headerSize_;
  int32_t maxFreeSpace_ = 0;
  TvxBlockChangedHook hook_;
};

void vxsrBlockHeapEngineBaseInit();
void vxsrBlockHeapEngineBaseFini();
