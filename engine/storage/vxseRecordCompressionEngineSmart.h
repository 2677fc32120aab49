// The record compression engine "Smart".
//
// Format, for a table of n fields in the order of its fields descriptor:
//   the first (n + 7) div 8 bytes of the record's null bitmap (bit i set:
//   field i is null), then for each field whose bit is clear:
//     short string  1 + L   the length byte L and the L characters
//     null string   L + 1   the characters before the first zero byte, a zero byte
//     wide string   2L + 2  the UTF-16 units before the first zero unit, a zero unit
//     other types   s       the field's s bytes as stored in the record
// No header, no length prefix, no padding.
//
// Invariants:
//  C1. Both directions stay inside their buffers: string scans stop at the
//      field's size (a string without terminator within its field is
//      stored cut to the longest value the field can hold terminated);
//      every read is checked against the stored length and every write
//      against the field's size.
//  C2. A stored item that does not fit (a length beyond the field or the
//      data, a missing terminator, a short or overlong encoding) raises
//      8962 with EvxSmartRecordCompressionEngineException; the record buffer
//      is never written outside the fields' areas.
//  C3. Well-formed records encode byte for byte as the format says, and
//      decode to the record with every byte after a string's terminator 0.
#pragma once
#include <cstdint>

#include "vxsrRecordCompressionEngineBase.h"

VX_DECLARE_EXCEPTION(EvxSmartRecordCompressionEngineException, EvxBaseRecordCompressionEngineException);

class TvxSmartRecordCompressionEngine : public TvxBaseRecordCompressionEngine {
  VX_CLASS_INFO(TvxSmartRecordCompressionEngine, TvxBaseRecordCompressionEngine)
 public:
  // Finds the table's fields descriptor from the descriptor (9986 when none).
  explicit TvxSmartRecordCompressionEngine(TvxBaseRecordCompressionDescriptor* descriptor);

  uint16_t Compress(const uint8_t* record, uint8_t* out) override;
  void Decompress(const uint8_t* data, uint32_t length, uint8_t* record) override;

  TvxFieldsDescriptor* GetFields() const { return fields_; }

 private:
  [[noreturn]] void rcCorrupt() const;
  TvxFieldsDescriptor* fields_;  // not owned
};

void vxseRecordCompressionEngineSmartInit();
void vxseRecordCompressionEngineSmartFini();
