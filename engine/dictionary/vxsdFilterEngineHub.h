// Filter hubs: several filters applied together.
//
// A descriptor hub owns an ordered list of descriptors; an engine hub owns an
// ordered list of member engines and passes a record only when every member
// passes it. Cursors turn their filter chain into a hub when a second filter
// is added. Hubs cannot be streamed (SaveToStream answers 12289).
//
// Invariants:
// 1. A hub owns its members; freeing it frees the remaining members, last
//    first.
// 2. Remove of a hub: the hub itself (all of it) or one direct member (a
//    member of a nested hub is not searched: 10050). A hub left with one
//    member hands that member to the chain variable and frees itself; a hub
//    left empty sets the chain variable to null and frees itself.
// 3. MatchRecord stops at the first member that rejects the record.
#pragma once
#include <cstdint>

#include "vxllLists.h"
#include "vxsdFilterEngineBase.h"

class TvxFilterDescriptorHub : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxFilterDescriptorHub, TvxBaseFilterDescriptor)
 public:
  TvxFilterDescriptorHub() = default;
  // Frees the descriptors, last first.
  ~TvxFilterDescriptorHub() override;

  // Takes `descriptor` over (appends it).
  void Add(TvxBaseFilterDescriptor* descriptor);
  int32_t Count() const { return descriptors_.Count(); }
  TvxBaseFilterDescriptor* Descriptors(int32_t position) const {
    return static_cast<TvxBaseFilterDescriptor*>(descriptors_.GetItem(position));
  }

 private:
  TvxList descriptors_;
};

class TvxFilterEngineHub : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxFilterEngineHub, TvxBaseFilterEngine)
 public:
  // A hub over two existing engines (taken over), over the first engine's
  // fields source.
  TvxFilterEngineHub(TvxBaseFilterEngine* first, TvxBaseFilterEngine* second);
  // The virtual constructor: empty, or with an engine made by CreateFor for
  // each descriptor of a TvxFilterDescriptorHub, in order.
  TvxFilterEngineHub(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);
  // Frees the members, last first.
  ~TvxFilterEngineHub() override;

  // Takes `engine` over (appends it).
  void Add(TvxBaseFilterEngine* engine);
  int32_t Count() const { return engines_.Count(); }
  TvxBaseFilterEngine* Engines(int32_t position) const {
    return static_cast<TvxBaseFilterEngine*>(engines_.GetItem(position));
  }

  // True when some member answers true; false for an empty hub.
  bool GetActive() const override;
  // A new hub over `fieldsSource` holding a clone of every member.
  TvxBaseFilterEngine* Clone(IvxFieldsSource* fieldsSource) override;
  // A new TvxFilterDescriptorHub holding every member's descriptor.
  TvxBaseFilterDescriptor* GetDescriptor() override;
  // False at the first member that rejects; true when all pass or none.
  bool MatchRecord(const void* recordBuffer) override;
  // See invariant 2.
  int32_t Remove(TvxBaseFilterEngine* handle, TvxBaseFilterEngine*& chain) override;
  // Each member in order, keeping its answer (10050 for an empty hub); with
  // a handle, stops at the first member that answers 0.
  int32_t Activate(TvxBaseFilterEngine* handle) override;
  int32_t Deactivate(TvxBaseFilterEngine* handle) override;
  // Tells every member.
  void Detach() override;
  bool IsLocalFilter() const override;
  bool IsServerFilter() const override;

 private:
  void fehFreeMembers();

  TvxList engines_;
};

// Unit start-up and end: registers (unregisters) the descriptor and the
// engine class.
void vxsdFilterEngineHubStartup();
void vxsdFilterEngineHubShutdown();
