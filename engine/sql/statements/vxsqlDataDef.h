// Data definition: the DDL statement family, CREATE TABLE with its column
// definitions, table constraints and LIKE clauses, CREATE INDEX, DROP
// INDEX, DROP TABLE and ALTER TABLE.
//
// Every statement of the family refuses to run inside an ATOMIC block. The
// statements validate and collect definitions; the database proxy builds
// the dictionary and creates the table, and every structural change of an
// existing table is a restructure carried out by a table-proxy operation.
//
// Invariants:
// F1. CREATE TABLE creates nothing when a check before the proxy's
//     CreateTable fails; what one execution makes (definition list, opened
//     LIKE sources, queued self references) is freed on every path.
// F2. Every table proxy a DDL statement opens is released when the
//     statement ends, whatever happens.
// F3. A constraint made of several operations (index, then required
//     fields) drops its index again when the second operation fails.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlStmtCommon.h"

class TvxSqlCondExp;
class TvxSqlLiteral;
class TvxSqlTableProxy;
class TvxSqlForeignKeyConstraint;
class TvxSqlDatabaseProxy;

// Generated index names of SQL constraints.
inline constexpr const char* vxSqlPrimaryKeyIndexPrefix = "$SQL$PRIMARYKEY$INDEX#";
inline constexpr const char* vxSqlUniqueIndexPrefix = "$SQL$UNIQUE$INDEX#";
inline constexpr const char* vxSqlForeignKeyIndexPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";
inline constexpr const char* vxSqlDefaultCheckPrefix = "$SQL$DEFAULTCHECK";
// The referenced table named by a detail index name: the text after the
// first "$" behind the 29-character prefix; empty when there is none.
std::string vxSqlReferencedTableOfDetailIndex(const std::string& indexName);

// ---- the DDL family ----------------------------------------------------------------------
class TvxSqlDDLRootNode : public TvxSqlRootNode {
  VX_CLASS_INFO(TvxSqlDDLRootNode, TvxSqlRootNode)
 public:
  TvxSqlDDLRootNode(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  bool IsDDL() override { return true; }
  // "DDL statements not allowed in ATOMIC blocks" inside an ATOMIC block.
  virtual void CheckNotInAtomicBlock();
};

class TvxSqlCREATE : public TvxSqlDDLRootNode {
  VX_CLASS_INFO(TvxSqlCREATE, TvxSqlDDLRootNode)
 public:
  using TvxSqlDDLRootNode::TvxSqlDDLRootNode;
};
class TvxSqlDROP : public TvxSqlDDLRootNode {
  VX_CLASS_INFO(TvxSqlDROP, TvxSqlDDLRootNode)
 public:
  using TvxSqlDDLRootNode::TvxSqlDDLRootNode;
};
class TvxSqlALTER : public TvxSqlDDLRootNode {
  VX_CLASS_INFO(TvxSqlALTER, TvxSqlDDLRootNode)
 public:
  using TvxSqlDDLRootNode::TvxSqlDDLRootNode;
};

// ---- column and constraint definitions ------------------------------------------------
// One column definition.
class TvxSqlTableElement : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlTableElement, TvxSqlNode)
 public:
  explicit TvxSqlTableElement(TvxSqlNode* parent);
  ~TvxSqlTableElement() override;
  VX_SQL_NODE_OPERATIONS

  std::string GetName() const;
  // The locale id: LOCALE n, else resolved from Collation on first use
  // ("Invalid collation name:%s"); 0 without either.
  int32_t GetLocale();
  // The code page: CODEPAGE n, else resolved from CharacterSet on first use
  // ("Invalid character set:%s"); 0 without either.
  int32_t GetCodePage();

  std::unique_ptr<TvxSqlColumn> Column;
  uint8_t FieldType = 0;
  int32_t Size = 0;
  int32_t Decimals = 0;
  bool NotNull = false;
  bool References = false;
  bool PrimaryKey = false;
  bool Unique = false;
  int32_t DefaultKind = 0;                        // 0 none .. 7 current user
  std::unique_ptr<TvxSqlLiteral> DefaultLiteral;  // kind 1 only
  TvxSqlWideName Description;
  TvxSqlName ReferencedTable;
  std::unique_ptr<TvxSqlColumn> ReferencedColumn;  // may be nil
  int32_t UpdateRule = 1;                          // 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET DEFAULT
  int32_t DeleteRule = 1;
  TvxSqlName PrimaryKeyName;
  TvxSqlName UniqueName;
  TvxSqlName CheckName;
  TvxSqlName ForeignKeyName;
  std::unique_ptr<TvxSqlCondExp> CheckCondition;  // may be nil
  TvxSqlName Collation;
  int32_t Locale = 0;
  TvxSqlName CharacterSet;
  int32_t CodePage = 0;
  std::unique_ptr<TvxSqlNode> CompareFlags;  // TvxSqlCompareFlags, may be nil
  int32_t AutoIncSeed = 1;
  int32_t AutoIncStep = 1;
};

