// Temporary storage in one file per storage object, in 1 MB chunks of blocks of one size.
#include "vxseTemporaryStorageChunked.h"

#include <unistd.h>

#include <atomic>

#include "vxosError.h"
#include "vxsrBufferManager.h"

namespace {

std::atomic<uint32_t> g_storageNumber{0};

constexpr const char* kAction = "Temporary Storage Manager";

int32_t PlacesOf(uint8_t code) { return TvxChunkedTempStorage::UnitsPerChunk >> code; }

}  // namespace

TvxChunkedTempStorage::TvxChunkedTempStorage(const std::string& path) {
  std::string folder = path;
  if (folder.empty() || folder.back() != '/') folder += '/';
  fileName_ = folder + "OrvaneDB_TemporaryStorage_" + std::to_string(static_cast<long long>(::getpid())) + "_" +
              std::to_string(g_storageNumber.fetch_add(1) + 1) + ".tmp";
  vxos::IFileSystem& fs = vxos::FileSystem();
  vxos::TVolumeInfo volume;
  sparse_ = fs.VolumeInformation(path.empty() ? std::string(".") : path, volume) == 0 && volume.SparseFiles;
  vxos::TFileOpenRequest r;
  r.Access = vxos::FileAccessRead | vxos::FileAccessWrite;
  r.Share = 0;
  r.Create = true;
  r.RandomAccess = true;
  r.DeleteOnClose = true;
  if (int32_t e = fs.Open(fileName_, r, handle_)) {
    handle_ = vxos::InvalidFileHandle;
    ctsRaiseOS(e);
  }
}

TvxChunkedTempStorage::~TvxChunkedTempStorage() {
  if (handle_ != vxos::InvalidFileHandle) vxos::FileSystem().Close(handle_);
}

TvxBaseTempStorage* TvxChunkedTempStorage::CreateInstance(const std::string& path) {
  return new TvxChunkedTempStorage(path);
}

void TvxChunkedTempStorage::ctsRaiseOS(int32_t err) const {
  vxos::SetLastError(err);
  throw EvxChunkedTempStorageException::CreateOSError(vxec::OSError, kAction);
}

void TvxChunkedTempStorage::ctsValidate(int32_t tempBlock, uint8_t sizeCode) const {
  if (tempBlock >= 0 && sizeCode <= vxMaxBlockSizeCode) {
    const int32_t chunk = tempBlock / UnitsPerChunk;
    const int32_t unit = tempBlock % UnitsPerChunk;
    if (chunk < static_cast<int32_t>(chunks_.size())) {
      const Chunk& c = chunks_[static_cast<size_t>(chunk)];
      if (c.code == sizeCode && (c.usedBits[unit / 64] >> (unit % 64) & 1)) return;
    }
  }
  throw EvxChunkedTempStorageException::CreateCode(vxec::TempStorageInvalidBlock);
}

void TvxChunkedTempStorage::ctsUnlink(int32_t chunk) {
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  if (c.prev >= 0)
    chunks_[static_cast<size_t>(c.prev)].next = c.next;
  else if (ctsHead(c.code) == chunk)
    ctsHead(c.code) = c.next;
  if (c.next >= 0) chunks_[static_cast<size_t>(c.next)].prev = c.prev;
  c.prev = c.next = -1;
}

void TvxChunkedTempStorage::ctsPushHead(int32_t chunk) {
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  int32_t& head = ctsHead(c.code);
  c.prev = -1;
  c.next = head;
  if (head >= 0) chunks_[static_cast<size_t>(head)].prev = chunk;
  head = chunk;
}

bool TvxChunkedTempStorage::HasRoom(uint8_t sizeCode) {
  if (sizeCode > vxMaxBlockSizeCode) return false;
  return freeHead_[sizeCode] >= 0 || emptyHead_ >= 0 || static_cast<int32_t>(chunks_.size()) < chunkLimit_;
}

