// The stream engine "vx1xDefault" of the "stream" kind.
//
// Header section (named by the stream descriptor's header-section name, or
// "Stream" without descriptor), 8 bytes, little-endian:
//   0 first block of the "DICT" chain (0 = none) | 4 first block of the
//   "SMAP" chain (0 = no user streams).
// Stream block "VXSH" (usable size U):
//   0 "VXSH" | 4 block number | 8 sequence number (0 when allocated) |
//   16 next block (0xFFFFFFFF = last) | 20 tag "DICT", "USER" or "SMAP" |
//   24 total length of the stream (first block; 0 in the others) |
//   28 first block of the chain | 32 .. U-1 stream bytes.
// A stream of length L fills max(1, ceil(L / (U - 32))) blocks; the rest of
// the last block is zero.
// Name map "SMAP" (content of its chain): u32 count, then per stream in
// sorted order (without regard to case): u8 name length, the name, u32
// first block of its chain.
//
// Invariants:
//  T1. Every chain block read is checked before use: number within the
//      blocks the transaction sees (15409), signature "VXSH", its own block
//      number, the tag of its chain and the chain's first block (15421).
//  T2. Walking a chain never visits a block twice nor takes more steps than
//      the file has blocks, and
//      a stated length that the file's blocks could not hold is refused
//      before anything is allocated: a cycle or a wild length in a damaged
//      file raises 15421 instead of looping or exhausting memory.
//  T3. The name map decoder checks its count and every length against the
//      bytes present and refuses entries out of order, duplicates (in any
//      case) and trailing bytes (15421).
//  T4. What the formats cannot hold is refused before anything changes: a
//      stream name longer than 255 bytes (10068; one length byte in the
//      map) and a stream of 4 GiB or more (9986; a 32-bit total length).
//  T5. A chain that is rewritten keeps its blocks in order (its first block
//      always), frees those it no longer needs and appends what it lacks;
//      the operations work on the map's bytes (looked up and spliced in
//      place) and rewrite the map only when an entry comes or goes.
//  T6. Every change goes through the caller's transaction; a rolled-back
//      change leaves the chains, the map and the header section as they
//      were. Every block image is released on every path.
//  T7. The map an operation works on is the map as its transaction sees it.
//      It is read and checked whole (T3) once, when an operation meets it
//      first, and kept in memory with the offsets of its entries in sorted
//      order (the index names are looked up through, by halving). It is
//      changed only by splicing one entry into its sorted place (or out),
//      which keeps it valid (T3) by construction; the map chain is then
//      rewritten from the first changed byte on (its first block always:
//      count and length). The copy serves only the transaction that read
//      it (its sequence number and rollback count unchanged) and only while
//      the map chain's first block is as the copy recorded it (number,
//      sequence stamp, length, bytes); otherwise, and after any failure of
//      an operation that held it, it is read from the file again. One copy
//      is kept per file, shared by the file's engine objects, so none of
//      them keeps a copy another one has changed the map behind. The public
//      chain operations drop it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxsrStreamEngineBase.h"

VX_DECLARE_EXCEPTION(EvxseStreamEngineExcpetion, EvxStreamEngineException);

class TvxBaseFileHeaderAccess;

namespace vxstream {
constexpr int32_t Next = 16;
constexpr int32_t Tag = 20;
constexpr int32_t Length = 24;
constexpr int32_t First = 28;
constexpr int32_t Data = 32;
constexpr uint32_t LastBlock = 0xFFFFFFFF;
}  // namespace vxstream

class TvxSimpleStreamEngine : public TvxBaseStreamEngine {
  VX_CLASS_INFO(TvxSimpleStreamEngine, TvxBaseStreamEngine)
 public:
  // With a transaction the header section is added (both words 0); without
  // one it is only found.
  TvxSimpleStreamEngine(TvxBaseStreamDescriptor* descriptor, TvxBaseTransaction* transaction, TvxBlockAccess* access);
  ~TvxSimpleStreamEngine() override;

