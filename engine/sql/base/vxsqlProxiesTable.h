// The table proxy: the SQL engine's cursor on one table, temporary table or
// intermediate result. It owns a server cursor, keeps the current record in
// its own buffer and exposes every field through a field proxy. Present so
// far: construction and destruction, fields, navigation, record changes,
// bulk inserts, notifications, index descriptions, the active index and
// ranges, scans and record references, intermediate result tables, and
// structure changes by restructure (the bodies of those in
// vxsqlProxiesTableResult.cpp), indices added and dropped through the
// cursor, foreign keys, and the live mapping cursor (built by the query
// layer's hook); virtual indices, ordering a table (ApplyOrder) and the
// duplicate-row test (bodies in vxsqlProxiesTableOrder.cpp).
//
// Invariants:
// P1. The record buffer is one record of the cursor's layout; field proxies
//     read and write only inside it.
// P2. A proxy closes its cursor once, in its destructor, unless the cursor
//     was handed over or the database proxy has released its resources,
//     or earlier when it detaches (P5).
// P3. Bulk mode buffers at most 256 records (a temporary table: up to
//     32 MB of them); their errors come at the flush, and a flush with an
//     exception pending sends nothing.
// P4. A virtual index is a key table the proxy owns: the key columns and
//     each record's reference ("$$REC#"), filled from all the records as
//     they stood when it was added or, for a key of numbers, dates and the
//     like, when it was first made active (until then the dictionary the
//     key table is made from describes the index as the key table would,
//     so an index dropped unused never costs a table). While one is active
//     (the alternate index proxy), ranges go to it, and scans as well as
//     First/Next read the key table and position this table on each
//     reference; the cursor keeps its own index.
// P5. A detached proxy has no cursor and serves nothing until it takes one
//     again, which it does only from a new cursor over a table whose
//     definition is the one it saw when it let its cursor go (the same
//     dictionary object with the same serial and change count): its layout,
//     field proxies and record buffer then describe the new cursor's
//     records again (P1).
// P6. A kept proxy is detached (P5) but holds its cursor open: only inside
//     the transaction in which that cursor's table was written (the
//     transaction's exclusive link, which other transactions' opens meet
//     as a shared read-write cursor: R14 of vxsrServerTable.h, so keeping
//     it changes nothing for them). It lets the cursor go when that
//     transaction ends or rolls back a nested level (T10 of
//     vxsrServerTransactions.h), when an open of
//     its own session meets it, and when it is freed; it takes it up again
//     only within the same transaction, link and table definition. Its key
//     scan answers (keyScan_, each checked against the cursor's index and
//     key engine where it serves) stay from the keep to the resume; a drop
//     forgets them with the cursor.
// P341. A kept cursor's release handler (the drop of P6) is installed at the
//     first keep and stays through the runs that resume and keep it again
//     within the same transaction, with the cursor the proxy holds; it goes
//     with the cursor (a drop, a detach, the proxy's end) and at the end of
//     that transaction. Between a resume and the next keep the table stays
//     written by the transaction (its link granted), so no close of the
//     table asks that handler, and no open of the session asks a cursor
//     that is not marked kept.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxllObjects.h"
#include "vxsqlNodeMemory.h"
#include "vxsqlProxiesField.h"

class TvxSqlNode;
class TvxSqlDatabaseProxy;
class TvxServerBaseCursor;
class TvxBaseIndexEngine;
class TvxServerTransContext;
class TvxFieldsDescriptor;
class TvxDataDictionary;
class TvxIndexDescriptor;
class TvxCompKeyDescriptor;
class TvxLocaleDescriptor;
class TvxSqlFieldDefList;
class TvxSqlForeignKeyConstraint;
class TvxSqlTableFieldProxy;
class TvxSqlContext;
class TvxTableMapperDescriptor;
class TvxFieldDescriptor;
class TvxCompKeyEngine;
class TvxBaseKeyEngine;
class TvxServerTableCursor;
struct TvxIndexFieldDef;

// The record step a probe hands each entry to (true: go on): a plain
// function and its data, called where it lies (no function object is made
// or called through for each entry of a run of probes).
struct TvxSqlProbeStep {
  bool (*Call)(void* data) = nullptr;
  void* Data = nullptr;
  bool operator()() const { return Call(Data); }
};

// Describes an order as an index: adds it to `dictionary` (a scratch copy
// of the table's dictionary) and answers it; an index of its name that the
// table already has is answered as it is (it is made active again).
using TvxSqlOrderIndexBuilder = std::function<TvxIndexDescriptor*(TvxDataDictionary& dictionary)>;

// One key field of an index as the row builder and the range derivation see it.
struct TvxSqlIndexSegmentInfo {
  int32_t FieldNumber = 0;
  bool IgnoreCase = false;  // text key fields only
  bool Ascending = true;
  bool TextKey = false;
  uint8_t NullBehaviour = 0;              // nbTop .. nbFilterNonNull
  TvxLocaleDescriptor* Locale = nullptr;  // the key field's, not owned
};
using TvxSqlIndexSegmentInfoArray = std::vector<TvxSqlIndexSegmentInfo>;

// Bytes of records a result may keep in memory, in its cursor, in place of
// storing them (HoldResultRows); 0 keeps none. Written at start-up or by
// tests only.
extern size_t vxSqlHeldResultBytes;

// The key tables of virtual indices hold each record's reference in this field.
inline constexpr const char* vxSqlVirtualRefField = "$$REC#";

