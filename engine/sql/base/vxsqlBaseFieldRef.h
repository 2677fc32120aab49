// Identifier resolution: TvxSqlFieldRef, the node of every identifier that
// stands as a value (column, "table.*", local variable, field supplied from
// outside the statement, or a call of a stored or built-in scalar function),
// and the function contract it calls.
//
// Resolution order (first that applies): a function whose resolver is
// final; a local variable (over a function of the same name); a column
// (over a variable of the same name); an external field; a function; an
// error. A reference resolves once and answers from its cache until Unbind.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlBase.h"
#include "vxsqlProxiesValues.h"

class TvxSqlTableProxy;

// A callable SQL function node: stored functions and procedures and the
// built-in functions derive from it.
class TvxSqlAbstractFunc : public TvxSqlRootNode {
  VX_CLASS_INFO(TvxSqlAbstractFunc, TvxSqlRootNode)
 public:
  TvxSqlAbstractFunc(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}

  virtual int32_t safGetParamCount() = 0;
  // The result size of one call with these argument expressions. A
  // function shared by every statement (the built-ins) works it out from
  // the arguments each time and keeps nothing of it, so that statements
  // prepared on several threads at once never see each other's sizes; the
  // caller keeps the answer with its own node. The default is the declared
  // size.
  virtual int32_t safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) {
    return ResultSize;
  }
  // True when the result is the first argument passed through (UPPER and the like).
  virtual bool safIsPassThrough() { return false; }
  virtual bool safIsDeterministic() { return true; }
  // Evaluates the call.
  virtual void safEvaluate(TvxVariantList* arguments, TvxSqlFieldRef* caller, TvxVariant& result,
                           TvxSqlContext* context) = 0;
  // Gives the node back to whoever handed it out.
  virtual void safRelease() {}
  // Declared type of parameter `index`.
  virtual uint8_t safGetParamType(int32_t index) = 0;
  // Stored functions: SQL-data-access kind (3 = MODIFIES SQL DATA), whether
  // the result is a table, and the database the call runs against.
  virtual int32_t safGetDataAccessKind() { return 0; }
  virtual bool safIsTableFunction() { return false; }
  virtual void safSetDatabaseProxy(TvxSqlDatabaseProxy* proxy) { srnSetDatabaseProxy(proxy); }
  // True for a stored function (CREATE FUNCTION): its argument types are checked.
  virtual bool safIsStoredFunction() { return false; }
  // Mode of parameter `index` (0 IN, 1 OUT, 2 INOUT).
  virtual uint8_t safGetParamMode(int32_t index) { return 0; }
  // Runs a table function with the argument values (nil without
  // parameters) and answers a new table proxy over its result, which the
  // caller owns; a function without a table result raises "Invalid
  // function call".
  virtual class TvxSqlTableProxy* safOpenResultTable(TvxSqlContext* caller, TvxVariantList* arguments);

  uint8_t ResultType = 0;
  uint8_t ResultKind = 0;  // 0 declared, 1 first argument's, 2 second's, 6 a table
  int32_t ResultDecimals = 0;
  int32_t ResultSize = 0;
  TvxLocaleDescriptor* ResultLocale = nullptr;
  // The name the function is registered under and its description (set by
  // the resolver entry that holds the node).
  std::u16string FunctionName;
  std::u16string Description;
};

// Base of the built-in scalar functions (ABS, UPPER, ...): one shared
// instance per registered name, used by every statement at once, so
// evaluation keeps no per-call state in the node. Never streamed, copied
// or executed as a statement: those operations raise "Method not
// implemented:".
class TvxSqlBuiltinFunc : public TvxSqlAbstractFunc {
  VX_CLASS_INFO(TvxSqlBuiltinFunc, TvxSqlAbstractFunc)
 public:
  explicit TvxSqlBuiltinFunc(TvxSqlNode* parent) : TvxSqlAbstractFunc(parent, nullptr) {}

  const TvxSqlNodeClass& GetNodeClass() const override;
  int32_t safGetParamCount() override { return Arity; }
  uint8_t safGetParamType(int32_t) override { return 0; }
  bool safIsDeterministic() override { return true; }
  void safRelease() override {}  // shared instance

  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  void Reset() override {}
  void Assign(const TvxSqlNode& source) override;
  std::unique_ptr<TvxSqlNode> Clone(TvxSqlNode* newParent) const override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
  void Bind(int32_t flag, TvxSqlContext* context) override;
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool Simplify() override;

  int32_t Arity = 0;
};

// Function lookup by name, installed by the layer that holds the function
// resolvers: with a database proxy, its routine catalogue's resolver hub;
// without, the server-wide hub. Answers the function node (nil when none
// knows the name) and whether the resolver that found it is final.
using TvxSqlFunctionLookup = TvxSqlRootNode* (*)(TvxSqlDatabaseProxy* proxy, const std::u16string& name,
                                                 bool& final);
void vxSqlSetFunctionLookup(TvxSqlFunctionLookup lookup);
// The installed lookup, nil when none.
TvxSqlFunctionLookup vxSqlGetFunctionLookup();

// The lookup's generation: a number that changes after every change of
// what a lookup could answer other than through the stored routines of a
// routine catalogue (resolvers joining or leaving a hub, functions added,
// removed, enabled or disabled, a resolver given another database). Read
// it before a lookup: an answer found under a generation holds for the
// same names while the generation is unchanged, except for stored
// routines, which the catalogue must be asked for again.
uint64_t vxSqlFunctionsGeneration();
void vxSqlFunctionsChanged();
// Installed with the lookup: true when every resolver a lookup for the
// database asks is either one whose answers change only with the
// generation or a stored-routine resolver of the database's own
// catalogue (so between equal generations only that catalogue can answer
// otherwise). Nil (or false) sends every check through the lookup.
using TvxSqlLookupStoredOnly = bool (*)(TvxSqlDatabaseProxy* proxy);
void vxSqlSetLookupStoredOnly(TvxSqlLookupStoredOnly test);
TvxSqlLookupStoredOnly vxSqlGetLookupStoredOnly();

