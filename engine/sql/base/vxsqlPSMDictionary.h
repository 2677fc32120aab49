// The routine catalogue of a database: stored functions, procedures,
// triggers and views, one row each in the tables $SQL$FUNCTIONS,
// $SQL$PROCEDURES, $SQL$TRIGGERS and $SQL$VIEWS of the database. A row holds
// the routine's name, a description, its CREATE node in the node stream
// format ("Code") and the SQL text it was defined with ("Source").
//
// Invariants:
// C1. "Code" holds exactly the bytes the node writer produced; a load gives
//     them back unchanged, positioned at 0.
// C2. "ixName" is the active index of every catalogue table between
//     operations (TriggersForTable switches back also when it fails).
// C3. In mode dmDisabled nothing is read or stored: queries answer that
//     nothing is stored, changes raise 12289.
// C4. Routine names are identifiers: every lookup by name ignores case (an
//     exact match is tried first, through "ixName"), so a routine stored as
//     "Sum" is found, loaded and dropped as "SUM", and a second routine
//     whose name differs only in case is refused as existing.
// C110. A kind's table is known to be empty only with the table's change
//     stamp (R110 of vxsrServerTable.h) read before the count that found it
//     empty, and only while its table proxy, cursor and root table are the
//     ones counted: an equal stamp on the same root answers "empty" without
//     counting again; any other stamp, root or proxy counts again.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllObjects.h"
#include "vxllStreams.h"
#include "vxllSync.h"

class TvxSqlDatabaseProxy;
class TvxSqlTableProxy;
class TvxSqlRootNode;

enum TvxSqlPSMDictionaryMode : int32_t { dmPersistant = 0, dmTemporaryGlobal = 1, dmTemporaryDatabase = 2, dmDisabled = 3 };

class TvxSqlPSMDictionary;

// Holds a routine catalogue's padlock for a scope (nothing when there is no
// catalogue); Get and -> give the catalogue.
class TvxSqlCatalogueLock {
 public:
  explicit TvxSqlCatalogueLock(TvxSqlPSMDictionary* catalogue);
  ~TvxSqlCatalogueLock();
  TvxSqlCatalogueLock(const TvxSqlCatalogueLock&) = delete;
  TvxSqlCatalogueLock& operator=(const TvxSqlCatalogueLock&) = delete;
  TvxSqlPSMDictionary* Get() const { return catalogue_; }
  TvxSqlPSMDictionary* operator->() const { return catalogue_; }

 private:
  TvxSqlPSMDictionary* catalogue_;
};

class TvxSqlPSMDictionary : public TvxObject {
  VX_CLASS_INFO(TvxSqlPSMDictionary, TvxObject)
 public:
  // The kinds of stored routine, in the order of the catalogue's tables.
  enum TKind { rkFunction = 0, rkProcedure = 1, rkTrigger = 2, rkView = 3 };

  // Opens the catalogue tables of the database, creating those that are
  // missing when the database is open for writing (the others stay nil).
  TvxSqlPSMDictionary(TvxSqlDatabaseProxy* database, TvxSqlPSMDictionaryMode mode);
  ~TvxSqlPSMDictionary() override;
  TvxSqlPSMDictionary(const TvxSqlPSMDictionary&) = delete;
  TvxSqlPSMDictionary& operator=(const TvxSqlPSMDictionary&) = delete;

  // Callers bracket every use.
  void Lock();
  void Unlock();
  TvxSqlPSMDictionaryMode GetMode() const { return mode_; }
  TvxSqlTableProxy* GetTable(TKind kind) const { return tables_[kind].get(); }