// A test a scan applies to each stored record before it hands the record on
// (ScanRecords): an OR of terms, each an AND of integer columns compared
// with constants, read in place from the record as the cursor presents it.
// A term refuses a record when one of its comparisons is false; a NULL
// column makes no comparison false. The expression layer builds it from a
// condition whose answer it may only narrow (vxSqlBuildRecordTest), so a
// record it refuses is one the condition would not accept either.
struct TvxSqlRecordTest {
  enum class TOp : uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };
  // One comparison as a range test: true when Low <= column <= High, or
  // outside that range when Outside; false refuses the record for its term.
  struct TCompare {
    int32_t Offset = 0;    // of the column's bytes in the record
    int32_t NullByte = 0;  // of the column's NULL flag
    uint8_t NullMask = 0;
    uint8_t Width = 0;     // bytes of the little-endian integer
    bool Signed = false;
    bool Outside = false;
    bool TermEnd = false;  // the last comparison of its term
    uint32_t NextTerm = 0; // index of the next term's first comparison
    int64_t Low = 0, High = 0;
  };
  std::vector<TCompare> Compares;  // the terms one after the other; none: every record passes
  int64_t Refused = 0;             // records passed over so far

  bool Active() const { return !Compares.empty(); }
  // Adds `column op value` (under NOT when `negated`) for an integer column
  // of `fieldType` to the last term, to a new one when `newTerm`; false
  // (nothing added) for a type that is not a plain integer.
  bool Add(bool newTerm, int32_t offset, int32_t nullByte, uint8_t nullMask, uint8_t fieldType, TOp op, bool negated,
           int64_t value);
  bool Passes(const uint8_t* record) const;
  void Clear() {
    Compares.clear();
    Refused = 0;
  }
};

