// Date, time, date-time and GUID sources.
#include "case_table.h"
#include "vxllFormatSettings.h"
#include "vxosNls.h"

using namespace vxtest;

namespace {
constexpr int32_t kDay = 738000;  // a day in 2021
constexpr double kMs = 86400000.0;
}  // namespace

TEST(DateTimeMappers, AmongDatesAndTimes) {
  RunCases({
      {"Date to DateTime", vxtDate, 0, 0, I32(kDay), vxtDateTime, 0, 0, F, 0, F64(kDay * kMs)},
      {"DateTime midnight to Date check", vxtDateTime, 0, 0, F64(kDay * kMs), vxtDate, 0, 0, F, 0, I32(kDay)},
      {"DateTime midnight to Date null", vxtDateTime, 0, 0, F64(kDay * kMs), vxtDate, 0, 0, N, 0, I32(kDay)},
      {"DateTime noon to Date best fit", vxtDateTime, 0, 0, F64(kDay * kMs + 43200000), vxtDate, 0, 0, B, 0,
       I32(kDay)},
      {"DateTime noon to Date check", vxtDateTime, 0, 0, F64(kDay * kMs + 43200000), vxtDate, 0, 0, F, kNoFit, {}},
      {"DateTime noon to Time best fit", vxtDateTime, 0, 0, F64(kDay * kMs + 43200000), vxtTime, 0, 0, B, 0,
       I32(43200000)},
      {"DateTime noon to Time check", vxtDateTime, 0, 0, F64(kDay * kMs + 43200000), vxtTime, 0, 0, F, kNoFit, {}},
      {"DateTime below a day to Time check", vxtDateTime, 0, 0, F64(3723004), vxtTime, 0, 0, F, 0, I32(3723004)},
      {"DateTime 12:34:56.789 to Time exact", vxtDateTime, 0, 0, F64(kDay * kMs + 45296789), vxtTime, 0, 0, B, 0,
       I32(45296789)},
      {"Time to Time", vxtTime, 0, 0, I32(5000), vxtTime, 0, 0, F, 0, I32(5000)},
      {"Time to Date check", vxtTime, 0, 0, I32(5000), vxtDate, 0, 0, F, kNoConverter, {}},
      {"Time to Date no descriptor", vxtTime, 0, 0, I32(5000), vxtDate, 0, 0, None, kNoConverter, {}},
      {"Date to Time null", vxtDate, 0, 0, I32(kDay), vxtTime, 0, 0, N, kNoConverter, {}},
      {"Date to ByteArray(8)", vxtDate, 0, 0, I32(kDay), vxtByteArray, 8, 0, F, 0, I32(kDay)},
      {"Date to ByteArray(7)", vxtDate, 0, 0, I32(kDay), vxtByteArray, 7, 0, B, kNoConverter, {}},
      {"DateTime to ByteArray(8)", vxtDateTime, 0, 0, F64(1.5), vxtByteArray, 8, 0, F, 0, F64(1.5)},
  });
}

// Best fit between a date and a time writes a defined value (or answers
// null); no invalid day 0 is left behind while reporting success.
TEST(DateTimeMappers, BestFitBetweenDateAndTimeIsDefined) {
  FieldTable table;
  Outcome o = Convert(table.Add(vxtDate), I32(kDay), table.Add(vxtTime), dlaBestFit, 0x77);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.target, I32(0));  // midnight, whatever the buffer held
  o = Convert(table.Add(vxtTime), I32(43200000), table.Add(vxtDateTime), dlaBestFit, 0x77);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.target, F64(693594 * kMs + 43200000));
  o = Convert(table.Add(vxtTime), I32(43200000), table.Add(vxtDate), dlaBestFit, 0x77);
  EXPECT_EQ(o.code, 1);  // null
}

