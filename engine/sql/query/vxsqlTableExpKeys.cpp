// SELECT evaluation over the keys of an index: DISTINCT and GROUP BY whose
// groups are the distinct leading keys of an index of the only table,
// walked in index order without a sort and without reading the rows
// (COUNT is the only aggregate such a group needs, and its key tells it).
#include <algorithm>
#include <cstring>
#include <memory>

#include "vxllSync.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsdKeyEngineComp.h"
#include "vxsdKeyFieldEngineBase.h"
#include "vxsqlAggregates.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTableCursor.h"

using namespace vxsqlq;

TvxSqlKeyIteration::TvxSqlKeyIteration() = default;
TvxSqlKeyIteration::~TvxSqlKeyIteration() {
  if (!MadeIndex || !Table) return;
  try {
    Table->stpDropIndex(Index);  // Q584
  } catch (...) {
    // Left in place it costs its upkeep only; the walk's rows stand.
  }
}

namespace {

// Two values of a key field of this type are equal in the key exactly when
// grouping and DISTINCT take them as equal (numbers by value, text byte for
// byte), so that equal values stand next to each other in the index.
bool GroupsLikeItsKey(const TvxCompositeKeyFieldEngine& e) {
  if (!e.GetExactValue() || e.GetSkipNulls() || e.GetSkipNonNulls()) return false;
  switch (e.GetFieldType()) {
    case vxtByte: case vxtWord16: case vxtWord32: case vxtAutoInc: case vxtInt8: case vxtInt16: case vxtInt32:
    case vxtInt64: case vxtDate: case vxtTime: case vxtDateTime: case vxtSingle: case vxtDouble: case vxtCurrency:
      return true;
    case vxtChar: case vxtShortString: case vxtNullString: case vxtWideString:
      // A locale or a compare flag may make different texts equal in the
      // key, and equal texts would no longer meet.
      return e.GetLocaleId() == 0 && e.GetCompareFlags() == 0;
    default:
      return false;
  }
}

// The table field a result column copies (a single plain column of `table`), else nil.
TvxSqlFieldProxy* PlainColumnOf(TvxSqlContext* context, TvxColumn* c, TvxSqlTableProxy* table) {
  TvxSqlSimpleExpression* e = ColumnExpression(c);
  TvxSqlFieldProxy* f = e ? e->GetFieldProxy(context) : nullptr;
  return f && f->GetOwner() == table && !f->sfpIsBlob() ? f : nullptr;
}

}  // namespace

bool vxSqlAggregatesNeedRows(const std::vector<TvxSqlAggregate*>& aggregates, TvxSqlSELECT* select,
                             TvxSqlContext* context) {
  const std::string first = select->GroupColumnList && select->GroupColumnList->snlGetCount() > 0
                                ? select->GroupColumnList->GetItem(0)->Column.Get()
                                : std::string();
  for (TvxSqlAggregate* a : aggregates) {
    if (a->Kind != vxakCount) return true;
    if (!a->Argument) continue;
    TvxSqlFieldProxy* f = a->Argument->GetFieldProxy(context);
    if (!f || f->sfpGetName() != first) return true;
  }
  return false;
}

