// The row builder's index questions: the output order an index delivers, automatic join indexes and the CONTAINS search.
#include <algorithm>
#include <cstring>

#include "vxllWideStrings.h"
#include "vxosClock.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdFieldType.h"
#include "vxsdKeyEngineToken.h"
#include "vxseFulltextEngineCursor.h"
#include "vxsqlBase.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlDicTables.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQuerySets.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrServerTableCursor.h"

namespace {

// Nulls come first in the key field's own order.
bool vxNullsFirst(uint8_t behaviour, bool ascending) {
  return behaviour == nbTop || (behaviour == nbAsAscend && ascending);
}

// Column types an automatic join index is built over.
bool vxAutoIndexType(uint8_t type) {
  switch (type) {
    case vxtChar: case vxtWideChar: case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16:
    case vxtInt32: case vxtInt64: case vxtAutoInc: case vxtDate: case vxtTime: case vxtDateTime:
    case vxtShortString: case vxtNullString: case vxtWideString: case vxtRecRev: case vxtGuid:
      return true;
    default:
      return false;
  }
}

// ---- CONTAINS words -----------------------------------------------------------------------------
// A search word goes through the filters its index applied to the stored
// texts (an extractor's own filters, its hub's, then the full-text index's),
// so that a word with capitals finds the tokens a lower-case filter stored.

// The word as the one token of a source.
class TvxContainsWordSource final : public TvxBaseTokenSourceCursorEngine {
 public:
  explicit TvxContainsWordSource(std::u16string word) : word_(std::move(word)) {}
  void Reset() override { used_ = false; }
  bool NextToken(TvxTokenPtr& token) override {
    if (used_) {
      token.reset();
      return false;
    }
    used_ = true;
    token = vxMakeToken(word_, 0, 0);
    return true;
  }