class TvxSqlTableProxy : public TvxObject {
  VX_CLASS_INFO(TvxSqlTableProxy, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  using TNotifyCallback = void (*)(void* data, TvxSqlTableProxy* table);

  // Takes the cursor.
  TvxSqlTableProxy(TvxSqlNode* owner, const std::string& correlationName, const std::string& tableName,
                   TvxServerBaseCursor* cursor, TvxSqlDatabaseProxy* database);
  ~TvxSqlTableProxy() override;
  TvxSqlTableProxy(const TvxSqlTableProxy&) = delete;
  TvxSqlTableProxy& operator=(const TvxSqlTableProxy&) = delete;

  virtual TvxServerBaseCursor* stpGetCursor() const { return cursor_; }
  // A new proxy over a clone of the cursor (its own open mode), with this
  // proxy's table name, correlation name and database proxy, flagged
  // temporary and owned by `owner`; a failed clone raises
  // EvxSqlTableProxyException.
  virtual TvxSqlTableProxy* CloneCursor(TvxSqlNode* owner);
  // Takes the cursor of `other` (a proxy of the same layout, freed here
  // with this proxy's former cursor, P2): the field proxies stay and read
  // the new cursor's records, the other's active index becomes active (an
  // index of its own virtual ones excepted: none). A different record
  // length raises EvxSqlTableProxyException (9986) and changes nothing.
  void TakeCursorFrom(TvxSqlTableProxy* other);
  // P5: closes the cursor of a proxy over a table of the server database
  // and keeps all that was built over the proxy (fields, layout, the
  // binding of the statement holding it), noting the table's definition.
  // False, nothing done, for a proxy that is more than a plain table
  // cursor (a live result, virtual indices, buffered inserts, a temporary
  // or system table, a cursor handed over).
  bool stpDetachCursor();
  bool stpIsDetached() const { return detached_.Serial != 0; }
  // P6: detaches keeping the cursor open, inside the transaction that has
  // written its table; false (nothing done) otherwise.
  bool stpKeepCursor();
  // Kept, or kept before and attached again, within the transaction whose
  // end the proxy waits for (P6).
  bool stpIsKept() const { return keptIn_ != nullptr; }
  // P6: the kept cursor serves again (true) when the transaction, its link
  // and the table's definition are those it was kept in; otherwise it is
  // let go (the proxy stays detached, P5) and the answer is false.
  bool stpResumeKept();
  // P6: closes a kept cursor; the proxy stays detached (P5).
  void stpDropKept();
  // P5: takes `fresh` (a new cursor over the same table name, from
  // TvxSqlDatabaseProxy::ReopenCursor) when the table's definition is still
  // the one noted at the detach, and answers true: the proxy is then as
  // TakeCursorFrom leaves it with a new proxy's cursor (no index active).
  // Otherwise false, and `fresh` stays the caller's.
  bool stpReattach(TvxServerBaseCursor* fresh);
  // A statement's result proxy kept beside its kept result table
  // (TvxSqlDatabaseProxy::sdpKeepResult, 332 of vxsqlProxies.h): lets the
  // cursor go to the caller it was handed to and notes the table's
  // definition (detached, P5). False, nothing done, unless the proxy is a
  // plain result's: temporary, made by CreateTempTable, its cursor handed
  // over, and nothing built over it (no live cursor, virtual or alternate
  // index, buffered insert, notification, kept cursor, special flag).
  bool stpShelveResult();
  // A shelved result proxy over `fresh`, a new cursor of its table emptied
  // for the next result: true when the definition is the one noted at the
  // shelving (P5), and the proxy is then as the constructor leaves a
  // temporary proxy over `fresh` owned by `owner` (its field proxies
  // stay: the same layout). Otherwise false, and `fresh` stays the
  // caller's.
  bool stpUnshelveResult(TvxSqlNode* owner, TvxServerBaseCursor* fresh);
  // The first record in the order of the active index (a virtual one
  // included, P4); false (and end of data) when there is none.
  virtual bool First();
  // Reads the next record; false (and end of data) at the end or on failure.
  virtual bool Next();
  virtual uint32_t GetRecordCount();
  // Every field Null and end of data (the row of an outer join).
  virtual void SetNullRecord();
  virtual void AddNotifyObject(TNotifyCallback callback, void* data);
  virtual void RemoveNotifyObject(TNotifyCallback callback);
  // Removes only the registration of that callback with that data.
  void RemoveNotifyObject(TNotifyCallback callback, void* data);

  void ClearEof() { eof_ = false; }
  bool GetEof() const { return eof_; }
  bool stpIsPositionedAtEnd();
  void InitRecord();
  // Record changes: codes; InsertRecord raises EvxSqlDatabaseProxyException
  // unless asked for the code.
  int32_t InsertRecord(bool returnCodeOnly);
  int32_t InsertRecordNoDefaults();
  int32_t ModifyRecord();
  int32_t DeleteRecord();
  // Raises EvxSqlTableProxyException on failure.
  void DeleteAllRecords();
  void BeginBulkInsert();
  void EndBulkInsert(bool exceptionPending);

  int32_t stpGetFieldCount() const { return fields_.Count(); }
  TvxSqlFieldProxy* stpGetField(int32_t index) const { return fields_.sflGetItem(index); }
  const TvxSQLFieldList& stpGetFields() const { return fields_; }
  // "Field Index out of range (%d)" outside 0..count-1.
  TvxSqlFieldProxy* stpGetFieldChecked(int32_t index) const;
  // Nil when absent (names compare ignoring case).
  TvxSqlFieldProxy* FieldByName(const std::string& name) const { return fields_.FieldByName(name); }
  int32_t stpCountVisibleFields() const;
  // "No visible fields in table" when every field is hidden.
  TvxSqlFieldProxy* FirstVisibleField() const;
  // The session option "NONSTRICTASSIGNMENT" is "1" (read once).
  bool IsNonStrictAssignment();

  const std::string& GetTableName() const { return tableName_; }
  const std::string& GetCorrelationName() const { return correlationName_; }
  void SetAlias(const std::string& name) { correlationName_ = name; }
  TvxSqlDatabaseProxy* GetDatabaseProxy() const { return database_; }
  TvxSqlNode* GetOwner() const { return owner_; }
  void SetOwner(TvxSqlNode* owner) { owner_ = owner; }
  TvxFieldsDescriptor* GetFieldsDescriptor() const { return layout_; }
  uint8_t* GetRecordBuffer() const { return record_.get(); }
  int32_t GetRecordLength() const { return recordLength_; }

  // Indices: 0 .. n-1 are the table's, in the order of its indices
  // descriptor, n .. n+v-1 the virtual indices in the order they were added.
  // (The index and range operations are virtual: a system table forwards
  // them to the temporary table that holds its rows.)
  virtual int32_t GetIndexCount() const;
  // "$$$UnKnOwN$$$" for a table without indices and virtual indices; a
  // number outside raises 9986.
  virtual std::string GetIndexName(int32_t number) const;
  // The table index of that name ignoring case, -1 when none (virtual
  // indices are not counted).
  virtual int32_t IndexOfIndex(const std::string& name) const;
  virtual TvxIndexDescriptor* FindIndexByName(const std::string& name) const;
  // A table or virtual index of that name, ignoring case.
  virtual bool stpIndexExists(const std::string& name) const;
  // The table index of that name was the last made active here (and so
  // exists: dropping it clears the name), without a lookup by name.
  bool stpIndexActive(const std::string& name) const {
    return !alternate_ && !name.empty() && name == activeIndex_;
  }
  // The active index's key is a full-text token key (the cursor's index;
  // without one EvxSqlTableProxyException).
  bool stpIsTokenIndex() const;
  // Makes the index of the descriptor's name active, adding and building it
  // first when the table has none (made the default index); false when the
  // key does not fit a page. Failures raise.
  bool stpEnsureIndex(TvxIndexDescriptor* index);
  // An index kept outside the table over up to three columns (P4); false
  // when a table index already leads with the first two columns, a unique
  // index is on the first column alone, or four or more columns are named.
  // "An index named %s already exists on this table".
  virtual bool AddVirtualIndex(const std::string& name, const std::vector<std::string>& columns);
  // Tests: every key table made when its index is added (P4).
  static inline bool VirtualKeysAtOnce = false;
  void stpFreeVirtualIndices();
  // Frees the virtual index of that name (ignoring case), leaving it first
  // when it is the active one; false when there is none.
  virtual bool stpDropVirtualIndex(const std::string& name);
  int32_t GetVirtualIndexCount() const { return static_cast<int32_t>(virtual_.size()); }
  // Orders the table as `builder` describes: a temporary table gets (or
  // reuses) such an index, made active; any other table, or a temporary
  // one whose index cannot be ensured, has its records rewritten in that
  // order. Answers 0 or the error code.
  int32_t ApplyOrder(TvxSqlContext* context, const TvxSqlOrderIndexBuilder& builder);
  // True when two records are equal in every field with no Null among them.
  bool HasDuplicateRows(TvxSqlContext* context, bool largeObjectsAllowed);
  // The index's duplicates kind (0 unique, 1 unique ignoring nulls, 2
  // duplicates allowed), constraint name, whether its key is filtered, and
  // for a compound key its key fields (else segments are left alone and the
  // count is 0). A name that is no index raises EvxSqlTableProxyException.
  virtual void GetIndexInfo(const std::string& name, uint8_t& duplicates, std::string& constraintName,
                            TvxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) const;
  // The cursor's active index number; without an active index (or on a
  // failure) EvxSqlTableProxyException.
  int32_t stpGetActiveIndexNumber() const;
  // Key fields of the active index's compound key, 0 for other keys.
  virtual int32_t GetIndexSegmentCount() const;
  // prefix + "0", "1", ... the first that names no index.
  std::string MakeUniqueIndexName(const std::string& prefix) const;
  // The first index with that constraint name (ignoring case); none: empty
  // when quiet, else EvxSqlProxyException "No such constraint found:...".
  std::string GetIndexNameForConstraint(const std::string& constraintName, bool quiet) const;
  // A default index other than "Sequential Access Index".
  bool HasPrimaryKey() const;
  std::string GetPrimaryIndexName() const;
  // "Index: <name> - Constraint: <constraint>" of the first compound index
  // led by the column; "Unknown column:<name>" for no column of the table.
  bool DescribeFieldIndex(const std::string& column, std::string& text) const;
  // Some unfiltered index of kind 0 (or 1 when accepted) with key fields all named in `columns`.
  bool HasUniqueIndexOn(const std::vector<std::string>& columns, bool acceptIgnoringNulls) const;
  // Some unfiltered index with at least columns.size() key fields whose
  // first n key fields are columns[0..n-1].
  bool HasIndexWithLeadingColumns(const std::vector<std::string>& columns, int32_t n) const;
  // "Table %s already has a unique constraint with this set of columns".
  void CheckUniqueConstraintUnused(const std::vector<int32_t>& columns) const;
  // The unfiltered compound indices led by the field that suit the search:
  // with `textKey` a text key field ignoring case whose locale is the
  // field's; with `nulls` not filtering Nulls out (without: not filtering
  // non-Nulls out, and an index with a key field that filters Nulls out
  // ends the search); with `locale` no case-sensitive text index. Answers
  // the count.
  virtual int32_t GetIndexNamesForField(TvxSqlFieldProxy* field, bool textKey, bool nulls, bool locale,
                                        std::vector<std::string>& names) const;
  // The first unfiltered compound index whose leading key fields are the
  // given field numbers, in order, under the same tests (with
  // `caseSensitive` a text key field passes only when it does not ignore
  // case); empty when none or for no fields.
  virtual std::string FindIndexForFields(const std::vector<int32_t>& fieldNumbers, bool textKey, bool nulls,
                                         bool locale, bool caseSensitive) const;
  // The locale of the index's first key field when it is a text key field
  // with a locale of its own, else 0.
  static uint32_t stpGetIndexLocale(TvxIndexDescriptor* index);
  // Its first key field is such a text key field and does not ignore case.
  static bool stpIsCaseSensitiveTextIndex(TvxIndexDescriptor* index);
  // True when the key of `index` fits a page of the table.
  bool stpKeyFitsPage(TvxIndexDescriptor* index) const;
  // Makes the index active (the empty name: stored order); the active name
  // again does nothing. Failure: EvxSqlDatabaseProxyException.
  virtual void SetIndex(const std::string& name);
  // SetIndex of the name stpIndexActive confirms would change nothing: no
  // virtual index may take the name (a key range's probes of a join ask
  // this in place of SetIndex's compare of the name).
  virtual bool stpActiveIndexSettled() const { return virtual_.empty(); }
  virtual const std::string& GetActiveIndexName() const { return activeIndex_; }
  // A range over the active index: trailing unassigned values take no part
  // (a single Null does). Failure: EvxSqlTableProxyException.
  virtual void SetRange(const std::vector<TvxVariant>& low, const std::vector<TvxVariant>& high, int32_t lowCount,
                        int32_t highCount, bool lowInclusive, bool highInclusive, int32_t partialLength);
  void SetRangeEqual(const TvxVariant& value);
  virtual int32_t ResetRange();
  // Drops the index; failure: EvxSqlTableProxyException.
  virtual void stpDropIndex(const std::string& name);
  // Adds an index over named columns and fills it with the stored records:
  // character columns become text key fields with `ignoreCase`, large
  // objects are left out of the key, an existing index of that name is
  // dropped first. "Table %s already has a primary key" for a second
  // primary key, "Error in AddIndex list. Unknown column:%s". A key too wide
  // for a page, or one the cursor refuses, adds nothing and answers false.
  virtual bool AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates,
                        bool primary, bool ignoreCase);
  // Adds an index from SQL key segments (CREATE INDEX, ALTER TABLE ADD
  // PRIMARY KEY / UNIQUE) and fills it with the stored records; the
  // primary flag makes it the default index. Raises "Constraint name
  // already in use: ...", "Table %s already has a primary key", "Failed to
  // add index. The key definition is too wide ...", the cursor's refusal
  // (an existing name, stored rows with equal keys in a unique index) as
  // EvxSqlTableProxyException with its code; nothing stays added on failure.
  void AddIndexFromSegments(const std::string& name, uint8_t duplicates, bool primary,
                            const std::vector<TvxIndexFieldDef>& segments, const std::string& constraintName);

