// The row builder: set-up, the standard nested-loop join with outer joins and TOP, the default writer and the optimiser log.
#include "vxsqlRowBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vxllFormat.h"
#include "vxllWideStrings.h"
#include "vxosClock.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesRecordHash.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQuerySets.h"
#include "vxsqlRowRange.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

std::string vxSqlFormatCount(int64_t value) {
  // "%.0n": thousands separated by ",".
  std::string digits = std::to_string(value < 0 ? -value : value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// ---- the planner's questions of a factor ----------------------------------------------------

bool vxSqlFactorKeyRelation(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* table,
                            TvxSqlFactorRelation& relation) {
  relation = TvxSqlFactorRelation();
  if (!factor) return false;
  uint8_t nullKey = 0, exact = 0, code = 0;
  TvxSqlNode* value = nullptr;
  TvxSqlFieldProxy* field = nullptr;
  if (!factor->IsKeyRelation(context, table, 0, nullKey, exact, value, code, field)) return false;
  auto* e = dynamic_cast<TvxSqlSimpleExpression*>(value);
  // Ordered comparisons with a value only: IS NULL, IN and LIKE are left
  // to the row ranges.
  if (!e || !field || code < 1 || code > 5 || nullKey != 0) return false;
  relation.Column = field;
  relation.Relation = code;
  relation.Value = e;
  relation.Exact = exact != 0;
  return true;
}

bool vxSqlFactorJoinRelation(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* a,
                             TvxSqlTableProxy* b, TvxSqlFieldProxy*& columnA, TvxSqlFieldProxy*& columnB) {
  columnA = columnB = nullptr;
  if (!factor || !factor->IsJoinRelation(context, a, b, 0, columnA, columnB) || !columnA || !columnB) {
    columnA = columnB = nullptr;
    return false;
  }
  return true;
}

bool vxSqlFactorRangeRelationOn(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* table,
                                TvxSqlFactorRelation& relation) {
  try {
    return vxSqlFactorKeyRelation(context, factor, table, relation) &&
           relation.Value->IsRowIndependent(context, false);
  } catch (...) {
    return false;  // an exception counts as no
  }
}

// ---- unit functions -------------------------------------------------------------------------

std::string vxSqlTableDisplayName(TvxSqlTableProxy* table) {
  if (!table) return {};
  std::string text = table->GetTableName();
  if (!table->GetCorrelationName().empty()) text += " (" + table->GetCorrelationName() + ")";
  const size_t a = text.find_first_not_of(' ');
  text = a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
  if (text.empty()) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table)));
    text = std::string("#INTERNAL_") + buffer;
  }
  return text;
}

void vxSqlSplitUpper(char separator, const std::string& text, std::string& first, std::string& second) {
  const size_t at = text.find(separator);
  first = at == std::string::npos ? text : text.substr(0, at);
  second = at == std::string::npos ? std::string() : text.substr(at + 1);
  first = vxWideStringToString(vxSqlWideUpperCase(vxStringToWideString(first), nullptr));
  second = vxWideStringToString(vxSqlWideUpperCase(vxStringToWideString(second), nullptr));
}

bool vxSqlChooseKeyLocale(TvxLocaleDescriptor* a, TvxLocaleDescriptor* b, TvxLocaleDescriptor*& chosen) {
  const bool hasA = a && a->GetLocale() != 0, hasB = b && b->GetLocale() != 0;
  bool result = true;
  chosen = nullptr;
  if (hasA && hasB) {
    result = a->IsEqual(*b);  // two locale descriptors are compatible when equal
    chosen = a;
  } else if (hasA) {
    chosen = a;
  } else if (hasB) {
    chosen = b;
  }
  if (!result || (chosen && chosen->GetLocale() == 0)) chosen = nullptr;
  return result;
}

bool vxSqlKeyLocalesMatch(TvxLocaleDescriptor* a, TvxLocaleDescriptor* b) {
  TvxLocaleDescriptor* chosen = nullptr;
  return vxSqlChooseKeyLocale(a, b, chosen);
}

