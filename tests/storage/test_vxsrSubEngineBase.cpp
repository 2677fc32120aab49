// Sub-engine registries, the global kind list, creation from descriptors
// and the dictionary check over nested tables.
#include <gtest/gtest.h>

#include "subengine_test_util.h"
#include "vxsrBlobEngineBase.h"
#include "vxseRecordEngineStatic.h"
#include "vxsrRecordCompressionEngineBase.h"

using namespace vxtest;

namespace {

class SubEngineBaseTest : public SubEngineFixture {};

TEST_F(SubEngineBaseTest, TheGlobalListHoldsTheKindsInTheirOrder) {
  std::vector<std::string> words;
  for (const TvxSubEngineKind* k : TvxBaseSubEngine::EngineKinds()) words.push_back(k->Word);
  EXPECT_EQ(words, (std::vector<std::string>{"stream", "autoinc", "BLOB", "BlockHeap", "Heap", "Record", "indices",
                                             "RecordCompression"}));
}

TEST_F(SubEngineBaseTest, NamesAreFoundWithoutRegardToCaseAndRegisteredOncePerKind) {
  const auto* cls = TvxBaseRecordEngine::TClass::Of<TvxStaticRecordEngine>();
  EXPECT_EQ(TvxBaseSubEngine::FindEngineClass<TvxBaseRecordEngine>("static"), cls);
  EXPECT_EQ(TvxBaseSubEngine::FindEngineClass<TvxBaseRecordEngine>("VX1XDEFAULT"), cls);
  // The same name in another kind is a different entry; the same name again in a kind is refused.
  EXPECT_EQ(TvxBaseSubEngine::FindEngineClass<TvxBaseBlobEngine>("Static"), nullptr);
  EXPECT_THROW(TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(cls, "STATIC"), vxos::EStringListError);
  // A record descriptor naming "Static" and one naming "vx1xDefault" make the same class.
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("A", "", vxtInt32, 0, 0, false);
  const std::string f = "/db/names.dat";
  NewTable(f, [&](TvxBaseTransaction* x) {
    std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&d, x, Accesses(f)));
  });
  d.GetRecordDescriptor()->SetRecordEngine("Static");
  std::unique_ptr<TvxBaseRecordEngine> a(TvxBaseRecordEngine::FromDictionary(&d, nullptr, Accesses(f)));
  d.GetRecordDescriptor()->SetRecordEngine("vx1xdefault");
  std::unique_ptr<TvxBaseRecordEngine> b(TvxBaseRecordEngine::FromDictionary(&d, nullptr, Accesses(f)));
  EXPECT_EQ(a->ClassName(), b->ClassName());
  EXPECT_EQ(a->GetOwnerID(), static_cast<uint32_t>(d.GetRecordDescriptor()->GetIdentifier()));
  // Unregistering removes every name of the class.
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseRecordEngine>(cls);
  EXPECT_EQ(TvxBaseSubEngine::FindEngineClass<TvxBaseRecordEngine>("Static"), nullptr);
  EXPECT_EQ(TvxBaseSubEngine::FindEngineClass<TvxBaseRecordEngine>("vx1xDefault"), nullptr);
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(cls, vxDefaultEngineName);
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(cls, "Static");
}

