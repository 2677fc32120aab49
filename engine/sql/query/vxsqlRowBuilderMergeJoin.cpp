// The row builder's merge join of two tables over join indexes or sorted indirection tables.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "vxllVariant.h"
#include "vxosClock.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlJoinKeys.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

// A row of a side sorted in memory: its key (as the compare engine reads
// it), the place of the key's byte form in the side's forms (J4; none
// where the engine has no byte forms) and of its record's image in the
// side's images.
struct TvxSqlMergeRow {
  std::vector<TvxVariant> Key;
  size_t Image = 0;
  uint32_t Form = 0, FormSize = 0;
  // The rows the row stands for: a side only counted and read from its
  // index's keys keeps one row of each run of equal keys.
  uint32_t Weight = 1;
  bool NullKey = false;
};

// A place of a row sorted by its form: the form's first eight bytes as a
// number (high first, zeros after a shorter form), where the form lies and
// the row's number.
struct TvxSqlMergePlace {
  uint64_t Prefix;
  uint32_t Form, Size, Row;
};

// The buffers of a merge join's memory sides and of their sorts, kept by
// the database for its next merge join (200, 201 of the database proxy):
// their pages stay touched from one query to the next. Between uses every
// buffer is empty; only their capacities carry over.
struct TvxSqlMergeArea final : TvxSqlKeptArea {
  std::vector<TvxSqlMergeRow> Rows[2], Sorted;
  std::string Forms[2], Laid;
  std::vector<uint8_t> Images[2];
  std::vector<TvxSqlMergePlace> Places;

  size_t Bytes() const override {
    size_t bytes = (Sorted.capacity() + Rows[0].capacity() + Rows[1].capacity()) * sizeof(TvxSqlMergeRow);
    bytes += Laid.capacity() + Forms[0].capacity() + Forms[1].capacity();
    bytes += Images[0].capacity() + Images[1].capacity() + Places.capacity() * sizeof(TvxSqlMergePlace);
    return bytes;
  }
  void Clear() {
    for (int s = 0; s < 2; ++s) {
      Rows[s].clear();
      Forms[s].clear();
      Images[s].clear();
    }
    Sorted.clear();
    Laid.clear();
    Places.clear();
  }
};

namespace {

// One side of a merge join: the table it joins, what it scans (the table
// itself in its join index's order, its indirection table in "SortIndex"
// order, or its rows sorted in memory by the join's compare engine), and
// the current group of equal keys.
struct TMergeSide {
  TvxSqlTableProxy* Table = nullptr;
  std::unique_ptr<TvxSqlTableProxy> Indirection;  // nil: the table itself or memory
  std::vector<TvxSqlFieldProxy*> KeyFields;        // of the scanned table
  std::vector<TvxSqlCondFactor*> Filters;
  bool Memory = false;                             // Rows holds the side
  std::vector<TvxSqlMergeRow> Rows;
  std::string Forms;                               // the byte forms of Rows' keys, if any
  std::vector<uint8_t> RowImages;                  // the records of Rows
  bool ByForm = false;                             // Rows are sorted by their forms
  size_t At = 0;
  size_t GroupAt = 0;  // memory side: the row that opens the current group
  bool Has = false;      // R or S: a current row
  bool Pending = false;  // the scanned table holds the first row of the next group
  std::vector<TvxVariant> Key;
  bool NullKey = false;
  // A side read through its own index whose keys are read in place (J4a):
  // the group's first raw key and form, and those of the row read ahead.
  bool InPlace = false;
  std::string Raw, GroupForm, NextRaw, NextForm;
  bool NextRead = false, NextNull = false;
  std::vector<std::vector<uint8_t>> Images;  // the group (own index side)
  std::vector<uint64_t> Refs;                // the group (indirection side; memory side: its rows)
  // Rows only counted (the build writes nothing): the own index side keeps
  // no images, only the number of its group's rows.
  bool CountOnly = false;
  size_t Counted = 0;
  bool Walked = false;  // a memory side read from its index's keys (no images)
  bool Imaged = true;   // a memory side keeps its rows' images (RowImages)

  TvxSqlTableProxy* Scanned() const { return Indirection ? Indirection.get() : Table; }
  // The current group's key (Key, or in place for a memory side).
  const TvxVariant* GroupKey() const { return Memory ? Rows[GroupAt].Key.data() : Key.data(); }
  std::string_view Form(size_t row) const {
    return std::string_view(Forms).substr(Rows[row].Form, Rows[row].FormSize);
  }
  // The current group's key form, where the side has one.
  bool HasGroupForm() const { return Memory ? ByForm : InPlace; }
  std::string_view GroupFormView() const { return Memory ? Form(GroupAt) : std::string_view(GroupForm); }
  bool ByReference() const { return Indirection != nullptr; }
  size_t GroupSize() const {
    if (Indirection) return Refs.size();
    if (CountOnly) return Counted;
    return Memory ? Refs.size() : Images.size();
  }
  // Keeps the scanned table's current row as one of the group's.
  void KeepRow(TvxSqlTableProxy* scanned) {
    if (CountOnly)
      ++Counted;
    else
      Images.emplace_back(scanned->GetRecordBuffer(), scanned->GetRecordBuffer() + scanned->GetRecordLength());
  }
};

// Puts a stored record image in place of a table's record buffer and back (B4).
class TMergeSwap {
 public:
  TMergeSwap(TvxSqlTableProxy* table, uint8_t* image) : table_(table), saved_(table->stpSwapRecordBuffer(image)) {}
  ~TMergeSwap() { table_->stpSwapRecordBuffer(saved_); }
  TMergeSwap(const TMergeSwap&) = delete;
  TMergeSwap& operator=(const TMergeSwap&) = delete;

