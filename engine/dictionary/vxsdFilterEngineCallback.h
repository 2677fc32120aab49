// Callback filters: a function of the client decides, record by record.
//
// The callback gets the client's user data and the record buffer. Callback
// descriptors cannot be streamed (SaveToStream answers 12289): a remote
// cursor evaluates them in the client's process.
#pragma once
#include <cstdint>

#include "vxsdFilterEngineBase.h"

// User data is pointer-sized so that it can carry an object of the client.
using TvxFilterCallback = bool (*)(intptr_t userData, const void* recordBuffer);

class TvxCallbackFilterDescriptor : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxCallbackFilterDescriptor, TvxBaseFilterDescriptor)
 public:
  TvxCallbackFilterDescriptor(intptr_t userData, TvxFilterCallback callback)
      : userData_(userData), callback_(callback) {}

  intptr_t GetUserData() const { return userData_; }
  TvxFilterCallback GetCallback() const { return callback_; }

 private:
  intptr_t userData_;
  TvxFilterCallback callback_;
};

class TvxCallbackFilterEngine : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxCallbackFilterEngine, TvxBaseFilterEngine)
 public:
  // Copies callback and user data from a callback descriptor (none when the
  // descriptor is null or of another kind).
  TvxCallbackFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);

  // A new callback descriptor with the same callback and user data.
  TvxBaseFilterDescriptor* GetDescriptor() override;
  // The callback's answer when active and a callback is set, else true.
  bool MatchRecord(const void* recordBuffer) override;

 private:
  intptr_t userData_ = 0;
  TvxFilterCallback callback_ = nullptr;
};

// Unit start-up and end: registers (unregisters) the descriptor and the
// engine class.
void vxsdFilterEngineCallbackStartup();
void vxsdFilterEngineCallbackShutdown();
