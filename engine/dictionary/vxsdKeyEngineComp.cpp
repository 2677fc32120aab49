// Composite key engines: keys made of key fields.
#include "vxsdKeyEngineComp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vxllBytes.h"
#include "vxsdInternal.h"

namespace {

TvxCompKeyDescriptor* CompDescriptor(TvxBaseKeyDescriptor* descriptor) {
  if (!descriptor || !descriptor->InheritsFrom(TvxCompKeyDescriptor::ClassInfo()))
    throw EvxBaseKeyEngineException::CreateCode(vxec::UnsupportedDescriptor);
  return static_cast<TvxCompKeyDescriptor*>(descriptor);
}

inline bool BitSet(const void* bytes, int32_t bit) {
  return (static_cast<const uint8_t*>(bytes)[bit >> 3] >> (bit & 7)) & 1;
}

}  // namespace

TvxCompKeyEngine::TvxCompKeyEngine(TvxBaseKeyDescriptor* descriptor) : TvxCompKeyEngine(descriptor, true) {}

TvxCompKeyEngine::TvxCompKeyEngine(TvxBaseKeyDescriptor* descriptor, bool withBitmap)
    : TvxBaseKeyEngine(CompDescriptor(descriptor), CompDescriptor(descriptor)->KeyLength()), withBitmap_(withBitmap) {
  TvxCompKeyDescriptor* key = CompDescriptor(descriptor);
  fieldsDescriptor_ = key->Related<TvxFieldsDescriptor>();
  if (fieldsDescriptor_) nullBitmapOffset_ = fieldsDescriptor_->GetNullBitmapOffset();
  const int32_t n = key->KeyFieldCount();
  bitmapBytes_ = (n + 7) / 8;
  nullBits_.assign(static_cast<size_t>(bitmapBytes_), 0);
  for (int32_t i = 0; i < n; ++i) nullBits_[static_cast<size_t>(i >> 3)] |= static_cast<uint8_t>(1u << (i & 7));
  int32_t offset = withBitmap ? bitmapBytes_ : 0;
  fields_.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    TvxKeyFieldDescriptor* kf = key->GetKeyField(i);
    std::unique_ptr<TvxCompositeKeyFieldEngine> engine(TvxCompositeKeyFieldEngine::CreateFor(kf));
    int8_t nullOrder = engine->GetNullsLast() ? -1 : 1;
    int32_t length = engine->GetKeyFieldLength();
    // Names: the field's, or the field's and the engine's; the first wins.
    std::string name = kf->GetField() ? kf->GetField()->GetName() : std::string();
    if (!kf->GetKeyFieldEngine().empty()) name += "_" + kf->GetKeyFieldEngine();
    auto at = std::lower_bound(names_.begin(), names_.end(), name, [](const auto& entry, const std::string& n2) {
      return vxsd::CompareText(entry.first, n2) < 0;
    });
    if (at == names_.end() || !vxsd::SameText(at->first, name)) names_.insert(at, {name, i});
    fields_.push_back(TvxKeyFieldSlot{std::move(engine), offset, nullOrder});
    offset += length;
  }
  // The layout must be the one the descriptor's key length stands for.
  if (offset != GetKeyLength()) throw EvxBaseKeyEngineException::CreateCode(vxec::UnsupportedDescriptor);
  buildsFill_ = std::all_of(fields_.begin(), fields_.end(),
                            [](const TvxKeyFieldSlot& f) { return f.Engine->GetBuildFillsKeyField(); });
}

TvxCompKeyEngine::~TvxCompKeyEngine() = default;

void TvxCompKeyEngine::CheckDescriptor(TvxBaseKeyDescriptor* descriptor) {
  TvxCompKeyDescriptor* key = CompDescriptor(descriptor);
  for (int i = 0; i < key->KeyFieldCount(); ++i) TvxCompositeKeyFieldEngine::CheckKeyFieldFor(key->GetKeyField(i));
}

// ---- layout ---------------------------------------------------------------------------------------
void TvxCompKeyEngine::InitKey(void* key) {
  std::memset(key, 0, static_cast<size_t>(GetKeyLength()));
  if (withBitmap_) std::memset(key, 0xFF, static_cast<size_t>(bitmapBytes_));
}

bool TvxCompKeyEngine::ckeKeyNull(const void* key, int32_t i) const { return withBitmap_ && BitSet(key, i); }

bool TvxCompKeyEngine::ckeRecordNull(const void* record, int32_t i) const {
  return BitSet(static_cast<const uint8_t*>(record) + nullBitmapOffset_,
                fields_[static_cast<size_t>(i)].Engine->GetFieldNumber());
}

