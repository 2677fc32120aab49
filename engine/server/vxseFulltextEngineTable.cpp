// Full-text table engines: what all cursors of a table with a "Fulltext" descriptor share.
#include "vxseFulltextEngineTable.h"

#include <bit>
#include <cstring>
#include <exception>

#include "vxllScratch.h"
#include "vxseFulltextTokenPostings.h"
#include "vxsrBytes.h"

namespace {

constexpr int32_t kKeyViolation = 9729;

// `line` tells which check refused (the message names it).
[[noreturn]] void RaiseBitArrayAt(int line) {
  throw EvxSimpleBitArrayStorageHandlerTableEngineException::CreateCodeFmt(
      kKeyViolation, "Key violation: inconsistent bit array (check %d)", line);
}

}  // namespace

int32_t TvxCountStream::Write(const void* buffer, int32_t count) {
  if (count == 4) {
    count_ = vxsr::GetU32(static_cast<const uint8_t*>(buffer));
    written_ = true;
  }
  return count < 0 ? 0 : count;
}

int32_t TvxCurrentByteStream::Write(const void* buffer, int32_t count) {
  if (count > 0) {
    byte_ = static_cast<const uint8_t*>(buffer)[count - 1];
    written_ = true;
  }
  return count < 0 ? 0 : count;
}

// ---- simple handler -------------------------------------------------------------------------

uint32_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhLength(TvxBaseTransaction* transaction, uint64_t blob) {
  uint32_t length = 0;
  if (blobs_->BlobGetLength(transaction, blob, length) != 0) RaiseBitArrayAt(__LINE__);
  return length;
}

uint8_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhReadByte(TvxBaseTransaction* transaction, uint64_t blob,
                                                                uint32_t offset) {
  TvxCurrentByteStream s;
  if (blobs_->BlobRead(transaction, blob, offset, 1, &s) != 0 || !s.HasValue()) RaiseBitArrayAt(__LINE__);  // B4
  return s.GetByte();
}

uint32_t TvxSimpleBitArrayStorageHandlerTableEngine::sbhReadCount(TvxBaseTransaction* transaction, uint64_t blob) {
  TvxCountStream s;
  if (blobs_->BlobRead(transaction, blob, 0, 4, &s) != 0 || !s.HasValue()) RaiseBitArrayAt(__LINE__);  // B4
  return s.GetCount();
}

void TvxSimpleBitArrayStorageHandlerTableEngine::sbhWrite(TvxBaseTransaction* transaction, uint64_t blob,
                                                          uint32_t offset, uint32_t count, const void* data) {
  if (blobs_->BlobWrite(transaction, blob, offset, count, data) != 0) RaiseBitArrayAt(__LINE__);
}

void TvxSimpleBitArrayStorageHandlerTableEngine::SetBit(TvxBaseTransaction* transaction, uint32_t bit,
                                                        uint64_t blob) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArrayAt(__LINE__);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint32_t length = sbhLength(transaction, blob);
  if (length < vxBitArrayHeaderSize) RaiseBitArrayAt(__LINE__);  // no count: not a bit array
  uint8_t old = 0;
  bool grow = false;
  if (at < length) {
    old = sbhReadByte(transaction, blob, at);
    if (old & mask) RaiseBitArrayAt(__LINE__);  // B2: checked before anything is written
  } else {
    grow = true;
  }
  // B2: the count is read (and checked) before the BLOB is touched.
  const uint32_t count = sbhReadCount(transaction, blob);
  if (count == UINT32_MAX) RaiseBitArrayAt(__LINE__);
  if (grow) {
    // The zero bytes between the old end and the bit's byte, and that byte,
    // go in one write: the same bytes as writing the gap and then the byte.
    const uint32_t tail = at - length + 1;
    TvxScratch<uint8_t, 64> bytes(tail, true);
    bytes.Data()[tail - 1] = mask;
    sbhWrite(transaction, blob, length, tail, bytes.Data());
  } else {
    const uint8_t now = static_cast<uint8_t>(old | mask);
    sbhWrite(transaction, blob, at, 1, &now);
  }
  uint8_t c[4];
  vxsr::PutU32(c, count + 1);  // B1
  sbhWrite(transaction, blob, 0, 4, c);
}