  // ---- scans and record references -------------------------------------------------------
  // Presents every record in the cursor's range in the active index's order
  // (stored order without one), backwards when asked, reading each into the
  // record buffer; the callback answers true to go on. Raises the cursor's
  // error. (Virtual with the two below: the system tables scan and
  // reference their computed rows.) With an active `test`, a stored record
  // it refuses is counted in test->Refused and passed over (the test may
  // be filled while the scan runs, by the callback): it reaches
  // neither the record buffer nor the callback (a scan of a virtual index
  // or of computed rows hands on every record). `readOnly`: the callback
  // neither changes this table through the proxy nor reads through the
  // cursor's position; a table without BLOB fields is then read a leaf of
  // its index at a time where its cursor can (stpScannedByLeaves says so),
  // the same records in the same order.
  virtual void ScanRecords(bool backward, const std::function<bool()>& callback, TvxSqlRecordTest* test = nullptr,
                           bool readOnly = false);
  // The last ScanRecords read the index a leaf at a time.
  bool stpScannedByLeaves() const { return scannedByLeaves_; }
  // As ScanRecords over the active index, reading its keys alone: each
  // key's fields go into the record buffer (the other fields are NULL).
  // Only when the fields with the numbers in `needed` are key fields the
  // keys give back exactly (TvxCompKeyEngine::KeyGivesFields), the cursor
  // is a table cursor on that index without a record filter, and no
  // virtual index is active; otherwise answers false and reads nothing.
  // With `into` and `direct`: when every field of `into` is paired with a
  // key field of the same type and length (pairs: a field of this table, a
  // field of `into`), the keys go straight into `into`'s record buffer
  // (initialised once, every field written for each key, a NULL one
  // zeroed) and `*direct` says so (this table's buffer is then left
  // alone); otherwise they go into this table's buffer as above.
  bool ScanKeys(bool backward, const std::vector<int32_t>& needed, const std::function<bool()>& callback,
                TvxSqlTableProxy* into = nullptr, const std::vector<std::pair<int32_t, int32_t>>* pairs = nullptr,
                bool* direct = nullptr);
  // The keys of the active index in its order, a leaf at a time (the
  // cursor's tcWalkKeyRuns), each entry's fields numbered in `needed` put
  // into the record buffer (every other field NULL) and `callback` run
  // (true: go on). Texts as well as numbers: only where each needed field's
  // key field holds the field's whole bytes unchanged and no record is
  // left out of the index, the cursor is a table cursor on that index
  // without a range or filter, and no virtual index is active; otherwise
  // false, nothing read. The callback only reads the buffer: it neither
  // changes the table nor moves or reads through the cursor.
  bool stpWalkKeys(const std::vector<int32_t>& needed, const std::function<bool()>& callback);
  // The keys of the active index written as rows of `into` with no step
  // between them, when ScanKeys would put them straight into its record
  // buffer (`pairs` as there): the first `skip` keys read are passed over,
  // each further one is inserted into `into` (its bulk buffer while a bulk
  // insert runs), until `count` keys were read (negative: all). Answers
  // the keys read, or -1 when the keys cannot go straight into `into`
  // (nothing read then). The current reference is the last key's. Into a
  // bulk insert the index is walked a leaf at a time where its engine
  // can (the records of a leaf made at once, `*byLeaves` set), else key by
  // key.
  int64_t CopyKeysInto(bool backward, TvxSqlTableProxy* into, const std::vector<std::pair<int32_t, int32_t>>& pairs,
                       int64_t skip, int64_t count, bool* byLeaves = nullptr);
  // The probe of a nested loop over the active index: its entries whose
  // leading `count` key fields equal `values`, in the index's order, each
  // read into the record buffer and handed to `callback` (true: go on) -
  // the rows, in the order, of a scan of the equality range over those
  // values, without a range set (the range is left alone). With `keys`
  // (the numbers of the fields the rows read) each entry's key gives them
  // where it gives them exactly (ScanKeys' conditions; `byKeys` then says
  // so), else its record is read; with `keys` empty (the rows read no
  // field) the record buffer is left as it is and only the current
  // reference follows the entries. The key is made straight from the
  // values, as the equality range over integer values makes it. False,
  // with nothing read, where this path does not serve (a virtual index, no
  // table cursor, a key whose fields are not number fields holding their
  // bytes, a filter, a value outside its key field's type): the caller
  // sets the range and scans.
  // With `count` and `keys` empty the runs are counted as stpProbeText
  // counts them.
  bool stpProbeNumbers(const int64_t* values, int32_t count, const std::vector<int32_t>* keys, bool& byKeys,
                       TvxSqlProbeStep callback, const std::function<bool(size_t)>* counter = nullptr);
  // The probe of stpProbeNumbers reading no field of the rows (`keys`
  // empty) over the table's own index named `index` (`number`: where it
  // was found last, -1 not known; set to where it is found), whether or
  // not that index is the active one: the active index, its range and the
  // cursor's position are left as they are (TC292 of the table cursor).
  // The current reference follows the equal entries, each handed to
  // `callback` (true: go on). False, with nothing read, where this path
  // does not serve (a virtual index active, no table cursor, no such
  // index, a key whose fields are not number fields holding their bytes,
  // a filter, a value outside its key field's type).
  bool stpProbeIndexNumbers(const std::string& index, int32_t& number, const int64_t* values, int32_t count,
                            const std::function<bool()>& callback);
  // The equality range over the active index's first key field that the
  // range path sets from the text of `source` (a text column of another
  // table, not NULL, of `target`'s type, length and code page), made from
  // the source's bytes without their value: `target` (this table's field
  // under the first key field) takes the text's units as the value's
  // conversion writes them. False, nothing changed, where the bytes would
  // not come back unchanged from that conversion or this path does not
  // serve (a virtual index, a read-only table, a text longer than the
  // field holds, 8-bit text with a byte outside the printable 7-bit
  // characters); `empty` says whether the text is empty. 8-bit texts only
  // of a code page stpKeepsSevenBit answers true for.
  bool stpSetTextKeyRange(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source, bool& empty);
  // The probe of a nested loop (as stpProbeNumbers, `keys` and `byKeys`
  // alike) over the equality range stpSetTextKeyRange would set: the key
  // made from the source's bytes as that range's key is, its entries
  // handed on without a range set (the range is left alone). With `count`
  // and `keys` empty (the rows read no field) the entries are not handed
  // on one by one: `count` gets the number of each run of equal keys at
  // once (false ends the probe), the reference left alone. False, with
  // nothing read, where stpSetTextKeyRange would refuse, the text is empty
  // (`empty` then says so) or stpProbeNumbers' engine conditions fail.
  bool stpProbeText(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source, const std::vector<int32_t>* keys,
                    bool& byKeys, bool& empty, TvxSqlProbeStep callback,
                    const std::function<bool(size_t)>* count = nullptr);
  // Whether printable 7-bit text (bytes 32 to 126) of an 8-bit field of
  // that code page (0: none of its own) comes back as the same bytes from
  // its value: the code pages the field is read and its value written
  // through each keep those characters, neither shifts states.
  static bool stpKeepsSevenBit(uint16_t fieldCodePage);
  // The reference of the current record (the one last read), 0 when none.
  virtual uint64_t GetRefNr() const { return currentRef_; }
  // Positions on the record of that reference and reads it; false when it
  // cannot be read.
  virtual bool GotoRefNr(uint64_t refNr);
  // As GotoRefNr for a record the caller changes next (ModifyRecord): a
  // table cursor keeps its block for that change (TC620 of the table
  // cursor) until the change, stpForgetHeld or the next read.
  bool stpGotoRefNrForChange(uint64_t refNr);
  void stpForgetHeld() noexcept;
  // Exchanges the record buffer with one of the same length (the row of a
  // join taken from memory); answers the previous buffer.
  uint8_t* stpSwapRecordBuffer(uint8_t* buffer);
  // The field definitions of the proxy's layout (names, types, sizes,
  // decimals, required flags, locales), in field order.
  std::unique_ptr<TvxSqlFieldDefList> GetFieldDefs();