TEST_F(SubEngineBaseTest, UnknownEnginesRaise15503WithTheKindWord) {
  TvxDataDictionary d;
  TvxBlockAccessArray none{nullptr};
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
    const char* cls;
  } cases[] = {
      {"record descriptor naming a compression engine",
       [&] {
         d.GetRecordDescriptor()->SetRecordEngine("Smart");
         TvxBaseSubEngine::CheckAllEngines(&d);
       },
       "Unknown Record engine: \"Smart\"", "EvxBaseRecordEngineException"},
      {"the same on creation",
       [&] { std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&d, nullptr, none)); },
       "Unknown Record engine: \"Smart\"", "EvxBaseRecordEngineException"},
      {"auto-increment",
       [&] {
         d.GetRecordDescriptor()->SetRecordEngine(vxDefaultEngineName);
         d.AddAutoIncDescriptor()->SetEngineName("Counter");
         TvxBaseSubEngine::CheckAllEngines(&d);
       },
       "Unknown autoinc engine: \"Counter\"", "EvxBaseAutoIncEngineException"},
      {"BLOB",
       [&] {
         d.RemoveAutoIncDescriptor();
         d.AddBlobDescriptor()->SetBlobEngine("Blobby");
         TvxBaseSubEngine::CheckAllEngines(&d);
       },
       "Unknown BLOB engine: \"Blobby\"", "EvxBaseBlobEngineException"},
      {"stream",
       [&] {
         d.RemoveBlobDescriptor();
         d.GetStreamDescriptor()->SetStreamEngine("Brook");
         TvxBaseSubEngine::CheckAllEngines(&d);
       },
       "Unknown stream engine: \"Brook\"", "EvxStreamEngineException"},
      {"nested table",
       [&] {
         d.GetStreamDescriptor()->SetStreamEngine(vxDefaultEngineName);
         TvxNestedTableDescriptor* n = d.GetTablesDescriptor()->AddTable("Lines");
         n->AddRecordDescriptor()->SetRecordEngine("Inner");
         TvxBaseSubEngine::CheckAllEngines(&d);
       },
       "Unknown Record engine: \"Inner\"", "EvxBaseRecordEngineException"},
      {"record compression",
       [&] {
         d.GetTablesDescriptor()->Clear();
         TvxBaseRecordCompressionDescriptor rc(nullptr);
         rc.SetCompressionEngine("Fancy");
         std::unique_ptr<TvxBaseRecordCompressionEngine> e(TvxBaseRecordCompressionEngine::FromDescriptor(&rc));
       },
       "Unknown RecordCompression engine: \"Fancy\"", "EvxBaseRecordCompressionEngineException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRaised r = Raised(c.run);
    EXPECT_EQ(r.Code, 15503);
    EXPECT_EQ(r.Raw, c.message);
    EXPECT_EQ(r.Class, c.cls);
  }
  // Absent descriptors give no engine and no error.
  TvxDataDictionary plain;
  EXPECT_EQ(TvxBaseAutoIncEngine::FromDictionary(&plain, nullptr, none), nullptr);
  EXPECT_EQ(TvxBaseBlobEngine::FromDictionary(&plain, nullptr, none), nullptr);
  // Without a compression descriptor the "Null" compression.
  std::unique_ptr<TvxBaseRecordCompressionEngine> null(TvxBaseRecordCompressionEngine::FromDescriptor(nullptr));
  EXPECT_STREQ(null->ClassName(), "TvxNullRecordCompressionEngine");
}

// A kind of the test's own, appended to the global list, records the
// tables CheckAllEngines hands it: the outer table, then the nested ones
// depth first, in their order.
std::vector<std::string>* visited = nullptr;
void RecordTable(TvxBaseTableDescriptor* table) { visited->push_back(table->GetTableName()); }

TEST_F(SubEngineBaseTest, TheDictionaryCheckVisitsNestedTablesDepthFirst) {
  std::vector<std::string> seen;
  visited = &seen;
  static const TvxSubEngineKind kind{"test", &TvxBaseSubEngine::ClassInfo(), &RecordTable};
  TvxBaseSubEngine::RegisterEngineKind(&kind);
  TvxDataDictionary d;
  d.SetBaseName("Orders");
  TvxNestedTableDescriptor* lines = d.GetTablesDescriptor()->AddTable("Lines");
  lines->GetTablesDescriptor()->AddTable("Taxes");
  d.GetTablesDescriptor()->AddTable("Notes");
  TvxBaseSubEngine::CheckAllEngines(&d);
  TvxBaseSubEngine::UnregisterEngineKind(&kind);
  visited = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"Orders", "Orders:Lines", "Orders:Lines:Taxes", "Orders:Notes"}));
  EXPECT_EQ(TvxBaseSubEngine::EngineKinds().size(), 8u);
}

}  // namespace