 private:
  std::u16string word_;
  bool used_ = false;
};

using TvxFilterPath = std::vector<TvxTokenFilterHubDescriptor*>;

// The filter hubs, in order, that the tokens of `extractor` pass before the
// full-text index's own hub: one path per member of a hub.
void vxExtractorFilterPaths(TvxBaseTokenExtractorDescriptor* extractor, std::vector<TvxFilterPath>& out) {
  std::vector<TvxFilterPath> paths;
  auto* hub = dynamic_cast<TvxTokenExtractorHubDescriptor*>(extractor);
  if (hub && hub->Count() > 0) {
    for (int i = 0; i < hub->Count(); ++i) vxExtractorFilterPaths(hub->Items(i), paths);
  } else {
    paths.emplace_back();
  }
  for (TvxFilterPath& p : paths) {
    if (extractor && extractor->GetTokenFilterHub()) p.push_back(extractor->GetTokenFilterHub());
    out.push_back(std::move(p));
  }
}

// The full-text index whose main-index token index is the table index `number`.
TvxFulltextIndexDescriptor* vxFulltextIndexOf(TvxDataDictionary* dictionary, int32_t number) {
  TvxCustomDescsDescriptor* customs = dictionary ? dictionary->GetCustomDescsDescriptor() : nullptr;
  for (int c = 0; customs && c < customs->Count(); ++c) {
    auto* ft = dynamic_cast<TvxFulltextDescriptor*>(customs->GetCustom(c));
    for (int i = 0; ft && i < ft->FulltextIndexCount(); ++i) {
      TvxFulltextIndexDescriptor* index = ft->GetFulltextIndex(i);
      TvxTokenIndexHubDescriptor* tokens = index->GetTokenIndexHub();
      for (int t = 0; tokens && t < tokens->Count(); ++t) {
        auto* main = dynamic_cast<TvxMainIndexTokenIndexDescriptor*>(tokens->Items(t));
        if (main && main->GetMainIndexNumber() == number) return index;
      }
    }
  }
  return nullptr;
}

// The tokens the word becomes on each distinct path through the filters
// (the word itself without a full-text index). A path whose filters cut
// the word gives several tokens; one that drops it gives none.
std::vector<std::vector<std::u16string>> vxContainsTokens(TvxFulltextIndexDescriptor* index,
                                                          const std::u16string& word) {
  std::vector<std::vector<std::u16string>> out;
  if (!index) {
    out.push_back({word});
    return out;
  }
  std::vector<TvxFilterPath> paths;
  vxExtractorFilterPaths(index->GetTokenExtractorHub(), paths);
  for (TvxFilterPath& path : paths) {
    path.push_back(index->GetTokenFilterHub());
    TvxContainsWordSource source(word);
    std::vector<std::unique_ptr<TvxTokenFilterHubCursorEngine>> chain;
    TvxBaseTokenSourceCursorEngine* last = &source;
    for (TvxTokenFilterHubDescriptor* hub : path) {
      if (!hub || hub->TokenFilterCount() == 0) continue;
      chain.push_back(std::make_unique<TvxTokenFilterHubCursorEngine>(last, hub));
      last = chain.back().get();
    }
    last->Reset();
    std::vector<std::u16string> tokens;
    TvxTokenPtr token;
    while (last->NextToken(token))
      if (token && std::find(tokens.begin(), tokens.end(), token->GetToken()) == tokens.end())
        tokens.push_back(token->GetToken());
    if (std::find(out.begin(), out.end(), tokens) == out.end()) out.push_back(std::move(tokens));
  }
  return out;
}

// What decides how a key field orders text: the field's type and length,
// the whole text in the key, the key's locale and compare flags (its own,
// else its field's, table's or database's), case, and the code pages the
// bytes are stored and compared in. Two key fields with equal rules order
// any two texts alike, whichever table holds them.
struct TvxTextOrderRule {
  uint8_t Type = 0;
  int32_t Units = 0;
  bool Whole = false;
  bool IgnoreCase = false;
  uint32_t Locale = 0;
  uint32_t Flags = 0;
  uint16_t StorageCodePage = 0;
  uint16_t KeyCodePage = 0;
};

// A character type: no GUID, no memo.
bool IsWholeTextType(uint8_t type) {
  return type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
         type == vxtWideString;
}

// The rule of key field `key` over `field` under `locale` (its effective
// locale; null for none). False when the field is no text or its locale
// cannot be read.
bool vxTextOrderRule(TvxKeyFieldDescriptor* key, TvxFieldDescriptor* field, TvxLocaleDescriptor* locale, bool whole,
                     TvxTextOrderRule& rule) {
  if (!key || !field || !IsWholeTextType(field->GetFieldType())) return false;
  auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(key);
  rule.Type = field->GetFieldType();
  rule.Units = field->GetUnits();
  rule.Whole = whole;
  // A plain key field over a text column compares as a text key field
  // that heeds case.
  rule.IgnoreCase = text && text->GetIgnoreCase();
  rule.Locale = locale ? locale->GetLocale() : 0;
  rule.Flags = locale ? locale->GetCompareFlags() : 0;
  try {
    rule.StorageCodePage = field->GetStorageCodePage();
    rule.KeyCodePage = locale ? locale->GetLocaleCodePage() : 0;
  } catch (const EvxBaseException&) {
    return false;
  }
  return true;
}

// Why index key field `key` does not order text as the requested key field
// `want` (over the result's field `result`) sorts it, null when it does.
// The sort orders the result's rows by a key over the result's field
// carrying `want`'s locale, else the result field's own (as the result's
// dictionary gives it), so an index serves exactly where its key field
// compares by the same rule: same type and length, neither key cut short,
// the same case rule, and the same locale id, compare flags and code pages
// (wide texts without a locale on either side collate alike).
const char* vxTextKeyMismatch(TvxKeyFieldDescriptor* key, TvxKeyFieldDescriptor* want, TvxFieldDescriptor* result) {
  auto* wantText = dynamic_cast<TvxTextKeyFieldDescriptor*>(want);
  TvxFieldDescriptor* field = key ? key->GetField() : nullptr;
  TvxTextOrderRule have, asked;
  if (!key || !wantText || !field) return "Casing mismatch";
  // A text type of fixed width (one character) is always whole.
  const uint8_t type = field->GetFieldType();
  const bool whole = (type != vxtShortString && type != vxtNullString && type != vxtWideString) ||
                     key->GetKeyCharLength() >= field->GetUnits();
  if (!vxTextOrderRule(key, field, key->GetLocaleDescriptor(), whole, have))
    return "Locale mismatch";
  TvxLocaleDescriptor* wantLocale = want->GetOwnLocaleDescriptor();
  if (!wantLocale && result) wantLocale = result->GetLocaleDescriptor();
  const bool wantWhole = want->GetOverrideLengthChars() == 0 && want->GetOverrideLengthBytes() == 0;
  if (!vxTextOrderRule(want, result, wantLocale, wantWhole, asked)) return "Locale mismatch";
  if (have.IgnoreCase != asked.IgnoreCase) return "Casing mismatch";
  if (!have.Whole || !asked.Whole || have.Type != asked.Type || have.Units != asked.Units ||
      have.Locale != asked.Locale || have.Flags != asked.Flags || have.StorageCodePage != asked.StorageCodePage ||
      have.KeyCodePage != asked.KeyCodePage)
    return "Locale mismatch";
  return nullptr;
}

}  // namespace

