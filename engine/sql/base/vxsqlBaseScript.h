// Execution of parsed scripts: the per-execution context with its local
// variables and scopes, the statement block (BEGIN [ATOMIC] ... END and
// routine bodies), the script with its parameters, transaction-depth check,
// AUTOCOMMITONDDL handling, log and option switches, and SET PASSWORDS.
//
// Invariants:
// X1. Scopes are ended, never popped, by BREAK, CONTINUE and RETURN: the
//     construct that pushed a scope pops it after NextStatement fails, also
//     when an exception passes (the block pops in its unwinding).
// X2. An ATOMIC block commits only a transaction it started itself and, on
//     an exception, rolls back only that one; it clears the proxy's
//     explicit-transaction flag whenever it leaves.
// X3. Without AUTOCOMMITONDDL a script whose DDL statement would run at a
//     transaction depth above 0 is refused before any statement runs.
// X4. When a script fails with an exception, the proxy's temporary tables
//     are closed and an open explicit transaction is rolled back before the
//     exception passes on, so no transaction outlives a failed script.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxllVariant.h"
#include "vxsqlBase.h"
#include "vxsqlProxiesValues.h"

class TvxExtendableServerObject;

// The declaration of a local variable or routine parameter, as the context
// reads it (the routine statements' parameter definitions implement it).
class TvxSqlVariableDeclaration {
 public:
  virtual ~TvxSqlVariableDeclaration() = default;
  virtual uint8_t vdGetFieldType() const = 0;
  virtual int32_t vdGetSize() const = 0;
  virtual int32_t vdGetDecimals() const = 0;
  // 1 literal, 3 current date, 4 current time, 5 current timestamp, 6 new
  // GUID text; any other kind gives Null.
  virtual int32_t vdGetDefaultKind() const = 0;
  // The value of the default literal (kind 1).
  virtual void vdGetDefaultValue(TvxVariant& value) const = 0;
};

// One level of statement execution.
class TvxSqlExecScope : public TvxObject {
  VX_CLASS_INFO(TvxSqlExecScope, TvxObject)
 public:
  explicit TvxSqlExecScope(uint8_t kind) : Kind(kind) {}
  int32_t Index = -1;
  int32_t Count = -1;
  uint8_t Kind;  // 0 routine body, 1 nested block, 2 loop
  uint8_t Exiting = 0;
};

// One execution of a script or routine.
class TvxCompKeyEngine;

class TvxSqlContext : public TvxObject {
  VX_CLASS_INFO(TvxSqlContext, TvxObject)
 public:
  using TExternalField = std::function<int32_t(const std::string& name, uint8_t& fieldType, int32_t& size,
                                               int32_t& decimals, TvxLocaleDescriptor*& locale)>;
  using TExternalValue = std::function<void(int32_t index, TvxVariant& value)>;
  using TVariable = std::pair<std::string, TvxSqlVariableDeclaration*>;

  TvxSqlContext(TvxLocaleDescriptor* locale, double timestamp) : Timestamp(timestamp), Locale(locale) {}
  ~TvxSqlContext() override;

  // Declares the variables (names with their declarations; the list is kept
  // sorted ignoring case) and gives each its initial value.
  void DeclareVariables(const std::vector<TVariable>& names);
  // Gives a declared variable its initial value again (DECLARE's DEFAULT
  // rule); an unknown name raises the SetValue message.
  void scInitValue(const std::string& name);
  void GetValue(const std::string& name, TvxVariant& value);
  void SetValue(const std::string& name, const TvxVariant& value, TvxLocaleDescriptor* locale);
  // The value entry of a variable and its declaration, nil when unknown.
  TvxVariant* FindVariable(const std::string& name, TvxSqlVariableDeclaration*& declaration);
  int32_t IndexOfVariable(const std::string& name) const;
  TvxLocaleDescriptor* GetVariableLocale(const std::string& name) const;
  void UpdateTimestamp();

  // Scopes (X1).
  void PushScope(TvxSqlExecScope* scope);
  void PopScope();
  bool NextStatement();
  int32_t scGetStatementIndex() const;
  void scSetStatementCount(int32_t count);
  bool scScopeExiting() const;
  void BreakLoop();
  void ContinueLoop();
  void ReturnFromRoutine();
  int32_t scScopeCount() const { return static_cast<int32_t>(Scopes.size()); }
  TvxSqlExecScope* scInnermost() const { return Scopes.empty() ? nullptr : Scopes.back().get(); }

  TvxIntfPtr<TvxVariantList> Values;
  std::vector<TVariable> Names;
  std::vector<std::unique_ptr<TvxSqlExecScope>> Scopes;
  TExternalField OnExternalField;
  TExternalValue OnExternalValue;
  double Timestamp;
  int32_t RowsAffected = 0;
  int32_t RowsRead = 0;
  uint8_t PerRecordFilter = 0;
  TvxLocaleDescriptor* Locale;
  uint8_t TypeProbe = 0;
  std::vector<TvxSqlNode*>* ExtraConditions = nullptr;  // not owned
  // The action of the record being checked (1 insert, 2 update, 3 delete;
  // 0 none), read by INSERTING, UPDATING and DELETING.
  uint8_t Action = 0;
  // The error message TRY stores for its CATCH phrases (empty outside one),
  // read by ERROR_MESSAGE.
  std::string ErrorMessage;
  // The current group of a grouped evaluation that reads its grouping
  // columns from the group's key: the grouping key's engine and the key
  // (neither owned). While set, a column reference reads the key field of
  // its name (TvxSqlTableFieldProxy::GetValue).
  struct TGroupKey {
    TvxCompKeyEngine* Engine = nullptr;
    const uint8_t* Key = nullptr;
  } GroupKey;

