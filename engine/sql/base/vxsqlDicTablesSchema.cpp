// Virtual system tables over the data dictionaries: #TABLES, #FIELDS,
// #INDICES/#INDEXES, #INDEXFIELDS, #FILES, #CHECK_CONSTRAINTS, #REFERENCES
// and the three foreign-key tables.
#include <cmath>
#include <cstdio>

#include "vxllFormatSettings.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxsdConst.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxies.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

TvxVariant Text(const std::string& text, size_t cut = 128) {
  return TvxVariant(vxStringToWideString(text.size() > cut ? text.substr(0, cut) : text));
}
TvxVariant WideText(const std::u16string& text, size_t cut = 128) {
  return TvxVariant(text.size() > cut ? text.substr(0, cut) : text);
}
TvxVariant DWord(int64_t value) { return TvxVariant::LongWord(static_cast<uint32_t>(value)); }

std::u16string TrimWide(const std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  return text.substr(b, e - b);
}

// The five compare flags of a locale descriptor (NULL without one).
void CompareFlag(TvxLocaleDescriptor* locale, int32_t flag, TvxVariant& value) {
  if (!locale) {
    value = TvxVariant::Null();
    return;
  }
  switch (flag) {
    case 0: value = TvxVariant(locale->GetIgnoreKanaType()); break;
    case 1: value = TvxVariant(locale->GetIgnoreNonSpace()); break;
    case 2: value = TvxVariant(locale->GetIgnoreSymbols()); break;
    case 3: value = TvxVariant(locale->GetIgnoreWidth()); break;
    default: value = TvxVariant(locale->GetStringSort()); break;
  }
}

// The block size in bytes of a block-size code 0..4.
int64_t BlockBytes(uint8_t code) { return code <= 4 ? int64_t(4096) << code : 4096; }

// Exponent text of a floating default: 15 significant digits, "." as
// separator, then "0E" loses its "0" until none is left, the "+" after "E"
// goes, and a "." just before "E" goes (100 gives 1E002).
std::string ExponentText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14E", value);
  std::string text = buffer;
  // At least three exponent digits.
  const size_t e = text.find('E');
  if (e != std::string::npos && e + 2 < text.size()) {
    std::string digits = text.substr(e + 2);
    while (digits.size() < 3) digits.insert(0, "0");
    text = text.substr(0, e + 2) + digits;
  }
  for (size_t p; (p = text.find("0E")) != std::string::npos;) text.erase(p, 1);
  if (const size_t p = text.find("E+"); p != std::string::npos) text.erase(p + 1, 1);
  if (const size_t p = text.find(".E"); p != std::string::npos) text.erase(p, 1);
  return text;
}

// FIELD_DEFAULTVALUE: the default as SQL text; false without a default.
bool DefaultText(TvxFieldDescriptor* field, std::string& text) {
  TvxBaseDefaultValueDescriptor* d = field->GetDefaultValue();
  if (!d) return false;
  const TvxFieldType type = field->GetFieldType();
  if (auto* c = dynamic_cast<TvxConstDefaultValueDescriptor*>(d)) {
    const TvxVariant v = c->cdvGetAsVariant();
    if (v.IsNull()) {
      text = "NULL";
      return true;
    }
    switch (type) {
      case vxtBoolean: text = v.AsBoolean() ? "TRUE" : "FALSE"; break;
      case vxtChar:
      case vxtWideChar:
      case vxtShortString:
      case vxtNullString:
      case vxtWideString: {
        const std::string raw = vxWideStringToString(v.AsOleStr());
        text = "'";
        for (char ch : raw) {
          if (ch == '\'') text += '\'';
          text += ch;
        }
        text += "'";
        break;
      }
      case vxtByte:
      case vxtWord16:
      case vxtWord32:
      case vxtInt8:
      case vxtInt16:
      case vxtInt32:
      case vxtAutoInc:
      case vxtRecRev: text = std::to_string(v.AsInt64()); break;
      case vxtSingle:
      case vxtDouble:
      case vxtExtended:
      case vxtCurrency:
      case vxtBCD:
      case vxtFmtBCD: text = ExponentText(v.AsDouble()); break;
      case vxtDate: text = "DATE'" + vxSqlDateText(v.AsDateTime()) + "'"; break;
      case vxtTime: {
        int h = 0, mi = 0, s = 0, ms = 0;
        vxDecodeTime(v.AsDateTime(), h, mi, s, ms);
        char b[32];
        std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", h, mi, s, ms);
        text = std::string("TIME'") + b + "'";
        break;
      }
      case vxtDateTime: {
        text = "TIMESTAMP'" + vxSqlDateText(v.AsDateTime()) + " " + vxSqlTimeText(v.AsDateTime()) + "'";
        break;
      }
      case vxtGuid: text = "GUID'" + vxWideStringToString(v.AsOleStr()) + "'"; break;
      default: text = vxWideStringToString(v.AsOleStr()); break;
    }
    return true;
  }
  if (dynamic_cast<TvxCurrentDateTimeDefaultValueDescriptor*>(d)) {
    text = type == vxtDate ? "CURRENT_DATE" : type == vxtTime ? "CURRENT_TIME" : "CURRENT_TIMESTAMP";
  } else if (dynamic_cast<TvxAutoGuidDefaultValueDescriptor*>(d)) {
    text = "NEWGUID";
  } else if (dynamic_cast<TvxEmptyDefaultValueDescriptor*>(d)) {
    text = "EMPTY";
  } else if (dynamic_cast<TvxCurrentUserDefaultValueDescriptor*>(d)) {
    text = "CURRENT_USER";
  } else {
    text = "<Unknown>";
  }
  return true;
}

