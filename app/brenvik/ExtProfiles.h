// Units the upgrade checker shares with its sibling modules: record
// counters kept in the table LASTCX (TPelwinTableList, TOldPelwinTableList),
// add-on set items (TBaseDodatkySetItem, TAddSetItem and their lists), the
// extension-module profile (TExtProfil, TExtProfilList) and the texture
// object of the program's windows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KelBaseClasses.h"
#include "KelDBTables.h"

// ---- record counters ------------------------------------------------------------------------
// Counters of counted tables (an item is a data set naming its table
// through TableName) for one owner number, in LASTCX (TABLENAME, CPCX,
// LASTCX; primary index "FF$PRIMARY" on TABLENAME, CPCX).
class TPelwinTableList {
 public:
  TPelwinTableList(TDBEngine* engine, const std::string& name, int32_t ownerNumber)
      : Engine(engine), OwnerNumber(ownerNumber), Name(name) {}
  virtual ~TPelwinTableList() = default;

  TDBEngine* Engine;  // not owned
  int32_t OwnerNumber;
  std::string Name;
  bool Flag = true;
  std::vector<TKelBaseTable*> Items;  // the counted tables (not owned)

  // The LASTCX table, prepared on the default alias with "FF$PRIMARY" and
  // opened on first use.
  TKelTable* LastCxTable();
  // Up to 101 attempts to put the table into edit state (exceptions are
  // ignored); answers whether it is in edit state.
  static bool EditWithRetry(TKelBaseTable* table);
  // Stores `value` as the item's counter (nothing when the row stays locked).
  virtual void SetCounter(TKelBaseTable* item, int32_t value);
  // The next number of the item's counter: the stored one plus 1 (stored),
  // 1 for a new row, or the stored one plus 10 (not stored) when the row
  // cannot be edited.
  virtual int32_t NextCounter(TKelBaseTable* item);

 protected:
  bool pwFindRow(TKelBaseTable* item);
  TvxComponentPtr<TKelTable> lastCx_;
  std::unique_ptr<TBaseSomeList> spare1_, spare2_;  // kept empty
};

// Counters of one designated item class live in SITESET columns; that class
// is never set in this system, so every item takes the LASTCX path.
class TOldPelwinTableList : public TPelwinTableList {
 public:
  using TPelwinTableList::TPelwinTableList;
  TKelTable* SiteSetTable();

 private:
  TvxComponentPtr<TKelTable> siteSet_;
};

// The colours and sizes of the program's window backgrounds (nothing reads
// them).
class TTextureObject {
 public:
  std::vector<uint8_t> Bitmap;
  int32_t Color1 = 8388608, Color2 = 8388608, Color3 = 8421376, Value4 = 200, Value5 = 128;
};
TTextureObject& TextureObject();

// ---- add-on sets ------------------------------------------------------------------------------
class TBaseDodatkySetItem : public TNamedSubjectItem {
 public:
  TBaseDodatkySetItem() { TBaseDodatkySetItem::Clear(); }
  int32_t Type = 0, Id = 0, Value = 0, Cpcc = 0, Cc = 0;
  bool Flag = true;
  std::vector<std::string> Strings;

  void Clear() override;
  void Assign(const TBaseSomeItem& source) override;
  void ReadFrom(TDataSet* dataSet) override;
  void WriteTo(TDataSet* dataSet) override;
  virtual void SetType(int32_t value) { Type = value; }
  // "%d_%s" with OrderValue and FormatIndexKey(Key1, Key2, "").
  virtual std::string KeyText() const;
  // FormatValueByType(text, Type).
  virtual bool FormatValue(const std::string& text, std::string& out) const;
};

class TAddSetItem : public TBaseDodatkySetItem {
 public:
  void ReadFrom(TDataSet* dataSet) override;
  void WriteTo(TDataSet* dataSet) override;
  // Id - 40 for an Id from 41 to 999, else 0.
  int32_t OrderValue() const override { return Id >= 41 && Id <= 999 ? Id - 40 : 0; }
};

class TBaseDodatkySetList : public TNamedSubjectList {
 public:
  std::unique_ptr<TBaseSomeItem> CreateItem() override { return std::make_unique<TBaseDodatkySetItem>(); }
};

class TAddSetList : public TBaseDodatkySetList {
 public:
  std::unique_ptr<TBaseSomeItem> CreateItem() override { return std::make_unique<TAddSetItem>(); }
  // By OrderValue, then by name without regard to case.
  void Sort();
};

// ---- the extension-module profile -------------------------------------------------------------
class TExtProfil : public TKelBaseDBProfil {
 public:
  TExtProfil();
  int32_t Value = 0;
  std::unique_ptr<TOldPelwinTableList> Counters;
  std::string Text;
  int32_t ModuleVersion = -1;
  std::string CountersName;
  std::string Code1 = "CZ", Code2 = "CZK", Code3 = "CZ";
  int32_t Settings[8] = {};

  void SetEngine(TDBEngine* engine) override;
  virtual void ExtStep1() {}
  virtual void ExtStep2() {}
  virtual bool ExtCheck1() { return true; }
  virtual bool ExtCheck2() { return true; }
  virtual void ExtStep3() {}
  // New counters when SITESET was read, an engine is bound and CountersName
  // is set (nothing sets it here).
  bool CreateCounters();
  // FormatVersion(ModuleVersion div 100, ModuleVersion mod 100).
  std::string VersionText() const;
};

class TExtProfilList : public TKelBaseDBProfilList {
 public:
  using TKelBaseDBProfilList::TKelBaseDBProfilList;
  std::unique_ptr<TKelBaseProfil> CreateItem() override { return std::make_unique<TExtProfil>(); }
};
