// Default values: the engines that compute a field's default value, and the
// handler that applies the defaults of one record layout at one place.
//
// A field descriptor may carry a default-value descriptor (what the field
// gets on insert and/or modify, whether it overwrites a value that is there,
// and where it applies: at the server, bit 0, and/or at the client, bit 1).
// Each descriptor class has an engine class of the same name with
// "Descriptor" replaced by "Engine", registered in this family. The local
// engine's cursors build a handler for the server (place 0), the client
// datasets one for the client (place 1).
//
// Invariants:
// 1. A handler holds engines only for fields whose default applies at its
//    place; no such field, no handler.
// 2. Applying a list: the defaults without overwrite reach only null
//    fields, then those with overwrite reach every field; after each
//    engine's answer the field's null flag is the opposite of the answer
//    (a null field is zeroed).
// 3. An engine never writes beyond its field's length.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllRegistries.h"
#include "vxsdDataDictionary.h"

VX_DECLARE_EXCEPTION(EvxBaseDefaultValueEngineException, EvxBaseRegisterableEngineException);

// Root of the default-value engines; computes one field's default.
class TvxBaseDefaultValueEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseDefaultValueEngine, TvxBaseRegisterableEngine)
  // The family's virtual constructor: (descriptor, cursor or null).
  VX_REGISTRY_FAMILY(TvxDefaultValueEngineFactory)

 public:
  // Neither the descriptor nor the cursor is owned; the descriptor must
  // belong to a field.
  TvxBaseDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor, TvxAbstractCursor* cursor);
  TvxBaseDefaultValueEngine(const TvxBaseDefaultValueEngine&) = delete;
  TvxBaseDefaultValueEngine& operator=(const TvxBaseDefaultValueEngine&) = delete;

  // A new engine for the descriptor (the caller owns it). The class is the
  // one kept on the descriptor, else looked up by name and kept there;
  // none: 15503 "Unknown DefaultValue engine: "<name>"".
  static TvxBaseDefaultValueEngine* CreateFor(TvxBaseDefaultValueDescriptor* descriptor, TvxAbstractCursor* cursor);

  // Writes the default into the field's bytes at `fieldData` (the field's
  // length); true when a value was written.
  virtual bool GetDefault(void* fieldData) = 0;

  TvxBaseDefaultValueDescriptor* GetDescriptor() const { return descriptor_; }
  TvxFieldDescriptor* GetFieldDescriptor() const { return field_; }

 protected:
  TvxBaseDefaultValueDescriptor* descriptor_;
  TvxFieldDescriptor* field_;
};

// The descriptor's value, in the field's stored form (a value kept for
// other field settings is converted once, at creation; one that does not
// convert writes nothing).
class TvxConstDefaultValueEngine : public TvxBaseDefaultValueEngine {
  VX_CLASS_INFO(TvxConstDefaultValueEngine, TvxBaseDefaultValueEngine)
 public:
  TvxConstDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor, TvxAbstractCursor* cursor);
  bool GetDefault(void* fieldData) override;

 private:
  TvxByteArray value_;
  bool valid_ = false;
};

// The current date (vxtDate: day number, 1 = 0001-01-01), time (vxtTime:
// milliseconds since midnight) or both (vxtDateTime: milliseconds since the
// start of the day count, as a double); other types: nothing, answered true.
// "Now" is TvxStateComponent::vxNowHook.
class TvxCurrentDateTimeDefaultValueEngine : public TvxBaseDefaultValueEngine {
  VX_CLASS_INFO(TvxCurrentDateTimeDefaultValueEngine, TvxBaseDefaultValueEngine)
 public:
  using TvxBaseDefaultValueEngine::TvxBaseDefaultValueEngine;
  bool GetDefault(void* fieldData) override;
};

