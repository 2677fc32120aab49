// Temporary storage in one file per storage object, divided into 1 MB chunks
// that each hold blocks of one size.
//
// Linux mapping: the file "OrvaneDB_TemporaryStorage_<pid>_<n>.tmp" is
// created in the given folder with read and write access and no sharing,
// and its name is unlinked at once (delete-on-close): the data lives until
// the storage closes its handle and never shows up in the folder. Released
// chunks inside the file are deallocated (hole punching) when the volume
// supports sparse files; trailing empty chunks are cut off the file. All
// I/O goes through the file-system seam (vxosFile.h).
//
// Failures of the operating system raise EvxChunkedTempStorageException
// 11047 with the action "Temporary Storage Manager"; an invalid temporary
// block number raises 15496; a storage whose block numbers are used up
// raises 15497 (and reports no room, so the cache keeps its images instead).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vxosFile.h"
#include "vxsrTemporaryStorageBase.h"

VX_DECLARE_EXCEPTION(EvxChunkedTempStorageException, EvxBaseTempStorageException);

class TvxChunkedTempStorage : public TvxBaseTempStorage {
  VX_CLASS_INFO(TvxChunkedTempStorage, TvxBaseTempStorage)
 public:
  static constexpr int64_t ChunkSize = 1 << 20;
  static constexpr int32_t UnitsPerChunk = 256;
  // Chunks that temporary block numbers (32-bit) can address.
  static constexpr int32_t MaxChunks = 8388608;

  // Creates the file at once in `path` (a delimiter is added when missing).
  explicit TvxChunkedTempStorage(const std::string& path);
  // Closes the handle, which deletes the file.
  ~TvxChunkedTempStorage() override;

  int64_t GetSize() override { return static_cast<int64_t>(chunks_.size()) * ChunkSize; }
  int64_t GetUsed() override { return static_cast<int64_t>(bytesInUse_); }
  // True unless the storage has reached its chunk limit with no free place of the code.
  bool HasRoom(uint8_t sizeCode) override;
  void ReadAndFree(int32_t tempBlock, uint8_t sizeCode, void* dest) override;
  void Read(int32_t tempBlock, uint8_t sizeCode, void* dest) override;
  void Free(int32_t tempBlock, uint8_t sizeCode) override;
  int32_t Store(const void* image, uint8_t sizeCode) override;

  const std::string& GetFileName() const { return fileName_; }
  bool IsSparse() const { return sparse_; }
  int32_t GetChunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  // Lowers the most chunks the storage may grow to (MaxChunks by default).
  void ctsSetChunkLimit(int32_t chunks) { chunkLimit_ = chunks; }

  // Creates a storage (the default temporary-storage class of buffer managers).
  static TvxBaseTempStorage* CreateInstance(const std::string& path);

 private:
  static constexpr uint8_t EmptyCode = 0xFF;
  struct Chunk {
    uint8_t code = EmptyCode;  // block-size code of its blocks; EmptyCode on the empty list
    uint16_t used = 0;
    uint8_t freeStack[256] = {};  // first unit of each place; next to use is [used]
    uint64_t usedBits[4] = {};    // bit per unit that starts a stored block
    int32_t prev = -1;            // in its code's free-place list or the empty list
    int32_t next = -1;
  };

  [[noreturn]] void ctsRaiseOS(int32_t err) const;
  void ctsValidate(int32_t tempBlock, uint8_t sizeCode) const;
  int32_t& ctsHead(uint8_t code) { return code == EmptyCode ? emptyHead_ : freeHead_[code]; }
  void ctsUnlink(int32_t chunk);
  void ctsPushHead(int32_t chunk);
  void ctsReleaseChunk(int32_t chunk);

  vxos::TFileHandle handle_ = vxos::InvalidFileHandle;
  bool sparse_ = false;
  uint64_t bytesInUse_ = 0;
  int32_t freeHead_[5] = {-1, -1, -1, -1, -1};  // chunks with free places, per code
  int32_t emptyHead_ = -1;
  std::vector<Chunk> chunks_;
  std::string fileName_;
  int32_t chunkLimit_ = MaxChunks;
};

// Installs the chunked storage as the buffer managers' default class (when none is set).
void vxseTemporaryStorageChunkedInit();
// Removes it again when it still is the default.
void vxseTemporaryStorageChunkedFini();
