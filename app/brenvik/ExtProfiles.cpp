// Record counters, add-on sets and the extension-module profile.
#include "ExtProfiles.h"

#include "KelSysUtils.h"
#include "vxllFormat.h"

// ---- record counters ------------------------------------------------------------------------

TKelTable* TPelwinTableList::LastCxTable() {
  if (!lastCx_) {
    lastCx_.reset(new TKelTable());
    Engine->PrepareTable(lastCx_.get(), Engine->DefaultAlias, "LASTCX", TDBOrvaneEngine::PrimaryIndexName());
    lastCx_->OpenChecked();
  }
  return lastCx_.get();
}

bool TPelwinTableList::EditWithRetry(TKelBaseTable* table) {
  for (int attempt = 0; attempt < 101; ++attempt) {
    try {
      table->Edit();
    } catch (...) {
    }
    if (table->GetState() == dsEdit) return true;
  }
  return false;
}

bool TPelwinTableList::pwFindRow(TKelBaseTable* item) {
  TKelTable* t = LastCxTable();
  return t->FindKey({TvxVariant(KelWideFromUtf8(item->GetTableName())), TvxVariant(OwnerNumber)});
}

void TPelwinTableList::SetCounter(TKelBaseTable* item, int32_t value) {
  TKelTable* t = LastCxTable();
  if (pwFindRow(item)) {
    EditWithRetry(t);
  } else {
    t->Append();
    KelSetFieldText(t->FieldByName("TABLENAME"), item->GetTableName());
    t->FieldByName("CPCX")->SetAsInteger(OwnerNumber);
  }
  if (t->GetState() == dsEdit || t->GetState() == dsInsert) {
    t->FieldByName("LASTCX")->SetAsInteger(value);
    t->PostChecked();
  }
}

int32_t TPelwinTableList::NextCounter(TKelBaseTable* item) {
  TKelTable* t = LastCxTable();
  int32_t n;
  if (pwFindRow(item)) {
    n = t->FieldByName("LASTCX")->GetAsInteger();
    n += EditWithRetry(t) ? 1 : 10;
  } else {
    t->Append();
    KelSetFieldText(t->FieldByName("TABLENAME"), item->GetTableName());
    t->FieldByName("CPCX")->SetAsInteger(OwnerNumber);
    n = 1;
  }
  if (n > 0 && (t->GetState() == dsEdit || t->GetState() == dsInsert)) {
    t->FieldByName("LASTCX")->SetAsInteger(n);
    t->PostChecked();
  }
  return n;
}

TKelTable* TOldPelwinTableList::SiteSetTable() {
  if (!siteSet_) {
    siteSet_.reset(new TKelTable());
    Engine->PrepareTable(siteSet_.get(), Engine->DefaultAlias, "SITESET", "");
  }
  return siteSet_.get();
}

TTextureObject& TextureObject() {
  static TTextureObject object;
  return object;
}

// ---- add-on sets ------------------------------------------------------------------------------

void TBaseDodatkySetItem::Clear() {
  TNamedSubjectItem::Clear();
  Type = Id = Cpcc = Cc = Value = 0;
  Flag = true;
  Strings.clear();
}

void TBaseDodatkySetItem::Assign(const TBaseSomeItem& source) {
  TNamedSubjectItem::Assign(source);
  if (auto* s = dynamic_cast<const TBaseDodatkySetItem*>(&source)) {
    SetType(s->Type);
    Id = s->Id;
    Value = s->Value;
    Flag = s->Flag;
    Cpcc = s->Cpcc;
    Cc = s->Cc;
    Strings = s->Strings;
  }
}

void TBaseDodatkySetItem::ReadFrom(TDataSet* d) {
  Key1 = d->FieldByName("CPCM")->GetAsInteger();
  Key2 = d->FieldByName("CM")->GetAsInteger();
  Cpcc = d->FieldByName("CPCC")->GetAsInteger();
  Cc = d->FieldByName("CC")->GetAsInteger();
  SetType(d->FieldByName("TYP")->GetAsInteger());
  Id = d->FieldByName("ID")->GetAsInteger();
}

void TBaseDodatkySetItem::WriteTo(TDataSet* d) {
  d->FieldByName("TYP")->SetAsInteger(Type);
  d->FieldByName("CPCC")->SetAsInteger(Cpcc);
  d->FieldByName("CC")->SetAsInteger(Cc);
  d->FieldByName("ID")->SetAsInteger(Id);
}

std::string TBaseDodatkySetItem::KeyText() const {
  return vxFormat("%d_%s", OrderValue(), FormatIndexKey(Key1, Key2, "").c_str());
}

bool TBaseDodatkySetItem::FormatValue(const std::string& text, std::string& out) const {
  return FormatValueByType(text, Type, out);
}

void TAddSetItem::ReadFrom(TDataSet* d) {
  TBaseDodatkySetItem::ReadFrom(d);
  SetName(KelGetFieldText(d->FieldByName("DESC")));
}

void TAddSetItem::WriteTo(TDataSet* d) {
  TBaseDodatkySetItem::WriteTo(d);
  KelSetFieldText(d->FieldByName("DESC"), GetName());
}

void TAddSetList::Sort() {
  TSortObject& so = SortObject();
  so.Mode = 9;
  so.Ascending = true;
  SortBy([&so](const TBaseSomeItem* a, const TBaseSomeItem* b) {
    if (so.Mode != 9) return 0;
    auto* x = static_cast<const TBaseSubjectItem*>(a);
    auto* y = static_cast<const TBaseSubjectItem*>(b);
    const int r = so.CompareIntegers(x->OrderValue(), y->OrderValue(), false);
    return r != 0 ? r : so.CompareTexts(x->GetName(), y->GetName(), false);
  });
}

// ---- the extension-module profile -------------------------------------------------------------

TExtProfil::TExtProfil() = default;

void TExtProfil::SetEngine(TDBEngine* engine) {
  TKelBaseDBProfil::SetEngine(engine);
  CreateCounters();
}

bool TExtProfil::CreateCounters() {
  if (!SiteSetRead || !Engine || CountersName.empty()) return false;
  Counters = std::make_unique<TOldPelwinTableList>(Engine, CountersName, Number);
  return ExtCheck1() && ExtCheck2();
}

std::string TExtProfil::VersionText() const { return FormatVersion(ModuleVersion / 100, ModuleVersion % 100); }
