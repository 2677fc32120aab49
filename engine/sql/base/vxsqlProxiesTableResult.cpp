// The table proxy's scans, intermediate result tables and structure changes by restructure.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "vxllBytes.h"
#include "vxllObjectAs.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdKeyEngineComp.h"
#include "vxsdKeyFieldEngineBase.h"
#include "vxsdFieldType.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxsdRecordMapperDescriptor.h"
#include "vxsqlBase.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerSession.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"
#include "vxsrTimeoutHandling.h"

uint8_t CompareVariantsFast(const TvxVariant& left, const TvxVariant& right, uint32_t locale, uint32_t flags);

// ---- scans and record references -----------------------------------------------------------

bool TvxSqlRecordTest::Add(bool newTerm, int32_t offset, int32_t nullByte, uint8_t nullMask, uint8_t fieldType,
                           TOp op, bool negated, int64_t value) {
  TCompare c;
  switch (fieldType & 0x7F) {
    case vxtByte: c.Width = 1; break;
    case vxtWord16: c.Width = 2; break;
    case vxtWord32:
    case vxtAutoInc: c.Width = 4; break;
    case vxtInt8: c.Width = 1, c.Signed = true; break;
    case vxtInt16: c.Width = 2, c.Signed = true; break;
    case vxtInt32: c.Width = 4, c.Signed = true; break;
    case vxtInt64: c.Width = 8, c.Signed = true; break;
    default: return false;
  }
  c.Offset = offset;
  c.NullByte = nullByte;
  c.NullMask = nullMask;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // An empty range (Low > High) for a relation no value meets.
  switch (op) {
    case TOp::Equal: c.Low = c.High = value; break;
    case TOp::NotEqual: c.Low = c.High = value, c.Outside = true; break;
    case TOp::Less:
      c.Low = value == kMin ? 1 : kMin;
      c.High = value == kMin ? 0 : value - 1;
      break;
    case TOp::LessEqual: c.Low = kMin, c.High = value; break;
    case TOp::Greater:
      c.Low = value == kMax ? 1 : value + 1;
      c.High = value == kMax ? 0 : kMax;
      break;
    case TOp::GreaterEqual: c.Low = value, c.High = kMax; break;
  }
  if (negated) c.Outside = !c.Outside;
  if (!newTerm && !Compares.empty()) Compares.back().TermEnd = false;
  c.TermEnd = true;
  Compares.push_back(c);
  // Each comparison of the last term leads past it when it refuses.
  const auto next = static_cast<uint32_t>(Compares.size());
  for (size_t i = Compares.size(); i-- > 0;) {
    Compares[i].NextTerm = next;
    if (i == 0 || Compares[i - 1].TermEnd) break;
  }
  return true;
}

bool TvxSqlRecordTest::Passes(const uint8_t* record) const {
  const size_t n = Compares.size();
  for (size_t i = 0; i < n;) {
    const TCompare& c = Compares[i];
    // A NULL column makes the comparison unknown, not false.
    if ((record[c.NullByte] & c.NullMask) == 0) {
      const uint8_t* b = record + c.Offset;
      int64_t v;
      switch (c.Width) {
        case 1: v = c.Signed ? int64_t{static_cast<int8_t>(b[0])} : int64_t{b[0]}; break;
        case 2: v = c.Signed ? int64_t{vxll::GetI16(b)} : int64_t{vxll::GetU16(b)}; break;
        case 4: v = c.Signed ? int64_t{vxll::GetI32(b)} : int64_t{vxll::GetU32(b)}; break;
        default: v = vxll::GetI64(b); break;
      }
      if ((v >= c.Low && v <= c.High) == c.Outside) {
        i = c.NextTerm;  // this term refuses; the next one may accept
        continue;
      }
    }
    if (c.TermEnd) return true;
    ++i;
  }
  return false;
}

void TvxSqlTableProxy::ScanRecords(bool backward, const std::function<bool()>& callback, TvxSqlRecordTest* test,
                                   bool readOnly) {
  scannedByLeaves_ = false;
  if (alternate_) {
    // P4: the key table in its key order; each entry positions this table
    // on the record it refers to (an entry whose record is gone is passed).
    TvxSqlFieldProxy* refField = stpVirtualRefField(*alternate_);
    TvxVariant ref;
    alternate_->ScanRecords(backward, [&] {
      refField->GetValue(nullptr, ref);
      if (!GotoRefNr(static_cast<uint64_t>(ref.AsInt64()))) return true;
      return callback();
    });
    return;
  }
  uint8_t* buffer = record_.get();
  const int32_t length = recordLength_;
  const auto each = [&](const void* record, uint64_t reference) {
    if (test && test->Active() && !test->Passes(record ? static_cast<const uint8_t*>(record) : buffer)) {
      if (++test->Refused % 1024 == 0) vxCheckTimeout();
      return true;
    }
    // P1: the presented record always lands in the proxy's buffer.
    if (record && record != buffer) std::memcpy(buffer, record, static_cast<size_t>(length));
    currentRef_ = reference;
    eof_ = false;
    return callback();
  };
  if (readOnly) {
    // A BLOB is read through the cursor's position, which moves a leaf at a time here.
    bool blob = false;
    for (const auto& f : fields_) blob = blob || f->sfpIsBlob();
    auto* table = blob ? nullptr : dynamic_cast<TvxServerTableCursor*>(cursor_);
    if (table && table->tcWalkRecords(backward, buffer, each)) {
      scannedByLeaves_ = true;
      return;
    }
  }
  cursor_->sbcIterateRecords(
      buffer, backward, nullptr, [&](void*, const void* record, uint64_t reference) { return each(record, reference); },
      nullptr);
}

namespace {

// Hands the reference of each entry of a run to `take` in turn (false stops);
// answers the entries used, the stopping one included.
template <class Take>
size_t TakeRunReferences(const TvxIndexEntryRun& run, Take&& take) {
  const uint8_t* entry = run.First;
  for (size_t i = 0; i < run.Count; ++i, entry += run.Stride)
    if (!take(vxll::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset))) return i + 1;
  return run.Count;
}

// A key field that goes straight into a field of the target's record: its
// number and offset in the key, the target field's number, offset and
// length (the key field's too).
struct TKeySpot {
  int32_t Key, KeyOffset, Field, Offset, Length;
};

// The spots of the keys' straight way into `target`: one per pair (a field
// of the scanned table, a field of `target`) whose key field has the
// target field's type and length, and every field of `target` written;
// empty otherwise.
std::vector<TKeySpot> StraightKeySpots(TvxCompKeyEngine* keys, TvxFieldsDescriptor* target,
                                       const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<TKeySpot> spots;
  for (const auto& [from, to] : pairs) {
    int32_t k = -1;
    for (int32_t i = 0; i < keys->GetKeyFieldCount() && k < 0; ++i)
      if (keys->GetKeyFieldEngine(i)->GetFieldNumber() == from) k = i;
    if (k < 0 || to < 0 || to >= target->Count()) break;
    const TvxCompositeKeyFieldEngine* e = keys->GetKeyFieldEngine(k);
    const TvxFieldDescriptor* f = target->GetField(to);
    if (f->GetFieldType() != e->GetFieldType() || f->GetLength() != e->GetFieldLength()) break;
    spots.push_back(TKeySpot{k, keys->GetKeyFieldOffset(k), to, f->GetOffset(), f->GetLength()});
  }
  std::vector<bool> written(static_cast<size_t>(target->Count()));
  for (const TKeySpot& s : spots) written[static_cast<size_t>(s.Field)] = true;
  if (spots.size() != pairs.size() || std::find(written.begin(), written.end(), false) != written.end())
    spots.clear();
  return spots;
}