TEST(DateTimeMappers, TextInTheTargetLocale) {
  // 2021-07-04: day number of 1899-12-30 plus the days since.
  const int32_t day = 693594 + static_cast<int32_t>(vxEncodeDate(2021, 7, 4));
  RunCases(
      {
          {"Date to NullString", vxtDate, 0, 0, I32(day), vxtNullString, 20, 0, F, 0, NS("7/4/2021")},
          {"Date to NullString(5) best fit", vxtDate, 0, 0, I32(day), vxtNullString, 5, 0, B, 0, NS("7/4/2")},
          {"Date to NullString(5) check", vxtDate, 0, 0, I32(day), vxtNullString, 5, 0, F, kNoFit, {}},
          {"Time to ShortString", vxtTime, 0, 0, I32(13 * 3600000 + 5 * 60000 + 9000), vxtShortString, 20, 0, F, 0,
           SS("1:05:09 PM")},
          {"DateTime midnight", vxtDateTime, 0, 0, F64(day * kMs), vxtWideString, 30, 0, F, 0, WS(u"7/4/2021")},
          {"DateTime with milliseconds only", vxtDateTime, 0, 0, F64(day * kMs + 999), vxtNullString, 30, 0, F, 0,
           NS("7/4/2021")},
          {"DateTime with a time", vxtDateTime, 0, 0, F64(day * kMs + 1000), vxtNullString, 30, 0, F, 0,
           NS("7/4/2021 12:00:01 AM")},
      },
      0, 0x0409);
  // German: day first, "." separators, 24-hour times.
  RunCases({{"Date de-DE", vxtDate, 0, 0, I32(day), vxtNullString, 20, 0, F, 0, NS("04.07.2021")},
            {"Time de-DE", vxtTime, 0, 0, I32(13 * 3600000 + 5 * 60000 + 9000), vxtNullString, 20, 0, F, 0,
             NS("13:05:09")}},
           0, 0x0407);
}

TEST(DateTimeMappers, InvalidTimestampRaises) {
  FieldTable table;
  for (auto [type, bytes] : std::vector<std::pair<TvxFieldType, Bytes>>{
           {vxtDate, I32(0)}, {vxtTime, I32(-5)}, {vxtDateTime, F64(-1.0)}}) {
    TvxFieldDescriptor* s = table.Add(type);
    try {
      Convert(s, bytes, table.Add(vxtNullString, 30), dlaBestFit);
      ADD_FAILURE() << "nothing raised";
    } catch (const EvxConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a valid timestamp"), std::string::npos) << e.what();
    }
  }
  try {
    Convert(table.Add(vxtDate), I32(0), table.Add(vxtNullString, 30), dlaFail);
    ADD_FAILURE();
  } catch (const EvxConvertError& e) {
    EXPECT_EQ(e.GetRawMessage(), "'0.0' is not a valid timestamp");
  }
}

TEST(GuidMapper, CopiesAndText) {
  Bytes g = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  RunCases({
      {"to ShortString(38)", vxtGuid, 0, 0, g, vxtShortString, 38, 0, F, 0,
       SS("{12345678-9ABC-DEF0-0123-456789ABCDEF}")},
      {"to ShortString(37)", vxtGuid, 0, 0, g, vxtShortString, 37, 0, B, kNoConverter, {}},
      {"to WideString(38)", vxtGuid, 0, 0, g, vxtWideString, 38, 0, F, 0,
       WS(u"{12345678-9ABC-DEF0-0123-456789ABCDEF}")},
      {"to NullString(50)", vxtGuid, 0, 0, g, vxtNullString, 50, 0, F, 0,
       NS("{12345678-9ABC-DEF0-0123-456789ABCDEF}")},
      {"to Guid", vxtGuid, 0, 0, g, vxtGuid, 0, 0, F, 0, g},
      {"to ByteArray(16)", vxtGuid, 0, 0, g, vxtByteArray, 16, 0, F, 0, g},
      {"to ByteArray(15)", vxtGuid, 0, 0, g, vxtByteArray, 15, 0, B, kNoConverter, {}},
  });
}
