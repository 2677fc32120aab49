// The record compression engine "Smart".
#include "vxseRecordCompressionEngineSmart.h"

#include <cstring>

namespace {

TvxFieldsDescriptor* FieldsOf(TvxBaseRecordCompressionDescriptor* descriptor) {
  TvxFieldsDescriptor* fields = descriptor ? descriptor->Related<TvxFieldsDescriptor>() : nullptr;
  if (!fields)
    throw EvxSmartRecordCompressionEngineException::CreateCodeMsg(
        vxec::InvalidParameter, "The Smart record compression needs the fields of its table");
  return fields;
}

size_t BitmapBytes(const TvxFieldsDescriptor& fields) { return (static_cast<size_t>(fields.Count()) + 7) / 8; }

}  // namespace

TvxSmartRecordCompressionEngine::TvxSmartRecordCompressionEngine(TvxBaseRecordCompressionDescriptor* descriptor)
    : TvxBaseRecordCompressionEngine(descriptor), fields_(FieldsOf(descriptor)) {}

void TvxSmartRecordCompressionEngine::rcCorrupt() const {
  throw EvxSmartRecordCompressionEngineException::CreateCodeMsg(vxec::CorruptBlock,
                                                                "A compressed record is damaged");
}

uint16_t TvxSmartRecordCompressionEngine::Compress(const uint8_t* record, uint8_t* out) {
  const size_t bitmap = BitmapBytes(*fields_);
  const uint8_t* nulls = record + fields_->GetNullBitmapOffset();
  std::memcpy(out, nulls, bitmap);
  size_t pos = bitmap;
  for (int i = 0; i < fields_->Count(); ++i) {
    if (nulls[i / 8] & (1u << (i % 8))) continue;
    const TvxFieldDescriptor* f = fields_->GetField(i);
    const uint8_t* data = record + f->GetOffset();
    const size_t size = static_cast<size_t>(f->GetLength());
    if (size == 0) continue;
    switch (f->GetFieldType()) {
      case vxtShortString: {
        // C1: a length byte beyond the field is cut to what it holds.
        const size_t length = std::min<size_t>(data[0], size - 1);
        out[pos] = static_cast<uint8_t>(length);
        std::memcpy(out + pos + 1, data + 1, length);
        pos += 1 + length;
        break;
      }
      case vxtNullString: {
        const size_t limit = size - 1;
        const void* zero = std::memchr(data, 0, limit);
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : limit;
        std::memcpy(out + pos, data, length);
        out[pos + length] = 0;
        pos += length + 1;
        break;
      }
      case vxtWideString: {
        const size_t limit = size / 2 > 0 ? size / 2 - 1 : 0;
        size_t units = 0;
        while (units < limit && (data[2 * units] | data[2 * units + 1])) ++units;
        std::memcpy(out + pos, data, 2 * units);
        out[pos + 2 * units] = out[pos + 2 * units + 1] = 0;
        pos += 2 * units + 2;
        break;
      }
      default:
        std::memcpy(out + pos, data, size);
        pos += size;
        break;
    }
  }
  // Beyond what the length can say the record is stored as it is.
  return pos > UINT16_MAX ? 0 : static_cast<uint16_t>(pos);
}

void TvxSmartRecordCompressionEngine::Decompress(const uint8_t* data, uint32_t length, uint8_t* record) {
  fields_->InitRecord(record);
  const size_t bitmap = BitmapBytes(*fields_);
  const size_t end = length;
  if (end < bitmap) rcCorrupt();
  uint8_t* nulls = record + fields_->GetNullBitmapOffset();
  std::memcpy(nulls, data, bitmap);
  size_t pos = bitmap;
  for (int i = 0; i < fields_->Count(); ++i) {
    if (nulls[i / 8] & (1u << (i % 8))) continue;
    const TvxFieldDescriptor* f = fields_->GetField(i);
    uint8_t* field = record + f->GetOffset();
    const size_t size = static_cast<size_t>(f->GetLength());
    if (size == 0) continue;
    const size_t left = end - pos;
    switch (f->GetFieldType()) {
      case vxtShortString: {
        if (left < 1) rcCorrupt();
        const size_t n = data[pos];
        if (n > size - 1 || left < 1 + n) rcCorrupt();  // C2
        std::memcpy(field, data + pos, 1 + n);
        pos += 1 + n;
        break;
      }
      case vxtNullString: {
        const void* zero = std::memchr(data + pos, 0, std::min(left, size));
        if (!zero) rcCorrupt();
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data + pos));
        std::memcpy(field, data + pos, n);
        pos += n + 1;
        break;
      }
      case vxtWideString: {
        const size_t limit = std::min(left / 2, size / 2);
        size_t units = 0;
        while (units < limit && (data[pos + 2 * units] | data[pos + 2 * units + 1])) ++units;
        if (units >= limit) rcCorrupt();
        std::memcpy(field, data + pos, 2 * units);
        pos += 2 * units + 2;
        break;
      }
      default:
        if (left < size) rcCorrupt();
        std::memcpy(field, data + pos, size);
        pos += size;
        break;
    }
  }
  if (pos != end) rcCorrupt();
}

void vxseRecordCompressionEngineSmartInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordCompressionEngine>(
      TvxBaseRecordCompressionEngine::TClass::Of<TvxSmartRecordCompressionEngine>(), "Smart");
}

void vxseRecordCompressionEngineSmartFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseRecordCompressionEngine>(
      TvxBaseRecordCompressionEngine::TClass::Of<TvxSmartRecordCompressionEngine>());
}