  // ---- intermediate result tables (each owned by the caller) --------------------------------
  // Every orderable field becomes a key field of the index "#SORTINDEX".
  TvxSqlTableProxy* CopySorted(TvxSqlNode* owner);
  TvxSqlTableProxy* CopyDistinct(TvxSqlContext* context, TvxSqlNode* owner, bool alreadyOrdered, bool blobsByValue,
                                 uint8_t blobMode, bool caseFlag, bool largeObjectsAllowed);
  TvxSqlTableProxy* CopyWithNames(const std::vector<std::string>& names, uint8_t blobMode);
  TvxSqlTableProxy* CopyRange(TvxSqlNode* owner, int64_t count, int64_t skip, bool blobsByValue, uint8_t blobMode);
  // A named table or a local temporary ("#") table of the target database.
  void CopyStructureTo(const std::string& alias, const std::string& targetName, bool copyRecords,
                       const std::vector<std::string>* names, bool plainStructure);

  // ---- structure changes (codes are the restructure's) --------------------------------------
  int32_t AddColumn(const std::string& name, const std::string& description, uint8_t fieldType, int32_t units,
                    int32_t decimals, bool required, int32_t defaultKind, const TvxVariant& defaultValue,
                    int32_t seed, int32_t step, int32_t localeId, int32_t codePage, bool ignoreKanaType,
                    bool ignoreNonSpace, bool ignoreSymbols, bool ignoreWidth, bool useStringSort);
  int32_t DropColumn(const std::string& name);
  int32_t RenameColumn(const std::string& oldName, const std::string& newName);
  int32_t AlterColumnType(const std::string& name, uint8_t fieldType, TvxLocaleDescriptor* locale, int32_t units,
                          int32_t decimals);
  int32_t SetColumnRequired(const std::string& name, bool required);
  int32_t SetColumnDefault(const std::string& name, const TvxVariant& value);
  int32_t SetColumnSpecialDefault(const std::string& name, bool empty, bool currentUser, bool newGuid);
  int32_t DropColumnDefault(const std::string& name);
  int32_t SetColumnDescription(const std::string& name, const std::string& text);
  int32_t SetTableDescription(const std::string& text);
  bool AddCheckConstraint(const std::string& name, const std::string& expression);
  bool DropCheckConstraint(const std::string& name);
  // Foreign keys: the detail table gets a reference with a required target
  // and a detail index, the master table the referential actions. Failures
  // raise.
  void AddForeignKeyConstraint(TvxSqlForeignKeyConstraint& foreignKey, TvxSqlTableProxy* master);
  void AddReference(const std::string& detailTable, const std::string& detailIndex,
                    const std::vector<std::string>& columns, bool explicitColumns, int32_t updateRule,
                    int32_t deleteRule);
  void AddReferenceToDictionary(TvxDataDictionary& dictionary, const std::string& detailTable,
                                const std::string& detailIndex, const std::vector<std::string>& columns,
                                bool explicitColumns, int32_t updateRule, int32_t deleteRule);
  void DropReferentialConstraint(const std::string& referencedTable, const std::string& referencedIndex,
                                 const std::string& detailIndex);
  void SetPrimaryIndex(const std::string& indexName);
  void SetFieldsRequired(const std::vector<std::string>& names);
  // Dependencies asked by DROP statements.
  bool RefersToTable(const std::string& table);
  bool CheckConstraintsReferTo(const std::string& table, const std::string* column);
  bool IsIndexReferenced(const std::string& indexName, std::string& tableName);