// Every spot's field of `key` into the record `out` (a NULL one zeroed).
// `clean` says that no field of `out` is marked NULL (every field is a
// spot's): a key without a NULL field then only moves its bytes. Answers
// whether `out` is clean afterwards.
bool WriteKeySpots(TvxCompKeyEngine* keys, TvxFieldsDescriptor* target, const std::vector<TKeySpot>& spots,
                   const void* key, uint8_t* out, bool clean) {
  const bool anyNull = keys->HasNullField(key);
  if (clean && !anyNull) {
    for (const TKeySpot& s : spots) {
      const uint8_t* from = static_cast<const uint8_t*>(key) + s.KeyOffset;
      if (s.Length == 4)
        std::memcpy(out + s.Offset, from, 4);
      else if (s.Length == 8)
        std::memcpy(out + s.Offset, from, 8);
      else
        std::memcpy(out + s.Offset, from, static_cast<size_t>(s.Length));
    }
    return true;
  }
  for (const TKeySpot& s : spots) {
    const bool isNull = anyNull && keys->IsKeyFieldNull(key, s.Key);
    target->SetRecordFieldNull(s.Field, out, isNull);
    if (isNull)
      std::memset(out + s.Offset, 0, static_cast<size_t>(s.Length));
    else
      std::memcpy(out + s.Offset, static_cast<const uint8_t*>(key) + s.KeyOffset, static_cast<size_t>(s.Length));
  }
  return !anyNull;
}

}  // namespace

TvxCompKeyEngine* TvxSqlTableProxy::stpKeyScanEngine(const std::vector<int32_t>& needed, bool anyKeys) {
  // The type questions are answered once per cursor and key engine (a key
  // scan runs once per probe of a join).
  if (keyScan_.Cursor != cursor_) {
    keyScan_ = TKeyScanCache{};
    keyScan_.Cursor = cursor_;
    keyScan_.Table = vxObjectAs<TvxServerTableCursor>(cursor_);
  }
  TvxServerTableCursor* table = keyScan_.Table;
  // A record filter would need the records.
  if (alternate_ || !table || !layout_ || !table->GetCurrentIndex() ||
      (table->GetRecordFilter() && table->GetRecordFilter()->GetActive()))
    return nullptr;
  TvxBaseKeyEngine* engine = table->GetCurrentIndex()->GetKeyEngine();
  if (keyScan_.Engine != engine || !engine) {
    auto* comp = vxObjectAs<TvxCompKeyEngine>(engine);
    keyScan_.Engine = engine;
    keyScan_.Keys = comp && comp->KeyGivesFields() ? comp : nullptr;
    keyScan_.Comp = comp;
  }
  TvxCompKeyEngine* keys = anyKeys && needed.empty() ? keyScan_.Comp : keyScan_.Keys;
  if (!keys) return nullptr;
  for (int32_t field : needed) {
    bool found = false;
    for (int32_t i = 0; i < keys->GetKeyFieldCount() && !found; ++i)
      found = keys->GetKeyFieldEngine(i)->GetFieldNumber() == field;
    if (!found) return nullptr;
  }
  return keys;
}

bool TvxSqlTableProxy::ScanKeys(bool backward, const std::vector<int32_t>& needed,
                                const std::function<bool()>& callback, TvxSqlTableProxy* into,
                                const std::vector<std::pair<int32_t, int32_t>>* pairs, bool* direct) {
  if (direct) *direct = false;
  TvxCompKeyEngine* keys = stpKeyScanEngine(needed);
  if (!keys) return false;
  std::vector<TKeySpot> spots;
  TvxFieldsDescriptor* target = into ? into->GetFieldsDescriptor() : nullptr;
  if (target && pairs && direct) spots = StraightKeySpots(keys, target, *pairs);
  uint8_t* buffer = record_.get();
  const auto iterate = [&](auto&& take) {
    cursor_->sbcIterateRecords(
        nullptr, backward,
        [&](void*, const void* key, uint64_t reference) {
          take(key);
          currentRef_ = reference;
          eof_ = false;
          return callback();
        },
        nullptr, nullptr);
  };
  if (!spots.empty()) {
    uint8_t* out = into->GetRecordBuffer();
    into->InitRecord();
    *direct = true;
    // The callback may change the record between the keys.
    iterate([&](const void* key) { WriteKeySpots(keys, target, spots, key, out, false); });
    return true;
  }
  layout_->InitRecord(buffer);  // every field NULL
  iterate([&](const void* key) { keys->KeyToRecord(key, buffer); });  // P1
  return true;
}

bool TvxSqlTableProxy::stpWalkKeys(const std::vector<int32_t>& needed, const std::function<bool()>& callback) {
  auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_);
  if (alternate_ || !table || !layout_ || !table->GetCurrentIndex() ||
      (table->GetRecordFilter() && table->GetRecordFilter()->GetActive()))
    return false;
  auto* keys = dynamic_cast<TvxCompKeyEngine*>(table->GetCurrentIndex()->GetKeyEngine());
  // (The no-null engine keeps no NULL marks.)
  if (!keys || &keys->GetClassInfo() != &TvxCompKeyEngine::ClassInfo() || needed.empty()) return false;
  // Each needed field's key field holds the field's whole bytes as they
  // are, and every record has its key (none left out for its nulls).
  struct TSpot {
    int32_t Key, KeyOffset, Field, Offset, Length;
  };
  std::vector<TSpot> spots;
  for (const int32_t field : needed) {
    const TvxCompositeKeyFieldEngine* e = nullptr;
    int32_t k = 0;
    for (; k < keys->GetKeyFieldCount(); ++k)
      if (keys->GetKeyFieldEngine(k)->GetFieldNumber() == field) {
        e = keys->GetKeyFieldEngine(k);
        break;
      }
    if (!e || field < 0 || field >= layout_->Count() || &e->GetClassInfo() != &TvxCompositeKeyFieldEngine::ClassInfo() ||
        !e->GetExactValue() || e->GetSkipNulls() || e->GetSkipNonNulls() ||
        e->GetKeyFieldLength() != e->GetFieldLength() || e->GetBuildLength() != e->GetFieldLength() ||
        layout_->GetField(field)->GetLength() != e->GetFieldLength())
      return false;
    spots.push_back(TSpot{k, keys->GetKeyFieldOffset(k), field, layout_->GetField(field)->GetOffset(),
                          e->GetFieldLength()});
  }
  uint8_t* buffer = record_.get();
  layout_->InitRecord(buffer);  // every field NULL
  // The null flags of the fields are written only where they change: a
  // key without NULL after one whose fields all had values takes its
  // bytes alone.
  bool valued = false;
  return table->tcWalkKeyRuns(false, [&](const TvxIndexEntryRun& run) -> size_t {
    const uint8_t* entry = run.First;
    for (size_t i = 0; i < run.Count; ++i, entry += run.Stride) {
      const bool anyNull = keys->AnyKeyFieldNull(entry);
      if (valued && !anyNull) {
        for (const TSpot& s : spots)  // P1
          std::memcpy(buffer + s.Offset, entry + s.KeyOffset, static_cast<size_t>(s.Length));
      } else {
        for (const TSpot& s : spots) {  // P1
          const bool isNull = anyNull && keys->IsKeyFieldNull(entry, s.Key);
          layout_->SetRecordFieldNull(s.Field, buffer, isNull);
          if (!isNull) std::memcpy(buffer + s.Offset, entry + s.KeyOffset, static_cast<size_t>(s.Length));
        }
        valued = !anyNull;
      }
      currentRef_ = vxll::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset);
      eof_ = false;
      if (!callback()) return i + 1;
    }
    return run.Count;
  });
}

[[gnu::hot]] inline TvxCompKeyEngine* TvxSqlTableProxy::stpProbeEngine(const std::vector<int32_t>* keys, int32_t count,
                                                          bool built, bool& fromKeys) {
  // The key engine whose keys hold their fields' bytes (the cursor a table
  // cursor on the active index without a record filter; any compound one
  // for a key built from a record); with `keys`, one that also gives back
  // every field numbered there.
  // A probe of a join asks once per run of probes: the answer kept for
  // the cursor's index and key engine serves while they, the question
  // (`count`, `built`, `keys` none or empty) and what stpKeyScanEngine asks
  // of the cursor (no alternate index, no active record filter) stay.
  const int8_t asked = keys == nullptr ? 0 : keys->empty() ? 1 : 2;
  const TKeyScanCache::TProbeEngine& kept = keyScan_.Probe;
  if (asked == kept.Asked && count == kept.Count && built == kept.Built && kept.Engine != nullptr &&
      keyScan_.Cursor == cursor_ && !alternate_ && layout_ != nullptr) [[likely]] {
    TvxServerTableCursor* table = keyScan_.Table;
    TvxBaseIndexEngine* index = table != nullptr ? table->GetCurrentIndex() : nullptr;
    if (index != nullptr && index == kept.Index && index->GetKeyEngine() == kept.Keys &&
        !(table->GetRecordFilter() && table->GetRecordFilter()->GetActive())) [[likely]] {
      fromKeys = kept.FromKeys;
      return kept.Engine;
    }
  }
  return stpAskProbeEngine(keys, count, built, fromKeys);
}