TvxCompKeyDescriptor* CompKey(TvxIndexDescriptor* index) {
  return index ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
}

// The references of a table that count as foreign keys: at least one
// delete or modify action other than "target required".
std::vector<TvxReferenceDescriptor*> ForeignKeys(TvxDataDictionary* dictionary) {
  std::vector<TvxReferenceDescriptor*> out;
  TvxRefIntegrityDescriptor* ri = dictionary ? vxFindRefIntegrityDescriptor(dictionary) : nullptr;
  if (!ri) return out;
  for (int i = 0; i < ri->ReferenceCount(); ++i) {
    TvxReferenceDescriptor* r = ri->GetReference(i);
    for (int a = 0; a < r->ActionCount(); ++a)
      if (!dynamic_cast<TvxTargetRequiredActionDescriptor*>(r->GetAction(a))) {
        out.push_back(r);
        break;
      }
  }
  return out;
}

// The first modify (or delete) action's rule word; empty without one.
std::string RuleWord(TvxReferenceDescriptor* r, bool modify) {
  for (int a = 0; a < r->ActionCount(); ++a) {
    TvxBaseActionDescriptor* x = r->GetAction(a);
    if (modify) {
      if (dynamic_cast<TvxCascadeModifyActionDescriptor*>(x)) return "CASCADE";
      if (dynamic_cast<TvxClearModifyActionDescriptor*>(x)) return "SET NULL";
      if (dynamic_cast<TvxSetDefaultModifyActionDescriptor*>(x)) return "SET DEFAULT";
      if (dynamic_cast<TvxBlockModifyActionDescriptor*>(x)) return "RESTRICT";
    } else {
      if (dynamic_cast<TvxCascadeDeleteActionDescriptor*>(x)) return "CASCADE";
      if (dynamic_cast<TvxClearDeleteActionDescriptor*>(x)) return "SET NULL";
      if (dynamic_cast<TvxSetDefaultDeleteActionDescriptor*>(x)) return "SET DEFAULT";
      if (dynamic_cast<TvxBlockDeleteActionDescriptor*>(x)) return "RESTRICT";
    }
  }
  return {};
}

// The SQL CHECK validations of a table's fields descriptor, in order.
std::vector<TvxSqlCheckValidationDescriptor*> Checks(TvxDataDictionary* dictionary) {
  std::vector<TvxSqlCheckValidationDescriptor*> out;
  TvxFieldsValidationsDescriptor* v = dictionary ? dictionary->GetFieldsDescriptor()->GetValidations() : nullptr;
  if (!v) return out;
  for (int i = 0; i < v->Count(); ++i)
    if (auto* c = dynamic_cast<TvxSqlCheckValidationDescriptor*>(v->GetValidation(i))) out.push_back(c);
  return out;
}

std::vector<TvxRefIntegrityDescriptor*> RefDescriptors(TvxDataDictionary* dictionary) {
  std::vector<TvxRefIntegrityDescriptor*> out;
  TvxCustomDescsDescriptor* c = dictionary ? dictionary->GetCustomDescsDescriptor() : nullptr;
  if (!c) return out;
  for (int i = 0; i < c->Count(); ++i)
    if (auto* r = dynamic_cast<TvxRefIntegrityDescriptor*>(c->GetCustom(i))) out.push_back(r);
  return out;
}

// Base of the column classes of the tables over table names.
class TvxSqlDicFieldOfTables : public TvxSqlDicField {
  VX_CLASS_INFO(TvxSqlDicFieldOfTables, TvxSqlDicField)
 public:
  using TvxSqlDicField::TvxSqlDicField;

 protected:
  TvxSqlDicTableOfTables* T() const { return static_cast<TvxSqlDicTableOfTables*>(dfTable()); }
  TvxDataDictionary* D() const { return T()->Dictionary; }
};

// ---- #TABLES ---------------------------------------------------------------------------------

