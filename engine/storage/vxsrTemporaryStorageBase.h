// Temporary storage: where the block cache puts images of versions that
// cannot be dropped (changed versions, snapshots, blocks of in-memory
// tables) when it needs memory, and reads them back on demand.
//
// Temporary block numbers count 4096-byte units of the storage; a block of
// block-size code c occupies 2^c consecutive units. A storage is used only
// under its buffer manager's padlock and has no lock of its own.
#pragma once
#include <cstdint>
#include <string>

#include "vxllObjects.h"
#include "vxsrExceptions.h"

VX_DECLARE_EXCEPTION(EvxBaseTempStorageException, EvxServerException);

class TvxBaseTempStorage : public TvxObject {
  VX_CLASS_INFO(TvxBaseTempStorage, TvxObject)
 public:
  TvxBaseTempStorage() = default;
  TvxBaseTempStorage(const TvxBaseTempStorage&) = delete;
  TvxBaseTempStorage& operator=(const TvxBaseTempStorage&) = delete;

  // Bytes the storage occupies.
  virtual int64_t GetSize() = 0;
  // Bytes of blocks stored now ("Temporary Storage in use").
  virtual int64_t GetUsed() = 0;
  // Whether a block of the code can be stored now.
  virtual bool HasRoom(uint8_t sizeCode) = 0;
  // Reads the image of a stored block into `dest` and frees its place.
  virtual void ReadAndFree(int32_t tempBlock, uint8_t sizeCode, void* dest) = 0;
  // Reads a copy, keeping the place.
  virtual void Read(int32_t tempBlock, uint8_t sizeCode, void* dest) = 0;
  virtual void Free(int32_t tempBlock, uint8_t sizeCode) = 0;
  // Stores an image; answers its temporary block number.
  virtual int32_t Store(const void* image, uint8_t sizeCode) = 0;
};

// The storage of an engine without temporary storage: never has room, and
// every transfer raises 12289.
class TvxNullTempStorage : public TvxBaseTempStorage {
  VX_CLASS_INFO(TvxNullTempStorage, TvxBaseTempStorage)
 public:
  TvxNullTempStorage() = default;
  // The path is not used.
  explicit TvxNullTempStorage(const std::string&) {}

  int64_t GetSize() override { return 0; }
  int64_t GetUsed() override { return 0; }
  bool HasRoom(uint8_t) override { return false; }
  void ReadAndFree(int32_t tempBlock, uint8_t sizeCode, void* dest) override;
  void Read(int32_t tempBlock, uint8_t sizeCode, void* dest) override;
  void Free(int32_t tempBlock, uint8_t sizeCode) override;
  int32_t Store(const void* image, uint8_t sizeCode) override;
};