[[gnu::noinline]] TvxCompKeyEngine* TvxSqlTableProxy::stpAskProbeEngine(const std::vector<int32_t>* keys,
                                                                        int32_t count, bool built, bool& fromKeys) {
  const int8_t asked = keys == nullptr ? 0 : keys->empty() ? 1 : 2;
  TKeyScanCache::TProbeEngine& kept = keyScan_.Probe;
  kept = TKeyScanCache::TProbeEngine{};
  static const std::vector<int32_t> none;
  TvxCompKeyEngine* engine = stpKeyScanEngine(keys != nullptr ? *keys : none, built);
  fromKeys = engine != nullptr && keys != nullptr;
  if (engine == nullptr && keys != nullptr) engine = stpKeyScanEngine(none, built);
  if (!engine || &engine->GetClassInfo() != &TvxCompKeyEngine::ClassInfo() || count < 1 ||
      count > engine->GetKeyFieldCount() || engine->GetKeyLength() > recordLength_)
    return nullptr;
  if (!fromKeys) {
    // A BLOB is read through the cursor's position, which a probe does not
    // move from entry to entry.
    if (keyScan_.Blob < 0) {
      keyScan_.Blob = 0;
      for (const auto& f : fields_)
        if (f->sfpIsBlob()) keyScan_.Blob = 1;
    }
    if (keyScan_.Blob != 0) return nullptr;
  }
  // (stpKeyScanEngine made keyScan_ this cursor's: its table cursor has an
  // index.)
  if (asked < 2) {
    TvxBaseIndexEngine* index = keyScan_.Table->GetCurrentIndex();
    keyScan_.Probe = TKeyScanCache::TProbeEngine{index, index->GetKeyEngine(), engine, count, asked, built, fromKeys, {}, {}};
  }
  return engine;
}

[[gnu::hot]] bool TvxSqlTableProxy::stpProbeRuns(TvxCompKeyEngine* engine, bool fromKeys, const std::vector<int32_t>* keys,
                                    const uint8_t* key, int32_t count, TvxSqlProbeStep callback,
                                    const std::function<bool(size_t)>* counter) {
  // Nothing reads a field of the rows and the caller counts them: the
  // runs' sizes alone.
  if (fromKeys && keys->empty() && counter != nullptr) return keyScan_.Table->tcProbeCounts(key, count, *counter);
  struct TProbe {
    TvxSqlTableProxy* Proxy;
    TvxCompKeyEngine* Engine;
    TvxSqlProbeStep Callback;
  } probe{this, engine, callback};
  // (One pointer caught: the callbacks need no memory of their own.)
  TProbe* at = &probe;
  // No record is read: each run of entries is taken here, each entry
  // giving its reference (and, where fields are read, its key's fields).
  if (fromKeys && keys->empty()) {
    // Nothing reads a field of the rows.
    return keyScan_.Table->tcProbeEntries(key, count, [at](const TvxIndexEntryRun& run) -> size_t {
      return TakeRunReferences(run, [at](uint64_t reference) {
        at->Proxy->currentRef_ = reference;
        at->Proxy->eof_ = false;
        return at->Callback();
      });
    });
  }
  if (fromKeys) {
    layout_->InitRecord(record_.get());  // every field NULL
    return keyScan_.Table->tcProbeEntries(key, count, [at](const TvxIndexEntryRun& run) -> size_t {
      const uint8_t* entry = run.First;
      for (size_t i = 0; i < run.Count; ++i, entry += run.Stride) {
        at->Engine->KeyToRecord(entry, at->Proxy->record_.get());  // P1
        at->Proxy->currentRef_ = vxll::GetU64(run.RefOffset < 0 ? entry : entry + run.RefOffset);
        at->Proxy->eof_ = false;
        if (!at->Callback()) return i + 1;
      }
      return run.Count;
    });
  }
  // P1: each record is read into the buffer itself.
  return keyScan_.Table->tcProbeRuns(key, count, record_.get(), [at](const void*, const void*, uint64_t reference) {
    at->Proxy->currentRef_ = reference;
    at->Proxy->eof_ = false;
    return at->Callback();
  });
}

[[gnu::hot]] bool TvxSqlTableProxy::stpProbeNumbers(const int64_t* values, int32_t count, const std::vector<int32_t>* keys,
                                       bool& byKeys, TvxSqlProbeStep callback,
                                       const std::function<bool(size_t)>* counter) {
  byKeys = false;
  bool fromKeys = false;
  TvxCompKeyEngine* engine = stpProbeEngine(keys, count, false, fromKeys);
  if (engine == nullptr) return false;
  uint8_t* key = lowKey_.get();
  // The key of the plan kept with the engine's answer, else worked out
  // (and planned) by stpProbeNumberKey.
  const TKeyScanCache::TProbeEngine::TNumberKey& plan = keyScan_.Probe.NumberKey;
  if (keyScan_.Probe.Engine == engine && plan.Count == count) [[likely]] {
    if (!stpKeyFromPlan(plan, values, key)) return false;
  } else if (!stpProbeNumberKey(engine, values, count, key)) {
    return false;
  }
  const bool probed = stpProbeRuns(engine, fromKeys, keys, key, count, callback, counter);
  byKeys = probed && fromKeys;
  return probed;
}

bool TvxSqlTableProxy::stpProbeIndexNumbers(const std::string& index, int32_t& number, const int64_t* values,
                                            int32_t count, const std::function<bool()>& callback) {
  // (The key scan's answer for the cursor, where it has one, spares the
  // class walk.)
  auto* table = keyScan_.Cursor == cursor_ && keyScan_.Table != nullptr ? keyScan_.Table
                                                                        : vxObjectAs<TvxServerTableCursor>(cursor_);
  TvxServerBaseTable* base = table ? table->GetTable() : nullptr;
  TvxBaseIndicesEngine* indices = base ? base->GetIndicesEngine() : nullptr;
  TvxBaseIndicesDescriptor* names = indices ? indices->GetDescriptor() : nullptr;
  if (alternate_ || !names || !layout_ || count < 1) return false;
  // The index where it was found last while it still bears the name, else
  // looked up by the name (as a switch to it finds it).
  if (number < 0 || number >= names->Count() || number >= indices->IndexCount() ||
      names->GetIndex(number)->GetName() != index)
    number = names->GetIndexFromName(index);
  if (number < 0 || number >= indices->IndexCount()) return false;
  TvxBaseIndexEngine* engine = indices->Index(number);
  // The conditions of stpProbeEngine for a probe that reads no field: a
  // compound key engine whose keys hold their fields' bytes.
  TvxBaseKeyEngine* built = engine ? engine->GetKeyEngine() : nullptr;
  if (!built) return false;
  uint8_t* key = lowKey_.get();
  TIndexNumbers& kept = indexNumbers_;
  if (kept.Index == engine && kept.Built == built && kept.Key.Count == count) {
    // The pair asked before: the same tests answered yes, the same plan.
    if (kept.Key.Length > recordLength_ || !stpKeyFromPlan(kept.Key, values, key)) return false;
  } else {
    kept = TIndexNumbers{};
    if (&built->GetClassInfo() != &TvxCompKeyEngine::ClassInfo()) return false;
    auto* keys = static_cast<TvxCompKeyEngine*>(built);
    if (!keys->KeyGivesFields() || count > keys->GetKeyFieldCount() || keys->GetKeyLength() > recordLength_)
      return false;
    if (!stpMakeNumberKey(keys, values, count, key)) return false;
    if (stpPlanNumberKey(keys, count, kept.Key)) {
      kept.Index = engine;
      kept.Built = built;
    }
  }
  // (One pointer caught: the callback needs no memory of its own.)
  struct TProbe {
    TvxSqlTableProxy* Proxy;
    const std::function<bool()>* Callback;
  } probe{this, &callback};
  TProbe* at = &probe;
  return table->tcProbeIndexEntries(engine, key, count, [at](const TvxIndexEntryRun& run) -> size_t {
    return TakeRunReferences(run, [at](uint64_t reference) {
      at->Proxy->currentRef_ = reference;
      at->Proxy->eof_ = false;
      return (*at->Callback)();
    });
  });
}

