// Field, record and table mapper descriptors: stream forms, action names,
// sorted target names, matching by name, and the refusal of bad streams.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxosStringList.h"
#include "vxrsStartup.h"
#include "vxsdDataDictionary.h"
#include "vxsdTableMapperDescriptor.h"

namespace {

struct TRaised {
  int32_t code = 0;
  std::string raw;
  bool raised = false;
};
TRaised Catch(const std::function<void()>& f) {
  TRaised r;
  try {
    f();
  } catch (const EvxBaseException& e) {
    r = {e.GetErrorCode(), e.GetRawMessage(), true};
  }
  return r;
}

template <class W>
std::string Bytes(W write) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    write(w);
    w.FlushBuffer();
  }
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<size_t>(s.GetSize()));
}

template <class R>
auto ReadFrom(const std::string& bytes, R read) {
  TvxMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  TvxReader r(&s);
  return read(r);
}

class MapperDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { vxRestructureStartup(); }
};

TEST_F(MapperDescriptorTest, FieldMapperStreamRoundTripAndLayout) {
  for (TvxDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
    for (bool useDefault : {false, true}) {
      TvxFieldMapperDescriptor d("Src", action, "Dst");
      EXPECT_FALSE(d.GetUseDefault());  // a new descriptor
      d.SetUseDefault(useDefault);
      std::string bytes = Bytes([&](TvxWriter& w) { WriteFieldMapperDescriptor(d, w, vxEngineVersion); });
      auto back = ReadFrom(bytes, [](TvxReader& r) { return ReadFieldMapperDescriptor(r); });
      EXPECT_EQ(back->ClassName(), std::string("TvxFieldMapperDescriptor"));
      EXPECT_EQ(back->GetSourceFieldName(), "Src");
      EXPECT_EQ(back->GetTargetFieldName(), "Dst");
      EXPECT_EQ(back->GetDataLossAction(), action);
      EXPECT_EQ(back->GetUseDefault(), useDefault);
    }
  }
  // Identifier, three strings (the action by its name), integer 1, Boolean.
  TvxFieldMapperDescriptor d("", dlaBestFit, "T");
  std::string expected = std::string("\x07\x18") + "TvxFieldMapperDescriptor" + std::string("\x06\x00", 2) +
                         "\x06\x01T" + "\x06\x0A" + "dlaBestFit" + "\x02\x01" + "\x08";
  EXPECT_EQ(Bytes([&](TvxWriter& w) { WriteFieldMapperDescriptor(d, w, vxEngineVersion); }), expected);
}

TEST_F(MapperDescriptorTest, FieldMapperStreamRefusals) {
  const std::string good = Bytes([](TvxWriter& w) {
    TvxFieldMapperDescriptor d("A", dlaNull, "B");
    WriteFieldMapperDescriptor(d, w, vxEngineVersion);
  });
  auto read = [](const std::string& bytes) {
    return Catch([&] { ReadFrom(bytes, [](TvxReader& r) { return ReadFieldMapperDescriptor(r); }); });
  };
  // An unregistered class name: 15499 with the family and the name.
  std::string unknown = good;
  unknown.replace(2, 24, "TvxFieldMapperDescriptoX");
  TRaised r = read(unknown);
  EXPECT_EQ(r.code, 15499);
  EXPECT_EQ(r.raw, "FieldMapperDescriptor class is not supported: TvxFieldMapperDescriptoX");
  // An action name the writer never produces: 15498.
  std::string badAction = good;
  badAction.replace(badAction.find("dlaNull"), 7, "dlaNone");
  EXPECT_EQ(read(badAction).code, 15498);
  // Another body version: 15498.
  std::string badVersion = good;
  badVersion[badVersion.size() - 2] = 2;
  EXPECT_EQ(read(badVersion).code, 15498);
  // Cut anywhere: an error, never a descriptor.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_TRUE(read(good.substr(0, n)).raised) << n;
}

