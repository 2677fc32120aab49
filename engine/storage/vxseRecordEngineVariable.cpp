// The variable record engine "Variable".
#include "vxseRecordEngineVariable.h"

#include <algorithm>
#include <cstring>

#include "vxsdFilterEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"
#include "vxsrTimeoutHandling.h"

using vxsr::GetU32;
using vxsr::GetU64;
using vxsr::PutU32;
using vxsr::PutU64;

namespace {

constexpr int kCount = 0, kFirst = 4, kLast = 8, kFirstMap = 12, kSectionSize = 24;
constexpr int kBlockNext = 16, kBlockPrior = 20;
constexpr uint16_t kMinItem = 10, kForwarderSize = 9;

struct THeld {
  TvxReleaseHandle Handle;
  ~THeld() { Handle.Release(); }
};

bool Active(TvxBaseFilterEngine* f) { return f && f->GetActive(); }

TvxHeapRecordDescriptor* HeapRecordOf(TvxBaseRecordDescriptor* d, const char* text) {
  if (!d || !d->InheritsFrom(TvxHeapRecordDescriptor::ClassInfo()))
    throw EvxVariableRecordEngineException::CreateCodeMsg(10004, text);
  return static_cast<TvxHeapRecordDescriptor*>(d);
}

TvxDataDictionary* DictionaryOf(TvxDictionaryItem* item) {
  return item ? static_cast<TvxDataDictionary*>(item->GetAncestor(TvxDataDictionary::ClassInfo())) : nullptr;
}

[[noreturn]] void TooLarge() {
  throw EvxVariableRecordEngineException::CreateCodeMsg(vxec::RecordTooLarge, "Maximum record size has been exceeded");
}

}  // namespace

// ---- header handler -------------------------------------------------------------

TvxVariableRecordHeapHeaderHandler::TvxVariableRecordHeapHeaderHandler(TvxVariableRecordEngine* owner)
    : owner_(owner) {}

uint32_t TvxVariableRecordHeapHeaderHandler::GetFirstMapBlock(TvxBaseFileHeaderAccess& header) {
  return GetU32(header.GetHeader() + owner_->section_ + kFirstMap);
}

void TvxVariableRecordHeapHeaderHandler::SetFirstMapBlock(TvxBaseFileHeaderAccess& header, uint32_t block) {
  PutU32(header.GetHeader() + owner_->section_ + kFirstMap, block);
}

void TvxVariableRecordHeapHeaderHandler::DataBlockAdded(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header,
                                                        uint32_t block) {
  uint8_t* h = header.GetHeader() + owner_->section_;
  TvxBaseHeapEngine* heap = GetHeapEngine();
  THeld self;
  uint8_t* image = heap->GetDataBlock(t, block, self.Handle, true);
  const uint32_t last = GetU32(h + kLast);
  PutU32(image + kBlockNext, 0);
  PutU32(image + kBlockPrior, last);
  if (last) {
    THeld prior;
    uint8_t* p = heap->GetDataBlock(t, last, prior.Handle, true);
    PutU32(p + kBlockNext, block);
  } else {
    PutU32(h + kFirst, block);
  }
  PutU32(h + kLast, block);
}

void TvxVariableRecordHeapHeaderHandler::DataBlockRemoved(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header,
                                                          uint32_t block) {
  uint8_t* h = header.GetHeader() + owner_->section_;
  TvxBaseHeapEngine* heap = GetHeapEngine();
  uint32_t next, prior;
  {
    THeld self;
    const uint8_t* image = heap->GetDataBlock(t, block, self.Handle, false);
    next = GetU32(image + kBlockNext);
    prior = GetU32(image + kBlockPrior);
  }
  if (prior) {
    THeld held;
    PutU32(heap->GetDataBlock(t, prior, held.Handle, true) + kBlockNext, next);
  } else {
    PutU32(h + kFirst, next);
  }
  if (next) {
    THeld held;
    PutU32(heap->GetDataBlock(t, next, held.Handle, true) + kBlockPrior, prior);
  } else {
    PutU32(h + kLast, prior);
  }
}

