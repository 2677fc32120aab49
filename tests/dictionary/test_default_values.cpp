// Tests of vxsdDefaultValueEngine.
//
// Default-value engines and the default-value handler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "vxTestServerEngine.h"
#include "vxllComponents.h"
#include "vxllFormatSettings.h"
#include "vxosGuid.h"
#include "vxsdDefaultValueEngine.h"

namespace {

using DVClass = TvxBaseDefaultValueDescriptor::TClass;

// A descriptor class that no engine class answers.
class TvxOddDefaultValueDescriptor : public TvxBaseDefaultValueDescriptor {
  VX_CLASS_INFO(TvxOddDefaultValueDescriptor, TvxBaseDefaultValueDescriptor)
 public:
  using TvxBaseDefaultValueDescriptor::TvxBaseDefaultValueDescriptor;
};

// A table and one record of it.
struct Table {
  std::unique_ptr<TvxDataDictionary> dictionary = vxtest::NewDictionary();
  TvxFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  std::vector<uint8_t> record;

  int Add(const char* name, TvxFieldType type, int32_t units = 0) {
    fields.AddField(name, "", type, units, 0, false);
    return fields.Count() - 1;
  }
  template <class D>
  D* Default(int field, TvxApplyAt at = vxApplyAtServer | vxApplyAtClient) {
    auto* d = static_cast<D*>(fields.GetField(field)->AddDefaultValue(DVClass::Of<D>()));
    d->SetApplyAt(at);
    return d;
  }
  TvxConstDefaultValueDescriptor* Const(int field, int32_t value) {
    auto* d = Default<TvxConstDefaultValueDescriptor>(field);
    d->cdvSetAsVariant(TvxVariant(value));
    return d;
  }
  void NewRecord() {
    fields.CalcOffsets();
    record.assign(static_cast<size_t>(fields.GetRecordLength()), 0xAB);
    fields.InitRecord(record.data());
  }
  bool IsNull(int field) { return fields.IsRecordFieldNull(field, record.data()); }
  template <class T>
  T Get(int field) {
    T v{};
    std::memcpy(&v, record.data() + fields.GetField(field)->GetOffset(), sizeof v);
    return v;
  }
  template <class T>
  void Set(int field, T v) {
    fields.SetRecordField(field, record.data(), &v);
  }
  std::string Text(int field) {
    return reinterpret_cast<const char*>(record.data() + fields.GetField(field)->GetOffset());
  }
};

class DefaultValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
};

TEST_F(DefaultValuesTest, InsertDefaultsFillNullFieldsOnlyUnlessTheyOverwrite) {
  Table t;
  int plain = t.Add("Plain", vxtInt32);
  int over = t.Add("Over", vxtInt32);
  int untouched = t.Add("Untouched", vxtInt32);
  t.Const(plain, 5);
  t.Const(over, 9)->SetOverwrite(true);
  t.NewRecord();
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->EngineCount(), 2);
  EXPECT_EQ(handler->GetEngine(untouched), nullptr);

  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_FALSE(t.IsNull(plain));
  EXPECT_EQ(t.Get<int32_t>(plain), 5);
  EXPECT_EQ(t.Get<int32_t>(over), 9);
  EXPECT_TRUE(t.IsNull(untouched));

  t.Set<int32_t>(plain, 3);
  t.Set<int32_t>(over, 3);
  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_EQ(t.Get<int32_t>(plain), 3);  // a value is kept
  EXPECT_EQ(t.Get<int32_t>(over), 9);   // unless the default overwrites

  // Neither applies on modify by default.
  t.fields.SetRecordFieldNull(plain, t.record.data(), true);
  t.Set<int32_t>(over, 3);
  handler->ApplyModifyDefaults(t.record.data());
  EXPECT_TRUE(t.IsNull(plain));
  EXPECT_EQ(t.Get<int32_t>(over), 3);
}

