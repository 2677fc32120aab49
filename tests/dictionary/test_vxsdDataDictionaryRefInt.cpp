// Referential-integrity descriptors: the rules' tree, their stream form in
// both versions, class lookups, checks, comparison and field renumbering.
#include <gtest/gtest.h>

#include "dictionary_test_util.h"
#include "vxsdDataDictionaryRefInt.h"

using namespace vxtest;

namespace {

using TTargetClass = TvxBaseTargetCursorDescriptor::TClass;
using TActionClass = TvxBaseActionDescriptor::TClass;

class RefIntTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = NewDictionary();
    TvxFieldsDescriptor& f = Fields(*d_);
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"}) f.AddField(name, "", vxtInt32, 0, 0, false);
  }
  // A reference to "Masters" by "ByID" from field `field`.
  TvxReferenceDescriptor* AddRule(TvxRefIntegrityDescriptor* ri, const char* table = "Masters",
                                  const char* index = "ByID", int32_t field = 3) {
    TvxReferenceDescriptor* ref = ri->AddReference();
    static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(table);
    ref->SetTargetIndex(index);
    static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(field);
    ref->AddAction();
    return ref;
  }
  // The item's stream form for `version`.
  template <class T>
  static std::string Bytes(const T& item, int32_t version) {
    TvxMemoryStream m;
    {
      TvxWriter w(&m);
      item.Write(w, version);
      w.FlushBuffer();
    }
    return std::string(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()));
  }
  template <class T>
  static void ReadInto(T& item, const std::string& bytes) {
    TvxMemoryStream m;
    m.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    m.SetPosition(0);
    TvxReader r(&m);
    item.Read(r);
  }
  std::unique_ptr<TvxDataDictionary> d_;
};

TEST_F(RefIntTest, TheRulesDescriptorIsAddedOnceAndFoundOnNestedTables) {
  EXPECT_EQ(vxFindRefIntegrityDescriptor(d_.get()), nullptr);
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  EXPECT_EQ(ri->GetName(), "RefIntegrity");
  EXPECT_EQ(vxAddRefIntegrityDescriptor(d_.get()), ri);
  EXPECT_EQ(vxFindRefIntegrityDescriptor(d_.get()), ri);
  TvxNestedTableDescriptor* lines = d_->GetTablesDescriptor()->AddTable("Lines");
  EXPECT_EQ(vxFindRefIntegrityDescriptor(lines), nullptr);
  lines->GetCustomDescsDescriptor()->AddCustom("RefIntegrity",
                                               TvxBaseCustomDescriptor::TClass::Of<TvxRefIntegrityDescriptor>());
  EXPECT_NE(vxFindRefIntegrityDescriptor(lines), nullptr);
  // Defaults: a table target, a field source, a block-on-delete action.
  TvxReferenceDescriptor* ref = ri->AddReference();
  EXPECT_STREQ(ref->GetTargetCursor()->ClassName(), "TvxTableTargetCursorDescriptor");
  EXPECT_STREQ(ref->AddSource()->ClassName(), "TvxFieldSourceDescriptor");
  EXPECT_EQ(static_cast<TvxFieldSourceDescriptor*>(ref->GetSource(0))->GetFieldNumber(), -1);
  EXPECT_STREQ(ref->AddAction()->ClassName(), "TvxBlockDeleteActionDescriptor");
  ri->DeleteReference(5);
  EXPECT_EQ(ri->ReferenceCount(), 1);
  ri->DeleteReference(0);
  EXPECT_EQ(ri->ReferenceCount(), 0);
}