bool TvxCompKeyEngine::HasNullField(const void* key) { return AnyKeyFieldNull(key); }

int32_t TvxCompKeyEngine::BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) {
  (void)refNr;
  if (!record || !key) return vxec::InvalidParameter;
  if (!ignoreFilter && kebFilterRejects(record)) return 1;
  auto* k = static_cast<uint8_t*>(key);
  // The key comes out as InitKey and the builds over it would leave it:
  // where every build fills its key field, only the bitmap and the bytes no
  // build writes (a null field's, the fields after a rejection) are set.
  if (!buildsFill_)
    InitKey(key);
  else if (withBitmap_)
    std::memset(k, 0xFF, static_cast<size_t>(bitmapBytes_));
  const auto rest = [&](const TvxKeyFieldSlot& from) {
    if (buildsFill_) std::memset(k + from.Offset, 0, static_cast<size_t>(GetKeyLength() - from.Offset));
    return 1;
  };
  const auto* r = static_cast<const uint8_t*>(record);
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
    const TvxCompositeKeyFieldEngine& e = *slot.Engine;
    if (!withBitmap_) {
      // No-null keys: every field is built, nulls are not looked at.
      e.BuildKeyField(r + e.GetFieldOffset(), k + slot.Offset);
      continue;
    }
    if (ckeRecordNull(record, i)) {
      if (e.GetSkipNulls() && !ignoreFilter) return rest(slot);
      if (buildsFill_) std::memset(k + slot.Offset, 0, static_cast<size_t>(e.GetKeyFieldLength()));
      continue;
    }
    if (e.GetSkipNonNulls() && !ignoreFilter) return rest(slot);
    e.BuildKeyField(r + e.GetFieldOffset(), k + slot.Offset);
    k[i >> 3] = static_cast<uint8_t>(k[i >> 3] & ~(1u << (i & 7)));
  }
  return 0;
}

bool TvxCompKeyEngine::KeyRecordReads(std::vector<TvxKeyRecordRead>& reads) const {
  // A key filter may read any field of the record.
  if (GetKeyFilter() || !fieldsDescriptor_) return false;
  for (const TvxKeyFieldSlot& slot : fields_) {
    const TvxCompositeKeyFieldEngine& e = *slot.Engine;
    const TvxClassInfo& cls = e.GetClassInfo();
    if (&cls != &TvxCompositeKeyFieldEngine::ClassInfo() && &cls != &TvxNumbersOnlyCKFE::ClassInfo()) return false;
    if (e.GetFieldOffset() < 0 || e.GetFieldLength() < 0 || e.GetFieldNumber() < 0) return false;
    // (The no-null layout reads no null flag.)
    const int32_t n = e.GetFieldNumber();
    reads.push_back(withBitmap_ ? TvxKeyRecordRead{e.GetFieldOffset(), e.GetFieldLength(), nullBitmapOffset_ + (n >> 3),
                                                   static_cast<uint8_t>(1u << (n & 7))}
                                : TvxKeyRecordRead{e.GetFieldOffset(), e.GetFieldLength(), 0, 0});
  }
  return true;
}

// ---- compares -------------------------------------------------------------------------------------------
void TvxCompKeyEngine::ckeRange(int32_t fieldCount, int32_t partialLength, int32_t& full, int32_t& partial) const {
  const int32_t n = GetKeyFieldCount();
  if (fieldCount < 0) fieldCount = 0;
  partial = -1;
  if (fieldCount == 0) {
    full = partialLength > 0 ? 0 : n;
    if (partialLength > 0 && n > 0) partial = 0;
    return;
  }
  if (partialLength > 0) {
    full = std::min(fieldCount, n - 1);
    partial = full;
  } else {
    full = std::min(fieldCount, n);
  }
}

int8_t TvxCompKeyEngine::ckeCompareKeyField(int32_t i, const uint8_t* key1, const uint8_t* key2,
                                            int32_t partialLength) const {
  const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
  if (withBitmap_) {
    bool null1 = BitSet(key1, i), null2 = BitSet(key2, i);
    if (null1 || null2) {
      if (null1 && null2) return 0;
      return null1 ? static_cast<int8_t>(-slot.NullOrder) : slot.NullOrder;
    }
  }
  const TvxCompositeKeyFieldEngine& e = *slot.Engine;
  const uint8_t* a = key1 + slot.Offset;
  const uint8_t* b = key2 + slot.Offset;
  if (partialLength > 0 && e.HasPartialCompare()) return e.PartialCompareKeys(a, b, partialLength);
  return e.CompareKeys(a, b);
}