[[gnu::hot]] bool TvxSqlTableProxy::stpProbeText(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source,
                                    const std::vector<int32_t>* keys, bool& byKeys, bool& empty,
                                    TvxSqlProbeStep callback, const std::function<bool(size_t)>* count) {
  byKeys = false;
  empty = false;
  bool fromKeys = false;
  TvxCompKeyEngine* engine = stpProbeEngine(keys, 1, true, fromKeys);
  // The key the range's bound is built as (the cursor's tcBuildKey of the
  // range's record).
  uint8_t* key = lowKey_.get();
  if (engine == nullptr || !stpTextKey(engine, target, source, key, empty)) return false;
  // An empty text's range is left to the range path (R8 of the row ranges
  // marks no factor for it).
  if (empty) return false;
  const bool probed = stpProbeRuns(engine, fromKeys, keys, key, 1, callback, count);
  byKeys = probed && fromKeys;
  return probed;
}

int64_t TvxSqlTableProxy::CopyKeysInto(bool backward, TvxSqlTableProxy* into,
                                       const std::vector<std::pair<int32_t, int32_t>>& pairs, int64_t skip,
                                       int64_t count, bool* byLeaves) {
  if (byLeaves) *byLeaves = false;
  std::vector<int32_t> needed;
  for (const auto& pair : pairs) needed.push_back(pair.first);
  int64_t read = 0;
  TvxCompKeyEngine* keys = into ? stpKeyScanEngine(needed) : nullptr;
  if (!keys || count == 0) return keys ? 0 : -1;
  TvxFieldsDescriptor* target = into->GetFieldsDescriptor();
  const std::vector<TKeySpot> spots = target ? StraightKeySpots(keys, target, pairs) : std::vector<TKeySpot>();
  if (spots.empty()) return -1;
  if (into->bulk_) {
    // Room for the rows in the bulk buffer at once (the index's keys bound
    // them), so that it is not copied as it grows.
    uint32_t keysInIndex = 0;
    if (cursor_->sbcGetRecordCountEx(1, keysInIndex, false) == 0) {
      const int64_t rows = std::max<int64_t>((count >= 0 ? std::min<int64_t>(count, keysInIndex) : keysInIndex) - skip, 0);
      const int64_t room = std::min<int64_t>(into->bulkCount_ + rows, into->bulkLimit_);
      into->bulkRecords_.reserve(static_cast<size_t>(room) * static_cast<size_t>(into->recordLength_));
    }
  }
  // The index's leaves a run of entries at a time: a leaf's records made
  // in a staging area of its own (small and at hand), then appended to the
  // target's bulk buffer at once (false: no such walk, nothing read).
  const auto copyRuns = [&]() -> bool {
    const size_t length = static_cast<size_t>(into->recordLength_);
    // The record of a key without NULLs before its fields' bytes go in: every
    // field a spot's (StraightKeySpots), none NULL, its bytes zero.
    std::vector<uint8_t> blank(length);
    into->layout_->InitRecord(blank.data());
    for (const TKeySpot& spot : spots) {
      target->SetRecordFieldNull(spot.Field, blank.data(), false);
      std::memset(blank.data() + spot.Offset, 0, static_cast<size_t>(spot.Length));
    }
    bool fixed = true;  // every spot four or eight bytes long
    for (const TKeySpot& spot : spots) fixed = fixed && (spot.Length == 4 || spot.Length == 8);
    // Blank records; a key with a NULL field marks its slot, which is made
    // blank again once the run is appended (a spot's NULL mark stays else).
    std::vector<uint8_t> staging;
    std::vector<size_t> marked;
    uint64_t lastRef = 0;
    const auto take = [&](const TvxIndexEntryRun& run) -> size_t {
      size_t n = run.Count;
      if (count >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), count - read));
      const size_t at = read < skip ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), skip - read)) : 0;
      for (size_t have = staging.size() / length; have < n - at; ++have)
        staging.insert(staging.end(), blank.begin(), blank.end());
      uint8_t* out = staging.data();
      const uint8_t* key = run.First + static_cast<ptrdiff_t>(at) * run.Stride;
      for (size_t i = at; i < n; ++i, key += run.Stride, out += length) {
        const bool anyNull = keys->AnyKeyFieldNull(key);
        if (anyNull || !fixed) {
          WriteKeySpots(keys, target, spots, key, out, false);
          if (anyNull) marked.push_back(i - at);
          continue;
        }
        for (const TKeySpot& spot : spots)
          if (spot.Length == 4)
            std::memcpy(out + spot.Offset, key + spot.KeyOffset, 4);
          else
            std::memcpy(out + spot.Offset, key + spot.KeyOffset, 8);
      }
      for (size_t done = 0; done < n - at;) {
        // P3: the bulk buffer flushed when full.
        if (into->bulkCount_ >= into->bulkLimit_) into->stpFlushBulk();
        const size_t m = std::min(n - at - done, static_cast<size_t>(into->bulkLimit_ - into->bulkCount_));
        const uint8_t* from = staging.data() + done * length;
        into->bulkRecords_.append(from, m * length);
        into->bulkCount_ += static_cast<int32_t>(m);
        done += m;
      }
      for (const size_t slot : marked) std::memcpy(staging.data() + slot * length, blank.data(), length);
      marked.clear();
      if (n > 0) {
        const uint8_t* last = run.First + static_cast<ptrdiff_t>(n - 1) * run.Stride;
        lastRef = vxll::GetU64(run.RefOffset < 0 ? last : last + run.RefOffset);
      }
      read += static_cast<int64_t>(n);
      vxCheckTimeout();
      return n;
    };
    if (!keyScan_.Table->tcWalkKeyRuns(backward, take)) return false;
    if (read > 0) {
      currentRef_ = lastRef;
      eof_ = false;
    }
    return true;
  };
  if (into->bulk_ && keyScan_.Table && copyRuns()) {
    if (byLeaves) *byLeaves = true;
    return read;
  }
  uint8_t* out = into->GetRecordBuffer();
  into->InitRecord();
  bool clean = false;
  cursor_->sbcIterateRecords(
      nullptr, backward,
      [&](void*, const void* key, uint64_t reference) {
        currentRef_ = reference;
        eof_ = false;
        if (read >= skip) {
          // A bulk insert leaves the record as it was.
          clean = WriteKeySpots(keys, target, spots, key, out, clean) && into->bulk_;
          into->InsertRecord(false);
        }
        ++read;
        if (read % 1024 == 0) vxCheckTimeout();
        return count < 0 || read < count;
      },
      nullptr, nullptr);
  return read;
}

bool TvxSqlTableProxy::GotoRefNr(uint64_t refNr) {
  auto* table = vxObjectAs<TvxServerTableCursor>(cursor_);
  if (!table) return false;
  if (table->tcGotoRefNr(static_cast<int64_t>(refNr), record_.get()) != 0) return false;
  currentRef_ = refNr;
  eof_ = false;
  return true;
}

bool TvxSqlTableProxy::stpGotoRefNrForChange(uint64_t refNr) {
  // (A derived proxy reads through its own GotoRefNr.)
  auto* table = &GetClassInfo() == &ClassInfo() ? vxObjectAs<TvxServerTableCursor>(cursor_) : nullptr;
  if (!table) return GotoRefNr(refNr);
  if (table->tcGotoRefNr(static_cast<int64_t>(refNr), record_.get(), true) != 0) return false;
  currentRef_ = refNr;
  eof_ = false;
  return true;
}

void TvxSqlTableProxy::stpForgetHeld() noexcept {
  if (&GetClassInfo() != &ClassInfo() || !cursor_ || CursorHandedOver) return;
  if (auto* table = vxObjectAs<TvxServerTableCursor>(cursor_)) table->tcForgetHeld();
}

