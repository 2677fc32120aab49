// Stored routines and procedural statements: routine parameters and local
// variables (TvxSqlParmDef), the base of the built-in functions, CREATE
// FUNCTION and CREATE PROCEDURE (stored in the routine catalogue as the
// node stream of the whole CREATE node), the procedural statements
// (DECLARE, SET, IF, WHILE, REPEAT, LEAVE, ITERATE, RETURN), CALL and
// routine invocation, CREATE TRIGGER and DROP TRIGGER (triggers are stored
// and listed, never fired), LOGMESSAGE and DROP ROUTINE.
//
// Invariants:
// R1. A routine run has a context of its own: its variables are the
//     routine's, declared and initialised before the body runs; the context
//     is freed and every scope it pushed popped on every path.
// R2. OUT and INOUT values reach the caller only after the body finished
//     without raising.
// R3. A CREATE statement stores its routine only after every check passed
//     and the node was written completely; the catalogue lock of the target
//     database is held around the existence checks and the store, and
//     released on every path.
// R4. Scopes pushed by IF, WHILE and REPEAT are popped again, also when a
//     statement raises.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlBaseFieldRef.h"
#include "vxsqlDataDef.h"
#include "vxsqlProxiesValues.h"

class TvxSqlCondExp;
class TvxSqlSimpleExpression;
class TvxSqlLiteral;
class TvxSqlTableProxy;
class TvxSqlDatabaseProxy;
class TvxLocaleDescriptor;

// The version written at the head of stored routines and triggers.
inline constexpr int32_t vxSqlRoutineStreamVersion = 20804;
// The name of a function's result variable.
inline constexpr const char* vxSqlResultVariable = "$$RESULT$$";

// ---- parameters and variables ---------------------------------------------------------------
class TvxSqlParmDef : public TvxObject, public TvxSqlVariableDeclaration {
  VX_CLASS_INFO(TvxSqlParmDef, TvxObject)
 public:
  // Takes the literal.
  TvxSqlParmDef(const std::string& name, uint8_t dataType, uint8_t mode, int32_t size, int32_t decimals,
                const std::string& characterSet, int32_t codePage, const std::string& collation, int32_t locale,
                int32_t defaultKind, std::unique_ptr<TvxSqlLiteral> defaultLiteral);
  ~TvxSqlParmDef() override;
  TvxSqlParmDef(const TvxSqlParmDef&) = delete;
  TvxSqlParmDef& operator=(const TvxSqlParmDef&) = delete;

  // A new definition with the same fields and a clone of the literal.
  std::unique_ptr<TvxSqlParmDef> Copy() const;
  // Names equal ignoring case, DataType, Decimals, Size, DefaultKind and
  // Mode equal, literals both nil or equal.
  bool IsSameDefinition(const TvxSqlParmDef& other) const;

  uint8_t vdGetFieldType() const override { return DataType; }
  int32_t vdGetSize() const override { return Size; }
  int32_t vdGetDecimals() const override { return Decimals; }
  int32_t vdGetDefaultKind() const override { return DefaultKind; }
  void vdGetDefaultValue(TvxVariant& value) const override;

  std::string Name;
  uint8_t DataType;
  uint8_t Mode;  // 0 IN, 1 OUT, 2 INOUT
  int32_t Size;
  int32_t Decimals;
  std::string CharacterSet;
  int32_t CodePage;
  std::string Collation;
  int32_t Locale;
  int32_t DefaultKind;
  std::unique_ptr<TvxSqlLiteral> DefaultLiteral;
};
using TvxSqlParmDefList = std::vector<std::unique_ptr<TvxSqlParmDef>>;

// The characteristics of a routine as the parser fills them.
struct TvxSqlRoutineCharacteristics {
  uint8_t NullCall = 0;       // 0 none, 1 RETURNS NULL ON NULL INPUT, 2 CALLED ON NULL INPUT
  uint8_t DataAccess = 1;     // 0 NO SQL, 1 CONTAINS SQL, 2 READS SQL DATA, 3 MODIFIES SQL DATA
  uint8_t Language = 0;       // 0 SQL, 1 CLR
  uint8_t Deterministic = 0;  // 1 DETERMINISTIC
};