TEST_F(RefIntTest, TheDictionaryStreamCarriesEveryClassAndSetting) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  TvxReferenceDescriptor* ref = AddRule(ri);
  static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetPassword("secret");
  ref->GetSource(0)->SetSkipOnNull(true);
  for (const TActionClass* cls :
       {TActionClass::Of<TvxCascadeDeleteActionDescriptor>(), TActionClass::Of<TvxClearDeleteActionDescriptor>(),
        TActionClass::Of<TvxSetDefaultDeleteActionDescriptor>(), TActionClass::Of<TvxCascadeModifyActionDescriptor>(),
        TActionClass::Of<TvxClearModifyActionDescriptor>(), TActionClass::Of<TvxSetDefaultModifyActionDescriptor>(),
        TActionClass::Of<TvxBlockModifyActionDescriptor>(), TActionClass::Of<TvxTargetRequiredActionDescriptor>()})
    ref->AddAction(cls)->SetSkipOnNull(true);
  TvxReferenceDescriptor* self = ri->AddReference(nullptr, TTargetClass::Of<TvxCloneTargetCursorDescriptor>());
  self->SetTargetIndex("Sequential");
  TvxReferenceDescriptor* rel = ri->AddReference(nullptr, TTargetClass::Of<TvxRelativeTargetCursorDescriptor>());
  static_cast<TvxRelativeTargetCursorDescriptor*>(rel->GetTargetCursor())->SetTableName("Lines");
  TvxNestedTableDescriptor* lines = d_->GetTablesDescriptor()->AddTable("Lines");
  lines->AddRecordDescriptor();
  Fields(*lines).AddField("L", "", vxtInt32, 0, 0, false);
  d_->Upgrade(false);

  TvxMemoryStream m;
  vxWriteDictionaryToStream(*d_, &m, 20804);
  m.SetPosition(0);
  TvxDataDictionary back;
  ASSERT_EQ(back.ReadFromStream(&m, "t"), 0);
  EXPECT_TRUE(back.IsEqual(*d_));
  TvxRefIntegrityDescriptor* r = vxFindRefIntegrityDescriptor(&back);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->ReferenceCount(), 3);
  auto* target = static_cast<TvxTableTargetCursorDescriptor*>(r->GetReference(0)->GetTargetCursor());
  EXPECT_EQ(target->GetPassword(), "secret");
  EXPECT_TRUE(r->GetReference(0)->GetSource(0)->GetSkipOnNull());
  ASSERT_EQ(r->GetReference(0)->ActionCount(), 9);
  EXPECT_STREQ(r->GetReference(0)->GetAction(8)->ClassName(), "TvxTargetRequiredActionDescriptor");
  EXPECT_TRUE(r->GetReference(0)->GetAction(8)->GetSkipOnNull());
  EXPECT_EQ(r->GetReference(1)->GetTargetCursor()->GetTableName(), "t");
  EXPECT_EQ(r->GetReference(2)->GetTargetCursor()->GetTableName(), "t:Lines");
  // The identifiers came back: the source still listens to the fields.
  back.GetFieldsDescriptor()->AddField("X", "", vxtInt32, 0, 0, false);
  EXPECT_EQ(static_cast<TvxFieldSourceDescriptor*>(r->GetReference(0)->GetSource(0))->GetFieldNumber(), 3);
}

