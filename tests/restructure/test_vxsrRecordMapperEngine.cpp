// Field and record mapper engines over stand-in cursors: records of one
// dictionary mapped into another with type changes under each data-loss
// action, defaults, auto-increment numbering and counters, and the errors
// of engine creation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxTestServerEngine.h"
#include "vxrsStartup.h"
#include "vxsdRecordMapperDescriptor.h"
#include "vxsrFieldMapperEngineAutoInc.h"
#include "vxsrRecordMapperEngine.h"

namespace {

// A cursor whose table is a dictionary and whose auto-increment counter is
// a number.
class TMapCursor : public TvxTestCursor {
  VX_CLASS_INFO(TMapCursor, TvxTestCursor)
 public:
  using TvxTestCursor::TvxTestCursor;
  uint32_t AutoInc = 0;
  std::vector<uint32_t> Written;
  int32_t GetAutoIncValue(uint32_t& v) override {
    v = AutoInc;
    return 0;
  }
  int32_t SetAutoIncValue(uint32_t v) override {
    AutoInc = v;
    Written.push_back(v);
    return 0;
  }
};

struct TRow {
  int32_t Id;
  const char* Name;
  int32_t Qty;
  uint32_t Seq;  // 0: null
};

// Source: ID, Name, Qty (Int32), Extra, Seq (AutoInc).
// Target: ID, Name, Qty (ShortString(3)), Comment (String(10), default
// "none"), Seq (AutoInc), Num (AutoInc, new).
class MapperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxRestructureStartup();
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_.SessionOpen(s, "map", "", "", 0), 0);
    session_ = s;
    ASSERT_EQ(session_->DatabaseOpen(database_, "Name", "alias", nullptr, TvxServerOpenMode::ReadWrite,
                                     TvxServerShareMode::Shared, 0),
              0);
    auto* sf = source_.GetFieldsDescriptor();
    sf->AddField("ID", "", vxtInt32, 0, 0, false);
    sf->AddField("Name", "", vxtNullString, 20, 0, false);
    sf->AddField("Qty", "", vxtInt32, 0, 0, false);
    sf->AddField("Extra", "", vxtInt32, 0, 0, false);
    sf->AddField("Seq", "", vxtAutoInc, 0, 0, false);
    auto* tf = target_.GetFieldsDescriptor();
    tf->AddField("id", "", vxtInt32, 0, 0, false);
    tf->AddField("NAME", "", vxtNullString, 20, 0, false);
    tf->AddField("Qty", "", vxtShortString, 3, 0, false);
    tf->AddField("Comment", "", vxtNullString, 10, 0, false);
    tf->AddField("Seq", "", vxtAutoInc, 0, 0, false);
    tf->AddField("Num", "", vxtAutoInc, 0, 0, false);
    auto* d = static_cast<TvxConstDefaultValueDescriptor*>(tf->GetField(3)->AddDefaultValue(
        TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
    d->cdvSetAsVariant(TvxVariant::AnsiString("none"));
    sf->CalcOffsets();
    tf->CalcOffsets();
    sourceCursor_ = vxNewServerObject<TMapCursor>(database_, 0u);
    sourceCursor_->Dictionary = &source_;
    targetCursor_ = vxNewServerObject<TMapCursor>(database_, 0u);
    targetCursor_->Dictionary = &target_;
  }
  void TearDown() override { session_->Free(); }

  std::vector<uint8_t> SourceRecord(const TRow& row) {
    auto* f = source_.GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &row.Id);
    char name[21] = {};
    std::strncpy(name, row.Name, 20);
    f->SetRecordField(1, r.data(), name);
    f->SetRecordField(2, r.data(), &row.Qty);
    int32_t extra = 99;
    f->SetRecordField(3, r.data(), &extra);
    f->SetRecordField(4, r.data(), row.Seq ? &row.Seq : nullptr);
    return r;
  }
  std::vector<uint8_t> NewTarget() {
    auto* f = target_.GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()), 0);
    f->InitRecord(r.data());
    for (int i = 0; i < f->Count(); ++i) f->SetRecordFieldNull(i, r.data(), true);
    return r;
  }
  // The target field as text: "<null>", a number or the string.
  std::string Field(const std::vector<uint8_t>& r, int i) {
    auto* f = target_.GetFieldsDescriptor();
    if (f->IsRecordFieldNull(i, r.data())) return "<null>";
    const uint8_t* p = r.data() + f->GetField(i)->GetOffset();
    switch (f->GetField(i)->GetFieldType()) {
      case vxtInt32:
      case vxtAutoInc: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return std::to_string(v);
      }
      case vxtShortString:
        return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
      default:
        return std::string(reinterpret_cast<const char*>(p));
    }
  }
  struct TResult {
    std::vector<int32_t> Codes;
    std::vector<std::vector<std::string>> Rows;
  };
  TResult Run(TvxRecordMapperDescriptor& d, const std::vector<TRow>& rows) {
    auto engine = TvxBaseRecordMapperEngine::CreateRecordMapperEngine(&d, sourceCursor_, targetCursor_);
    TResult out;
    engine->BeginMapping();
    for (const auto& row : rows) {
      auto s = SourceRecord(row);
      auto t = NewTarget();
      out.Codes.push_back(engine->MapRecord(s.data(), t.data()));
      std::vector<std::string> fields;
      for (int i = 0; i < 6; ++i) fields.push_back(Field(t, i));
      out.Rows.push_back(fields);
    }
    engine->EndMapping();
    return out;
  }

  TvxTestServerEngine engine_;
  TvxAbstractSession* session_ = nullptr;
  TvxAbstractDatabase* database_ = nullptr;
  TvxDataDictionary source_, target_;
  TMapCursor* sourceCursor_ = nullptr;
  TMapCursor* targetCursor_ = nullptr;
};