uint8_t* TvxSqlTableProxy::stpSwapRecordBuffer(uint8_t* buffer) {
  uint8_t* previous = record_.release();
  record_.reset(buffer);
  return previous;
}

std::unique_ptr<TvxSqlFieldDefList> TvxSqlTableProxy::GetFieldDefs() {
  auto defs = std::make_unique<TvxSqlFieldDefList>();
  if (!layout_) return defs;
  for (int i = 0; i < layout_->Count(); ++i) {
    TvxFieldDescriptor* f = layout_->GetField(i);
    defs->Add(f->GetName(), f->GetDescription(), static_cast<uint8_t>(f->GetFieldType()), f->GetUnits(),
              f->GetDecimals(), 1, 1, f->GetRequired(), 0, TvxVariant(), f->GetHidden(), f->GetLocaleDescriptor(),
              nullptr);
  }
  return defs;
}

// ---- intermediate result tables ------------------------------------------------------------

namespace {

// Copies field i of the source to field i of the target, record by record,
// inside a transaction of the database proxy (rolled back on failure).
void stpCopyInTransaction(TvxSqlDatabaseProxy* database, const std::function<void()>& work) {
  database->StartTransactionWith(nullptr, -1, false, true);
  try {
    work();
  } catch (...) {
    database->Rollback();
    throw;
  }
  database->sdpCommitOrRollback();
}

std::unique_ptr<TvxSqlRecordCopier> stpMakeCopier(TvxSqlTableProxy* source, TvxSqlTableProxy* target,
                                                  bool blobsByValue, uint8_t blobMode) {
  auto copier = std::make_unique<TvxSqlRecordCopier>(blobsByValue, blobMode != 0);
  const int32_t n = std::min(source->stpGetFieldCount(), target->stpGetFieldCount());
  for (int32_t i = 0; i < n; ++i) copier->AddField(source->stpGetField(i), target->stpGetField(i));
  return copier;
}

}  // namespace

TvxSqlTableProxy* TvxSqlTableProxy::CopySorted(TvxSqlNode* owner) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < stpGetFieldCount(); ++i)
    if (vxSqlIsOrderableType(stpGetField(i)->sfpGetRealType())) keys.push_back(i);
  if (keys.empty())
    throw EvxSqlTableProxyException::CreateCodeMsg(vxec::CapabilityNotSupported, "No orderable column to sort by");
  auto defs = GetFieldDefs();
  std::unique_ptr<TvxSqlTableProxy> result(database_->CreateSortTable(
      owner, defs.get(), static_cast<int32_t>(keys.size()), keys.data(), "#SORTINDEX"));
  stpCopyInTransaction(database_, [&] { cursor_->sbcCopyRecords(result->stpGetCursor(), 1, 0, false); });
  result->SetIndex("#SORTINDEX");
  return result.release();
}

TvxSqlTableProxy* TvxSqlTableProxy::CopyDistinct(TvxSqlContext* context, TvxSqlNode* owner, bool alreadyOrdered,
                                                 bool blobsByValue, uint8_t blobMode, bool caseFlag,
                                                 bool largeObjectsAllowed) {
  // Equal rows must be neighbours: a result table is ordered over all its
  // fields (text compared with the case flag, so that two rows equal here
  // never lie apart); a stored table is never rewritten for the question
  // and is read through an ordered copy instead.
  std::unique_ptr<TvxSqlTableProxy> sorted;
  TvxSqlTableProxy* source = this;
  if (!alreadyOrdered) {
    auto order = [&](TvxDataDictionary& d) { return vxSqlIndexOnAllFields(d, largeObjectsAllowed, caseFlag); };
    if (!Temporary) {
      sorted.reset(CopyRange(nullptr, std::numeric_limits<int64_t>::max(), 0, true, 0));
      source = sorted.get();
    }
    const int32_t code = source->ApplyOrder(context, order);
    if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  }
  auto defs = source->GetFieldDefs();
  std::unique_ptr<TvxSqlTableProxy> result(database_->CreateTempTable(owner, defs.get()));
  auto copier = stpMakeCopier(source, result.get(), blobsByValue, blobMode);
  const int32_t n = source->stpGetFieldCount();
  std::vector<TvxVariant> previous(static_cast<size_t>(n)), current(static_cast<size_t>(n));
  bool first = true;
  stpCopyInTransaction(database_, [&] {
    result->BeginBulkInsert();
    try {
      source->ScanRecords(false, [&] {
        for (int32_t i = 0; i < n; ++i) source->stpGetField(i)->GetValue(nullptr, current[static_cast<size_t>(i)]);
        bool differs = first;
        for (int32_t i = 0; i < n && !differs; ++i) {
          const TvxVariant& a = current[static_cast<size_t>(i)];
          const TvxVariant& b = previous[static_cast<size_t>(i)];
          const bool na = a.IsNull() || a.IsEmpty(), nb = b.IsNull() || b.IsEmpty();
          if (na && nb) continue;  // two Nulls are equal here
          if (na != nb) {
            differs = true;
            break;
          }
          const uint8_t c = CompareVariantsFast(a, b, 0, 0);
          if (c != 1 && c != 3) differs = true;
        }
        if (differs) {
          result->InitRecord();
          copier->Execute();
          result->InsertRecord(false);
        }
        first = false;
        previous.swap(current);
        return true;
      });
    } catch (...) {
      result->EndBulkInsert(true);
      throw;
    }
    result->EndBulkInsert(false);
  });
  return result.release();
}

TvxSqlTableProxy* TvxSqlTableProxy::CopyWithNames(const std::vector<std::string>& names, uint8_t blobMode) {
  auto defs = std::make_unique<TvxSqlFieldDefList>();
  for (int32_t i = 0; i < stpGetFieldCount(); ++i) {
    TvxFieldDescriptor* f = layout_->GetField(i);
    const std::string name = static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)] : f->GetName();
    defs->Add(name, f->GetDescription(), static_cast<uint8_t>(f->GetFieldType()), f->GetUnits(), f->GetDecimals(), 1,
              1, f->GetRequired(), 0, TvxVariant(), f->GetHidden(), f->GetLocaleDescriptor(), nullptr);
  }
  std::unique_ptr<TvxSqlTableProxy> result(database_->CreateTempTable(owner_, defs.get()));
  auto copier = stpMakeCopier(this, result.get(), true, blobMode);
  stpCopyInTransaction(database_, [&] {
    for (bool more = First(); more; more = Next()) {
      result->InitRecord();
      copier->Execute();
      result->InsertRecord(false);
    }
  });
  return result.release();
}

TvxSqlTableProxy* TvxSqlTableProxy::CopyRange(TvxSqlNode* owner, int64_t count, int64_t skip, bool blobsByValue,
                                              uint8_t blobMode) {
  auto defs = GetFieldDefs();
  std::unique_ptr<TvxSqlTableProxy> result(database_->CreateTempTable(owner, defs.get()));
  if (count <= 0) return result.release();
  auto copier = stpMakeCopier(this, result.get(), blobsByValue, blobMode);
  stpCopyInTransaction(database_, [&] {
    bool more = First();
    for (int64_t passed = 0; more && passed < skip; ++passed) more = Next();
    for (int64_t copied = 0; more && copied < count; ++copied) {
      result->InitRecord();
      copier->Execute();
      result->InsertRecord(false);
      more = Next();
    }
  });
  return result.release();
}