// ---- CREATE FUNCTION -----------------------------------------------------------------------
class TvxSqlCREATEFUNC : public TvxSqlAbstractFunc {
  VX_SQL_LOCK_NODE(TvxSqlCREATEFUNC, TvxSqlAbstractFunc)
 public:
  TvxSqlCREATEFUNC(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATEFUNC() override;
  VX_SQL_STATEMENT_OPERATIONS
  bool IsDDL() override { return true; }

  // ---- the callable function -----------------------------------------------------------
  int32_t safGetParamCount() override { return static_cast<int32_t>(Params.size()); }
  uint8_t safGetParamType(int32_t index) override;
  bool safIsDeterministic() override { return Characteristics.Deterministic != 0; }
  void safEvaluate(TvxVariantList* arguments, TvxSqlFieldRef* caller, TvxVariant& result,
                   TvxSqlContext* context) override;
  // Frees the node (routines read from the catalogue belong to their caller).
  void safRelease() override;
  int32_t safGetDataAccessKind() override { return Characteristics.DataAccess; }
  bool safIsTableFunction() override { return IsTableFunction(); }
  bool safIsStoredFunction() override { return true; }
  uint8_t safGetParamMode(int32_t index) override { return GetParam(index)->Mode; }
  TvxSqlTableProxy* safOpenResultTable(TvxSqlContext* caller, TvxVariantList* arguments) override {
    return OpenResultTable(caller, arguments);
  }

  std::string GetName() const { return Name.Get(); }
  void SetName(const std::string& name) { Name.Set(name); }
  std::u16string GetDescription() const { return Description.Get(); }
  void SetDescription(const std::u16string& text) { Description.Set(text); }
  TvxSqlParmDef* GetParam(int32_t index) const { return Params[static_cast<size_t>(index)].get(); }
  // Appends a parameter (Mode 0); "Duplicate name in parameter list:..." for a repeated name.
  TvxSqlParmDef* AddParam(const std::string& name, uint8_t type, std::unique_ptr<TvxSqlLiteral> literal,
                          int32_t defaultKind, int32_t locale, const std::string& collation, int32_t codePage,
                          const std::string& characterSet, int32_t size, int32_t decimals);
  // " at line %d, pos %d" of the name token, empty for a name from a stream.
  std::string NamePositionText() const { return vxSqlTokenPositionText(Name.Token); }
  void SetReturnType(uint8_t type, int32_t decimals, int32_t locale, const std::string& collation,
                     int32_t codePage, const std::string& characterSet, int32_t size);

  // True when the body's RETURNs all return a query (at least one), or
  // without body when there is a RETURN query.
  bool IsTableFunction();
  // Runs the function for an invocation statement.
  int32_t ExecuteCall(TvxSqlContext* caller, TvxVariantList* arguments, uint8_t& live, TvxAbstractCursor*& cursor,
                      int32_t& rowsRead, int32_t& rowsAffected);
  // A new table proxy over the function's result (the caller owns it).
  TvxSqlTableProxy* OpenResultTable(TvxSqlContext* caller, TvxVariantList* arguments);
  // The variables of a run: parameters, DECLAREd variables, "$$RESULT$$" (built once).
  const std::vector<TvxSqlContext::TVariable>& GetVariables();

  TvxSqlName Name;
  TvxSqlName DatabaseName;
  TvxSqlWideName Description;
  TvxSqlParmDefList Params;
  uint8_t ResultTypeRule = 0;
  std::string ResultCharacterSet;
  int32_t ResultCodePage = 0;
  std::string ResultCollation;
  int32_t ResultLocaleNumber = 0;
  std::unique_ptr<TvxSqlStatementBlock> Body;     // may be nil
  std::unique_ptr<TvxSqlCondExp> ReturnCondition;  // may be nil
  std::unique_ptr<TvxSqlNode> ReturnQuery;        // TvxSqlSELECT, may be nil
  bool ReturnsTable = false;
  std::u16string Source;
  TvxSqlRoutineCharacteristics Characteristics;
  int32_t StoredVersion = 0;
  std::unique_ptr<TvxSqlParmDef> ResultDefinition;
  TvxSqlTableProxy* ResultTable = nullptr;  // result of the last table-valued run

 private:
  std::unique_ptr<TvxSqlContext> scfNewContext(TvxSqlContext* caller, TvxVariantList* arguments, bool& anyNull,
                                               bool withLocales);
  int32_t scfRunBody(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                     int32_t& rowsAffected);
  static void scfResultTableFreed(void* data, TvxSqlTableProxy* table);
  std::unique_ptr<std::vector<TvxSqlContext::TVariable>> variables_;
};

// ---- CREATE PROCEDURE ----------------------------------------------------------------------
class TvxSqlCREATEPROC : public TvxSqlCREATE {
  VX_SQL_LOCK_NODE(TvxSqlCREATEPROC, TvxSqlCREATE)
 public:
  TvxSqlCREATEPROC(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATEPROC() override;
  int32_t GetStreamVersion() const override { return 2; }
  VX_SQL_STATEMENT_OPERATIONS

  int32_t ParamCount() const { return static_cast<int32_t>(Params.size()); }
  TvxSqlParmDef* GetParam(int32_t index) const { return Params[static_cast<size_t>(index)].get(); }
  std::string GetName() const { return Name.Get(); }
  TvxSqlParmDef* AddParam(const std::string& name, uint8_t type, uint8_t mode, std::unique_ptr<TvxSqlLiteral> literal,
                          int32_t defaultKind, int32_t locale, const std::string& collation, int32_t codePage,
                          const std::string& characterSet, int32_t size, int32_t decimals);
  // Sets the proxy of the procedure and of its body.
  void BindDatabase(TvxSqlDatabaseProxy* proxy);
  // Runs the procedure: arguments in (nil without parameters), OUT and
  // INOUT values back into the list; the body's code.
  int32_t ExecuteCall(TvxSqlContext* caller, TvxVariantList* arguments, uint8_t& live, TvxAbstractCursor*& cursor,
                      int32_t& rowsRead, int32_t& rowsAffected);
  const std::vector<TvxSqlContext::TVariable>& GetVariables();

  TvxSqlName Name;
  TvxSqlName DatabaseName;
  TvxSqlWideName Description;
  TvxSqlParmDefList Params;
  std::unique_ptr<TvxSqlStatementBlock> Body;
  std::u16string Source;
  TvxSqlRoutineCharacteristics Characteristics;
  int32_t StoredVersion = 0;
  uint32_t LocaleNumber = 0;  // the creating context's locale
  TvxLocaleDescriptor* LocaleDescriptor = nullptr;

 private:
  std::unique_ptr<TvxLocaleDescriptor> ownLocale_;
  std::unique_ptr<std::vector<TvxSqlContext::TVariable>> variables_;
};

// ---- procedural statements --------------------------------------------------------------
// DECLARE name {, name} type [DEFAULT value]: nothing at run time; the
// routine or script declares every variable before it starts.
class TvxSqlDECLAREStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlDECLAREStatement, TvxSqlRootNode)
 public:
  TvxSqlDECLAREStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  // One definition per name (Mode 2), each with its own clone of the literal.
  void DeclareVariables(const std::vector<std::string>& names, uint8_t dataType, int32_t size, int32_t decimals,
                        const std::string& characterSet, int32_t codePage, const std::string& collation,
                        int32_t locale, int32_t defaultKind, std::unique_ptr<TvxSqlLiteral> literal);
  int32_t VariableCount() const { return static_cast<int32_t>(Variables.size()); }
  TvxSqlParmDef* GetVariable(int32_t index) const { return Variables[static_cast<size_t>(index)].get(); }