 private:
  TvxSqlTableProxy* table_;
  uint8_t* saved_;
};

// Whether a memory side's rows a and b hold equal keys, neither NULL.
bool vxEqualRows(const TMergeSide& side, size_t a, size_t b, const TvxSqlJoinKeys& keys) {
  if (side.Rows[a].NullKey || side.Rows[b].NullKey) return false;
  if (side.ByForm) return side.Form(a) == side.Form(b);  // J4
  return keys.Compare(side.Rows[a].Key, side.Rows[b].Key) == vxcfEqual;
}

// Sorts a memory side's rows: those with a NULL key first, then the others
// by their forms (J4), each in the order they stand, and lays the forms out
// in that order. Small places are sorted, each holding its form's first
// eight bytes as a number, so that most comparisons read no form; each row
// is moved once.
void vxSortRowsByForm(std::vector<TvxSqlMergeRow>& rows, std::string& forms, TvxSqlMergeArea& area) {
  std::vector<TvxSqlMergePlace>& places = area.Places;
  places.clear();
  places.reserve(rows.size());
  std::vector<TvxSqlMergeRow>& sorted = area.Sorted;
  sorted.clear();
  sorted.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].NullKey) {
      sorted.push_back(std::move(rows[i]));
      continue;
    }
    const TvxSqlMergeRow& row = rows[i];
    uint8_t head[8] = {};
    std::memcpy(head, forms.data() + row.Form, std::min<size_t>(row.FormSize, 8));
    uint64_t prefix = 0;
    for (const uint8_t byte : head) prefix = prefix << 8 | byte;
    places.push_back(TvxSqlMergePlace{prefix, row.Form, row.FormSize, static_cast<uint32_t>(i)});
  }
  // Forms compare by their bytes, a form that starts another first, and
  // rows of equal forms in the order they stand.
  const char* const all = forms.data();
  std::sort(places.begin(), places.end(), [all](const TvxSqlMergePlace& a, const TvxSqlMergePlace& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    if (a.Size > 8 && b.Size > 8) {
      if (const int order = std::memcmp(all + a.Form + 8, all + b.Form + 8, std::min(a.Size, b.Size) - 8))
        return order < 0;
    }
    // Equal up to the shorter form's end (zeros after eight bytes stand
    // for no bytes).
    return a.Size != b.Size ? a.Size < b.Size : a.Row < b.Row;
  });
  // The forms laid out again in the rows' order: the merge reads them one
  // after the other.
  std::string& laid = area.Laid;
  laid.clear();
  laid.reserve(forms.size());
  for (const TvxSqlMergePlace& place : places) {
    TvxSqlMergeRow& row = rows[place.Row];
    row.Form = static_cast<uint32_t>(laid.size());
    laid.append(all + place.Form, place.Size);
    sorted.push_back(std::move(row));
  }
  // The buffers the rows and forms left stay the area's for the next sort.
  rows.swap(sorted);
  forms.swap(laid);
  sorted.clear();
  laid.clear();
  places.clear();
}

// Makes the forms of a memory side sorted from its records again (from the
// images it keeps, or the keys read) in the keys' present kind and sorts
// the rows by them.
void vxReformRows(TMergeSide& s, int side, const TvxSqlJoinKeys& keys, TvxSqlMergeArea& area) {
  s.Forms.clear();
  for (TvxSqlMergeRow& row : s.Rows) {
    if (row.NullKey) continue;
    const size_t at = s.Forms.size();
    if (row.Key.empty()) {
      TMergeSwap swap(s.Table, s.RowImages.data() + row.Image);  // B4
      keys.ReadForm(side, s.Forms);
    } else {
      keys.Encode(row.Key.data(), s.Forms);
    }
    row.Form = static_cast<uint32_t>(at);
    row.FormSize = static_cast<uint32_t>(s.Forms.size() - at);
  }
  vxSortRowsByForm(s.Rows, s.Forms, area);
}

}  // namespace