void TvxSqlTableProxy::CopyStructureTo(const std::string& alias, const std::string& targetName, bool copyRecords,
                                       const std::vector<std::string>* names, bool plainStructure) {
  TvxSqlDatabaseProxy* target = database_->GetDatabaseProxy(alias);
  target->sdpDropTable(targetName);  // the result does not matter
  auto dictionary = std::make_unique<TvxDataDictionary>();
  dictionary->Assign(*stpDictionary());
  const bool local = vxIsLocalTempTableName(targetName);
  if (plainStructure) {
    dictionary->RemoveIndicesDescriptor();
    if (TvxCustomDescsDescriptor* custom = dictionary->GetCustomDescsDescriptor())
      for (int i = custom->Count() - 1; i >= 0; --i)
        if (vxSqlSameText(custom->GetCustom(i)->GetName(), "RefIntegrity")) custom->RemoveCustom(i);
    if (!local && !vxIsGlobalTempTableName(targetName)) {
      TvxMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
      indices->AddIndex("Sequential Access Index", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxRefKeyDescriptor>(),
                        "Sequential Access Index", vxDupNone);
    }
  }
  TvxFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  if (names)
    for (size_t i = 0; i < names->size() && static_cast<int>(i) < fields->Count(); ++i)
      fields->GetField(static_cast<int>(i))->SetName((*names)[i]);
  for (int i = 0; i < fields->Count(); ++i) fields->GetField(i)->SetDescription("");
  if (local) {
    if (target->TableExists(targetName, ""))
      throw EvxSqlProxyException::CreateMsgFmt("Temporary table \"%s\" already exists", targetName.c_str());
    if (IsSystemTableName(targetName))
      throw EvxSqlProxyException::CreateMsgFmt("\"%s\" is a reserved table name", targetName.c_str());
    TvxServerTableCursor* cursor =
        TvxServerTableCursor::CreateTemporary(target->GetServerDatabase(), vxRemainingTime(), dictionary.get());
    target->RegisterTempTable(targetName, cursor);
  } else {
    const int32_t code = target->GetServerDatabase()->sdbCreateTable(false, targetName, "", dictionary.get(),
                                                                     static_cast<TvxTableScope>(0));
    if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  }
  if (!copyRecords) return;
  std::unique_ptr<TvxSqlTableProxy> opened(local ? target->OpenTempTable(nullptr, targetName)
                                                 : target->OpenTable(nullptr, "", targetName, "", 2, false, ""));
  if (!opened)
    throw EvxBaseException::CreateMsg("Internal error: Unable to open newly created table \"" + targetName + "\"");
  const int32_t code = cursor_->CopyRecords(opened->stpGetCursor(), 1, 0);
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

// ---- structure changes ----------------------------------------------------------------------

namespace {

// Builds the field mapping of a restructure from `from` to `to`.
std::unique_ptr<TvxTableMapperDescriptor> stpMapper(TvxDataDictionary* from, TvxDataDictionary* to) {
  auto mapper = std::make_unique<TvxTableMapperDescriptor>();
  mapper->MapAllTablesAndFieldsByName(from, to, dlaFail);
  return mapper;
}

}  // namespace

// One restructure: copy the dictionary, build the mapper before or after
// the change, change the copy, close the cursor, restructure and wait for
// the task. `change` answers false when nothing changed (no restructure,
// 0). The dictionary, mapper and task are freed on every path.
int32_t TvxSqlTableProxy::stpRestructure(bool mapperFirst,
                                         const std::function<bool(TvxDataDictionary&, TvxTableMapperDescriptor*)>& change) {
  TvxDataDictionary* current = stpDictionary();
  if (!current) return vxec::InvalidHandle;
  auto old = std::make_unique<TvxDataDictionary>();
  old->Assign(*current);
  auto dictionary = std::make_unique<TvxDataDictionary>();
  dictionary->Assign(*current);
  std::unique_ptr<TvxTableMapperDescriptor> mapper;
  if (mapperFirst) mapper = stpMapper(old.get(), dictionary.get());
  if (!change(*dictionary, mapper.get())) return 0;
  dictionary->GetFieldsDescriptor()->CalcOffsets();
  if (!mapperFirst) mapper = stpMapper(old.get(), dictionary.get());
  if (!mapperFirst && postMap_) postMap_(mapper.get());
  postMap_ = nullptr;
  const std::string name = tableName_;
  stpCloseCursor();  // the proxy is now only fit to be freed
  TvxAbstractTaskInfo* task = nullptr;
  int32_t code =
      database_->GetServerDatabase()->sdbRestructureTable(name, "", dictionary.get(), mapper.get(), task, CatalogueTable);
  if (code != 0 || !task) return code ? code : vxec::InvalidHandle;
  TvxTaskStatus status;
  bool finished = false;
  int32_t statusCode = 0;
  while (!finished) {
    statusCode = task->GetStatus(finished, status);
    if (statusCode != 0) break;
    if (!finished) vxos::Sleep(1);
  }
  task->Free();
  return statusCode != 0 ? statusCode : status.Result;
}

namespace {
TvxFieldDescriptor* stpColumn(TvxDataDictionary& d, const std::string& name) {
  const int index = d.GetFieldsDescriptor()->GetFieldFromName(name);
  if (index < 0) throw EvxBaseException::CreateMsgFmt("Column %s not found in table", name.c_str());
  return d.GetFieldsDescriptor()->GetField(index);
}
}  // namespace

int32_t TvxSqlTableProxy::AddColumn(const std::string& name, const std::string& description, uint8_t fieldType,
                                    int32_t units, int32_t decimals, bool required, int32_t defaultKind,
                                    const TvxVariant& defaultValue, int32_t seed, int32_t step, int32_t localeId,
                                    int32_t codePage, bool ignoreKanaType, bool ignoreNonSpace, bool ignoreSymbols,
                                    bool ignoreWidth, bool useStringSort) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = d.GetFieldsDescriptor()->AddField(name, description, static_cast<TvxFieldType>(fieldType),
                                                              units, decimals, required);
    if (localeId != 0 || codePage != 0 || ignoreKanaType || ignoreNonSpace || ignoreSymbols || ignoreWidth ||
        useStringSort) {
      TvxLocaleDescriptor* l = f->AddLocaleDescriptor();
      if (localeId != 0) l->SetLocale(static_cast<uint32_t>(localeId));
      l->SetCodePageOverride(static_cast<uint16_t>(codePage));
      l->SetIgnoreKanaType(ignoreKanaType);
      l->SetIgnoreNonSpace(ignoreNonSpace);
      l->SetIgnoreSymbols(ignoreSymbols);
      l->SetIgnoreWidth(ignoreWidth);
      l->SetStringSort(useStringSort);
    }
    stpApplyDefault(f, defaultKind, defaultValue);
    if (fieldType == vxtAutoInc && (seed != 1 || step != 1)) {
      auto* a = static_cast<TvxAdvAutoIncDescriptor*>(
          d.AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
      a->SetSeed(seed);
      a->SetIncrement(step);
    }
    return true;
  });
}

void TvxSqlTableProxy::stpApplyDefault(TvxFieldDescriptor* f, int32_t kind, const TvxVariant& value) {
  switch (kind) {
    case 1:
      static_cast<TvxConstDefaultValueDescriptor*>(
          f->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxConstDefaultValueDescriptor>()))
          ->cdvSetAsVariant(value);
      break;
    case 2:
      f->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxEmptyDefaultValueDescriptor>());
      break;
    case 3:
    case 4:
    case 5:
      f->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxCurrentDateTimeDefaultValueDescriptor>());
      break;
    case 6:
      f->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxAutoGuidDefaultValueDescriptor>());
      break;
    case 7:
      f->AddDefaultValue(TvxBaseDefaultValueDescriptor::TClass::Of<TvxCurrentUserDefaultValueDescriptor>());
      break;
    default:
      break;
  }
}

int32_t TvxSqlTableProxy::DropColumn(const std::string& name) {
  return stpRestructure(false, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    d.GetFieldsDescriptor()->RemoveField(stpColumn(d, name)->GetNumber());
    return true;
  });
}

int32_t TvxSqlTableProxy::RenameColumn(const std::string& oldName, const std::string& newName) {
  postMap_ = [&](TvxTableMapperDescriptor* mapper) {
    TvxRecordMapperDescriptor* records = mapper->GetRecordMapperDescriptor();
    if (records && !records->FindFieldMapper(newName)) records->AddFieldMapper(oldName, newName, nullptr, dlaFail);
  };
  return stpRestructure(false, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    stpColumn(d, oldName)->SetName(newName);
    return true;
  });
}

