// The simple BLOB engine "vx1xSimple".
#include "vxseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

using vxsr::GetU16;
using vxsr::GetU32;
using vxsr::GetU64;
using vxsr::PutU16;
using vxsr::PutU32;
using vxsr::PutU64;

namespace {

struct THeld {
  TvxReleaseHandle Handle;
  ~THeld() { Handle.Release(); }
};

}  // namespace

TvxSimpleBlobEngine::TvxSimpleBlobEngine(TvxBaseBlobDescriptor* descriptor, TvxBaseTransaction* transaction,
                                         const TvxBlockAccessArray& accesses)
    : TvxBaseBlobEngine(descriptor, transaction, accesses),
      capacity_(static_cast<uint32_t>(access_->baGetUsableSize() - kDataStart)) {}

void TvxSimpleBlobEngine::sbCorrupt(uint32_t block) const {
  throw EvxSimpleBlobEngineException::CreateCodeFmt(
      vxec::BlobGeneral, "Block just read from file is not a valid BLOB data block [%s, %d]", bbeFileName(),
      static_cast<int32_t>(block));
}

void TvxSimpleBlobEngine::sbReadOnly(uint64_t number, uint8_t kind) const {
  // B3: a table link is as read-only as a file link.
  throw EvxSimpleBlobEngineException::CreateCodeFmt(
      vxec::BlobReadOnly, kind == kFileLink ? "Cannot write to a file BLOB [%s, (%d)]" : "Cannot write to a table link BLOB [%s, (%d)]",
      bbeFileName(), static_cast<int32_t>(number));
}

uint32_t TvxSimpleBlobEngine::sbFirst(uint64_t number) const {
  if (number == 0 || number > 0xFFFFFFFFu)
    throw EvxSimpleBlobEngineException::CreateCodeFmt(vxec::BlobNumberInvalid,
                                                      "Number is not a valid OrvaneDB BLOB number [%s, (%d)]",
                                                      bbeFileName(), static_cast<int32_t>(number));
  return static_cast<uint32_t>(number);
}

uint32_t TvxSimpleBlobEngine::sbBlockLimit(TvxBaseTransaction* t) {
  auto header = access_->baOpenHeader(t, false);
  return header->GetUsedBlocks();
}

uint8_t* TvxSimpleBlobEngine::sbGet(TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release, bool forWrite) {
  // B2
  if (block == 0)
    throw EvxSimpleBlobEngineException::CreateCodeFmt(vxec::BlobNumberInvalid,
                                                      "Number is not a valid OrvaneDB BLOB number [%s, (%d)]",
                                                      bbeFileName(), 0);
  if (!access_->baIsValidBlock(block, t))
    throw EvxSimpleBlobEngineException::CreateCodeFmt(
        vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        bbeFileName(), static_cast<int32_t>(block));
  uint8_t* image = access_->baGetBlock(t, block, release, forWrite, static_cast<int32_t>(ownerID_));
  if (std::memcmp(image, "VXBH", 4) != 0 || GetU32(image + 4) != block || image[kKind] > kTableLink ||
      GetU16(image + kUsed) > capacity_) {
    release.Release();
    sbCorrupt(block);
  }
  return image;
}

uint8_t* TvxSimpleBlobEngine::sbNew(TvxBaseTransaction* t, TvxBaseFileHeaderAccess& header,
                                    TvxReleaseHandle& release) {
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(ownerID_), release);
  std::memcpy(image, "VXBH", 4);
  image[kKind] = kData;
  PutU32(image + kNext, kNone);
  PutU32(image + kLength, 0);
  PutU16(image + kUsed, 0);
  return image;
}

std::string TvxSimpleBlobEngine::sbFileName(const uint8_t* image) {
  const uint32_t used = GetU16(image + kUsed);
  if (used < 2 || 2u + GetU16(image + kDataStart) > used) sbCorrupt(GetU32(image + 4));
  return std::string(reinterpret_cast<const char*>(image + kDataStart + 2), GetU16(image + kDataStart));
}

std::string TvxSimpleBlobEngine::sbTableName(const uint8_t* image, uint64_t& linked) {
  const uint32_t used = GetU16(image + kUsed);
  const uint32_t n = used >= 4 ? GetU32(image + kDataStart) : 0;
  if (used < 12 || n > used - 12u) sbCorrupt(GetU32(image + 4));
  linked = GetU64(image + kDataStart + 4 + n);
  return std::string(reinterpret_cast<const char*>(image + kDataStart + 4), n);
}

