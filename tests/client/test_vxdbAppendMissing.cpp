// Tests of vxdbDataSet (a program over TvxTable).
//
// A small program written against TvxTable only (no SQL): append every row
// of a source table whose (MODUL, ID, TABLENAME) is not yet in the target,
// MODUL and TABLENAME compared without regard to case, copying the fields
// of the same name; a row whose post fails is skipped and not counted.
#include <gtest/gtest.h>

#include "client_test_tables.h"

using namespace clienttest;

namespace {

int AppendMissing(TvxTable& source, TvxTable& target) {
  std::vector<std::pair<TField*, TField*>> same;  // source field, target field
  for (int i = 0; i < source.FieldCount(); ++i)
    if (TField* t = target.FindField(source.Fields(i)->GetFieldName())) same.push_back({source.Fields(i), t});
  int appended = 0;
  for (source.First(); !source.GetEof(); source.Next()) {
    const TvxVariant key = TvxVariant::VariantArray({source.FieldByName("MODUL")->GetAsVariant(),
                                                     source.FieldByName("ID")->GetAsVariant(),
                                                     source.FieldByName("TABLENAME")->GetAsVariant()});
    if (target.Locate("MODUL;ID;TABLENAME", key, loCaseInsensitive)) continue;
    target.Append();
    for (auto& [from, to] : same) to->AssignValue(from);
    try {
      target.Post();
      ++appended;
    } catch (const EDatabaseError&) {
      target.Cancel();
    }
  }
  return appended;
}

std::unique_ptr<TvxDataDictionary> Table(bool source) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("MODUL", "", vxtNullString, 10, 0, false);
  f.AddField("ID", "", vxtInt32, 0, 0, false);
  f.AddField("TABLENAME", "", vxtNullString, 20, 0, false);
  f.AddField("DESCR", "", vxtNullString, 30, 0, !source);  // required in the target
  f.AddField(source ? "EXTRA" : "NOTE", "", vxtNullString, 10, 0, false);
  TvxCompKeyDescriptor* k = AddIndex(*d, "ByKey", source ? vxDupAllowed : vxDupNone);
  AddTextKey(k, 0, true);
  k->AddKeyField(1);
  AddTextKey(k, 2, true);
  return d;
}

void Row(TvxTable& t, const char* modul, int id, const char* table, const char* descr) {
  t.Append();
  t.FieldByName("MODUL")->SetAsString(modul);
  t.FieldByName("ID")->SetAsInteger(id);
  t.FieldByName("TABLENAME")->SetAsString(table);
  if (descr) t.FieldByName("DESCR")->SetAsString(descr);
  t.Post();
}

}  // namespace

TEST(AppendMissingProgram, AppendsOnlyTheRowsTheTargetLacks) {
  TLocalServer server;
  server.Create("SRC", Table(true));
  server.Create("EXTTABLES", Table(false));
  auto source = server.Table("SRC");
  auto target = server.Table("EXTTABLES");
  source->Open();
  target->Open();
  Row(*target, "Sales", 1, "Orders", "present");
  Row(*source, "SALES", 1, "ORDERS", "same key, other case");  // present already
  Row(*source, "Sales", 2, "Orders", "new");
  Row(*source, "Stock", 1, "Items", "new");
  Row(*source, "Stock", 1, "Items2", nullptr);  // DESCR required: its post fails
  Row(*source, "stock", 1, "items", "twice in the source");  // the first copy wins
  target->SetIndexName("ByKey");

  EXPECT_EQ(AppendMissing(*source, *target), 2);

  std::vector<std::string> rows;
  for (target->First(); !target->GetEof(); target->Next())
    rows.push_back(target->FieldByName("MODUL")->GetAsString() + "/" + target->FieldByName("ID")->GetAsString() +
                   "/" + target->FieldByName("TABLENAME")->GetAsString() + "/" +
                   target->FieldByName("DESCR")->GetAsString());
  EXPECT_EQ(rows, (std::vector<std::string>{"Sales/1/Orders/present", "Sales/2/Orders/new", "Stock/1/Items/new"}));
  // A second run finds nothing missing.
  EXPECT_EQ(AppendMissing(*source, *target), 0);
}