class TvxSqlDicFieldTable : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldTable, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    const std::string& name = t->TableName();
    value = TvxVariant::Null();
    if (Column == 0) {
      value = DWord(t->TablePosition());
      return;
    }
    if (Column == 1) {
      value = Text(name, name.size());
      return;
    }
    TvxDataDictionary* d = D();
    if (!d) return;  // every column after TABLE_NAME is NULL
    TvxFileDescriptor* file0 = d->GetFilesDescriptor()->Count() > 0 ? d->GetFilesDescriptor()->GetFile(0) : nullptr;
    TvxLocaleDescriptor* locale = d->GetOwnLocaleDescriptor();
    TvxBaseAutoIncDescriptor* autoInc = d->GetAutoIncDescriptor();
    switch (Column) {
      case 2: value = DWord(d->GetFieldsDescriptor()->GetRecordLength()); break;
      case 3: value = DWord(d->GetFilesDescriptor()->Count()); break;
      case 4: value = DWord(d->GetFieldsDescriptor()->Count()); break;
      case 5: value = DWord(d->GetIndicesDescriptor() ? d->GetIndicesDescriptor()->Count() : 0); break;
      case 6: value = Text(d->GetEncryptionEngine()); break;
      case 7: {
        const std::string e = d->GetStreamDescriptor() ? d->GetStreamDescriptor()->GetStreamEngine() : "";
        value = Text(e.empty() ? vxDefaultEngineName : e);
        break;
      }
      case 8:
        if (autoInc) value = Text(autoInc->GetAutoIncEngine());
        break;
      case 9: {
        const std::string e = d->GetRecordDescriptor() ? d->GetRecordDescriptor()->GetRecordEngine() : "";
        value = Text(e.empty() || e == vxDefaultEngineName ? "Static" : e);
        break;
      }
      case 10: {
        const std::string e = d->GetIndicesDescriptor() ? d->GetIndicesDescriptor()->GetIndexEngine() : "";
        value = Text(e.empty() ? vxDefaultEngineName : e);
        break;
      }
      case 11: value = Text(file0 ? file0->GetDescription() : ""); break;
      case 12: value = Text(t->dtAlias()); break;
      case 13:
        value = Text(name.empty() || name[0] != '#'                      ? "BASE TABLE"
                     : name.rfind("###", 0) == 0 && name.size() > 3 ? "GLOBAL TEMPORARY"
                                                                        : "LOCAL TEMPORARY");
        break;
      case 14: value = Text("YES"); break;
      case 15:
        if (!name.empty() && name[0] == '#') value = Text("PRESERVE");
        break;
      case 16:
        if (file0) value = DWord(BlockBytes(file0->GetBlockSize()));
        break;
      case 17:
        if (file0) value = DWord(int64_t(file0->GetInitialSize()) * BlockBytes(file0->GetBlockSize()));
        break;
      case 18:
        if (file0) value = DWord(int64_t(file0->GetGrowthSize()) * BlockBytes(file0->GetBlockSize()));
        break;
      case 19: value = DWord(locale ? locale->GetLocale() : 0); break;
      case 20: value = locale ? WideText(vxLocaleName(locale->GetLocale())) : Text("<Default>"); break;
      case 21: value = DWord(locale ? locale->GetStorageCodePage() : 0); break;
      case 22: value = locale ? WideText(vxCodePageName(locale->GetStorageCodePage())) : Text("<Default>"); break;
      case 23:
      case 24:
        if (autoInc) {
          auto* adv = dynamic_cast<TvxAdvAutoIncDescriptor*>(autoInc);
          value = TvxVariant::LongWord(static_cast<uint32_t>(adv ? (Column == 23 ? adv->GetSeed() : adv->GetIncrement())
                                                                 : 1));
        }
        break;
      default: CompareFlag(locale, Column - 25, value); break;
    }
  }
};

// ---- #FIELDS ---------------------------------------------------------------------------------

class TvxSqlDicFieldField : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldField, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    TvxFieldDescriptor* f = D()->GetFieldsDescriptor()->GetField(t->Item);
    TvxLocaleDescriptor* locale = f->GetLocaleDescriptor();
    value = TvxVariant::Null();
    switch (Column) {
      case 0: value = DWord(t->TablePosition()); break;
      case 1: value = Text(t->TableName()); break;
      case 2: value = DWord(t->Item); break;
      case 3: value = Text(f->GetName()); break;
      case 4: value = Text(vxSqlFieldTypeSqlName(static_cast<uint8_t>(f->GetFieldType()), f->GetDecimals()), 64); break;
      case 5: value = Text(vxFieldTypeEnumName(f->GetFieldType()), 64); break;
      case 6: value = DWord(f->GetLength()); break;
      case 7: value = DWord(f->GetUnits()); break;
      case 8: value = DWord(f->GetDecimals()); break;
      case 9: value = DWord(f->GetOffset()); break;
      case 10: value = TvxVariant(f->GetRequired()); break;
      case 11: value = Text(f->GetDescription()); break;
      case 12: value = TvxVariant(f->GetDefaultValue() != nullptr); break;
      case 13: value = DWord(locale ? locale->GetLocale() : 0); break;
      case 14: value = locale ? WideText(vxLocaleName(locale->GetLocale())) : Text("<Default>"); break;
      case 15: value = DWord(locale ? locale->GetStorageCodePage() : 0); break;
      case 16: value = locale ? WideText(vxCodePageName(locale->GetStorageCodePage())) : Text("<Default>"); break;
      case 17: value = Text(t->dtAlias()); break;
      case 18: {
        std::string text;
        if (DefaultText(f, text)) value = Text(text);
        break;
      }
      case 24: value = Text(f->GetOwnLocaleDescriptor() ? "COLUMN" : "TABLE", 6); break;
      default: CompareFlag(locale, Column - 19, value); break;
    }
  }
};

