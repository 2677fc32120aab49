// The SQL text builder of the data layer (KelSQLObjects).
#include "KelSQLObjects.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "KelDBTables.h"
#include "kpDialogs.h"
#include "vxllFormat.h"
#include "vxsdDataDictionary.h"

namespace {
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The names of a ';' (or ',') separated list, trimmed; empty ones kept out.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ';' || c == ',') {
      if (!Trim(cur).empty()) out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

bool InList(const std::string& list, const std::string& name) {
  for (const auto& n : SplitNames(list))
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  return false;
}
}  // namespace

// ==== TKelBaseSQLObject ==========================================================================

std::string TKelBaseSQLObject::IndexFieldList(const TIndexDef& index) {
  std::string out;
  const bool descending = (index.Options & ixDescending) != 0;
  for (const std::string& name : SplitNames(index.Fields)) {
    if (!out.empty()) out += ", ";
    out += ColumnText(name, "", "");
    const std::string direction = descending ? DescendingText() : AscendingText();
    if (!direction.empty()) out += " " + direction;
  }
  return out;
}

std::string TKelBaseSQLObject::StringLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void TKelBaseSQLObject::AddUpdate(TKelStrings& lines, const std::string& table, const std::string& alias,
                                  const std::string& schema) {
  lines.Add("UPDATE " + TableText(table, alias, schema));
}

void TKelBaseSQLObject::AddDeleteFrom(TKelStrings& lines, const std::string& table, const std::string& schema,
                                      const std::string& alias) {
  lines.Add("DELETE FROM " + TableText(table, alias, schema));
}

void TKelBaseSQLObject::AddDropTable(TKelStrings& lines, const std::string& table, const std::string& schema) {
  lines.Add("DROP TABLE " + TableText(table, "", schema) + ";");
}

void TKelBaseSQLObject::Clear() {
  if (Lines) Lines->Clear();
}

void TKelBaseSQLObject::Add(const std::string& text) {
  if (Lines) Lines->Add(text);
}

void TKelBaseSQLObject::AddOptions() {
  if (Lines) AddStatementOptions(*Lines);
}

void TKelBaseSQLObject::AddLine(const std::string& text, bool last) { Add(last ? text : text + ","); }

std::string TKelBaseSQLObject::FieldListText(const std::string& columns, const std::string& prefix) {
  const std::vector<std::string> names = SplitNames(columns);
  if (names.empty()) return prefix.empty() ? std::string("*") : prefix + ".*";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += ColumnText(n, prefix, "");
  }
  return out;
}

// ==== TKelOrvaneSQLObject ========================================================================

std::string TKelOrvaneSQLObject::IndexFieldList(const TIndexDef& index) {
  std::string out;
  const bool descending = (index.Options & ixDescending) != 0;
  for (const std::string& name : SplitNames(index.Fields)) {
    if (!out.empty()) out += ", ";
    const std::string direction = descending ? DescendingText() : AscendingText();
    out += vxFormat("%s%s%s", ColumnText(name, "", "").c_str(),
                    InList(index.CaseInsFields, name) ? " IGNORE CASE" : "",
                    direction.empty() ? "" : (" " + direction).c_str());
  }
  return out;
}

std::string TKelOrvaneSQLObject::ColumnText(const std::string& column, const std::string& prefix,
                                            const std::string& alias) {
  std::string out = QuoteName(column);
  if (!prefix.empty()) out = prefix + "." + out;
  if (!alias.empty()) out += " AS " + QuoteName(alias);
  return out;
}

std::string TKelOrvaneSQLObject::TableText(const std::string& table, const std::string& alias,
                                           const std::string& schema) {
  std::string out = QuoteName(table);
  if (!schema.empty()) out = QuoteName(schema) + "." + out;
  if (!alias.empty()) out = vxFormat("%s AS %s", out.c_str(), alias.c_str());
  return out;
}