 private:
  void scEndScope(TvxSqlExecScope& scope);
};

// BEGIN [ATOMIC] ... END; also the body of stored routines.
class TvxSqlStatementBlock : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlStatementBlock, TvxSqlRootNode)
 public:
  TvxSqlStatementBlock(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  ~TvxSqlStatementBlock() override;

  virtual bool ssbIsRoutineBody() { return false; }
  // Takes the statement (nil is ignored).
  void Add(TvxSqlRootNode* statement);
  void SetDatabaseProxy(TvxSqlDatabaseProxy* proxy);
  int32_t Count() const { return static_cast<int32_t>(Statements.size()); }
  TvxSqlRootNode* Item(int32_t index) const { return Statements[static_cast<size_t>(index)]; }

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
  void Bind(int32_t flag, TvxSqlContext* context) override;
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool Simplify() override;
  void Reset() override;

  uint8_t Atomic = 0;
  TvxSqlNodeVector<TvxSqlRootNode*> Statements;  // owned

 protected:
  void ssbClear();
  void ssbAssignStatements(const TvxSqlStatementBlock& source);
};

// One "#OPT" switch of a script.
class TvxSqlCustomSwitch : public TvxObject {
  VX_CLASS_INFO(TvxSqlCustomSwitch, TvxObject)
 public:
  TvxSqlCustomSwitch(PToken owner, PToken option, PToken value) : Option(option), Owner(owner), Value(value) {}
  PToken Option;
  PToken Owner;
  PToken Value;  // nil when absent
};

// The option owners a script's switches and options reach (the engine's
// statement provides them; any may be nil).
class IvxSqlOptionOwners {
 public:
  virtual TvxExtendableServerObject* GetStatementObject() = 0;
  virtual TvxExtendableServerObject* GetDatabaseObject() = 0;
  virtual TvxExtendableServerObject* GetTransContextObject() = 0;
  virtual TvxExtendableServerObject* GetSessionObject() = 0;

 protected:
  ~IvxSqlOptionOwners() = default;
};

// A parsed script.
class TvxSqlBlock : public TvxSqlStatementBlock {
  VX_SQL_LOCK_NODE(TvxSqlBlock, TvxSqlStatementBlock)
 public:
  TvxSqlBlock(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlStatementBlock(parent, container) {}
  ~TvxSqlBlock() override;

  // Binds every statement to the proxy (a context of its own for the call).
  void Prepare(TvxSqlDatabaseProxy* proxy, TvxLocaleDescriptor* locale);
  // The script's arguments: rowsAffected receives the statements'
  // rows-affected counts, rowsRead their rows-read counts.
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsAffected,
                  int32_t& rowsRead) override;
  bool Simplify() override;
  void SetParam(int32_t index, const TvxVariant& value, TvxLocaleDescriptor* locale, uint8_t fieldType);
  void GetParam(int32_t index, TvxVariant& value);
  void sbSetLogging(bool on);
  void sbSetVerbose(bool on);
  void sbLog(const std::string* text);
  void sbLog(const std::string& text) { sbLog(&text); }
  void sbLogVerbose(const std::string& text);
  void IncLogIndent() { ++LogIndent; }
  void DecLogIndent() {
    if (LogIndent > 0) --LogIndent;
  }
  void AddCustomSwitch(PToken owner, PToken option, PToken value);
  void ApplyCustomSwitches();
  TvxSqlRootNode* LastStatement() const { return Statements.empty() ? nullptr : Statements.back(); }

  bool IsFilterStatement() override;
  void PrepareFilter(TvxSqlContext* context) override;
  uint8_t EvaluateFilter(TvxSqlContext* context) override;
  void GetFilterValue(TvxSqlContext* context, TvxVariant& value) override;
  void Assign(const TvxSqlNode& source) override;
  std::unique_ptr<TvxSqlNode> Clone(TvxSqlNode* newParent) const override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void GetSQL(std::u16string& text) const override;

  int32_t ParamCount = 0;
  TvxIntfPtr<TvxTypedVariantList> ParamValues;
  int32_t LogIndent = 0;
  uint8_t Logging = 0;
  uint8_t Verbose = 0;
  std::unique_ptr<std::vector<std::string>> Log;
  double StartDate = 0;
  double StartTimestamp = 0;
  double StartTime = 0;
  PToken TimeoutToken = nullptr;
  std::vector<std::unique_ptr<TvxSqlCustomSwitch>> CustomSwitches;
  IvxSqlOptionOwners* Statement = nullptr;  // the engine's statement, not owned
  // The database the statement runs in, for the rewrites of Simplify that
  // ask a stored table's shape (its indices) before the block is bound;
  // nil when unknown (the rewrites then assume no index). Not owned.
  TvxSqlDatabaseProxy* SimplifyDatabase = nullptr;

 private:
  void sbCheckSingle() const;
  void sbFailed();
};

// SET PASSWORDS [ADD | REMOVE] 'pw' ...
class TvxSqlSetPasswords : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlSetPasswords, TvxSqlRootNode)
 public:
  TvxSqlSetPasswords(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}

  uint8_t Mode = 0;  // 0 clear, 1 add, 2 remove, 3 clear and add
  std::unique_ptr<std::vector<std::string>> Passwords;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override {}
  void Bind(int32_t flag, TvxSqlContext* context) override;
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override {
    return 0;
  }
  bool ReferencesTable(const std::string& tableName) override { return false; }
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override {}
};

// The braced text of a new GUID from the platform's generator (raises the
// OS error when none can be made).
std::string vxNewGuidText();
