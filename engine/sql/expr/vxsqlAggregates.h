// Aggregates: the node TvxSqlAggregate (COUNT, MIN, MAX, SUM, AVG, MED,
// STD, LIST with DISTINCT or ALL, COUNT(*)), its running counters, the
// list the grouping code collects them in, the distinct value set and the
// variant hash shared with the hash join; and the aggregate factor.
//
// Life of an aggregate in a query: Start (StartForField or
// StartForExpression) once per run; per group ResetCounter, Accumulate for
// every row, GetValue; ReleaseCounter at the end.
//
// Invariants:
// A1. Every value fed to a counter raises its 64-bit count, also values
//     the counter cannot use; COUNT's value is that count.
// A2. An aggregate with DISTINCT (other than MIN and MAX, which need none)
//     feeds a value only when its distinct set took it as new; the set is
//     emptied with the counter.
// A3. A counter and a distinct set exist only between a start and
//     ReleaseCounter (or the aggregate's destruction), which frees them.
// A4. Sums never wrap: they are kept as doubles.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlCondExp.h"

class TvxSqlFieldProxy;
class TvxLocaleDescriptor;

enum : uint8_t {
  vxakCount = 0,
  vxakMin = 1,
  vxakMax = 2,
  vxakSum = 3,
  vxakAvg = 4,
  vxakMed = 5,
  vxakStd = 6,
  vxakList = 7,
};
// "COUNT" .. "LIST"; empty outside 0..7.
const char* vxSqlAggregateName(uint8_t kind);

// ---- counters ---------------------------------------------------------------------------------
class TvxSqlTableFieldProxy;

class TAggCounter : public TvxObject {
  VX_CLASS_INFO(TAggCounter, TvxObject)
 public:
  TAggCounter() = default;
  TAggCounter(const TAggCounter&) = delete;
  TAggCounter& operator=(const TAggCounter&) = delete;

  // Getters of the kinds; the base raises "Not implemented".
  virtual TvxVariant GetMax();
  virtual TvxVariant GetMin();
  virtual TvxVariant GetSum();
  virtual TvxVariant GetAvg();
  virtual TvxVariant GetMed();
  virtual TvxVariant GetStd();
  virtual std::u16string GetList();
  // A1: counts the value, then keeps what the kind needs.
  virtual void AddValue(const TvxVariant& value) = 0;
  // One row (COUNT only; the base raises "Should not get here").
  virtual void AddRow();
  // Clears count and state; the base raises "Not implemented".
  virtual void Reset();

  int64_t Count = 0;
};

class TAggCounterCount : public TAggCounter {
  VX_CLASS_INFO(TAggCounterCount, TAggCounter)
 public:
  void AddValue(const TvxVariant&) override { ++Count; }
  void AddRow() override { ++Count; }
  void Reset() override { Count = 0; }
};

class TAggCounterMin : public TAggCounter {
  VX_CLASS_INFO(TAggCounterMin, TAggCounter)
 public:
  TvxVariant GetMin() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  TvxVariant Value;
};

class TAggCounterMax : public TAggCounter {
  VX_CLASS_INFO(TAggCounterMax, TAggCounter)
 public:
  TvxVariant GetMax() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  TvxVariant Value;
};

class TAggCounterSum : public TAggCounter {
  VX_CLASS_INFO(TAggCounterSum, TAggCounter)
 public:
  TvxVariant GetSum() override;
  void AddValue(const TvxVariant& value) override;
  // As AddValue with an integer Variant of `value`.
  void AddInteger(int64_t value) {
    ++Count;  // A1
    IntSum += value;
    Sum += static_cast<double>(value);
  }
  void Reset() override;
  double Sum = 0;
  // A4: integer values are also summed exactly; while every value fed was
  // an integer kind the sum is answered from here.
  __int128 IntSum = 0;
  bool AllIntegers = true;
};

class TAggCounterAvg : public TAggCounter {
  VX_CLASS_INFO(TAggCounterAvg, TAggCounter)
 public:
  TvxVariant GetAvg() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  double Sum = 0;
};