std::string TKelOrvaneSQLObject::FieldTypeToScript(const TFieldDef& field) {
  switch (field.DataType) {
    case ftString: return vxFormat("VARCHAR(%d)", field.Size);
    case ftSmallint: return "SMALLINT";
    case ftInteger: return "INTEGER";
    case ftWord: return "BYTE";
    case ftBoolean: return "BOOLEAN";
    case ftFloat: return "REAL";
    case ftBCD: return vxFormat("DECIMAL(%d,%d)", field.Precision, field.Size);
    case ftDate: return "DATE";
    case ftDateTime: return "DATETIME";
    case ftBlob: return "BLOB";
    case ftMemo: return "TEXT";
    case ftWideString: return vxFormat("NVARCHAR(%d)", field.Size);
    default:
      kpMessageDlg(vxFormat("FieldTypeToScript: Nepodporovaný typ %d.", static_cast<int>(field.DataType)),
                   kpMbIconError);
      return {};
  }
}

bool TKelOrvaneSQLObject::FieldTypeToDefaultValue(const TFieldDef& field, std::string& text) {
  text.clear();
  switch (field.DataType) {
    case ftString:
    case ftWideString: text = StringLiteral(""); return true;
    case ftBoolean: text = "FALSE"; return true;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftBCD:
    case ftDate:
    case ftDateTime:
    case ftBlob:
    case ftMemo: return false;
    default:
      kpMessageDlg(vxFormat("FieldTypeToDefaultValue: Nepodporovaný typ %d.", static_cast<int>(field.DataType)),
                   kpMbIconError);
      return false;
  }
}

std::string TKelOrvaneSQLObject::DateLiteral(TvxDateTime date) {
  int y = 0, m = 0, d = 0;
  vxDecodeDate(date, y, m, d);
  return vxFormat("DATE'%04d-%02d-%02d'", y, m, d);
}

std::string TKelOrvaneSQLObject::TimestampLiteral(bool withMilliseconds, TvxDateTime value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  vxDecodeDate(value, y, mo, d);
  vxDecodeTime(value, h, mi, s, ms);
  if (withMilliseconds) return vxFormat("TIMESTAMP'%04d-%02d-%02d %02d:%02d:%02d.%03d'", y, mo, d, h, mi, s, ms);
  return vxFormat("TIMESTAMP'%04d-%02d-%02d %02d:%02d:%02d'", y, mo, d, h, mi, s);
}

void TKelOrvaneSQLObject::AddLeftJoin(TKelStrings& lines, const std::string& table, const std::string& condition,
                                      const std::string& alias, const std::string& schema) {
  lines.Add("LEFT JOIN " + TableText(table, alias, schema));
  lines.Add("ON " + condition);
}

namespace {
// The quoted column name of a declaration.
std::string Col(TKelOrvaneSQLObject* o, const std::string& name) { return o->ColumnText(name, "", ""); }
}  // namespace

std::string TKelOrvaneSQLObject::VarCharColumn(const std::string& name, int32_t size) {
  return vxFormat("%s VARCHAR(%d) DEFAULT ''", Col(this, name).c_str(), size);
}
std::string TKelOrvaneSQLObject::NVarCharColumn(const std::string& name, int32_t size) {
  return vxFormat("%s NVARCHAR(%d) DEFAULT ''", Col(this, name).c_str(), size);
}
std::string TKelOrvaneSQLObject::IntegerColumn(const std::string& name, int32_t defaultValue) {
  return vxFormat("%s INTEGER DEFAULT %d", Col(this, name).c_str(), defaultValue);
}
std::string TKelOrvaneSQLObject::SmallIntColumn(const std::string& name, int32_t defaultValue) {
  return vxFormat("%s SMALLINT DEFAULT %d", Col(this, name).c_str(), defaultValue);
}
std::string TKelOrvaneSQLObject::DecimalColumn(const std::string& name, int32_t precision, int32_t scale) {
  return vxFormat("%s DECIMAL (%d,%d)", Col(this, name).c_str(), precision, scale);
}
std::string TKelOrvaneSQLObject::BooleanColumn(const std::string& name, bool defaultFalse) {
  return vxFormat("%s BOOLEAN DEFAULT %s", Col(this, name).c_str(), defaultFalse ? "FALSE" : "TRUE");
}
std::string TKelOrvaneSQLObject::DateColumn(const std::string& name) {
  return vxFormat("%s DATE", Col(this, name).c_str());
}
std::string TKelOrvaneSQLObject::DateTimeColumn(const std::string& name) {
  return vxFormat("%s DATETIME", Col(this, name).c_str());
}
std::string TKelOrvaneSQLObject::TextColumn(const std::string& name) {
  return vxFormat("%s TEXT", Col(this, name).c_str());
}
std::string TKelOrvaneSQLObject::NClobColumn(const std::string& name) {
  return vxFormat("%s NCLOB", Col(this, name).c_str());
}
std::string TKelOrvaneSQLObject::ImageColumn(const std::string& name) {
  return vxFormat("%s IMAGE", Col(this, name).c_str());
}

