// Kind base of the auto-increment engines ("autoinc" kind): the last value
// handed out for a table's auto-increment field.
#pragma once
#include <cstdint>

#include "vxsrSubEngineBase.h"

class TvxBaseAutoIncEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseAutoIncEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseAutoIncEngine, TvxBaseAutoIncDescriptor, TvxBaseTransaction*,
                                   const TvxBlockAccessArray&>;
  using TKindException = EvxBaseAutoIncEngineException;
  static std::unique_ptr<TvxSubEngineRegistry<TvxBaseAutoIncEngine>>& ClassRegistry();
  static const TvxSubEngineKind& Kind();

  // `Create`: the block access of the descriptor's file number (9986 when
  // the array has none).
  TvxBaseAutoIncEngine(TvxBaseAutoIncDescriptor* descriptor, TvxBaseTransaction* transaction,
                       const TvxBlockAccessArray& accesses);

  // The auto-increment descriptor of the table.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseAutoIncDescriptor*) {}
  // Null without an auto-increment descriptor; the caller owns the engine.
  static TvxBaseAutoIncEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                              const TvxBlockAccessArray& accesses);
  static TvxBaseAutoIncEngine* FromDescriptor(TvxBaseAutoIncDescriptor* descriptor, TvxBaseTransaction* transaction,
                                              const TvxBlockAccessArray& accesses);

  // Adds the step to the stored value, stores and answers it.
  virtual uint32_t NextValue(TvxBaseTransaction* transaction) = 0;
  virtual uint32_t GetValue(TvxBaseTransaction* transaction) = 0;
  // Stores `value` as the last value handed out.
  virtual void SetValue(TvxBaseTransaction* transaction, uint32_t value) = 0;

  TvxBlockAccess* GetBlockAccess() const { return access_; }

 protected:
  TvxBlockAccess* access_;  // not owned
};

void vxsrAutoIncEngineBaseInit();
void vxsrAutoIncEngineBaseFini();
