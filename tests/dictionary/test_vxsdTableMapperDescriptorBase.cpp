// Mapper descriptor bases: stream form, nested mappers, Clone, and the
// refusal of malformed streams (they arrive in client requests).
#include <gtest/gtest.h>

#include "dictionary_test_util.h"
#include "vxllStartup.h"
#include "vxsdTableMapperDescriptorBase.h"

using namespace vxtest;

namespace {

// A record mapper that replaces the base's values with its own.
class TTestRecordMapper : public TvxBaseRecordMapperDescriptor {
  VX_CLASS_INFO(TTestRecordMapper, TvxBaseRecordMapperDescriptor)
 public:
  int32_t Fields = 0;
  void Write(TvxWriter& w, int32_t) const override { w.WriteInteger(Fields); }
  void Read(TvxReader& r) override { Fields = r.ReadInteger(); }
};

// A table mapper that appends its own layout version and a flag.
class TTestTableMapper : public TvxBaseTableMapperDescriptor {
  VX_CLASS_INFO(TTestTableMapper, TvxBaseTableMapperDescriptor)
 public:
  bool Flag = false;
  void Write(TvxWriter& w, int32_t v) const override {
    TvxBaseTableMapperDescriptor::Write(w, v);
    w.WriteInteger(1);
    w.WriteBoolean(Flag);
  }
  void Read(TvxReader& r) override {
    TvxBaseTableMapperDescriptor::Read(r);
    if (r.ReadInteger() != 1) throw EvxBaseTableMapperDescriptorException::CreateCode(15498);
    Flag = r.ReadBoolean();
  }
};

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxDictionaryStartup();
    TvxBaseRegisterableDescriptor::RegisterDescriptor<TTestRecordMapper>();
    TvxBaseRegisterableDescriptor::RegisterDescriptor<TTestTableMapper>();
  }
  void TearDown() override {
    TvxBaseRegisterableDescriptor::UnregisterDescriptor<TTestRecordMapper>();
    TvxBaseRegisterableDescriptor::UnregisterDescriptor<TTestTableMapper>();
  }
  static std::string Bytes(const TvxBaseTableMapperDescriptor& m, bool withClass) {
    TvxMemoryStream s;
    {
      TvxWriter w(&s);
      if (withClass)
        vxWriteTableMapperDescriptor(m, w, vxEngineVersion);
      else
        m.Write(w, vxEngineVersion);
      w.FlushBuffer();
    }
    return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<size_t>(s.GetSize()));
  }
  static std::unique_ptr<TvxBaseTableMapperDescriptor> ReadBack(const std::string& bytes) {
    TvxMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
    TvxReader r(&s);
    return vxReadTableMapperDescriptor(r);
  }
  // Identifier, Int 1, Str ".", Str ".", False, then the count bytes.
  static std::string Header(const std::string& cls) {
    return std::string("\x07") + static_cast<char>(cls.size()) + cls + std::string("\x02\x01\x06\x01.\x06\x01.\x08", 9);
  }
};

TEST_F(MapperTest, AFreshTableMapperWritesTheDocumentedValues) {
  TvxBaseTableMapperDescriptor m;
  EXPECT_EQ(m.GetName(), ".");
  EXPECT_EQ(m.GetMapTo(), ".");
  // Int 1, Str ".", Str ".", False, Int 0.
  EXPECT_EQ(Bytes(m, false), std::string("\x02\x01\x06\x01.\x06\x01.\x08\x02\x00", 11));
}

TEST_F(MapperTest, NestedNamesAreUniqueWithoutRegardToCase) {
  TvxBaseTableMapperDescriptor m;
  m.AddTableMapper("Lines");
  EXPECT_RAISES([&] { m.AddTableMapper("LINES"); }, 10009, "Duplicated table name: LINES");
  EXPECT_EQ(m.IndexOfTableMapper("lines"), 0);
  EXPECT_EQ(m.IndexOfTableMapper("Notes"), -1);
  EXPECT_EQ(m.GetTableMapper(0)->GetParent(), &m);
}