const std::vector<TRow> kRows = {{1, "one", 7, 5}, {2, "two", 12345, 9}, {3, "three", -4, 3}};

TEST_F(MapperEngineTest, TypeChangeUnderEachActionWithDefaultsAndCounters) {
  struct TCase {
    TvxDataLossAction action;
    std::vector<int32_t> codes;
    std::vector<std::string> qty;  // the target's Qty of each record
  };
  const TCase cases[] = {
      {dlaBestFit, {0, 0, 0}, {"7", "123", "-4"}},
      {dlaNull, {0, 0, 0}, {"7", "<null>", "-4"}},
      {dlaFail, {0, 10002, 0}, {"7", "", "-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vxDataLossActionName(c.action));
    sourceCursor_->AutoInc = 12;
    targetCursor_->AutoInc = 500;
    targetCursor_->Written.clear();
    TvxRecordMapperDescriptor d;
    d.MatchFieldsByName(source_.GetFieldsDescriptor(), target_.GetFieldsDescriptor(), c.action);
    ASSERT_EQ(d.FieldMapperCount(), 4);  // ID, Name, Qty, Seq; Extra is dropped
    TResult r = Run(d, kRows);
    EXPECT_EQ(r.Codes, c.codes);
    for (size_t i = 0; i < kRows.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.codes[i] != 0) continue;  // the holder decides what a failed record means
      EXPECT_EQ(r.Rows[i][0], std::to_string(kRows[i].Id));
      EXPECT_EQ(r.Rows[i][1], kRows[i].Name);
      EXPECT_EQ(r.Rows[i][2], c.qty[i]);
      EXPECT_EQ(r.Rows[i][3], "none");                     // the new column's default
      EXPECT_EQ(r.Rows[i][4], std::to_string(kRows[i].Seq));  // copied auto-increment
    }
    // Num is numbered 1, 2, 3 for the records that got that far.
    EXPECT_EQ(r.Rows[0][5], "1");
    if (c.codes[1] == 0) {
      EXPECT_EQ(r.Rows[1][5], "2");
      EXPECT_EQ(r.Rows[2][5], "3");
    } else {
      EXPECT_EQ(r.Rows[1][5], "<null>");  // the remaining fields stay unmapped
      EXPECT_EQ(r.Rows[2][5], "2");
    }
    // Two auto-increment engines share the target's counter: Seq starts
    // from the source's 12 and ends at max(highest copied, source) = 12;
    // Num, run after it in each record, leaves its own count last.
    ASSERT_FALSE(targetCursor_->Written.empty());
    EXPECT_EQ(targetCursor_->Written.front(), 12u);  // Seq's BeginMapping
  }
}

TEST_F(MapperEngineTest, AutoIncrementCounterRule) {
  // One target auto-increment field fed from the source's: the counter ends
  // at the larger of the highest copied value and the source's counter.
  for (uint32_t sourceCounter : {4u, 12u}) {
    SCOPED_TRACE(sourceCounter);
    sourceCursor_->AutoInc = sourceCounter;
    targetCursor_->AutoInc = 777;
    TvxRecordMapperDescriptor d;
    d.SetApplyDefaults(false);
    d.AddFieldMapper("Seq", "Seq", nullptr, dlaFail);
    TvxFieldMapperDescriptor desc("Seq", dlaFail, "Seq");
    auto engine = TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&desc, sourceCursor_, targetCursor_);
    auto* special = dynamic_cast<TvxFieldMapperEngineAutoInc*>(
        static_cast<TvxFieldMapperEngine*>(engine.get())->GetSpecialEngine());
    ASSERT_NE(special, nullptr);
    engine->BeginMapping();
    EXPECT_EQ(targetCursor_->AutoInc, sourceCounter);
    for (const auto& row : kRows) {
      auto s = SourceRecord(row);
      auto t = NewTarget();
      EXPECT_EQ(engine->MapField(s.data(), t.data()), 0);
    }
    engine->EndMapping();
    EXPECT_EQ(targetCursor_->AutoInc, std::max(9u, sourceCounter));
  }
}