// ---- TvxSqlRowBuilder: set-up ---------------------------------------------------------------

TvxSqlRowBuilder::TvxSqlRowBuilder(TvxSqlContext* context, TvxSqlNode* select, TvxSqlNode* joinExpression,
                                   TvxSqlDatabaseProxy* database, TvxSqlBlock* logOwner, TvxSqlCondExp* joinCondition,
                                   uint8_t blobCopyOption, bool subQuery)
    : logOwner_(logOwner),
      database_(database),
      joinCondition_(joinCondition),
      blobCopyOption_(blobCopyOption),
      context_(context),
      subQuery_(subQuery ? 1 : 0),
      select_(select),
      joinExpression_(joinExpression) {
  copier_ = std::make_unique<TvxSqlRecordCopier>(blobCopyOption_ != 0, false);
}

TvxSqlRowBuilder::~TvxSqlRowBuilder() { SetOrderDescriptor(nullptr); }

void TvxSqlRowBuilder::AddTable(TvxSqlTableProxy* table) {
  TvxSqlRowBuilderTable t;
  t.Table = table;
  tables_.push_back(std::move(t));
}

void TvxSqlRowBuilder::SetOrderDescriptor(TvxIndexDescriptor* order) {
  if (order_ == order) return;
  delete order_;
  order_ = order;
}

void TvxSqlRowBuilder::srbResetOutput() {
  outputFields_.clear();
  outputExpressions_.clear();
  copyFields_.clear();
  copier_ = std::make_unique<TvxSqlRecordCopier>(blobCopyOption_ != 0, false);
}

void TvxSqlRowBuilder::AddCopyField(TvxSqlFieldProxy* source, TvxSqlFieldProxy* resultField) {
  copier_->AddField(source, resultField);
  copyFields_.emplace_back(source, resultField->GetFieldNumber());
}

void TvxSqlRowBuilder::AddOutputExpression(TvxSqlSimpleExpression* expression, TvxSqlFieldProxy* resultField) {
  outputExpressions_.push_back(expression);
  outputFields_.push_back(resultField);
}

int32_t TvxSqlRowBuilder::srbRequestedKeyCount() const {
  auto* key = order_ ? dynamic_cast<TvxCompKeyDescriptor*>(order_->GetKeyDescriptor()) : nullptr;
  return key ? key->KeyFieldCount() : 0;
}

std::string TvxSqlRowBuilder::srbSql(const TvxSqlNode* node) const {
  if (!node) return {};
  std::u16string text;
  node->GetSQL(text);
  return vxWideStringToString(text);
}

// ---- Execute --------------------------------------------------------------------------------