bool TvxSqlSELECT::FindIterationIndex(TvxSqlContext* context, TvxSqlKeyIteration& iteration) {
  if (InternalTables->Count() != 1 || Where || (Having && Having->GetTermCount() > 0)) return false;
  TvxSqlBlock* block = srnGetOwnerBlock();
  const bool verbose = block && block->Logging && block->Verbose;
  if (verbose) block->sbLogVerbose("Looking for index to iterate grouping");
  // A stored or temporary table read through a table cursor without
  // filters: its index holds a key for every row it presents.
  TvxSqlTableProxy* table = InternalTables->GetItem(0)->GetProxy();
  if (!table || &table->GetClassInfo() != &TvxSqlTableProxy::ClassInfo() || table->GetVirtualIndexCount() > 0)
    return false;
  TvxServerBaseCursor* cursor = table->stpGetCursor();
  if (!cursor || !cursor->InheritsFrom(TvxServerTableCursor::ClassInfo()) ||
      (cursor->GetRecordFilter() && cursor->GetRecordFilter()->GetActive()) ||
      (cursor->GetKeyFilter() && cursor->GetKeyFilter()->GetActive()))
    return false;

  // The key fields: the grouping columns in order, else the selected columns.
  std::vector<int32_t> fields;
  if (GroupColumnList) {
    for (int32_t k = 0; k < GroupColumnList->snlGetCount(); ++k) {
      TvxSqlGroupColumn* gc = GroupColumnList->GetItem(k);
      bool outer = false;
      TvxSqlFieldProxy* f = ResolveField(context, false, gc->Table.Get(), gc->Column.Get(),
                                         gc->Column.Token, this, 0, outer, false);
      // A column grouped twice is refused by the sorted path.
      if (!f || outer || f->GetOwner() != table || f->sfpIsBlob() ||
          std::find(fields.begin(), fields.end(), f->GetFieldNumber()) != fields.end())
        return false;
      fields.push_back(f->GetFieldNumber());
    }
    // Each result column is a grouping column or a COUNT of the group.
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
      TvxColumn* c = Columns->clGetItem(i);
      if (TvxSqlFieldProxy* f = PlainColumnOf(context, c, table)) {
        if (std::find(fields.begin(), fields.end(), f->GetFieldNumber()) == fields.end()) return false;
        continue;
      }
      TvxSqlAggregate* agg = nullptr;
      if (!IsSingleAggregate(ColumnExpression(c), agg) || agg->Kind != vxakCount) return false;
    }
  } else {
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
      TvxSqlFieldProxy* f = PlainColumnOf(context, Columns->clGetItem(i), table);
      if (!f) return false;
      fields.push_back(f->GetFieldNumber());
    }
  }
  if (fields.empty()) return false;

  // The first unfiltered compound index led by those fields whose keys
  // group as the values do, in one direction with NULLs first.
  const auto n = static_cast<int32_t>(fields.size());
  auto walks = [&](const std::string& name) {
    TvxIndexDescriptor* index = table->FindIndexByName(name);
    auto* key = index ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
    if (!key || key->GetKeyFilter() || key->KeyFieldCount() < n) return false;
    bool leads = true;
    for (int32_t k = 0; k < n && leads; ++k) leads = key->GetKeyField(k)->GetFieldNumber() == fields[static_cast<size_t>(k)];
    if (!leads) return false;
    std::unique_ptr<TvxBaseKeyEngine> engine(TvxBaseKeyEngine::CreateFor(key));
    auto* keys = dynamic_cast<TvxCompKeyEngine*>(engine.get());
    if (!keys) return false;
    bool suits = true, ascending = true, descending = true;
    for (int32_t k = 0; k < n && suits; ++k) {
      const TvxCompositeKeyFieldEngine& e = *keys->GetKeyFieldEngine(k);
      suits = GroupsLikeItsKey(e);
      ascending = ascending && e.GetAscending() && !e.GetNullsLast();
      descending = descending && !e.GetAscending() && e.GetNullsLast();
    }
    if (!suits || (!ascending && !descending)) return false;
    iteration.Table = table;
    iteration.Index = name;
    iteration.Engine = std::move(engine);
    iteration.Keys = keys;
    iteration.KeyFields = n;
    iteration.Backward = !ascending;
    if (block && block->Logging) block->sbLog("Using index \"" + name + "\" to iterate.");
    return true;
  };
  for (int32_t i = 0; i < table->GetIndexCount() - table->GetVirtualIndexCount(); ++i)
    if (walks(table->GetIndexName(i))) return true;
  if (verbose) block->sbLogVerbose("No current index found");
  // A temporary result (a derived table, a view's rows) gets an index over
  // those fields for the walk, for its time (Q584); one whose keys would
  // not group as the values do (text under a locale) is dropped again at
  // once. A named temporary table is the user's and keeps its indices.
  if (!table->Temporary || !table->GetTableName().empty()) return false;
  if (verbose) block->sbLogVerbose("Table is temp result - creating index for grouping!");
  const std::string name = "tempdistinctindex";
  std::vector<std::string> columns;
  for (const int32_t f : fields) columns.push_back(table->stpGetField(f)->sfpGetName());
  if (!table->AddIndex(name, columns, vxDupAllowed, false, false) || table->IndexOfIndex(name) < 0) return false;
  if (walks(name)) {
    iteration.MadeIndex = true;
    return true;
  }
  table->stpDropIndex(name);  // Q584
  VX_ASSERT_INVARIANT(table->IndexOfIndex(name) < 0);
  return false;
}

