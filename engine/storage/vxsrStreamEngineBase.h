// Kind base of the stream engines ("stream" kind): named byte streams kept
// inside a table file (the data dictionary "DICT" and user streams).
#pragma once
#include <cstdint>
#include <string>

#include "vxllStreams.h"
#include "vxosStringList.h"
#include "vxsrSubEngineBase.h"

class TvxBaseStreamEngine : public TvxBaseSubEngine {
  VX_CLASS_INFO(TvxBaseStreamEngine, TvxBaseSubEngine)
 public:
  using TClass = TvxSubEngineClass<TvxBaseStreamEngine, TvxBaseStreamDescriptor, TvxBaseTransaction*, TvxBlockAccess*>;
  using TKindException = EvxStreamEngineException;
  static std::unique_ptr<TvxSubEngineRegistry<TvxBaseStreamEngine>>& ClassRegistry();
  static const TvxSubEngineKind& Kind();

  // `Create`: owner identifier from the descriptor (0 without one); the
  // block access is the file's (not owned).
  TvxBaseStreamEngine(TvxBaseStreamDescriptor* descriptor, TvxBaseTransaction* transaction, TvxBlockAccess* access);

  // Class-level checks: the stream descriptor of a full data dictionary.
  static void CheckDictionary(TvxBaseTableDescriptor* table);
  static void CheckDescriptor(TvxBaseStreamDescriptor*) {}

  // The engine of the file: its class is the stream engine name recorded in
  // the file's header; `FromDictionary` takes the dictionary's stream
  // descriptor (may be null). The caller owns the engine.
  static TvxBaseStreamEngine* FromDictionary(TvxBaseTableDescriptor* table, TvxBaseTransaction* transaction,
                                             TvxBlockAccess* access);
  static TvxBaseStreamEngine* FromDescriptor(TvxBaseStreamDescriptor* descriptor, TvxBaseTransaction* transaction,
                                             TvxBlockAccess* access);

  // The owner identifier is taken again from the descriptor.
  virtual void DescriptorChanged(TvxBaseStreamDescriptor* descriptor);
  // Frees every block of the chain starting at `first`, that one included.
  virtual void FreeChain(TvxBaseTransaction* transaction, uint32_t first) = 0;
  // Replaces the stream's content by the chain's bytes; position 0.
  virtual void ReadChain(TvxBaseTransaction* transaction, uint32_t first, TvxMemoryStream& stream) = 0;
  // Writes the stream's bytes into a new chain (newChain; `first` receives
  // its first block) or into the chain starting at `first`.
  virtual void WriteChain(TvxBaseTransaction* transaction, uint32_t& first, const char tag[4], bool newChain,
                          TvxCustomMemoryStream& stream) = 0;
  // The user streams in map order, then "DICT" when it exists; answers 0.
  virtual int32_t GetStreamNames(TvxBaseTransaction* transaction, vxos::TStringList& names) = 0;
  // 0, or 8712 when there is no such stream.
  virtual int32_t DeleteStream(TvxBaseTransaction* transaction, const std::string& name) = 0;
  virtual int32_t ReadStream(TvxBaseTransaction* transaction, const std::string& name, TvxMemoryStream& stream) = 0;
  // Creates or replaces the stream; answers 0.
  virtual int32_t WriteStream(TvxBaseTransaction* transaction, const std::string& name,
                              TvxCustomMemoryStream& stream) = 0;

  TvxBlockAccess* GetBlockAccess() const { return access_; }

 protected:
  TvxBlockAccess* access_;  // not owned
};

void vxsrStreamEngineBaseInit();
void vxsrStreamEngineBaseFini();
