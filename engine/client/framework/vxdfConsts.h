// The dataset framework's enumerations: field types in the framework's
// order, dataset states, data events, record-fetch modes and results,
// bookmark flags, option sets.
//
// This framework stands for the class library's dataset framework that the
// client datasets are written against. It is our own, lean implementation:
// only what the client components use (see README.md).
#pragma once
#include <cstdint>

// Field types. The ordinal order is the framework's and indexes the client's
// platform registry (42 entries, ftUnknown .. ftOraInterval).
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
  ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle,
  ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference,
  ftDataSet, ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd,
  ftFixedWideChar, ftWideMemo, ftOraTimeStamp, ftOraInterval
};
constexpr int vxdfFieldTypeCount = 42;
// "ftString", ... ; "" outside the enumeration.
const char* vxdfFieldTypeName(TFieldType type);

// Dataset states.
enum TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue,
  dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};
const char* vxdfStateName(TDataSetState state);

// Data events sent to the data sources and their links.
enum TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
  deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange, deFocusControl, deParentScroll,
  deConnectChange, deReconcileError, deDisabledStateChange
};
const char* vxdfDataEventName(TDataEvent event);

// The record-fetch contract: GetRecord(buffer, mode, check) answers one of
// these results.
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };

// Per-buffer bookmark flag.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// Answer of the post, edit and delete error events.
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// Sets, as bit masks.
using TResyncMode = uint8_t;
constexpr TResyncMode rmExact = 1, rmCenter = 2;
using TLocateOptions = uint8_t;
constexpr TLocateOptions loCaseInsensitive = 1, loPartialKey = 2;
using TFilterOptions = uint8_t;
constexpr TFilterOptions foCaseInsensitive = 1, foNoPartialCompare = 2;
using TFieldAttributes = uint8_t;
constexpr TFieldAttributes faHiddenCol = 1, faReadonly = 2, faRequired = 4, faLink = 8, faUnNamed = 16,
                           faFixed = 32;
using TIndexOptions = uint8_t;
constexpr TIndexOptions ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8, ixExpression = 16,
                        ixNonMaintained = 32;

// Native field buffer forms (what GetData/SetData move):
//   ftString, ftFixedChar           8-bit characters and a zero byte (Size + 1 bytes)
//   ftGuid                          the 38-character braced text and a zero byte
//   ftWideString                    UTF-16 units and a zero unit ((Size + 1) * 2 bytes)
//   ftSmallint, ftWord              16 bits;  ftBoolean 16 bits, 0 false, anything else true
//   ftInteger, ftAutoInc            32 bits;  ftLargeint 64 bits
//   ftFloat, ftCurrency             double (currency as its value, not in ten-thousandths)
//   ftBCD, ftFMTBcd                 the foundation's 34-byte BCD record (TvxBcd)
//   ftDate                          32 bits: days, day 1 = 0001-01-01 (TDateTime + 693594)
//   ftTime                          32 bits: milliseconds since midnight
//   ftDateTime                      double: milliseconds since 0001-01-01 less one day
//                                   (days * 86400000 + time)
//   ftBytes                         Size bytes;  ftVarBytes 16-bit length then Size bytes
//   BLOBs and memos                 no buffer: contents go through CreateBlobStream
// Bytes of the native buffer of a field of that type and size; 0 for types
// without a buffer.
int32_t vxdfNativeDataSize(TFieldType type, int32_t size);