TEST_F(RefIntTest, OlderEnginesGetVersionOneAndAreRefusedWhatTheyCannotHold) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  TvxReferenceDescriptor* ref = AddRule(ri);
  auto* target = static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor());
  // Without password or flags version 1 is written and read back.
  const std::string v1 = Bytes(*ri, 19999);
  TvxRefIntegrityDescriptor copy(nullptr, "RefIntegrity");
  ReadInto(copy, v1);
  EXPECT_TRUE(copy.IsEqual(*ri));
  struct Case {
    const char* what;
    std::function<void()> set, clear;
    const char* cls;
  } cases[] = {
      {"password", [&] { target->SetPassword("pw"); }, [&] { target->SetPassword(""); },
       "EvxTableTargetCursorDescriptorException"},
      {"source skip on null", [&] { ref->GetSource(0)->SetSkipOnNull(true); },
       [&] { ref->GetSource(0)->SetSkipOnNull(false); }, "EvxFieldSourceDescriptorException"},
      {"action skip on null", [&] { ref->GetAction(0)->SetSkipOnNull(true); },
       [&] { ref->GetAction(0)->SetSkipOnNull(false); }, "EvxBlockDeleteActionDescriptorException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    Raised r = Catch([&] { Bytes(*ri, 19999); });
    EXPECT_EQ(r.code, 12039);
    EXPECT_EQ(r.cls, c.cls);
    // From 20000 on, version 2 holds it.
    TvxRefIntegrityDescriptor back(nullptr, "RefIntegrity");
    ReadInto(back, Bytes(*ri, 20000));
    EXPECT_TRUE(back.IsEqual(*ri));
    EXPECT_NE(Bytes(back, 20000), Bytes(copy, 20000));
    c.clear();
  }
  target->SetPassword("pw");
  TvxRefIntegrityDescriptor back(nullptr, "RefIntegrity");
  ReadInto(back, Bytes(*ri, 20000));
  EXPECT_EQ(static_cast<TvxTableTargetCursorDescriptor*>(back.GetReference(0)->GetTargetCursor())->GetPassword(),
            "pw");
}

TEST_F(RefIntTest, UnknownClassesAndVersionsAreRefused) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  AddRule(ri);
  const std::string good = Bytes(*ri, 20804);
  struct Case {
    const char* what;
    std::string from, to;
    int32_t code;
    const char* raw;
  } cases[] = {
      {"reference class", "TvxReferenceDescriptor", "TvxReferenceDescriptoX", 15499,
       "ReferenceDescriptor class is not supported: TvxReferenceDescriptoX"},
      {"target cursor class", "TvxTableTargetCursorDescriptor", "TvxTableTargetCursorDescriptoX", 15499,
       "TargetCursorDescriptor class is not supported: TvxTableTargetCursorDescriptoX"},
      {"source class", "TvxFieldSourceDescriptor", "TvxFieldSourceDescriptoX", 15499,
       "SourceDescriptor class is not supported: TvxFieldSourceDescriptoX"},
      {"action class", "TvxBlockDeleteActionDescriptor", "TvxBlockDeleteActionDescriptoX", 15499,
       "ActionDescriptor class is not supported: TvxBlockDeleteActionDescriptoX"},
      // A class of another family is not found either.
      {"source class naming an action", std::string("\x18") + "TvxFieldSourceDescriptor",
       std::string("\x1E") + "TvxClearDeleteActionDescriptor", 15499,
       "SourceDescriptor class is not supported: TvxClearDeleteActionDescriptor"},
      // Table target version 3 (the Int 2 before the table name).
      {"table target version", std::string("\x02\x02\x06\x07") + "Masters", std::string("\x02\x03\x06\x07") + "Masters",
       15498, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    const size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    TvxRefIntegrityDescriptor back(nullptr, "RefIntegrity");
    EXPECT_RAISES([&] { ReadInto(back, bytes); }, c.code, c.raw);
  }
  // Cut anywhere, the stream ends in an engine exception.
  for (size_t n = 0; n < good.size(); ++n) {
    TvxRefIntegrityDescriptor back(nullptr, "RefIntegrity");
    EXPECT_EQ(Catch([&] { ReadInto(back, good.substr(0, n)); }).code, 15498) << n;
  }
}