// ---- #INDICES / #INDEXES ---------------------------------------------------------------------

class TvxSqlDicFieldIndex : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldIndex, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    TvxMainIndicesDescriptor* indices = D()->GetIndicesDescriptor();
    TvxIndexDescriptor* index = indices->GetIndex(t->Item);
    switch (Column) {
      case 0: value = DWord(t->TablePosition()); break;
      case 1: value = Text(t->TableName()); break;
      case 2: value = DWord(t->Item); break;
      case 3: value = Text(index->GetName()); break;
      case 4: {
        const uint8_t kind = index->GetDuplicatesMode();
        value = Text(kind == 0 ? "NO" : kind == 1 ? "NO (NULLS IGNORED)" : "YES", 20);
        break;
      }
      case 5: value = DWord(index->GetFileNumber()); break;
      case 6: value = Text(index->GetIndexEngine()); break;
      case 7: value = Text(index->GetKeyDescriptor() ? index->GetKeyDescriptor()->ClassName() : ""); break;
      case 8: value = Text(t->dtAlias()); break;
      case 9: value = TvxVariant(indices->GetDefaultIndex() == t->Item); break;
      default: value = Text(index->GetConstraintName()); break;
    }
  }
};

// ---- #INDEXFIELDS ----------------------------------------------------------------------------

class TvxSqlDicFieldIndexSegment : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldIndexSegment, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    auto* t = static_cast<TvxSqlDicTableIndexFields*>(dfTable());
    TvxIndexDescriptor* index = D()->GetIndicesDescriptor()->GetIndex(t->Item);
    TvxKeyFieldDescriptor* key = CompKey(index)->GetKeyField(t->Segment);
    auto* textKey = dynamic_cast<TvxTextKeyFieldDescriptor*>(key);
    TvxLocaleDescriptor* locale = key->GetLocaleDescriptor();
    value = TvxVariant::Null();
    switch (Column) {
      case 0: value = DWord(t->TablePosition()); break;
      case 1: value = Text(t->TableName()); break;
      case 2: value = DWord(t->Item); break;
      case 3: value = Text(index->GetName()); break;
      case 4: value = DWord(t->Segment); break;
      case 5: {
        TvxFieldsDescriptor* fields = D()->GetFieldsDescriptor();
        const int32_t n = key->GetFieldNumber();
        value = Text(n >= 0 && n < fields->Count() ? fields->GetField(n)->GetName() : "");
        break;
      }
      case 6: value = TvxVariant(key->GetAscending()); break;
      case 7: {
        static const char* const kinds[] = {"NULLS AT TOP", "NULLS AT BOTTOM", "NULLS AS ASCEND", "FILTER NULLS",
                                            "FILTER NON-NULLS"};
        const auto b = static_cast<int>(key->GetNullBehaviour());
        value = Text(b >= 0 && b <= 4 ? kinds[b] : "", 24);
        break;
      }
      case 8: value = TvxVariant(textKey ? textKey->GetIgnoreCase() : false); break;
      case 9:
        if (locale) value = DWord(locale->GetLocale());
        break;
      case 10:
        if (locale) value = WideText(vxLocaleName(locale->GetLocale()));
        break;
      case 16:
        if (locale)
          value = Text(textKey && textKey->GetOwnLocaleDescriptor() == locale ? "INDEXSEGMENT" : "OTHER", 12);
        break;
      default: CompareFlag(locale, Column - 11, value); break;
    }
  }
};

// ---- #FILES ----------------------------------------------------------------------------------

class TvxSqlDicFieldFile : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldFile, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    TvxFileDescriptor* file = D()->GetFilesDescriptor()->GetFile(t->Item);
    switch (Column) {
      case 0: value = DWord(t->TablePosition()); break;
      case 1: value = Text(t->TableName()); break;
      case 2: value = DWord(t->Item); break;
      case 3: {
        std::string extension = file->GetExtension();
        if (t->Item == 0) {
          TvxSqlDatabaseProxy* d = t->GetDatabaseProxy();
          TvxServerSession* s = d && d->GetServerDatabase() ? d->GetServerDatabase()->GetServerSession() : nullptr;
          if (s && s->GetServerEngine()) extension = s->GetServerEngine()->GetTableExtension();
        }
        value = Text(extension, 3);
        break;
      }
      default: value = DWord(file->GetBlockSizeBytes()); break;
    }
  }
};

// ---- #CHECK_CONSTRAINTS ----------------------------------------------------------------------