// ---- engine ---------------------------------------------------------------------

TvxVariableRecordEngine::TvxVariableRecordEngine(TvxBaseRecordDescriptor* descriptor, TvxBaseTransaction* transaction,
                                                 const TvxBlockAccessArray& accesses)
    : TvxBaseRecordEngine(descriptor, transaction, accesses) {
  TvxHeapRecordDescriptor* d = HeapRecordOf(descriptor, "TvxHeapRecordDescriptor is required");
  // V1
  if (access_->baGetUsableSize() < recordLength_ + 41) TooLarge();
  const bool create = transaction != nullptr;
  {
    auto header = access_->baOpenHeader(transaction, create);
    section_ = static_cast<uint16_t>(header->FindOrAddSection(descriptor->GetSectionName(), kSectionSize, false, create));
  }
  heap_.reset(TvxBaseHeapEngine::FromDescriptor(d->GetHeapDescriptor(), access_, CreateHeaderHandler()));
  if (!heap_) throw EvxVariableRecordEngineException::CreateCodeMsg(10004, "A HeapDescriptor is required");
  compression_.reset(TvxBaseRecordCompressionEngine::FromDescriptor(d->GetRecordCompressionDescriptor()));
  ownerID_ = heap_->GetOwnerID();
  const size_t room = std::max<size_t>(recordLength_, 9) + 16;
  compressed_.assign(room, 0);
  item_.assign(room + 1, 0);
}

TvxVariableRecordEngine::~TvxVariableRecordEngine() = default;

void TvxVariableRecordEngine::CheckDescriptor(TvxBaseRecordDescriptor* descriptor) {
  TvxHeapRecordDescriptor* d = HeapRecordOf(descriptor, "Record descriptor must be a TvxHeapRecordDescriptor is required");
  if (!d->GetHeapDescriptor()) throw EvxVariableRecordEngineException::CreateCodeMsg(10004, "A HeapDescriptor is required");
  TvxBaseHeapEngine::CheckHeapDescriptor(d->GetHeapDescriptor());
  auto* table = static_cast<TvxBaseTableDescriptor*>(descriptor->GetAncestor(TvxBaseTableDescriptor::ClassInfo()));
  TvxDataDictionary* dictionary = DictionaryOf(descriptor);
  if (!table || !dictionary) return;
  const int32_t R = table->GetFieldsDescriptor()->GetRecordLength();
  uint8_t found = 5;
  for (uint8_t code = 0; code <= 4; ++code)
    if (dictionary->BlockSizeFromCode(code) >= R + 41) {  // V1
      found = code;
      break;
    }
  if (found > 4) TooLarge();
  TvxFilesDescriptor* files = dictionary->GetFilesDescriptor();
  const int32_t n = descriptor->GetFileNumber();
  if (files && n >= 0 && n < files->Count())
    if (TvxFileDescriptor* file = files->GetFile(n); file && file->GetBlockSize() < found) file->SetBlockSize(found);
}

void TvxVariableRecordEngine::vrInvalidRef() const {
  throw EvxVariableRecordEngineException::CreateCodeMsg(vxec::InvalidRecordRef, "Record reference number is invalid");
}

void TvxVariableRecordEngine::vrCorrupt() const {
  throw EvxVariableRecordEngineException::CreateCodeFmt(vxec::CorruptBlock, "Corrupt record item in %s",
                                                        access_->baGetFileName().c_str());
}

uint16_t TvxVariableRecordEngine::vrEncode(const uint8_t* record) {
  uint16_t L = compression_->Compress(record, compressed_.data());
  if (L > compressed_.size()) vrCorrupt();
  if (L > 0) {
    uint8_t flags = 0;
    if (L < 9) {
      flags = kPadded;
      std::memset(compressed_.data() + L, 0, 9u - L);
      compressed_[8] = static_cast<uint8_t>(9 - L);
      L = 9;
    }
    item_[0] = flags;
    std::memcpy(item_.data() + 1, compressed_.data(), L);
    return static_cast<uint16_t>(L + 1);
  }
  item_[0] = kUncompressed;
  std::memcpy(item_.data() + 1, record, recordLength_);
  if (recordLength_ < 9) {
    item_[0] |= kPadded;
    std::memset(item_.data() + 1 + recordLength_, 0, 9u - recordLength_);
    return kMinItem;
  }
  return static_cast<uint16_t>(recordLength_ + 1);
}