// ---- creation and links -------------------------------------------------------------

void TvxSimpleBlobEngine::BlobCreate(TvxBaseTransaction* t, uint64_t& number) {
  auto header = access_->baOpenHeader(t, true);
  THeld held;
  uint8_t* image = sbNew(t, *header, held.Handle);
  number = GetU32(image + 4);
}

void TvxSimpleBlobEngine::BlobLinkCreate(TvxBaseTransaction* t, const std::string& fileName, uint64_t& number) {
  if (fileName.size() > 0xFFFF || 2 + fileName.size() > capacity_)
    throw EvxSimpleBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  auto header = access_->baOpenHeader(t, true);
  THeld held;
  uint8_t* image = sbNew(t, *header, held.Handle);
  image[kKind] = kFileLink;
  PutU32(image + kLength, static_cast<uint32_t>(fileName.size() + 1));
  PutU16(image + kUsed, static_cast<uint16_t>(2 + fileName.size()));
  PutU16(image + kDataStart, static_cast<uint16_t>(fileName.size()));
  std::memcpy(image + kDataStart + 2, fileName.data(), fileName.size());
  number = GetU32(image + 4);
}

void TvxSimpleBlobEngine::BlobTableLinkCreate(TvxBaseTransaction* t, const std::string& tableName, uint64_t& number,
                                              uint64_t linked) {
  if (12 + tableName.size() > capacity_)
    throw EvxSimpleBlobEngineException::CreateCodeMsg(vxec::BlobTooLarge, "BLOB size exceeds maximum size.");
  auto header = access_->baOpenHeader(t, true);
  THeld held;
  uint8_t* image = sbNew(t, *header, held.Handle);
  image[kKind] = kTableLink;
  PutU32(image + kLength, static_cast<uint32_t>(tableName.size() + 12));
  PutU16(image + kUsed, static_cast<uint16_t>(12 + tableName.size()));
  PutU32(image + kDataStart, static_cast<uint32_t>(tableName.size()));
  std::memcpy(image + kDataStart + 4, tableName.data(), tableName.size());
  PutU64(image + kDataStart + 4 + tableName.size(), linked);
  number = GetU32(image + 4);
}

bool TvxSimpleBlobEngine::BlobGetFileLink(TvxBaseTransaction* t, std::string& fileName, uint64_t number) {
  THeld held;
  const uint8_t* image = sbGet(t, sbFirst(number), held.Handle, false);
  if (image[kKind] != kFileLink) return false;
  fileName = sbFileName(image);
  return true;
}

bool TvxSimpleBlobEngine::BlobGetTableLink(TvxBaseTransaction* t, std::string& tableName, uint64_t& linked,
                                           uint64_t number) {
  THeld held;
  const uint8_t* image = sbGet(t, sbFirst(number), held.Handle, false);
  if (image[kKind] != kTableLink) return false;
  tableName = sbTableName(image, linked);
  return true;
}

// ---- length and reading -------------------------------------------------------------

int32_t TvxSimpleBlobEngine::BlobGetLength(TvxBaseTransaction* t, int32_t& length, TvxBlobLinkLengthProc callback,
                                           void* data, uint64_t number) {
  length = 0;
  std::string name;
  uint64_t linked = 0;
  uint8_t kind;
  {
    THeld held;
    const uint8_t* image = sbGet(t, sbFirst(number), held.Handle, false);
    kind = image[kKind];
    if (kind == kData) {
      const int32_t stored = vxsr::GetI32(image + kLength);
      if (stored < 0) sbCorrupt(static_cast<uint32_t>(number));
      length = stored;
      return 0;
    }
    name = kind == kFileLink ? sbFileName(image) : sbTableName(image, linked);
  }
  if (kind == kFileLink) {
    int64_t size = 0;
    const int32_t code = bbeExternalSize(name, size);
    length = static_cast<int32_t>(size);
    return code;
  }
  if (!callback) return vxec::CapabilityNotSupported;
  return callback(data, name, &length, static_cast<uint32_t>(linked), static_cast<uint32_t>(linked >> 32));
}

