// SQL column definitions: the input of table creation and of intermediate
// result tables; key columns of indices defined in SQL; FOREIGN KEY
// definitions.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllObjects.h"
#include "vxllVariant.h"
#include "vxosStringList.h"

class TvxLocaleDescriptor;
class TvxSqlNode;

// One column definition.
// The type a column of an intermediate or key table takes to hold a
// value of `type` as stored: AUTOINC and RECREV columns would number their
// rows anew, so they become plain DWORD columns.
uint8_t vxSqlStoredValueType(uint8_t type);

struct TvxSqlFieldDef {
  std::string Name;
  std::string Description;
  uint8_t FieldType = 0;
  int32_t Units = 0;  // 0 becomes 255 for ShortString, NullString and WideString
  int32_t Decimals = 0;
  int32_t Seed = 1;  // IDENTITY columns
  int32_t Step = 1;
  bool Required = false;
  // 0 none, 1 constant, 2 empty, 3-5 current date/time, 6 new GUID, 7 current user.
  int32_t DefaultKind = 0;
  TvxVariant DefaultValue;
  bool Hidden = false;
  TvxLocaleDescriptor* Locale = nullptr;  // not owned
  bool Computed = false;
  TvxSqlNode* DefaultExpression = nullptr;  // not owned
};

// Column definitions in column order, filed by name (a second definition of
// a name raises the string list's duplicate error).
class TvxSqlFieldDefList : public TvxObject {
  VX_CLASS_INFO(TvxSqlFieldDefList, TvxObject)
 public:
  TvxSqlFieldDefList();
  TvxSqlFieldDefList(const TvxSqlFieldDefList&) = delete;
  TvxSqlFieldDefList& operator=(const TvxSqlFieldDefList&) = delete;

  TvxSqlFieldDef* Add(const std::string& name, const std::string& description, uint8_t fieldType, int32_t units,
                      int32_t decimals, int32_t seed, int32_t step, bool required, int32_t defaultKind,
                      const TvxVariant& defaultValue, bool hidden, TvxLocaleDescriptor* locale,
                      TvxSqlNode* defaultExpression);
  // At `position` (0..count).
  TvxSqlFieldDef* Insert(int32_t position, const std::string& name, const std::string& description,
                         uint8_t fieldType, int32_t units, int32_t decimals, int32_t seed, int32_t step,
                         bool required, int32_t defaultKind, const TvxVariant& defaultValue, bool hidden,
                         TvxLocaleDescriptor* locale, TvxSqlNode* defaultExpression);
  TvxSqlFieldDef* AddWithExpression(const std::string& name, const std::string& description, uint8_t fieldType,
                                    int32_t units, int32_t decimals, int32_t seed, int32_t step, bool required,
                                    int32_t defaultKind, const TvxVariant& defaultValue, bool hidden,
                                    TvxLocaleDescriptor* locale, bool computed, TvxSqlNode* defaultExpression);
  int32_t sfdlGetCount() const { return static_cast<int32_t>(items_.size()); }
  // Index outside the list: 9986.
  TvxSqlFieldDef* sfdlGetItem(int32_t index) const;
  bool Contains(const std::string& name) const { return names_.IndexOf(name) >= 0; }
  // "Column not found:\"%s\"" when no definition has that name.
  void SetRequired(const std::string& name);

 private:
  TvxSqlFieldDef* sfdlInsert(int32_t position, std::unique_ptr<TvxSqlFieldDef> def);
  std::vector<std::unique_ptr<TvxSqlFieldDef>> items_;
  vxos::TStringList names_;  // sorted, no case, duplicates refused; objects are the definitions
};

// One key column of an index defined in SQL.
struct TvxIndexFieldDef {
  // CREATE INDEX.
  TvxIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase, bool ignoreKanaType, bool ignoreNonSpace,
                   bool ignoreSymbols, bool ignoreWidth, int32_t localeId, bool useStringSort, uint8_t nullOrdering);
  // ALTER TABLE: the platform's compare flags (0x10000 ignore kana type, 2
  // ignore non-space, 4 ignore symbols, 0x20000 ignore width, 0x1000 string sort).
  TvxIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase, uint32_t compareFlags, int32_t localeId,
                   uint8_t nullOrdering);

  int32_t FieldNumber;
  bool Descending;
  bool IgnoreCase;
  bool IgnoreKanaType;
  bool IgnoreNonSpace;
  bool IgnoreSymbols;
  bool IgnoreWidth;
  int32_t LocaleId;
  bool UseStringSort;
  uint8_t NullOrdering;

  // The key-field kind of the segment: 2 locale-aware text key (a locale
  // other than 0 and 2048, or any locale option), 1 plain text key (ignore
  // case), 0 ordinary key field.
  int32_t KeyFieldKind() const;
};

// One FOREIGN KEY or REFERENCES definition.
class TvxSqlForeignKeyConstraint : public TvxObject {
  VX_CLASS_INFO(TvxSqlForeignKeyConstraint, TvxObject)
 public:
  TvxSqlForeignKeyConstraint() = default;
  void AddColumn(int32_t columnNumber, uint8_t fieldType);
  void AddForeignColumn(const std::string& name) { ForeignColumns.push_back(name); }
  int32_t ColumnCount() const { return static_cast<int32_t>(Columns.size()); }
  // Index outside the list: 9986.
  int32_t ColumnNumber(int32_t index) const;
  uint8_t ColumnType(int32_t index) const;

  std::string Name;
  std::string ReferencedTable;
  std::string ReferencedIndex;  // filled in when the target is resolved
  std::vector<int32_t> Columns;
  std::vector<uint8_t> ColumnTypes;
  std::vector<std::string> ForeignColumns;  // may be empty
  int32_t UpdateRule = 0;  // 0 cascade, 1 block, 2 set to Null, 3 set to default
  int32_t DeleteRule = 0;
};