class TvxSqlDicFieldCheck : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldCheck, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    TvxSqlCheckValidationDescriptor* c = Checks(D())[static_cast<size_t>(t->Item)];
    switch (Column) {
      case 0: value = Text(c->GetName()); break;
      case 1: value = Text(t->TableName()); break;
      case 2: value = TvxVariant(TrimWide(c->GetExpression())); break;
      default: value = Text(t->dtAlias()); break;
    }
  }
};

// ---- #REFERENCES -----------------------------------------------------------------------------

class TvxSqlDicFieldRef : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldRef, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    switch (Column) {
      case 0: value = Text(t->TableName()); break;
      case 1: value = TvxVariant(RefDescriptors(D())[static_cast<size_t>(t->Item)]->ReferenceCount()); break;
      default: value = Text(t->dtAlias()); break;
    }
  }
};

// ---- the foreign-key tables ------------------------------------------------------------------

// The referencing table's index of the reference, nil when not found.
TvxIndexDescriptor* ReferencingIndex(TvxSqlDicTable* table, TvxReferenceDescriptor* r, TvxDataDictionary** detail) {
  TvxSqlDatabaseProxy* database = table->GetDatabaseProxy();
  TvxDataDictionary* d = database ? database->GetCachedDictionary(r->GetTargetCursor()->GetTableName()) : nullptr;
  if (detail) *detail = d;
  if (!d || !d->GetIndicesDescriptor()) return nullptr;
  return d->GetIndicesDescriptor()->GetIndexDescriptorByName(r->GetTargetIndex());
}

// The first unique compound index of the master whose key fields are the
// reference's field sources in order.
TvxIndexDescriptor* ReferencedIndex(TvxDataDictionary* master, TvxReferenceDescriptor* r) {
  TvxMainIndicesDescriptor* indices = master->GetIndicesDescriptor();
  if (!indices) return nullptr;
  for (int i = 0; i < indices->Count(); ++i) {
    TvxIndexDescriptor* index = indices->GetIndex(i);
    TvxCompKeyDescriptor* key = CompKey(index);
    if (index->GetDuplicatesMode() == 2 || !key || key->KeyFieldCount() != r->SourceCount()) continue;
    bool same = true;
    for (int k = 0; k < key->KeyFieldCount() && same; ++k) {
      auto* source = dynamic_cast<TvxFieldSourceDescriptor*>(r->GetSource(k));
      same = source && source->GetFieldNumber() == key->GetKeyField(k)->GetFieldNumber();
    }
    if (same) return index;
  }
  return nullptr;
}

std::string ConstraintOrName(TvxIndexDescriptor* index) {
  return index->GetConstraintName().empty() ? index->GetName() : index->GetConstraintName();
}

class TvxSqlDicFieldForeignKey : public TvxSqlDicFieldOfTables {
  VX_CLASS_INFO(TvxSqlDicFieldForeignKey, TvxSqlDicFieldOfTables)
 public:
  using TvxSqlDicFieldOfTables::TvxSqlDicFieldOfTables;
  void ComputeValue(TvxVariant& value) override {
    TvxSqlDicTableOfTables* t = T();
    TvxReferenceDescriptor* r = ForeignKeys(D())[static_cast<size_t>(t->Item)];
    value = TvxVariant::Null();
    if (Column == 0) {
      value = Text(r->GetTargetCursor()->GetTableName());
    } else if (Column == 1) {
      if (TvxIndexDescriptor* index = ReferencingIndex(t, r, nullptr)) value = Text(ConstraintOrName(index));
    } else if (Column == 2) {
      value = Text(t->TableName());
    } else if (Column == 3) {
      if (TvxIndexDescriptor* index = ReferencedIndex(D(), r)) value = Text(ConstraintOrName(index));
    } else if (Column == 4 || Column == 5) {
      const std::string word = RuleWord(r, Column == 4);
      if (!word.empty()) value = Text(word);
    }
  }
};

class TvxSqlDicFieldForeignKeyColumns : public TvxSqlDicFieldForeignKey {
  VX_CLASS_INFO(TvxSqlDicFieldForeignKeyColumns, TvxSqlDicFieldForeignKey)
 public:
  using TvxSqlDicFieldForeignKey::TvxSqlDicFieldForeignKey;
  void ComputeValue(TvxVariant& value) override {
    auto* t = static_cast<TvxSqlDicTableForeignKeysColumns*>(dfTable());
    if (Column == 2) value = TvxVariant(t->ColumnIndex);
    else if (Column == 3) value = Text(t->Columns[static_cast<size_t>(t->ColumnIndex)]);
    else TvxSqlDicFieldForeignKey::ComputeValue(value);
  }
};

template <class F>
void AddColumns(TvxSqlDicTable* table, std::initializer_list<std::tuple<const char*, int32_t, uint8_t>> columns,
                const std::function<void(std::unique_ptr<TvxSqlDicField>)>& add) {
  int32_t n = 0;
  for (const auto& [name, size, type] : columns) add(std::make_unique<F>(table, name, size, type, n++));
}