int32_t TvxSimpleBlobEngine::BlobRead(TvxBaseTransaction* t, int64_t offset, TvxStream& stream,
                                      TvxBlobLinkReadProc callback, void* data, int32_t count, uint64_t number) {
  if (offset < 0 || count < 0) bbeCheckedEnd(offset, count, number);
  if (count == 0) return 0;
  const uint32_t first = sbFirst(number);
  std::string name;
  uint64_t linked = 0;
  uint8_t kind;
  int64_t length = 0;
  uint32_t next = kNone;
  THeld held;
  const uint8_t* image = sbGet(t, first, held.Handle, false);
  kind = image[kKind];
  if (kind == kData) {
    length = vxsr::GetI32(image + kLength);
    if (length < 0) sbCorrupt(first);
  } else {
    name = kind == kFileLink ? sbFileName(image) : sbTableName(image, linked);
    held.Handle.Release();
    if (kind == kFileLink) return bbeExternalRead(name, offset, count, stream);
    if (!callback) return vxec::CapabilityNotSupported;
    if (offset > vxMaxBlobLength) return 0;
    return callback(data, name, static_cast<int32_t>(offset), &stream, count, static_cast<uint32_t>(linked),
                    static_cast<uint32_t>(linked >> 32));
  }
  if (offset >= length) return 0;
  int64_t rem = std::min<int64_t>(count, length - offset);
  int64_t pos = offset;
  const uint32_t limit = sbBlockLimit(t);
  uint32_t block = first;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > limit) sbCorrupt(block);  // B2
    const uint32_t used = GetU16(image + kUsed);
    if (pos < used) {
      const int64_t k = std::min<int64_t>(rem, used - pos);
      stream.WriteBuffer(image + kDataStart + pos, static_cast<int32_t>(k));
      rem -= k;
      pos = 0;
    } else {
      pos -= used;
    }
    if (rem == 0) return 0;
    next = GetU32(image + kNext);
    held.Handle.Release();
    if (next == kNone) sbCorrupt(block);  // B2: the chain ends inside the length
    block = next;
    image = sbGet(t, block, held.Handle, false);
  }
}

// ---- writing ----------------------------------------------------------------------------