class TAggCounterMed : public TAggCounter {
  VX_CLASS_INFO(TAggCounterMed, TAggCounter)
 public:
  TvxVariant GetMed() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  std::vector<double> Values;
};

class TAggCounterStd : public TAggCounter {
  VX_CLASS_INFO(TAggCounterStd, TAggCounter)
 public:
  TvxVariant GetStd() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  double Sum = 0;
  std::vector<double> Values;
};

class TAggCounterList : public TAggCounter {
  VX_CLASS_INFO(TAggCounterList, TAggCounter)
 public:
  std::u16string GetList() override;
  void AddValue(const TvxVariant& value) override;
  void Reset() override;
  // Sorted, distinct ignoring case; created on the first string value.
  std::unique_ptr<std::vector<std::u16string>> Items;
};

// ---- distinct value set -------------------------------------------------------------------
// The 32-bit hash of a value by variant kind; wide strings hash their
// locale sort key (0 for 8-bit strings and other kinds).
uint32_t vxSqlVariantHash(const TvxVariant& value, const TvxLocaleDescriptor* locale);
// The same, with the sort key made in `buffer` (grown as needed).
uint32_t vxSqlVariantHash(const TvxVariant& value, const TvxLocaleDescriptor* locale, std::vector<uint8_t>& buffer);
// The hash of a text's sort key under a locale id and compare flags (an
// empty text hashes as one blank): texts the locale compares equal hash
// alike.
uint32_t vxSqlSortKeyHash(std::u16string text, uint32_t locale, uint32_t flags, std::vector<uint8_t>& buffer);

struct TSqlHashEntry {
  TSqlHashEntry* Next = nullptr;
  TvxVariant Value;
};

class TvxSqlUniqueVariantList : public TvxObject {
  VX_CLASS_INFO(TvxSqlUniqueVariantList, TvxObject)
 public:
  static constexpr uint32_t kBuckets = 967;
  explicit TvxSqlUniqueVariantList(const TvxLocaleDescriptor* locale);
  ~TvxSqlUniqueVariantList() override { Clear(); }
  TvxSqlUniqueVariantList(const TvxSqlUniqueVariantList&) = delete;
  TvxSqlUniqueVariantList& operator=(const TvxSqlUniqueVariantList&) = delete;

  // True when the value was not yet in the set (it is then kept).
  bool Add(const TvxVariant& value);
  void Clear();
  int64_t GetCount() const { return count_; }

 private:
  std::vector<TSqlHashEntry*> buckets_;
  const TvxLocaleDescriptor* locale_;  // not owned
  int64_t count_ = 0;
};

// ---- the aggregate node ---------------------------------------------------------------------
class TvxSqlAggregateList;