constexpr uint8_t kDWord = vxtWord32;
constexpr uint8_t kText = vxtWideString;
constexpr uint8_t kBool = vxtBoolean;

}  // namespace

// ---- the walk over the working table-name list -----------------------------------------------

bool TvxSqlDicTableOfTables::dtSeek(size_t table, int32_t item) {
  for (; table < Working.size(); ++table, item = 0) {
    TvxDataDictionary* d = dtDictionary(table);
    const int32_t count = dtItemCount(d);
    for (; item < count; ++item) {
      Table = table;
      Item = item;
      Dictionary = d;
      if (dtFirstInItem()) return true;
    }
  }
  Table = Working.size();
  return false;
}

bool TvxSqlDicTableOfTables::dtFirst() { return dtSeek(0, 0); }

bool TvxSqlDicTableOfTables::dtNext() {
  if (Table >= Working.size()) return false;
  if (dtNextInItem()) return true;
  return dtSeek(Table, Item + 1);
}

// ---- #TABLES ---------------------------------------------------------------------------------

TvxSqlDicTableTables::TvxSqlDicTableTables(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#TABLES") {
  size_t longest = 1;
  for (const std::string& name : FullNames) longest = std::max(longest, name.size());
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldTable>(
      this,
      {{"TABLE_INDEX", 4, kDWord},
       {"TABLE_NAME", static_cast<int32_t>(longest), kText},
       {"RECORD_LENGTH", 4, kDWord},
       {"FILES", 4, kDWord},
       {"COLUMNS", 4, kDWord},
       {"INDICES", 4, kDWord},
       {"ENCRYPTION_ENGINE", 128, kText},
       {"STREAM_ENGINE", 128, kText},
       {"AUTOINC_ENGINE", 128, kText},
       {"RECORD_ENGINE", 128, kText},
       {"INDEX_ENGINE", 128, kText},
       {"TABLE_DESCRIPTION", 128, kText},
       {"TABLE_SCHEMA", 128, kText},
       {"TABLE_TYPE", 20, kText},
       {"IS_INSERTABLE_INTO", 5, kText},
       {"COMMIT_ACTION", 10, kText},
       {"BLOCK_SIZE", 4, kDWord},
       {"INITIAL_SIZE", 4, kDWord},
       {"GROW_SIZE", 4, kDWord},
       {"DEFAULT_LOCALE", 4, kDWord},
       {"DEFAULT_COLLATION", 128, kText},
       {"DEFAULT_CODEPAGE", 4, kDWord},
       {"DEFAULT_CHARACTERSET", 128, kText},
       {"AUTOINC_STARTING_VALUE", 4, kDWord},
       {"AUTOINC_INCREMENT_VALUE", 4, kDWord},
       {"IGNORE_KANA_TYPE", 1, kBool},
       {"IGNORE_NONSPACE", 1, kBool},
       {"IGNORE_SYMBOLS", 1, kBool},
       {"IGNORE_WIDTH", 1, kBool},
       {"USE_STRING_SORT", 1, kBool}},
      add);
}

// ---- #FIELDS ---------------------------------------------------------------------------------

TvxSqlDicTableFields::TvxSqlDicTableFields(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#FIELDS") {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldField>(this,
                                  {{"TABLE_INDEX", 4, kDWord},
                                   {"TABLE_NAME", 128, kText},
                                   {"FIELD_INDEX", 4, kDWord},
                                   {"FIELD_NAME", 128, kText},
                                   {"FIELD_TYPE_SQL", 64, kText},
                                   {"FIELD_TYPE_ORVANE", 64, kText},
                                   {"FIELD_LENGTH", 4, kDWord},
                                   {"FIELD_UNITS", 4, kDWord},
                                   {"FIELD_DECIMALS", 4, kDWord},
                                   {"FIELD_OFFSET", 4, kDWord},
                                   {"FIELD_REQUIRED", 1, kBool},
                                   {"FIELD_DESC", 128, kText},
                                   {"FIELD_HASDEFAULT", 1, kBool},
                                   {"FIELD_LOCALE", 4, kDWord},
                                   {"FIELD_COLLATION", 128, kText},
                                   {"FIELD_CODEPAGE", 4, kDWord},
                                   {"FIELD_CHARACTERSET", 128, kText},
                                   {"FIELD_DATABASEALIAS", 128, kText},
                                   {"FIELD_DEFAULTVALUE", 128, kText},
                                   {"IGNORE_KANA_TYPE", 1, kBool},
                                   {"IGNORE_NONSPACE", 1, kBool},
                                   {"IGNORE_SYMBOLS", 1, kBool},
                                   {"IGNORE_WIDTH", 1, kBool},
                                   {"USE_STRING_SORT", 1, kBool},
                                   {"LOCALE_DEFINED_AT", 6, kText}},
                                  add);
}

int32_t TvxSqlDicTableFields::dtItemCount(TvxDataDictionary* dictionary) {
  return dictionary ? dictionary->GetFieldsDescriptor()->Count() : 0;
}

