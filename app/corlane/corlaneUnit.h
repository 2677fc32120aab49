// corlane: brings the application's register of extension tables
// (EXTTABLES) up to date from one table of a database directory.
//
// Command line: "/PATH" and "/TABLE", each followed by one separator
// character and the value (the switch compared without regard to case; a
// later one of the same kind wins). The run starts the engine inside the
// program (protocol DIRECT), registers the directory as "!System", creates
// EXTTABLES by SQL when it is missing, appends every source row whose
// (MODUL, ID, TABLENAME) EXTTABLES lacks (MODUL and TABLENAME compared
// without regard to case, as EXTTABLES stores them: cut to its columns),
// copying the fields of the same name as Unicode text, and reports the
// number of appended rows in a message box. Texts are UTF-8.
#pragma once
#include <cstdint>
#include <string>

class TDBEngine;
class TKelSQLObject;
class TKelTable;

// Run state of the unit.
struct TCorlaneState {
  std::string Path;       // the text after "/PATH"
  std::string TableName;  // the text after "/TABLE"
  TDBEngine* Engine = nullptr;
  int32_t Count = 0;      // appended rows
};
TCorlaneState& CorlaneState();

// Reads "/PATH" and "/TABLE" from the command line (KelCommandLine()).
void ReadSwitches();
// Writes the CREATE TABLE script of EXTTABLES through the builder.
void WriteExtTablesScript(TKelSQLObject* sql);
// Creates EXTTABLES with SQL; true on success.
bool CreateExtTables();
// Scans the extension table from its first row for (MODUL, ID, TABLENAME).
bool ExtTablesRowExists(TKelTable* ext, int32_t id, const std::string& tableName, const std::string& module);
// Appends the missing rows of `tableName` to EXTTABLES (creating it when
// missing); false when EXTTABLES cannot be created or a table not opened.
bool CopyMissingRows(const std::string& tableName, int32_t& count);
// The whole run: switches, engine, alias, checks, copy, message boxes.
void RunTableUpdate();