class TvxSqlAggregate : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlAggregate, TvxSqlNode)
 public:
  explicit TvxSqlAggregate(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  ~TvxSqlAggregate() override;

  void SetArgument(std::unique_ptr<TvxSqlSimpleExpression> argument) { Argument = std::move(argument); }

  // Node operations.
  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext* context) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  // What the SELECT, the factor and the grouping code call.
  void AddToList(TvxSqlAggregateList* list);
  // Sets the aggregate-query flag of the SELECT (through the query layer's hook).
  void MarkOwnerSelect(TvxSqlNode* select);
  // A3: creates the counter (and distinct set) over a field, respectively
  // over the argument expression.
  void StartForField(TvxSqlFieldProxy* field);
  void StartForExpression(TvxSqlContext* context);
  void ResetCounter();
  // Feeds the current row (A1, A2).
  void Accumulate(TvxSqlContext* context);
  // COUNT(*): Accumulate reads nothing and counts each row; then
  // AccumulateRows(n) is n calls of it.
  bool CountsRowsAlone() const;
  void AccumulateRows(int64_t rows);
  // The value for the rows fed since the last reset; 0 before any start.
  void GetValue(TvxSqlContext* context, TvxVariant& value);
  void ReleaseCounter();
  std::string GetName() const;
  bool AcceptsArgumentType(TvxSqlContext* context);
  void CheckType(TvxSqlContext* context, uint8_t fieldType);
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context);
  bool Simplify() { return Argument && Argument->Simplify(); }
  void Unbind() {
    if (Argument) Argument->Unbind();
  }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
    return Argument && Argument->DependsOn(context, table);
  }
  bool ReferencesTable(const std::string& name) { return Argument && Argument->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) { return Argument && Argument->ReferencesColumn(t, c); }
  bool DependsOnContext(TvxSqlContext* context) { return Argument && Argument->DependsOnContext(context); }
  bool IsOuterReference(TvxSqlContext* context) { return Argument && Argument->IsOuterReference(context); }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
    return !Argument || Argument->CollectTableColumns(table, names);
  }

  uint8_t Kind = vxakCount;
  std::unique_ptr<TvxSqlSimpleExpression> Argument;  // nil for COUNT(*)
  uint8_t Distinct = 0;
  std::unique_ptr<TAggCounter> Counter;
  TvxSqlFieldProxy* SourceField = nullptr;
  TvxSqlSimpleExpression* SourceExpression = nullptr;
  std::unique_ptr<TvxSqlUniqueVariantList> DistinctSet;

 private:
  void saCreateCounter();
  void saReadSource(TvxSqlContext* context, TvxVariant& value);
  // SUM or COUNT (not DISTINCT) started over a table field whose values it
  // can take without a Variant: the number read in place, or its NULL flag.
  TvxSqlTableFieldProxy* saNativeSource_ = nullptr;
};

// The aggregates of one query (not owned: OwnsItems is 0).
class TvxSqlAggregateList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlAggregateList, TvxSqlNodeList)
 public:
  explicit TvxSqlAggregateList(TvxSqlNode* parent) : TvxSqlNodeList(parent) { OwnsItems = 0; }
  TvxSqlAggregate* GetItem(int32_t i) const { return static_cast<TvxSqlAggregate*>(snlGetItem(i)); }
};

// The aggregate factor.
class TvxSqlFacAgg : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacAgg, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacAgg(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlAggregate* Agg() const { return static_cast<TvxSqlAggregate*>(Operand.get()); }

  bool IsAggregate(bool) override { return true; }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override { Agg()->CheckType(context, fieldType); }
  bool Simplify() override { return Agg()->Simplify(); }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override {
    return Agg()->CollectTableColumns(table, names);
  }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override { return Agg()->DependsOn(context, table); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override { return Agg()->GetLocaleDescriptor(context); }
  std::string GetName() const override { return Agg()->GetName(); }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsRowIndependent(TvxSqlContext*, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override { return Agg()->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override { return Agg()->ReferencesColumn(t, c); }
  bool DependsOnContext(TvxSqlContext* context) override { return Agg()->DependsOnContext(context); }
  void Unbind() override;

 protected:
  const TvxClassInfo& foOperandClass() const override { return TvxSqlAggregate::ClassInfo(); }
};

// The scalar sub-query factor: a parenthesised query as an operand. The
// query (a SELECT of the query layer) is reached through the hooks of
// vxSqlClassRefs.Subquery.
class TvxSqlFacSub : public TvxSqlFacOperand {
  VX_SQL_NODE(TvxSqlFacSub, TvxSqlFacOperand)
 public:
  explicit TvxSqlFacSub(TvxSqlNode* parent) : TvxSqlFacOperand(parent) {}
  TvxSqlRootNode* Query() const { return static_cast<TvxSqlRootNode*>(Operand.get()); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  bool Simplify() override { return Query()->Simplify(); }
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "SUB"; }
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  bool IsCorrelated(TvxSqlContext* context) override;
  bool IsRowIndependent(TvxSqlContext*, bool) override { return false; }
  bool ReferencesTable(const std::string& name) override { return Query()->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override { return Query()->ReferencesColumn(t, c); }
  bool DependsOnContext(TvxSqlContext* context) override { return Query()->srnDependsOnContext(context); }
  void Unbind() override;

 protected:
  const TvxClassInfo& foOperandClass() const override;
  bool foParenthesised() const override { return true; }
};