  // The stream the caller writes the CREATE node into (owned by the caller
  // until AddEnd). Blank or stored names raise.
  std::unique_ptr<TvxMemoryStream> AddBegin(TKind kind, const std::string& name);
  // Stores the row; `target` only for triggers. Takes the stream.
  void AddEnd(TKind kind, const std::string& name, const std::string& target, const std::u16string& description,
              const std::u16string& source, std::unique_ptr<TvxMemoryStream> stream);
  void Drop(TKind kind, const std::string& name);
  bool Exists(TKind kind, const std::string& name);
  // All names in name order.
  std::vector<std::string> List(TKind kind);
  // The "Code" bytes, positioned at 0.
  std::unique_ptr<TvxMemoryStream> Load(TKind kind, const std::string& name);
  void Release(std::unique_ptr<TvxMemoryStream> stream);
  // False when not stored; `target` only for triggers.
  bool GetInfo(TKind kind, const std::string& name, std::string& target, std::u16string& description,
               std::u16string& source);
  // The first stored routine of the kind whose node refers to the table
  // (respectively the column); its name in `name`. Functions skip the one
  // named by `name` on entry, procedures the one named `tableName`. A
  // stored node not of the kind's CREATE class raises.
  bool FindReferencingTable(TKind kind, const std::string& tableName, std::string& name);
  bool FindReferencingColumn(TKind kind, const std::string& tableName, const std::string& columnName,
                             std::string& name);
  // The triggers whose target is the table (ignoring case).
  std::vector<std::string> TriggersForTable(const std::string& tableName);
  // The stored node of a routine of `kind`, a statement of the kind's
  // CREATE class when the statement layer has registered it (another class
  // raises); the caller owns it. Raises the not-found message of Load.
  std::unique_ptr<TvxSqlRootNode> LoadNode(TKind kind, const std::string& name);
  // The stored procedure of that name, else the stored function; nil when
  // neither is stored. Takes the catalogue's lock itself.
  std::unique_ptr<TvxSqlRootNode> LoadRoutine(const std::string& name);
  // True when LoadRoutine would find a routine of one of `names`; reads no
  // node. Takes the catalogue's lock itself.
  bool AnyRoutineNamed(const std::vector<std::string>& names);

  // The named forms.
  std::unique_ptr<TvxMemoryStream> FunctionAddBegin(const std::string& name) { return AddBegin(rkFunction, name); }
  std::unique_ptr<TvxMemoryStream> ProcedureAddBegin(const std::string& name) { return AddBegin(rkProcedure, name); }
  std::unique_ptr<TvxMemoryStream> TriggerAddBegin(const std::string& name) { return AddBegin(rkTrigger, name); }
  std::unique_ptr<TvxMemoryStream> ViewAddBegin(const std::string& name) { return AddBegin(rkView, name); }
  bool FunctionExists(const std::string& name) { return Exists(rkFunction, name); }
  bool ProcedureExists(const std::string& name) { return Exists(rkProcedure, name); }
  bool TriggerExists(const std::string& name) { return Exists(rkTrigger, name); }
  bool ViewExists(const std::string& name) { return Exists(rkView, name); }

  // The function resolvers of this catalogue (its database hub, stored-
  // routine and trigger resolvers), made by the front end on first lookup
  // and freed with the catalogue.
  std::unique_ptr<TvxObject> Resolvers;

 private:
  void pdCheckMode() const;
  TvxSqlTableProxy* pdTable(TKind kind) const;  // raises the missing-table message
  // The kind's table (tables_[kind]) holds no row, as its cursor sees it;
  // leaves the range reset (C110).
  bool pdEmpty(TKind kind);
  bool pdLocate(TKind kind, const std::string& name);
  // Opens the kind's table, made first when missing and the database is
  // writable; true when it is an older table whose names must be converted.
  bool pdOpenTable(TKind kind);
  // An older catalogue table whose Name (triggers: Name or Target) column
  // is no NULLSTRING: those columns become NULLSTRING by restructure, every
  // row kept, and the table is opened again. A missing column raises
  // "Internal error. System table field not found:%s". Runs without the
  // folder's table padlock, which the restructure task takes.
  void pdConvertNames(TKind kind);
  // The indices a table lacks are added; "ixName" made active (C2).
  void pdPrepareTable(TKind kind);
  bool pdFindReferencing(TKind kind, const std::string& tableName, const std::string* columnName, std::string& name,
                         const std::string& skip);

  TvxPadlock padlock_;
  int32_t lockDepth_ = 0;
  TvxSqlDatabaseProxy* database_;
  TvxSqlPSMDictionaryMode mode_;
  std::unique_ptr<TvxSqlTableProxy> tables_[4];
  // C110: the proxy, root table and stamp with which a kind's table was
  // last counted empty (no proxy: not known empty).
  struct TKnownEmpty {
    const TvxSqlTableProxy* Proxy = nullptr;
    const void* Root = nullptr;
    uint64_t Stamp = 0;
  };
  TKnownEmpty knownEmpty_[4];
};