int8_t TvxCompKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  if (fieldCount <= 0 && partialLength <= 0) {
    // The whole keys (the searches' usual compare), field by field: as
    // ckeCompareKeyField without a partial length, in the loop.
    const int32_t n = GetKeyFieldCount();
    for (int32_t i = 0; i < n; ++i) {
      const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
      if (withBitmap_) {
        const bool null1 = BitSet(a, i), null2 = BitSet(b, i);
        if (null1 || null2) {
          if (null1 && null2) continue;
          return null1 ? static_cast<int8_t>(-slot.NullOrder) : slot.NullOrder;
        }
      }
      if (int8_t r = slot.Engine->CompareKeys(a + slot.Offset, b + slot.Offset)) return r;
    }
    return 0;
  }
  int32_t full, partial;
  ckeRange(fieldCount, partialLength, full, partial);
  for (int32_t i = 0; i < full; ++i)
    if (int8_t r = ckeCompareKeyField(i, a, b, 0)) return r;
  if (partial >= 0 && partial < GetKeyFieldCount()) return ckeCompareKeyField(partial, a, b, partialLength);
  return 0;
}

int8_t TvxCompKeyEngine::ckeCompareRecordField(int32_t i, const uint8_t* record1, const uint8_t* record2,
                                               int32_t partialLength) const {
  const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
  if (withBitmap_) {
    bool null1 = ckeRecordNull(record1, i), null2 = ckeRecordNull(record2, i);
    if (null1 || null2) {
      if (null1 && null2) return 0;
      return null1 ? static_cast<int8_t>(-slot.NullOrder) : slot.NullOrder;
    }
  }
  const TvxCompositeKeyFieldEngine& e = *slot.Engine;
  const uint8_t* a = record1 + e.GetFieldOffset();
  const uint8_t* b = record2 + e.GetFieldOffset();
  if (partialLength > 0 && e.HasPartialCompare()) return e.PartialCompareRecordFields(a, b, partialLength);
  return e.CompareRecordFields(a, b);
}

int8_t TvxCompKeyEngine::CompareRecords(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2,
                                        int32_t fieldCount, int32_t partialLength) {
  (void)refNr1;
  (void)refNr2;
  const auto* a = static_cast<const uint8_t*>(record1);
  const auto* b = static_cast<const uint8_t*>(record2);
  int32_t full, partial;
  ckeRange(fieldCount, partialLength, full, partial);
  for (int32_t i = 0; i < full; ++i)
    if (int8_t r = ckeCompareRecordField(i, a, b, 0)) return r;
  if (partial >= 0 && partial < GetKeyFieldCount()) return ckeCompareRecordField(partial, a, b, partialLength);
  return 0;
}

// ---- the key probe -----------------------------------------------------------------------------------------
TvxKeyProbe::TShape TvxKeyProbe::Shape(TvxCompKeyEngine* keys) {
  TShape shape;
  if (!keys || keys->GetKeyFieldCount() != 1) return shape;
  shape.Bitmap = keys->GetWithBitmap();
  shape.NullOrder = keys->GetNullOrder(0);
  shape.Offset = keys->GetKeyFieldOffset(0);
  shape.Field = keys->GetKeyFieldEngine(0);
  shape.Sign = shape.Field->GetAscending() ? 1 : -1;
  const int32_t chars = shape.Field->GetNullByteTextChars();
  const int32_t keyLength = keys->GetKeyLength();
  // P1: every group is read inside a key, which must hold eight bytes.
  if (chars <= 0 || keyLength < 8) return shape;
  // P2: group by group, read from a key as a stored key is read, up to the
  // C characters' end (a text's zero may end it sooner).
  const int32_t needed = (chars + 7) / 8;
  shape.Groups = std::min(needed, kByteGroups);
  shape.Ends = needed <= kByteGroups;
  for (int32_t g = 0; g < shape.Groups; ++g) {
    const int32_t from = 8 * g;  // the group's first character
    const int32_t place = shape.Offset + from;
    const int32_t over = std::max(place + 8 - keyLength, 0);
    shape.Load[g] = place - over;
    shape.Shift[g] = static_cast<uint8_t>(8 * over);
    // The group's characters among the C (fewer than 8 - over: the field
    // ends before the key does, so the bytes moved in are never among them).
    const int32_t chars8 = std::min(chars - from, 8);
    shape.Inside[g] = chars8 == 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * chars8));
  }
  return shape;
}

