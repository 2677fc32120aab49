// The SQL text builder: appends lines of the engine's SQL dialect to a list
// of lines (usually the SQL lines of a data-layer query) and writes names,
// literals, column, table and index declarations the way the dialect wants
// them. TKelBaseSQLObject holds the dialect-neutral part,
// TKelOrvaneSQLObject the engine's dialect, TKelSQLObject is what the
// programs create. The lines are not owned.
#pragma once
#include <cstdint>
#include <string>

#include "KelStrings.h"
#include "vxdfFields.h"
#include "vxllFormatSettings.h"

class TKelBaseTable;

class TKelBaseSQLObject {
 public:
  TKelBaseSQLObject() = default;
  virtual ~TKelBaseSQLObject() = default;

  // The target lines (not owned; the creator assigns them).
  TKelStrings* Lines = nullptr;

  // ---- virtual operations (slot order)
  virtual std::string IndexFieldList(const TIndexDef& index);
  virtual std::string QuoteName(const std::string& name) { return name; }
  virtual std::string ColumnText(const std::string& column, const std::string& prefix, const std::string& alias) {
    (void)prefix, (void)alias;
    return column;
  }
  virtual std::string TableText(const std::string& table, const std::string& alias, const std::string& schema) {
    (void)alias, (void)schema;
    return table;
  }
  virtual std::string IndexNameText(const std::string& name) { return name; }
  virtual std::string FieldTypeToScript(const TFieldDef& field) = 0;
  virtual bool FieldTypeToDefaultValue(const TFieldDef& field, std::string& text) = 0;
  virtual std::string BooleanLiteral(bool value) { return value ? "True" : "False"; }
  virtual std::string StringLiteral(const std::string& text);
  virtual std::string DateLiteral(TvxDateTime date) = 0;
  virtual std::string TimestampLiteral(bool withMilliseconds, TvxDateTime value) = 0;
  virtual std::string AscendingText() { return {}; }
  virtual std::string DescendingText() { return "DESC"; }
  virtual std::string CurrentDateText() { return {}; }
  virtual std::string CastToDate(const std::string& column, const std::string& prefix) {
    return ColumnText(column, prefix, "");
  }
  virtual void AddUpdate(TKelStrings& lines, const std::string& table, const std::string& alias,
                         const std::string& schema);
  virtual void AddDeleteFrom(TKelStrings& lines, const std::string& table, const std::string& schema,
                             const std::string& alias);
  virtual void AddStatementOptions(TKelStrings& lines) { (void)lines; }
  virtual void AddLeftJoin(TKelStrings& lines, const std::string& table, const std::string& condition,
                           const std::string& alias, const std::string& schema) {
    (void)lines, (void)table, (void)condition, (void)alias, (void)schema;
  }
  virtual std::string VarCharColumn(const std::string& name, int32_t size) = 0;
  virtual std::string NVarCharColumn(const std::string& name, int32_t size) = 0;
  virtual std::string IntegerColumn(const std::string& name, int32_t defaultValue) = 0;
  virtual std::string SmallIntColumn(const std::string& name, int32_t defaultValue) = 0;
  virtual std::string DecimalColumn(const std::string& name, int32_t precision, int32_t scale) = 0;
  virtual std::string BooleanColumn(const std::string& name, bool defaultFalse) = 0;
  virtual std::string DateColumn(const std::string& name) = 0;
  virtual std::string DateTimeColumn(const std::string& name) = 0;
  virtual std::string TextColumn(const std::string& name) = 0;
  virtual std::string NClobColumn(const std::string& name) = 0;
  virtual std::string ImageColumn(const std::string& name) = 0;
  virtual void AddVarCharColumn(const std::string& name, int32_t size, bool last) = 0;
  virtual void AddNVarCharColumn(const std::string& name, int32_t size, bool last) = 0;
  virtual void AddIntegerColumn(const std::string& name, int32_t defaultValue, bool last) = 0;
  virtual void AddBooleanColumn(const std::string& name, bool defaultFalse, bool last) = 0;
  virtual void AddDateTimeColumn(const std::string& name, bool last) = 0;
  virtual void AddCreateIndex(const std::string& name, const std::string& table, const std::string& fieldList) = 0;
  virtual void AddDropTable(TKelStrings& lines, const std::string& table, const std::string& schema);
  // A complete re-creation script of an open table from its field
  // definitions.
  virtual void AddCreateTable(TKelStrings& lines, TKelBaseTable* table) = 0;
  virtual void AddDropIndex(const std::string& index, const std::string& table) = 0;
  virtual bool AddCreateIndexes(TKelStrings& lines, TKelBaseTable* table) = 0;

