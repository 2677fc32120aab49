// The dataset framework's enumerations.
#include "vxdfConsts.h"

namespace {
const char* const kFieldTypeNames[vxdfFieldTypeCount] = {
    "ftUnknown",   "ftString",    "ftSmallint",  "ftInteger",     "ftWord",     "ftBoolean",    "ftFloat",
    "ftCurrency",  "ftBCD",       "ftDate",      "ftTime",        "ftDateTime", "ftBytes",      "ftVarBytes",
    "ftAutoInc",   "ftBlob",      "ftMemo",      "ftGraphic",     "ftFmtMemo",  "ftParadoxOle", "ftDBaseOle",
    "ftTypedBinary", "ftCursor",  "ftFixedChar", "ftWideString",  "ftLargeint", "ftADT",        "ftArray",
    "ftReference", "ftDataSet",   "ftOraBlob",   "ftOraClob",     "ftVariant",  "ftInterface",  "ftIDispatch",
    "ftGuid",      "ftTimeStamp", "ftFMTBcd",    "ftFixedWideChar", "ftWideMemo", "ftOraTimeStamp",
    "ftOraInterval"};
const char* const kStateNames[] = {"dsInactive", "dsBrowse",   "dsEdit",     "dsInsert",      "dsSetKey",
                                   "dsCalcFields", "dsFilter", "dsNewValue", "dsOldValue",    "dsCurValue",
                                   "dsBlockRead", "dsInternalCalc", "dsOpening"};
const char* const kEventNames[] = {"deFieldChange",     "deRecordChange",  "deDataSetChange", "deDataSetScroll",
                                   "deLayoutChange",    "deUpdateRecord",  "deUpdateState",   "deCheckBrowseMode",
                                   "dePropertyChange",  "deFieldListChange", "deFocusControl", "deParentScroll",
                                   "deConnectChange",   "deReconcileError", "deDisabledStateChange"};
}  // namespace

const char* vxdfFieldTypeName(TFieldType type) {
  return type < vxdfFieldTypeCount ? kFieldTypeNames[type] : "";
}
const char* vxdfStateName(TDataSetState state) {
  return state < sizeof kStateNames / sizeof *kStateNames ? kStateNames[state] : "";
}
const char* vxdfDataEventName(TDataEvent event) {
  return event < sizeof kEventNames / sizeof *kEventNames ? kEventNames[event] : "";
}

int32_t vxdfNativeDataSize(TFieldType type, int32_t size) {
  switch (type) {
    case ftString:
    case ftFixedChar: return size + 1;
    case ftGuid: return 39;  // always the 38-character braced text
    case ftWideString:
    case ftFixedWideChar: return (size + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return 8;
    case ftBCD:
    case ftFMTBcd: return 34;
    case ftBytes: return size;
    case ftVarBytes: return size + 2;
    default: return 0;
  }
}
