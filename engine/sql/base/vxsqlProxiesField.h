// Field proxies: access to one field of a table proxy's record as a value.
// Column references of expressions read and write table data through them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllObjects.h"
#include "vxllVariant.h"
#include "vxsqlNodeMemory.h"

class TvxSqlTableProxy;
class TvxSqlContext;
class TvxLocaleDescriptor;

class TvxSqlFieldProxy : public TvxObject {
  VX_CLASS_INFO(TvxSqlFieldProxy, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // owner: the table proxy whose record holds the value (not owned).
  // fieldType: AutoInc and RecRev are handled as Word32; realType as defined.
  TvxSqlFieldProxy(TvxSqlTableProxy* owner, int32_t fieldNumber, uint8_t realType, int32_t units, int32_t decimals,
                   TvxLocaleDescriptor* locale);
  ~TvxSqlFieldProxy() override = default;
  TvxSqlFieldProxy(const TvxSqlFieldProxy&) = delete;
  TvxSqlFieldProxy& operator=(const TvxSqlFieldProxy&) = delete;

  virtual std::string sfpGetName() = 0;
  virtual std::string sfpGetDescription() { return {}; }
  virtual bool IsNull() = 0;
  virtual int32_t sfpGetUnits() { return units_; }
  virtual int32_t sfpGetLength() { return units_; }
  // Characters shown: 8 per unit for text types, 320 for a GUID, else 4 per unit.
  virtual int32_t sfpGetDisplayWidth();
  virtual int32_t sfpGetDecimals() { return decimals_; }
  // The value (group context or nil).
  virtual void GetValue(TvxSqlContext* context, TvxVariant& value) = 0;
  virtual void SetNull() = 0;

  TvxSqlTableProxy* GetOwner() const { return owner_; }
  int32_t GetFieldNumber() const { return fieldNumber_; }
  uint8_t sfpGetFieldType() const { return fieldType_; }
  uint8_t sfpGetRealType() const { return realType_; }
  TvxLocaleDescriptor* sfpGetLocale() const { return locale_; }
  // The locale descriptor's locale, 2048 (the system default) without one.
  uint32_t sfpGetLocaleID() const;
  bool sfpIsBlob() const { return blob_; }

  bool Merged = false;
  TvxSqlFieldProxy* PartnerField = nullptr;

 private:
  TvxSqlTableProxy* owner_;
  int32_t fieldNumber_;
  uint8_t fieldType_;
  uint8_t realType_;
  int32_t units_;
  int32_t decimals_;
  TvxLocaleDescriptor* locale_;
  bool blob_;
};

// The field proxies of one table proxy (owned), in field order.
class TvxSQLFieldList {
 public:
  explicit TvxSQLFieldList(TvxSqlTableProxy* owner) : owner_(owner) {}
  void Add(std::unique_ptr<TvxSqlFieldProxy> field) { items_.push_back(std::move(field)); }
  void Clear() { items_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TvxSqlFieldProxy* sflGetItem(int32_t index) const { return items_[static_cast<size_t>(index)].get(); }
  // Nil when absent (names compare ignoring case). A stored table's field is
  // found through the table's shared name index first; temporary and system
  // tables, and names the index does not know, are searched in order.
  TvxSqlFieldProxy* FieldByName(const std::string& name) const;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  TvxSqlTableProxy* owner_;
  std::vector<std::unique_ptr<TvxSqlFieldProxy>> items_;
};