  void FreeChain(TvxBaseTransaction* transaction, uint32_t first) override;
  void ReadChain(TvxBaseTransaction* transaction, uint32_t first, TvxMemoryStream& stream) override;
  void WriteChain(TvxBaseTransaction* transaction, uint32_t& first, const char tag[4], bool newChain,
                  TvxCustomMemoryStream& stream) override;
  int32_t GetStreamNames(TvxBaseTransaction* transaction, vxos::TStringList& names) override;
  int32_t DeleteStream(TvxBaseTransaction* transaction, const std::string& name) override;
  int32_t ReadStream(TvxBaseTransaction* transaction, const std::string& name, TvxMemoryStream& stream) override;
  int32_t WriteStream(TvxBaseTransaction* transaction, const std::string& name,
                      TvxCustomMemoryStream& stream) override;

  uint16_t GetSectionOffset() const { return section_; }
  // T7, checked whole (tests and diagnostics): the map copy kept for
  // `transaction`, if any, is valid (T3), its index names every entry in
  // order, and its bytes are those of the map chain. Raises 15421 saying
  // what differs.
  void CheckNameMap(TvxBaseTransaction* transaction);

  // The name map codec (T3): the sorted list (objects: first blocks) to
  // bytes and back. Decoding raises 15421 naming `fileName` on any damage
  // (also entries out of order or repeated in any case).
  static void EncodeNameMap(const vxos::TStringList& map, TvxMemoryStream& out);
  static void DecodeNameMap(const uint8_t* bytes, int32_t size, vxos::TStringList& map, const std::string& fileName);
  // A sorted list without regard to case that refuses duplicates.
  static std::unique_ptr<vxos::TStringList> NewNameMap();

 private:
  struct TvxChainContext;
  struct TvxNameMap;
  using TvxBytes = std::vector<uint8_t>;
  uint8_t* seGetBlock(TvxChainContext& c, uint32_t block, bool forWrite, TvxReleaseHandle& release, uint32_t first,
                      const char* tag);
  uint8_t* seAllocate(TvxChainContext& c, uint8_t* previous, TvxReleaseHandle& release);
  std::vector<uint32_t> seWalkChain(TvxChainContext& c, uint32_t first, const char* tag);
  void seFreeChain(TvxChainContext& c, uint32_t first, const char* tag);
  void seReadChain(TvxChainContext& c, uint32_t first, const char* tag, TvxBytes& out);
  // Bytes before `from` are those the chain holds already (T7): blocks
  // wholly before it, except the first, are kept as they are.
  void seWriteChain(TvxChainContext& c, uint32_t& first, const char* tag, bool newChain, const uint8_t* data,
                    int64_t length, size_t from = 0);
  // T7: the map as the transaction sees it, with its index (taken out of
  // the engine's copy when that still holds, else read and validated).
  std::unique_ptr<TvxNameMap> seTakeMap(TvxChainContext& c);
  // Hands the map back as the engine's copy (only after a whole operation).
  void seKeepMap(TvxChainContext& c, std::unique_ptr<TvxNameMap> map);
  bool seMapHolds(TvxChainContext& c, const TvxNameMap& map, uint32_t first);
  void seRecordFirstBlock(TvxChainContext& c, TvxNameMap& map);
  // Writes the map's bytes from `from` on (a count of 0 frees the map chain).
  void seWriteMap(TvxChainContext& c, TvxNameMap& map, size_t from);
  void seDropMap();
  // T7: the kept copies, one per file object (under the unit's padlock).
  using TvxKeptMaps = std::unordered_map<const void*, std::unique_ptr<TvxNameMap>>;
  static TvxKeptMaps& seKeptMaps();
  [[noreturn]] void seDamaged(uint32_t block) const;

  uint16_t section_ = 0;
  // T7: the file whose map copy the engine keeps (a key, never followed).
  // The copies are kept per file, so every engine object of one file sees
  // the changes the others made; an operation takes its file's copy out
  // while it uses it.
  const void* file_ = nullptr;
};

void vxseStreamEngineSimpleInit();
void vxseStreamEngineSimpleFini();