// ---- #INDICES / #INDEXES ---------------------------------------------------------------------

TvxSqlDicTableIndices::TvxSqlDicTableIndices(TvxSqlNode* owner, TvxSqlDatabaseProxy* database,
                                             const std::string& name)
    : TvxSqlDicTableOfTables(owner, database, name) {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldIndex>(this,
                                  {{"TABLE_INDEX", 4, kDWord},
                                   {"TABLE_NAME", 128, kText},
                                   {"INDEX_INDEX", 4, kDWord},
                                   {"INDEX_NAME", 128, kText},
                                   {"INDEX_ALLOWSDUPS", 20, kText},
                                   {"INDEX_FILENUMBER", 4, kDWord},
                                   {"INDEX_ENGINE", 128, kText},
                                   {"INDEX_KEYDESCRIPTOR", 128, kText},
                                   {"INDEX_DATABASEALIAS", 128, kText},
                                   {"INDEX_ISDEFAULT", 1, kBool},
                                   {"CONSTRAINT_NAME", 128, kText}},
                                  add);
}

int32_t TvxSqlDicTableIndices::dtItemCount(TvxDataDictionary* dictionary) {
  return dictionary && dictionary->GetIndicesDescriptor() ? dictionary->GetIndicesDescriptor()->Count() : 0;
}

// ---- #INDEXFIELDS ----------------------------------------------------------------------------

TvxSqlDicTableIndexFields::TvxSqlDicTableIndexFields(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#INDEXFIELDS") {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldIndexSegment>(this,
                                         {{"TABLE_INDEX", 4, kDWord},
                                          {"TABLE_NAME", 128, kText},
                                          {"INDEX_INDEX", 4, kDWord},
                                          {"INDEX_NAME", 128, kText},
                                          {"SEGMENT_INDEX", 4, kDWord},
                                          {"SEGMENT_FIELD", 128, kText},
                                          {"SEGMENT_ASCENDING", 1, kBool},
                                          {"SEGMENT_NULLBEHAVIOR", 24, kText},
                                          {"SEGMENT_IGNORECASE", 1, kBool},
                                          {"LOCALE", 4, kDWord},
                                          {"COLLATION", 128, kText},
                                          {"IGNORE_KANA_TYPE", 1, kBool},
                                          {"IGNORE_NONSPACE", 1, kBool},
                                          {"IGNORE_SYMBOLS", 1, kBool},
                                          {"IGNORE_WIDTH", 1, kBool},
                                          {"USE_STRING_SORT", 1, kBool},
                                          {"LOCALE_DEFINED_AT", 12, kText}},
                                         add);
}

int32_t TvxSqlDicTableIndexFields::dtItemCount(TvxDataDictionary* dictionary) {
  return dictionary && dictionary->GetIndicesDescriptor() ? dictionary->GetIndicesDescriptor()->Count() : 0;
}

bool TvxSqlDicTableIndexFields::dtFirstInItem() {
  Segment = 0;
  TvxCompKeyDescriptor* key = CompKey(Dictionary->GetIndicesDescriptor()->GetIndex(Item));
  return key && key->KeyFieldCount() > 0;
}

bool TvxSqlDicTableIndexFields::dtNextInItem() {
  TvxCompKeyDescriptor* key = CompKey(Dictionary->GetIndicesDescriptor()->GetIndex(Item));
  if (!key || Segment + 1 >= key->KeyFieldCount()) return false;
  ++Segment;
  return true;
}

// ---- #FILES ----------------------------------------------------------------------------------

TvxSqlDicTableFiles::TvxSqlDicTableFiles(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#FILES") {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldFile>(this,
                                 {{"TABLE_INDEX", 4, kDWord},
                                  {"TABLE_NAME", 128, kText},
                                  {"FILE_INDEX", 4, kDWord},
                                  {"FILE_EXTENSION", 3, kText},
                                  {"FILE_BLOCKSIZE", 4, kDWord}},
                                 add);
}

int32_t TvxSqlDicTableFiles::dtItemCount(TvxDataDictionary* dictionary) {
  return dictionary ? dictionary->GetFilesDescriptor()->Count() : 0;
}

// ---- #CHECK_CONSTRAINTS ----------------------------------------------------------------------

TvxSqlDicTableChecks::TvxSqlDicTableChecks(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#CHECK_CONSTRAINTS") {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldCheck>(this,
                                  {{"CHECK_CONSTRAINT_NAME", 128, kText},
                                   {"CHECK_CONSTRAINT_TABLE_NAME", 128, kText},
                                   {"CHECK_CONSTRAINT_CHECK_CLAUSE", 0, vxtBlobWideMemo},
                                   {"CHECK_CONSTRAINT_DATABASEALIAS", 128, kText}},
                                  add);
}

int32_t TvxSqlDicTableChecks::dtItemCount(TvxDataDictionary* dictionary) {
  return static_cast<int32_t>(Checks(dictionary).size());
}

// ---- #REFERENCES -----------------------------------------------------------------------------