bool TvxSimpleBitArrayStorageHandlerTableEngine::ClearBit(TvxBaseTransaction* transaction, uint32_t bit,
                                                          uint64_t blob) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArrayAt(__LINE__);
  const uint32_t at = vxBitArrayHeaderSize + bit / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  const uint32_t length = sbhLength(transaction, blob);
  if (at >= length) RaiseBitArrayAt(__LINE__);  // B2: a bit beyond the BLOB
  const uint32_t count = sbhReadCount(transaction, blob);
  if (count == 0) RaiseBitArrayAt(__LINE__);  // B1 broken in storage: refuse rather than wrap
  const uint8_t old = sbhReadByte(transaction, blob, at);
  // B2: a clear bit is refused also when it would have emptied the array, so
  // that a record never removes a bit some other record owns.
  if (!(old & mask)) RaiseBitArrayAt(__LINE__);
  if (count == 1) {
    // B1: the last bit goes with its BLOB.
    if (blobs_->BlobDelete(transaction, blob) != 0) RaiseBitArrayAt(__LINE__);
    return true;
  }
  uint8_t c[4];
  vxsr::PutU32(c, count - 1);
  sbhWrite(transaction, blob, 0, 4, c);
  const uint8_t now = static_cast<uint8_t>(old & ~mask);
  sbhWrite(transaction, blob, at, 1, &now);
  return false;
}

uint64_t TvxSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(TvxBaseTransaction* transaction,
                                                                    uint32_t bit) {
  if (bit >= vxBitArraySegmentSize) RaiseBitArrayAt(__LINE__);
  uint64_t blob = 0;
  if (blobs_->BlobCreate(transaction, blob) != 0) RaiseBitArrayAt(__LINE__);
  try {
    // The count 1, the zero bytes before the bit's byte and that byte, in
    // one write (the same bytes as writing them one after the other).
    const uint32_t size = vxBitArrayHeaderSize + bit / 8 + 1;
    TvxScratch<uint8_t, 64> bytes(size, true);
    vxsr::PutU32(bytes.Data(), 1);
    bytes.Data()[size - 1] = static_cast<uint8_t>(1u << (bit % 8));
    sbhWrite(transaction, blob, 0, size, bytes.Data());
  } catch (...) {
    blobs_->BlobDelete(transaction, blob);  // B3
    throw;
  }
  return blob;
}

namespace {

// Keeps every byte written to it.
class TBytesStream final : public TvxStream {
 public:
  explicit TBytesStream(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    const auto* b = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), b, b + count);
    return count;
  }
  int32_t Seek(int32_t, int) override { return 0; }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

void TvxSimpleBitArrayStorageHandlerTableEngine::ReadBitArray(TvxBaseTransaction* transaction, uint64_t blob,
                                                              std::vector<uint8_t>& bytes) {
  const uint32_t length = sbhLength(transaction, blob);
  bytes.clear();
  bytes.reserve(length);
  TBytesStream s(bytes);
  if (length > 0 && blobs_->BlobRead(transaction, blob, 0, length, &s) != 0) RaiseBitArrayAt(__LINE__);
  if (bytes.size() != length) RaiseBitArrayAt(__LINE__);  // B4
}

void TvxSimpleBitArrayStorageHandlerTableEngine::WriteBitArray(TvxBaseTransaction* transaction, uint64_t blob,
                                                               uint32_t offset, uint32_t count, const uint8_t* data) {
  if (count > 0) sbhWrite(transaction, blob, offset, count, data);
}