TEST_F(DefaultValuesTest, ModifyDefaultsApplyOnlyWhenAskedFor) {
  Table t;
  int onModify = t.Add("OnModify", vxtInt32);
  int onInsert = t.Add("OnInsert", vxtInt32);
  auto* d = t.Const(onModify, 7);
  d->SetApplyOnInsert(false);
  d->SetApplyOnModify(true);
  t.Const(onInsert, 8);
  t.NewRecord();
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_TRUE(t.IsNull(onModify));
  EXPECT_EQ(t.Get<int32_t>(onInsert), 8);
  t.fields.SetRecordFieldNull(onInsert, t.record.data(), true);
  handler->ApplyModifyDefaults(t.record.data());
  EXPECT_EQ(t.Get<int32_t>(onModify), 7);
  EXPECT_TRUE(t.IsNull(onInsert));
}

TEST_F(DefaultValuesTest, EachPlaceGetsOnlyItsOwnDefaults) {
  Table t;
  int server = t.Add("Server", vxtInt32);
  int client = t.Add("Client", vxtInt32);
  t.Const(server, 1)->SetApplyAt(vxApplyAtServer);
  t.Const(client, 2)->SetApplyAt(vxApplyAtClient);
  t.NewRecord();
  auto atServer = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  auto atClient = vxCreateDefaultValueHandler(&t.fields, vxPlaceClient, nullptr);
  ASSERT_TRUE(atServer && atClient);
  EXPECT_NE(atServer->GetEngine(server), nullptr);
  EXPECT_EQ(atServer->GetEngine(client), nullptr);
  EXPECT_EQ(atClient->GetEngine(server), nullptr);
  EXPECT_NE(atClient->GetEngine(client), nullptr);
  atServer->ApplyInsertDefaults(t.record.data());
  EXPECT_EQ(t.Get<int32_t>(server), 1);
  EXPECT_TRUE(t.IsNull(client));

  EXPECT_EQ(vxCreateDefaultValueHandler(&t.fields, 8, nullptr), nullptr);  // places above 7 never match
  EXPECT_EQ(vxCreateDefaultValueHandler(&t.fields, -1, nullptr), nullptr);
  t.fields.GetField(client)->RemoveDefaultValue();
  EXPECT_EQ(vxCreateDefaultValueHandler(&t.fields, vxPlaceClient, nullptr), nullptr);  // nothing for the client
}

TEST_F(DefaultValuesTest, TheEmptyDefaultMakesAStringNonNullAndEmpty) {
  Table t;
  int name = t.Add("Name", vxtNullString, 20);
  int wide = t.Add("Wide", vxtWideString, 5);
  t.Default<TvxEmptyDefaultValueDescriptor>(name);
  t.Default<TvxEmptyDefaultValueDescriptor>(wide)->SetOverwrite(true);
  t.NewRecord();
  const char16_t w[] = u"abcde";
  std::memcpy(t.record.data() + t.fields.GetField(wide)->GetOffset(), w, sizeof w);
  t.fields.SetRecordFieldNull(wide, t.record.data(), false);
  vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr)->ApplyInsertDefaults(t.record.data());
  EXPECT_FALSE(t.IsNull(name));
  EXPECT_EQ(t.Text(name), "");
  const uint8_t* bytes = t.record.data() + t.fields.GetField(wide)->GetOffset();
  EXPECT_TRUE(std::all_of(bytes, bytes + t.fields.GetField(wide)->GetLength(), [](uint8_t b) { return b == 0; }));
  TvxVariant v;
  t.fields.GetFieldAsVariant(t.record.data(), name, v);
  EXPECT_EQ(v.AsString(), "");
}

struct DefaultTimeScope {
  explicit DefaultTimeScope(double now) : saved(TvxStateComponent::vxNowHook) {
    fixed = now;
    TvxStateComponent::vxNowHook = [] { return fixed; };
  }
  ~DefaultTimeScope() { TvxStateComponent::vxNowHook = saved; }
  double (*saved)();
  static inline double fixed = 0;
};

