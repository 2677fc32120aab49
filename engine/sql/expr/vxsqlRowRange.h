// Row ranges: the access path of one table (TvxSqlRowRange: an index range
// from the planner's key relation, one chosen from filter factors, or a
// full scan) and the join order of one OR-term (TvxSqlRowRangeList), which
// runs the nested scans, prunes partial rows by join level, produces the
// NULL row of an outer join and hands each finished row to a callback.
//
// Invariants:
// R1. A factor mark (MarkTrue/MarkFalse) and the context's pre-filter list
//     exist only for the duration of one range scan: both are removed when
//     the scan ends, also when it fails.
// R2. A range scan that fails leaves the table proxy with its range reset
//     and, on the key path, with the natural order active.
// R3. A key value that cannot match (NULL without a null-key segment, an
//     integer outside the key field's type) ends the range without a scan.
// R4. The time-out check runs once every 1024 visited records.
// R5. A key-path scan reads the index keys alone only while KeyScanFields
//     is set (by the row builder, which sets it only where nothing reads a
//     field of the table but those numbered in it) and the table proxy finds
//     those fields given back exactly by the keys; otherwise it reads the
//     records. Either way the same entries reach the record step.
// R6. Of an inner join's term each record evaluates only the factors its
//     level decides (join level = the level; the outermost level also
//     takes the factors reading none of the tables): the levels outside
//     held all of theirs, or the scan would not have descended. A factor
//     is left out where the factors evaluated at its level or outside
//     imply it whenever they all hold: an equality of two columns that
//     equalities kept before it already link, or a comparison of a column
//     with a constant that a kept one makes of a linked column with an
//     equal constant, all columns of one integer or date/time type (whose
//     equality is exact and transitive, NULL never equal). Only kept
//     factors link columns, so no left-out factor rests on another.
// R7. A range scan marks its two factors true, instead of evaluating them
//     for each record, only where the range holds exactly the records they
//     admit: one key segment, bounded on both sides (so no NULL key is in
//     the range), an integer key field, both bounds integer values that
//     fit the field (R3 kept them), each factor a plain comparison (no NOT,
//     no IS, no mark already). The marks go when the scan ends (R1).
// R8. A range scan of a key relation of equalities alone marks its first
//     factor, an equality of two text columns, true instead of evaluating
//     it for each record only where KeyDecidesText is set (by the row
//     builder, which sets it only where key equality is that factor's
//     equality: the factor "=" of the table's column with a plain column
//     of another table of the same type, length and (8-bit) code page,
//     neither dropping trailing blanks, the key field over the whole text
//     comparing under the comparison's locale and flags - without a
//     locale, an 8-bit key by its bytes, case kept) and the value is a
//     text that is not empty (an empty one sets no key: its range is not
//     one of equal keys). The mark goes when the scan ends (R1).
// RP1. A key relation of equalities alone over number key fields is probed
//     (TvxSqlTableProxy::stpProbeNumbers) instead of scanned through an
//     equality range only where the probe reads what the range scan would
//     read: the same values (each read in place from an integer column, or
//     evaluated as the range path evaluates it, as an integer), the same
//     key, the same entries in the same order, the same factor mark; a NULL
//     value matches nothing (R3). Anything else - a value of another type,
//     a value outside its key field, a text segment, a backward scan, an
//     index or cursor the probe does not serve - takes the range path.
// R9. A key relation of one text equality whose value is a plain column of
//     another table (of the key column's type, length and code page) sets
//     its range from that column's bytes (TvxSqlTableProxy::
//     stpSetTextKeyRange) instead of from its value only where the bytes
//     are those the value's conversion would write into the key column: a
//     wide text the field holds whole, an 8-bit one of printable 7-bit
//     bytes under code pages that give them back (stpKeepsSevenBit). The key, the
//     range, the factor mark (R8: the text not empty) and the rows read are
//     the range path's; a NULL value matches nothing (R3). Any other value
//     takes the range path.
// R10. A range whose key relation is of equalities alone (no IN), its first
//     key field not text, its factor a predicate that is no IS, marks that
//     factor on every key-path scan, probed or ranged (RP1, step 2 of the
//     range scan; false for a NULL value): the factor reads none of its
//     columns there, and the fields the row builder lists for the keys
//     alone (R5) need not hold them for it.
// R11. A full scan without pre-filter of an inner join's level hands the
//     table a record test (TvxSqlRecordTest) that refuses a record only
//     where the level's evaluation (R6) would answer False having evaluated
//     just its leading factors, each a comparison (no NOT, no ALL/ANY, no
//     mark) of an integer column of the table with a column of the same
//     integer type of another table, whose value is read once per scan (the
//     tables outside do not move while it runs; a NULL value adds no
//     comparison). A record the test refuses counts as visited, as it did
//     when the level refused it (the optimiser log's "Rows read").
// R220. A number that is not an integer (single, double, currency, BCD)
//     compared with an integer key field sets the key range the keys it
//     admits make, as the comparison of numbers decides them
//     (vxSqlIntegerKeyBound): an equality (or an IN list's value) with a
//     fraction, NaN or a number outside the field's type admits no key; a
//     bound is rounded toward the keys it admits and made inclusive (< 1.5
//     is <= 1, > -1.5 is >= -1); a bound beyond every key admits all or
//     none of them (the bound left out, or no scan). The range then holds
//     exactly the records the comparison admits, so R7 may mark it.
// R40. A full scan reads its table a leaf of its index at a time
//     (TvxSqlTableProxy::ScanRecords read-only) only where the list's
//     ReadOnly is set: the row builder sets it only where the rows go to
//     the default writer or to a row handler that reads no more than the
//     columns it declares, so nothing the scan calls changes the table or
//     reads it through its cursor's position. The same records reach the
//     record step in the same order either way.
// R110. A key relation of one text equality that R9 serves is probed
//     (TvxSqlTableProxy::stpProbeText) instead of scanned through its
//     range: the probe's key is the one the range's bound is built as,
//     and the entries it hands on are those the range scan reads, in its
//     order, with R8's mark alike (an empty text takes the range path). The
//     keys alone serve the rows (R5) where the row builder left the key
//     factor out of KeyScanFields for R8 (KeyScanNeedsMark) only while that
//     mark is set; otherwise the records are read. Where moreover nothing
//     reads a field of the table, the range is the innermost level of an
//     inner join without pre-filter whose only factor at that level is the
//     marked key factor, and the list counts rows (CountRows, set by the
//     row builder only where each row would just be counted), a run of
//     equal keys is counted at once (rrlCountRows): the level is evaluated
//     once for the run (nothing in it depends on the row), the records
//     visited grow by the run and the time-out check runs where they pass
//     a multiple of 1024 (R4). RP1's probe counts its runs so under the same
//     conditions, its key factor marked by the probe.
// R586. An execution after the first of a run whose probe was planned and
//     served (RP1, State 1) goes straight to the probe only while the key
//     relation's index is the table's active one and settled (no virtual
//     index): the run's first execution made it so, set FullScan and sized
//     the key values, which later ones of the run would only do again. The
//     probe still asks the table for its kept engine each time (checked
//     against the cursor's current index, its key engine and record
//     filter), so an index dropped or changed, a filter set or a cursor
//     taken up again between probes takes the whole path; a probe that does
//     not decide the execution leaves it to the range path without asking
//     again.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxllVariant.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlNodeMemory.h"

