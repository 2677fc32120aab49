// SQL column definitions.
#include "vxsqlProxiesFieldDefs.h"

#include "vxllExceptions.h"
#include "vxsdFieldType.h"

TvxSqlFieldDefList::TvxSqlFieldDefList() {
  names_.SetCaseSensitive(false);
  names_.SetSorted(true);
  names_.SetDuplicates(vxos::TDuplicates::dupError);
}

TvxSqlFieldDef* TvxSqlFieldDefList::sfdlInsert(int32_t position, std::unique_ptr<TvxSqlFieldDef> def) {
  if (position < 0 || position > sfdlGetCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  if ((def->FieldType == vxtShortString || def->FieldType == vxtNullString || def->FieldType == vxtWideString) &&
      def->Units == 0)
    def->Units = 255;
  TvxSqlFieldDef* d = def.get();
  names_.AddObject(d->Name, d);  // a duplicate raises before anything is stored
  items_.insert(items_.begin() + position, std::move(def));
  return d;
}

TvxSqlFieldDef* TvxSqlFieldDefList::Add(const std::string& name, const std::string& description, uint8_t fieldType,
                                        int32_t units, int32_t decimals, int32_t seed, int32_t step, bool required,
                                        int32_t defaultKind, const TvxVariant& defaultValue, bool hidden,
                                        TvxLocaleDescriptor* locale, TvxSqlNode* defaultExpression) {
  return Insert(sfdlGetCount(), name, description, fieldType, units, decimals, seed, step, required, defaultKind,
                defaultValue, hidden, locale, defaultExpression);
}

TvxSqlFieldDef* TvxSqlFieldDefList::Insert(int32_t position, const std::string& name, const std::string& description,
                                           uint8_t fieldType, int32_t units, int32_t decimals, int32_t seed,
                                           int32_t step, bool required, int32_t defaultKind,
                                           const TvxVariant& defaultValue, bool hidden, TvxLocaleDescriptor* locale,
                                           TvxSqlNode* defaultExpression) {
  auto d = std::make_unique<TvxSqlFieldDef>();
  d->Name = name;
  d->Description = description;
  d->FieldType = fieldType;
  d->Units = units;
  d->Decimals = decimals;
  d->Seed = seed;
  d->Step = step;
  d->Required = required;
  d->DefaultKind = defaultKind;
  d->DefaultValue = defaultValue;
  d->Hidden = hidden;
  d->Locale = locale;
  d->DefaultExpression = defaultExpression;
  return sfdlInsert(position, std::move(d));
}

TvxSqlFieldDef* TvxSqlFieldDefList::AddWithExpression(const std::string& name, const std::string& description,
                                                      uint8_t fieldType, int32_t units, int32_t decimals, int32_t seed,
                                                      int32_t step, bool required, int32_t defaultKind,
                                                      const TvxVariant& defaultValue, bool hidden,
                                                      TvxLocaleDescriptor* locale, bool computed,
                                                      TvxSqlNode* defaultExpression) {
  TvxSqlFieldDef* d = Add(name, description, fieldType, units, decimals, seed, step, required, defaultKind,
                          defaultValue, hidden, locale, defaultExpression);
  d->Computed = computed;
  return d;
}

TvxSqlFieldDef* TvxSqlFieldDefList::sfdlGetItem(int32_t index) const {
  if (index < 0 || index >= sfdlGetCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return items_[static_cast<size_t>(index)].get();
}

void TvxSqlFieldDefList::SetRequired(const std::string& name) {
  const int i = names_.IndexOf(name);
  if (i < 0) throw EvxBaseException::CreateMsgFmt("Column not found:\"%s\"", name.c_str());
  static_cast<TvxSqlFieldDef*>(names_.GetObject(i))->Required = true;
}

TvxIndexFieldDef::TvxIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase, bool ignoreKanaType,
                                   bool ignoreNonSpace, bool ignoreSymbols, bool ignoreWidth, int32_t localeId,
                                   bool useStringSort, uint8_t nullOrdering)
    : FieldNumber(fieldNumber),
      Descending(descending),
      IgnoreCase(ignoreCase),
      IgnoreKanaType(ignoreKanaType),
      IgnoreNonSpace(ignoreNonSpace),
      IgnoreSymbols(ignoreSymbols),
      IgnoreWidth(ignoreWidth),
      LocaleId(localeId),
      UseStringSort(useStringSort),
      NullOrdering(nullOrdering) {}

TvxIndexFieldDef::TvxIndexFieldDef(int32_t fieldNumber, bool descending, bool ignoreCase, uint32_t compareFlags,
                                   int32_t localeId, uint8_t nullOrdering)
    : TvxIndexFieldDef(fieldNumber, descending, ignoreCase, (compareFlags & 0x10000) != 0, (compareFlags & 2) != 0,
                       (compareFlags & 4) != 0, (compareFlags & 0x20000) != 0, localeId, (compareFlags & 0x1000) != 0,
                       nullOrdering) {}

int32_t TvxIndexFieldDef::KeyFieldKind() const {
  if ((LocaleId != 0 && LocaleId != 2048) || IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols || IgnoreWidth ||
      UseStringSort)
    return 2;
  return IgnoreCase ? 1 : 0;
}

void TvxSqlForeignKeyConstraint::AddColumn(int32_t columnNumber, uint8_t fieldType) {
  Columns.push_back(columnNumber);
  ColumnTypes.push_back(fieldType);
}

int32_t TvxSqlForeignKeyConstraint::ColumnNumber(int32_t index) const {
  if (index < 0 || index >= ColumnCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return Columns[static_cast<size_t>(index)];
}

uint8_t TvxSqlForeignKeyConstraint::ColumnType(int32_t index) const {
  if (index < 0 || index >= ColumnCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return ColumnTypes[static_cast<size_t>(index)];
}

uint8_t vxSqlStoredValueType(uint8_t type) {
  return type == vxtAutoInc || type == vxtRecRev ? static_cast<uint8_t>(vxtWord32) : type;
}
