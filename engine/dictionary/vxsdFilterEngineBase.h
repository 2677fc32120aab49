// Filter engines: a filter descriptor put to work over one fields source.
//
// An engine tests record buffers (MatchRecord) and can be switched on and
// off; it starts inactive. The engine class of a descriptor is found by name:
// the descriptor's class name with every "Descriptor" (any letter case)
// replaced by "Engine", looked up in the filter engine registry.
//
// Cursors keep their filters as a chain: a chain variable holds one engine or
// a hub of engines (vxsdFilterEngineHub). A filter handle is the engine
// object itself; the handle null stands for all filters of the chain.
//
// Invariants:
// 1. An engine holds a counted reference to its fields source for its whole
//    life.
// 2. Remove either answers 10050 and changes nothing, or answers 0 after
//    setting the chain variable and freeing what it took out of the chain
//    (possibly the engine it was called on: do not touch it afterwards).
// 3. Engines belong to one cursor and run on the thread that drives it; they
//    take no lock.
#pragma once
#include <cstdint>

#include "vxllRegistries.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterDescriptorBase.h"

VX_DECLARE_EXCEPTION(EvxBaseFilterEngineException, EvxBaseRegisterableEngineException);

class TvxBaseFilterEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TvxBaseFilterEngine, TvxBaseRegisterableEngine)
  // The family's virtual constructor: (descriptor or null, fields source).
  VX_REGISTRY_FAMILY(TvxBaseFilterEngine* (*)(TvxBaseFilterDescriptor*, IvxFieldsSource*))

 public:
  // Stores the fields source (counted); the descriptor stays with the caller.
  TvxBaseFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);
  ~TvxBaseFilterEngine() override = default;
  TvxBaseFilterEngine(const TvxBaseFilterEngine&) = delete;
  TvxBaseFilterEngine& operator=(const TvxBaseFilterEngine&) = delete;

  // A new engine for `descriptor` over `fieldsSource`; the caller owns it and
  // keeps the descriptor. No engine class: EvxBaseFilterEngineException
  // 15503 "Unknown Filter engine: "<name>"".
  static TvxBaseFilterEngine* CreateFor(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);

  virtual bool GetActive() const { return active_; }
  virtual void SetActive(bool value) { active_ = value; }
  // A new engine of the same filter over `fieldsSource` with this engine's
  // active flag (by way of GetDescriptor and CreateFor).
  virtual TvxBaseFilterEngine* Clone(IvxFieldsSource* fieldsSource);
  // A new descriptor of this filter, owned by the caller.
  virtual TvxBaseFilterDescriptor* GetDescriptor() = 0;
  // True when the record passes the filter.
  virtual bool MatchRecord(const void* recordBuffer) = 0;
  // Takes `handle` out of the chain held in `chain` (see invariant 2). The
  // base: `handle` must be this engine; then chain := null, this engine is
  // freed, 0. Any other handle: 10050.
  virtual int32_t Remove(TvxBaseFilterEngine* handle, TvxBaseFilterEngine*& chain);
  // null or this engine: active := true (false), 0; else 10050.
  virtual int32_t Activate(TvxBaseFilterEngine* handle);
  virtual int32_t Deactivate(TvxBaseFilterEngine* handle);
  // Told before a whole chain is dropped; the base does nothing.
  virtual void Detach() {}
  // True when this engine filters in this process: the active flag.
  virtual bool IsLocalFilter() const { return active_; }
  virtual bool IsServerFilter() const { return !IsLocalFilter(); }

  IvxFieldsSource* GetFieldsSource() const { return fieldsSource_.get(); }

 private:
  TvxIntfPtr<IvxFieldsSource> fieldsSource_;
  bool active_ = false;
};

// Unit start-up and end: the base unit registers nothing; its end frees the
// engine registry should anything be left in it.
void vxsdFilterEngineBaseStartup();
void vxsdFilterEngineBaseShutdown();