TEST_F(MapperEngineTest, UnmappedAutoIncrementWithoutDefaultsNumbersNothing) {
  targetCursor_->AutoInc = 55;
  targetCursor_->Written.clear();
  TvxRecordMapperDescriptor d;
  d.SetApplyDefaults(false);
  d.AddFieldMapper("ID", "id", nullptr, dlaFail);
  auto engine = TvxBaseRecordMapperEngine::CreateRecordMapperEngine(&d, sourceCursor_, targetCursor_);
  auto* rme = static_cast<TvxRecordMapperEngine*>(engine.get());
  // id, then Num and Seq (special engines, sorted by name); no Comment.
  EXPECT_EQ(rme->FieldEngineCount(), 3);
  EXPECT_EQ(rme->ExtraDescriptorCount(), 2);
  engine->BeginMapping();
  auto s = SourceRecord(kRows[0]);
  auto t = NewTarget();
  EXPECT_EQ(engine->MapRecord(s.data(), t.data()), 0);
  engine->EndMapping();
  EXPECT_EQ(Field(t, 3), "<null>");  // no default without apply-defaults
  EXPECT_EQ(Field(t, 5), "<null>");
  EXPECT_EQ(targetCursor_->AutoInc, 0u);  // set to 0 at the start and the end
  EXPECT_EQ(targetCursor_->Written, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(MapperEngineTest, FieldEngineDefaultsWithoutSource) {
  for (bool useDefault : {true, false}) {
    TvxFieldMapperDescriptor desc("", dlaFail, "Comment");
    desc.SetUseDefault(useDefault);
    auto engine = TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&desc, sourceCursor_, targetCursor_);
    auto s = SourceRecord(kRows[0]);
    auto t = NewTarget();
    EXPECT_EQ(engine->MapField(s.data(), t.data()), 0);
    EXPECT_EQ(Field(t, 3), useDefault ? "none" : "<null>");
  }
  // A null source value falls back to the default too.
  TvxFieldMapperDescriptor desc("Name", dlaFail, "Comment");
  desc.SetUseDefault(true);
  auto engine = TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&desc, sourceCursor_, targetCursor_);
  auto s = SourceRecord(kRows[0]);
  source_.GetFieldsDescriptor()->SetRecordFieldNull(1, s.data(), true);
  auto t = NewTarget();
  EXPECT_EQ(engine->MapField(s.data(), t.data()), 0);
  EXPECT_EQ(Field(t, 3), "none");
}