bool TvxSqlRowBuilder::srbTryMergeJoin(bool optimise, uint8_t outerJoinKind, void* userData, int32_t& rowsVisited) {
  // A join of the FROM list only where its rows are only counted (B268).
  const bool fromList = !joinExpression_;
  const bool counted = srbCountsOnly() || srbHandlerCountsOnly();
  if (fromList && (!counted || outerJoinKind != vxojNone || !select_)) return false;
  srbLog("Considering merge join");
  if (srbJoinIsNatural() || srbJoinHasUsing()) {
    srbLog("Join is natural or using -> Can't use merge join.");
    return false;
  }
  if (!optimise) {
    srbLog("optimization disabled");
    return false;
  }
  if (userData) {
    srbLog("UserData is <> nil");
    return false;
  }
  if (!joinCondition_) {
    srbLog("No join condition");
    return false;
  }
  if (tables_.size() != 2) {
    srbLog("Not a binary join");
    return false;
  }
  const uint64_t c0 = tables_[0].Table->GetRecordCount(), c1 = tables_[1].Table->GetRecordCount();
  if (c0 > 50 * c1 || c1 > 50 * c0) {
    srbLog("Mismatched table sizes - merge-joined deemed sub-optimal");
    return false;
  }
  if (tables_[0].Table->SystemTable || tables_[1].Table->SystemTable) {
    srbLog("One more table is a meta-table, cannot merge-join those");
    return false;
  }
  if (joinCondition_->GetTermCount() != 1) {
    srbLog("More than one logical term in join condition");
    return false;
  }
  if (rowHandler_ && !srbHandlerCountsOnly()) {
    srbLog("Loop proc assigned (not a row-producing expression)");
    return false;
  }
  std::vector<TvxSqlCondFactor*> joinFactors, filters0, filters1;
  TvxSqlCondFactor* offending = nullptr;
  if (!srbClassifyJoinFactors(joinCondition_->GetTerm(0), outerJoinKind, joinFactors, filters0, filters1,
                              offending)) {
    srbLog(srbSql(offending) + " is not a simple relation between " + vxSqlTableDisplayName(tables_[0].Table) +
           " and " + vxSqlTableDisplayName(tables_[1].Table));
    return false;
  }
  // The FROM list's join is the nested loop's unless both sides are read
  // whole and neither has ten times the other's rows: the merge join then
  // reads each once where the nested loop probes the larger one per row.
  if (fromList && (!filters0.empty() || !filters1.empty())) {
    srbLog("Filters in the join of the FROM list -> nested loop");
    return false;
  }
  if (fromList && (c0 > 10 * c1 || c1 > 10 * c0)) {
    srbLog("One table of the FROM list has ten times the rows of the other -> nested loop");
    return false;
  }
  srbAddOuterFilters(filters0, filters1);
  if (!srbMergeJoin(outerJoinKind, joinFactors, rowsVisited, filters1, filters0)) {
    srbLog("Simple merge join execution failed or was deemed sub-optimal");
    return false;
  }
  return true;
}