  // Live results: a mapping cursor over this proxy's cursor that presents
  // the result columns (`columns`: result column names, each with its
  // expression node for a calculated column, nil for a plain base column),
  // with the filter text (the WHERE) applied to this proxy's cursor. From
  // then on the mapping cursor owns this proxy's cursor, and this proxy
  // closes the mapping cursor instead of its own. Raises when the mapping
  // cannot be built (the filter text does not compile, say).
  void OpenLiveCursor(TvxSqlContext* context, const std::u16string& filterText,
                      const std::vector<std::pair<std::string, TvxSqlNode*>>& columns);
  // The mapping cursor made by OpenLiveCursor, nil before.
  TvxServerBaseCursor* GetLiveCursor() const { return liveCursor_; }

  bool Temporary = false;
  // A temporary result's maker may note here the field definitions it was
  // made from, to know it again when the next evaluation asks for the same
  // ones (it is then emptied and filled again, not made anew); empty: none.
  std::string LayoutKey;
  bool CursorHandedOver = false;
  // Set by the query that fills this result for its caller when nothing
  // reads the result between the fill and the hand-over: the next
  // EndBulkInsert gives records it buffered alone (nothing stored during
  // the bulk insert), up to vxSqlHeldResultBytes of them, to the cursor to
  // hold in memory (TC360 of vxsrServerTableCursor.h) instead of storing
  // them. Cleared by that EndBulkInsert.
  bool HoldResultRows = false;
  // The definition a table CreateTempTable made was made from (its key
  // among the kept result tables); empty for every other table.
  std::string ResultDefinition;
  bool SystemTable = false;
  bool ReadOnly = false;
  // A table of the routine catalogue ("$SQL$" names): its structure changes
  // pass the server's check of such names.
  bool CatalogueTable = false;

  // Gives `field` the default of an SQL default kind (1 the value, 2 empty,
  // 3-5 the current date/time, 6 a new GUID, 7 the current user; others
  // none). Used by CREATE TABLE and by the structure changes.
  static void stpApplyDefault(TvxFieldDescriptor* field, int32_t kind, const TvxVariant& value);

 protected:
  // For proxies whose rows are computed (the virtual system tables).
  void stpAddField(std::unique_ptr<TvxSqlFieldProxy> field) {
    fields_.Add(std::move(field));
    keyScan_.Blob = -1;
  }
  void SetEof() { eof_ = true; }