int32_t TvxSqlTableProxy::AlterColumnType(const std::string& name, uint8_t fieldType, TvxLocaleDescriptor* locale,
                                          int32_t units, int32_t decimals) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = stpColumn(d, name);
    bool required = f->GetRequired();
    int32_t length = 0;
    TvxFieldDescriptor::CalcLength(static_cast<TvxFieldType>(fieldType), units, decimals, required, length);
    f->SetFieldType(static_cast<TvxFieldType>(fieldType));
    f->SetUnits(units);
    f->SetDecimals(decimals);
    f->SetRequired(required);
    f->RemoveLocaleDescriptor();
    if (locale) f->AddLocaleDescriptor()->Assign(*locale);
    f->UpdateLength();
    return true;
  });
}

int32_t TvxSqlTableProxy::SetColumnRequired(const std::string& name, bool required) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = stpColumn(d, name);
    if (f->GetRequired() == required) return false;
    f->SetRequired(required);
    return true;
  });
}

int32_t TvxSqlTableProxy::SetColumnDefault(const std::string& name, const TvxVariant& value) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = stpColumn(d, name);
    f->RemoveDefaultValue();
    stpApplyDefault(f, 1, value);
    return true;
  });
}

int32_t TvxSqlTableProxy::SetColumnSpecialDefault(const std::string& name, bool empty, bool currentUser,
                                                  bool newGuid) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = stpColumn(d, name);
    f->RemoveDefaultValue();
    stpApplyDefault(f, empty ? 2 : newGuid ? 6 : currentUser ? 7 : 5, TvxVariant());
    return true;
  });
}

int32_t TvxSqlTableProxy::DropColumnDefault(const std::string& name) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldDescriptor* f = stpColumn(d, name);
    if (!f->GetDefaultValue()) return false;
    f->RemoveDefaultValue();
    return true;
  });
}

int32_t TvxSqlTableProxy::SetColumnDescription(const std::string& name, const std::string& text) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    stpColumn(d, name)->SetDescription(text);
    return true;
  });
}

int32_t TvxSqlTableProxy::SetTableDescription(const std::string& text) {
  return stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    d.GetFilesDescriptor()->GetFile(0)->SetDescription(text);
    return true;
  });
}

bool TvxSqlTableProxy::AddCheckConstraint(const std::string& name, const std::string& expression) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    const std::string checkName = name.empty() ? std::string("$SQL$DEFAULTCHECK") : name;
    TvxFieldsDescriptor* fields = d.GetFieldsDescriptor();
    TvxFieldsValidationsDescriptor* validations = fields->GetValidations();
    if (!validations) validations = fields->AddValidations();
    auto* check = static_cast<TvxSqlCheckValidationDescriptor*>(validations->AddValidation(
        checkName, TvxBaseFieldValidationDescriptor::TClass::Of<TvxSqlCheckValidationDescriptor>()));
    check->SetConstraintName(checkName);
    check->SetExpression(vxStringToWideString(expression));
    check->SetErrorMessage("CHECK CONSTRAINT \"" + expression + "\" failed");
    return true;
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  return true;
}

bool TvxSqlTableProxy::DropCheckConstraint(const std::string& name) {
  bool found = false;
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxFieldsValidationsDescriptor* validations = d.GetFieldsDescriptor()->GetValidations();
    if (!validations) return false;
    for (int i = validations->Count() - 1; i >= 0; --i)
      if (vxSqlSameText(validations->GetValidation(i)->GetName(), name)) {
        validations->RemoveValidation(i);
        found = true;
        return true;
      }
    return false;
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  return found;
}

void TvxSqlTableProxy::SetPrimaryIndex(const std::string& indexName) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
    if (!indices) return false;
    const int n = indices->GetIndexFromName(indexName);
    indices->SetDefaultIndex(n < 0 ? 0 : n);
    return true;
  });
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

void TvxSqlTableProxy::SetFieldsRequired(const std::vector<std::string>& names) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    bool changed = false;
    TvxFieldsDescriptor* fields = d.GetFieldsDescriptor();
    for (const std::string& name : names)
      for (int i = 0; i < fields->Count(); ++i) {
        TvxFieldDescriptor* f = fields->GetField(i);
        if (vxSqlSameText(f->GetName(), name) && !f->GetRequired()) {
          f->SetRequired(true);
          changed = true;
          break;
        }
      }
    return changed;
  });
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

// ---- dependencies ---------------------------------------------------------------------------

bool TvxSqlTableProxy::CheckConstraintsReferTo(const std::string& table, const std::string* column) {
  TvxDataDictionary* d = stpDictionary();
  TvxFieldsValidationsDescriptor* validations = d ? d->GetFieldsDescriptor()->GetValidations() : nullptr;
  if (!validations) return false;
  for (int i = 0; i < validations->Count(); ++i) {
    auto* check = dynamic_cast<TvxSqlCheckValidationDescriptor*>(validations->GetValidation(i));
    if (!check) continue;
    std::unique_ptr<TvxObject> tokens;
    std::unique_ptr<TvxSqlNode> parsed = ParseConditionText(vxWideStringToString(check->GetExpression()), tokens);
    auto* root = dynamic_cast<TvxSqlRootNode*>(parsed.get());
    if (!root) continue;
    if (column ? root->ReferencesColumn(table, *column) : root->ReferencesTable(table)) return true;
  }
  return false;
}

namespace {

// Every reference of the dictionary's "RefIntegrity" descriptors.
template <class F>
void vxForEachReference(TvxDataDictionary* d, F&& f) {
  TvxCustomDescsDescriptor* custom = d ? d->GetCustomDescsDescriptor() : nullptr;
  if (!custom) return;
  for (int i = 0; i < custom->Count(); ++i)
    if (auto* ri = dynamic_cast<TvxRefIntegrityDescriptor*>(custom->GetCustom(i)))
      for (int k = 0; k < ri->ReferenceCount(); ++k)
        if (f(ri, k, ri->GetReference(k))) return;
}

bool vxHasTargetRequired(TvxReferenceDescriptor* r) {
  for (int a = 0; a < r->ActionCount(); ++a)
    if (dynamic_cast<TvxTargetRequiredActionDescriptor*>(r->GetAction(a))) return true;
  return false;
}

}  // namespace

bool TvxSqlTableProxy::RefersToTable(const std::string& table) {
  // A reference to the table with a required target (a foreign key of
  // this table) makes it depend on that table.
  bool refers = false;
  if (TvxDataDictionary* d = stpDictionary())
    vxForEachReference(d, [&](TvxRefIntegrityDescriptor*, int, TvxReferenceDescriptor* r) {
      refers = vxSqlSameText(r->GetTargetCursor()->GetTableName(), table) && vxHasTargetRequired(r);
      return refers;
    });
  return refers || CheckConstraintsReferTo(table, nullptr);
}

