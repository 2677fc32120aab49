// Makes the small source table of the corlane demonstration: a table with
// MODUL, ID, TABLENAME and DESC rows in the given folder (through the data
// layer's engine object in the DIRECT protocol and the table API).
// Usage: corlane_demo_table <folder> <table>
#include <cstdio>
#include <memory>

#include "KelDBEngines.h"
#include "KelDBTables.h"
#include "vxdbDataSet.h"
#include "vxsdDataDictionary.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <table>\n", argv[0]);
    return 2;
  }
  auto engine = std::make_unique<TDBEngine>();
  engine->SetProtocol(kelProtocolDirect);
  if (!engine->Connect() || !engine->AddAlias("DEMO", argv[1], true)) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  try {
    TvxDataDictionary d;
    TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
    f.AddField("MODUL", "", vxtWideString, 10, 0, false);
    f.AddField("ID", "", vxtInt32, 0, 0, false);
    f.AddField("TABLENAME", "", vxtWideString, 25, 0, false);
    f.AddField("DESC", "", vxtWideString, 50, 0, false);
    engine->GetSession()->bsOpenDatabase("DEMO")->CreateTable(true, argv[2], "", &d, 0);
    TvxComponentPtr<TKelTable> t(new TKelTable());
    engine->PrepareTable(t.get(), "DEMO", argv[2], "");
    if (!t->OpenChecked()) return 1;
    struct {
      const char* Modul;
      int Id;
      const char* Table;
      const char* Desc;
    } rows[] = {{"SKLAD", 1, "ZBOZI", "Zboží"},
                {"SKLAD", 2, "POHYBY", "Pohyby zboží"},
                {"FAKTURY", 1, "FAKTURY", "Vydané faktury"}};
    for (const auto& r : rows) {
      t->Append();
      KelSetFieldText(t->FieldByName("MODUL"), r.Modul);
      t->FieldByName("ID")->SetAsInteger(r.Id);
      KelSetFieldText(t->FieldByName("TABLENAME"), r.Table);
      KelSetFieldText(t->FieldByName("DESC"), r.Desc);
      if (!t->PostChecked()) return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