// One table constraint: PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY.
class TvxSqlTableConstraint : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlTableConstraint, TvxSqlNode)
 public:
  explicit TvxSqlTableConstraint(TvxSqlNode* parent);
  ~TvxSqlTableConstraint() override;
  int32_t GetStreamVersion() const override { return 2; }
  VX_SQL_NODE_OPERATIONS

  TvxSqlColumn* AddColumn(std::unique_ptr<TvxSqlColumn> column);
  TvxSqlColumn* AddReferencedColumn(std::unique_ptr<TvxSqlColumn> column);
  bool IsForeignKey() const { return !PrimaryKey && !Unique && !CheckCondition; }

  TvxSqlName Name;
  bool PrimaryKey = false;
  bool Unique = false;
  std::unique_ptr<TvxSqlCondExp> CheckCondition;  // may be nil
  std::vector<std::unique_ptr<TvxSqlColumn>> Columns;
  TvxSqlName ReferencedTable;
  std::vector<std::unique_ptr<TvxSqlColumn>> ReferencedColumns;
  int32_t UpdateRule = 1;
  int32_t DeleteRule = 1;
};

// One LIKE [database.]table clause.
class TvxSqlCloneName : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlCloneName, TvxSqlNode)
 public:
  explicit TvxSqlCloneName(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  VX_SQL_NODE_OPERATIONS

  // A stored text is preferred over the token.
  std::string GetTableName() const { return TableName.Text.empty() ? TableName.Get() : TableName.Text; }
  std::string GetDatabaseName() const { return DatabaseName.Text.empty() ? DatabaseName.Get() : DatabaseName.Text; }

  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  int32_t ClonePosition = 0;  // column definitions before the clause
};

// ---- CREATE TABLE -------------------------------------------------------------------------
class TvxSqlCREATETABLE : public TvxSqlCREATE {
  VX_SQL_LOCK_NODE(TvxSqlCREATETABLE, TvxSqlCREATE)
 public:
  TvxSqlCREATETABLE(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATETABLE() override;
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlTableElement* AddElement(std::unique_ptr<TvxSqlTableElement> element);
  TvxSqlTableConstraint* AddConstraint(std::unique_ptr<TvxSqlTableConstraint> constraint);
  // LIKE clause at the current number of column definitions.
  TvxSqlCloneName* AddCloneName(PToken databaseToken, PToken tableToken);
  TvxSqlCloneName* AddClone(std::unique_ptr<TvxSqlCloneName> clone);
  int32_t GetLocale();
  int32_t GetCodePage();

  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  TvxSqlWideName Description;
  int32_t BlockSize = 4;  // KB
  int32_t InitialSize = 4;
  int32_t GrowSize = 1;
  TvxSqlName StorageEngine;
  TvxSqlName EncryptionEngine;
  TvxSqlName EncryptPassword;
  TvxSqlName CharacterSet;
  int32_t CodePage = 0;
  TvxSqlName Collation;
  int32_t Locale = 0;
  std::unique_ptr<TvxSqlNode> CompareFlags;  // TvxSqlCompareFlags, may be nil
  std::vector<std::unique_ptr<TvxSqlTableElement>> Elements;
  std::vector<std::unique_ptr<TvxSqlTableConstraint>> Constraints;
  std::vector<std::unique_ptr<TvxSqlCloneName>> CloneNames;
  std::unique_ptr<TvxSqlNodeList> ColumnNames;  // of TvxSqlInsertItem (AS form), may be nil
  std::unique_ptr<TvxSqlNode> AsQuery;          // TvxSqlSELECT (AS form), may be nil
  bool WithNoData = false;
  bool Bound = false;

 private:
  int32_t sctExecuteDefinition(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                               int32_t& rowsRead, int32_t& rowsAffected);
  int32_t sctExecuteAs(TvxSqlContext* context);
  void sctCheckNoView(TvxSqlDatabaseProxy* target);
};

// ---- CREATE INDEX, DROP INDEX, DROP TABLE ---------------------------------------------
// One column of CREATE INDEX.
class TvxSqlIndexElement : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlIndexElement, TvxSqlNode)
 public:
  explicit TvxSqlIndexElement(TvxSqlNode* parent);
  ~TvxSqlIndexElement() override;
  VX_SQL_NODE_OPERATIONS

  // LOCALE n, else resolved from Collation ("Unknown collation:%s").
  int32_t GetLocale();

  std::unique_ptr<TvxSqlColumn> Column;
  bool Descending = false;
  bool IgnoreCase = false;
  std::unique_ptr<TvxSqlNode> CompareFlags;  // TvxSqlCompareFlags, may be nil
  TvxSqlName Collation;
  int32_t Locale = 0;
  int32_t NullsOrder = 0;  // 0 top, 1 bottom, 2 as ascending, 3 no nulls, 4 nulls only
};