// Records of many field types mapped by MapRecord, which copies some fields
// itself, and by the model: every field engine's MapField in order,
// stopping at the first failure. Random values, random null flags, random
// bytes after the strings' ends and a target of random bytes: the codes and
// every byte of the targets must agree.
TEST_F(MapperEngineTest, PlannedCopiesMapAsTheFieldEngines) {
  struct TPair {
    TvxFieldType Source, Target;
    int32_t SourceSize, TargetSize;
  };
  const TPair pairs[] = {
      {vxtBoolean, vxtBoolean, 0, 0}, {vxtInt8, vxtInt8, 0, 0},       {vxtInt16, vxtInt16, 0, 0},
      {vxtInt32, vxtInt32, 0, 0},     {vxtInt64, vxtInt64, 0, 0},     {vxtByte, vxtByte, 0, 0},
      {vxtWord16, vxtWord16, 0, 0},   {vxtWord32, vxtWord32, 0, 0},   {vxtBoolean, vxtInt8, 0, 0},
      {vxtBoolean, vxtByte, 0, 0},    {vxtInt16, vxtInt8, 0, 0},      {vxtInt32, vxtWord32, 0, 0},
      {vxtWord32, vxtInt64, 0, 0},    {vxtInt8, vxtInt32, 0, 0},      {vxtInt32, vxtNullString, 0, 12},
      {vxtNullString, vxtNullString, 8, 8}, {vxtNullString, vxtNullString, 12, 6}, {vxtDouble, vxtDouble, 0, 0},
      {vxtBoolean, vxtInt16, 0, 0},   {vxtNullString, vxtNullString, 6, 12}, {vxtNullString, vxtNullString, 1, 4},
      {vxtNullString, vxtNullString, 5, 1},
  };
  const int n = static_cast<int>(std::size(pairs));
  TvxDataDictionary source, target;
  TvxFieldsDescriptor* sf = source.GetFieldsDescriptor();
  TvxFieldsDescriptor* tf = target.GetFieldsDescriptor();
  for (int i = 0; i < n; ++i) {
    sf->AddField("S" + std::to_string(i), "", pairs[i].Source, pairs[i].SourceSize, 0, false);
    tf->AddField("T" + std::to_string(i), "", pairs[i].Target, pairs[i].TargetSize, 0, false);
  }
  // Fields without source: constant defaults over the whole field and over
  // part of it, and one without default; a mapped field with a default
  // takes it for a null source.
  auto addDefault = [&](int field, const TvxVariant& value) {
    auto* d = static_cast<TvxConstDefaultValueDescriptor*>(tf->GetField(field)->AddDefaultValue(
        TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()));
    d->cdvSetAsVariant(value);
  };
  tf->AddField("New1", "", vxtInt32, 0, 0, false);
  addDefault(n, TvxVariant(int32_t{7}));
  tf->AddField("New2", "", vxtNullString, 10, 0, false);
  addDefault(n + 1, TvxVariant::AnsiString("ab"));
  tf->AddField("New3", "", vxtInt64, 0, 0, false);
  addDefault(3, TvxVariant(int32_t{-5}));
  sf->CalcOffsets();
  tf->CalcOffsets();
  sourceCursor_->Dictionary = &source;
  targetCursor_->Dictionary = &target;

  uint32_t seed = 2024;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const size_t sourceLength = static_cast<size_t>(sf->GetRecordLength());
  const size_t targetLength = static_cast<size_t>(tf->GetRecordLength());
  int copied = 0, failures = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TvxRecordMapperDescriptor d;
    d.SetApplyDefaults(round % 4 != 3);
    for (int i = 0; i < n; ++i) {
      const TvxDataLossAction action = static_cast<TvxDataLossAction>(next() % 3);
      d.AddFieldMapper("S" + std::to_string(i), "T" + std::to_string(i), nullptr, action)->SetUseDefault(next() % 2);
    }
    auto engine = TvxBaseRecordMapperEngine::CreateRecordMapperEngine(&d, sourceCursor_, targetCursor_);
    auto* rme = static_cast<TvxRecordMapperEngine*>(engine.get());
    copied = std::max(copied, rme->CopiedFieldCount());
    engine->BeginMapping();
    for (int record = 0; record < 50; ++record) {
      std::vector<uint8_t> s(sourceLength), t(targetLength);
      for (auto& b : s) b = static_cast<uint8_t>(next());
      // Small values now and then, so that narrowing converters also fit.
      if (record % 3 == 0)
        for (int i = 0; i < n; ++i)
          if (pairs[i].Source != vxtNullString && pairs[i].Source != vxtDouble)
            std::memset(s.data() + sf->GetField(i)->GetOffset() + 1, 0,
                        static_cast<size_t>(sf->GetField(i)->GetLength() - 1));
      // Texts that end inside their field (random bytes mostly fill it).
      if (record % 2 == 1)
        for (int i = 0; i < n; ++i)
          if (pairs[i].Source == vxtNullString)
            s[static_cast<size_t>(sf->GetField(i)->GetOffset()) + next() % static_cast<uint32_t>(pairs[i].SourceSize)] =
                0;
      for (auto& b : t) b = static_cast<uint8_t>(next());
      std::vector<uint8_t> expected = t;
      int32_t want = 0;
      for (int i = 0; i < rme->FieldEngineCount() && want == 0; ++i)
        want = rme->FieldEngine(i)->MapField(s.data(), expected.data());
      const int32_t got = engine->MapRecord(s.data(), t.data());
      EXPECT_EQ(got, want);
      EXPECT_EQ(t, expected) << "record " << record;
      failures += want != 0;
    }
    engine->EndMapping();
  }
  // The copies (the texts copied under a best fit among them) and the
  // converters that refuse values were all met.
  EXPECT_GE(copied, 17);
  EXPECT_GT(failures, 0);
}