void TKelOrvaneSQLObject::AddVarCharColumn(const std::string& name, int32_t size, bool last) {
  AddLine(NVarCharColumn(name, size), last);
}
void TKelOrvaneSQLObject::AddNVarCharColumn(const std::string& name, int32_t size, bool last) {
  AddLine(NVarCharColumn(name, size), last);
}
void TKelOrvaneSQLObject::AddIntegerColumn(const std::string& name, int32_t defaultValue, bool last) {
  AddLine(IntegerColumn(name, defaultValue), last);
}
void TKelOrvaneSQLObject::AddBooleanColumn(const std::string& name, bool defaultFalse, bool last) {
  AddLine(BooleanColumn(name, defaultFalse), last);
}
void TKelOrvaneSQLObject::AddDateTimeColumn(const std::string& name, bool last) {
  AddLine(DateTimeColumn(name), last);
}

void TKelOrvaneSQLObject::AddCreateIndex(const std::string& name, const std::string& table,
                                         const std::string& fieldList) {
  Add(vxFormat("CREATE INDEX %s ON %s (%s);", IndexNameText(name).c_str(), TableText(table, "", "").c_str(),
               FieldListText(fieldList, "").c_str()));
}

void TKelOrvaneSQLObject::AddDropTable(TKelStrings& lines, const std::string& table, const std::string& schema) {
  lines.Add("DROP TABLE IF EXISTS " + TableText(table, "", schema) + ";");
}

void TKelOrvaneSQLObject::AddDropIndex(const std::string& index, const std::string& table) {
  Add(vxFormat("DROP INDEX IF EXISTS %s.%s;", TableText(table, "", "").c_str(), IndexNameText(index).c_str()));
}

bool TKelOrvaneSQLObject::FieldDefaultFromDictionary(TKelBaseTable* table, const TFieldDef& field,
                                                     std::string& text) {
  text.clear();
  TvxDataDictionary dictionary;
  table->GetDatabase()->GetDataDictionary(table->GetTableName(), "", &dictionary);
  TvxFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  const int i = fields->GetFieldFromName(field.Name);
  if (i < 0) return false;
  auto* constant = dynamic_cast<TvxConstDefaultValueDescriptor*>(fields->GetField(i)->GetDefaultValue());
  if (!constant) return false;
  text = constant->cdvGetAsVariant().AsString();
  return true;
}

void TKelOrvaneSQLObject::AddCreateTable(TKelStrings& lines, TKelBaseTable* table) {
  AddDropTable(lines, table->GetTableName(), "");
  lines.Add("CREATE TABLE " + TableText(table->GetTableName(), "", ""));
  lines.Add(vxFormat("DEFAULT LOCALE %d", 1029));
  lines.Add("(");
  TFieldDefs& defs = table->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    const TFieldDef& def = *defs.Items(i);
    const std::string type = FieldTypeToScript(def);
    std::string value;
    const bool hasDefault = FieldTypeToDefaultValue(def, value) || FieldDefaultFromDictionary(table, def, value);
    const std::string defaultText = hasDefault ? " DEFAULT " + value : std::string();
    lines.Add(vxFormat("%s %s%s%s", ColumnText(def.Name, "", "").c_str(), type.c_str(), defaultText.c_str(),
                       i + 1 < defs.Count() ? "," : ""));
  }
  lines.Add(");");
}

bool TKelOrvaneSQLObject::AddCreateIndexes(TKelStrings& lines, TKelBaseTable* table) {
  table->IndexDefs().Update();
  for (int i = 0; i < table->IndexDefs().Count(); ++i) {
    const TIndexDef& def = *table->IndexDefs().Items(i);
    if (def.Fields.empty()) continue;
    lines.Add(vxFormat("CREATE %sINDEX %s ON %s (%s);", (def.Options & ixUnique) ? "UNIQUE " : "",
                       IndexNameText(def.Name).c_str(), TableText(table->GetTableName(), "", "").c_str(),
                       IndexFieldList(def).c_str()));
  }
  return true;
}
