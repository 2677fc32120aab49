// The block heap engine "vx1xDefault".
#include "vxseBlockHeapEngineNonfragmenting.h"

#include <algorithm>
#include <cstring>

#include "vxsrBytes.h"

using vxsr::GetU16;
using vxsr::PutU16;

namespace {

uint32_t Round4(uint32_t x) { return (x + 3) & ~3u; }

}  // namespace

TvxNonfragmentingBlockHeapEngine::TvxNonfragmentingBlockHeapEngine(TvxBaseBlockHeapDescriptor* descriptor,
                                                                   int32_t headerSize, int32_t usableSize)
    : TvxBaseBlockHeapEngine(descriptor, headerSize, usableSize),
      areaStart_(static_cast<uint16_t>((headerSize + 7) & ~3)) {
  maxFreeSpace_ = usableSize_ - areaStart_ - 12;
}

TvxNonfragmentingBlockHeapEngine::~TvxNonfragmentingBlockHeapEngine() = default;

void TvxNonfragmentingBlockHeapEngine::nfCorrupt() const {
  throw EvxNonfragmentingBlockHeapEngineException::CreateCodeMsg(vxec::CorruptBlock,
                                                                 "Heap block directory is damaged");
}

void TvxNonfragmentingBlockHeapEngine::NotifyBlockChanged(uint8_t* block, int32_t live, int32_t fragmented,
                                                          int32_t free) {
  TvxBaseBlockHeapEngine::NotifyBlockChanged(block, live, fragmented - std::min(8, fragmented), free);
}

void TvxNonfragmentingBlockHeapEngine::nfCheckBlock(const uint8_t* block) const {
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const uint32_t n = GetU16(block + u - 2);
  if (areaStart_ + 8 + 2 * n > u) nfCorrupt();
  const uint32_t w = u - 8 - 2 * n;
  const uint32_t ptr = GetU16(block + w);
  if (ptr != 0 && (ptr < areaStart_ || ptr % 4 != 0 || ptr + 2 > w || ptr + 2 + GetU16(block + ptr) > w)) nfCorrupt();
  if (GetU16(block + u - 4) > n) nfCorrupt();
}

uint32_t TvxNonfragmentingBlockHeapEngine::nfLiveOffset(const uint8_t* block, int32_t segment,
                                                        const char* deletedText) const {
  nfCheckBlock(block);
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const int32_t n = GetU16(block + u - 2);
  if (segment <= 0 || segment > n)
    throw EvxNonfragmentingBlockHeapEngineException::CreateCodeFmt(vxec::InvalidSegment, "invalid segment number (%d)",
                                                                   segment);
  const uint32_t v = GetU16(block + u - 6 - 2 * static_cast<uint32_t>(segment));
  if ((v & 3) == 1)
    throw EvxNonfragmentingBlockHeapEngineException::CreateCodeFmt(vxec::SegmentDeleted, deletedText, segment);
  if ((v & 3) != 0)
    throw EvxNonfragmentingBlockHeapEngineException::CreateCodeFmt(vxec::InvalidSegment, "invalid segment number (%d)",
                                                                   segment);
  // H4: the segment lies in the segment area.
  const uint32_t w = u - 8 - 2 * static_cast<uint32_t>(n);
  if (v < areaStart_ || v + 2 > w || v + 2 + GetU16(block + v) > w) nfCorrupt();
  return v;
}

void TvxNonfragmentingBlockHeapEngine::InitBlock(uint8_t* block) {
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  PutU16(block + u - 2, 0);
  PutU16(block + u - 4, 0);
  PutU16(block + u - 6, 0);
  PutU16(block + u - 8, areaStart_);
  PutU16(block + areaStart_, static_cast<uint16_t>(maxFreeSpace_));
  PutU16(block + areaStart_ - 4, 0);
}

uint8_t* TvxNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* block, uint16_t size, int32_t& segment) {
  nfCheckBlock(block);
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const uint32_t c = Round4(static_cast<uint32_t>(size) + 2);
  auto pointerWord = [&] { return u - 8 - 2 * static_cast<uint32_t>(GetU16(block + u - 2)); };
  uint32_t ptr = GetU16(block + pointerWord());
  uint32_t f = ptr ? GetU16(block + ptr) : 0;
  const uint32_t fragmented = GetU16(block + u - 6);
  if (ptr == 0) {
    if (fragmented < c) return nullptr;
    nfCompact(block, 0, 0);
  } else if (f < size) {
    if (f + fragmented < size) return nullptr;
    nfCompact(block, 0, 0);
  }
  ptr = GetU16(block + pointerWord());
  f = ptr ? GetU16(block + ptr) : 0;
  if (ptr == 0 || f < size) return nullptr;
  // The segment takes the chunk's place; the rest stays a chunk.
  PutU16(block + ptr, size);
  uint32_t rest = f > c ? f - c : 0;
  const uint32_t restAt = ptr + c;
  if (rest) PutU16(block + restAt, static_cast<uint16_t>(rest));
  const uint32_t head = GetU16(block + u - 4);
  if (head != 0) {
    const uint32_t entry = u - 6 - 2 * head;
    PutU16(block + u - 4, static_cast<uint16_t>(GetU16(block + entry) / 4));
    PutU16(block + entry, static_cast<uint16_t>(ptr));
    PutU16(block + pointerWord(), static_cast<uint16_t>(rest ? restAt : 0));
    segment = static_cast<int32_t>(head);
  } else {
    const uint32_t n = GetU16(block + u - 2);
    PutU16(block + pointerWord(), static_cast<uint16_t>(ptr));  // becomes entry N + 1
    PutU16(block + u - 2, static_cast<uint16_t>(n + 1));
    if (rest > 2) {
      rest -= 2;
      PutU16(block + restAt, static_cast<uint16_t>(rest));
      PutU16(block + pointerWord(), static_cast<uint16_t>(restAt));
    } else {
      rest = 0;
      PutU16(block + pointerWord(), 0);
    }
    segment = static_cast<int32_t>(n + 1);
  }
  const uint16_t live = static_cast<uint16_t>(GetU16(block + areaStart_ - 4) + 1);
  PutU16(block + areaStart_ - 4, live);
  NotifyBlockChanged(block, live, GetU16(block + u - 6), static_cast<int32_t>(rest));
  return block + ptr + 2;
}

void TvxNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* block, int32_t segment) {
  const uint32_t v = nfLiveOffset(block, segment, "segment already deleted (%d)");
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const uint32_t w = u - 8 - 2 * static_cast<uint32_t>(GetU16(block + u - 2));
  uint32_t freed = Round4(static_cast<uint32_t>(GetU16(block + v)) + 2);
  if (v + freed > w) freed -= 4;
  const uint32_t fragmented = GetU16(block + u - 6) + freed;
  PutU16(block + u - 6, static_cast<uint16_t>(fragmented));
  PutU16(block + u - 6 - 2 * static_cast<uint32_t>(segment), static_cast<uint16_t>(v + 1));
  const uint16_t live = static_cast<uint16_t>(GetU16(block + areaStart_ - 4) - 1);
  PutU16(block + areaStart_ - 4, live);
  const uint32_t ptr = GetU16(block + w);
  NotifyBlockChanged(block, live, static_cast<int32_t>(fragmented), ptr ? GetU16(block + ptr) : 0);
}

uint8_t* TvxNonfragmentingBlockHeapEngine::GetSegment(uint8_t* block, int32_t segment, uint16_t& length) {
  const uint32_t v = nfLiveOffset(block, segment, "segment deleted (%d)");
  length = GetU16(block + v);
  return block + v + 2;
}

uint8_t* TvxNonfragmentingBlockHeapEngine::NextSegment(uint8_t* block, int32_t& segment, uint16_t& length) {
  nfCheckBlock(block);
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const int32_t n = GetU16(block + u - 2);
  for (int32_t k = std::max(segment, 0) + 1; k <= n; ++k)
    if ((GetU16(block + u - 6 - 2 * static_cast<uint32_t>(k)) & 3) == 0) {
      segment = k;
      return GetSegment(block, k, length);
    }
  return nullptr;
}

uint8_t* TvxNonfragmentingBlockHeapEngine::PriorSegment(uint8_t* block, int32_t& segment, uint16_t& length) {
  nfCheckBlock(block);
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const int32_t n = GetU16(block + u - 2);
  for (int32_t k = std::min(segment, n + 1) - 1; k >= 1; --k)
    if ((GetU16(block + u - 6 - 2 * static_cast<uint32_t>(k)) & 3) == 0) {
      segment = k;
      return GetSegment(block, k, length);
    }
  return nullptr;
}

int32_t TvxNonfragmentingBlockHeapEngine::GetFreeSpace(uint8_t* block) {
  nfCheckBlock(block);
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const uint32_t ptr = GetU16(block + u - 8 - 2 * static_cast<uint32_t>(GetU16(block + u - 2)));
  const int32_t fragmented = GetU16(block + u - 6);
  return (ptr ? GetU16(block + ptr) : 0) + fragmented - std::min(8, fragmented);
}

