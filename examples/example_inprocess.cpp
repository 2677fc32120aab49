// The engine in a program of one's own, in this process: the database in a
// folder (the first argument, default "shop"), a table made by SQL, rows
// stored with parameters in a transaction, read back through SQL and through
// a table dataset, and an engine error caught with its code and text.
#include <cstdio>
#include <filesystem>
#include <string>

#include "vxdbQuery.h"          // TvxSession, TvxDatabase, TvxTable, TvxQuery, EvxDatabaseError
#include "vxdbStartup.h"        // vxClientStartup
#include "vxsqlEngine.h"        // TvxSqlEngine
#include "vxsqlFrontStartup.h"  // vxSqlFrontStartup
#include "vxsrServerEngine.h"   // TvxServerEngine
#include "vxsrServerStartup.h"  // vxServerStartup

int main(int argc, char** argv) {
  const std::string folder = std::filesystem::absolute(argc > 1 ? argv[1] : "shop").string();
  std::filesystem::create_directories(folder);

  // The engine: a server engine with the SQL engine, in this process.
  vxServerStartup();
  vxSqlFrontStartup();
  vxClientStartup();
  TvxComponentPtr<TvxSqlEngine> sql(new TvxSqlEngine());
  TvxComponentPtr<TvxServerEngine> engine(new TvxServerEngine());
  engine->seSetSqlEngine(sql.get());

  // A session on the engine and the database in the folder.
  TvxComponentPtr<TvxSession> session(new TvxSession());
  session->SetServerEngine(engine.get());
  TvxComponentPtr<TvxDatabase> database(new TvxDatabase());
  database->SetSession(session.get());
  database->SetAliasPath(folder);
  try {
    database->Open();  // logs the session on, opens the database
    database->DeleteTable("fruit", "");  // a fresh table on every run
    TvxComponentPtr<TvxQuery> create(new TvxQuery());
    create->dsSetDataBase(database.get());
    create->SetSQL("CREATE TABLE fruit (id INTEGER PRIMARY KEY, name VARCHAR(20), price FLOAT)");
    create->ExecSQL();

    // Rows stored with parameters, in one transaction.
    TvxComponentPtr<TvxQuery> insert(new TvxQuery());
    insert->SetName("InsertFruit");  // errors name the component
    insert->dsSetDataBase(database.get());
    insert->SetSQL("INSERT INTO fruit (id, name, price) VALUES (:id, :name, :price)");
    insert->Prepare();  // parsed once, run for every row
    auto store = [&](int id, const char* name, double price) {
      insert->Params().ParamByName("id")->SetAsInteger(id);
      insert->Params().ParamByName("name")->SetAsString(name);
      insert->Params().ParamByName("price")->SetAsFloat(price);
      insert->ExecSQL();
    };
    database->StartTransaction();
    store(1, "apple", 0.50);
    store(2, "pear", 0.75);
    store(3, "mango", 2.25);
    database->Commit();

    // Back through SQL: the rows below a price, by name.
    TvxComponentPtr<TvxQuery> select(new TvxQuery());
    select->dsSetDataBase(database.get());
    select->SetSQL("SELECT name, price FROM fruit WHERE price < :limit ORDER BY name");
    select->Params().ParamByName("limit")->SetAsFloat(1.00);
    select->Open();
    for (select->First(); !select->GetEof(); select->Next())
      std::printf("%s costs %.2f\n", select->FieldByName("name")->GetAsString().c_str(),
                  select->FieldByName("price")->GetAsFloat());
    select->Close();

    // An engine error: the second row repeats a key. The transaction is
    // rolled back, so the first row is not kept either.
    database->StartTransaction();
    try {
      store(4, "kiwi", 0.30);
      store(1, "plum", 0.40);
      database->Commit();
    } catch (const EvxDatabaseError& e) {
      database->Rollback();
      std::printf("error %d: %s\n", e.GetErrorCode(), e.what());
    }

    // Back through a table dataset: every row, in the order of the key.
    TvxComponentPtr<TvxTable> table(new TvxTable());
    table->dsSetDataBase(database.get());
    table->SetTableName("fruit");
    table->Open();
    for (table->First(); !table->GetEof(); table->Next())
      std::printf("%d %s\n", table->FieldByName("id")->GetAsInteger(),
                  table->FieldByName("name")->GetAsString().c_str());
    table->Close();
  } catch (const EvxBaseException& e) {  // every error of the engine
    std::fprintf(stderr, "error %d: %s\n", e.GetErrorCode(), e.what());
    return 1;
  }
  return 0;
}