class TvxSqlCREATEINDEX : public TvxSqlCREATE {
  VX_SQL_LOCK_NODE(TvxSqlCREATEINDEX, TvxSqlCREATE)
 public:
  TvxSqlCREATEINDEX(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATEINDEX() override;
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlIndexElement* AddElement(std::unique_ptr<TvxSqlIndexElement> element);

  TvxSqlName IndexName;
  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  bool Unique = false;
  bool Primary = false;
  std::vector<std::unique_ptr<TvxSqlIndexElement>> Elements;
};

class TvxSqlDROPINDEX : public TvxSqlDROP {
  VX_SQL_LOCK_NODE(TvxSqlDROPINDEX, TvxSqlDROP)
 public:
  TvxSqlDROPINDEX(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDROP(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName IndexName;
  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  bool IfExists = false;
};

class TvxSqlDROPTABLE : public TvxSqlDROP {
  VX_SQL_LOCK_NODE(TvxSqlDROPTABLE, TvxSqlDROP)
 public:
  TvxSqlDROPTABLE(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDROP(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS
  bool InvalidatesStatements() override { return true; }

  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  bool IfExists = false;
};

// ---- ALTER TABLE ---------------------------------------------------------------------------
enum : uint8_t {
  vxakAddColumn = 0,
  vxakAlterColumn = 1,
  vxakDropColumn = 2,
  vxakAddConstraint = 3,
  vxakDropConstraint = 4,
  vxakColumnDescription = 5,
  vxakTableDescription = 6,
  vxakRenameTable = 7,
};

class TvxSqlALTERTABLE : public TvxSqlALTER {
  VX_SQL_LOCK_NODE(TvxSqlALTERTABLE, TvxSqlALTER)
 public:
  TvxSqlALTERTABLE(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlALTERTABLE() override;
  int32_t GetStreamVersion() const override { return 2; }
  VX_SQL_STATEMENT_OPERATIONS
  bool InvalidatesStatements() override { return true; }

  // Resolved from the names on first use; an unknown name gives -1.
  int32_t GetNewCodePage();
  int32_t GetNewLocale();

  uint8_t AlterKind = vxakAddColumn;
  TvxSqlName TableName;
  TvxSqlName DatabaseName;
  bool IfExists = false;
  std::unique_ptr<TvxSqlColumn> Column;                // kinds 1, 2, 5
  std::unique_ptr<TvxSqlTableElement> Element;         // kind 0
  std::unique_ptr<TvxSqlTableConstraint> Constraint;   // kind 3
  TvxSqlName ConstraintName;                           // kind 4
  int32_t DefaultKind = 0;
  std::unique_ptr<TvxSqlLiteral> DefaultLiteral;
  bool DropDefault = false;
  bool AddNotNull = false;
  bool DropNotNull = false;
  bool Cast = false;
  bool Rename = false;
  TvxSqlName NewName;
  int32_t RestrictMode = 0;  // 0 none, 1 IGNORE, 2 RESTRICT
  int32_t NewFieldType = 0;
  int32_t NewSize = 0;
  int32_t NewDecimals = 0;
  TvxSqlName NewCharacterSet;
  int32_t NewCodePage = 0;
  TvxSqlName NewCollation;
  int32_t NewLocale = 0;
  std::unique_ptr<TvxSqlNode> NewCompareFlags;  // TvxSqlCompareFlags, may be nil
  TvxSqlWideName ColumnDescription;
  TvxSqlName TableDescription;
  TvxSqlName Spare;

 private:
  int32_t satAddColumn(TvxSqlContext* context, TvxSqlDatabaseProxy* target, std::unique_ptr<TvxSqlTableProxy>& table);
  int32_t satAlterColumn(TvxSqlContext* context, TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table);
  int32_t satDropColumn(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table);
  int32_t satAddConstraint(TvxSqlDatabaseProxy* target, std::unique_ptr<TvxSqlTableProxy>& table);
  int32_t satDropConstraint(TvxSqlDatabaseProxy* target, std::unique_ptr<TvxSqlTableProxy>& table);
  int32_t satRenameTable(TvxSqlDatabaseProxy* target);
  // The dependency search of a column: `action` is "dropped", "renamed" or "recast".
  void satCheckColumnUnused(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table, const std::string& column,
                            const char* action);
  std::unique_ptr<TvxSqlTableProxy> satOpen(TvxSqlDatabaseProxy* target);
  void satCheckStoredRows(TvxSqlDatabaseProxy* target, TvxSqlTableProxy* table, const TvxSqlForeignKeyConstraint& fk,
                          const std::vector<std::string>& names, const std::vector<std::string>& referenced);
};

// A referenced key column of type `referenced` pairs with a local column
// of type `local`: the same type, or both numeric, both character or both
// date/time.
bool vxSqlForeignKeyTypesPair(uint8_t referenced, uint8_t local);

// A column name of a constraint without surrounding blanks.
std::string vxSqlTrimName(const std::string& s);

// Opens `name` in the target through the proxy (mode 0 shared, 2
// exclusive) without raising; nil when it cannot be opened.
std::unique_ptr<TvxSqlTableProxy> vxSqlOpenTable(TvxSqlDatabaseProxy* target, TvxSqlNode* owner,
                                                 const std::string& name, int32_t mode);