void TvxNonfragmentingBlockHeapEngine::nfCompact(uint8_t* block, int32_t k, uint16_t size) {
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  uint32_t n = GetU16(block + u - 2);
  while (n > 0 && (GetU16(block + u - 6 - 2 * n) & 3) != 0) --n;
  if (n == 0) {
    const uint16_t live = GetU16(block + areaStart_ - 4);
    InitBlock(block);
    PutU16(block + areaStart_ - 4, live);
    return;
  }
  if (!scratch_) scratch_.reset(new uint8_t[u]);
  uint8_t* s = scratch_.get();
  std::memset(s, 0, u);
  std::memcpy(s, block, areaStart_);
  const uint32_t w = u - 8 - 2 * n;
  uint32_t pos = areaStart_;
  for (uint32_t e = 1; e <= n; ++e) {
    const uint32_t entry = u - 6 - 2 * e;
    const uint32_t v = GetU16(block + entry);
    if ((v & 3) != 0) {
      PutU16(s + entry, 2);
      continue;
    }
    // H4: every live segment lies in the area, and the packed ones still fit.
    if (v < areaStart_ || v + 2 > w) nfCorrupt();
    const uint32_t length = GetU16(block + v);
    if (v + 2 + length > w) nfCorrupt();
    const uint32_t newLength = static_cast<int32_t>(e) == k ? size : length;
    if (pos + 2 + newLength > w) nfCorrupt();
    PutU16(s + pos, static_cast<uint16_t>(newLength));
    std::memcpy(s + pos + 2, block + v + 2, std::min(length, newLength));
    PutU16(s + entry, static_cast<uint16_t>(pos));
    pos += Round4(newLength + 2);
  }
  // The free area.
  uint32_t ptr = 0;
  if (pos + 6 < w) {
    const uint32_t g = w - pos - 2;
    if (g > 4) {
      PutU16(s + pos, static_cast<uint16_t>(g - 2));
      ptr = pos;
    }
  }
  PutU16(s + w, static_cast<uint16_t>(ptr));
  // The reusable entries, lowest first.
  uint32_t head = 0;
  for (uint32_t e = n; e >= 1; --e) {
    const uint32_t entry = u - 6 - 2 * e;
    if (GetU16(s + entry) == 2) {
      PutU16(s + entry, static_cast<uint16_t>(head * 4 + 2));
      head = e;
    }
  }
  PutU16(s + u - 2, static_cast<uint16_t>(n));
  PutU16(s + u - 4, static_cast<uint16_t>(head));
  PutU16(s + u - 6, 0);
  std::memcpy(block, s, u);
}

uint8_t* TvxNonfragmentingBlockHeapEngine::ResizeSegment(uint8_t* block, uint16_t size, int32_t segment) {
  const uint32_t v = nfLiveOffset(block, segment, "segment deleted (%d)");
  const uint32_t u = static_cast<uint32_t>(usableSize_);
  const uint32_t w = u - 8 - 2 * static_cast<uint32_t>(GetU16(block + u - 2));
  const uint32_t length = GetU16(block + v);
  uint32_t x = Round4(length + 2);
  bool last = false;
  if (v + x > w) {
    x = w - v;
    last = true;
  }
  const uint32_t c = Round4(static_cast<uint32_t>(size) + 2);
  uint32_t fragmented = GetU16(block + u - 6);
  uint32_t at = v;
  if (size < length) {
    const int32_t gain = static_cast<int32_t>(x & ~3u) - static_cast<int32_t>(c);
    if (gain > 0) fragmented += static_cast<uint32_t>(gain);
    PutU16(block + u - 6, static_cast<uint16_t>(fragmented));
    PutU16(block + v, size);
  } else if (size > length) {
    if (x == c || (last && v + 2 + size <= w)) {
      std::memset(block + v + 2 + length, 0, size - length);
      PutU16(block + v, size);
    } else {
      const uint32_t ptr = GetU16(block + w);
      const uint32_t f = ptr ? GetU16(block + ptr) : 0;
      if (ptr ? fragmented + f + 2 + x < c : fragmented + x < c) return nullptr;
      if (ptr && ptr == v + x && f + 2 + x >= c) {
        // Grow in place into the chunk that follows.
        if (c - x >= f) {
          PutU16(block + w, 0);
        } else {
          PutU16(block + v + c, static_cast<uint16_t>(f - (c - x)));
          PutU16(block + w, static_cast<uint16_t>(v + c));
        }
        std::memset(block + v + 2 + length, 0, size - length);
        PutU16(block + v, size);
      } else if (ptr && f >= c) {
        // Move into the chunk.
        fragmented += x;
        PutU16(block + u - 6, static_cast<uint16_t>(fragmented));
        std::memmove(block + ptr + 2, block + v + 2, length);
        std::memset(block + ptr + 2 + length, 0, size - length);
        PutU16(block + ptr, size);
        PutU16(block + u - 6 - 2 * static_cast<uint32_t>(segment), static_cast<uint16_t>(ptr));
        const uint32_t rest = f - c;
        if (rest) PutU16(block + ptr + c, static_cast<uint16_t>(rest));
        PutU16(block + w, static_cast<uint16_t>(rest ? ptr + c : 0));
        at = ptr;
      } else {
        nfCompact(block, segment, size);
        at = GetU16(block + u - 6 - 2 * static_cast<uint32_t>(segment));
      }
    }
  }
  const uint32_t wNow = u - 8 - 2 * static_cast<uint32_t>(GetU16(block + u - 2));
  const uint32_t ptr = GetU16(block + wNow);
  NotifyBlockChanged(block, GetU16(block + areaStart_ - 4), GetU16(block + u - 6), ptr ? GetU16(block + ptr) : 0);
  return block + at + 2;
}

void vxseBlockHeapEngineNonfragmentingInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseBlockHeapEngine>(
      TvxBaseBlockHeapEngine::TClass::Of<TvxNonfragmentingBlockHeapEngine>(), vxDefaultEngineName);
}

void vxseBlockHeapEngineNonfragmentingFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseBlockHeapEngine>(
      TvxBaseBlockHeapEngine::TClass::Of<TvxNonfragmentingBlockHeapEngine>());
}