// ---- output order ----------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbFeedsResultField(TvxSqlFieldProxy* column, int32_t resultField) const {
  if (orderByScope_ && ResultColumnName) return orderByScope_->IndexOfColumn(ResultColumnName(column), false) == resultField;
  for (const auto& c : copyFields_)
    if (c.first == column && c.second == resultField) return true;
  return false;
}

int32_t TvxSqlRowBuilder::srbIndexOrder(TvxSqlTableProxy* table, const std::string& indexName, int32_t* matched) {
  const int32_t n = srbRequestedKeyCount();
  if (matched) *matched = 0;
  if (n < 1) return 0;
  auto* requested = static_cast<TvxCompKeyDescriptor*>(order_->GetKeyDescriptor());
  uint8_t dups = 2;
  std::string constraint;
  TvxSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  table->GetIndexInfo(indexName, dups, constraint, segments, count, filtered);
  // B5: the requested fields are the index's leading key fields.
  if (filtered || count < n) return 0;
  int32_t direction = 0;
  for (int32_t k = 0; k < n; ++k) {
    const TvxSqlIndexSegmentInfo& seg = segments[static_cast<size_t>(k)];
    TvxKeyFieldDescriptor* want = requested->GetKeyField(k);
    TvxSqlFieldProxy* column = table->stpGetField(seg.FieldNumber);
    if (!column || !srbFeedsResultField(column, want->GetFieldNumber())) {
      srbLog("Column name mismatch");
      return 0;
    }
    if (seg.TextKey || dynamic_cast<TvxTextKeyFieldDescriptor*>(want) != nullptr) {
      TvxIndexDescriptor* index = table->FindIndexByName(indexName);
      TvxCompKeyDescriptor* key = index ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
      TvxFieldsDescriptor* resultFields = resultTable_ ? resultTable_->GetFieldsDescriptor() : nullptr;
      const int32_t wantField = want->GetFieldNumber();
      const char* mismatch = vxTextKeyMismatch(
          key ? key->GetKeyField(k) : nullptr, want,
          resultFields && wantField >= 0 && wantField < resultFields->Count() ? resultFields->GetField(wantField) : nullptr);
      if (mismatch) {
        srbLog(mismatch);
        return 0;
      }
    }
    const uint8_t wantNulls = static_cast<uint8_t>(want->GetNullBehaviour());
    if (seg.NullBehaviour > nbAsAscend || wantNulls > nbBottom) {
      srbLog("Null-behavior mismatch");
      return 0;
    }
    const int32_t d = seg.Ascending == want->GetAscending() ? 2 : 1;
    if (k == 0) direction = d;
    if (d != direction) return 0;
    // Read backwards the index puts its Nulls at the other end.
    const bool indexNullsFirst = vxNullsFirst(seg.NullBehaviour, seg.Ascending) == (direction == 2);
    if (indexNullsFirst != (wantNulls == nbTop)) {
      srbLog("Null-behavior mismatch");
      return 0;
    }
    if (matched) *matched = k + 1;
  }
  return direction;
}