TvxSqlTableProxy* TvxSqlRowBuilder::srbPrepareMergeSide(TvxSqlTableProxy* table,
                                                        const std::vector<TvxSqlFieldProxy*>& joinFields,
                                                        std::vector<TvxSqlCondFactor*>& filters, bool& ownIndex,
                                                        int64_t& rowsRead, const TvxSqlJoinKeys* textOrder,
                                                        int side) {
  srbLog("Preparing " + vxSqlTableDisplayName(table));
  ownIndex = false;
  table->ResetRange();
  if (filters.empty()) {
    srbLog("No filters");
    bool unique = false;
    if (srbFindJoinIndex(table, joinFields, true, true, unique, textOrder, side)) {
      srbLog("Table has a join index");
      ownIndex = true;
      return table;
    }
  } else {
    srbLog("Filters:");
    for (TvxSqlCondFactor* f : filters) srbLog(srbSql(f));
  }
  srbLog("Table has no join index - building indirection table");
  if (textOrder) return nullptr;
  TvxSqlFieldDefList defs;
  std::vector<int32_t> keys;
  for (TvxSqlFieldProxy* f : joinFields) {
    keys.push_back(defs.sfdlGetCount());
    // The stored number of an AUTOINC key, never a new one.
    defs.Add(f->sfpGetName(), "", vxsqlq::StoredValueType(f->sfpGetRealType()), f->sfpGetUnits(),
             f->sfpGetDecimals(), 1, 1, false, 0, TvxVariant(), false, f->sfpGetLocale(), nullptr);
  }
  defs.Add("recno", "", vxtInt64, 8, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  std::unique_ptr<TvxSqlTableProxy> indirection(
      database_->CreateSortTable(joinExpression_, &defs, static_cast<int32_t>(keys.size()), keys.data(), "SortIndex"));
  TvxSqlRecordCopier copier(true, false);
  for (size_t k = 0; k < joinFields.size(); ++k)
    copier.AddField(joinFields[k], indirection->stpGetField(static_cast<int32_t>(k)));
  auto* recno = static_cast<TvxSqlTableFieldProxy*>(indirection->stpGetField(static_cast<int32_t>(joinFields.size())));
  if (!filters.empty()) srbApplyFilterRange(table, filters);
  int64_t copied = 0;
  database_->StartTransactionWith(nullptr, -1, false, true);
  try {
    indirection->BeginBulkInsert();
    table->ScanRecords(false, [&] {
      if (++rowsRead % 1024 == 0) vxCheckTimeout();
      for (TvxSqlCondFactor* f : filters)
        if (f->Evaluate(context_) != vxtsTrue) return true;
      indirection->InitRecord();
      copier.Execute();
      recno->SetValue(TvxVariant(static_cast<int64_t>(table->GetRefNr())), false, false);
      indirection->InsertRecord(false);
      ++copied;
      return true;
    });
    indirection->EndBulkInsert(false);
  } catch (...) {
    indirection->EndBulkInsert(true);
    database_->Rollback();
    throw;
  }
  database_->sdpCommitOrRollback();
  table->ResetRange();
  srbLog("Rows copied:" + std::to_string(copied));
  indirection->SetIndex("SortIndex");
  return indirection.release();
}

bool TvxSqlRowBuilder::srbSortMergeSide(TvxSqlTableProxy* table, int side,
                                        const std::vector<TvxSqlFieldProxy*>& joinFields,
                                        std::vector<TvxSqlCondFactor*>& filters, const TvxSqlJoinKeys& keys,
                                        std::vector<TvxSqlMergeRow>& rows, std::string& forms,
                                        std::vector<uint8_t>* images, TvxSqlMergeArea& area,
                                        int64_t& rowsRead) {
  table->ResetRange();
  if (!filters.empty()) srbApplyFilterRange(table, filters);
  rows.clear();
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(table->GetRecordCount(), 1u << 20)));
  forms.clear();
  if (images) images->clear();
  const size_t recordLength = static_cast<size_t>(std::max(table->GetRecordLength(), 1));
  bool byForm = keys.Encodable();
  const bool inPlace = keys.ReadsInPlace();
  size_t bytes = 0, imaged = 0;
  bool fits = true;
  // The scan reads nothing but the record buffer: a leaf of the index at a
  // time where the cursor can (the same records in the same order).
  table->ScanRecords(false, [&] {
    if (++rowsRead % 1024 == 0) vxCheckTimeout();
    for (TvxSqlCondFactor* f : filters)
      if (f->Evaluate(context_) != vxtsTrue) return true;
    TvxSqlMergeRow row;
    // The record itself, put in place when the row is written (B4).
    if (images) {
      row.Image = images->size();
      images->insert(images->end(), table->GetRecordBuffer(), table->GetRecordBuffer() + recordLength);
      imaged = images->size();
    }
    if (inPlace) {
      // The key's form read from the record (J4a), no values kept.
      const size_t at = forms.size();
      row.NullKey = !keys.ReadForm(side, forms);
      if (row.NullKey) forms.resize(at);
      row.Form = static_cast<uint32_t>(at);
      row.FormSize = static_cast<uint32_t>(forms.size() - at);
      bytes += sizeof(TvxSqlMergeRow);
      rows.push_back(std::move(row));
      fits = forms.size() <= UINT32_MAX && bytes + forms.size() + imaged <= vxSqlQueryMemoryLimit;
      return fits;
    }
    row.NullKey = !keys.Read(context_, side, joinFields, row.Key);
    if (byForm && !row.NullKey) {
      // Each key's form made once (J4): the sort compares bytes.
      const size_t at = forms.size();
      byForm = keys.Encode(row.Key.data(), forms) && forms.size() <= UINT32_MAX;
      row.Form = static_cast<uint32_t>(at);
      row.FormSize = static_cast<uint32_t>(forms.size() - at);
    }
    bytes += sizeof(TvxSqlMergeRow) + row.Key.size() * sizeof(TvxVariant);
    for (const TvxVariant& v : row.Key)
      if (v.VarType() == vxvtOleStr) bytes += v.RawOleStr().size() * sizeof(char16_t);
    rows.push_back(std::move(row));
    fits = bytes + forms.size() + imaged <= vxSqlQueryMemoryLimit;
    return fits;
  }, nullptr, true);
  table->ResetRange();
  if (!fits) {
    rows.clear();
    forms.clear();
    if (images) images->clear();
    return false;
  }
  srbLog("Rows copied:" + std::to_string(rows.size()));
  if (byForm) {
    vxSortRowsByForm(rows, forms, area);
  } else {
    forms.clear();
    std::stable_sort(rows.begin(), rows.end(), [&](const TvxSqlMergeRow& a, const TvxSqlMergeRow& b) {
      if (a.NullKey || b.NullKey) return a.NullKey && !b.NullKey;
      return keys.Compare(a.Key, b.Key) == vxcfLess;
    });
  }
  return true;
}

