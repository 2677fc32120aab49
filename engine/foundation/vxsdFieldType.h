// The field types of the engine.
//
// The enumeration lives in the foundation because the value conversions
// (native values, BCD, variants) already work per field type; everything
// else attached to a type (names, stored lengths, normalisation, SQL names,
// the type tables) is kept by the dictionary layer's vxsdConst.
//
// The ordinal is stored as one byte and indexes every per-type table; the
// enumerator names are part of the stored data dictionary format.
#pragma once
#include <cstdint>

enum TvxFieldType : uint8_t {
  vxtBoolean = 0,
  vxtChar = 1,
  vxtWideChar = 2,
  vxtByte = 3,
  vxtWord16 = 4,
  vxtWord32 = 5,
  vxtInt8 = 6,
  vxtInt16 = 7,
  vxtInt32 = 8,
  vxtInt64 = 9,
  vxtAutoInc = 10,
  vxtSingle = 11,
  vxtDouble = 12,
  vxtExtended = 13,
  vxtCurrency = 14,
  vxtDate = 15,
  vxtTime = 16,
  vxtDateTime = 17,
  vxtInterval = 18,
  vxtBlob = 19,
  vxtBlobMemo = 20,
  vxtBlobGraphic = 21,
  vxtByteArray = 22,
  vxtShortString = 23,
  vxtNullString = 24,
  vxtWideString = 25,
  vxtRecRev = 26,
  vxtGuid = 27,
  vxtBCD = 28,
  vxtBlobWideMemo = 29,
  vxtFmtBCD = 30,
};

// Number of field types (the size of every per-type table).
constexpr int vxFieldTypeCount = 31;
