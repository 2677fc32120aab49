// Native comparers of two fields of the current records, byte-wise.
#include "vxsqlNativeComparers.h"

#include <cstring>

#include "vxllBytes.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsdNativeVariantConverter.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxiesField.h"
#include "vxsqlProxiesTable.h"

namespace {

// Byte length of the field in its owner's record layout.
int32_t ncLength(TvxSqlFieldProxy* field) {
  TvxFieldsDescriptor* layout = field->GetOwner()->GetFieldsDescriptor();
  return layout != nullptr ? layout->GetField(field->GetFieldNumber())->GetLength() : 0;
}

}  // namespace

const uint8_t* TvxSqlNativeComparer::ncData(TvxSqlFieldProxy* field) {
  if (field->IsNull()) return nullptr;
  TvxSqlTableProxy* owner = field->GetOwner();
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (!owner->GetFieldsDescriptor()->GetFieldDataPtr(field->GetFieldNumber(), owner->GetRecordBuffer(), data, length,
                                                     type))
    return nullptr;
  return data;
}

uint8_t TvxSqlNativeComparer::Compare() {
  const uint8_t* l = ncData(Left);
  if (l == nullptr) return vxncNull;
  const uint8_t* r = ncData(Right);
  if (r == nullptr) return vxncNull;
  if (SameBytesOnly) {
    // An empty text is left to the values' compare, as every unequal pair.
    const bool empty = Left->sfpGetRealType() == vxtWideString ? (l[0] | l[1]) == 0
                       : Left->sfpGetRealType() == vxtShortString ? l[0] == 0
                                                                   : l[0] == 0;
    return !empty && ncEqual(l, r) ? vxncEqual : vxncUndecided;
  }
  return ncEqual(l, r) ? vxncEqual : vxncNotEqual;
}

bool TvxSqlBooleanComparer::ncEqual(const uint8_t* l, const uint8_t* r) { return *l == *r || (*l & *r) != 0; }
bool TvxSqlCharComparer::ncEqual(const uint8_t* l, const uint8_t* r) { return *l == *r; }
bool TvxSqlWideCharComparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 2) == 0; }
bool TvxSqlByteComparer::ncEqual(const uint8_t* l, const uint8_t* r) { return *l == *r; }
bool TvxSqlInt8Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return *l == *r; }
bool TvxSqlWord16Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 2) == 0; }
bool TvxSqlInt16Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 2) == 0; }
bool TvxSqlWord32Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 4) == 0; }
bool TvxSqlInt32Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 4) == 0; }
bool TvxSqlInt64Comparer::ncEqual(const uint8_t* l, const uint8_t* r) { return std::memcmp(l, r, 8) == 0; }

bool TvxSqlShortStringComparer::ncEqual(const uint8_t* l, const uint8_t* r) {
  // The length byte of the left value and that many bytes, never beyond the
  // field (both fields have the same length).
  const int32_t field = ncLength(Left);
  int32_t n = 1 + l[0];
  if (n > field) n = field;
  return std::memcmp(l, r, static_cast<size_t>(n)) == 0;
}

bool TvxSqlNullStringComparer::ncEqual(const uint8_t* l, const uint8_t* r) {
  const int32_t field = ncLength(Left);
  for (int32_t i = 0; i < field; ++i) {
    if (l[i] != r[i]) return false;
    if (l[i] == 0) return true;
  }
  return true;
}

bool TvxSqlWideStringComparer::ncEqual(const uint8_t* l, const uint8_t* r) {
  const int32_t units = ncLength(Left) / 2;
  const int32_t rightUnits = ncLength(Right) / 2;
  const int32_t n = units < rightUnits ? units : rightUnits;
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t a = static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
    const uint16_t b = static_cast<uint16_t>(r[2 * i] | (r[2 * i + 1] << 8));
    if (a != b) return false;
    if (a == 0) return true;
  }
  // One side ran to the end of its field: equal only when the other ends there too.
  if (units == rightUnits) return true;
  const uint8_t* longer = units < rightUnits ? r : l;
  return longer[2 * n] == 0 && longer[2 * n + 1] == 0;
}