void TvxSqlRowBuilder::Execute(TvxSqlContext* context, bool optimise, const TvxSqlRowHandler& rowHandler,
                               uint8_t outerJoinKind, void* userData, int32_t& rowsVisited) {
  outerJoinKind_ = outerJoinKind;
  context_ = context;
  rowHandler_ = rowHandler;  // empty: the default writer
  lastJoinMethod_ = 0;
  const bool logBuild = !(subQuery_ && loggingDone_);
  if (logBuild && srbLoggingOn()) {
    srbLogLine("Processing row build on behalf of");
    srbLogIndent();
    srbLogLine(srbSql(joinExpression_ ? joinExpression_ : select_));
    srbLogOutdent();
    srbLogLine(nullptr);
    std::string names;
    for (auto& t : tables_) names += vxSqlTableDisplayName(t.Table) + ", ";
    srbLogLine("Participating tables:");
    srbLogLine(names);
    if (srbVerboseOn())
      for (auto& t : tables_)
        srbLog(vxSqlTableDisplayName(t.Table) + " - Rows in table:" + vxSqlFormatCount(t.Table->GetRecordCount()));
  }
  if (joinCondition_ && tables_.size() == 2 && !subQuery_) {
    // Neither the hash nor the merge join delivers the requested order: the
    // rows are sorted afterwards, so TOP cannot cut them while building.
    const int64_t limit = RowLimit;
    if (OrderRequested) RowLimit = -1;
    if (srbTryHashJoin(optimise, outerJoinKind, userData, rowsVisited)) {
      lastJoinMethod_ = 1;
      return;
    }
    srbLogLine("Hash join deemed unsuitable");
    if (srbTryMergeJoin(optimise, outerJoinKind, userData, rowsVisited)) {
      lastJoinMethod_ = 2;
      return;
    }
    srbLogLine("Merge join deemed unsuitable");
    srbLogLine("Using standard join");
    RowLimit = limit;
  }
  // Standard join.
  reverse_ = stop_ = 0;
  rowsVisited_ = rowsEmitted_ = rowsWritten_ = 0;
  for (auto& t : tables_) {
    t.OuterJoin = false;
    t.OuterPartner = -1;
  }
  if (tables_.size() >= 2) {
    if (outerJoinKind == vxojLeft || outerJoinKind == vxojFull) {
      tables_[0].OuterJoin = true;
      tables_[0].OuterPartner = 1;
    }
    if (outerJoinKind == vxojRight) {
      tables_[1].OuterJoin = true;
      tables_[1].OuterPartner = 0;
    }
  }
  const uint64_t start = vxos::TickCount64();
  orderState_ = 0;
  orderIndex_.clear();
  keyScanFields_.reset();
  try {
    srbCollectWhereFilters();
    srbForgetFactorTables();  // asked again in this execution's context
    const bool fresh = !planned_;
    srbPlanAccessPaths(optimise);
    if (optimise) srbMarkKeyedTables();
    // Join indexes are looked for once per plan: tables no key relation
    // reaches get indices over their join columns, and the build is
    // planned again over them.
    if (fresh && !loggingDone_ && optimise && (!optimized_ || !srbIsFullyOptimized()) && srbFindAutoJoinIndexes()) {
      planned_ = false;
      replanning_ = true;
      try {
        srbPlanAccessPaths(optimise);
      } catch (...) {
        replanning_ = false;
        throw;
      }
      replanning_ = false;
      srbMarkKeyedTables();
      srbDropUnusedAutoIndexes();  // B7
    }
    autoAdded_.clear();
    // A full outer join, and an outer join whose plan cannot produce its
    // NULL-extended rows, take the unplanned path; so does a CONTAINS search.
    // A join of three or more tables follows its plan also when no table
    // has a key relation: the plan's order keeps linked tables together,
    // where the plain nested loop would follow the written order.
    const bool planned = (optimized_ || (optimise && tables_.size() >= 3 && !plans_.empty())) && !Contains &&
                         srbPlannedOuterJoinUsable();
    if (planned) {
      // The path is named before the order it delivers is looked at.
      srbLog("Was optimized");
      if (OrderRequested) {
        // B5: TOP cuts the build only when its rows come out in order.
        const int32_t r = srbCheckAccessPathOrder();
        if (r == 0) RowLimit = -1;
        if (r == 1) reverse_ = 1;
        if (r != 0) orderState_ = 2;
      }
      srbRunPlanned(userData ? userData : this);
      if (plans_.size() == 1 && OrderRequested) srbCheckCurrentIndexOrder();
    } else {
      srbLog("Was not optimized");
      srbRunUnplanned(userData);
    }
  } catch (...) {
    matchHash_[0].reset();
    matchHash_[1].reset();
    autoAdded_.clear();
    whereFilters_[0].clear();
    whereFilters_[1].clear();
    outerFilters_.clear();
    srbFreeAutoIndexes();  // B6
    throw;
  }
  whereFilters_[0].clear();
  whereFilters_[1].clear();
  outerFilters_.clear();
  srbFreeAutoIndexes();  // B6
  const int64_t sum = int64_t{rowsVisited} + rowsVisited_;
  rowsVisited = sum > 2147483647 ? 2147483647 : static_cast<int32_t>(sum);
  if (logBuild && srbLoggingOn()) {
    srbLogLine("Rows written: " + vxSqlFormatCount(rowsEmitted_));
    srbLogLine("Elapsed in rowbuilder:" + std::to_string(vxos::TickCount64() - start));
    srbLogLine(nullptr);
  }
  if (subQuery_) {
    if (logBuild && srbVerboseOn()) {
      srbLog("Rowset used as column sub-query - only this first pass is logged");
      srbLog(nullptr);
    }
    loggingDone_ = 1;
  }
}