void TvxKeyProbe::Prepare(const TShape& shape, TvxBaseKeyEngine* fallback, const void* key) {
  fallback_ = fallback;
  key_ = static_cast<const uint8_t*>(key);
  field_ = shape.Field;
  if (!field_) return;
  bitmap_ = shape.Bitmap;
  keyNull_ = bitmap_ && (key_[0] & 1) != 0;
  nullOrder_ = shape.NullOrder;
  offset_ = shape.Offset;
  // A null key compares by its bit alone (its field bytes are never read).
  byteGroups_ = 0;
  wideProbe_ = false;
  if (keyNull_) return;
  if (shape.Groups > 0) {
    kpPrepareBytes(shape);
    if (byteGroups_ > 0) return;
  }
  wideProbe_ = field_->PrepareWideProbe(key_ + offset_, wide_);
}

void TvxKeyProbe::kpPrepareBytes(const TShape& shape) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  for (int32_t g = 0; g < shape.Groups; ++g) {
    byteLoad_[g] = shape.Load[g];
    byteShift_[g] = shape.Shift[g];
    const uint64_t w = BigEndian(key_ + shape.Load[g]) << shape.Shift[g];
    const uint64_t inside = shape.Inside[g];
    // The top bit of every zero byte, exact (no carry between the bytes).
    const uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7) & inside;
    uint64_t mask = inside;
    if (zero != 0) {
      // The text's zero decides too; nothing after it.
      const int32_t through = std::countl_zero(zero) / 8 + 1;
      mask = through == 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * through));
    }
    byteMask_[g] = mask;
    byteWord_[g] = w & mask;
    if (zero != 0 || (shape.Ends && g + 1 == shape.Groups)) {
      byteSign_ = shape.Sign;
      byteGroups_ = g + 1;
      return;
    }
  }
}

// ---- Variants and the fields source ----------------------------------------------------------------------
void TvxCompKeyEngine::KeyToVariant(const void* key, int32_t index, TvxVariant& value) {
  const int32_t n = GetKeyFieldCount();
  const auto* k = static_cast<const uint8_t*>(key);
  auto one = [&](int32_t i, TvxVariant& v) {
    if (ckeKeyNull(k, i)) {
      v = TvxVariant::Null();
      return;
    }
    v = TvxVariant();
    const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
    slot.Engine->KeyFieldToVariant(k + slot.Offset, v);
  };
  if (index == -1) {
    if (n == 1) {
      one(0, value);
      return;
    }
    std::vector<TvxVariant> items(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) one(i, items[static_cast<size_t>(i)]);
    value = TvxVariant::VariantArray(std::move(items));
    return;
  }
  if (index < 0 || index >= n) kebIndexOutOfRange(index);
  one(index, value);
}

bool TvxCompKeyEngine::KeyGivesFields() const {
  if (!fieldsDescriptor_) return false;
  for (const TvxKeyFieldSlot& slot : fields_) {
    const TvxCompositeKeyFieldEngine& e = *slot.Engine;
    const TvxFieldType type = e.GetFieldType();
    constexpr TvxFieldTypeSet fixed =
        vxFieldTypeBit(vxtBoolean) | vxFieldTypeBit(vxtByte) | vxFieldTypeBit(vxtWord16) | vxFieldTypeBit(vxtWord32) |
        vxFieldTypeBit(vxtInt8) | vxFieldTypeBit(vxtInt16) | vxFieldTypeBit(vxtInt32) | vxFieldTypeBit(vxtInt64) |
        vxFieldTypeBit(vxtAutoInc) | vxFieldTypeBit(vxtSingle) | vxFieldTypeBit(vxtDouble) |
        vxFieldTypeBit(vxtCurrency) | vxFieldTypeBit(vxtDate) | vxFieldTypeBit(vxtTime) | vxFieldTypeBit(vxtDateTime);
    if (&e.GetClassInfo() != &TvxCompositeKeyFieldEngine::ClassInfo() || !vxFieldTypeInSet(type, fixed) ||
        !e.GetExactValue() ||
        e.GetSkipNulls() || e.GetSkipNonNulls() || e.GetKeyFieldLength() != e.GetFieldLength() ||
        e.GetBuildLength() != e.GetFieldLength())
      return false;
  }
  return true;
}