class TvxSqlContext;
class TvxSqlSimpleExpression;
class TvxSqlTableProxy;
class TvxSqlTableFieldProxy;
class TvxSqlCondFactor;
class TvxSqlCondTerm;
class TvxSqlRowRangeList;
struct TvxSqlRecordTest;

// The value of an integer column (of any width, signed or not) in its
// table's current record; false for NULL.
bool vxSqlReadIntegerColumn(TvxSqlTableFieldProxy* field, int64_t& value);

// R220: what a key value compared with an integer key field by `relation`
// (vxsrEqual or a bound: <, <=, >, >=) leaves of the key range.
enum class TvxSqlIntegerKey : uint8_t {
  Key,        // `value` (and `relation`) as the key's bound
  None,       // no key satisfies the comparison: the range is empty
  Unbounded,  // every key of the field satisfies it: no bound on that side
};
// A non-integral number (single, double, currency, BCD) compared with an
// integer key field is made the integer bound that admits the same keys:
// an equality with a fraction, NaN or a number outside the field's type
// admits none; a bound is rounded toward the keys it admits (< 1.5 is
// <= 1, > -1.5 is >= -1), one outside the type admits all keys or none.
// A NaN bound is Unbounded (the comparison itself decides each record).
// Any other value, or another field type, is left as it is (Key).
TvxSqlIntegerKey vxSqlIntegerKeyBound(uint8_t fieldType, TvxVariant& value, uint8_t& relation);