 private:
  void stpFlushBulk();
  // The state a new proxy starts in over its cursor, which the constructor
  // and a shelved proxy taken up again (stpUnshelveResult) share: the
  // record as the layout initialises it with every field Null (P1), zeroed
  // key buffers, no buffered insert, no index named active, and nothing
  // remembered of a cursor (key scan answers, the index found last).
  void stpStartState();
  // The compound key engine of the active index when its keys give back
  // the fields numbered in `needed` (the conditions of ScanKeys), else nil;
  // `anyKeys`: with nothing needed, also one whose keys do not give back
  // their fields (only references are read then).
  TvxCompKeyEngine* stpKeyScanEngine(const std::vector<int32_t>& needed, bool anyKeys = false);
  // Positions this table on the record of the alternate index proxy's
  // current entry, going on past entries whose record is gone (P4).
  bool stpFollowAlternate(bool found);
  void stpCloseCursor();
  int32_t stpRestructure(bool mapperFirst,
                         const std::function<bool(TvxDataDictionary&, TvxTableMapperDescriptor*)>& change);
  TvxDataDictionary* stpDictionary() const;
  int32_t stpAddBuiltIndex(TvxIndexDescriptor* index, bool makeDefault);
  // P4: a virtual index. Its key table (`Keys`) is made and filled when the
  // index is first made active; until then `Pending` holds the dictionary
  // it is made from, which describes the index. A key with text is made
  // at once (adding its index may be refused).
  struct TVirtualIndex {
    std::string Name;
    std::vector<std::string> Columns;  // this table's key columns, in key order
    std::unique_ptr<TvxSqlTableProxy> Keys;
    std::unique_ptr<TvxDataDictionary> Pending;
    ~TVirtualIndex();
  };
  // The virtual index of that name (ignoring case), nil when none.
  TVirtualIndex* stpFindVirtualIndex(const std::string& name) const;
  // Its key table, made and filled first when it is not made yet (P4).
  TvxSqlTableProxy* stpVirtualKeys(TVirtualIndex& index);
  void stpMakeVirtualKeys(TVirtualIndex& index);
  // Fills a key table (its columns, then "$$REC#") from this table's
  // records, in one transaction of its own.
  void stpFillKeyTable(TvxSqlTableProxy& keys, const std::vector<TvxSqlFieldProxy*>& sources);
  // A key table's "$$REC#" field.
  static TvxSqlFieldProxy* stpVirtualRefField(TvxSqlTableProxy& keys);
  // An equality range over leading number key fields whose keys hold
  // their fields' bytes, set from a key made straight from integer values
  // (a probe of a nested loop); false, nothing changed, where the values
  // or the key need the record path.
  bool stpSetNumberKeyRange(const std::vector<TvxVariant>& values, int32_t count);
  // The key of that range in `key` (the engine's: stpKeyScanEngine's),
  // from the values as integers; false, nothing made, where a value lies
  // outside its key field's type or a key field is not an integer field.
  bool stpMakeNumberKey(TvxCompKeyEngine* keys, const int64_t* values, int32_t count, uint8_t* key) const;
  // stpMakeNumberKey for a probe through stpProbeEngine's kept engine: the
  // same key, from the plan kept with that answer where the key fits it.
  bool stpProbeNumberKey(TvxCompKeyEngine* keys, const int64_t* values, int32_t count, uint8_t* key);
  // The engine a probe of `count` leading key fields reads through (the
  // conditions of stpProbeNumbers; `built`: the key is built from a record,
  // so its fields need not hold their bytes); `fromKeys`: its keys give the
  // fields numbered in `keys`. Nil where the probe does not serve.
  // The answer kept for the run of probes is checked in line; a question
  // it does not answer goes to stpAskProbeEngine, out of the probes' way.
  TvxCompKeyEngine* stpProbeEngine(const std::vector<int32_t>* keys, int32_t count, bool built, bool& fromKeys);
  TvxCompKeyEngine* stpAskProbeEngine(const std::vector<int32_t>* keys, int32_t count, bool built, bool& fromKeys);
  // The probe's walk over the entries equal to `key` in `count` fields
  // (see stpProbeNumbers and stpProbeText).
  bool stpProbeRuns(TvxCompKeyEngine* engine, bool fromKeys, const std::vector<int32_t>* keys, const uint8_t* key,
                    int32_t count, TvxSqlProbeStep callback, const std::function<bool(size_t)>* counter);
  // The record of stpSetTextKeyRange's key in the record buffer (`empty`:
  // the text is empty); false, nothing changed, where it would refuse.
  bool stpTextKeyRecord(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source, bool& empty);
  // The checks of stpTextKeyRecord but the active index's: where the text
  // of `source` goes in `target`'s field (`start`) and its bytes.
  bool stpTextKeyBytes(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source, size_t& start,
                       size_t& bytes) const;
  // The key of `engine` (the active index's, `target` under its first key
  // field) that `engine` builds of stpTextKeyRecord's record, into `key`;
  // false where stpTextKeyRecord would refuse. The record buffer is left
  // alone where the field fits a stack buffer.
  bool stpTextKey(TvxCompKeyEngine* engine, TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source,
                  uint8_t* key, bool& empty);
  // `active` is the key of the active index (looked up once per range).
  void stpFillRangeKey(const std::vector<TvxVariant>& values, int32_t& count, int32_t partialLength, uint8_t* key,
                       TvxCompKeyDescriptor* active);