int32_t TvxSqlRowBuilder::srbFindOrderIndex() {
  const int32_t n = srbRequestedKeyCount();
  if (tables_.size() != 1 || n < 1 || Contains) return 0;
  srbLogLine("Looking for index that matches requested output order");
  TvxSqlTableProxy* table = tables_[0].Table;
  int32_t best = 0, nearest = 0, nearestIndex = -1;
  std::string bestName;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexName(i);
    if (srbVerboseOn()) {
      uint8_t dups = vxDupAllowed;
      std::string constraint;
      TvxSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      table->GetIndexInfo(name, dups, constraint, segments, count, filtered);
      srbLog("Index " + std::to_string(i) + " name:" + name + " Dups?:" + std::to_string(dups) +
             " Segments:" + std::to_string(count));
      std::string line = "(";
      for (int32_t k = 0; k < count && k < static_cast<int32_t>(segments.size()); ++k) {
        const TvxSqlIndexSegmentInfo& g = segments[static_cast<size_t>(k)];
        line += "seg#:" + std::to_string(k) + " column#:" + std::to_string(g.FieldNumber) + ": " +
                srbSegmentColumn(table, g) + "  " + vxSqlNullBehaviourText(g.NullBehaviour) +
                (g.IgnoreCase ? " I/C " : "") + (g.Locale ? " locale:" + std::to_string(g.Locale->GetLocale()) : "");
      }
      srbLog(line + ")");
    }
    int32_t matched = 0;
    const int32_t r = srbIndexOrder(table, name, &matched);
    if (r > best) {  // ties keep the earlier index
      best = r;
      bestName = name;
    }
    if (matched > nearest) {  // the longest leading run of requested fields
      nearest = matched;
      nearestIndex = i;
    }
  }
  if (best == 0) {
    // No index delivers the order. The one whose key leads with most of the
    // requested fields is named; the scan keeps its index (activating it
    // would only reorder the rows before the sort).
    if (srbLoggingOn())
      srbLogLine("No match. Best candidate:" + (nearestIndex >= 0 ? table->GetIndexName(nearestIndex) : std::string()));
    return 0;
  }
  table->SetIndex(bestName);
  activeIndex_ = table->IndexOfIndex(bestName);
  orderIndex_ = bestName;
  srbLogLine(best == 2 ? "Match! :" + std::to_string(activeIndex_) + ": " + bestName : "Reverse match! :" + bestName);
  return best;
}

int32_t TvxSqlRowBuilder::srbCheckAccessPathOrder() {
  orderIndex_.clear();
  if (tables_.size() != 1 || srbRequestedKeyCount() < 1 || plans_.size() != 1) return 0;
  const TvxSqlRowRangeList& plan = *plans_[0];
  if (plan.GetCount() != 1 || !plan.Ranges[0]->KeyRelation) return 0;
  const TvxSqlKeyRelation& relation = *plan.Ranges[0]->KeyRelation;
  // B5: an IN list is read value by value in the list's order.
  for (int32_t i = 0; i < relation.GetSegmentCount(); ++i)
    if (relation.GetSegment(i).Relation == 9) return 0;
  // A SELECT evaluated afresh for each use does not rely on the order (and
  // so keeps its limit and sort), as the check after the build decides.
  if (MustReevaluate && MustReevaluate(context_)) return 0;
  const int32_t r = srbIndexOrder(plan.Ranges[0]->Table, relation.IndexName);
  if (r == 0) return 0;
  orderIndex_ = relation.IndexName;
  srbLog(r == 2 ? "Output will already be sorted correctly" : "Output will already be sorted correctly, but reversed");
  return r;
}

void TvxSqlRowBuilder::srbCheckCurrentIndexOrder() {
  orderState_ = 0;
  if (srbRequestedKeyCount() < 1 || tables_.size() != 1 || orderIndex_.empty()) return;
  TvxSqlTableProxy* table = tables_[0].Table;
  activeIndex_ = table->IndexOfIndex(orderIndex_);
  if (srbIndexOrder(table, orderIndex_) != (reverse_ ? 1 : 2)) return;
  if (MustReevaluate && MustReevaluate(context_)) return;
  srbLog("Output already sorted correctly");
  orderState_ = 2;
}