TEST_F(DefaultValuesTest, CurrentDateTimeFillsDatesTimesAndTimestamps) {
  DefaultTimeScope now(vxEncodeDate(2024, 3, 5) + vxEncodeTime(13, 7, 9, 250));
  Table t;
  int day = t.Add("Day", vxtDate);
  int time = t.Add("Time", vxtTime);
  int stamp = t.Add("Stamp", vxtDateTime);
  int other = t.Add("Other", vxtInt32);
  for (int f : {day, time, stamp}) t.Default<TvxCurrentDateTimeDefaultValueDescriptor>(f);
  t.Default<TvxCurrentDateTimeDefaultValueDescriptor>(other)->SetOverwrite(true);
  t.NewRecord();
  t.Set<int32_t>(other, 77);
  t.fields.SetRecordFieldNull(other, t.record.data(), true);  // null and zeroed
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  handler->ApplyInsertDefaults(t.record.data());

  const int32_t expectedDay = 693594 + 45356;  // 2024-03-05, day 1 = 0001-01-01
  const int32_t expectedTime = ((13 * 60 + 7) * 60 + 9) * 1000 + 250;
  EXPECT_EQ(t.Get<int32_t>(day), expectedDay);
  EXPECT_EQ(t.Get<int32_t>(time), expectedTime);
  EXPECT_EQ(t.Get<double>(stamp), expectedDay * 86400000.0 + expectedTime);
  // Another type: nothing written, yet the field is no longer null.
  EXPECT_FALSE(t.IsNull(other));
  EXPECT_EQ(t.Get<int32_t>(other), 0);
  t.Set<int32_t>(other, 42);
  EXPECT_TRUE(handler->ApplyFieldDefault(t.record.data(), other));
  EXPECT_EQ(t.Get<int32_t>(other), 42);  // its previous bytes
}

TEST_F(DefaultValuesTest, CurrentUserIsTheCursorsSessionUserFixedAtCreation) {
  Table t;
  int who = t.Add("Who", vxtNullString, 10);
  int wide = t.Add("WhoW", vxtWideString, 10);
  t.Default<TvxCurrentUserDefaultValueDescriptor>(who);
  t.Default<TvxCurrentUserDefaultValueDescriptor>(wide);
  t.NewRecord();

  TvxTestServerEngine engine;
  TvxAbstractSession* session = nullptr;
  ASSERT_EQ(engine.SessionOpen(session, "anna", "", "", 0), 0);
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(
      session->DatabaseOpen(db, "Name", "a", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0), 0);
  TvxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(db->OpenTable(cursor, "T", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, 0, false), 0);
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, cursor);
  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_EQ(t.Text(who), "anna");
  TvxVariant v;
  t.fields.GetFieldAsVariant(t.record.data(), wide, v);
  EXPECT_EQ(v.AsOleStr(), u"anna");
  session->Free();  // the handler keeps the name it took

  t.fields.SetRecordFieldNull(who, t.record.data(), true);
  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_EQ(t.Text(who), "anna");

  // Without a cursor: an empty, non-null name.
  t.NewRecord();
  vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr)->ApplyInsertDefaults(t.record.data());
  EXPECT_FALSE(t.IsNull(who));
  EXPECT_EQ(t.Text(who), "");
}

uint8_t g_guidByte = 0;
int32_t FixedGuid(uint8_t* guid) {
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(g_guidByte + i);
  return vxos::S_OK;
}
int32_t FailingGuid(uint8_t*) { return vxos::E_FAIL; }

struct GuidScope {
  explicit GuidScope(vxos::GuidGenerator g) { vxos::SetGuidGenerator(g); }
  ~GuidScope() { vxos::SetGuidGenerator(nullptr); }
};

TEST_F(DefaultValuesTest, AutoGuidWritesANewGuidAndLeavesTheFieldNullWhenTheGeneratorFails) {
  Table t;
  int g = t.Add("G", vxtGuid);
  t.Default<TvxAutoGuidDefaultValueDescriptor>(g);
  t.NewRecord();
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  {
    GuidScope scope(FixedGuid);
    g_guidByte = 0x10;
    handler->ApplyInsertDefaults(t.record.data());
    EXPECT_FALSE(t.IsNull(g));
    const uint8_t* bytes = t.record.data() + t.fields.GetField(g)->GetOffset();
    EXPECT_EQ(bytes[0], 0x10);
    EXPECT_EQ(bytes[15], 0x1F);
  }
  {
    GuidScope scope(FailingGuid);
    EXPECT_FALSE(handler->ApplyFieldDefault(t.record.data(), g));
    EXPECT_TRUE(t.IsNull(g));
  }
  // The system generator: version 4, two records differ.
  handler->ApplyFieldDefault(t.record.data(), g);
  std::vector<uint8_t> first(t.record.begin() + t.fields.GetField(g)->GetOffset(),
                             t.record.begin() + t.fields.GetField(g)->GetOffset() + 16);
  handler->ApplyFieldDefault(t.record.data(), g);
  std::vector<uint8_t> second(t.record.begin() + t.fields.GetField(g)->GetOffset(),
                              t.record.begin() + t.fields.GetField(g)->GetOffset() + 16);
  EXPECT_NE(first, second);
  EXPECT_EQ(first[7] >> 4, 4);
  EXPECT_EQ(first[8] & 0xC0, 0x80);
}