void TvxVariableRecordEngine::vrDecode(const uint8_t* item, uint16_t length, uint8_t* buffer) {
  // V3
  if (length < kMinItem || (item[0] & kForwarder)) vrCorrupt();
  if (item[0] & kUncompressed) {
    const uint32_t want = 1u + std::max<uint32_t>(recordLength_, 9);
    if (length != want) vrCorrupt();
    std::memcpy(buffer, item + 1, recordLength_);
    return;
  }
  uint32_t D = length - 1u;
  if (item[0] & kPadded) {
    const uint8_t pad = item[length - 1];
    if (length != kMinItem || pad < 1 || pad > 8) vrCorrupt();
    D -= pad;
  }
  compression_->Decompress(item + 1, D, buffer);
}

uint64_t TvxVariableRecordEngine::vrForwardTarget(const uint8_t* item, uint16_t length) {
  if (length < kForwarderSize) vrCorrupt();
  const uint64_t target = GetU64(item + 1);
  if (target == 0) vrCorrupt();
  return target;
}

void TvxVariableRecordEngine::vrDecodeHead(TvxBaseTransaction* t, const uint8_t* item, uint16_t length,
                                           uint8_t* buffer, uint64_t* bodyRef) {
  if (!(item[0] & kForwarder)) {
    if (buffer) vrDecode(item, length, buffer);
    return;
  }
  const uint64_t target = vrForwardTarget(item, length);
  if (bodyRef) *bodyRef = target;
  THeld held;
  uint8_t* image;
  uint16_t len;
  const uint8_t* body = heap_->HeapGet(t, false, held.Handle, image, len, static_cast<int32_t>(target),
                                       static_cast<uint32_t>(target >> 32));
  // V2: one hop, to a moved body.
  if (len < 1 || !(body[0] & kMoved) || (body[0] & kForwarder)) vrInvalidRef();
  if (buffer) vrDecode(body, len, buffer);
}