  TvxSqlParmDefList Variables;
};

// SET [qualifier.]name = NULL | DEFAULT | expression.
class TvxSqlSETStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlSETStatement, TvxSqlRootNode)
 public:
  TvxSqlSETStatement(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlSETStatement() override;
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName Name;
  TvxSqlName Qualifier;
  bool Qualified = false;
  uint8_t Kind = 0;  // 0 NULL, 1 DEFAULT, 2 expression
  std::unique_ptr<TvxSqlCondExp> Expression;

 private:
  void ssCheckTime(TvxSqlContext* context);
  TvxSqlFieldProxy* ssResolve(TvxSqlContext* context);
};

// ELSEIF condition THEN block.
class TvxSqlElseIfBlock : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlElseIfBlock, TvxSqlNode)
 public:
  explicit TvxSqlElseIfBlock(TvxSqlNode* parent);
  ~TvxSqlElseIfBlock() override;
  VX_SQL_NODE_OPERATIONS

  std::unique_ptr<TvxSqlCondExp> Condition;
  std::unique_ptr<TvxSqlStatementBlock> Block;
};

// IF condition THEN ... {ELSEIF ...} [ELSE ...] END IF.
class TvxSqlIfStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlIfStatement, TvxSqlRootNode)
 public:
  TvxSqlIfStatement(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlIfStatement() override;
  VX_SQL_STATEMENT_OPERATIONS

  // Appends an ELSEIF branch (takes both).
  void AddElseIf(std::unique_ptr<TvxSqlCondExp> condition, std::unique_ptr<TvxSqlStatementBlock> block);

  std::unique_ptr<TvxSqlCondExp> Condition;
  std::unique_ptr<TvxSqlStatementBlock> ThenBlock;
  std::unique_ptr<TvxSqlStatementBlock> ElseBlock;  // may be nil
  std::unique_ptr<std::vector<std::unique_ptr<TvxSqlElseIfBlock>>> ElseIfs;  // made on first use
};