// ---- keyed tables and automatic join indexes ------------------------------------------------------

void TvxSqlRowBuilder::srbMarkKeyedTables() {
  for (auto& t : tables_) t.ServedBy = nullptr;
  for (auto& plan : plans_)
    for (int32_t i = plan->GetCount() - 2; i >= 0; --i) {
      TvxSqlRowRange* r = plan->Ranges[static_cast<size_t>(i)].get();
      if (!r->KeyRelation) continue;
      for (auto& t : tables_)
        if (t.Table == r->Table) t.ServedBy = r->KeyRelation.get();
    }
}

bool TvxSqlRowBuilder::srbIsFullyOptimized() {
  for (auto& plan : plans_)
    for (auto& r : plan->Ranges)
      if (!r->KeyRelation) {
        srbLog("Not fully optimized");
        return false;
      }
  return true;
}

bool TvxSqlRowBuilder::srbFindAutoJoinIndexes() {
  if (tables_.size() <= 1 || !joinCondition_) return false;
  srbLog(nullptr);
  srbLog("Looking for possible index additions");
  bool added = false;
  for (auto& t : tables_) {
    if (t.ServedBy) continue;
    TvxSqlTableProxy* table = t.Table;
    const auto self = static_cast<int32_t>(&t - tables_.data());
    srbLog("Table:" + vxSqlTableDisplayName(table));
    // A system table of an outer join is read again for every row of the
    // other table: its rows are copied into their temporary table first,
    // unless a table-name filter keeps them few. Its SELECT it has from
    // its own table reference, which hands over only the filters of its
    // own columns.
    if (auto* system = dynamic_cast<TvxSqlDicTable*>(table);
        system && outerJoinKind_ != vxojNone && system->GetFilterCount() == 0)
      system->Materialise();
    if (table->GetRecordCount() <= 1) {
      srbLog("Table too small");
      continue;
    }
    // "=" columns lead the suggestion, IN columns follow; each group in
    // name order, so that the indices (and their names) do not depend on
    // the order in which the factors are written.
    std::vector<std::string> equal, in;
    const bool verbose = srbVerboseOn();
    for (size_t ti = 0; ti < joinCondition_->Terms.size(); ++ti) {
      auto& term = joinCondition_->Terms[ti];
      if (verbose) srbLog("Term " + std::to_string(ti) + " : " + srbSql(term.get()));
      for (size_t fi = 0; fi < term->Factors.size(); ++fi) {
        auto& f = term->Factors[fi];
        if (verbose) srbLog("Factor:" + std::to_string(fi) + " : " + srbSql(f.get()));
        // A key relation of the table reads it (the tables a factor reads
        // are known from the placement).
        const std::vector<int32_t>& reads = srbFactorTables(f.get());
        if (std::find(reads.begin(), reads.end(), self) == reads.end()) continue;
        uint8_t nullKey = 0, exact = 0, relation = 0;
        TvxSqlNode* value = nullptr;
        TvxSqlFieldProxy* field = nullptr;
        if (!f->IsKeyRelation(context_, table, 0, nullKey, exact, value, relation, field) || !field) continue;
        if (verbose) {
          srbLog("Relation:");
          srbLog("Column name, operator, arg expression, same case");
          srbLog(field->sfpGetName() + ", " + vxWideStringToString(vxSqlRelationText(relation)) + ", " + srbSql(value) +
                 ", " + std::to_string(exact));
        }
        if (!vxAutoIndexType(field->sfpGetRealType())) continue;
        const std::string name = field->sfpGetName();
        if (relation == 1 && nullKey == 0)
          equal.push_back(name);
        else if (relation == 9)
          in.push_back(name);
      }
    }
    for (auto* list : {&equal, &in}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    std::vector<std::string> columns = equal;
    for (const std::string& name : in)
      if (std::find(equal.begin(), equal.end(), name) == equal.end()) columns.push_back(name);
    if (verbose && !columns.empty()) {
      srbLog("Suggested key:");
      for (size_t i = 0; i < columns.size(); ++i) srbLog(std::to_string(i) + ":" + columns[i]);
    }
    // A system table takes the index on the temporary table of its rows.
    if (!columns.empty() && (table->stpGetCursor() || table->SystemTable) &&
        srbSuggestAutoJoinIndexes(table, columns))
      added = true;
  }
  return added;
}

bool TvxSqlRowBuilder::srbSuggestAutoJoinIndexes(TvxSqlTableProxy* table, const std::vector<std::string>& columns) {
  bool added = false;
  const size_t n = columns.size();
  if (n < 4) {
    // Every ordered pair; a single column suggests nothing.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j && srbAddAutoJoinIndex(table, {columns[i], columns[j]})) added = true;
  } else {
    for (size_t i = 0; i < std::min<size_t>(n, 6); ++i)
      if (srbAddAutoJoinIndex(table, {columns[i]})) added = true;
  }
  return added;
}

bool TvxSqlRowBuilder::srbAddAutoJoinIndex(TvxSqlTableProxy* table, std::vector<std::string> columns) {
  std::string name = "$AUTO_JOIN_INDEX#1";
  for (int32_t k = 2; table->stpIndexExists(name); ++k) name = "$AUTO_JOIN_INDEX#" + std::to_string(k);
  for (;;) {
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    srbLogLine(" Adding index to table " + vxSqlTableDisplayName(table) + " (" + list + ")");
    const uint64_t start = vxos::TickCount64();
    try {
      bool added;
      if (AutoIndexAdder) {
        added = AutoIndexAdder(table, name, columns);
      } else if (table->Temporary) {
        added = table->AddIndex(name, columns, vxDupAllowed, false, false) && table->IndexOfIndex(name) >= 0;
        if (added) autoAdded_.push_back({table, name, false});  // B7
      } else {
        added = table->AddVirtualIndex(name, columns);
        if (added) {
          autoVirtual_.push_back(table);  // B6
          autoAdded_.push_back({table, name, true});  // B7
        }
      }
      if (!added) srbLog(" rejected as redundant or sub-optimal");
      srbLogLine(" elapsed:" + std::to_string(vxos::TickCount64() - start));
      return added;
    } catch (const std::exception& e) {
      // A read-only dictionary may still take a narrower index.
      if (std::strstr(e.what(), "data dictionary is read only") != nullptr && columns.size() > 1) {
        columns.pop_back();
        continue;
      }
      srbLog("add index failed");
      throw;
    }
  }
}

void TvxSqlRowBuilder::srbDropUnusedAutoIndexes() {
  std::vector<TAutoIndex> added;
  added.swap(autoAdded_);
  for (const TAutoIndex& a : added) {
    bool used = false;
    for (auto& plan : plans_)
      for (auto& r : plan->Ranges)
        used = used || (r->Table == a.Table && r->KeyRelation && vxSqlSameText(r->KeyRelation->IndexName, a.Name));
    if (used) continue;
    srbLog(" Dropping unused index " + a.Name + " of " + vxSqlTableDisplayName(a.Table));
    // B7: the table leaves an index it stands on before it goes.
    if (vxSqlSameText(a.Table->GetActiveIndexName(), a.Name)) a.Table->SetIndex("");
    if (a.Virtual) {
      a.Table->stpDropVirtualIndex(a.Name);
    } else {
      a.Table->stpDropIndex(a.Name);
    }
  }
  // Tables left without a virtual index need no freeing at the end (B6).
  std::erase_if(autoVirtual_, [](TvxSqlTableProxy* t) { return t->GetVirtualIndexCount() == 0; });
}

void TvxSqlRowBuilder::srbFreeAutoIndexes() {
  if (autoVirtual_.empty()) return;
  for (TvxSqlTableProxy* t : autoVirtual_) t->stpFreeVirtualIndices();
  autoVirtual_.clear();
  // B6: the plans name the dropped indices.
  for (auto& plan : plans_)
    for (auto& r : plan->Ranges) r->Table->ResetRange();
  planned_ = false;
}

// ---- CONTAINS -------------------------------------------------------------------------------------

void TvxSqlRowBuilder::srbContainsSearch(void* userData) {
  TvxSqlTableProxy* table = tables_[static_cast<size_t>(currentLevel_)].Table;
  const std::string indexName = Contains->GetIndexName();
  table->SetIndex(indexName);
  if (!table->stpIsTokenIndex())
    throw EvxSqlException::CreateMsgFmt(
        "The index \"%s\" is not a full-text index. Only full-text indices can be used in a CONTAINS clause",
        indexName.c_str());
  auto* cursor = dynamic_cast<TvxServerTableCursor*>(table->stpGetCursor());
  auto* keys = cursor && cursor->GetCurrentIndex()
                   ? dynamic_cast<TvxMainIndexTokenKeyEngine*>(cursor->GetCurrentIndex()->GetKeyEngine())
                   : nullptr;
  if (!keys) throw EvxSqlException::CreateCode(vxec::CapabilityNotSupported);
  std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
  auto* tokenKey = dynamic_cast<TvxMainIndexTokenKeyDescriptor*>(table->FindIndexByName(indexName)->GetKeyDescriptor());
  const size_t limit = static_cast<size_t>(tokenKey ? tokenKey->GetMaxTokenSize() : 0);
  auto collect = [&](TvxSqlRefNrSet& into) {
    table->ScanRecords(false, [&] {
      into.Add(table->GetRefNr());
      return true;
    });
  };
  TvxDataDictionary* dictionary = cursor->GetDataDictionary();
  TvxFulltextIndexDescriptor* fulltext =
      dictionary ? vxFulltextIndexOf(dictionary, dictionary->GetIndicesDescriptor()->GetIndexFromName(indexName))
                 : nullptr;
  // The records under one token.
  auto underToken = [&](std::u16string token, TvxSqlRefNrSet& into) {
    // The key holds at most the index's token length.
    if (token.size() > limit) token.resize(limit);
    std::fill(key.begin(), key.end(), 0);
    keys->BuildTokenKey(0, token, 0, key.data());
    const int32_t code = cursor->sbcSetRange(1, 0, true, key.data(), true, 1, 0, true, key.data(), true);
    if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
    collect(into);
  };
  TvxSqlRefNrSet result;
  TvxVariant word;
  try {
    for (auto& term : Contains->Terms) {
      TvxSqlRefNrSet termSet;
      for (size_t j = 0; j < term->Factors.size(); ++j) {
        TvxSqlFullTextSearchFactor* f = term->Factors[j].get();
        f->Expression->GetValue(context_, word);
        const std::u16string w = word.IsNull() || word.IsEmpty() ? std::u16string() : word.AsOleStr();
        // The records holding every token of the word on some path through
        // the index's filters.
        TvxSqlRefNrSet found;
        for (const std::vector<std::u16string>& tokens : vxContainsTokens(fulltext, w)) {
          TvxSqlRefNrSet all;
          for (size_t t = 0; t < tokens.size(); ++t) {
            TvxSqlRefNrSet one;
            underToken(tokens[t], one);
            if (t == 0) {
              all.AddAll(one);
            } else {
              all.Filter(one, false);
            }
          }
          found.AddAll(all);
        }
        if (j > 0) {
          termSet.Filter(found, f->Not != 0);
        } else if (f->Not) {
          table->ResetRange();
          collect(termSet);
          termSet.Filter(found, true);
        } else {
          termSet.AddAll(found);
        }
      }
      result.AddAll(termSet);
    }
  } catch (...) {
    table->ResetRange();
    throw;
  }
  table->ResetRange();
  // A record is not positioned through the token index (it has a key per
  // word): the records are read in stored order.
  table->SetIndex("");
  bool goOn = true;
  result.ForEach(nullptr, [&](void*, uint64_t reference) {
    if (!goOn || stop_) return;
    if (table->GotoRefNr(reference)) goOn = srbNestedLoopRow(userData);
  });
}