// The user name of the cursor's session (empty without a cursor), converted
// once at creation into the field's type and length; a name that does not
// convert fails the creation.
class TvxCurrentUserDefaultValueEngine : public TvxBaseDefaultValueEngine {
  VX_CLASS_INFO(TvxCurrentUserDefaultValueEngine, TvxBaseDefaultValueEngine)
 public:
  TvxCurrentUserDefaultValueEngine(TvxBaseDefaultValueDescriptor* descriptor, TvxAbstractCursor* cursor);
  bool GetDefault(void* fieldData) override;

 private:
  TvxByteArray value_;
};

// A new GUID (vxos::CoCreateGuid); false (nothing written) when the
// generator fails.
class TvxAutoGuidDefaultValueEngine : public TvxBaseDefaultValueEngine {
  VX_CLASS_INFO(TvxAutoGuidDefaultValueEngine, TvxBaseDefaultValueEngine)
 public:
  using TvxBaseDefaultValueEngine::TvxBaseDefaultValueEngine;
  bool GetDefault(void* fieldData) override;
};

// Zero bytes over the field's length: an empty, non-null value.
class TvxEmptyDefaultValueEngine : public TvxBaseDefaultValueEngine {
  VX_CLASS_INFO(TvxEmptyDefaultValueEngine, TvxBaseDefaultValueEngine)
 public:
  using TvxBaseDefaultValueEngine::TvxBaseDefaultValueEngine;
  bool GetDefault(void* fieldData) override;
};

// Places of vxCreateDefaultValueHandler and vxCreateValidationsHandler.
constexpr int32_t vxPlaceServer = 0;
constexpr int32_t vxPlaceClient = 1;

// True when the apply-at set holds `place` (places above 7 never match).
inline bool vxAppliesAt(TvxApplyAt set, int32_t place) {
  return place >= 0 && place <= 7 && ((set >> place) & 1u) != 0;
}

// The default-value engines of one record layout for one place.
class TvxDefaultValueHandler : public TvxObject {
  VX_CLASS_INFO(TvxDefaultValueHandler, TvxObject)
 public:
  // `fields` is not owned and must outlive the handler.
  explicit TvxDefaultValueHandler(TvxFieldsDescriptor* fields);
  ~TvxDefaultValueHandler() override;
  TvxDefaultValueHandler(const TvxDefaultValueHandler&) = delete;
  TvxDefaultValueHandler& operator=(const TvxDefaultValueHandler&) = delete;

  // The insert (modify) lists applied to `record` (see invariant 2).
  void ApplyInsertDefaults(void* record);
  void ApplyModifyDefaults(void* record);
  // The field's engine, if any, applied to `record` whatever the field
  // holds; answers its result (false without engine).
  bool ApplyFieldDefault(void* record, int32_t fieldIndex);

  // The engine of a field (nullptr when none) and the number of engines.
  TvxBaseDefaultValueEngine* GetEngine(int32_t fieldIndex) const;
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }

  // Takes `engine` over for field `fieldIndex` (construction).
  void dvhAdd(TvxBaseDefaultValueEngine* engine, int32_t fieldIndex);

 private:
  struct TItem {
    TvxBaseDefaultValueEngine* Engine;
    int32_t Field;
  };
  void dvhApply(const std::vector<TItem>& list, void* record, bool overwrite);
  bool dvhApplyOne(const TItem& item, void* record);

  TvxFieldsDescriptor* fields_;
  std::vector<std::unique_ptr<TvxBaseDefaultValueEngine>> engines_;
  std::vector<TItem> insert_, insertOverwrite_, modify_, modifyOverwrite_;
  std::vector<TvxBaseDefaultValueEngine*> perField_;
};

// The handler for `place` (vxPlaceServer or vxPlaceClient) over `fields`,
// with `cursor` (or nullptr) given to the engines; nullptr when no field has
// a default that applies there.
std::unique_ptr<TvxDefaultValueHandler> vxCreateDefaultValueHandler(TvxFieldsDescriptor* fields, int32_t place,
                                                                    TvxAbstractCursor* cursor);

// Unit start-up registers the five engine classes; shut-down unregisters
// them (which frees the family registry).
void vxsdDefaultValueEngineStartup();
void vxsdDefaultValueEngineShutdown();