// A key value as the row ranges read one: the expression's result type
// asked first with the context's type probe set (a parameter takes its
// type there), then its value.
void vxSqlKeyValue(TvxSqlContext* context, TvxSqlSimpleExpression* expression, TvxVariant& value);

using TvxSqlFactorList = std::vector<std::unique_ptr<TvxSqlCondFactor>>;
// Called for each finished row: (user data, context, callback argument);
// answers whether to go on.
using TvxSqlRowCallback = std::function<bool(void* userData, TvxSqlContext* context, void* argument)>;

// The access path of one table.
class TvxSqlRowRange {
 public:
  VX_SQL_NODE_MEMORY
  // No key relation, estimated records 0, no filter factors.
  explicit TvxSqlRowRange(TvxSqlTableProxy* table);
  ~TvxSqlRowRange();
  TvxSqlRowRange(const TvxSqlRowRange&) = delete;
  TvxSqlRowRange& operator=(const TvxSqlRowRange&) = delete;

  // Frees the old list with its factors and keeps the new one (nil: none).
  void SetFilterFactors(std::unique_ptr<TvxSqlFactorList> factors);
  TvxSqlFactorList* GetFilterFactors() const { return FilterFactors.get(); }
  // Positions the table's index and range and scans its records, calling
  // the list's record step for each (R1, R2, R3).
  void Execute(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse);

  // Planning fields (set and read by the row builder).
  std::unique_ptr<TvxSqlKeyRelation> KeyRelation;  // nil when none was found
  int32_t RelationCount = 0;
  TvxSqlKeyRelation* InnerKeyRelation = nullptr;  // not owned
  TvxSqlTableProxy* Table;                         // not owned
  TvxSqlTableProxy* OuterJoinPartner = nullptr;    // not owned
  uint8_t OuterJoin = 0;
  uint32_t EstimatedRecords = 0;
  std::unique_ptr<TvxSqlFactorList> FilterFactors;
  // Key values of the last execution, one per key segment.
  std::vector<TvxVariant> LowValues;
  std::vector<TvxVariant> HighValues;
  uint8_t FullScan = 0;  // the last execution ran without an index range
  // R5: the fields the rows read of this table when its key relation's
  // index may give them from its keys (TvxSqlTableProxy::ScanKeys); unset:
  // the records are read. KeyScans counts the scans that read keys alone.
  std::optional<std::vector<int32_t>> KeyScanFields;
  uint64_t KeyScans = 0;
  // R8: the key range decides the key relation's first factor, a text
  // equality (set by the row builder).
  bool KeyDecidesText = false;
  // R110: KeyScanFields leave out the key factor's column for R8's mark,
  // so the keys serve only scans that mark it. RunCounts counts the probes
  // that counted runs of keys at once.
  bool KeyScanNeedsMark = false;
  uint64_t RunCounts = 0;
  // RP1, R9, R11: the probe, the text key and the level test are planned
  // again on the next execution (a run starts); R110: the text's probe is
  // tried again, whatever the last run's values made of it.
  void ResetProbe() {
    probe_.State = 0;
    text_.State = 0;
    text_.Probe = true;
    levelPlan_.State = 0;
  }
  // R10: every key-path scan of this range marks the key relation's factor
  // (true, or false for a NULL value) for all of its records.
  bool rrMarksKeyFactor() const;

