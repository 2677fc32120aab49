// Streams: the abstract byte stream, the growable memory stream on reserved
// address space and the stream over a caller's fixed buffer.
//
// Invariants:
// 1. Positions and sizes are signed 32-bit. A position may lie anywhere
//    (also behind the end or below 0); reads there answer 0 bytes and never
//    raise, and a fixed stream cuts writes at its end.
// 2. TvxMemoryStream keeps its bytes in one contiguous block of address
//    space: memory[0 .. size) is the content, memory[0 .. capacity) is
//    committed (capacity is a multiple of 4096), memory[0 .. reserved) is
//    reserved (reserved is the initial reservation doubled as often as
//    needed, at most 1 GB). capacity <= reserved.
// 3. The memory grows in place while the address space behind the present
//    reservation is free (each extra reservation is recorded so that every
//    one is released); otherwise the content moves once to a larger
//    reservation. Committed pages are never decommitted, only released
//    together with the whole reservation (SetCapacity(0), Clear, destructor).
// 4. Pages committed for the first time read as zero.
// 5. Pages are made writable ahead, up to 64 KB at a time (committed_,
//    never above reserved), while capacity stays the committed size the
//    stream reports; memory[capacity .. committed_) reads as zero.
// 6. A destroyed stream's lone first reservation of the default size with
//    at most 64 KB written is kept by its thread (up to eight) for the next
//    stream's first reservation, zeroed over the largest size the stream
//    ever had (content is only written inside memory[0 .. size), through
//    Write or by a caller through GetMemory after SetSize, so every byte
//    past that mark still reads as zero, invariants 4 and 5);
//    SetCapacity(0) and Clear release the address space at once, and the
//    kept reservations go when their thread ends.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "vxllExceptions.h"
#include "vxllObjects.h"

VX_DECLARE_EXCEPTION(EvxStreamException, EvxBaseException);
// A value or a byte count could not be read (short stream, wrong filer value).
VX_DECLARE_EXCEPTION(EvxReadError, EvxStreamException);
// Bytes could not be written in full.
VX_DECLARE_EXCEPTION(EvxWriteError, EvxStreamException);

// Seek origins.
constexpr int vxsoFromBeginning = 0;
constexpr int vxsoFromCurrent = 1;
constexpr int vxsoFromEnd = 2;

// Abstract byte stream.
class TvxStream : public TvxObject {
  VX_CLASS_INFO(TvxStream, TvxObject)
 public:
  TvxStream() = default;
  TvxStream(const TvxStream&) = delete;
  TvxStream& operator=(const TvxStream&) = delete;

  // Copies up to `count` bytes to `buffer`; answers the number copied.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Copies up to `count` bytes from `buffer`; answers the number written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position (origin: vxsoFrom*); answers the new position.
  virtual int32_t Seek(int32_t offset, int origin) = 0;
  // Changes the size; streams that cannot answer without effect.
  virtual void SetSize(int32_t newSize) { (void)newSize; }
  // The size (by default found by seeking to the end and back).
  virtual int32_t GetSize();

  int32_t GetPosition() { return Seek(0, vxsoFromCurrent); }
  void SetPosition(int32_t position) { Seek(position, vxsoFromBeginning); }
  // Reads exactly `count` bytes or raises EvxReadError (15498).
  void ReadBuffer(void* buffer, int32_t count);
  // Writes exactly `count` bytes or raises EvxWriteError (9218).
  void WriteBuffer(const void* buffer, int32_t count);
};

// Stream over one block of memory; the descendants decide who owns it.
class TvxCustomMemoryStream : public TvxStream {
  VX_CLASS_INFO(TvxCustomMemoryStream, TvxStream)
 public:
  // Answers 0 for a negative position or count or a position at or behind
  // the end; else copies min(count, size - position) bytes and advances.
  int32_t Read(void* buffer, int32_t count) override;
  // Any resulting position is accepted.
  int32_t Seek(int32_t offset, int origin) override;
  int32_t GetSize() override { return size_; }

