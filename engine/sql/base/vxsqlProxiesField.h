// Field proxies: access to one field of a table proxy's record as a value.
// Column references of expressions read and write table data through them.
#pragma once
#include <cstdint>
#include <string>

#include "vxllObjects.h"
#include "vxllVariant.h"

class TvxSqlTableProxy;
class TvxSqlContext;
class TvxLocaleDescriptor;

class TvxSqlFieldProxy : public TvxObject {
  VX_CLASS_INFO(TvxSqlFieldProxy, TvxObject)
 public:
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
  virtual int32_t sfpGetDisplayWidth() { return 4 * sfpGetLength(); }
  virtual int32_t sfpGetDecimals() { return decimals_; }
  // The value (group context or nil).
  virtual void GetValue(TvxSqlContext* context, TvxVariant& value) = 0;
  virtual void SetNull() = 0;

  TvxSqlTableProxy* GetOwner() const { return owner_; }
  int32_t GetFieldNumber() const { return fieldNumber_; }
  uint8_t sfpGetFieldType() const { return fieldType_; }
  uint8_t sfpGetRealType() const { return realType_; }
  TvxLocaleDescriptor* sfpGetLocale() const { return locale_; }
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