TEST_F(DefaultValuesTest, ApplyFieldDefaultAppliesWhateverTheFieldHolds) {
  Table t;
  int qty = t.Add("Qty", vxtInt32);
  int none = t.Add("None", vxtInt32);
  t.Const(qty, 5);
  t.NewRecord();
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceClient, nullptr);
  t.Set<int32_t>(qty, 1);
  EXPECT_TRUE(handler->ApplyFieldDefault(t.record.data(), qty));
  EXPECT_EQ(t.Get<int32_t>(qty), 5);
  t.Set<int32_t>(none, 1);
  EXPECT_FALSE(handler->ApplyFieldDefault(t.record.data(), none));
  EXPECT_EQ(t.Get<int32_t>(none), 1);
  EXPECT_FALSE(handler->ApplyFieldDefault(t.record.data(), 99));
}

TEST_F(DefaultValuesTest, AConstantKeptForOldFieldSettingsIsConvertedAndNeverOverruns) {
  Table t;
  int f = t.Add("F", vxtInt16);
  auto* d = t.Default<TvxConstDefaultValueDescriptor>(f);
  d->cdvSetAsVariant(TvxVariant(int32_t{-300}));
  // The field grows to a wider type; the descriptor still holds 2 bytes.
  t.fields.GetField(f)->SetFieldType(vxtInt64);
  t.NewRecord();
  ASSERT_FALSE(d->InLineWithField());
  ASSERT_EQ(d->GetValue().size(), 2u);
  auto handler = vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr);
  handler->ApplyInsertDefaults(t.record.data());
  EXPECT_EQ(t.Get<int64_t>(f), -300);

  // A text constant that an integer field cannot take writes nothing.
  Table u;
  int s = u.Add("S", vxtNullString, 8);
  auto* ds = u.Default<TvxConstDefaultValueDescriptor>(s);
  ds->cdvSetAsVariant(TvxVariant::AnsiString("abc"));
  u.fields.GetField(s)->SetFieldType(vxtInt32);
  u.NewRecord();
  auto h2 = vxCreateDefaultValueHandler(&u.fields, vxPlaceServer, nullptr);
  h2->ApplyInsertDefaults(u.record.data());
  EXPECT_TRUE(u.IsNull(s));
}

TEST_F(DefaultValuesTest, EngineClassesAreFoundByNameAndKeptOnTheDescriptor) {
  Table t;
  int a = t.Add("A", vxtInt32);
  int b = t.Add("B", vxtInt32);
  auto* d = t.Const(a, 1);
  EXPECT_EQ(d->GetEngineClass(), nullptr);
  std::unique_ptr<TvxBaseDefaultValueEngine> engine(TvxBaseDefaultValueEngine::CreateFor(d, nullptr));
  EXPECT_STREQ(engine->ClassName(), "TvxConstDefaultValueEngine");
  EXPECT_EQ(engine->GetFieldDescriptor(), t.fields.GetField(a));
  EXPECT_NE(d->GetEngineClass(), nullptr);

  t.Default<TvxOddDefaultValueDescriptor>(b);
  t.NewRecord();
  vxtest::Raised r = vxtest::Catch([&] { vxCreateDefaultValueHandler(&t.fields, vxPlaceServer, nullptr); });
  EXPECT_EQ(r.code, 15503);
  EXPECT_EQ(r.cls, "EvxBaseDefaultValueEngineException");
  EXPECT_EQ(r.raw, "Unknown DefaultValue engine: \"TvxOddDefaultValueEngine\"");
}

}  // namespace