TEST_F(RefIntTest, ChecksOfTargetsAndSources) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  TvxReferenceDescriptor* ref = AddRule(ri);
  ri->CheckValid();
  static_cast<TvxFieldSourceDescriptor*>(ref->GetSource(0))->SetFieldNumber(7);
  EXPECT_RAISES([&] { ri->CheckValid(); }, 10004, "Invalid field number: 7");
  static_cast<TvxFieldSourceDescriptor*>(ref->GetSource(0))->SetFieldNumber(6);
  ri->CheckValid();
  // A table path with a leading "$" is refused when set.
  Raised r = Catch([&] { static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("$x"); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.cls, "EvxTableTargetCursorDescriptorException");
  EXPECT_EQ(static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->GetTableName(), "Masters");
  // Relative targets.
  d_->SetBaseName("Orders");
  d_->GetTablesDescriptor()->AddTable("Lines");
  TvxReferenceDescriptor* rel = ri->AddReference(nullptr, TTargetClass::Of<TvxRelativeTargetCursorDescriptor>());
  auto* target = static_cast<TvxRelativeTargetCursorDescriptor*>(rel->GetTargetCursor());
  struct Case {
    const char* path;
    int32_t code;
    const char* name;
  } cases[] = {{".", 0, "Orders"}, {"Lines", 0, "Orders:Lines"}, {".:Lines", 0, "Orders:Lines"},
               {"..", 10024, ""},   {"Missing", 10024, ""},         {"Li*nes", 10039, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    target->SetTableName(c.path);
    Raised cr = Catch([&] { rel->CheckValid(); });
    EXPECT_EQ(cr.code, c.code);
    if (!c.code) {
      EXPECT_EQ(target->GetTableName(), c.name);
    }
  }
}

TEST_F(RefIntTest, ComparisonAndDependencies) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  TvxReferenceDescriptor* a = AddRule(ri, "Masters", "ByID");
  TvxReferenceDescriptor* b = AddRule(ri, "MASTERS", "byid");
  EXPECT_TRUE(a->IsEqual(*b));
  static_cast<TvxTableTargetCursorDescriptor*>(b->GetTargetCursor())->SetPassword("other");
  EXPECT_TRUE(a->IsEqual(*b));  // the password is not compared
  static_cast<TvxFieldSourceDescriptor*>(b->GetSource(0))->SetFieldNumber(4);
  EXPECT_FALSE(a->IsEqual(*b));
  // A clone target depends on the table that owns the rule; a reference on
  // an index of that name in its target table.
  TvxReferenceDescriptor* self = ri->AddReference(nullptr, TTargetClass::Of<TvxCloneTargetCursorDescriptor>());
  d_->SetBaseName("Orders");
  self->SetTargetIndex("sequential access index");
  EXPECT_TRUE(self->GetTargetCursor()->IsDependentOn(*d_));
  TvxIndexDescriptor* index = d_->GetIndicesDescriptor()->GetIndex(0);
  self->SetTargetIndex(index->GetName());
  EXPECT_TRUE(self->IsDependentOn(*index));
  self->SetTargetIndex("Other");
  EXPECT_FALSE(self->IsDependentOn(*index));
}

TEST_F(RefIntTest, FieldSourcesFollowRenumbering) {
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d_.get());
  auto* source = static_cast<TvxFieldSourceDescriptor*>(AddRule(ri)->GetSource(0));
  struct Case {
    const char* what;
    int32_t oldNumber, newNumber, result;
  } cases[] = {{"field inserted at 2", -1, 2, 4},
               {"field 1 removed", 1, -1, 2},
               {"field 5 moved to 3", 5, 3, 4},
               {"field 3 itself moved to 6", 3, 6, 6},
               {"field 7 removed", 7, -1, 3},
               {"field inserted at 4", -1, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source->SetFieldNumber(3);
    source->FieldNumberChanged(false, c.oldNumber, c.newNumber);
    EXPECT_EQ(source->GetFieldNumber(), c.result);
  }
  // Removing the field itself is refused in check mode, and through the fields descriptor.
  source->SetFieldNumber(3);
  EXPECT_RAISES([&] { source->FieldNumberChanged(true, 3, -1); }, 15502,
                "Cannot remove field D because it is still referenced by an index");
  source->FieldNumberChanged(true, 2, -1);
  Raised r = Catch([&] { Fields(*d_).RemoveField(3); });
  EXPECT_EQ(r.code, 15502);
  EXPECT_EQ(Fields(*d_).Count(), 7);
  Fields(*d_).RemoveField(0);
  EXPECT_EQ(source->GetFieldNumber(), 2);
}

}  // namespace