 private:
  std::vector<TvxVariant> lowScratch_, highScratch_;  // the bounds while they are laid out
  // What a probe hands its entries and counted runs to: the list's record
  // step and run counter for the list and context they were made for,
  // made again only for another pair.
  struct TProbeSteps {
    TvxSqlRowRangeList* List = nullptr;
    TvxSqlContext* Context = nullptr;
    std::function<bool(size_t)> Counter;
    void Bind(TvxSqlRowRangeList* list, TvxSqlContext* context);
    // The record step of the list and context bound (data: the steps).
    static bool Record(void* steps);
  };
  // RP1: the probe of this run's executions, planned on the first one:
  // State 0 not planned, 1 probed, -1 the range path. Per segment the
  // integer column whose value is read in place (nil: evaluated).
  struct TProbePlan {
    int8_t State = 0;
    bool Mark = false;  // the key factor is marked as the range path marks it
    // The term holding the key factor, told of the mark at once (nil: the
    // factor's own mark asks for its parent on each probe).
    TvxSqlCondTerm* Term = nullptr;
    std::vector<TvxSqlTableFieldProxy*> Columns;
    TProbeSteps Steps;
  } probe_;
  std::vector<int64_t> probeValues_;
  // R9: the text key of this run's executions, planned on the first one
  // (State as the probe's): the key column and the other table's column
  // whose bytes make its key.
  struct TTextPlan {
    int8_t State = 0;
    TvxSqlTableFieldProxy* Target = nullptr;
    TvxSqlTableFieldProxy* Source = nullptr;
    bool Probe = true;  // R110: the probe is tried (false once it did not serve)
    bool Marks = false;  // R8: a text that is not empty marks the key factor
    // The term holding the key factor, told of the mark at once (nil: the
    // factor's own mark asks for its parent on each probe).
    TvxSqlCondTerm* Term = nullptr;
    TProbeSteps Steps;  // R110
  } text_;
  // R9: answers true when the text key decided this execution, false for
  // the range path (nothing done).
  bool rrTextKey(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse);
  // R110: answers true when the text's probe decided this execution.
  bool rrTextProbe(TvxSqlContext* context, TvxSqlRowRangeList* list);
  // After a probe that served (RP1, R110): the key scans and counted runs
  // noted, or (R5) the keys asked for and not given dropped for the run.
  void rrNoteKeyProbe(bool byKeys, bool counted, bool keysAsked);
  // Runs a probe (RP1, R110); one that fails leaves the table as R2 says.
  // (A template: the probe's lambda is called where it lies, with no
  // function object made for it.)
  template <class TProbe>
  bool rrGuardedProbe(const TProbe& probe);
  // R11: the level test of this run's full scans, planned on the first one
  // (State as the probe's): per leading factor, the other table's column
  // and where the compared column lies in this table's record.
  struct TLevelCompare {
    TvxSqlCondFactor* Factor;
    TvxSqlTableFieldProxy* Other;
    int32_t Offset, NullByte;
    uint8_t NullMask, FieldType, Op;
  };
  struct TLevelPlan {
    int8_t State = 0;
    std::vector<TLevelCompare> Compares;
  } levelPlan_;
  std::unique_ptr<TvxSqlRecordTest> levelTest_;
  // R11: the test for this scan, nil when there is none.
  TvxSqlRecordTest* rrLevelTest(TvxSqlContext* context, TvxSqlRowRangeList* list);
  // RP1: answers true when the probe decided this execution (rows handed
  // on, or none can match), false for the range path (nothing done).
  bool rrProbe(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse);
  // RP1: the plan of rrProbe, on the run's first execution (State 1 or -1).
  void rrPlanProbe(TvxSqlContext* context, bool reverse);
  // `probed`: rrProbe was asked already for this execution and left it to
  // the range path.
  void rrScanKeyRange(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse, bool probed = false);
  void rrScanIn(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse);
  void rrScanFull(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse);
  // Evaluates a key value with the context's type probe set.
  void rrKeyValue(TvxSqlContext* context, TvxSqlNode* expression, TvxVariant& value);
  // Picks an index range from the filter factors; false when none is usable.
  bool ChooseIndexForRange(TvxSqlContext* context);
  // `keyPath`: the scan of the key relation's range (R5 may apply;
  // `marked`: R110, the scan marks the key factor for R8).
  void rrScan(TvxSqlContext* context, TvxSqlRowRangeList* list, bool reverse, bool keyPath = false,
              TvxSqlRecordTest* test = nullptr, bool marked = false);
};