// Base of the loops: a statement block that answers true to the block-kind query.
class TvxPSMSqlStatementBlock : public TvxSqlStatementBlock {
  VX_SQL_LOCK_NODE(TvxPSMSqlStatementBlock, TvxSqlStatementBlock)
 public:
  TvxPSMSqlStatementBlock(TvxSqlNode* parent, IvxSqlLockContainer* container)
      : TvxSqlStatementBlock(parent, container) {}
  bool ssbIsRoutineBody() override { return true; }
};

// WHILE condition DO body END WHILE.
class TvxSqlWHILE : public TvxPSMSqlStatementBlock {
  VX_SQL_LOCK_NODE(TvxSqlWHILE, TvxPSMSqlStatementBlock)
 public:
  TvxSqlWHILE(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlWHILE() override;
  VX_SQL_STATEMENT_OPERATIONS

  std::unique_ptr<TvxSqlCondExp> Condition;
  std::unique_ptr<TvxSqlStatementBlock> Body;
};

// REPEAT body UNTIL condition END REPEAT.
class TvxSqlREPEAT : public TvxPSMSqlStatementBlock {
  VX_SQL_LOCK_NODE(TvxSqlREPEAT, TvxPSMSqlStatementBlock)
 public:
  TvxSqlREPEAT(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlREPEAT() override;
  VX_SQL_STATEMENT_OPERATIONS

  std::unique_ptr<TvxSqlCondExp> Condition;
  std::unique_ptr<TvxSqlStatementBlock> Body;
};

// LEAVE.
class TvxSqlBreakStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlBreakStatement, TvxSqlRootNode)
 public:
  TvxSqlBreakStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS
};

// ITERATE.
class TvxSqlContinueStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlContinueStatement, TvxSqlRootNode)
 public:
  TvxSqlContinueStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS
};

// RETURN [condition | query].
class TvxSqlRETURN : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlRETURN, TvxSqlRootNode)
 public:
  TvxSqlRETURN(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlRETURN() override;
  VX_SQL_STATEMENT_OPERATIONS

  std::unique_ptr<TvxSqlNode> Query;     // TvxSqlSELECT, may be nil
  std::unique_ptr<TvxSqlCondExp> Value;  // may be nil
};

// ---- CALL and invocation ---------------------------------------------------------------------
class TvxSqlExecStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlExecStatement, TvxSqlRootNode)
 public:
  TvxSqlExecStatement(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlExecStatement() override;
  VX_SQL_STATEMENT_OPERATIONS

  // Takes the argument expression.
  void AddArgument(std::unique_ptr<TvxSqlSimpleExpression> expression);
  int32_t ArgumentCount() const { return static_cast<int32_t>(Arguments.size()); }
  // TABLE ( invocation ) in a query: the result as a table proxy (kept).
  TvxSqlTableProxy* ExecuteToTable(TvxSqlContext* context);
  // Data access of the first enclosing routine; 3 without one.
  int32_t CallerDataAccess() const;
  // Argument type rule of routine calls; raises the type-mismatch message.
  static void CheckArgumentType(uint8_t formalType, uint8_t actualType, const TvxVariant& value,
                                const std::string& argumentText, const std::string& positionText);

  TvxSqlName RoutineName;
  TvxSqlName DatabaseName;
  std::vector<std::unique_ptr<TvxSqlSimpleExpression>> Arguments;
  bool IsInvocation = false;
  std::unique_ptr<TvxSqlCREATEPROC> Procedure;  // cached
  TvxSqlAbstractFunc* Function = nullptr;       // cached, given back with safRelease
  TvxSqlTableProxy* ResultTable = nullptr;
  bool ResultTableForReference = false;

 private:
  TvxSqlCREATEPROC* ResolveProcedure();
  TvxSqlAbstractFunc* ResolveFunction();
  // For a table operand: takes the routine as the procedure when the
  // catalogue holds a stored procedure of that name; false otherwise.
  bool sesResolveProcedureOperand();
  void sesReleaseRoutines();
  // The argument list of a routine with these parameters.
  TvxIntfPtr<TvxVariantList> sesBuildArguments(TvxSqlContext* context, const TvxSqlParmDefList& params);
  void sesCheckArgumentCount(int32_t declared);
};