bool TvxSqlRowBuilder::srbMergeJoin(uint8_t outerJoinKind, const std::vector<TvxSqlCondFactor*>& joinFactors,
                                    int32_t& rowsVisited, std::vector<TvxSqlCondFactor*>& filters1,
                                    std::vector<TvxSqlCondFactor*>& filters0) {
  srbLog("Preparing for possible merge join");
  srbLogOuterFilter();
  TvxSqlTableProxy* t0 = tables_[0].Table;
  TvxSqlTableProxy* t1 = tables_[1].Table;
  // The sides are compared as stored: each is read through a server cursor
  // (its data dictionary gives the code page), and their 8-bit texts must
  // share a code page.
  for (TvxSqlTableProxy* t : {t0, t1}) {
    if (!t->stpGetCursor() || !t->stpGetCursor()->GetDataDictionary()) {
      srbLog("Table " + vxSqlTableDisplayName(t) + " has no server cursor. Can't merge join.");
      return false;
    }
  }
  if (t0->stpGetCursor()->GetDataDictionary()->GetStorageCodePage() !=
      t1->stpGetCursor()->GetDataDictionary()->GetStorageCodePage()) {
    srbLog("Codepages of tables don't match. Can't merge join.");
    return false;
  }
  srbLog("Simple outer join between " + vxSqlTableDisplayName(t0) + " and " + vxSqlTableDisplayName(t1));
  if (srbVerboseOn())
    for (TvxSqlTableProxy* t : {t0, t1})
      srbLog(vxSqlTableDisplayName(t) + " - Rows in table:" + vxSqlFormatCount(t->GetRecordCount()));
  std::vector<TvxSqlFieldProxy*> fields0, fields1;
  TvxSqlJoinKeys joinKeys;
  for (TvxSqlCondFactor* f : joinFactors) {
    TvxSqlFieldProxy *a = nullptr, *b = nullptr;
    if (!vxSqlFactorJoinRelation(context_, f, t0, t1, a, b)) return false;
    if (a->sfpGetRealType() != b->sfpGetRealType() || a->sfpGetLength() != b->sfpGetLength()) {
      srbLog("Join field types are no exact match. Can't use merge join");
      return false;
    }
    fields0.push_back(a);
    fields1.push_back(b);
    joinKeys.Add(a, b);
  }
  // A key with text or GUID columns is walked in the join's compare
  // engine's order (J2): through an index that orders as it does (J3),
  // else sorted in memory by it.
  const TvxSqlJoinKeys* textOrder = joinKeys.HasTextOrGuid() ? &joinKeys : nullptr;
  // Keys read in place as byte forms (J4a): each side is then sorted in
  // memory or read through its own index, never through an indirection
  // table, whose fields are not the join's.
  const bool inPlace = textOrder && joinKeys.ReadsInPlace();
  // Both sides' texts are mostly the same few: each sort key made once.
  joinKeys.KeepForms();
  srbLog("Join attributes:");
  for (size_t i = 0; i < fields0.size(); ++i) srbLog(" " + fields0[i]->sfpGetName() + " and " + fields1[i]->sfpGetName());
  srbDeriveJoinFilters(outerJoinKind, fields0, fields1, filters0, filters1);
  rowsEmitted_ = 0;
  stop_ = 0;
  int64_t rowsRead = 0;
  const uint64_t start = vxos::TickCount64();
  const uint64_t c0 = t0->GetRecordCount(), c1 = t1->GetRecordCount();
  TMergeSide side[2];
  side[0].Table = t0;
  side[1].Table = t1;
  side[0].Filters = filters0;
  side[1].Filters = filters1;
  // The default writer without a result table and no row limit: each row
  // would only be counted, so groups are counted as wholes and no row is
  // put into its table's buffer.
  const bool countOnly = srbCountsOnly() || srbHandlerCountsOnly();
  // B120: a side whose rows are weighed keeps them (its group's rows are
  // weighed one by one).
  const bool weighed[2] = {countOnly && srbWeighs(t0), countOnly && srbWeighs(t1)};
  // The memory sides' buffers: the database's kept ones (200), given to
  // the sides empty and taken back from them, emptied, whichever way the
  // join ends; the database keeps them while they are small (201).
  std::unique_ptr<TvxSqlKeptArea> kept = database_->sdpTakeKeptArea();
  std::unique_ptr<TvxSqlMergeArea> area(dynamic_cast<TvxSqlMergeArea*>(kept.get()));
  if (area)
    (void)kept.release();
  else
    area = std::make_unique<TvxSqlMergeArea>();
  area->Clear();
  for (int s = 0; s < 2; ++s) {
    side[s].Rows.swap(area->Rows[s]);
    side[s].Forms.swap(area->Forms[s]);
    side[s].RowImages.swap(area->Images[s]);
  }
  struct TGiveBack {
    TvxSqlDatabaseProxy* Database;
    TMergeSide* Side;
    std::unique_ptr<TvxSqlMergeArea>& Area;
    ~TGiveBack() {
      for (int s = 0; s < 2; ++s) {
        Area->Rows[s].swap(Side[s].Rows);
        Area->Forms[s].swap(Side[s].Forms);
        Area->Images[s].swap(Side[s].RowImages);
      }
      Area->Clear();
      Database->sdpKeepArea(std::move(Area));
    }
  } giveBack{database_, side, area};
  bool own[2] = {false, false};
  bool byWeights = false;
  try {
    for (int s = 0; s < 2; ++s) {
      std::vector<TvxSqlFieldProxy*>& fields = s == 0 ? fields0 : fields1;
      TvxSqlTableProxy* scanned =
          srbPrepareMergeSide(side[s].Table, fields, side[s].Filters, own[s], rowsRead, textOrder, s);
      if (!scanned) {
        // Sorted in memory once both sides are prepared.
        side[s].Memory = true;
        side[s].KeyFields = fields;
        continue;
      }
      if (!own[s]) side[s].Indirection.reset(scanned);
      if (own[s]) {
        side[s].KeyFields = fields;
        side[s].InPlace = inPlace;
      } else {
        for (size_t k = 0; k < fields.size(); ++k)
          side[s].KeyFields.push_back(side[s].Indirection->stpGetField(static_cast<int32_t>(k)));
      }
    }
    // Forms from the locale's weights while they decide every text (J4),
    // where no side will make its forms as the merge reads it: each side is
    // sorted in memory or only counted, and then read from its index's keys.
    byWeights = (side[0].Memory || (countOnly && !weighed[0])) && (side[1].Memory || (countOnly && !weighed[1])) &&
                joinKeys.FormWithWeights();
    for (int s = 0; s < 2; ++s) {
      if (!side[s].Memory) continue;
      // A side only counted puts no row into its table's buffer: no images.
      side[s].Imaged = !countOnly || weighed[s];
      if (!srbSortMergeSide(side[s].Table, s, side[s].KeyFields, side[s].Filters, joinKeys, side[s].Rows,
                            side[s].Forms, side[s].Imaged ? &side[s].RowImages : nullptr, *area, rowsRead)) {
        t0->ResetRange();
        t1->ResetRange();
        return false;
      }
      side[s].ByForm = inPlace || !side[s].Forms.empty();
    }
  } catch (...) {
    t0->ResetRange();
    t1->ResetRange();
    throw;
  }
  // Refusals where an index nested loop is expected to be better.
  const uint64_t n0 = t0->GetRecordCount(), n1 = t1->GetRecordCount();
  if (((outerJoinKind == vxojNone || outerJoinKind == vxojLeft) && own[1] && n1 > 10 * n0 && n0 >= c0 / 10 &&
       n1 >= c1 / 10) ||
      ((outerJoinKind == vxojNone || outerJoinKind == vxojRight) && own[0] && n0 > 10 * n1 && n1 >= c1 / 10 &&
       n0 >= c0 / 10)) {
    t0->ResetRange();
    t1->ResetRange();
    return false;
  }
  srbLogLine(nullptr);
  srbLogLine("Merge join");
  srbLogLine(nullptr);
  srbLogLine("Prep-time:" + std::to_string(vxos::TickCount64() - start));
  srbLogLine("Records read:" + std::to_string(rowsRead));
  {
    const int64_t sum = int64_t{rowsVisited} + rowsRead;
    rowsVisited = sum > 2147483647 ? 2147483647 : static_cast<int32_t>(sum);
  }
  const bool keep0 = outerJoinKind == vxojLeft || outerJoinKind == vxojFull;
  const bool keep1 = outerJoinKind == vxojRight || outerJoinKind == vxojFull;
  side[0].CountOnly = countOnly && !weighed[0];
  side[1].CountOnly = countOnly && !weighed[1];

  // Reads the next row of a side's scan (or takes the one already read).
  auto nextRow = [&](TMergeSide& s, bool first) {
    if (s.Pending) {
      s.Pending = false;
      return true;
    }
    if (s.Memory) {
      s.At = first ? 0 : s.At + 1;
      return s.At < s.Rows.size();
    }
    TvxSqlTableProxy* scanned = s.Scanned();
    for (;;) {
      const bool ok = first ? scanned->First() : scanned->Next();
      first = false;
      if (!ok) return false;
      if (++rowsRead % 1024 == 0) vxCheckTimeout();
      if (s.Indirection || s.Filters.empty()) return true;
      bool pass = true;
      for (TvxSqlCondFactor* f : s.Filters) pass = pass && f->Evaluate(context_) == vxtsTrue;
      if (pass) return true;
    }
  };
  // Collects the group of the current row: its key and every following row
  // of an equal key (a key holding NULL is a group of one row).
  auto collect = [&](TMergeSide& s) {
    const int number = &s == &side[0] ? 0 : 1;
    s.Pending = false;  // the current row opens the group
    s.Images.clear();
    s.Refs.clear();
    s.Counted = 0;
    if (s.Memory) {
      // The keys in place: the group's first row and each following one.
      s.GroupAt = s.At;
      s.NullKey = s.Rows[s.At].NullKey;
      for (;;) {
        s.Refs.push_back(s.At);
        s.Counted += s.Rows[s.At].Weight;
        if (!nextRow(s, false)) {
          s.Has = false;
          return;
        }
        if (!vxEqualRows(s, s.GroupAt, s.At, joinKeys)) {
          s.Pending = true;
          s.Has = true;
          return;
        }
      }
    }
    if (s.InPlace) {
      // The group's key as read ahead with the row that opens it, else now.
      if (s.NextRead) {
        std::swap(s.Raw, s.NextRaw);
        std::swap(s.GroupForm, s.NextForm);
        s.NullKey = s.NextNull;
        s.NextRead = false;
      } else {
        s.Raw.clear();
        s.GroupForm.clear();
        s.NullKey = !joinKeys.ReadRaw(number, s.Raw) || !joinKeys.ReadForm(number, s.GroupForm);
      }
      for (;;) {
        s.KeepRow(s.Table);
        if (!nextRow(s, false)) {
          s.Has = false;
          return;
        }
        // A row of the same stored key is of the group without its form
        // (J4a); another's form decides.
        s.NextRaw.clear();
        s.NextForm.clear();
        s.NextNull = !joinKeys.ReadRaw(number, s.NextRaw);
        if (!s.NullKey && !s.NextNull && s.NextRaw == s.Raw) continue;
        if (!s.NextNull) joinKeys.ReadForm(number, s.NextForm);
        if (!s.NullKey && !s.NextNull && s.NextForm == s.GroupForm) continue;
        s.NextRead = true;
        s.Pending = true;
        s.Has = true;
        return;
      }
    }
    s.NullKey = !joinKeys.Read(context_, number, s.KeyFields, s.Key);
    std::vector<TvxVariant> key;
    bool nullKey = false;
    TvxSqlTableProxy* scanned = s.Scanned();
    for (;;) {
      if (s.Indirection) {
        TvxVariant ref;
        scanned->stpGetField(scanned->stpGetFieldCount() - 1)->GetValue(context_, ref);
        s.Refs.push_back(static_cast<uint64_t>(ref.AsInt64()));
      } else {
        s.KeepRow(scanned);
      }
      if (!nextRow(s, false)) {
        s.Has = false;
        return;
      }
      nullKey = !joinKeys.Read(context_, number, s.KeyFields, key);
      if (s.NullKey || nullKey || joinKeys.Compare(key, s.Key) != vxcfEqual) {
        s.Pending = true;
        s.Has = true;
        return;
      }
    }
  };
  // Puts group row i of a side into its table's buffer and runs `work`.
  auto withRow = [&](TMergeSide& s, size_t i, const std::function<void()>& work) {
    if (s.Memory) {
      TMergeSwap swap(s.Table, s.RowImages.data() + s.Rows[s.Refs[i]].Image);  // B4
      work();
    } else if (s.ByReference()) {
      s.Table->GotoRefNr(s.Refs[i]);
      work();
    } else {
      TMergeSwap swap(s.Table, s.Images[i].data());  // B4
      work();
    }
  };
  auto groupSize = [](const TMergeSide& s) { return s.GroupSize(); };
  // Counting with weights (B120): what the rows of a side's group weigh
  // with `inner` the weight of each (the group's size times it where the
  // side is not weighed).
  auto weighGroup = [&](TMergeSide& s, const std::function<uint64_t()>& inner) -> uint64_t {
    if (!weighed[&s == &side[0] ? 0 : 1]) return groupSize(s) * inner();
    uint64_t sum = 0;
    for (size_t i = 0; i < groupSize(s); ++i)
      withRow(s, i, [&] { sum += inner() * (s.Memory ? s.Rows[s.Refs[i]].Weight : 1); });
    return sum;
  };
  // Writes a side's group with the other table NULL. The NULL row goes into
  // a spare buffer: the other table's own buffer may hold the row its side
  // read ahead (the first of its next group), which must survive.
  std::vector<uint8_t> nullRow;
  auto unmatched = [&](TMergeSide& s, TMergeSide& other) {
    if (countOnly && !Weigh) {
      srbCountRows(groupSize(s));
      return;
    }
    nullRow.assign(static_cast<size_t>(std::max(other.Table->GetRecordLength(), 1)), 0);
    const bool eof = other.Table->GetEof();
    {
      TMergeSwap swap(other.Table, nullRow.data());  // B4
      other.Table->SetNullRecord();
      if (countOnly)
        srbCountWeighed(groupSize(s), weighGroup(s, Weigh));
      else
        for (size_t i = 0; i < groupSize(s) && !stop_; ++i) withRow(s, i, [&] { srbDeliver(nullptr); });
    }
    if (!eof) other.Table->ClearEof();
  };

  // Counting only: a side read through its own index without filters is
  // read from the index's keys a leaf at a time, no record read, and
  // becomes a memory side of one row per run of equal keys, its weight the
  // run's length. The index orders as the forms do (J3, J4); should a form
  // come out of order, the rows are sorted as a memory side's.
  const auto walkKeys = [&](int number) {
    TMergeSide& s = side[number];
    std::vector<int32_t> needed;
    for (TvxSqlFieldProxy* f : s.KeyFields) needed.push_back(f->GetFieldNumber());
    std::string raw, lastRaw;
    bool ordered = true, fits = true;
    size_t lastKey = SIZE_MAX;  // the last row with a key
    int64_t read = 0;
    const bool walked = s.Table->stpWalkKeys(needed, [&] {
      if (++read % 1024 == 0) vxCheckTimeout();
      raw.clear();
      const bool isNull = !joinKeys.ReadRaw(number, raw);
      TvxSqlMergeRow* last = s.Rows.empty() || s.Rows.back().NullKey ? nullptr : &s.Rows.back();
      // The same stored key as the last row's: the same form (J4a).
      if (!isNull && last && raw == lastRaw && last->Weight < UINT32_MAX) {
        ++last->Weight;
        return true;
      }
      TvxSqlMergeRow row;
      row.NullKey = isNull;
      if (!isNull) {
        const size_t at = s.Forms.size();
        joinKeys.ReadForm(number, s.Forms);
        row.Form = static_cast<uint32_t>(at);
        row.FormSize = static_cast<uint32_t>(s.Forms.size() - at);
        std::swap(lastRaw, raw);
        if (lastKey < s.Rows.size()) {
          const int order = s.Form(lastKey).compare(std::string_view(s.Forms).substr(at));
          if (order == 0 && last && last->Weight < UINT32_MAX) {
            ++last->Weight;
            s.Forms.resize(at);
            return true;
          }
          ordered = ordered && order < 0;
        }
        lastKey = s.Rows.size();
      }
      s.Rows.push_back(row);
      fits = s.Forms.size() <= UINT32_MAX &&
             s.Rows.size() * sizeof(TvxSqlMergeRow) + s.Forms.size() <= vxSqlQueryMemoryLimit;
      return fits;
    });
    if (!walked || !fits) {
      // The side is scanned through its index as before.
      s.Rows.clear();
      s.Forms.clear();
      return false;
    }
    if (!ordered)
      std::stable_sort(s.Rows.begin(), s.Rows.end(), [&](const TvxSqlMergeRow& a, const TvxSqlMergeRow& b) {
        if (a.NullKey || b.NullKey) return a.NullKey && !b.NullKey;
        const std::string_view all(s.Forms);
        return all.substr(a.Form, a.FormSize) < all.substr(b.Form, b.FormSize);
      });
    s.Memory = true;
    s.ByForm = true;
    s.InPlace = false;
    s.Walked = true;
    return true;
  };
  for (int number = 0; countOnly && number < 2; ++number) {
    const TMergeSide& s = side[number];
    if (s.Memory || s.Indirection || !s.InPlace || !s.Filters.empty() || weighed[number]) continue;
    if (walkKeys(number)) srbLog("Counting " + vxSqlTableDisplayName(s.Table) + " from its index's keys");
  }
  // Forms of the two kinds do not compare (J4): where a text turned the
  // weights' forms off, or a side still makes its forms as the merge reads
  // it (through its own index, keys read in place), which could meet such
  // a text too late, every form is made again as a sort key.
  if (byWeights && (!joinKeys.FormsByWeights() || (!side[0].Memory && side[0].InPlace) ||
                    (!side[1].Memory && side[1].InPlace))) {
    joinKeys.FormWithSortKeys();
    for (int number = 0; number < 2; ++number) {
      TMergeSide& s = side[number];
      if (!s.Memory || !s.ByForm) continue;
      if (!s.Walked && s.Imaged) {
        vxReformRows(s, number, joinKeys, *area);
        continue;
      }
      if (!s.Walked) {
        // No images to read the keys from: the table is read again.
        if (!srbSortMergeSide(s.Table, number, s.KeyFields, s.Filters, joinKeys, s.Rows, s.Forms, nullptr,
                              *area, rowsRead)) {
          t0->ResetRange();
          t1->ResetRange();
          return false;
        }
        s.ByForm = inPlace || !s.Forms.empty();
        continue;
      }
      s.Rows.clear();
      s.Forms.clear();
      s.Memory = s.ByForm = s.Walked = false;
      s.InPlace = true;
      if (!walkKeys(number)) {
        // Scanned through its index after all: its forms are made as read.
        s.Rows.clear();
        s.Forms.clear();
      }
    }
  }
  if (byWeights && joinKeys.FormsByWeights()) srbLog("Key forms made from the locale's weights");

  bool more0 = nextRow(side[0], true), more1 = nextRow(side[1], true);
  bool group0 = false, group1 = false;  // a collected group waits
  int64_t passes = 0;
  try {
    while (!stop_) {
      if (++passes % 1024 == 0) vxCheckTimeout();
      if (!group0 && more0) {
        collect(side[0]);
        more0 = side[0].Has;
        group0 = true;
      }
      if (!group1 && more1) {
        collect(side[1]);
        more1 = side[1].Has;
        group1 = true;
      }
      if (!group0 && !group1) break;
      if (!group0) {  // side 0 exhausted
        if (!keep1) break;
        unmatched(side[1], side[0]);
        group1 = false;
        continue;
      }
      if (!group1) {  // side 1 exhausted
        if (!keep0) break;
        unmatched(side[0], side[1]);
        group0 = false;
        continue;
      }
      // A NULL key matches nothing: only its own group advances.
      if (side[0].NullKey || side[1].NullKey) {
        if (side[0].NullKey) {
          if (keep0) unmatched(side[0], side[1]);
          group0 = false;
        }
        if (side[1].NullKey) {
          if (keep1) unmatched(side[1], side[0]);
          group1 = false;
        }
        continue;
      }
      uint8_t c;
      if (side[0].HasGroupForm() && side[1].HasGroupForm()) {  // J4
        const int order = side[0].GroupFormView().compare(side[1].GroupFormView());
        c = order < 0 ? vxcfLess : order > 0 ? vxcfGreater : vxcfEqual;
      } else {
        c = joinKeys.Compare(side[0].GroupKey(), side[1].GroupKey());
      }
      if (c == 1 && countOnly && !Weigh) {
        srbCountRows(groupSize(side[0]) * groupSize(side[1]));
        group0 = group1 = false;
      } else if (c == 1 && countOnly) {
        srbCountWeighed(groupSize(side[0]) * groupSize(side[1]),
                        weighGroup(side[0], [&] { return weighGroup(side[1], Weigh); }));
        group0 = group1 = false;
      } else if (c == 1) {
        for (size_t i = 0; i < groupSize(side[0]) && !stop_; ++i)
          withRow(side[0], i, [&] {
            for (size_t j = 0; j < groupSize(side[1]) && !stop_; ++j) withRow(side[1], j, [&] { srbDeliver(nullptr); });
          });
        group0 = group1 = false;
      } else if (c == 0) {  // side 0 behind
        if (keep0) unmatched(side[0], side[1]);
        group0 = false;
      } else {  // side 1 behind
        if (keep1) unmatched(side[1], side[0]);
        group1 = false;
      }
    }
  } catch (...) {
    t0->ResetRange();
    t1->ResetRange();
    throw;
  }
  t0->ResetRange();
  t1->ResetRange();
  srbLogLine("Elapsed:" + std::to_string(vxos::TickCount64() - start));
  srbLogLine("Records written:" + std::to_string(rowsEmitted_));
  srbLogLine(nullptr);
  orderState_ = 0;
  return true;
}