void TvxVariableRecordEngine::vrFreeBody(TvxBaseTransaction* t, uint64_t ref) {
  THeld held;
  uint8_t* image;
  uint16_t len;
  const uint8_t* body =
      heap_->HeapGet(t, true, held.Handle, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
  if (len < 1 || !(body[0] & kMoved) || (body[0] & kForwarder)) vrInvalidRef();
  heap_->GetBlockHeap()->FreeSegment(image, static_cast<int32_t>(ref));
}

void TvxVariableRecordEngine::vrAddCount(TvxBaseTransaction* t, int32_t delta) {
  auto header = access_->baOpenHeader(t, true);
  uint8_t* h = header->GetHeader() + section_;
  const uint32_t count = GetU32(h + kCount);
  if (delta > 0 && count == UINT32_MAX)
    throw EvxVariableRecordEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");  // V4
  if (delta < 0 && count == 0) vrCorrupt();
  PutU32(h + kCount, count + static_cast<uint32_t>(delta));
}

void TvxVariableRecordEngine::RecordInsert(TvxBaseTransaction* t, uint64_t& ref, const uint8_t* record) {
  {
    auto header = access_->baOpenHeader(t, false);
    if (GetU32(header->GetHeader() + section_ + kCount) == UINT32_MAX)
      throw EvxVariableRecordEngineException::CreateCodeMsg(vxec::TableFull, "Table is full.");  // V4
  }
  const uint16_t length = vrEncode(record);
  const uint8_t* part = item_.data();
  ref = heap_->HeapInsert(t, &part, 0, &length);
  if (ref == 0) TooLarge();  // V1
  vrAddCount(t, 1);
}

void TvxVariableRecordEngine::RecordGet(TvxBaseTransaction* t, uint8_t* buffer, uint64_t ref) {
  THeld held;
  uint8_t* image;
  uint16_t len;
  const uint8_t* item =
      heap_->HeapGet(t, false, held.Handle, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
  if (len < 1 || (item[0] & kMoved)) vrInvalidRef();  // V2
  vrDecodeHead(t, item, len, buffer);
}

void TvxVariableRecordEngine::RecordDelete(TvxBaseTransaction* t, uint64_t ref) {
  THeld held;
  uint8_t* image;
  uint16_t len;
  const uint8_t* item =
      heap_->HeapGet(t, true, held.Handle, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
  if (len < 1 || (item[0] & kMoved)) vrInvalidRef();  // V2
  if (item[0] & kForwarder) vrFreeBody(t, vrForwardTarget(item, len));
  heap_->GetBlockHeap()->FreeSegment(image, static_cast<int32_t>(ref));
  vrAddCount(t, -1);
}

void TvxVariableRecordEngine::RecordModify(TvxBaseTransaction* t, const uint8_t* record, uint8_t* oldRecord,
                                           uint64_t ref) {
  const int32_t segment = static_cast<int32_t>(ref);
  THeld held;
  uint8_t* image;
  uint16_t len;
  const uint8_t* item = heap_->HeapGet(t, true, held.Handle, image, len, segment, static_cast<uint32_t>(ref >> 32));
  if (len < 1 || (item[0] & kMoved)) vrInvalidRef();  // V2
  if (item[0] & kForwarder) {
    const uint64_t body = vrForwardTarget(item, len);
    if (oldRecord) vrDecodeHead(t, item, len, oldRecord);
    vrFreeBody(t, body);
  } else if (oldRecord) {
    vrDecode(item, len, oldRecord);
  }
  const uint16_t length = vrEncode(record);
  TvxBaseBlockHeapEngine* blocks = heap_->GetBlockHeap();
  if (uint8_t* data = blocks->ResizeSegment(image, length, segment)) {
    std::memcpy(data, item_.data(), length);
    return;
  }
  item_[0] |= kMoved;
  const uint8_t* part = item_.data();
  const uint64_t moved = heap_->HeapInsert(t, &part, 0, &length);
  if (moved == 0) TooLarge();  // V1
  uint8_t* data = blocks->ResizeSegment(image, kForwarderSize, segment);
  if (!data) vrCorrupt();
  data[0] = kForwarder;
  PutU64(data + 1, moved);
}

void TvxVariableRecordEngine::GetRecordCount(TvxBaseTransaction* t, uint32_t& count) {
  auto header = access_->baOpenHeader(t, false);
  count = GetU32(header->GetHeader() + section_ + kCount);
}

template <class F>
bool TvxVariableRecordEngine::vrWalk(TvxBaseTransaction* t, bool forward, uint64_t current, F&& visit) {
  uint32_t block, limit;
  int32_t segment;
  {
    auto header = access_->baOpenHeader(t, false);
    limit = header->GetUsedBlocks();
    if (current == 0) {
      block = GetU32(header->GetHeader() + section_ + (forward ? kFirst : kLast));
      segment = forward ? 0 : INT32_MAX;
    } else {
      block = static_cast<uint32_t>(current >> 32);
      segment = static_cast<int32_t>(current);
    }
  }
  TvxBaseBlockHeapEngine* blocks = heap_->GetBlockHeap();
  uint32_t counter = 0;
  for (uint32_t steps = 0; block != 0; ++steps) {
    if (steps > limit) vrCorrupt();  // V5
    THeld held;
    uint8_t* image = heap_->GetDataBlock(t, block, held.Handle, false);
    uint16_t len = 0;
    while (const uint8_t* item = forward ? blocks->NextSegment(image, segment, len)
                                         : blocks->PriorSegment(image, segment, len)) {
      if (++counter % 1000 == 2) vxCheckTimeout();
      if (len < 1 || (item[0] & kMoved)) continue;
      if (visit(static_cast<uint64_t>(block) << 32 | static_cast<uint32_t>(segment), item, len)) return true;
    }
    block = GetU32(image + (forward ? kBlockNext : kBlockPrior));
    segment = forward ? 0 : INT32_MAX;
    vxCheckTimeout();
  }
  return false;
}

void TvxVariableRecordEngine::RecordGetNext(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer, uint64_t current) {
  ref = 0;
  vrWalk(t, true, current, [&](uint64_t r, const uint8_t* item, uint16_t len) {
    vrDecodeHead(t, item, len, buffer);
    ref = r;
    return true;
  });
}

void TvxVariableRecordEngine::RecordGetPrior(TvxBaseTransaction* t, uint64_t& ref, uint8_t* buffer,
                                             uint64_t current) {
  ref = 0;
  vrWalk(t, false, current, [&](uint64_t r, const uint8_t* item, uint16_t len) {
    vrDecodeHead(t, item, len, buffer);
    ref = r;
    return true;
  });
}

namespace {

void ScanWith(TvxBaseTransaction* t, TvxVariableRecordEngine& e, bool forward, uint64_t& ref,
              TvxBaseFilterEngine* filter, intptr_t user, TvxRecordScanCallback callback, void* data,
              uint8_t** recordVar, const std::function<bool(TvxBaseTransaction*, bool, std::function<bool(uint64_t, uint8_t*)>)>& walk) {
  (void)e;
  (void)t;
  ref = 0;
  const bool copy = recordVar && *recordVar;
  uint64_t stopped = 0;
  walk(t, forward, [&](uint64_t r, uint8_t* record) {
    if (!(!Active(filter) || filter->MatchRecord(record))) return false;
    const uint8_t* given = record;
    if (recordVar) {
      if (copy) {
        std::memcpy(*recordVar, record, e.GetRecordLength());
        given = *recordVar;
      } else {
        *recordVar = record;
      }
    }
    if (callback(data, user, given, static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)) == 1) {
      stopped = r;
      return true;
    }
    return false;
  });
  ref = stopped;
}

}  // namespace

void TvxVariableRecordEngine::ScanForward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter,
                                          intptr_t user, TvxRecordScanCallback callback, void* data,
                                          uint8_t** recordVar) {
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  ScanWith(t, *this, true, ref, filter, user, callback, data, recordVar,
           [&](TvxBaseTransaction* tt, bool fw, std::function<bool(uint64_t, uint8_t*)> f) {
             return vrWalk(tt, fw, 0, [&](uint64_t r, const uint8_t* item, uint16_t len) {
               vrDecodeHead(tt, item, len, buffer.data());
               return f(r, buffer.data());
             });
           });
}

void TvxVariableRecordEngine::ScanBackward(TvxBaseTransaction* t, uint64_t& ref, TvxBaseFilterEngine* filter,
                                           intptr_t user, TvxRecordScanCallback callback, void* data,
                                           uint8_t** recordVar) {
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  ScanWith(t, *this, false, ref, filter, user, callback, data, recordVar,
           [&](TvxBaseTransaction* tt, bool fw, std::function<bool(uint64_t, uint8_t*)> f) {
             return vrWalk(tt, fw, 0, [&](uint64_t r, const uint8_t* item, uint16_t len) {
               vrDecodeHead(tt, item, len, buffer.data());
               return f(r, buffer.data());
             });
           });
}

int32_t TvxVariableRecordEngine::RecNoGet(TvxBaseTransaction* t, TvxBaseFilterEngine* filter, bool fromEnd,
                                          uint32_t& position, uint64_t ref) {
  position = 0;
  int32_t result = vxec::RecordAtEnd;
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  const bool active = Active(filter);
  vrWalk(t, !fromEnd, 0, [&](uint64_t r, const uint8_t* item, uint16_t len) {
    bool passes = true;
    if (active) {
      vrDecodeHead(t, item, len, buffer.data());
      passes = filter->MatchRecord(buffer.data());
    }
    if (passes) ++position;
    if (r == ref) {
      result = passes ? 0 : vxec::RecordNoCurrent;
      return true;
    }
    return false;
  });
  return result;
}

int32_t TvxVariableRecordEngine::RecNoSet(TvxBaseTransaction* t, uint32_t position, bool fromEnd,
                                          TvxBaseFilterEngine* filter, uint64_t& ref) {
  ref = 0;
  if (position == 0) return vxec::RecordAtEnd;
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  const bool active = Active(filter);
  uint32_t seen = 0;
  const bool found = vrWalk(t, !fromEnd, 0, [&](uint64_t r, const uint8_t* item, uint16_t len) {
    if (active) {
      vrDecodeHead(t, item, len, buffer.data());
      if (!filter->MatchRecord(buffer.data())) return false;
    }
    if (++seen == position) {
      ref = r;
      return true;
    }
    return false;
  });
  return found ? 0 : vxec::RecordAtEnd;
}

uint8_t TvxVariableRecordEngine::ScanBlock(const uint8_t* image, uint32_t block, intptr_t user,
                                           TvxRecordScanCallback callback, void* data, uint8_t** recordVar) {
  if (std::memcmp(image, TvxBaseHeapEngine::DataBlockSignature(), 4) != 0 || GetU32(image + 4) != block) return 0;
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  const bool copy = recordVar && *recordVar;
  uint8_t* img = const_cast<uint8_t*>(image);
  int32_t segment = 0;
  uint16_t len = 0;
  uint8_t answer = 0;
  while (const uint8_t* item = heap_->GetBlockHeap()->NextSegment(img, segment, len)) {
    if (len < 2) break;
    if (item[0] & kForwarder) continue;
    vrDecode(item, len, buffer.data());
    const uint8_t* given = buffer.data();
    if (recordVar) {
      if (copy) {
        std::memcpy(*recordVar, buffer.data(), recordLength_);
        given = *recordVar;
      } else {
        *recordVar = buffer.data();
      }
    }
    answer = callback(data, user, given, 0, 0);
    if (answer == 1) break;
  }
  if (recordVar && !copy) *recordVar = nullptr;  // the buffer goes with the call
  return answer;
}

uint8_t TvxVariableRecordEngine::RecordProcess(TvxBaseTransaction* t, uint8_t** recordVar,
                                               TvxBaseFilterEngine* filter, intptr_t user,
                                               TvxRecordScanCallback callback, void* data, uint64_t ref) {
  std::vector<uint8_t> buffer(std::max<size_t>(recordLength_, 1));
  uint64_t holder = ref;
  {
    THeld held;
    uint8_t* image;
    uint16_t len;
    const uint8_t* item =
        heap_->HeapGet(t, false, held.Handle, image, len, static_cast<int32_t>(ref), static_cast<uint32_t>(ref >> 32));
    if (len < 1 || (item[0] & kMoved)) vrInvalidRef();
    vrDecodeHead(t, item, len, buffer.data(), &holder);
  }
  if (!(!Active(filter) || filter->MatchRecord(buffer.data()))) return 0;
  if (recordVar) *recordVar = buffer.data();
  const uint8_t answer =
      callback(data, user, buffer.data(), static_cast<uint32_t>(holder), static_cast<uint32_t>(holder >> 32));
  if (recordVar) *recordVar = nullptr;
  return answer;
}

void TvxVariableRecordEngine::Iterate(TvxBaseTransaction*, TvxRecordIterateCallback, void*) {
  throw EvxVariableRecordEngineException::CreateCodeMsg(vxec::CapabilityNotSupported, "Capability not supported.");
}

void TvxVariableRecordEngine::TransactionEnded(TvxBaseTransaction* t) { heap_->TransactionEnded(t); }

void vxseRecordEngineVariableInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseRecordEngine>(
      TvxBaseRecordEngine::TClass::Of<TvxVariableRecordEngine>(), "Variable");
}

void vxseRecordEngineVariableFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseRecordEngine>(
      TvxBaseRecordEngine::TClass::Of<TvxVariableRecordEngine>());
}