int32_t TvxChunkedTempStorage::Store(const void* image, uint8_t sizeCode) {
  if (sizeCode > vxMaxBlockSizeCode) throw EvxChunkedTempStorageException::CreateCode(vxec::InvalidParameter);
  vxos::IFileSystem& fs = vxos::FileSystem();
  int32_t chunk = freeHead_[sizeCode];
  if (chunk < 0) {
    if (emptyHead_ >= 0) {
      chunk = emptyHead_;
      ctsUnlink(chunk);
    } else {
      if (static_cast<int32_t>(chunks_.size()) >= chunkLimit_)
        throw EvxChunkedTempStorageException::CreateCode(vxec::TempStorageFull);
      chunks_.emplace_back();
      if (int32_t e = fs.SetSize(handle_, static_cast<int64_t>(chunks_.size()) * ChunkSize)) {
        chunks_.pop_back();
        ctsRaiseOS(e);
      }
      chunk = static_cast<int32_t>(chunks_.size()) - 1;
    }
    Chunk& c = chunks_[static_cast<size_t>(chunk)];
    c.code = sizeCode;
    c.used = 0;
    const int32_t step = vxBlockUnits(sizeCode);
    for (int32_t i = 0; i < PlacesOf(sizeCode); ++i) c.freeStack[i] = static_cast<uint8_t>(i * step);
    for (uint64_t& w : c.usedBits) w = 0;
    ctsPushHead(chunk);
  }
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  const int32_t place = c.freeStack[c.used];
  const int32_t number = chunk * UnitsPerChunk + place;
  const int32_t size = vxBlockSize(sizeCode);
  size_t done = 0;
  if (int32_t e = fs.WriteAt(handle_, image, static_cast<size_t>(size), static_cast<int64_t>(number) * 4096, done))
    ctsRaiseOS(e);
  c.usedBits[place / 64] |= uint64_t{1} << (place % 64);
  ++c.used;
  if (c.used == PlacesOf(sizeCode)) ctsUnlink(chunk);
  bytesInUse_ += static_cast<uint64_t>(size);
  return number;
}

void TvxChunkedTempStorage::Read(int32_t tempBlock, uint8_t sizeCode, void* dest) {
  ctsValidate(tempBlock, sizeCode);
  const size_t size = static_cast<size_t>(vxBlockSize(sizeCode));
  size_t done = 0;
  if (int32_t e = vxos::FileSystem().ReadAt(handle_, dest, size, static_cast<int64_t>(tempBlock) * 4096, done))
    ctsRaiseOS(e);
  if (done != size) ctsRaiseOS(EIO);
}

void TvxChunkedTempStorage::ReadAndFree(int32_t tempBlock, uint8_t sizeCode, void* dest) {
  Read(tempBlock, sizeCode, dest);
  Free(tempBlock, sizeCode);
}

void TvxChunkedTempStorage::Free(int32_t tempBlock, uint8_t sizeCode) {
  ctsValidate(tempBlock, sizeCode);
  const int32_t chunk = tempBlock / UnitsPerChunk;
  const int32_t place = tempBlock % UnitsPerChunk;
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  bytesInUse_ -= static_cast<uint64_t>(vxBlockSize(sizeCode));
  c.usedBits[place / 64] &= ~(uint64_t{1} << (place % 64));
  const bool wasFull = c.used == PlacesOf(sizeCode);
  --c.used;
  if (c.used == 0) {
    ctsReleaseChunk(chunk);
    return;
  }
  c.freeStack[c.used] = static_cast<uint8_t>(place);
  if (wasFull) ctsPushHead(chunk);
}

void TvxChunkedTempStorage::ctsReleaseChunk(int32_t chunk) {
  ctsUnlink(chunk);
  chunks_[static_cast<size_t>(chunk)].code = EmptyCode;
  ctsPushHead(chunk);
  bool removed = false;
  while (!chunks_.empty() && chunks_.back().code == EmptyCode) {
    ctsUnlink(static_cast<int32_t>(chunks_.size()) - 1);
    chunks_.pop_back();
    removed = true;
  }
  vxos::IFileSystem& fs = vxos::FileSystem();
  if (removed) {
    if (int32_t e = fs.SetSize(handle_, static_cast<int64_t>(chunks_.size()) * ChunkSize)) ctsRaiseOS(e);
  }
  if (sparse_ && chunk < static_cast<int32_t>(chunks_.size())) {
    if (int32_t e = fs.ZeroRange(handle_, static_cast<int64_t>(chunk) * ChunkSize, ChunkSize)) ctsRaiseOS(e);
  }
}

void vxseTemporaryStorageChunkedInit() {
  if (!TvxBufferManager::DefaultTempStorageClass)
    TvxBufferManager::DefaultTempStorageClass = &TvxChunkedTempStorage::CreateInstance;
}

void vxseTemporaryStorageChunkedFini() {
  if (TvxBufferManager::DefaultTempStorageClass == &TvxChunkedTempStorage::CreateInstance)
    TvxBufferManager::DefaultTempStorageClass = nullptr;
}
