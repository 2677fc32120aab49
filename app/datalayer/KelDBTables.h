// The data layer's tables and queries, the table cache of the engine
// object, and the database profiles and database manager of the upgrade
// checker.
//
// Tables: TKelBaseTable (on TvxTable) - TKelOrvaneTable - TKelTable.
// Queries: TKelBaseQuery (on TvxQuery) - TKelOrvaneQuery - TKelQuery.
// Every engine operation a data set performs is wrapped: a client
// data-access error (EvxDatabaseError) is reported, with the operation's
// name, to the handlers PrepareTable/PrepareQuery installed, and is not
// raised; the operation goes on as if the inherited call had returned.
// Other exceptions pass through. LastErrorClass is cleared only by
// OpenChecked and PostChecked and set by every captured error.
//
// Profiles: TKelBaseDBProfil (an alias whose directory holds SITESET),
// TKelBaseDBProfilList, TKelDBManager (owns the engine object and an SQL
// text builder). Single-threaded (the programs' main thread).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelBaseClasses.h"
#include "KelDBEngines.h"
#include "KelStrings.h"
#include "vxdbQuery.h"

class TKelSQLObject;

// ---- text of fields ---------------------------------------------------------------------------
// The programs' texts are UTF-8. Table text reaches them, and goes back, by
// these routines, which keep every character: a wide field (and a wide
// memo) as its UTF-16 text; an 8-bit field (and an 8-bit memo) from the code
// page its locale stores it in, or, without a locale, from the engine's
// default conversion (which is what other readers of the field see); any
// other field as its usual text. A field's own GetAsString goes through
// the engine's default code page (1252 unless the engine is told
// otherwise), which cannot hold every character, so the programs read and
// write table text only through these.
std::string KelUtf8FromWide(const std::u16string& text);
std::u16string KelWideFromUtf8(const std::string& text);
std::u16string KelGetFieldWideText(TField* field);
std::string KelGetFieldText(TField* field);
void KelSetFieldWideText(TField* field, const std::u16string& text);
void KelSetFieldText(TField* field, const std::string& text);
// The text as the field stores it: cut to its room (UTF-16 units of a
// wide field, bytes of its code page for an 8-bit field); other fields
// keep the text whole.
std::u16string KelStoredWideText(TField* field, const std::u16string& text);
// Copies a value between fields of two data sets: text of text fields
// through KelGetFieldWideText/KelSetFieldWideText, anything else as the
// framework's field copy does; a null value stays null.
void KelCopyFieldValue(TField* target, TField* source);
// The texts equal without regard to case (simple one-to-one case mapping
// of every character, not only of ASCII letters).
bool KelSameTextW(const std::u16string& a, const std::u16string& b);

// May supply a field's text instead of the stored value.
using TKelGetFieldEvent = std::function<void(TDataSet* sender, TField* field, bool& useDefault, std::string& text)>;

class TKelBaseTable : public TvxTable {
  VX_CLASS_INFO(TKelBaseTable, TvxTable)
 public:
  explicit TKelBaseTable(TvxComponentRoot* owner = nullptr);

  // ---- published properties
  virtual std::string GetProfilName() = 0;
  virtual void SetProfilName(const std::string& name) = 0;
  virtual std::string GetIndexName() { return TvxIndexDataSet::GetIndexName(); }
  virtual void SetIndexName(const std::string& name) { TvxIndexDataSet::SetIndexName(name); }
  bool GetFailSafe() const { return failSafe_; }
  virtual void SetFailSafe(bool value) { failSafe_ = value; }
  bool GetUseTransaction() const { return useTransaction_; }
  virtual void SetUseTransaction(bool value) { useTransaction_ = value; }
  bool GetNewRecordPosted() const { return newRecordPosted_; }
  TKelGetFieldEvent OnGetField;
  TDataSetNotifyEvent OnPreparePost;  // kept for the programs; never called here

  // ---- handlers (set by PrepareTable, copied by AssignTable)
  TKelTableErrorEvent ErrorHandler;
  TKelMessageEvent MessageHandler;
  int32_t LastErrorClass = 0;