  TvxSqlNode* owner_;
  TvxServerBaseCursor* liveCursor_ = nullptr;
  std::string correlationName_;
  std::string tableName_;
  TvxServerBaseCursor* cursor_;
  TvxSqlDatabaseProxy* database_;
  TvxFieldsDescriptor* layout_ = nullptr;
  int32_t recordLength_ = 0;
  std::unique_ptr<uint8_t[]> record_;
  std::unique_ptr<uint8_t[]> lowKey_;
  std::unique_ptr<uint8_t[]> highKey_;
  TvxSQLFieldList fields_{this};
  bool eof_ = false;
  struct TNotification {
    TNotifyCallback Callback;
    void* Data;
  };
  std::vector<TNotification> notifications_;
  bool scannedByLeaves_ = false;  // stpScannedByLeaves
  bool bulk_ = false;
  // The buffered records, one record length each: grown through the
  // engine's allocator, whose large blocks grow without their contents
  // being copied, and kept (not given back) from one batch to the next of
  // the same bulk insert.
  class TBulkBuffer {
   public:
    TBulkBuffer() = default;
    ~TBulkBuffer() { Free(); }
    TBulkBuffer(const TBulkBuffer&) = delete;
    TBulkBuffer& operator=(const TBulkBuffer&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void reserve(size_t bytes);
    void append(const uint8_t* from, size_t bytes);
    void Free();

   private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
  };
  TBulkBuffer bulkRecords_;
  int32_t bulkCount_ = 0;
  int32_t bulkLimit_ = 0;  // records buffered before a flush (P3)
  bool bulkFlushed_ = false;  // records of this bulk insert stored already
  int8_t nonStrict_ = -1;  // -1 not read yet
  std::string activeIndex_;  // the name last made active
  // P4: the virtual indices and the active one's key table, if any.
  std::vector<std::unique_ptr<TVirtualIndex>> virtual_;
  TvxSqlTableProxy* alternate_ = nullptr;
  uint64_t currentRef_ = 0;  // reference of the record in the buffer
  // stpKeyScanEngine's answers for the cursor and key engine last asked
  // about (the cursor's table cursor, the key engine whose keys give back
  // their fields, nil when they do not).
  struct TKeyScanCache {
    TvxServerBaseCursor* Cursor = nullptr;
    TvxServerTableCursor* Table = nullptr;
    TvxBaseKeyEngine* Engine = nullptr;
    TvxCompKeyEngine* Keys = nullptr;
    TvxCompKeyEngine* Comp = nullptr;  // the key engine when it is a compound one
    int8_t Blob = -1;  // some field is a BLOB (-1: not asked yet)
    // stpProbeEngine's last answer (Engine nil: none kept) for the index
    // and key engine it was asked over, its `count` and `built`, `keys` nil
    // (Asked 0) or empty (Asked 1); asked again where any of them differs.
    struct TProbeEngine {
      TvxBaseIndexEngine* Index = nullptr;
      TvxBaseKeyEngine* Keys = nullptr;
      TvxCompKeyEngine* Engine = nullptr;
      int32_t Count = 0;
      int8_t Asked = -1;
      bool Built = false;
      bool FromKeys = false;
      // The key stpProbeNumbers makes over Engine for Count values, worked
      // out once (Count 0: not yet): each value's bounds and place, and the
      // key's other bytes (InitKey's, the values' NULL bits cleared).
      struct TNumberKey {
        int32_t Count = 0;
        int32_t Length = 0;
        struct TField {
          int64_t Low = 0, High = 0;
          int32_t Offset = 0, Bytes = 0;
        } Fields[8];
        uint8_t Bytes[64] = {};
      } NumberKey;
      // The key stpTextKey makes over Engine of a text of Source under
      // Target, where the key field takes the text's bytes as they are
      // (Length 0: not yet): the key's other bytes (InitKey's, the first
      // field's NULL bit cleared), the field's place and its room.
      struct TTextKey {
        const TvxSqlTableFieldProxy* Target = nullptr;
        const TvxSqlTableFieldProxy* Source = nullptr;
        int32_t Length = 0;
        int32_t Offset = 0;
        int32_t Field = 0;  // the field's length; the text takes fewer bytes
        uint8_t Bytes[64] = {};
      } TextKey;
    } Probe;
  } keyScan_;
  // stpProbeIndexNumbers' last index engine and the key engine it was
  // built with, its key's fields found to hold their bytes (KeyGivesFields)
  // and the key planned for Key.Count values (0: nothing kept): the same
  // pair serves the next probe without the tests and the key's layout.
  struct TIndexNumbers {
    TvxBaseIndexEngine* Index = nullptr;
    TvxBaseKeyEngine* Built = nullptr;
    TKeyScanCache::TProbeEngine::TNumberKey Key;
  } indexNumbers_;
  // The plan of a key of `count` leading integer key fields of `keys`
  // (what stpMakeNumberKey makes); false, `plan` cleared, where the key or
  // a field does not fit it.
  static bool stpPlanNumberKey(TvxCompKeyEngine* keys, int32_t count,
                               TKeyScanCache::TProbeEngine::TNumberKey& plan);
  // The key of `plan` for `values` in `key`; false where a value lies
  // outside its field's type.
  static bool stpKeyFromPlan(const TKeyScanCache::TProbeEngine::TNumberKey& plan, const int64_t* values,
                             uint8_t* key);
  // Told the mapper of a restructure built after the change (renames).
  std::function<void(TvxTableMapperDescriptor*)> postMap_;
  // P5: the definition of the table while detached (serial 0: attached).
  struct TDefinitionStamp {
    const void* Dictionary = nullptr;
    uint64_t Serial = 0;
    uint64_t Changes = 0;
    bool operator==(const TDefinitionStamp&) const = default;
  } detached_;
  static TDefinitionStamp stpStampOf(TvxServerBaseCursor* cursor);
  static TDefinitionStamp stpStampOf(TvxServerTableCursor* table);  // (no class walk for the cursor)
  // The table index stpIndexExists found last, with the definition it was
  // found in (serial 0: none): the same name over the same definition is
  // found again without a lookup (every index added or dropped changes
  // the definition's change count).
  mutable struct TFoundIndex {
    std::string Name;
    TDefinitionStamp Stamp;
  } foundIndex_;
  // P6: the context and transaction a kept cursor was kept in.
  TvxServerTransContext* keptIn_ = nullptr;
  const void* keptTransaction_ = nullptr;
  // P341: the cursor whose release handler is the kept drop (nil: none).
  TvxServerBaseCursor* keptHandlerOn_ = nullptr;
  void stpClearKeptHandler();
};

// The index "IndexOnAllFields" over every field in order (character fields
// as text key fields ignoring case unless `caseSensitive`, nulls first),
// added to `dictionary`: the order of DISTINCT and of the duplicate test.
// Large objects are left out when allowed, else "Columns of large object
// type are not allowed in contexts where ordering is required: %s.".
TvxIndexDescriptor* vxSqlIndexOnAllFields(TvxDataDictionary& dictionary, bool largeObjectsAllowed, bool caseSensitive);

// A field proxy bound to a field of a table proxy's record.
class TvxSqlTableFieldProxy : public TvxSqlFieldProxy {
  VX_CLASS_INFO(TvxSqlTableFieldProxy, TvxSqlFieldProxy)
 public:
  TvxSqlTableFieldProxy(TvxSqlTableProxy* owner, int32_t fieldNumber);

  std::string sfpGetName() override;
  std::string sfpGetDescription() override;
  bool IsNull() final;
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  void SetNull() override;
  // True when the value was neither empty nor Null.
  bool SetValue(const TvxVariant& value, bool stringConversion, bool useDecimals);
  void GetBlobValue(TvxVariant& value);
  void SetBlobValue(const TvxVariant& value);
  void FreeBlob();
  uint64_t sfpGetBlobNr();
  void sfpSetBlobNr(uint64_t number);
  bool sfpIsHidden() const;
  // 0 when the field is Null, else 1 when its BLOB is a link to another
  // table's BLOB (0 for one with contents of its own, and on cursors that
  // keep no BLOBs of their own).
  int32_t sfpQueryBlob();
  uint16_t sfpGetCodePage() const { return codePage_; }
  // The stored field's length, as its descriptor gives it.
  int32_t sfpFieldLength() const { return length_; }
  // The field's bytes in the owner's current record buffer.
  uint8_t* sfpData() const;

 private:
  // The value of the key field of this field's name in a group's key;
  // "Referenced field \"%s\" must be in the grouping list." without one.
  void sfpGetGroupValue(TvxCompKeyEngine& engine, const uint8_t* key, TvxVariant& value);

  uint16_t codePage_ = 0;
  int32_t length_ = 0;
};