// ---- the unplanned nested loop ---------------------------------------------------------------

void TvxSqlRowBuilder::srbRunUnplanned(void* userData) {
  const int32_t r = srbFindOrderIndex();
  orderState_ = 2;
  if (r == 0) {
    if (OrderRequested) RowLimit = -1;  // the rows are sorted afterwards
    orderState_ = 0;
  } else if (r == 1) {
    reverse_ = 1;
  }
  if (outerJoinKind_ == vxojLeft || outerJoinKind_ == vxojFull) matchHash_[0] = std::make_unique<TvxNRecordHash>();
  if (outerJoinKind_ == vxojRight || outerJoinKind_ == vxojFull) matchHash_[1] = std::make_unique<TvxNRecordHash>();
  const int32_t n = GetTableCount();
  if (n == 0) return;
  if (joinCondition_) {
    // Join levels: a factor is tested at the outermost level from which on
    // every table it depends on is positioned.
    for (auto& term : joinCondition_->Terms)
      for (auto& f : term->Factors) {
        int32_t level = n - 1;
        for (int32_t i = 0; i < n; ++i)
          if (f->DependsOn(context_, tables_[static_cast<size_t>(i)].Table)) {
            level = i;
            break;
          }
        f->JoinLevel = level;
      }
  }
  void* data = userData ? userData : this;
  // The WHERE's filters of a join expression's sides: each side is read
  // through their index range where one serves, and its records that fail
  // them take no part, matched or not (the WHERE would drop their rows).
  bool ranged[2] = {false, false};
  auto resetRanges = [&] {
    for (int k = 0; k < 2; ++k)
      if (ranged[k]) tables_[static_cast<size_t>(k)].Table->ResetRange();
  };
  try {
    for (size_t k = 0; k < 2 && k < tables_.size(); ++k)
      if (!whereFilters_[k].empty()) ranged[k] = srbApplyFilterRange(tables_[k].Table, whereFilters_[k]);
    currentLevel_ = n - 1;
    srbChooseKeyScan();
    // B8: one table read under its condition alone.
    scanTest_.Clear();
    scanTestState_ = n == 1 && joinCondition_ && !Contains && whereFilters_[0].empty() &&
                             !(RowLimit >= 0 && RowLimit + RowsToSkip <= 0)
                         ? 1
                         : 0;
    struct TTestReset {
      TvxSqlRowBuilder* B;
      ~TTestReset() {
        B->rowsVisited_ += B->scanTest_.Refused;
        B->scanTest_.Clear();
        B->scanTestState_ = 0;
      }
    } testReset{this};
    srbScanLevel(data);
    keyScanFields_.reset();
    if (tables_.size() >= 2) {
      if (outerJoinKind_ == vxojLeft || outerJoinKind_ == vxojFull) {
        tables_[1].Table->SetNullRecord();
        tables_[0].Table->ScanRecords(reverse_ != 0, [&] { return srbWriteUnmatchedRow(0, data); });
        matchHash_[0].reset();
      }
      if (outerJoinKind_ == vxojRight || outerJoinKind_ == vxojFull) {
        tables_[0].Table->SetNullRecord();
        tables_[1].Table->ScanRecords(reverse_ != 0, [&] { return srbWriteUnmatchedRow(1, data); });
        matchHash_[1].reset();
      }
    }
  } catch (...) {
    resetRanges();
    throw;
  }
  resetRanges();
}

