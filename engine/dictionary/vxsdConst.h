// Field types and the name tables that go with them.
//
// Every column of a table has one of 31 field types. The ordinal of a type
// indexes every per-type table of the engine; the enumerator names are part
// of the stored data dictionary format and are spelled exactly as below.
//
// Invariants:
// 1. The tables here are constants; only the two name-to-type lookup lists
//    are built, once, by the unit's start-up (vxDictionaryStartup) and freed
//    by its end. They are read without a lock afterwards.
// 2. vxCalcFieldLength is the one place where a type's units and decimals are
//    normalised and its stored length computed; a type ordinal above 30
//    leaves everything unchanged and answers length 0.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The enumeration itself (TvxFieldType, vxFieldTypeCount) is in the
// foundation, whose value conversions work per type.
#include "vxsdFieldType.h"

constexpr TvxFieldType vxtLastFieldType = vxtFmtBCD;

// A set of field types as 32 bits, bit i = type ordinal i.
using TvxFieldTypeSet = uint32_t;
constexpr TvxFieldTypeSet vxFieldTypeBit(TvxFieldType t) { return t < 32 ? (TvxFieldTypeSet(1) << t) : 0; }
constexpr bool vxFieldTypeInSet(TvxFieldType t, TvxFieldTypeSet s) { return (s & vxFieldTypeBit(t)) != 0; }
// True for the ordinals 0..30.
constexpr bool vxIsValidFieldType(int ordinal) { return ordinal >= 0 && ordinal < vxFieldTypeCount; }

// BLOB, BLOB Memo, BLOB Graphic, BLOB Wide Memo.
constexpr TvxFieldTypeSet vxBlobFieldTypes = 0x20380000;
// Types that a dictionary of layout version below 3 cannot hold.
constexpr TvxFieldTypeSet vxVersion3FieldTypes =
    (TvxFieldTypeSet(1) << vxtGuid) | (TvxFieldTypeSet(1) << vxtBCD) | (TvxFieldTypeSet(1) << vxtFmtBCD);
// Types whose fields a table may hold at most once.
constexpr TvxFieldTypeSet vxSingletonFieldTypes = (TvxFieldTypeSet(1) << vxtAutoInc) | (TvxFieldTypeSet(1) << vxtRecRev);
constexpr bool vxIsBlobFieldType(TvxFieldType t) { return vxFieldTypeInSet(t, vxBlobFieldTypes); }

// ---- Per-type names (index: type ordinal) ----------------------------------
extern const char* const vxFieldTypeEnumNames[vxFieldTypeCount];    // "vxtBoolean" ... "vxtFmtBCD"
extern const char* const vxFieldTypeDisplayNames[vxFieldTypeCount]; // "Boolean", "Wide Char", ...
extern const char* const vxFieldTypeIdentifiers[vxFieldTypeCount];  // "vxtBLOB", "vxtGUID", ...
extern const char* const vxFieldTypeSqlNames[vxFieldTypeCount];     // "BOOLEAN", ...; "" for Interval
extern const char* const vxFieldTypeSqlNames2[vxFieldTypeCount];    // second SQL name (same as first where none)

// The enumerator name of a type ("vxtInt32"); "" for an ordinal above 30.
const char* vxFieldTypeEnumName(TvxFieldType t);
// The type whose enumerator name equals `name` exactly; false when none.
bool vxFieldTypeFromEnumName(std::string_view name, TvxFieldType& type);

// ---- Type tables (row = first type, column = second) ----------------------
// Two types share a stored representation.
extern const bool vxFieldTypesStorageCompatible[vxFieldTypeCount][vxFieldTypeCount];
// SQL: two values of these types may meet in one result column.
extern const bool vxFieldTypesMayMeet[vxFieldTypeCount][vxFieldTypeCount];
// SQL: the type ordinal that results when the two meet.
extern const uint8_t vxFieldTypesResult[vxFieldTypeCount][vxFieldTypeCount];
// Storage compatibility; false when either ordinal is above 30.
bool vxIsStorageCompatible(TvxFieldType a, TvxFieldType b);

// ---- Normalisation ---------------------------------------------------------
// Normalises units, decimals and the required flag of `type` and answers the
// stored length in bytes. An ordinal above 30 changes nothing and answers 0.
int32_t vxCalcFieldLength(TvxFieldType type, int32_t& units, int32_t& decimals, bool& required);

// ---- Lock and parameter names ----------------------------------------------
enum TvxLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };
enum TvxLockResult : uint8_t {
  lrGrantedNew,
  lrGrantedExisting,
  lrConflictUnknown,
  lrConflictCursorWriteLock,
  lrConflictCursorReadLockSingle,
  lrConflictCursorReadLockMultiple,
  lrConflictCursorRecordLockSingle,
  lrConflictCursorRecordLockMultiple,
  lrConflictTransaction,
};
extern const char* const vxLockRequestTypeNames[3];  // "record lock", "read lock", "write lock"
extern const char* const vxLockConflictNames[5];     // "unknown" ... "transaction"
extern const uint8_t vxLockResultConflict[9];        // TvxLockResult -> index into vxLockConflictNames
extern const char* const vxParamDirectionNames[5];   // "", "IN", "OUT", "INOUT", "RESULT"

// ---- Name lookups (built by the unit's start-up) ---------------------------
// Display name ("Formatted BCD") to type, without regard to case.
bool vxFieldTypeFromDisplayName(std::string_view name, TvxFieldType& type);
// SQL type name ("decimal") to type, without regard to case. Where two types
// share a name the first type in ordinal order holds it ("DECIMAL" is vxtBCD).
bool vxFieldTypeFromSqlName(std::string_view name, TvxFieldType& type);

// Unit start-up and end (called through vxDictionaryStartup / vxShutdown).
void vxsdConstStartup();
void vxsdConstShutdown();