  // ---- virtual operations
  virtual int32_t ErrorClass(int32_t code) { return code; }
  virtual bool IsSameTable(TKelBaseTable* other);
  virtual std::string PrimaryIndexName() { return {}; }
  virtual void AssignTable(TKelBaseTable* other);
  virtual bool DeleteTable() { return false; }
  virtual bool RenameTable(const std::string& newName) {
    (void)newName;
    return false;
  }
  virtual bool FindKey(const std::vector<TvxVariant>& values) {
    (void)values;
    return false;
  }
  virtual void StartTransaction() {}
  virtual void Commit() {}
  virtual void Rollback() {}

  // ---- non-virtual operations
  // LastErrorClass := 0; Open; true when no error was reported.
  bool OpenChecked();
  // LastErrorClass := 0; Post; after a reported error Cancel and false.
  bool PostChecked();
  void ReportTableError(int32_t code, const std::string& errorText, const std::string& operation);

  bool GetFieldData(TField* field, void* buffer) override;

 protected:
  // A different name (exact comparison) closes the table; the inherited
  // name is set and the index name cleared.
  void tbSetTableName(const std::string& value) override;
  void DoBeforePost() override;
  // Runs `work`, reporting an EvxDatabaseError as `operation`; answers
  // false after a captured error.
  bool ktCapture(const char* operation, const std::function<void()>& work);

 private:
  bool failSafe_ = true, useTransaction_ = true, newRecordPosted_ = false;
};

class TKelOrvaneTable : public TKelBaseTable {
  VX_CLASS_INFO(TKelOrvaneTable, TKelBaseTable)
 public:
  using TKelBaseTable::TKelBaseTable;
  // Closes and detaches the session first.
  ~TKelOrvaneTable() override;

  int32_t ErrorClass(int32_t code) override { return code == 11276 ? 2 : TKelBaseTable::ErrorClass(code); }
  std::string GetProfilName() override { return GetAliasName(); }
  void SetProfilName(const std::string& name) override;
  std::string GetIndexName() override;
  void SetIndexName(const std::string& name) override;
  bool IsSameTable(TKelBaseTable* other) override;
  std::string PrimaryIndexName() override { return TDBOrvaneEngine::PrimaryIndexName(); }
  void AssignTable(TKelBaseTable* other) override;
  bool DeleteTable() override;
  bool RenameTable(const std::string& newName) override;
  bool FindKey(const std::vector<TvxVariant>& values) override;
  void Commit() override;
  void Rollback() override;
  // Counts with a time-out of 20000 ms, the data set's own put back after.
  int32_t GetRecordCount() override;

 protected:
  void OpenCursor(bool infoQuery) override;
  void InternalClose() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalInsert() override;
  bool GetNextRecord() override;
  bool GetPriorRecord() override;
};

class TKelTable : public TKelOrvaneTable {
  VX_CLASS_INFO(TKelTable, TKelOrvaneTable)
 public:
  using TKelOrvaneTable::TKelOrvaneTable;
};

class TKelBaseQuery : public TvxQuery {
  VX_CLASS_INFO(TKelBaseQuery, TvxQuery)
 public:
  explicit TKelBaseQuery(TvxComponentRoot* owner = nullptr);

  // The SQL lines; every change becomes the query's statement text.
  TKelStrings& SQL() { return lines_; }

  TKelGetFieldEvent OnGetField;
  std::function<void(TDataSet*)> OnFieldsCreated;
  TKelQueryErrorEvent ErrorHandler;
  TKelMessageEvent MessageHandler;
  int32_t LastErrorClass = 0;

  virtual int32_t ErrorClass(int32_t code) { return code; }
  virtual std::string GetProfilName() = 0;
  virtual void SetProfilName(const std::string& name) = 0;
  virtual bool GetRecNoSupport() { return false; }
  virtual void SetRecNoSupport(bool value) { (void)value; }
  virtual bool ExecSQL() = 0;

  void ReportQueryError(int32_t code, const std::string& errorText, const std::string& operation);
  bool GetFieldData(TField* field, void* buffer) override;

 protected:
  void CreateFields() override;
  bool kqCapture(const char* operation, const std::function<void()>& work);

 private:
  TKelStrings lines_;
};

class TKelOrvaneQuery : public TKelBaseQuery {
  VX_CLASS_INFO(TKelOrvaneQuery, TKelBaseQuery)
 public:
  using TKelBaseQuery::TKelBaseQuery;
  ~TKelOrvaneQuery() override;