bool TvxSqlRowBuilder::srbPassesWhereFilters(int32_t table) {
  if (table < 0 || table > 1) return true;
  for (TvxSqlCondFactor* f : whereFilters_[table])
    if (f->Evaluate(context_) != vxtsTrue) return false;
  return true;
}

void TvxSqlRowBuilder::srbCollectWhereFilters() {
  whereFilters_[0].clear();
  whereFilters_[1].clear();
  outerFilters_.clear();
  if (!joinExpression_ || tables_.size() != 2) return;
  srbAddOuterFilters(whereFilters_[0], whereFilters_[1]);
  if (whereFilters_[0].empty() && whereFilters_[1].empty()) return;
  // Carried across the join condition's equalities (of one OR-term) too.
  std::vector<TvxSqlFieldProxy*> fields0, fields1;
  if (joinCondition_ && joinCondition_->GetTermCount() == 1)
    for (auto& f : joinCondition_->GetTerm(0)->Factors) {
      TvxSqlFieldProxy *a = nullptr, *b = nullptr;
      if (vxSqlFactorJoinRelation(context_, f.get(), tables_[0].Table, tables_[1].Table, a, b)) {
        fields0.push_back(a);
        fields1.push_back(b);
      }
    }
  srbDeriveJoinFilters(outerJoinKind_, fields0, fields1, whereFilters_[0], whereFilters_[1]);
  if (srbVerboseOn()) {
    srbLogOuterFilter();
    for (int k = 0; k < 2; ++k) {
      if (whereFilters_[k].empty()) continue;
      srbLog("Preparing " + vxSqlTableDisplayName(tables_[static_cast<size_t>(k)].Table));
      srbLog("Filters:");
      for (TvxSqlCondFactor* f : whereFilters_[k]) srbLog(srbSql(f));
    }
  }
}

void TvxSqlRowBuilder::srbChooseKeyScan() {
  keyScanFields_.reset();
  // One table, no condition, and the default writer storing plain copies
  // of the table's columns: nothing reads the table's record but the copier.
  if (tables_.size() != 1 || Contains || rowHandler_ || joinCondition_ || !resultTable_) return;
  for (TvxSqlSimpleExpression* e : outputExpressions_)
    if (e) return;
  std::vector<int32_t> fields;
  keyScanPairs_.clear();
  for (const auto& [source, target] : copyFields_) {
    auto* field = dynamic_cast<TvxSqlTableFieldProxy*>(source);
    if (!field || field->GetOwner() != tables_[0].Table) return;
    fields.push_back(field->GetFieldNumber());
    keyScanPairs_.emplace_back(field->GetFieldNumber(), target);
  }
  keyScanFields_ = std::move(fields);
}

bool TvxSqlRowBuilder::srbScanLevel(void* userData) {
  if (Contains) {
    srbContainsSearch(userData);
    return stop_ == 0;
  }
  TvxSqlTableProxy* table = tables_[static_cast<size_t>(currentLevel_)].Table;
  const auto row = [&] { return srbNestedLoopRow(userData); };
  // The copied columns all key fields of the index read: its keys alone
  // give the rows, and no record is read.
  if (keyScanFields_) {
    struct TReset {
      bool& Flag;
      ~TReset() { Flag = false; }
    } reset{keysInResult_};
    // Only the default writer's own outputs: the keys may fill the result's record.
    const bool into = !rowHandler_ && resultTable_ && outputFields_.empty() && !keyScanPairs_.empty();
    bool byLeaves = false;
    if (into && srbCopyKeys(table, byLeaves)) {
      if (srbLoggingOn()) srbLogLine("Rows read from the keys of index " + table->GetActiveIndexName());
      srbLog("Keys written straight into the result");
      if (byLeaves) srbLog("Keys read a leaf at a time");
      return stop_ == 0;
    }
    if (table->ScanKeys(reverse_ != 0, *keyScanFields_, row, into ? resultTable_ : nullptr, &keyScanPairs_,
                        &keysInResult_)) {
      if (srbLoggingOn()) srbLogLine("Rows read from the keys of index " + table->GetActiveIndexName());
      return stop_ == 0;
    }
  }
  // Without a row handler the rows only go into the result: nothing
  // changes the table or reads through its cursor's position.
  table->ScanRecords(reverse_ != 0, row, scanTestState_ != 0 && currentLevel_ == 0 ? &scanTest_ : nullptr,
                     !rowHandler_);
  if (table->stpScannedByLeaves() && currentLevel_ == static_cast<int32_t>(tables_.size()) - 1)
    srbLog("Records read a leaf at a time");
  return stop_ == 0;
}