void TvxSqlTableProxy::AddReferenceToDictionary(TvxDataDictionary& dictionary, const std::string& detailTable,
                                                const std::string& detailIndex, const std::vector<std::string>& columns,
                                                bool explicitColumns, int32_t updateRule, int32_t deleteRule) {
  TvxFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  std::vector<std::string> names = columns;
  bool allFields = true;
  for (const std::string& n : names) allFields = allFields && fields->GetFieldFromName(n) >= 0;
  if (!explicitColumns && !allFields) {
    // The key of the first unique (ignoring nulls) index of that many columns.
    names.clear();
    TvxMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
    for (int i = 0; indices && i < indices->Count() && names.empty(); ++i) {
      TvxIndexDescriptor* index = indices->GetIndex(i);
      auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
      if (!key || key->GetKeyFilter() || index->GetDuplicatesMode() != 1 ||
          key->KeyFieldCount() != static_cast<int>(columns.size()))
        continue;
      for (int k = 0; k < key->KeyFieldCount(); ++k)
        names.push_back(fields->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName());
    }
    if (names.empty())
      throw EvxBaseException::CreateMsg(
          "The master table in a references clause must have a unique or primary key that matches the referenced "
          "columns");
  }
  TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(&dictionary);
  const bool self = vxSqlSameText(detailTable, tableName_);
  const bool relative = !self && vxSqlSameDatabasePrefix(detailTable, tableName_);
  TvxReferenceDescriptor* r = ri->AddReference(
      nullptr, self       ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxCloneTargetCursorDescriptor>()
               : relative ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxRelativeTargetCursorDescriptor>()
                          : TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
  if (auto* t = dynamic_cast<TvxTableTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(detailTable);
  if (auto* t = dynamic_cast<TvxRelativeTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(detailTable);
  r->SetTargetIndex(detailIndex);
  for (const std::string& n : names) {
    const int number = fields->GetFieldFromName(n);
    if (number < 0) throw EvxBaseException::CreateMsgFmt("Invalid master column (%s) in REFERENCES clause", n.c_str());
    auto* source = static_cast<TvxFieldSourceDescriptor*>(
        r->AddSource(TvxBaseSourceDescriptor::TClass::Of<TvxFieldSourceDescriptor>()));
    source->SetFieldNumber(number);
    source->SetSkipOnNull(true);
  }
  using TAction = const TvxBaseActionDescriptor::TClass*;
  const TAction modify[] = {TvxBaseActionDescriptor::TClass::Of<TvxCascadeModifyActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxBlockModifyActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxClearModifyActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxSetDefaultModifyActionDescriptor>()};
  const TAction remove[] = {TvxBaseActionDescriptor::TClass::Of<TvxCascadeDeleteActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxBlockDeleteActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxClearDeleteActionDescriptor>(),
                            TvxBaseActionDescriptor::TClass::Of<TvxSetDefaultDeleteActionDescriptor>()};
  if (updateRule >= 0 && updateRule < 4) r->AddAction(modify[updateRule])->SetSkipOnNull(true);
  if (deleteRule >= 0 && deleteRule < 4) r->AddAction(remove[deleteRule])->SetSkipOnNull(true);
}

void TvxSqlTableProxy::AddReference(const std::string& detailTable, const std::string& detailIndex,
                                    const std::vector<std::string>& columns, bool explicitColumns, int32_t updateRule,
                                    int32_t deleteRule) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    AddReferenceToDictionary(d, detailTable, detailIndex, columns, explicitColumns, updateRule, deleteRule);
    return true;
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

void TvxSqlTableProxy::AddForeignKeyConstraint(TvxSqlForeignKeyConstraint& foreignKey, TvxSqlTableProxy* master) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    const std::string& referenced = foreignKey.ReferencedTable;
    const bool self = vxSqlSameText(referenced, tableName_);
    const bool relative = !self && vxSqlSameDatabasePrefix(tableName_, referenced);
    TvxFieldsDescriptor* fields = d.GetFieldsDescriptor();
    // 1. The reference to the master with a required target.
    TvxReferenceDescriptor* r = vxAddRefIntegrityDescriptor(&d)->AddReference(
        nullptr, self       ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxCloneTargetCursorDescriptor>()
                 : relative ? TvxBaseTargetCursorDescriptor::TClass::Of<TvxRelativeTargetCursorDescriptor>()
                            : TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
    if (auto* t = dynamic_cast<TvxTableTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(referenced);
    if (auto* t = dynamic_cast<TvxRelativeTargetCursorDescriptor*>(r->GetTargetCursor())) t->SetTableName(referenced);
    r->SetTargetIndex(foreignKey.ReferencedIndex);
    for (int32_t column : foreignKey.Columns) {
      auto* source = static_cast<TvxFieldSourceDescriptor*>(
          r->AddSource(TvxBaseSourceDescriptor::TClass::Of<TvxFieldSourceDescriptor>()));
      source->SetFieldNumber(column);
      source->SetSkipOnNull(true);
    }
    r->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxTargetRequiredActionDescriptor>())->SetSkipOnNull(true);
    // 2. The detail index over the local columns.
    TvxMainIndicesDescriptor* indices = d.EnsureIndicesDescriptor();
    std::string indexName;
    for (int n = 0;; ++n) {
      indexName = "$SQL$FOREIGNKEY$DETAIL$INDEX#" + std::to_string(n) + "$" + referenced;
      if (indices->GetIndexFromName(indexName) < 0) break;
    }
    TvxIndexDescriptor* index = indices->AddIndex(indexName, 0, nullptr, nullptr, "SQL generated key", vxDupAllowed);
    auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t column : foreignKey.Columns) key->AddKeyField(column);
    index->SetConstraintName(indexName);
    if (!foreignKey.Name.empty()) {
      if (d.GetConstraintItem(foreignKey.Name))
        throw EvxBaseException::CreateMsgFmt("Duplicate constraint name:%s", foreignKey.Name.c_str());
      index->SetConstraintName(foreignKey.Name);
    }
    // 3. The master's columns.
    std::vector<std::string> names = foreignKey.ForeignColumns;
    const bool explicitColumns = !names.empty();
    if (!explicitColumns)
      for (int32_t column : foreignKey.Columns) names.push_back(fields->GetField(column)->GetName());
    // 4. The master side: in this dictionary for a self reference, else on
    // the referenced table first.
    if (self) {
      (master ? master : this)
          ->AddReferenceToDictionary(d, tableName_, indexName, names, explicitColumns, foreignKey.UpdateRule,
                                     foreignKey.DeleteRule);
    } else {
      database_->AddForeignKey(referenced, tableName_, indexName, names, explicitColumns, foreignKey.UpdateRule,
                               foreignKey.DeleteRule, master);
    }
    return true;
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

void TvxSqlTableProxy::DropReferentialConstraint(const std::string& referencedTable,
                                                 const std::string& referencedIndex, const std::string& detailIndex) {
  const int32_t code = stpRestructure(true, [&](TvxDataDictionary& d, TvxTableMapperDescriptor*) {
    TvxCustomDescsDescriptor* custom = d.GetCustomDescsDescriptor();
    if (!custom || custom->Count() == 0) throw EvxBaseException::CreateMsg("No RI descriptor found");
    TvxCompKeyDescriptor* detailKey = nullptr;
    if (TvxIndexDescriptor* index = d.GetIndicesDescriptor() ? d.GetIndicesDescriptor()->GetIndexDescriptorByName(detailIndex) : nullptr)
      detailKey = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    vxForEachReference(&d, [&](TvxRefIntegrityDescriptor* ri, int k, TvxReferenceDescriptor* r) {
      if (!vxSqlSameText(r->GetTargetCursor()->GetTableName(), referencedTable)) return false;
      if (!referencedIndex.empty() && !vxSqlSameText(r->GetTargetIndex(), referencedIndex)) return false;
      if (detailKey && detailKey->KeyFieldCount() >= r->SourceCount())
        for (int i = 0; i < r->SourceCount(); ++i) {
          auto* source = dynamic_cast<TvxFieldSourceDescriptor*>(r->GetSource(i));
          if (!source || source->GetFieldNumber() != detailKey->GetKeyField(i)->GetFieldNumber()) return false;
        }
      ri->DeleteReference(k);
      return true;  // the first match goes
    });
    return true;  // restructured in every case
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

bool TvxSqlTableProxy::IsIndexReferenced(const std::string& indexName, std::string& tableName) {
  if (!FindIndexByName(indexName))
    throw EvxBaseException::CreateMsgFmt("Index descriptor for index \"%s\" not found", indexName.c_str());
  tableName.clear();
  bool referenced = false;
  TvxServerDatabase* database = database_ ? database_->GetServerDatabase() : nullptr;
  if (!database) return false;
  vxos::TStringList names;
  if (database->sdbGetTableNames(names) != 0) return false;
  // Every table's references to this table's index; the walk does not stop
  // early, so the last such table is named.
  for (int i = 0; i < names.Count(); ++i) {
    TvxDataDictionary d;
    if (database->sdbGetDataDictionary(names.Get(i), "", &d) != 0) continue;
    vxForEachReference(&d, [&](TvxRefIntegrityDescriptor*, int, TvxReferenceDescriptor* r) {
      const bool self = dynamic_cast<TvxCloneTargetCursorDescriptor*>(r->GetTargetCursor()) != nullptr;
      const std::string target = self ? names.Get(i) : r->GetTargetCursor()->GetTableName();
      if (vxSqlSameText(target, tableName_) && vxSqlSameText(r->GetTargetIndex(), indexName)) {
        tableName = names.Get(i);
        referenced = true;
      }
      return false;
    });
  }
  return referenced;
}