void TvxCompKeyEngine::KeyToRecord(const void* key, void* record) const {
  const auto* k = static_cast<const uint8_t*>(key);
  auto* r = static_cast<uint8_t*>(record);
  for (int32_t i = 0; i < static_cast<int32_t>(fields_.size()); ++i) {
    const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(i)];
    const TvxCompositeKeyFieldEngine& e = *slot.Engine;
    const bool isNull = ckeKeyNull(k, i);
    fieldsDescriptor_->SetRecordFieldNull(e.GetFieldNumber(), r, isNull);
    if (!isNull) std::memcpy(r + e.GetFieldOffset(), k + slot.Offset, static_cast<size_t>(e.GetFieldLength()));
  }
}

bool TvxCompKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type,
                                    int32_t& size, bool& isNull, const uint8_t*& data) {
  if (!name.empty()) index = FieldIndexByName(name);
  if (index < 0 || index >= GetKeyFieldCount()) return false;
  const TvxKeyFieldSlot& slot = fields_[static_cast<size_t>(index)];
  const TvxCompositeKeyFieldEngine& e = *slot.Engine;
  type = static_cast<TvxFieldType>(e.GetFieldType() & 0x7F);
  size = e.GetUnits();
  isNull = !key || ckeKeyNull(key, index);
  data = isNull ? nullptr : static_cast<const uint8_t*>(key) + slot.Offset;
  if (type == vxtShortString && data) {
    size = data[0];
    data += 1;
  }
  return true;
}

int32_t TvxCompKeyEngine::FieldIndexByName(std::string_view name) {
  auto at = std::lower_bound(names_.begin(), names_.end(), name, [](const auto& entry, std::string_view n2) {
    return vxsd::CompareText(entry.first, n2) < 0;
  });
  return at != names_.end() && vxsd::SameText(at->first, name) ? at->second : -1;
}

IvxFieldTypeInfo* TvxCompKeyEngine::GetFieldTypeInfo(int32_t index) {
  if (index < 0 || index >= GetKeyFieldCount()) return nullptr;
  return fields_[static_cast<size_t>(index)].Engine.get();
}

// ---- order words ----------------------------------------------------------------------------------------------
int32_t vxOrderWordIntegerBytes(TvxFieldType type, bool& isSigned) {
  isSigned = false;
  switch (type) {
    case vxtInt8: isSigned = true; return 1;
    case vxtInt16: isSigned = true; return 2;
    case vxtInt32:
    case vxtDate:
    case vxtTime: isSigned = true; return 4;
    case vxtInt64:
    case vxtCurrency:
    case vxtBCD: isSigned = true; return 8;
    case vxtByte: return 1;
    case vxtWord16: return 2;
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: return 4;
    default: return 0;  // compared otherwise
  }
}

TvxKeyOrderWords::TvxKeyOrderWords(TvxBaseKeyEngine* keys, bool collated) {
  auto* comp = dynamic_cast<TvxCompKeyEngine*>(keys);
  if (!comp) return;
  const bool bitmap = dynamic_cast<TvxNoNullCompKeyEngine*>(comp) == nullptr;
  int32_t used = 0;
  bool whole = true;
  for (int32_t i = 0; i < comp->GetKeyFieldCount() && used < 64; ++i) {
    const TvxCompositeKeyFieldEngine* e = comp->GetKeyFieldEngine(i);
    TField f{};
    f.Engine = e;
    bool exact = true;  // equal field bits mean equal field values
    bool isSigned = false;
    f.Bytes = vxOrderWordIntegerBytes(e->GetFieldType(), isSigned);
    if (f.Bytes > 0) {
      f.Kind = TKind::Number;
    } else if (collated && e->GetCollatedText()) {
      f.Kind = TKind::Collated;  // sort key bytes: only begun
      f.Bytes = 8;
      exact = false;
    } else {
      switch (e->GetFieldType()) {
        case vxtShortString:
        case vxtNullString:
          // A short string may hold zero bytes, which the padding of its
          // prefix cannot tell from its end; a longer text is only begun.
          f.Kind = TKind::Text;
          f.Bytes = std::min(e->GetByteTextChars(), 8);
          exact = e->GetFieldType() == vxtNullString && e->GetByteTextChars() <= 8;
          break;
        case vxtByteArray:  // compared as bytes over the key field's length
          f.Kind = TKind::Raw;
          f.Bytes = std::min(e->GetKeyFieldLength(), 8);
          exact = e->GetKeyFieldLength() <= 8;
          break;
        default: break;  // compared otherwise: the words stop here
      }
    }
    if (f.Bytes == 0) break;
    f.Offset = comp->GetKeyFieldOffset(i);
    f.NullBit = bitmap ? i : -1;
    f.RecordOffset = e->GetFieldOffset();
    f.RecordNullBit = e->GetFieldNumber();
    f.Bits = f.Bytes * 8 + (bitmap ? 1 : 0);
    f.Kept = std::min(f.Bits, 64 - used);
    f.Ascending = e->GetAscending();
    f.NullsFirst = comp->GetNullOrder(i) > 0;
    if (f.Kind == TKind::Number) {
      const int32_t valueBits = f.Bytes * 8;
      const uint64_t mask = valueBits == 64 ? ~uint64_t{0} : (uint64_t{1} << valueBits) - 1;
      f.Flip = (isSigned ? uint64_t{1} << (valueBits - 1) : 0) ^ (f.Ascending ? 0 : mask);
    }
    used += f.Kept;
    f.Shift = 64 - used;
    fields_.push_back(f);
    if (f.Kept < f.Bits || !exact) {
      whole = false;
      break;  // K2: what follows a cut field cannot order the words
    }
  }
  complete_ = whole && !fields_.empty() && static_cast<int32_t>(fields_.size()) == comp->GetKeyFieldCount();
  oneNumber_ = fields_.size() == 1 && fields_.front().Kind == TKind::Number;
  fromRecords_ = complete_ && comp->KeyGivesFields();
  if (fromRecords_) recordNullBitmap_ = comp->GetFieldsDescriptor()->GetNullBitmapOffset();
}