bool TvxSqlRowBuilder::srbCopyKeys(TvxSqlTableProxy* table, bool& byLeaves) {
  // What srbNestedLoopRow, srbEmitRow, srbDeliver and srbWriteRow do for a
  // row of one table without a condition, OR-terms, outer join or filter
  // but count: the copy counts for them.
  if (tables_.size() != 1 || duplicates_ || matchHash_[0] || matchHash_[1] || !whereFilters_[0].empty() ||
      RowLimit == 0 || stop_ || srbAsksWriteFilter())
    return false;
  // B2: the rows up to L + S, the first S of them not written.
  const int64_t budget = RowLimit >= 0 ? RowLimit + RowsToSkip - rowsEmitted_ : -1;
  const int64_t skip = RowLimit > 0 ? std::max<int64_t>(RowsToSkip - rowsEmitted_, 0) : 0;
  const int64_t read = table->CopyKeysInto(reverse_ != 0, resultTable_, keyScanPairs_, skip, budget, &byLeaves);
  if (read < 0) return false;
  rowsVisited_ += read;
  rowsEmitted_ += read;
  rowsWritten_ += std::max<int64_t>(read - skip, 0);
  if (budget >= 0 && read >= budget) stop_ = 1;
  return true;
}

bool TvxSqlRowBuilder::srbNestedLoopRow(void* userData) {
  if (stop_) return false;
  if (++rowsVisited_ % 1024 == 0) vxCheckTimeout();
  if (!srbPassesWhereFilters(currentLevel_)) return true;
  // The one term of an inner join: each level held the factors of the
  // levels outside it for their current rows, so a level tests only its own.
  TvxSqlCondTerm* term = outerJoinKind_ == vxojNone && joinCondition_ && !Contains &&
                                 joinCondition_->GetTermCount() == 1
                             ? joinCondition_->GetTerm(0)
                             : nullptr;
  const bool outermost = currentLevel_ == static_cast<int32_t>(tables_.size()) - 1;
  if (currentLevel_ == 0) {
    bool accepted = !joinCondition_ || Contains;
    if (!accepted) {
      accepted = (term != nullptr && !outermost ? term->ctEvaluateLevelOnly(0, false, context_)
                                                : joinCondition_->Evaluate(context_)) == vxtsTrue;
      // B8: the condition's comparers are chosen by now.
      if (scanTestState_ == 1) {
        scanTestState_ = 2;
        if (vxSqlBuildRecordTest(joinCondition_, tables_[0].Table, scanTest_))
          srbLog("Records tested as they are read");
      }
    }
    if (accepted) srbEmitRow(userData);
  } else if (outerJoinKind_ != vxojNone || !joinCondition_ ||
             (term != nullptr ? term->ctEvaluateLevelOnly(currentLevel_, outermost, context_)
                              : joinCondition_->EvaluateAtLevel(currentLevel_, context_)) == vxtsTrue) {
    --currentLevel_;
    try {
      srbScanLevel(userData);
    } catch (...) {
      ++currentLevel_;
      throw;
    }
    ++currentLevel_;
  }
  if (RowLimit >= 0 && rowsEmitted_ >= RowLimit + RowsToSkip) {  // B2
    stop_ = 1;
    return false;
  }
  return true;
}