int64_t TvxSqlSELECT::ssWalkKeys(TvxSqlContext* context, TvxSqlKeyIteration& iteration, TvxSqlTableProxy* result,
                                 const std::vector<TvxSqlAggregate*>& aggregates, int64_t limit) {
  TvxSqlTableProxy* table = iteration.Table;
  TvxCompKeyEngine* keys = iteration.Keys;
  const int32_t n = iteration.KeyFields;
  // The key field each COUNT(column) counts (-1: COUNT(*)); vxSqlAggregatesNeedRows
  // let only the first grouping column through.
  std::vector<int32_t> counted;
  for (TvxSqlAggregate* a : aggregates) counted.push_back(a->Argument ? 0 : -1);
  auto keyNull = [&](const uint8_t* key, int32_t k) {
    TvxFieldType type{};
    int32_t size = 0;
    bool isNull = false;
    const uint8_t* data = nullptr;
    keys->GetFieldData(k, {}, key, type, size, isNull, data);
    return isNull;
  };

  InternalTables->GetItem(0)->Refresh(context);
  struct TRestore {
    TvxSqlTableProxy* Table;
    std::string Index;
    TvxSqlContext* Context;
    TvxSqlContext::TGroupKey GroupKey;
    const std::vector<TvxSqlAggregate*>& Aggregates;
    ~TRestore() {
      Context->GroupKey = GroupKey;
      for (TvxSqlAggregate* a : Aggregates) a->ReleaseCounter();
      try {
        Table->ResetRange();  // the skips' bound
        Table->SetIndex(Index);
      } catch (...) {
        // The walk's own failure, if any, is the one reported.
      }
    }
  } restore{table, table->GetActiveIndexName(), context, context->GroupKey, aggregates};
  table->ResetRange();
  table->SetIndex(iteration.Index);
  for (TvxSqlAggregate* a : aggregates) a->StartForExpression(context);

  // The group's key and its row count; a group is written when the next
  // key differs (or the walk ends), its columns read from its key.
  std::vector<uint8_t> group(static_cast<size_t>(keys->GetKeyLength()));
  int64_t rows = 0, written = 0;
  auto emit = [&] {
    for (size_t j = 0; j < aggregates.size(); ++j) {
      const bool none = counted[j] >= 0 && keyNull(group.data(), counted[j]);
      aggregates[j]->Counter->Count = none ? 0 : (aggregates[j]->Distinct ? 1 : rows);
    }
    context->GroupKey = {keys, group.data()};
    ssWriteResultRow(context, result);
    context->GroupKey = restore.GroupKey;
    ++written;
  };
  const size_t length = group.size();
  // Keys of integer, date and time fields hold their values' bytes (NULL
  // as 0 with its flag): equal leading fields are equal bytes and flags.
  bool bytewise = true;
  for (int32_t k = 0; k < n && bytewise; ++k) {
    const TvxFieldType t = keys->GetKeyFieldEngine(k)->GetFieldType();
    bytewise = (t >= vxtByte && t <= vxtInt64) || t == vxtAutoInc || t == vxtDate || t == vxtTime;
  }
  const bool flags = !keys->InheritsFrom(TvxNoNullCompKeyEngine::ClassInfo());
  const auto from = static_cast<size_t>(keys->GetKeyFieldOffset(0));
  const auto to = static_cast<size_t>(keys->GetKeyFieldOffset(n - 1) + keys->GetKeyFieldEngine(n - 1)->GetKeyFieldLength());
  auto sameGroup = [&](const uint8_t* key) {
    if (!bytewise) return keys->CompareKeys(key, group.data(), n, 0) == 0;
    for (int32_t k = 0; flags && k < n; ++k)
      if ((key[k / 8] ^ group[static_cast<size_t>(k / 8)]) & (1u << (k % 8))) return false;
    return std::memcmp(key + from, group.data() + from, to - from) == 0;
  };
  TvxServerBaseCursor* cursor = table->stpGetCursor();
  // Groups that need no count of their rows (DISTINCT, COUNT(DISTINCT))
  // skip the rest of a group that goes on past a few keys: the walk
  // starts again past the group's key, with one descent of the index.
  // Counted groups visit every key.
  const bool skips = std::all_of(aggregates.begin(), aggregates.end(), [](TvxSqlAggregate* a) { return a->Distinct; });
  constexpr int64_t StepsBeforeSkip = 8;
  bool skipping = false;
  iteration.KeysRead = 0;
  auto walk = [&] {
    do {
      if (skipping) {
        // Past the current group: an exclusive bound on its leading fields.
        const int32_t code = iteration.Backward
                                 ? cursor->sbcSetRange(0, 0, true, nullptr, true, n, 0, true, group.data(), false)
                                 : cursor->sbcSetRange(n, 0, true, group.data(), false, 0, 0, true, nullptr, true);
        if (code != 0) throw EvxSqlException::CreateCode(code);
        skipping = false;
      }
      cursor->sbcIterateRecords(
          nullptr, iteration.Backward,
          [&](void*, const void* key, uint64_t) {
            ++iteration.KeysRead;
            if (rows > 0 && sameGroup(static_cast<const uint8_t*>(key))) {
              if (skips && rows >= StepsBeforeSkip) {
                skipping = true;
                return false;
              }
              ++rows;
              return true;
            }
            if (rows > 0) {
              emit();
              if (limit > 0 && written >= limit) {
                rows = 0;
                return false;
              }
            }
            std::memcpy(group.data(), key, length);
            rows = 1;
            return true;
          },
          nullptr, nullptr);
    } while (skipping);
    if (rows > 0) emit();
  };
  InTransaction(DatabaseOf(this), [&] {
    result->BeginBulkInsert();
    try {
      if (limit != 0) walk();
    } catch (...) {
      result->EndBulkInsert(true);
      throw;
    }
    result->EndBulkInsert(false);
  });
  return written;
}
