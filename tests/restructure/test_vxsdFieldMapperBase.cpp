// The converter matrix: registration, lookup order, availability of every
// (source, target) pair under each data-loss action.
#include <array>
#include <string>

#include "fieldmapper_test_util.h"
#include "vxsdFieldMapperBase.h"

using namespace vxtest;

namespace {

// Availability of each (source row, target column) pair, in type order:
// '+' under every action, 'B' only under best fit, 'b' a BLOB converter (not
// in this build: no converter yet), '.' none.
const std::array<const char*, 31> kAvailability = {
    "+++++++++++++++.......+++++.+..",  // Boolean
    "+++++++++++++++.......+++++.+..",  // Char
    "+++++++++++++++.......+++++.+..",  // WideChar
    "+++++++++++++++.......+++++.+..",  // Byte
    "+++++++++++++++.......+++++.+..",  // Word16
    "+++++++++++++++.......+++++.+..",  // Word32
    "+++++++++++++++.......+++++.+..",  // Int8
    "+++++++++++++++.......+++++.+..",  // Int16
    "+++++++++++++++.......+++++.+..",  // Int32
    "+++++++++++++++.......+++++.+..",  // Int64
    "+++++++++++++++.......+++++.+..",  // AutoInc
    "+++++++++++++++.......+++++.+..",  // Single
    "+++++++++++++++.......+++++.+..",  // Double
    "+++++++++++++++.......+++++.+..",  // Extended
    "+++++++++++++++.......+++++.+..",  // Currency
    "...............+B+....++++.....",  // Date
    "...............B+B....++++.....",  // Time
    "...............+++....++++.....",  // DateTime
    "...............................",  // Interval
    "...................bbb.bbb...b.",  // Blob
    "...................bbb.bbb...b.",  // BlobMemo
    "...................bbb.bbb...b.",  // BlobGraphic
    "......................++++.+...",  // ByteArray
    "++++++++++++++++++.bbb+++++++b.",  // ShortString
    "++++++++++++++++++.bbb+++++++b.",  // NullString
    "++++++++++++++++++.bbb+++++++b.",  // WideString
    "+++++++++++++++.......+++++.+..",  // RecRev
    "......................++++.+...",  // Guid
    "+++++++++++++++.......+++++.+..",  // BCD
    "...................bbb.bbb...b.",  // BlobWideMemo
    "...............................",  // FmtBCD
};

// Units that make every size-dependent pair available: texts hold a GUID's
// 38 characters, byte arrays the largest scalar.
int32_t UnitsFor(TvxFieldType t) {
  switch (t) {
    case vxtShortString:
    case vxtNullString:
    case vxtWideString: return 40;
    case vxtByteArray: return 16;
    default: return 0;
  }
}

// A class that serves one pair and counts how often it is asked.
int g_askedProbe = 0;
int32_t ProbeRoutine(const void*, const void*, void* t) {
  std::memcpy(t, "\x2A\x00", 2);
  return 0;
}
class TvxProbeMapper : public TvxBaseFieldMapper {
  VX_CLASS_INFO(TvxProbeMapper, TvxBaseFieldMapper)
 public:
  static std::unique_ptr<TvxBaseFieldMapper> GetConverter(VX_GET_CONVERTER_PARAMS) {
    method.Clear();
    ++g_askedProbe;
    if (sourceField->GetFieldType() != vxtInt32) return nullptr;
    method.Code = &ProbeRoutine;
    method.Data = vxFieldMapperClassOf<TvxProbeMapper>();
    return nullptr;
  }
};

}  // namespace

TEST(FieldMapperMatrix, RegistersInTheFixedOrder) {
  FieldTable table;
  EXPECT_EQ(vxFieldMapperRegistrationCount(), 463);
  EXPECT_EQ(std::string(vxFieldMapperMatrixEntry(vxtWord32, vxtBCD).at(0)->Name()), "TvxWord32Mapper");
  EXPECT_EQ(std::string(vxFieldMapperMatrixEntry(vxtRecRev, vxtBoolean).at(0)->Name()), "TvxWord32Mapper");
  EXPECT_EQ(std::string(vxFieldMapperMatrixEntry(vxtBCD, vxtChar).at(0)->Name()), "TvxCurrencyMapper");
  EXPECT_EQ(std::string(vxFieldMapperMatrixEntry(vxtShortString, vxtWideString).at(0)->Name()),
            "TvxAnsiStringToWideStringMapper");
  EXPECT_EQ(std::string(vxFieldMapperMatrixEntry(vxtWideString, vxtGuid).at(0)->Name()), "TvxWideStringMapper");
  // Every entry holds at most one class.
  for (int s = 0; s < vxFieldTypeCount; ++s)
    for (int t = 0; t < vxFieldTypeCount; ++t)
      EXPECT_LE(vxFieldMapperMatrixEntry(TvxFieldType(s), TvxFieldType(t)).size(), 1u) << s << "," << t;
}