TEST_F(MapperDescriptorTest, ActionNames) {
  EXPECT_STREQ(vxDataLossActionName(dlaFail), "dlaFail");
  EXPECT_STREQ(vxDataLossActionName(dlaNull), "dlaNull");
  EXPECT_STREQ(vxDataLossActionName(dlaBestFit), "dlaBestFit");
  TvxDataLossAction a = dlaFail;
  EXPECT_TRUE(vxDataLossActionFromName("DLABESTFIT", a));
  EXPECT_EQ(a, dlaBestFit);
  EXPECT_FALSE(vxDataLossActionFromName("dlaBest", a));
}

TEST_F(MapperDescriptorTest, RecordMapperKeepsTargetNamesSortedAndUnique) {
  TvxRecordMapperDescriptor m;
  EXPECT_TRUE(m.GetApplyDefaults());
  m.AddFieldMapper("s3", "Zeta", nullptr, dlaFail);
  m.AddFieldMapper("s1", "alpha", nullptr, dlaNull);
  m.AddFieldMapper("", "Beta", nullptr, dlaBestFit);
  ASSERT_EQ(m.FieldMapperCount(), 3);
  EXPECT_EQ(m.FieldMappers(0)->GetTargetFieldName(), "alpha");
  EXPECT_EQ(m.FieldMappers(1)->GetTargetFieldName(), "Beta");
  EXPECT_EQ(m.FieldMappers(2)->GetTargetFieldName(), "Zeta");
  EXPECT_EQ(m.FindFieldMapper("ZETA"), m.FieldMappers(2));
  // Target names differing only in case are the same name.
  bool refused = false;
  try {
    m.AddFieldMapper("x", "BETA", nullptr, dlaFail);
  } catch (const vxos::EStringListError& e) {
    refused = true;
    EXPECT_STREQ(e.what(), "String list does not allow duplicates");
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(m.FieldMapperCount(), 3);
}

// Source ID, Name, Extra; target id, NAME, New: two descriptors keyed by the
// target's spelling, nothing for Extra or New.
TEST_F(MapperDescriptorTest, MatchFieldsByNameIdNameExtra) {
  TvxDataDictionary source, target;
  source.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
  source.GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
  source.GetFieldsDescriptor()->AddField("Extra", "", vxtInt32, 0, 0, false);
  target.GetFieldsDescriptor()->AddField("id", "", vxtInt32, 0, 0, false);
  target.GetFieldsDescriptor()->AddField("NAME", "", vxtNullString, 20, 0, false);
  target.GetFieldsDescriptor()->AddField("New", "", vxtInt32, 0, 0, false);
  TvxRecordMapperDescriptor m;
  m.MatchFieldsByName(source.GetFieldsDescriptor(), target.GetFieldsDescriptor(), dlaBestFit);
  ASSERT_EQ(m.FieldMapperCount(), 2);
  EXPECT_EQ(m.FieldMappers(0)->GetSourceFieldName(), "ID");
  EXPECT_EQ(m.FieldMappers(0)->GetTargetFieldName(), "id");
  EXPECT_EQ(m.FieldMappers(1)->GetSourceFieldName(), "Name");
  EXPECT_EQ(m.FieldMappers(1)->GetTargetFieldName(), "NAME");
  EXPECT_EQ(m.FieldMappers(0)->GetDataLossAction(), dlaBestFit);
  EXPECT_EQ(m.FindFieldMapper("New"), nullptr);
}

TEST_F(MapperDescriptorTest, TableMapperRoundTripThroughNestedTables) {
  TvxDataDictionary source, target;
  for (auto* d : {&source, &target}) {
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Text", "", vxtNullString, 10, 0, false);
  }
  auto* sl = source.GetTablesDescriptor()->AddTable("Lines");
  sl->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
  source.GetTablesDescriptor()->AddTable("OnlyHere");
  auto* tl = target.GetTablesDescriptor()->AddTable("LINES");
  tl->GetFieldsDescriptor()->AddField("qty", "", vxtInt64, 0, 0, false);
  target.GetTablesDescriptor()->AddTable("OnlyThere");

  TvxTableMapperDescriptor m;
  m.SetMapTo("NewTable");
  m.MapAllTablesAndFieldsByName(&source, &target, dlaNull);
  ASSERT_NE(m.GetRecordMapperDescriptor(), nullptr);
  EXPECT_EQ(m.GetRecordMapperDescriptor()->FieldMapperCount(), 2);
  ASSERT_EQ(m.TableMapperCount(), 1);
  EXPECT_EQ(m.GetTableMapper(0)->GetName(), "Lines");
  m.GetRecordMapperDescriptor()->SetApplyDefaults(false);
  m.GetRecordMapperDescriptor()->FieldMappers(0)->SetUseDefault(true);

  std::string bytes = Bytes([&](TvxWriter& w) { vxWriteTableMapperDescriptor(m, w, vxEngineVersion); });
  auto back = ReadFrom(bytes, [](TvxReader& r) { return vxReadTableMapperDescriptor(r); });
  auto* t = dynamic_cast<TvxTableMapperDescriptor*>(back.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetMapTo(), "NewTable");
  auto* rm = t->GetRecordMapperDescriptor();
  ASSERT_NE(rm, nullptr);
  EXPECT_FALSE(rm->GetApplyDefaults());
  ASSERT_EQ(rm->FieldMapperCount(), 2);
  EXPECT_EQ(rm->FieldMappers(0)->GetTargetFieldName(), "ID");
  EXPECT_TRUE(rm->FieldMappers(0)->GetUseDefault());
  EXPECT_EQ(rm->FieldMappers(1)->GetTargetFieldName(), "Text");
  EXPECT_EQ(rm->FieldMappers(1)->GetDataLossAction(), dlaNull);
  ASSERT_EQ(t->TableMapperCount(), 1);
  auto* lines = dynamic_cast<TvxTableMapperDescriptor*>(t->GetTableMapper(0));
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->GetName(), "Lines");
  ASSERT_EQ(lines->GetRecordMapperDescriptor()->FieldMapperCount(), 1);
  EXPECT_EQ(lines->GetRecordMapperDescriptor()->FieldMappers(0)->GetSourceFieldName(), "Qty");
  EXPECT_EQ(lines->GetRecordMapperDescriptor()->FieldMappers(0)->GetTargetFieldName(), "qty");
  // Written again, the same bytes.
  EXPECT_EQ(Bytes([&](TvxWriter& w) { vxWriteTableMapperDescriptor(*t, w, vxEngineVersion); }), bytes);

  // The trailing version of the table mapper and of the record mapper body.
  std::string badTable = bytes;
  badTable[badTable.size() - 1] = 2;
  EXPECT_EQ(Catch([&] { ReadFrom(badTable, [](TvxReader& r) { return vxReadTableMapperDescriptor(r); }); }).code,
            15498);
  std::string badRecord = bytes;
  size_t at = badRecord.find("TvxRecordMapperDescriptor") + 25;
  ASSERT_EQ(badRecord.substr(at, 2), std::string("\x02\x01"));
  badRecord[at + 1] = 3;
  EXPECT_EQ(Catch([&] { ReadFrom(badRecord, [](TvxReader& r) { return vxReadTableMapperDescriptor(r); }); }).code,
            15498);
  // A duplicate target inside the stream is refused.
  TvxTableMapperDescriptor dup;
  auto* drm = static_cast<TvxRecordMapperDescriptor*>(dup.SetRecordMapper("TvxRecordMapperDescriptor"));
  drm->AddFieldMapper("a", "X", nullptr, dlaFail);
  drm->AddFieldMapper("b", "Y", nullptr, dlaFail);
  std::string dupBytes = Bytes([&](TvxWriter& w) { vxWriteTableMapperDescriptor(dup, w, vxEngineVersion); });
  dupBytes.replace(dupBytes.find("\x06\x01Y"), 3, "\x06\x01x");
  bool refused = false;
  try {
    ReadFrom(dupBytes, [](TvxReader& r) { return vxReadTableMapperDescriptor(r); });
  } catch (const vxos::EStringListError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  // Cut anywhere: an error, never a descriptor.
  for (size_t n = 0; n < bytes.size(); ++n) {
    bool failed = false;
    try {
      ReadFrom(bytes.substr(0, n), [](TvxReader& r) { return vxReadTableMapperDescriptor(r); });
    } catch (...) {
      failed = true;
    }
    EXPECT_TRUE(failed) << n;
  }
}

}  // namespace