TEST_F(MapperTest, ACloneIsAnIndependentCopyOfTheSameClasses) {
  TTestTableMapper m;
  m.SetName("Orders");
  m.SetMapTo("NewOrders");
  m.Flag = true;
  static_cast<TTestRecordMapper*>(m.SetRecordMapper("TTestRecordMapper"))->Fields = 12;
  TvxBaseTableMapperDescriptor* lines = m.AddTableMapper("Lines", "TTestTableMapper");
  lines->SetMapTo("Items");
  lines->AddTableMapper("Taxes");
  m.AddTableMapper("Notes");

  std::unique_ptr<TvxBaseTableMapperDescriptor> c = m.Clone();
  ASSERT_STREQ(c->ClassName(), "TTestTableMapper");
  EXPECT_TRUE(static_cast<TTestTableMapper*>(c.get())->Flag);
  EXPECT_EQ(c->GetName(), "Orders");
  EXPECT_EQ(c->GetMapTo(), "NewOrders");
  ASSERT_NE(c->GetRecordMapper(), nullptr);
  EXPECT_STREQ(c->GetRecordMapper()->ClassName(), "TTestRecordMapper");
  EXPECT_EQ(static_cast<TTestRecordMapper*>(c->GetRecordMapper())->Fields, 12);
  EXPECT_NE(c->GetRecordMapper(), m.GetRecordMapper());
  ASSERT_EQ(c->TableMapperCount(), 2);
  EXPECT_STREQ(c->GetTableMapper(0)->ClassName(), "TTestTableMapper");
  EXPECT_STREQ(c->GetTableMapper(1)->ClassName(), "TvxBaseTableMapperDescriptor");
  EXPECT_EQ(c->GetTableMapper(0)->GetMapTo(), "Items");
  EXPECT_EQ(c->GetTableMapper(0)->GetParent(), c.get());
  EXPECT_EQ(c->GetTableMapper(1)->GetParent(), c.get());
  ASSERT_EQ(c->GetTableMapper(0)->TableMapperCount(), 1);
  EXPECT_EQ(c->GetTableMapper(0)->GetTableMapper(0)->GetParent(), c->GetTableMapper(0));
  EXPECT_EQ(Bytes(*c, true), Bytes(m, true));
  // Changing the source leaves the clone alone.
  m.ClearTableMappers();
  EXPECT_EQ(c->TableMapperCount(), 2);
}

TEST_F(MapperTest, MalformedStreamsAreRefused) {
  const std::string base = "TvxBaseTableMapperDescriptor";
  std::string deep;
  {
    // 100 nested levels, each with one nested mapper.
    TvxBaseTableMapperDescriptor root;
    TvxBaseTableMapperDescriptor* at = &root;
    for (int i = 0; i < 100; ++i) at = at->AddTableMapper("T" + std::to_string(i));
    deep = Bytes(root, true);
  }
  std::string record = Header(base);
  record.back() = '\x09';  // True: a record mapper follows
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"negative count", Header(base) + std::string("\x04\xFF\xFF\xFF\xFF", 5), 15498},
      {"huge count", Header(base) + std::string("\x04\x00\xCA\x9A\x3B", 5), 15498},
      {"count beyond the bytes", Header(base) + std::string("\x02\x05", 2) + Header(base) + std::string("\x02\x00", 2),
       15498},
      {"nested too deeply", deep, 15498},
      {"layout version 2", std::string("\x07") + static_cast<char>(base.size()) + base + "\x02\x02", 15498},
      {"unknown class", Header("TvxNoSuchMapper"), 15499},
      {"record mapper class in the table family", Header("TTestRecordMapper"), 15499},
      {"table mapper class as record mapper", record + "\x07\x10TTestTableMapper", 15499},
      {"record mapper version 2", record + "\x07\x1CTvxBaseRecordMapperDescriptor\x02\x02", 15499},
      {"cut short", Header(base), 15498},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raised r = Catch([&] { ReadBack(c.bytes); });
    EXPECT_EQ(r.code, c.code) << r.message;
  }
  // A well-formed nesting below the cap reads.
  TvxBaseTableMapperDescriptor root;
  TvxBaseTableMapperDescriptor* at = &root;
  for (int i = 0; i < vxMaxTableMapperDepth - 1; ++i) at = at->AddTableMapper("T");
  EXPECT_EQ(Catch([&] { ReadBack(Bytes(root, true)); }).code, 0);
}

}  // namespace