// The join order of one OR-term: index 0 the innermost table, the last
// index the outermost; execution starts at the last.
class TvxSqlRowRangeList {
 public:
  VX_SQL_NODE_MEMORY
  explicit TvxSqlRowRangeList(void* owner = nullptr) : Owner(owner) {}
  ~TvxSqlRowRangeList();
  TvxSqlRowRangeList(const TvxSqlRowRangeList&) = delete;
  TvxSqlRowRangeList& operator=(const TvxSqlRowRangeList&) = delete;

  // Takes the range.
  TvxSqlRowRange* Add(std::unique_ptr<TvxSqlRowRange> range);
  TvxSqlRowRange* InsertFirst(std::unique_ptr<TvxSqlRowRange> range);
  // Removes without freeing: the caller takes the range.
  std::unique_ptr<TvxSqlRowRange> Delete(int32_t index);
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(Ranges.size()); }
  // "List index out of bounds" outside 0 .. count - 1.
  TvxSqlRowRange* GetItem(int32_t index) const;
  // Clears, then appends a range over each source range's table that takes
  // over (moves) its key relation and copies its outer-join settings;
  // copies the list's outer flag.
  void Assign(TvxSqlRowRangeList& source);
  // Some range's key relation starts with this factor.
  bool UsesFactor(const TvxSqlCondFactor* factor) const;
  // Index of the first range one of whose key-relation values depends on
  // the table, -1 when none.
  int32_t FindRangeDependingOn(TvxSqlContext* context, TvxSqlTableProxy* table) const;
  // Runs the OR-term over the ranges (join levels assigned first), calling
  // `callback` for every row that satisfies it.
  void Run(TvxSqlContext* context, TvxSqlCondTerm* term, bool reverse, void* argument, TvxSqlRowCallback callback,
           void* userData);
  // The record step a range scan calls for every record; answers whether
  // the scan goes on.
  bool rrlRecord(TvxSqlContext* context);
  // R110: whether the innermost level's rows may be counted a run at a
  // time, its only factor `keyFactor` marked; and the step for `n` rows
  // of such a run (answers whether the scan goes on).
  bool rrlCountsRuns(TvxSqlContext* context, const TvxSqlCondFactor* keyFactor) const;
  bool rrlCountRows(TvxSqlContext* context, size_t n);
  // Records visited over all runs.
  uint64_t GetRecordsVisited() const { return RecordsVisited; }

  TvxSqlNodeVector<std::unique_ptr<TvxSqlRowRange>> Ranges;
  uint64_t RecordsVisited = 0;
  int32_t CurrentLevel = 0;
  TvxSqlCondTerm* Term = nullptr;
  TvxSqlRowCallback Callback;
  // R110: takes n finished rows at once as n calls of Callback would (set
  // by the row builder where each row is just counted; unset: none).
  std::function<bool(uint64_t rows)> CountRows;
  uint8_t RowProduced = 0;
  uint8_t Outer = 0;  // runs the inner side of a left outer join
  uint8_t Stop = 0;
  // R40: nothing the run calls changes a table it scans or reads through a
  // cursor's position (set by the row builder): full scans read their
  // tables a leaf of the index at a time.
  bool ReadOnly = false;
  void* Argument = nullptr;
  uint8_t Reverse = 0;
  void* UserData = nullptr;
  void* Owner;  // the row builder
  // Per level (as Ranges) the term's factors its records evaluate (R6);
  // built by Run for an inner join.
  std::vector<std::vector<TvxSqlCondFactor*>> LevelFactors;

 private:
  void rrlExecuteLevel(TvxSqlContext* context);
  // Fills LevelFactors from the term's join levels (R6).
  void rrlAssignLevelFactors(TvxSqlContext* context);
  // The tri-state of the current level's factors.
  uint8_t rrlEvaluateLevel(TvxSqlContext* context);
};