std::unique_ptr<TvxSqlNativeComparer> CreateNativeComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right) {
  if (left == nullptr || right == nullptr) return nullptr;
  switch (left->sfpGetRealType()) {
    case vxtBoolean: return std::make_unique<TvxSqlBooleanComparer>(left, right);
    case vxtChar: return std::make_unique<TvxSqlCharComparer>(left, right);
    case vxtWideChar: return std::make_unique<TvxSqlWideCharComparer>(left, right);
    case vxtByte: return std::make_unique<TvxSqlByteComparer>(left, right);
    case vxtInt8: return std::make_unique<TvxSqlInt8Comparer>(left, right);
    case vxtWord16: return std::make_unique<TvxSqlWord16Comparer>(left, right);
    case vxtInt16: return std::make_unique<TvxSqlInt16Comparer>(left, right);
    case vxtWord32:
    case vxtAutoInc: return std::make_unique<TvxSqlWord32Comparer>(left, right);
    case vxtInt32: return std::make_unique<TvxSqlInt32Comparer>(left, right);
    case vxtInt64: return std::make_unique<TvxSqlInt64Comparer>(left, right);
    case vxtShortString:
      if (ncLength(left) != ncLength(right)) return nullptr;
      return std::make_unique<TvxSqlShortStringComparer>(left, right);
    case vxtNullString:
      if (ncLength(left) != ncLength(right)) return nullptr;
      return std::make_unique<TvxSqlNullStringComparer>(left, right);
    case vxtWideString: return std::make_unique<TvxSqlWideStringComparer>(left, right);
    default: return nullptr;
  }
}

std::unique_ptr<TvxSqlNativeComparer> CreateSameBytesComparer(TvxSqlFieldProxy* left, TvxSqlFieldProxy* right) {
  if (left == nullptr || right == nullptr) return nullptr;
  const uint8_t type = left->sfpGetRealType();
  if (type != vxtShortString && type != vxtNullString && type != vxtWideString) return nullptr;
  if (right->sfpGetRealType() != type || ncLength(left) != ncLength(right) || ncLength(left) <= 0) return nullptr;
  // 8-bit bytes stand for the same text only in the same code page.
  if (type != vxtWideString) {
    auto* l = dynamic_cast<TvxSqlTableFieldProxy*>(left);
    auto* r = dynamic_cast<TvxSqlTableFieldProxy*>(right);
    if (l == nullptr || r == nullptr || l->sfpGetCodePage() != r->sfpGetCodePage()) return nullptr;
  }
  std::unique_ptr<TvxSqlNativeComparer> c = CreateNativeComparer(left, right);
  if (c) c->SameBytesOnly = true;
  return c;
}

bool vxSqlConstantComparerServes(uint8_t fieldType) {
  switch (fieldType & 0x7F) {
    case vxtByte:
    case vxtWord16:
    case vxtWord32:
    case vxtInt8:
    case vxtInt16:
    case vxtInt32:
    case vxtAutoInc:
      return true;
    case vxtInt64:
      return !vxInt64VariantsAsDouble;
    default:
      return false;
  }
}

bool vxSqlReadIntegerField(TvxSqlTableFieldProxy* field, int64_t& value, bool& null) {
  const uint8_t type = field->sfpGetFieldType();
  if (!vxSqlConstantComparerServes(type)) return false;
  null = field->IsNull();
  if (null) {
    value = 0;
    return true;
  }
  value = vxSqlIntegerFieldValue(type, field->sfpData());
  return true;
}

int64_t vxSqlIntegerFieldValue(uint8_t fieldType, const uint8_t* b) {
  switch (fieldType & 0x7F) {
    case vxtByte: return b[0];
    case vxtWord16: return vxll::GetU16(b);
    case vxtWord32:
    case vxtAutoInc: return vxll::GetU32(b);
    case vxtInt8: return static_cast<int8_t>(b[0]);
    case vxtInt16: return vxll::GetI16(b);
    case vxtInt32: return vxll::GetI32(b);
    default: return vxll::GetI64(b);
  }
}

uint8_t TvxSqlConstantComparer::Compare(uint8_t relation) const {
  if (Ref != nullptr && Ref->Field != Field) return ccNotHandled;
  int64_t v;
  bool null;
  if (!vxSqlReadIntegerField(Field, v, null)) return ccNotHandled;
  if (null) return ccNull;
  const int64_t l = FieldOnLeft ? v : Value, r = FieldOnLeft ? Value : v;
  bool holds;
  switch (relation) {
    case vxsrEqual: holds = l == r; break;
    case vxsrLessEqual: holds = l <= r; break;
    case vxsrLess: holds = l < r; break;
    case vxsrGreater: holds = l > r; break;
    case vxsrGreaterEqual: holds = l >= r; break;
    case vxsrNotEqual: holds = l != r; break;
    default: return ccNotHandled;
  }
  return holds ? ccTrue : ccFalse;
}