// The golden table: 961 pairs x 3 actions (and no descriptor, which counts
// as dlaFail) against the availability table of the converter matrix.
TEST(FieldMapperMatrix, AvailabilityOfEveryPairUnderEveryAction) {
  FieldTable table;
  std::vector<TvxFieldDescriptor*> fields;
  for (int t = 0; t < vxFieldTypeCount; ++t) fields.push_back(table.Add(TvxFieldType(t), UnitsFor(TvxFieldType(t))));
  int checked = 0;
  for (int s = 0; s < vxFieldTypeCount; ++s) {
    for (int t = 0; t < vxFieldTypeCount; ++t) {
      char want = kAvailability[static_cast<size_t>(s)][t];
      for (int a = -1; a <= 2; ++a) {
        std::unique_ptr<TvxFieldMapperDescriptor> d;
        if (a >= 0) d = std::make_unique<TvxFieldMapperDescriptor>(TvxDataLossAction(a));
        TvxFieldMapperMethod m;
        auto obj = TvxBaseFieldMapper::FindFieldMapper(fields[static_cast<size_t>(s)], nullptr,
                                                       fields[static_cast<size_t>(t)], nullptr, d.get(), m);
        bool expected = want == '+' || (want == 'B' && a == dlaBestFit);
        EXPECT_EQ(m.Assigned(), expected) << "source " << s << " target " << t << " action " << a;
        if (!m.Assigned()) {

          EXPECT_EQ(obj, nullptr);

        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 961 * 4);
}

TEST(FieldMapperMatrix, PairsWithoutConverter) {
  FieldTable table;
  auto none = [&](TvxFieldType s, TvxFieldType t) {
    TvxFieldMapperMethod m;
    m.Code = &ProbeRoutine;  // must be cleared
    TvxFieldMapperDescriptor best(dlaBestFit);
    auto obj = TvxBaseFieldMapper::FindFieldMapper(table.Add(s, UnitsFor(s)), nullptr, table.Add(t, UnitsFor(t)),
                                                   nullptr, &best, m);
    EXPECT_FALSE(m.Assigned());
    EXPECT_EQ(m.Data, nullptr);
    EXPECT_EQ(obj, nullptr);
  };
  for (int t = 0; t < vxFieldTypeCount; ++t) none(vxtInterval, TvxFieldType(t));
  for (int s = 0; s < vxFieldTypeCount; ++s) none(TvxFieldType(s), vxtFmtBCD);
  none(vxtInt32, vxtDate);
  none(vxtGuid, vxtInt32);
  none(vxtDate, vxtInt32);
}

// A later registration is asked first; a class registered in a cell whose
// source it does not serve offers nothing and the lookup goes on.
TEST(FieldMapperMatrix, LastRegisteredClassIsAskedFirst) {
  FieldTable table;
  TvxFieldDescriptor* i32 = table.Add(vxtInt32);
  TvxFieldDescriptor* i16 = table.Add(vxtInt16);
  TvxFieldDescriptor* i64 = table.Add(vxtInt64);
  auto& entry = const_cast<std::vector<const TvxFieldMapperClass*>&>(vxFieldMapperMatrixEntry(vxtInt32, vxtInt16));
  auto& foreign = const_cast<std::vector<const TvxFieldMapperClass*>&>(vxFieldMapperMatrixEntry(vxtInt64, vxtInt16));
  RegisterFieldMapper(vxFieldMapperClassOf<TvxProbeMapper>(), vxtInt32, vxtInt16);
  RegisterFieldMapper(vxFieldMapperClassOf<TvxProbeMapper>(), vxtInt64, vxtInt16);
  TvxFieldMapperMethod m;
  g_askedProbe = 0;
  TvxBaseFieldMapper::FindFieldMapper(i32, nullptr, i16, nullptr, nullptr, m);
  EXPECT_EQ(m.Code, &ProbeRoutine);
  EXPECT_EQ(g_askedProbe, 1);
  g_askedProbe = 0;
  TvxBaseFieldMapper::FindFieldMapper(i64, nullptr, i16, nullptr, nullptr, m);
  EXPECT_EQ(g_askedProbe, 1);
  ASSERT_TRUE(m.Assigned());
  EXPECT_NE(m.Code, &ProbeRoutine);  // the built-in TvxInt64Mapper answered
  entry.pop_back();
  foreign.pop_back();
}

// Without a descriptor a lossy pair gets its checking routine.
TEST(FieldMapperMatrix, NoDescriptorMeansChecking) {
  FieldTable table;
  Outcome o = Convert(table.Add(vxtInt32), I32(300), table.Add(vxtByte), std::nullopt);
  EXPECT_EQ(o.code, kNoFit);
  o = Convert(table.Add(vxtInt32), I32(300), table.Add(vxtByte), dlaBestFit);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.target, U8(255));
}