class TOtherFieldMapperDescriptor : public TvxFieldMapperDescriptor {
  VX_CLASS_INFO(TOtherFieldMapperDescriptor, TvxFieldMapperDescriptor)
 public:
  using TvxFieldMapperDescriptor::TvxFieldMapperDescriptor;
};

TEST_F(MapperEngineTest, CreationErrors) {
  auto raised = [](const std::function<void()>& f) {
    std::pair<int32_t, std::string> r{0, ""};
    try {
      f();
    } catch (const EvxBaseException& e) {
      r = {e.GetErrorCode(), e.what()};
    }
    return r;
  };
  TvxFieldMapperDescriptor noTarget("ID", dlaFail, "Nope");
  auto r = raised([&] { TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&noTarget, sourceCursor_, targetCursor_); });
  EXPECT_EQ(r.first, 10038);
  EXPECT_NE(r.second.find("Field \"Nope\" not in target dictionary"), std::string::npos) << r.second;
  TvxFieldMapperDescriptor noSource("Gone", dlaFail, "id");
  r = raised([&] { TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&noSource, sourceCursor_, targetCursor_); });
  EXPECT_EQ(r.first, 10038);
  EXPECT_NE(r.second.find("Field \"Gone\" not in source dictionary"), std::string::npos) << r.second;
  // A pair without converter.
  target_.GetFieldsDescriptor()->AddField("G", "", vxtGuid, 0, 0, false);
  TvxFieldMapperDescriptor noConverter("ID", dlaFail, "G");
  EXPECT_EQ(raised([&] {
              TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&noConverter, sourceCursor_, targetCursor_);
            }).first,
            10002);
  // A descriptor class whose engine class is not registered.
  TOtherFieldMapperDescriptor other("ID", dlaFail, "id");
  r = raised([&] { TvxBaseFieldMapperEngine::CreateFieldMapperEngine(&other, sourceCursor_, targetCursor_); });
  EXPECT_EQ(r.first, 15503);
  EXPECT_NE(r.second.find("Unknown FieldMapper engine: \"TOtherFieldMapperEngine\""), std::string::npos);
  // The record mapper engine passes its field engines' errors on.
  TvxRecordMapperDescriptor d;
  d.AddFieldMapper("ID", "Nope", nullptr, dlaFail);
  EXPECT_EQ(raised([&] { TvxBaseRecordMapperEngine::CreateRecordMapperEngine(&d, sourceCursor_, targetCursor_); })
                .first,
            10038);
}

TEST_F(MapperEngineTest, SpecialEngineTable) {
  EXPECT_TRUE(TvxBaseFieldMapperEngine::HasSpecialFieldMapperEngine(vxtAutoInc));
  EXPECT_FALSE(TvxBaseFieldMapperEngine::HasSpecialFieldMapperEngine(vxtInt32));
  // The same class again changes nothing; another class is refused.
  TvxBaseFieldMapperEngine::RegisterSpecialFieldMapperEngine(vxFieldMapperEngineClassOf<TvxFieldMapperEngineAutoInc>(),
                                                             vxtAutoInc);
  std::string message;
  try {
    TvxBaseFieldMapperEngine::RegisterSpecialFieldMapperEngine(vxFieldMapperEngineClassOf<TvxFieldMapperEngine>(),
                                                               vxtAutoInc);
  } catch (const EvxBaseException& e) {
    message = e.GetRawMessage();
  }
  EXPECT_EQ(message, "A special Field Mapper has already been registered for this FieldType");
  // Unregistering another class leaves the entry.
  TvxBaseFieldMapperEngine::UnregisterSpecialFieldMapperEngine(vxFieldMapperEngineClassOf<TvxFieldMapperEngine>(),
                                                               vxtAutoInc);
  EXPECT_TRUE(TvxBaseFieldMapperEngine::HasSpecialFieldMapperEngine(vxtAutoInc));
}

}  // namespace