uint64_t TvxSimpleBitArrayStorageHandlerTableEngine::CreateBitArrayFrom(TvxBaseTransaction* transaction,
                                                                        const std::vector<uint8_t>& bytes) {
  if (bytes.size() <= vxBitArrayHeaderSize || bytes.size() > vxBitArrayHeaderSize + vxBitArraySegmentSize / 8)
    RaiseBitArrayAt(__LINE__);
  uint64_t blob = 0;
  if (blobs_->BlobCreate(transaction, blob) != 0) RaiseBitArrayAt(__LINE__);
  try {
    sbhWrite(transaction, blob, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
  } catch (...) {
    blobs_->BlobDelete(transaction, blob);  // B3
    throw;
  }
  return blob;
}

void TvxSimpleBitArrayStorageHandlerTableEngine::DeleteBitArray(TvxBaseTransaction* transaction, uint64_t blob) {
  if (blobs_->BlobDelete(transaction, blob) != 0) RaiseBitArrayAt(__LINE__);
}

// ---- reading a stored array -------------------------------------------------------------------

std::vector<uint32_t> vxReadBitArrayBlob(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kMax = vxBitArrayHeaderSize + vxBitArraySegmentSize / 8;
  if (!data || size < vxBitArrayHeaderSize + 1 || size > kMax) RaiseBitArrayAt(__LINE__);
  const uint32_t count = vxsr::GetU32(data);
  if (count == 0 || count > vxBitArraySegmentSize) RaiseBitArrayAt(__LINE__);
  std::vector<uint32_t> bits;
  bits.reserve(count);
  for (std::size_t i = vxBitArrayHeaderSize; i < size; ++i) {
    uint8_t b = data[i];
    while (b) {
      const int k = std::countr_zero(b);
      if (bits.size() == count) RaiseBitArrayAt(__LINE__);  // more bits than counted
      bits.push_back(static_cast<uint32_t>((i - vxBitArrayHeaderSize) * 8 + static_cast<std::size_t>(k)));
      b = static_cast<uint8_t>(b & (b - 1));
    }
  }
  if (bits.size() != count) RaiseBitArrayAt(__LINE__);
  return bits;
}

// ==== the BLOB storage as codes ================================================================

int32_t TvxFulltextBlobEngineAccess::BlobCreate(TvxBaseTransaction* transaction, uint64_t& blobNumber) {
  try {
    engine_->BlobCreate(transaction, blobNumber);
    return 0;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

int32_t TvxFulltextBlobEngineAccess::BlobGetLength(TvxBaseTransaction* transaction, uint64_t blobNumber,
                                                   uint32_t& length) {
  try {
    int32_t n = 0;
    const int32_t r = engine_->BlobGetLength(transaction, n, nullptr, nullptr, blobNumber);
    length = r == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
    return r;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

int32_t TvxFulltextBlobEngineAccess::BlobRead(TvxBaseTransaction* transaction, uint64_t blobNumber,
                                              uint32_t position, uint32_t count, TvxStream* stream) {
  if (!stream || count > 0x7FFFFFFFu) return vxec::InvalidParameter;
  try {
    return engine_->BlobRead(transaction, position, *stream, nullptr, nullptr, static_cast<int32_t>(count),
                             blobNumber);
  } catch (...) {
    return vxConvertCurrentException();
  }
}

int32_t TvxFulltextBlobEngineAccess::BlobWrite(TvxBaseTransaction* transaction, uint64_t blobNumber,
                                               uint32_t position, uint32_t count, const void* data) {
  if (count > 0x7FFFFFFFu) return vxec::InvalidParameter;
  try {
    engine_->BlobWrite(transaction, position, data, static_cast<int32_t>(count), blobNumber);
    return 0;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

int32_t TvxFulltextBlobEngineAccess::BlobDelete(TvxBaseTransaction* transaction, uint64_t blobNumber) {
  try {
    engine_->BlobDelete(transaction, blobNumber);
    return 0;
  } catch (...) {
    return vxConvertCurrentException();
  }
}

// ==== the table engine tree =======================================================================

namespace {

// The engine of a descriptor's class in family F ("Descriptor" becomes
// "TableEngine"); an unknown class raises Exc 15503 with the family's word.
template <class F, class Exc, class P>
F* CreateTableEngine(const char* word, P* parent, TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor) {
  const std::string name = vxReplaceTextNoCase(descriptor->ClassName(), "Descriptor", "TableEngine");
  const auto* entry = TvxBaseRegisterableEngine::FindEngineClass<F>(name);
  if (!entry) vxRaiseUnknownEngine<Exc>(word, name);
  return entry->Create(parent, transaction, descriptor);
}

// A hub of class H from family F: another class is a cast error.
template <class H, class F, class Exc, class P>
H* CreateHub(const char* word, P* parent, TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor) {
  std::unique_ptr<F> engine(CreateTableEngine<F, Exc>(word, parent, transaction, descriptor));
  auto* hub = dynamic_cast<H*>(engine.get());
  if (!hub) throw Exc::CreateCodeMsg(vxec::InvalidParameter, "Invalid class typecast");
  engine.release();
  return hub;
}

}  // namespace

TvxBaseBitArrayStorageHandlerTableEngine* TvxBaseBitArrayStorageHandlerTableEngine::CreateFor(
    TvxBitArrayTokenIndexTableEngine* parent, TvxBaseTransaction* transaction, TvxDictionaryItem* descriptor) {
  return CreateTableEngine<TvxBaseBitArrayStorageHandlerTableEngine,
                           EvxBaseBitArrayStorageHandlerTableEngineException>("BitArrayStorageHandler", parent,
                                                                              transaction, descriptor);
}

TvxSimpleBitArrayStorageHandlerTableEngine::TvxSimpleBitArrayStorageHandlerTableEngine(
    TvxBitArrayTokenIndexTableEngine* parent, TvxBaseTransaction*, TvxDictionaryItem* descriptor)
    : TvxBaseBitArrayStorageHandlerTableEngine(descriptor),
      blobs_(parent->GetParent()->GetParent()->GetBlobAccess()) {
  if (!blobs_)
    throw EvxSimpleBitArrayStorageHandlerTableEngineException::CreateCodeMsg(
        10004, "The full-text descriptor has no BLOB storage for bit arrays");
}

TvxFulltextTableEngine::TvxFulltextTableEngine(TvxDictionaryItem* descriptor, TvxBaseTransaction* transaction,
                                               TvxBaseIndicesEngine* mainIndices, const TvxBlockAccessArray& accesses)
    : TvxBaseFulltextTableEngine(descriptor, transaction, mainIndices, accesses),
      descriptor_(dynamic_cast<TvxFulltextDescriptor*>(descriptor)),
      accesses_(accesses),
      main_(mainIndices) {
  if (!descriptor_) throw EvxFulltextTableEngineException::CreateCodeMsg(vxec::InvalidParameter, "Invalid class typecast");
  if (TvxTokenIndicesDescriptor* indices = descriptor_->GetIndicesDescriptor())
    indices_.reset(TvxBaseIndicesEngine::GetEngineClass<TvxBaseIndicesEngine>(indices->GetIndexEngine())
                       ->Create(indices, false, transaction, nullptr, accesses_));
  if (TvxBaseBlobDescriptor* blob = descriptor_->GetBlobDescriptor()) {
    blob_.reset(TvxBaseBlobEngine::FromDescriptor(blob, transaction, accesses_));
    blobAccess_ = std::make_unique<TvxFulltextBlobEngineAccess>(blob_.get());
  }
  CreateIndexEngines(transaction);
}

TvxFulltextTableEngine::~TvxFulltextTableEngine() {
  indexEngines_.clear();
  indices_.reset();
  blobAccess_.reset();
  blob_.reset();
}

void TvxFulltextTableEngine::TransactionEnded(TvxBaseTransaction* transaction) {
  if (blob_) blob_->TransactionEnded(transaction);
}

void TvxFulltextTableEngine::CreateIndexEngines(TvxBaseTransaction* transaction) {
  for (int i = 0; i < descriptor_->FulltextIndexCount(); ++i)
    indexEngines_.emplace_back(TvxFulltextIndexTableEngine::CreateFor(this, transaction, descriptor_->GetFulltextIndex(i)));
}

TvxFulltextIndexTableEngine::TvxFulltextIndexTableEngine(TvxFulltextTableEngine* parent,
                                                         TvxBaseTransaction* transaction,
                                                         TvxDictionaryItem* descriptor)
    : parent_(parent), descriptor_(static_cast<TvxFulltextIndexDescriptor*>(descriptor)) {
  extractors_.reset(CreateHub<TvxTokenExtractorHubTableEngine, TvxBaseTokenExtractorTableEngine,
                              EvxBaseTokenExtractorTableEngineException>("TokenExtractor", this, transaction,
                                                                         descriptor_->GetTokenExtractorHub()));
  filters_.reset(TvxBaseTokenFilterTableEngine::CreateHub(this, transaction, descriptor_->GetTokenFilterHub()));
  tokenIndices_.reset(CreateHub<TvxTokenIndexHubTableEngine, TvxBaseTokenIndexTableEngine,
                                EvxBaseTokenIndexTableEngineException>("TokenIndex", this, transaction,
                                                                       descriptor_->GetTokenIndexHub()));
}

TvxFulltextIndexTableEngine::~TvxFulltextIndexTableEngine() {
  tokenIndices_.reset();
  filters_.reset();
  extractors_.reset();
}

TvxFulltextIndexTableEngine* TvxFulltextIndexTableEngine::CreateFor(TvxFulltextTableEngine* parent,
                                                                    TvxBaseTransaction* transaction,
                                                                    TvxDictionaryItem* descriptor) {
  return CreateTableEngine<TvxFulltextIndexTableEngine, EvxFulltextIndexTableEngineException>(
      "FulltextIndex", parent, transaction, descriptor);
}

TvxBaseTokenFilterTableEngine* TvxBaseTokenFilterTableEngine::CreateFor(TvxFulltextIndexTableEngine* parent,
                                                                        TvxBaseTransaction* transaction,
                                                                        TvxDictionaryItem* descriptor) {
  return CreateTableEngine<TvxBaseTokenFilterTableEngine, EvxBaseTokenFilterTableEngineException>(
      "TokenFilter", parent, transaction, descriptor);
}

TvxTokenFilterHubTableEngine* TvxBaseTokenFilterTableEngine::CreateHub(TvxFulltextIndexTableEngine* parent,
                                                                       TvxBaseTransaction* transaction,
                                                                       TvxDictionaryItem* descriptor) {
  return ::CreateHub<TvxTokenFilterHubTableEngine, TvxBaseTokenFilterTableEngine,
                     EvxBaseTokenFilterTableEngineException>("TokenFilter", parent, transaction, descriptor);
}

TvxTokenFilterHubTableEngine::TvxTokenFilterHubTableEngine(TvxFulltextIndexTableEngine* parent,
                                                           TvxBaseTransaction* transaction,
                                                           TvxDictionaryItem* descriptor)
    : TvxBaseTokenFilterTableEngine(parent, transaction, descriptor) {
  CreateFilters(transaction);
}

void TvxTokenFilterHubTableEngine::CreateFilters(TvxBaseTransaction* transaction) {
  auto* hub = static_cast<TvxTokenFilterHubDescriptor*>(GetDescriptor());
  for (int i = 0; i < hub->TokenFilterCount(); ++i) {
    TvxBaseTokenFilterTableEngine* member = CreateFor(GetParent(), transaction, hub->Items(i));
    member->SetHub(this);
    members_.Add(member);
  }
}

TvxBaseTokenExtractorTableEngine::TvxBaseTokenExtractorTableEngine(TvxFulltextIndexTableEngine* parent,
                                                                   TvxBaseTransaction* transaction,
                                                                   TvxDictionaryItem* descriptor)
    : TvxBaseTokenSourceTableEngine(parent), descriptor_(static_cast<TvxBaseTokenExtractorDescriptor*>(descriptor)) {
  TvxTokenFilterHubDescriptor* hub = descriptor_->GetTokenFilterHub();
  if (hub && hub->TokenFilterCount() > 0)
    filters_.reset(TvxBaseTokenFilterTableEngine::CreateHub(parent, transaction, hub));
}

TvxBaseTokenExtractorTableEngine::~TvxBaseTokenExtractorTableEngine() = default;

TvxBaseTokenExtractorTableEngine* TvxBaseTokenExtractorTableEngine::CreateFor(TvxFulltextIndexTableEngine* parent,
                                                                              TvxBaseTransaction* transaction,
                                                                              TvxDictionaryItem* descriptor) {
  return CreateTableEngine<TvxBaseTokenExtractorTableEngine, EvxBaseTokenExtractorTableEngineException>(
      "TokenExtractor", parent, transaction, descriptor);
}

TvxTokenExtractorHubTableEngine::TvxTokenExtractorHubTableEngine(TvxFulltextIndexTableEngine* parent,
                                                                 TvxBaseTransaction* transaction,
                                                                 TvxDictionaryItem* descriptor)
    : TvxBaseTokenExtractorTableEngine(parent, transaction, descriptor) {
  CreateExtractors(transaction);
}

void TvxTokenExtractorHubTableEngine::CreateExtractors(TvxBaseTransaction* transaction) {
  auto* hub = static_cast<TvxTokenExtractorHubDescriptor*>(GetDescriptor());
  for (int i = 0; i < hub->Count(); ++i) {
    TvxBaseTokenExtractorTableEngine* member = CreateFor(GetParent(), transaction, hub->Items(i));
    member->SetHub(this);
    members_.Add(member);
  }
}

TvxBaseTokenIndexTableEngine::TvxBaseTokenIndexTableEngine(TvxFulltextIndexTableEngine* parent,
                                                           TvxBaseTransaction* transaction,
                                                           TvxDictionaryItem* descriptor)
    : parent_(parent), descriptor_(static_cast<TvxBaseTokenIndexDescriptor*>(descriptor)) {
  TvxTokenFilterHubDescriptor* hub = descriptor_->GetTokenFilterHub();
  if (hub && hub->TokenFilterCount() > 0)
    filters_.reset(TvxBaseTokenFilterTableEngine::CreateHub(parent, transaction, hub));
}

TvxBaseTokenIndexTableEngine::~TvxBaseTokenIndexTableEngine() = default;

TvxBaseTokenIndexTableEngine* TvxBaseTokenIndexTableEngine::CreateFor(TvxFulltextIndexTableEngine* parent,
                                                                      TvxBaseTransaction* transaction,
                                                                      TvxDictionaryItem* descriptor) {
  return CreateTableEngine<TvxBaseTokenIndexTableEngine, EvxBaseTokenIndexTableEngineException>(
      "TokenIndex", parent, transaction, descriptor);
}

TvxTokenIndexHubTableEngine::TvxTokenIndexHubTableEngine(TvxFulltextIndexTableEngine* parent,
                                                         TvxBaseTransaction* transaction,
                                                         TvxDictionaryItem* descriptor)
    : TvxBaseTokenIndexTableEngine(parent, transaction, descriptor) {
  CreateIndices(transaction);
}

void TvxTokenIndexHubTableEngine::CreateIndices(TvxBaseTransaction* transaction) {
  auto* hub = static_cast<TvxTokenIndexHubDescriptor*>(GetDescriptor());
  for (int i = 0; i < hub->Count(); ++i) {
    TvxBaseTokenIndexTableEngine* member = CreateFor(GetParent(), transaction, hub->Items(i));
    member->SetHub(this);
    members_.Add(member);
  }
}

TvxBitArrayTokenIndexTableEngine::TvxBitArrayTokenIndexTableEngine(TvxFulltextIndexTableEngine* parent,
                                                                   TvxBaseTransaction* transaction,
                                                                   TvxDictionaryItem* descriptor)
    : TvxBaseTokenIndexTableEngine(parent, transaction, descriptor) {
  auto* d = static_cast<TvxBitArrayTokenIndexDescriptor*>(descriptor);
  if (TvxBaseBitArrayStorageHandlerDescriptor* h = d->GetStorageHandler())
    handler_.reset(TvxBaseBitArrayStorageHandlerTableEngine::CreateFor(this, transaction, h));
  TvxBaseIndicesEngine* indices = parent->GetParent()->GetIndicesEngine();
  if (!indices) return;
  TvxBaseIndicesDescriptor* storage = indices->GetDescriptor();
  auto find = [&](TvxIndexDescriptor* index) -> TvxBaseIndexEngine* {
    if (!index) return nullptr;
    for (int i = 0; i < storage->Count() && i < indices->IndexCount(); ++i)
      if (storage->GetIndex(i) == index) return indices->Index(i);
    return nullptr;
  };
  forward_ = find(d->GetMainIndex());
  reverse_ = find(d->GetReverseIndex());
  // The handler is not part of the stored dictionary: a table read back
  // from its file has storage indices but no handler descriptor. Its arrays
  // are kept by the simple handler, as the dictionary's check would make
  // it, rather than silently not at all.
  if (!handler_ && (forward_ || reverse_))
    handler_ = std::make_unique<TvxSimpleBitArrayStorageHandlerTableEngine>(this, transaction, nullptr);
  if (handler_ && (forward_ || reverse_) && vxBitArrayPostingsEnabled)
    postings_ = std::make_unique<TvxBitArrayPostings>(forward_, reverse_, handler_.get(), d->GetSegmentIndex());
}

TvxBitArrayTokenIndexTableEngine::~TvxBitArrayTokenIndexTableEngine() = default;

TvxBaseIndexEngine* TvxMainIndexTokenIndexTableEngine::GetMainIndex() const {
  TvxBaseIndicesEngine* main = GetParent()->GetParent()->GetMainIndicesEngine();
  const int32_t n = static_cast<TvxMainIndexTokenIndexDescriptor*>(GetDescriptor())->GetMainIndexNumber();
  return main && n >= 0 && n < main->IndexCount() ? main->Index(n) : nullptr;
}

// ==== registration ==================================================================================

void vxseFulltextEngineTableStartup() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxFulltextTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxFulltextIndexTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxTokenExtractorHubTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxFieldTokenExtractorTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxTokenFilterHubTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxWideCharSeparatorTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCategorySeparatorTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxLowercaseLocaleMappingTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxUppercaseLocaleMappingTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCustomLocaleMappingTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxPreComposeFoldStringTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxDecomposeFoldStringTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxCustomFoldStringTokenFilterTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxTokenIndexHubTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxSimpleBitArrayStorageHandlerTableEngine>(
      [](TvxBitArrayTokenIndexTableEngine* parent, TvxBaseTransaction* transaction,
         TvxDictionaryItem* descriptor) -> TvxBaseBitArrayStorageHandlerTableEngine* {
        return new TvxSimpleBitArrayStorageHandlerTableEngine(parent, transaction, descriptor);
      });
  TvxBaseRegisterableEngine::RegisterEngine<TvxBitArrayTokenIndexTableEngine>();
  TvxBaseRegisterableEngine::RegisterEngine<TvxMainIndexTokenIndexTableEngine>();
}

void vxseFulltextEngineTableShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxFulltextTableEngine>();
  TvxFulltextIndexTableEngine::Registry().reset();
  TvxBaseTokenExtractorTableEngine::Registry().reset();
  TvxBaseTokenFilterTableEngine::Registry().reset();
  TvxBaseTokenIndexTableEngine::Registry().reset();
  TvxBaseBitArrayStorageHandlerTableEngine::Registry().reset();
}
