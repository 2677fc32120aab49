// Unicode character categories, loaded from the program's resource UNICODEDATA/CATEGORIES.
#include "vxllUnicodeCategories.h"

#include <atomic>

#include "vxllBytes.h"
#include "vxllSync.h"

// The resource, generated at build time (vxllUnicodeCategoryData.cpp).
const uint8_t* vxUnicodeCategoriesResource(std::size_t& size);

namespace {

TvxPadlock* g_padlock = nullptr;
std::atomic<bool> g_loaded{false};
TvxUnicodeCategoryTable* g_table = nullptr;

}  // namespace

void TvxUnicodeCategoryTable::LoadFromStream(TvxStream& stream) {
  while (stream.GetPosition() < stream.GetSize()) {
    uint8_t head[5];
    stream.ReadBuffer(head, 5);
    uint8_t category = head[0];
    uint32_t count = vxll::GetU32(head + 1);
    int64_t left = static_cast<int64_t>(stream.GetSize()) - stream.GetPosition();
    if (static_cast<int64_t>(count) * 8 > left)
      throw EvxReadError::CreateCodeMsg(vxec::IncompatibleStream, "Unicode category record runs past the end");
    std::vector<uint8_t> raw(static_cast<std::size_t>(count) * 8);
    if (count) stream.ReadBuffer(raw.data(), static_cast<int32_t>(raw.size()));
    if (category > 55) continue;
    TvxRangeArray& ranges = ranges_[category];
    TvxCharacterCategories bit = TvxCharacterCategories(1) << category;
    for (uint32_t i = 0; i < count; ++i) {
      TvxCategoryRange r{vxll::GetU32(&raw[i * 8]), vxll::GetU32(&raw[i * 8 + 4])};
      ranges.push_back(r);
      uint32_t last = r.Last > 0xFFFF ? 0xFFFF : r.Last;
      for (uint32_t c = r.First; c <= last; ++c) {
        auto& page = pages_[c >> 8];
        if (!page) {
          page = std::make_unique<TvxCategoriesArray>();
          page->fill(0);
        }
        (*page)[c & 0xFF] |= bit;
      }
    }
  }
}

TvxCharacterCategories TvxUnicodeCategoryTable::CodeUnitCategories(char16_t unit) const {
  const auto& page = pages_[unit >> 8];
  return page ? (*page)[unit & 0xFF] : 0;
}

TvxCharacterCategories TvxUnicodeCategoryTable::CodePointCategories(char32_t cp) const {
  if (cp <= 0xFFFF) return CodeUnitCategories(static_cast<char16_t>(cp));
  TvxCharacterCategories set = 0;
  for (int c = 0; c < 56; ++c) {
    const TvxRangeArray& r = ranges_[c];
    // Ranges are in ascending order as generated; search the first range
    // whose last code point is not below cp.
    std::size_t lo = 0, hi = r.size();
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (r[mid].Last < cp)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < r.size() && r[lo].First <= cp) set |= TvxCharacterCategories(1) << c;
  }
  return set;
}

void vxllUnicodeCategoriesInit() {
  if (!g_padlock) g_padlock = new TvxPadlock();
}

void vxllUnicodeCategoriesFini() {
  delete g_table;
  g_table = nullptr;
  g_loaded.store(false);
  delete g_padlock;
  g_padlock = nullptr;
}

void LoadUnicodeCategories() {
  if (g_loaded.load(std::memory_order_acquire)) return;
  TvxPadlock* lock = TvxPadlock::CreateAndLock(g_padlock);
  try {
    if (!g_loaded.load(std::memory_order_relaxed)) {
      std::size_t size = 0;
      const uint8_t* data = vxUnicodeCategoriesResource(size);
      TvxStaticMemoryStream stream(const_cast<uint8_t*>(data), static_cast<int32_t>(size));
      auto* table = new TvxUnicodeCategoryTable();
      try {
        table->LoadFromStream(stream);
      } catch (...) {
        delete table;
        throw;
      }
      g_table = table;
      g_loaded.store(true, std::memory_order_release);
    }
  } catch (...) {
    lock->Unlock();
    throw;
  }
  lock->Unlock();
}

const TvxUnicodeCategoryTable& vxUnicodeCategoryTable() {
  LoadUnicodeCategories();
  return *g_table;
}

bool CodePointInCategories(char16_t unit, TvxCharacterCategories categories) {
  return (vxUnicodeCategoryTable().CodeUnitCategories(unit) & categories) != 0;
}

bool vxCharacterInCategories(char32_t codePoint, TvxCharacterCategories categories) {
  return (vxUnicodeCategoryTable().CodePointCategories(codePoint) & categories) != 0;
}