bool TvxKeyOrderWords::OneNumber(TNumberWords& words) const {
  if (!oneNumber_) return false;
  const TField& f = fields_.front();
  words.Offset = f.Offset;
  words.NullBit = f.NullBit;
  words.Bytes = f.Bytes;
  words.Kept = f.Kept;
  words.Shift = f.Shift;
  words.Flip = f.Flip;
  words.NullsFirst = f.NullsFirst;
  return true;
}

uint64_t TvxKeyOrderWords::kowWordOf(const uint8_t* data, bool fromRecord) const {
  uint64_t word = 0;
  const uint8_t* bitmap = fromRecord ? data + recordNullBitmap_ : data;
  for (const TField& f : fields_) {
    const uint8_t* at = data + (fromRecord ? f.RecordOffset : f.Offset);
    const bool isNull = f.NullBit >= 0 && BitSet(bitmap, fromRecord ? f.RecordNullBit : f.NullBit);
    if (f.Kind == TKind::Number) {
      // Sign and direction at once (a descending value is inverted within its bytes).
      word |= kowNumberShare(f, at, isNull);
      continue;
    }
    // The field's value bits, left-aligned in 64 bits.
    const int32_t valueBits = f.Bytes * 8;
    uint64_t value = 0;
    switch (f.Kind) {
      case TKind::Number: break;
      case TKind::Text: value = f.Engine->ByteTextPrefix(at); break;
      case TKind::Collated: value = f.Engine->SortKeyPrefix(at); break;
      case TKind::Raw:
        for (int32_t i = 0; i < f.Bytes; ++i) value |= uint64_t{at[i]} << (56 - 8 * i);
        break;
    }
    if (f.Kind != TKind::Number && !f.Ascending) {
      value = ~value;
      if (valueBits < 64) value &= ~uint64_t{0} << (64 - valueBits);
    }
    // The null rank bit first: set for the later of null and value.
    uint64_t bits = value;
    if (f.NullBit >= 0) {
      const bool rank = isNull != f.NullsFirst;
      bits = (rank ? uint64_t{1} << 63 : 0) | ((isNull ? 0 : value) >> 1);  // a 64-bit value loses its last bit
    }
    // K2: the leading bits that fit.
    word |= (bits >> (64 - f.Kept)) << f.Shift;
  }
  return word;
}

// ---- no-null ------------------------------------------------------------------------------------------------------
TvxNoNullCompKeyEngine::TvxNoNullCompKeyEngine(TvxBaseKeyDescriptor* descriptor) : TvxCompKeyEngine(descriptor, false) {}

void vxsdKeyEngineCompStartup() {
  TvxBaseKeyEngine::RegisterKeyEngine<TvxCompKeyEngine>();
  TvxBaseKeyEngine::RegisterKeyEngine<TvxNoNullCompKeyEngine>();
}

void vxsdKeyEngineCompShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxNoNullCompKeyEngine>();
  TvxBaseRegisterableEngine::UnregisterEngine<TvxCompKeyEngine>();
}