[[gnu::hot]] bool TvxSqlRowBuilder::srbDeliver(void* userData) {
  if (stop_) return false;
  if (!srbCallHandler(userData)) return false;
  ++rowsEmitted_;
  if (RowLimit >= 0 && rowsEmitted_ >= RowLimit + RowsToSkip) {  // B2
    stop_ = 1;
    return false;
  }
  return true;
}

[[gnu::hot]] bool TvxSqlRowBuilder::srbEmitRow(void* userData) {
  // Most rows: no OR-term combinations to remember, no outer join's marks.
  if (!duplicates_ && !matchHash_[0] && !matchHash_[1]) return srbDeliver(userData);
  std::vector<uint64_t> tuple;
  if (duplicates_) {
    for (auto& t : tables_) tuple.push_back(t.Table->GetRefNr());
    // A combination an earlier OR-term produced is not emitted again.
    if (!firstTerm_ && duplicates_->Contains(tuple)) return true;
  }
  const bool result = srbDeliver(userData);
  if (duplicates_ && !lastTerm_) duplicates_->Add(tuple);
  // The match hashes mark the records of the preserved tables as matched.
  for (int k = 0; k < 2; ++k)
    if (matchHash_[k]) {
      std::vector<uint64_t> tuple{tables_[static_cast<size_t>(k)].Table->GetRefNr()};
      matchHash_[k]->Add(tuple);
    }
  return result;
}

bool TvxSqlRowBuilder::srbWeighs(const TvxSqlTableProxy* table) const {
  if (!Weigh) return false;
  for (TvxSqlFieldProxy* f : WeighColumns)
    if (f->GetOwner() == table) return true;
  return false;
}

[[gnu::hot]] bool TvxSqlRowBuilder::srbCallHandler(void* userData) {
  return rowHandler_ ? rowHandler_(userData) : srbWriteRow(userData);
}

bool TvxSqlRowBuilder::srbWriteRow(void*) {
  if (RowLimit == 0) return true;
  if (RowLimit > 0 && rowsEmitted_ < RowsToSkip) return true;  // B2: the skipped prefix
  if (!resultTable_) {
    // Counted only: no table takes it (B120: as many as it weighs).
    rowsWritten_ += Weigh ? static_cast<int64_t>(Weigh()) : 1;
    return true;
  }
  if (!keysInResult_) {
    srbStartResultRecord();
    for (size_t i = 0; i < outputFields_.size(); ++i) {
      TvxVariant& value = outputValue_;
      if (outputExpressions_[i])
        outputExpressions_[i]->GetValue(context_, value);
      else
        value = TvxVariant(int32_t{1});
      auto* field = static_cast<TvxSqlTableFieldProxy*>(outputFields_[i]);
      field->SetValue(value, false, true);
    }
    copier_->Execute();
  }
  if (srbAsksWriteFilter() && !WriteFilter()) return true;
  resultTable_->InsertRecord(false);
  ++rowsWritten_;
  return true;
}

void TvxSqlRowBuilder::srbStartResultRecord() {
  TvxFieldsDescriptor* layout = resultTable_->GetFieldsDescriptor();
  uint8_t* record = resultTable_->GetRecordBuffer();
  if (!layout || !record || layout->Count() == 0) return;  // InitRecord leaves such a record as it is
  const int32_t length = layout->GetRecordLength();
  if (length != imageLength_ || layout->Count() != imageFields_ || layout->GetNullBitmapOffset() != imageBitmap_)
    srbMakeEmptyImage(layout);  // B464: a new layout, a new image
  std::memcpy(record, emptyImage_.data(), static_cast<size_t>(length));
}

void TvxSqlRowBuilder::srbMakeEmptyImage(TvxFieldsDescriptor* layout) {
  imageLength_ = layout->GetRecordLength();
  imageFields_ = layout->Count();
  imageBitmap_ = layout->GetNullBitmapOffset();
  emptyImage_.assign(static_cast<size_t>(imageLength_), 0);
  layout->InitRecord(emptyImage_.data());
}