  TvxStream* AsStream() { return this; }
  // The content, valid until the next change of size or capacity.
  uint8_t* GetMemory() const { return memory_; }

 protected:
  void SetPointer(void* memory, int32_t size) {
    memory_ = static_cast<uint8_t*>(memory);
    size_ = size;
  }

  uint8_t* memory_ = nullptr;
  int32_t size_ = 0;
  int32_t position_ = 0;
};

// Growable stream on reserved address space; owns its memory.
class TvxMemoryStream : public TvxCustomMemoryStream {
  VX_CLASS_INFO(TvxMemoryStream, TvxCustomMemoryStream)
 public:
  // Reserves nothing until the first write; the first reservation is 512 KB
  // for an initial size below 64 KB, else the initial size rounded up to a
  // multiple of 64 KB.
  explicit TvxMemoryStream(int32_t initialSize = 0);
  ~TvxMemoryStream() override;

  // Answers 0 for a negative position or count or when position + count is
  // not above 0; else grows size (and capacity) as needed, copies, advances.
  int32_t Write(const void* buffer, int32_t count) override;
  // Raises the capacity when needed; the position moves back to a new end
  // that lies before it. A negative size raises 9986.
  void SetSize(int32_t newSize) override;
  // Commits at least `newCapacity` bytes; 0 releases all memory.
  void SetCapacity(int32_t newCapacity);
  // Releases all memory: capacity, size and position become 0.
  void Clear();
  // Zeroes every byte the stream has held since its memory was last zeroed
  // or released and empties it (size and position 0), keeping its memory:
  // a stream refilled many times leaves each next filling zeroes past its
  // end, as fresh memory does, without paying for more than it wrote.
  void msEmptyZeroed();

  int32_t GetCapacity() const { return capacity_; }
  int32_t GetReservedSize() const { return reserved_; }
  int32_t GetInitialReservation() const { return initialReservation_; }
  // True once the memory has been extended in place behind its first
  // reservation.
  bool IsExtendedInPlace() const { return !bases_.empty(); }

 protected:
  // Makes `capacity` bytes (raised to a multiple of 4096, and handed back)
  // committed and answers the memory; 0 releases everything and answers
  // nullptr. Out of address space beyond 1 GB raises std::bad_alloc; a
  // refused reservation, commit or release raises the OS error (11047) with
  // the class name as the action.
  virtual void* Realloc(int32_t& capacity);

 private:
  // Releases every reservation; `keep` lets a lone default reservation be
  // kept by the thread for the next stream (invariant 6).
  void msReleaseAll(bool keep = false);
  // Makes memory[0 .. upTo) writable, ahead in 64 KB steps (invariant 5).
  bool msCommit(int64_t upTo);
  // The first reservation of `size` bytes: one the thread kept, else new.
  uint8_t* msReserve(int64_t size);

  int32_t initialReservation_;  // first reservation, a multiple of 65536
  int32_t reserved_ = 0;        // address space reserved for memory_
  // Each reservation (base, size) once the memory was extended in place;
  // empty while there is only the one reservation at memory_.
  std::vector<std::pair<uint8_t*, int32_t>> bases_;
  int32_t capacity_ = 0;  // committed bytes, a multiple of 4096
  // The largest size before the last shrink since the memory was last
  // zeroed or released; with size_ it bounds what was written (invariant 6).
  int32_t filled_ = 0;
  int32_t committed_ = 0;  // writable bytes, capacity_ <= committed_ <= reserved_
};

// Stream over a caller's fixed buffer; memory and size belong to the caller.
class TvxStaticMemoryStream : public TvxCustomMemoryStream {
  VX_CLASS_INFO(TvxStaticMemoryStream, TvxCustomMemoryStream)
 public:
  TvxStaticMemoryStream(void* memory, int32_t size) { SetPointer(memory, size); }
  // Writes only inside [0, size): a write passing the end is cut there, one
  // starting at or behind the end writes nothing and answers 0.
  int32_t Write(const void* buffer, int32_t count) override;
};