void TvxSimpleBlobEngine::BlobWrite(TvxBaseTransaction* t, int64_t offset, const void* data, int32_t count,
                                    uint64_t number) {
  const int64_t end = bbeCheckedEnd(offset, count, number);  // B3
  const uint32_t first = sbFirst(number);
  int64_t length;
  {
    THeld held;
    const uint8_t* image = sbGet(t, first, held.Handle, false);
    if (image[kKind] != kData) sbReadOnly(number, image[kKind]);
    length = vxsr::GetI32(image + kLength);
    if (length < 0) sbCorrupt(first);
  }
  if (offset > length)
    throw EvxSimpleBlobEngineException::CreateCodeFmt(
        vxec::BlobOffsetInvalid, "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        bbeFileName(), static_cast<int32_t>(number), static_cast<int32_t>(offset), static_cast<int32_t>(length));
  if (count == 0) return;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  uint32_t rem = static_cast<uint32_t>(count);
  uint32_t pos = static_cast<uint32_t>(offset);
  const uint32_t limit = sbBlockLimit(t);
  std::unique_ptr<TvxBaseFileHeaderAccess> header;
  uint32_t block = first;
  THeld held;
  uint8_t* image = sbGet(t, block, held.Handle, false);
  bool writable = false;
  for (uint32_t steps = 0;;) {
    const uint32_t used = GetU16(image + kUsed);
    uint32_t next = GetU32(image + kNext);
    if (next != kNone && pos >= used) {  // B1: bytes of this block stay where they are
      pos -= used;
    } else {
      if (next == kNone && pos > used) sbCorrupt(block);
      if (!writable) {
        held.Handle.Release();
        image = sbGet(t, block, held.Handle, true);
        writable = true;
        continue;  // read again as the writer sees it
      }
      const uint32_t room = next != kNone ? used - pos : capacity_ - pos;
      const uint32_t k = std::min(room, rem);
      std::memcpy(image + kDataStart + pos, src, k);
      src += k;
      rem -= k;
      if (next == kNone && pos + k > used) PutU16(image + kUsed, static_cast<uint16_t>(pos + k));
      pos = 0;
      if (rem == 0) break;
      if (next == kNone) {
        // The chain ends: a new block is linked after this one.
        if (!header) header = access_->baOpenHeader(t, true);
        TvxReleaseHandle fresh;
        uint8_t* added = sbNew(t, *header, fresh);
        next = GetU32(added + 4);
        PutU32(image + kNext, next);
        held.Handle = std::move(fresh);
        image = added;
        block = next;
        continue;
      }
    }
    held.Handle.Release();
    if (++steps > limit) sbCorrupt(block);  // B2
    block = next;
    image = sbGet(t, block, held.Handle, false);
    writable = false;
  }
  held.Handle.Release();
  if (end > length) {
    uint8_t* head = sbGet(t, first, held.Handle, true);
    PutU32(head + kLength, static_cast<uint32_t>(end));
  }
}

// ---- truncation and deletion ------------------------------------------------------------

void TvxSimpleBlobEngine::BlobTruncate(TvxBaseTransaction* t, int64_t length, uint64_t number) {
  const uint32_t first = sbFirst(number);
  int64_t current;
  {
    THeld held;
    const uint8_t* image = sbGet(t, first, held.Handle, false);
    if (image[kKind] != kData) sbReadOnly(number, image[kKind]);  // B3
    current = vxsr::GetI32(image + kLength);
    if (current < 0) sbCorrupt(first);
  }
  if (length == current) return;
  if (length < 0 || length > current)
    throw EvxSimpleBlobEngineException::CreateCodeFmt(
        vxec::BlobLengthInvalid, "Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        bbeFileName(), static_cast<int32_t>(number), static_cast<int32_t>(length), static_cast<int32_t>(current));
  const uint32_t limit = sbBlockLimit(t);
  // The block that holds position `length`.
  uint32_t block = first;
  int64_t before = 0;
  THeld held;
  uint8_t* image = sbGet(t, block, held.Handle, false);
  for (uint32_t steps = 0;; ++steps) {
    if (steps > limit) sbCorrupt(block);
    const uint32_t used = GetU16(image + kUsed);
    if (length == 0 || length < before + used) break;
    const uint32_t next = GetU32(image + kNext);
    if (next == kNone) sbCorrupt(block);
    before += used;
    held.Handle.Release();
    block = next;
    image = sbGet(t, block, held.Handle, false);
  }
  held.Handle.Release();
  image = sbGet(t, block, held.Handle, true);
  uint32_t next = GetU32(image + kNext);
  PutU16(image + kUsed, static_cast<uint16_t>(length - before));
  PutU32(image + kNext, kNone);
  held.Handle.Release();
  auto header = access_->baOpenHeader(t, true);
  for (uint32_t steps = 0; next != kNone; ++steps) {
    if (steps > limit) sbCorrupt(next);
    THeld gone;
    uint8_t* img = sbGet(t, next, gone.Handle, true);
    const uint32_t after = GetU32(img + kNext);
    header->FreeBlock(t, img);
    next = after;
  }
  uint8_t* head = sbGet(t, first, held.Handle, true);
  PutU32(head + kLength, static_cast<uint32_t>(length));
}

void TvxSimpleBlobEngine::BlobDelete(TvxBaseTransaction* t, uint64_t number) {
  uint32_t block = sbFirst(number);
  const uint32_t limit = sbBlockLimit(t);
  auto header = access_->baOpenHeader(t, true);
  for (uint32_t steps = 0; block != kNone; ++steps) {
    if (steps > limit) sbCorrupt(block);
    THeld held;
    uint8_t* image = sbGet(t, block, held.Handle, true);
    const uint32_t next = GetU32(image + kNext);
    header->FreeBlock(t, image);
    block = next;
  }
}

bool TvxSimpleBlobEngine::BlobFree(TvxBaseTransaction* t, uint64_t number) {
  if (!t) return false;
  {
    THeld held;
    const uint8_t* image = sbGet(t, sbFirst(number), held.Handle, false);
    if (image[kKind] != kData || GetU32(image + kLength) != 0) return false;
  }
  BlobDelete(t, number);
  return true;
}

void vxseBlobEngineSimpleInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseBlobEngine>(TvxBaseBlobEngine::TClass::Of<TvxSimpleBlobEngine>(),
                                                           "vx1xSimple");
}

void vxseBlobEngineSimpleFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseBlobEngine>(TvxBaseBlobEngine::TClass::Of<TvxSimpleBlobEngine>());
}
