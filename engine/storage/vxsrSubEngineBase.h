// Storage sub-engines: the common base, the per-kind registries of
// implementation classes and the global list of kinds.
//
// A table file is organised by pluggable sub-engines (streams, auto-
// increment, BLOBs, block heaps, heaps, records, indices, index, record
// compression). Every storage descriptor of the dictionary names its engine
// ("vx1xDefault" unless created otherwise); the class is found by that name
// in the registry of the descriptor's kind.
//
// C++ mapping: a kind base class K declares
//   using TClass = TvxSubEngineClass<K, Descriptor, further Create arguments>;
//   static std::unique_ptr<TvxSubEngineRegistry<K>>& ClassRegistry();
//   static const TvxSubEngineKind& Kind();   (kind word, class, CheckDictionary)
//   static void CheckDescriptor(Descriptor*);  (class-level, empty in the base)
//   using TKindException = Evx...;            (the kind's exception class)
// An implementation class D derived from K provides a constructor
// D(Descriptor*, further arguments...) (the virtual constructor `Create`) and
// may hide CheckDescriptor with its own; TClass::Of<D>() is its class record.
//
// Invariants:
//  S1. A kind registry holds each engine name once (compared without regard
//      to case); a second registration raises the string list's duplicate
//      error and changes nothing. It exists only while it holds a class.
//  S2. Registries and the global kind list are written only by unit start-up
//      and shut-down (one thread); afterwards they are only read, unlocked.
//  S3. A lookup never creates a registry; an unknown name raises 15503 with
//      the kind's exception class and the kind word, both on creation and on
//      the dictionary check.
//  S4. Every block a sub-engine allocates carries its owner identifier, and
//      every block it reads is checked against it (by the header format).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxllObjects.h"
#include "vxllRegistries.h"
#include "vxsdDataDictionary.h"
#include "vxsrBufferManager.h"

VX_DECLARE_EXCEPTION(EvxBaseSubEngineException, EvxServerException);
VX_DECLARE_EXCEPTION(EvxStreamEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseAutoIncEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseBlobEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseBlockHeapEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseHeapEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseRecordEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseIndicesEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseIndexEngineException, EvxBaseSubEngineException);
VX_DECLARE_EXCEPTION(EvxBaseRecordCompressionEngineException, EvxBaseSubEngineException);

class TvxBlockAccess;
// The block accesses of a table's files, indexed by file number (not owned).
using TvxBlockAccessArray = std::vector<TvxBlockAccess*>;

// Class record of a kind base, as the global kind list holds it.
struct TvxSubEngineKind {
  const char* Word;                 // the kind word of messages ("stream", "Record", ...)
  const TvxClassInfo* Class;        // the kind base class
  // Checks the part of a table definition that belongs to the kind.
  void (*CheckDictionary)(TvxBaseTableDescriptor* table);
};

// Class record of an implementation class of kind TEngine: the class, its
// virtual constructor and its class-level CheckDescriptor.
template <class TEngine, class TDescriptor, class... TArgs>
struct TvxSubEngineClass {
  const TvxClassInfo* Info;
  TEngine* (*Create)(TDescriptor*, TArgs...);
  void (*CheckDescriptor)(TDescriptor*);

  const char* Name() const { return Info->Name; }
  template <class D>
  static const TvxSubEngineClass* Of() {
    static const TvxSubEngineClass cls{&D::ClassInfo(), &Make<D>, &D::CheckDescriptor};
    return &cls;
  }

 private:
  template <class D>
  static TEngine* Make(TDescriptor* descriptor, TArgs... args) {
    return new D(descriptor, args...);
  }
};

// The registry of a kind: engine names to class records.
template <class K>
using TvxSubEngineRegistry = TvxClassRegistry<const typename K::TClass*>;