// What a kept binding took from the function lookup: the column names it
// resolved where a function of the name would be taken on a new binding,
// whether it holds functions the lookup gave, and the database and
// generation under which the lookup last answered so with only the
// database's catalogue able to answer otherwise (see
// TvxSqlLookupStoredOnly; generation 0: none).
struct TvxSqlKeptNames {
  std::vector<std::string> Names;
  bool UsesFunctions = false;
  TvxSqlDatabaseProxy* Database = nullptr;
  uint64_t Generation = 0;
};

// Value expression contract the reference needs of its arguments (the
// expression layer's TvxSqlSimpleExpression implements it).
class TvxSqlValueNode : public TvxSqlNode {
  VX_CLASS_INFO(TvxSqlValueNode, TvxSqlNode)
 public:
  explicit TvxSqlValueNode(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  virtual void GetValue(TvxSqlContext* context, TvxVariant& value) = 0;
  virtual TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) { return nullptr; }
  virtual bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) { return false; }
  virtual bool IsAggregateOnly(int32_t flag) { return false; }
  virtual bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) { return false; }
  virtual bool ReferencesColumns() { return false; }
  virtual bool ReferencesTable(const std::string& name) { return false; }
  virtual bool ReferencesColumn(const std::string& table, const std::string& column) { return false; }
  virtual void Unbind() {}
  // The column of a bare column expression, nil otherwise.
  virtual TvxSqlFieldProxy* GetDirectField(TvxSqlContext* context) { return nullptr; }
};

class TvxSqlFieldRef : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlFieldRef, TvxSqlNode)
 public:
  explicit TvxSqlFieldRef(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  ~TvxSqlFieldRef() override;

  std::string sfrGetFieldName() const { return Name.Get(); }
  // Also sets Quoted when the trimmed text begins with a double quote.
  void sfrSetFieldName(const std::string& text);
  std::string sfrGetTableName() const { return Table.Get(); }
  void sfrSetTableName(const std::string& text) { Table.Set(text); }
  std::string sfrGetPrefix() const { return Prefix.Get(); }
  void sfrSetPrefix(const std::string& text) { Prefix.Set(text); }
  void sfrSetField(TvxSqlFieldProxy* field) { Field = field; }
  // Takes the argument (a value expression).
  void AddArgument(TvxSqlValueNode* argument);
  int32_t ArgCount() const { return static_cast<int32_t>(Arguments.size()); }
  TvxSqlValueNode* GetArgument(int32_t index) const;
  bool IsQuoted() const;

  // Node operations.
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  // Resolution and what the column factor and queries ask of it.
  void Resolve(TvxSqlContext* context, bool raiseIfUnknown);
  TvxSqlFieldProxy* GetField(TvxSqlContext* context, bool raiseIfUnknown);
  void GetValue(TvxSqlContext* context, TvxVariant& value);
  bool IsNull(TvxSqlContext* context);
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context);
  bool IsOuterReference(TvxSqlContext* context);
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table);
  bool IsAggregate(int32_t flag);
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns);
  bool ReferencesColumns();
  bool DependsOnContext() const { return IsVariable != 0 || ExternalIndex != -1; }
  bool sfrIsVariable(TvxSqlContext* context, std::string& name);
  bool IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, bool raiseIfUnknown, bool allowFunction,
                 uint8_t& direct, TvxSqlFieldProxy*& field);
  bool CollectTableColumns(const std::string& tableName, std::vector<std::string>& names) const;
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName);
  bool GetUpperArgument(TvxSqlValueNode*& argument);
  void CheckAssignable(TvxSqlContext* context, uint8_t targetType);
  void Unbind();
  std::string FullName(bool withTable, bool quoteIfNeeded) const;

  // Argument type check of stored-function calls.
  static void CheckArgumentType(uint8_t formalType, uint8_t actualType, const std::string& argumentText,
                                const std::string& positionText);

  TvxSqlName Name;
  TvxSqlName Table;
  std::vector<TvxSqlValueNode*> Arguments;  // owned
  uint8_t Resolved = 0;
  uint8_t ResultType = 0;
  int32_t ResultSize = 0;
  int32_t ResultDecimals = 0;
  TvxSqlFieldProxy* Field = nullptr;
  TvxSqlAbstractFunc* Function = nullptr;  // held until Unbind
  uint8_t IsStar = 0;
  int32_t ExternalIndex = -1;
  TvxLocaleDescriptor* Locale = nullptr;
  uint8_t IsVariable = 0;
  TvxSqlName Prefix;
  uint8_t IsOuter = 0;
  uint8_t NoFunction = 0;
  uint8_t Quoted = 0;
  TvxIntfPtr<TvxTypedVariantList> ArgValues;

  // True when the reference sits inside an aggregate's argument (the
  // expression layer's aggregate sets it on its arguments' references).
  bool InAggregate = false;

 private:
  void CallFunction(TvxSqlContext* context, TvxVariant& value);
  void sfrReleaseFunction();
  void sfrFreeArguments();
  std::string sfrPositionText() const { return vxSqlTokenPositionText(Name.Token); }
  bool sfrInSelectList() const;
};