  int32_t ErrorClass(int32_t code) override { return code == 11276 ? 2 : TKelBaseQuery::ErrorClass(code); }
  std::string GetProfilName() override { return GetAliasName(); }
  void SetProfilName(const std::string& name) override;
  bool GetRecNoSupport() override { return (GetOptions() & dsoRecNoSupport) != 0; }
  void SetRecNoSupport(bool value) override;
  // Runs the SQL text without a result; false after a captured error
  // (operation "ExecSQL").
  bool ExecSQL() override;
  int32_t GetRecordCount() override;

 protected:
  void OpenCursor(bool infoQuery) override;
  void InternalFirst() override;
  bool GetNextRecord() override;
};

class TKelQuery : public TKelOrvaneQuery {
  VX_CLASS_INFO(TKelQuery, TKelOrvaneQuery)
 public:
  using TKelOrvaneQuery::TKelOrvaneQuery;
};

// ---- registries of the engine object --------------------------------------------------------
class TKelTableItem {
 public:
  // The key is the table name when empty; the table's name is set.
  TKelTableItem(const std::string& key, const std::string& tableName);
  std::string Key;
  TvxComponentPtr<TKelTable> Table;
};

class TKelTableList {
 public:
  // Case-insensitive; an empty key gives none.
  TKelTableItem* Find(const std::string& key);
  TKelTableItem* FindOrAdd(const std::string& key, const std::string& tableName);
  int Count() const { return static_cast<int>(items_.size()); }
  TKelTableItem* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }

 private:
  std::vector<std::unique_ptr<TKelTableItem>> items_;
};

class TKelQueryItem {
 public:
  std::string Key;
  TvxComponentPtr<TKelQuery> Query;
};

class TKelQueryList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TKelQueryItem* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void Add(std::unique_ptr<TKelQueryItem> item) { items_.push_back(std::move(item)); }

 private:
  std::vector<std::unique_ptr<TKelQueryItem>> items_;
};

// ---- database profiles ----------------------------------------------------------------------
class TKelBaseDBProfil : public TKelBaseProfil {
 public:
  TKelBaseDBProfil();
  // Closes its engine object.
  ~TKelBaseDBProfil() override;

  bool Connected = false;
  bool SiteSetRead = false;
  TDBEngine* Engine = nullptr;  // not owned

  void Assign(const TKelBaseProfil& source) override;
  virtual void SetEngine(TDBEngine* engine) { Engine = engine; }
  virtual bool IsConnected() { return Connected; }
  // Reads number, name, data collection and version from the current row.
  virtual void ReadSiteSet(TDataSet* dataSet);
  virtual void ResetConnected() { Connected = false; }
  virtual bool Activate();

  bool ConnectEngine();
  bool LoadSiteSet();
  bool Open();
};

class TKelBaseDBProfilList : public TKelBaseProfilList {
 public:
  explicit TKelBaseDBProfilList(TDBEngine* engine) : Engine(engine) {}
  ~TKelBaseDBProfilList() override;
  TDBEngine* Engine;

  TKelBaseDBProfil* DBItems(int i) const { return static_cast<TKelBaseDBProfil*>(Items(i)); }
  std::unique_ptr<TKelBaseProfil> CreateItem() override;
  // A new profile bound to Engine (the caller appends it).
  std::unique_ptr<TKelBaseProfil> NewItem() override;
  void RemoveItem(TKelBaseProfil* item) override;
  void Clear() override;
  // Every alias whose directory holds SITESET.vx1 becomes a profile.
  void LoadProfiles();
};

class TKelDBManager : public TKelBaseManager {
 public:
  TKelDBManager();
  ~TKelDBManager() override;

  std::unique_ptr<TDBEngine> Engine;
  std::unique_ptr<TKelSQLObject> SqlObject;

  void SetErrorSink(TKelTextSink sink) override;
  virtual void SetEngineErrorEvent(TKelEngineErrorEvent event);
  virtual void SetTableErrorEvent(TKelTableErrorEvent event);
  virtual void SetQueryErrorEvent(TKelQueryErrorEvent event);
  virtual void ApplyEvents() { AssignEngineEvents(Engine.get()); }
  // Answers 0, 0, 0 and an empty text.
  virtual void GetInfo(int32_t& a, int32_t& b, int32_t& c, std::string& text) {
    a = b = c = 0;
    text.clear();
  }
  void AssignEngineEvents(TDBEngine* engine);

 private:
  TKelEngineErrorEvent engineError_;
  TKelTableErrorEvent tableError_;
  TKelQueryErrorEvent queryError_;
};