// ---- triggers --------------------------------------------------------------------------------
// Search state of a trigger's ReferencesTable.
class TTableReferenceData {
 public:
  bool Found = false;
  std::string TableName;
};

// CREATE TRIGGER name BEFORE|AFTER events ON table ... body.
class TvxSqlCREATETRIGGER : public TvxSqlCREATE {
  VX_SQL_LOCK_NODE(TvxSqlCREATETRIGGER, TvxSqlCREATE)
 public:
  TvxSqlCREATETRIGGER(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATETRIGGER() override;
  int32_t GetStreamVersion() const override { return 2; }
  VX_SQL_STATEMENT_OPERATIONS
  // The OLD and NEW pseudo-tables of statements in the body.
  TvxSqlFieldProxy* ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                 const std::string& columnName, TvxSqlPosition position,
                                 TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                 bool raiseIfUnknown) override;

  TvxSqlName Name;
  TvxSqlName DatabaseName;
  TvxSqlName TableName;
  TvxSqlWideName Description;
  uint8_t Timing = 0;  // 0 BEFORE, 1 AFTER
  uint8_t Events = 0;  // 1 INSERT, 2 UPDATE, 4 DELETE
  std::unique_ptr<TvxSqlNodeList> UpdateColumns;  // may be nil
  TvxSqlName OldName;
  TvxSqlName NewName;
  std::unique_ptr<TvxSqlCondExp> WhenCondition;  // may be nil
  std::unique_ptr<TvxSqlStatementBlock> Body;
  std::u16string Source;
  int32_t StoredVersion = 0;
  TvxSqlTableProxy* NewRowTable = nullptr;
  TvxSqlTableProxy* OldRowTable = nullptr;
  uint32_t LocaleNumber = 0;
  TvxLocaleDescriptor* LocaleDescriptor = nullptr;

 private:
  std::unique_ptr<TvxLocaleDescriptor> ownLocale_;
};

// DROP TRIGGER [IF EXISTS] [database.]name.
class TvxSqlDROPTRIGGER : public TvxSqlDROP {
  VX_SQL_LOCK_NODE(TvxSqlDROPTRIGGER, TvxSqlDROP)
 public:
  TvxSqlDROPTRIGGER(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDROP(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName Name;
  TvxSqlName DatabaseName;
  bool IfExists = false;
};

// ---- LOGMESSAGE and DROP ROUTINE --------------------------------------------------------
class TvxSqlLogStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlLogStatement, TvxSqlRootNode)
 public:
  TvxSqlLogStatement(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlLogStatement() override;
  VX_SQL_STATEMENT_OPERATIONS

  void AddExpression(std::unique_ptr<TvxSqlSimpleExpression> expression);

  std::vector<std::unique_ptr<TvxSqlSimpleExpression>> Expressions;
};

class TvxSqlDROPROUTINE : public TvxSqlDROP {
  VX_SQL_LOCK_NODE(TvxSqlDROPROUTINE, TvxSqlDROP)
 public:
  TvxSqlDROPROUTINE(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDROP(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName Name;
  TvxSqlName DatabaseName;
  bool IfExists = false;
  bool Restrict = true;
  uint8_t Kind = 0;  // 0 ROUTINE, 1 PROCEDURE, 2 FUNCTION

 private:
  void sdrCheckUnused(TvxSqlDatabaseProxy* target, const std::string& name);
};