TvxSqlDicTableReferences::TvxSqlDicTableReferences(TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableOfTables(owner, database, "#REFERENCES") {
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldRef>(
      this, {{"REFERENCING_TABLE", 128, kText}, {"REFERENCE_COUNT", 4, vxtInt32}, {"TABLE_SCHEMA", 128, kText}},
      add);
}

int32_t TvxSqlDicTableReferences::dtItemCount(TvxDataDictionary* dictionary) {
  return static_cast<int32_t>(RefDescriptors(dictionary).size());
}

// ---- #FOREIGNKEY_CONSTRAINTS and its column tables ----------------------------------------------

TvxSqlDicTableForeignKeys::TvxSqlDicTableForeignKeys(TvxSqlNode* owner, TvxSqlDatabaseProxy* database,
                                                     const std::string& name)
    : TvxSqlDicTableOfTables(owner, database, name) {
  if (name != "#FOREIGNKEY_CONSTRAINTS") return;  // the column tables add their own
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  AddColumns<TvxSqlDicFieldForeignKey>(this,
                                       {{"FK_CONSTRAINT_TABLE_NAME", 128, kText},
                                        {"FK_CONSTRAINT_NAME", 128, kText},
                                        {"FK_CONSTRAINT_REFERENCES_TABLE_NAME", 128, kText},
                                        {"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", 128, kText},
                                        {"FK_CONSTRAINT_UPDATE_RULE", 128, kText},
                                        {"FK_CONSTRAINT_DELETE_RULE", 128, kText}},
                                       add);
}

int32_t TvxSqlDicTableForeignKeys::dtItemCount(TvxDataDictionary* dictionary) {
  return static_cast<int32_t>(ForeignKeys(dictionary).size());
}

TvxSqlDicTableForeignKeysColumns::TvxSqlDicTableForeignKeysColumns(TvxSqlNode* owner, TvxSqlDatabaseProxy* database,
                                                                   const std::string& name)
    : TvxSqlDicTableForeignKeys(owner, database, name) {}

void TvxSqlDicTableForeignKeysColumns::dtAddColumns() {
  const std::string prefix = dtPrefix();
  auto add = [this](std::unique_ptr<TvxSqlDicField> f) { dtAddField(std::move(f)); };
  const std::string index = prefix + "_INDEX";
  const std::string name = prefix + "_NAME";
  AddColumns<TvxSqlDicFieldForeignKeyColumns>(this,
                                              {{"FK_CONSTRAINT_TABLE_NAME", 128, kText},
                                               {"FK_CONSTRAINT_NAME", 128, kText},
                                               {index.c_str(), 0, vxtInt32},
                                               {name.c_str(), 128, kText}},
                                              add);
}

bool TvxSqlDicTableForeignKeysColumns::dtFirstInItem() {
  Columns.clear();
  ColumnIndex = 0;
  dtFillColumns();
  return !Columns.empty();
}

bool TvxSqlDicTableForeignKeysColumns::dtNextInItem() {
  if (ColumnIndex + 1 >= static_cast<int32_t>(Columns.size())) return false;
  ++ColumnIndex;
  return true;
}

TvxSqlDicTableForeignKeysReferencingColumns::TvxSqlDicTableForeignKeysReferencingColumns(
    TvxSqlNode* owner, TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableForeignKeysColumns(owner, database, "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS") {
  dtAddColumns();
}

void TvxSqlDicTableForeignKeysReferencingColumns::dtFillColumns() {
  TvxReferenceDescriptor* r = ForeignKeys(Dictionary)[static_cast<size_t>(Item)];
  TvxDataDictionary* detail = nullptr;
  TvxCompKeyDescriptor* key = CompKey(ReferencingIndex(this, r, &detail));
  if (!key) return;
  TvxFieldsDescriptor* fields = detail->GetFieldsDescriptor();
  for (int k = 0; k < key->KeyFieldCount(); ++k) {
    const int32_t n = key->GetKeyField(k)->GetFieldNumber();
    Columns.push_back(n >= 0 && n < fields->Count() ? fields->GetField(n)->GetName() : std::string());
  }
}

TvxSqlDicTableForeignKeysReferencedColumns::TvxSqlDicTableForeignKeysReferencedColumns(TvxSqlNode* owner,
                                                                                       TvxSqlDatabaseProxy* database)
    : TvxSqlDicTableForeignKeysColumns(owner, database, "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS") {
  dtAddColumns();
}

void TvxSqlDicTableForeignKeysReferencedColumns::dtFillColumns() {
  TvxReferenceDescriptor* r = ForeignKeys(Dictionary)[static_cast<size_t>(Item)];
  for (int s = 0; s < r->SourceCount(); ++s) {
    auto* source = dynamic_cast<TvxFieldSourceDescriptor*>(r->GetSource(s));
    TvxFieldDescriptor* field = source ? source->GetField() : nullptr;
    Columns.push_back(field ? field->GetName() : std::string());
  }
}
