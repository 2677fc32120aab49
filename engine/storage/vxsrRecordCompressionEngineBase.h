// Kind base of the record compression engines ("RecordCompression" kind)
// and the "Null" engine, which compresses nothing. Only the variable record
// engine uses a compression engine: the one its heap record descriptor
// names, or "Null" without a compression descriptor. The kind's dictionary
// check does nothing; an unknown name is found when the engine is created.
#pragma once
#include <cstdint>

#include "vxsrSubEngineBase.h"

VX_DECLARE_EXCEPTION(EvxNullRecordCompressionEngineException, EvxBaseRecordCompressionEngineException);

class TvxBaseRecordCompressionEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseRecordCompressionEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseRecordCompressionEngine, TvxBaseRecordCompressionDescriptor>;
  using TKindException = EvxBaseRecordCompressionEngineException;
  VX_SUB_ENGINE_KIND(TvxBaseRecordCompressionEngine)
 public:
  // Keeps the descriptor (not owned; may be null).
  explicit TvxBaseRecordCompressionEngine(TvxBaseRecordCompressionDescriptor* descriptor)
      : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
        descriptor_(descriptor) {}

  static void CheckDescriptor(TvxBaseRecordCompressionDescriptor*) {}
  // The class registered under the descriptor's engine name checks it;
  // nothing for null; 15503 with "RecordCompression" for an unknown name.
  static void CheckRecordCompressionDescriptor(TvxBaseRecordCompressionDescriptor* descriptor);
  // Without a descriptor a new "Null" engine, made without descriptor. The
  // caller owns the engine.
  static TvxBaseRecordCompressionEngine* FromDescriptor(TvxBaseRecordCompressionDescriptor* descriptor);

  // Writes the compressed form of `record` into `out` (room for at least
  // the record length) and answers its length; 0: the record is stored
  // uncompressed.
  virtual uint16_t Compress(const uint8_t* record, uint8_t* out) = 0;
  // Fills `record` from `length` compressed bytes at `data`.
  virtual void Decompress(const uint8_t* data, uint32_t length, uint8_t* record) = 0;

  TvxBaseRecordCompressionDescriptor* GetDescriptor() const { return descriptor_; }

 private:
  TvxBaseRecordCompressionDescriptor* descriptor_;  // not owned
};

// "Null": Compress answers 0 and writes nothing; Decompress raises 12289.
class TvxNullRecordCompressionEngine : public TvxBaseRecordCompressionEngine {
  VX_CLASS_INFO(TvxNullRecordCompressionEngine, TvxBaseRecordCompressionEngine)
 public:
  using TvxBaseRecordCompressionEngine::TvxBaseRecordCompressionEngine;
  uint16_t Compress(const uint8_t*, uint8_t*) override { return 0; }
  void Decompress(const uint8_t* data, uint32_t length, uint8_t* record) override;
};

// Start-up adds the kind to the global list and registers "Null".
void vxsrRecordCompressionEngineBaseInit();
void vxsrRecordCompressionEngineBaseFini();