  // ---- non-virtual operations
  void Clear();
  void Add(const std::string& text);
  void AddOptions();
  // The text, followed by "," unless it is the last line.
  void AddLine(const std::string& text, bool last);
  // "prefix.*" or "*" for an empty list, else the quoted names joined by ", ".
  std::string FieldListText(const std::string& columns, const std::string& prefix);
  std::string TableTextOf(const std::string& table, const std::string& alias, const std::string& schema) {
    return TableText(table, alias, schema);
  }
  std::string ColumnTextOf(const std::string& column, const std::string& prefix, const std::string& alias) {
    return ColumnText(column, prefix, alias);
  }
};

class TKelOrvaneSQLObject : public TKelBaseSQLObject {
 public:
  std::string IndexFieldList(const TIndexDef& index) override;
  std::string QuoteName(const std::string& name) override { return "\"" + name + "\""; }
  std::string ColumnText(const std::string& column, const std::string& prefix, const std::string& alias) override;
  std::string TableText(const std::string& table, const std::string& alias, const std::string& schema) override;
  std::string IndexNameText(const std::string& name) override { return QuoteName(name); }
  // Shows "FieldTypeToScript: Nepodporovaný typ %d." for other types.
  std::string FieldTypeToScript(const TFieldDef& field) override;
  bool FieldTypeToDefaultValue(const TFieldDef& field, std::string& text) override;
  std::string DateLiteral(TvxDateTime date) override;
  std::string TimestampLiteral(bool withMilliseconds, TvxDateTime value) override;
  std::string CurrentDateText() override { return "CURRENT_DATE"; }
  std::string CastToDate(const std::string& column, const std::string& prefix) override {
    return "CAST(" + ColumnText(column, prefix, "") + " AS DATE)";
  }
  // The script option line "#T 0" (time-out 0).
  void AddStatementOptions(TKelStrings& lines) override { lines.Add("#T 0"); }
  void AddLeftJoin(TKelStrings& lines, const std::string& table, const std::string& condition,
                   const std::string& alias, const std::string& schema) override;
  std::string VarCharColumn(const std::string& name, int32_t size) override;
  std::string NVarCharColumn(const std::string& name, int32_t size) override;
  std::string IntegerColumn(const std::string& name, int32_t defaultValue) override;
  std::string SmallIntColumn(const std::string& name, int32_t defaultValue) override;
  std::string DecimalColumn(const std::string& name, int32_t precision, int32_t scale) override;
  std::string BooleanColumn(const std::string& name, bool defaultFalse) override;
  std::string DateColumn(const std::string& name) override;
  std::string DateTimeColumn(const std::string& name) override;
  std::string TextColumn(const std::string& name) override;
  std::string NClobColumn(const std::string& name) override;
  std::string ImageColumn(const std::string& name) override;
  void AddVarCharColumn(const std::string& name, int32_t size, bool last) override;
  void AddNVarCharColumn(const std::string& name, int32_t size, bool last) override;
  void AddIntegerColumn(const std::string& name, int32_t defaultValue, bool last) override;
  void AddBooleanColumn(const std::string& name, bool defaultFalse, bool last) override;
  void AddDateTimeColumn(const std::string& name, bool last) override;
  void AddCreateIndex(const std::string& name, const std::string& table, const std::string& fieldList) override;
  void AddDropTable(TKelStrings& lines, const std::string& table, const std::string& schema) override;
  void AddCreateTable(TKelStrings& lines, TKelBaseTable* table) override;
  void AddDropIndex(const std::string& index, const std::string& table) override;
  bool AddCreateIndexes(TKelStrings& lines, TKelBaseTable* table) override;

  // The constant default value of the field in the table's data
  // dictionary, as unquoted text; false when it has none. Errors of the
  // dictionary read reach the caller.
  bool FieldDefaultFromDictionary(TKelBaseTable* table, const TFieldDef& field, std::string& text);
};

class TKelSQLObject : public TKelOrvaneSQLObject {};