// Base of every storage sub-engine.
class TvxBaseSubEngine : public TvxObject {
  VX_CLASS_INFO(TvxBaseSubEngine, TvxObject)
 public:
  // `ownerID`: the identifier of the descriptor the engine was made from (0 without one).
  explicit TvxBaseSubEngine(uint32_t ownerID) : ownerID_(ownerID) {}
  TvxBaseSubEngine(const TvxBaseSubEngine&) = delete;
  TvxBaseSubEngine& operator=(const TvxBaseSubEngine&) = delete;

  uint32_t GetOwnerID() const { return ownerID_; }

  // The base's class-level check: nothing.
  static void CheckDictionary(TvxBaseTableDescriptor*) {}

  // ---- registries (class-level; K selects the kind) ----
  // Adds `name` -> `cls` to K's registry, creating it first (S1).
  template <class K>
  static void RegisterEngineClass(const typename K::TClass* cls, std::string_view name) {
    auto& reg = K::ClassRegistry();
    const bool created = !reg;
    if (created) reg = std::make_unique<TvxSubEngineRegistry<K>>();
    try {
      reg->Add(name, cls->Info, cls);
    } catch (...) {
      if (created) reg.reset();
      throw;
    }
  }
  // Removes every entry of `cls` (last first); frees an emptied registry.
  template <class K>
  static void UnregisterEngineClass(const typename K::TClass* cls) {
    auto& reg = K::ClassRegistry();
    if (!reg) return;
    reg->RemoveClass(cls->Info);
    if (reg->Count() == 0) reg.reset();
  }
  // The class registered under `name` (cut to 255 characters), or null.
  template <class K>
  static const typename K::TClass* FindEngineClass(std::string_view name) {
    const auto& reg = K::ClassRegistry();
    if (!reg) return nullptr;
    const auto* entry = reg->Find(name.substr(0, 255));
    return entry ? entry->Create : nullptr;
  }
  // FindEngineClass, or 15503 "Unknown %s engine: \"%s\"" with K's exception (S3).
  template <class K>
  static const typename K::TClass* GetEngineClass(std::string_view name) {
    const auto* cls = FindEngineClass<K>(name);
    if (!cls) vxRaiseUnknownEngine<typename K::TKindException>(K::Kind().Word, name.substr(0, 255));
    return cls;
  }
  // Looks the descriptor's engine up in K and runs its CheckDescriptor;
  // nothing without a descriptor.
  template <class K, class TDescriptor>
  static void CheckEngineDescriptor(TDescriptor* descriptor, std::string_view engineName) {
    if (!descriptor) return;
    GetEngineClass<K>(engineName)->CheckDescriptor(descriptor);
  }

  // ---- the global kind list ----
  static void RegisterEngineKind(const TvxSubEngineKind* kind);
  static void UnregisterEngineKind(const TvxSubEngineKind* kind);
  // The kinds in registration order (empty when none).
  static std::vector<const TvxSubEngineKind*> EngineKinds();
  // Runs every kind's CheckDictionary on `table`, then on every nested
  // table, depth first, in their order.
  static void CheckAllEngines(TvxBaseTableDescriptor* table);

 protected:
  uint32_t ownerID_;
};

// Declares, inside kind base K, the kind's registry variable and class record.
#define VX_SUB_ENGINE_KIND(K)                                           \
 public:                                                               \
  static std::unique_ptr<TvxSubEngineRegistry<K>>& ClassRegistry();    \
  static const TvxSubEngineKind& Kind();                               \
                                                                       \
 private:
// Defines them (in the kind base's source), with the kind word.
#define VX_SUB_ENGINE_KIND_IMPL(K, word)                                                   \
  std::unique_ptr<TvxSubEngineRegistry<K>>& K::ClassRegistry() {                           \
    static std::unique_ptr<TvxSubEngineRegistry<K>> registry;                              \
    return registry;                                                                       \
  }                                                                                        \
  const TvxSubEngineKind& K::Kind() {                                                      \
    static const TvxSubEngineKind kind{word, &K::ClassInfo(), &K::CheckDictionary};        \
    return kind;                                                                           \
  }

// Unit start-up and shut-down (the shut-down frees the global kind list).
void vxsrSubEngineBaseInit();
void vxsrSubEngineBaseFini();