bool TvxSqlRowBuilder::srbWriteUnmatchedRow(int32_t table, void* userData) {
  std::vector<uint64_t> tuple{tables_[static_cast<size_t>(table)].Table->GetRefNr()};
  // The unmatched rows are not counted; they go to the installed handler,
  // so that a caller with a handler of its own sees them too (for the
  // default writer this is srbWriteRow).
  if ((!matchHash_[table] || !matchHash_[table]->Contains(tuple)) && srbPassesWhereFilters(table))
    srbCallHandler(userData);
  return true;
}

// ---- optimiser log --------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbLoggingOn() const { return logOwner_ && logOwner_->Logging != 0; }
bool TvxSqlRowBuilder::srbVerboseOn() const { return srbLoggingOn() && logOwner_->Verbose != 0; }

void TvxSqlRowBuilder::srbLogLine(const std::string* text) {
  if (!logOwner_ || (subQuery_ && loggingDone_)) return;
  logOwner_->sbLog(text);
}

void TvxSqlRowBuilder::srbLog(const std::string* text) {
  if (!logOwner_ || (subQuery_ && loggingDone_) || !srbVerboseOn()) return;
  logOwner_->sbLog(text);
}

void TvxSqlRowBuilder::srbLogFlag(const std::string& text, bool value) {
  srbLog(text + " " + (value ? "TRUE" : "FALSE"));
}

void TvxSqlRowBuilder::srbLogNumber(const std::string& text, int64_t value) {
  srbLog(text + " " + std::to_string(value));
}

void TvxSqlRowBuilder::srbLogIndent() {
  if (logOwner_) logOwner_->IncLogIndent();
}

void TvxSqlRowBuilder::srbLogOutdent() {
  if (logOwner_) logOwner_->DecLogIndent();
}

const char* vxSqlNullBehaviourText(uint8_t behaviour) {
  static const char* const texts[] = {"nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"};
  return behaviour < 5 ? texts[behaviour] : "";
}

const char* vxSqlDuplicatesText(uint8_t duplicates) {
  return duplicates == vxDupNone ? "Unique" : duplicates == vxDupNullsOnly ? "Unique (ignore nulls)" : "Allow Dups";
}

std::string TvxSqlRowBuilder::srbSegmentColumn(TvxSqlTableProxy* table, const TvxSqlIndexSegmentInfo& segment) {
  TvxSqlFieldProxy* f = table->stpGetField(segment.FieldNumber);
  return f ? f->sfpGetName() : std::string();
}

void TvxSqlRowBuilder::srbLogIndexListing() {
  if (!srbVerboseOn()) return;
  srbLog("Indices");
  srbLog("-------");
  for (auto& t : tables_) {
    srbLog(nullptr);
    srbLog("Table: " + vxSqlTableDisplayName(t.Table));
    srbLogIndent();
    if (t.Table->GetIndexCount() == 0) srbLog("No indices");
    else srbLog("Indices:");
    for (int32_t i = 0; i < t.Table->GetIndexCount(); ++i) {
      const std::string name = t.Table->GetIndexName(i);
      uint8_t dups = vxDupAllowed;
      std::string constraint;
      TvxSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      t.Table->GetIndexInfo(name, dups, constraint, segments, count, filtered);
      srbLog(vxFormat("ix#:%d (%s), %s, %s, segments:%d", i, name.c_str(), vxSqlDuplicatesText(dups),
                      filtered ? "Filtered" : "Unfiltered", count));
      srbLogIndent();
      if (count < 1) srbLog("no segments");
      for (int32_t k = 0; k < count && k < static_cast<int32_t>(segments.size()); ++k) {
        const TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
        srbLog(vxFormat("seg#:%d, %s, %s, %s, %s", k, srbSegmentColumn(t.Table, s).c_str(),
                        s.Ascending ? "ascending" : "descending", s.IgnoreCase ? "case-insensitive" : "case-sensitive",
                        vxSqlNullBehaviourText(s.NullBehaviour)));
      }
      srbLogOutdent();
    }
    srbLogOutdent();
  }
  srbLog("=======");
}
