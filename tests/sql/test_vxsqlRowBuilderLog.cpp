// Tests of vxsqlRowBuilder, vxsqlRowBuilderPlan, vxsqlRowBuilderIndexes,
// vxsqlRowBuilderHashJoin and vxsqlRowBuilderMergeJoin: the whole optimiser
// log of known plans, line by line (with the key walks of DISTINCT that
// vxsqlTableExpKeys logs, and the grouped and aggregate-only queries of
// vxsqlTableExpPaths).
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sql_text_util.h"
#include "vxsqlRowBuilder.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// The hash join's memory settings, put back at the end of a case that
// changes them.
struct THashJoinSettingsKept {
  uint64_t Floor = vxSqlHashJoinFloor;
  int64_t Headroom = vxSqlHashJoinHeadroom;
  int64_t Entries = vxSqlHashJoinPoolEntries;
  ~THashJoinSettingsKept() {
    vxSqlHashJoinFloor = Floor;
    vxSqlHashJoinHeadroom = Headroom;
    vxSqlHashJoinPoolEntries = Entries;
  }
};

class SqlOptimiserLog : public SqlTextFixture {
 protected:
  void SetUp() override {
    SqlTextFixture::SetUp();
    Exec("CREATE TABLE C (ID INTEGER, GRP INTEGER, NAME VARCHAR(12))");
    Exec("CREATE TABLE O (ID INTEGER, CID INTEGER, AMT INTEGER)");
    Exec("CREATE TABLE P (OID INTEGER, QTY INTEGER)");
    Exec("CREATE UNIQUE INDEX CPK ON C (ID)");
    Exec("CREATE INDEX CIG ON C (ID, GRP)");
    Exec("CREATE INDEX OA ON O (AMT DESC)");
    Exec("CREATE INDEX PO ON P (OID)");
    Exec("INSERT INTO C VALUES (1, 1, 'ann'), (2, 2, 'bob'), (3, 2, 'cy')");
    Exec("INSERT INTO O VALUES (10, 1, 5), (11, 1, 20), (12, 2, 30), (13, 3, 40), (14, 3, 7)");
    Exec("INSERT INTO P VALUES (10, 1), (11, 2), (12, 3), (13, 4), (13, 5), (14, 6)");
  }
  // The log of `query` ("\\r" for a carriage return) with the values that differ from run to run masked:
  // elapsed milliseconds, the buffer manager's scratch memory (the
  // machine's), the engine version and the names of unnamed tables (their
  // addresses).
  Lines Log(const std::string& query, const Lines& rows) {
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 0) << r.Error;
    EXPECT_EQ(sqltext::Rows(r.Cursor), rows);
    static const std::regex varying(
        "^(\\s*(?:Elapsed in rowbuilder:|Elapsed time \\(ms\\):|Elapsed:| elapsed:|Prep-time:|  Available scratch memory:|"
        "Engine version: |Elapsed \\(grouping\\):|Elapsed \\(intermediate result\\):)).*$");
    static const std::regex unnamed("#INTERNAL_[0-9A-F]+");
    Lines out;
    for (std::string l : r.Log) {
      for (size_t at; (at = l.find('\r')) != std::string::npos;) l.replace(at, 1, "\\r");  // shown, not masked
      out.push_back(std::regex_replace(std::regex_replace(l, varying, "$1#"), unnamed, "#INTERNAL_#"));
    }
    return out;
  }
  static Lines Split(const char* text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l == "~" ? std::string(" ") : l);
    return out;
  }
  static void ExpectLines(const Lines& got, const Lines& want) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
      ASSERT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i + 1;
  }
};

// The expected logs: " " (a blank line of the builder) is written "~",
// masked values "#".

// Three tables, each reached through a key: the filtered range of O
// outside, C through the two-segment key that beats its unique one-column
// key, P inside through its join key. Verbose: the index listing, the
// filter ranges with their candidates, the placement trace with the
// relation dumps, the comparison and its summary, the ordered lists.
const char* const ThreeTablePlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
Simplification Loop 1
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;

Simplification Loop 2
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;

Simplification Loop 3
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;



Simplifying: SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
  no change

==============================================================
Executing SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
Expanded to :\rSELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2
Processing row build on behalf of
  SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2
~
Participating tables:
C, O, P, 
C - Rows in table:3
O - Rows in table:5
P - Rows in table:6
~
Analyzing relation  C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
~
Table: O
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (OA), Allow Dups, Unfiltered, segments:1
    seg#:0, AMT, descending, case-sensitive, nulls at top
~
Table: P
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (PO), Allow Dups, Unfiltered, segments:1
    seg#:0, OID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2
~
Applying join filter range for C
  possible candidate key:CPK
 ( ID [nulls at top])
  possible candidate key:CIG
 ( ID [nulls at top]GRP [nulls at top])
No suitable index found
~
~
Applying join filter range for O
  possible candidate key:OA
 ( AMT [nulls at top])
No suitable index found
~
Looking for relations with exactly one possible index solution
Looking for relations on C
 C.ID = O.CID is a relation to C
Arg expression: O.CID
Can't use this yet - it depends on a table not placed
 C.GRP = 2 is a relation to C
Arg expression: 2
Checking dependencies on deeper tables for : 2
No deeper dependency found on  2
Relation found: C.GRP = 2
Column:GRP
Is same case?:1
Operator:=
Argument expression: 2
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
C number of relations:0
no previous relation
Looking for relations on O
 C.ID = O.CID is a relation to O
Arg expression: C.ID
Can't use this yet - it depends on a table not placed
 P.OID = O.ID is a relation to O
Arg expression: P.OID
Can't use this yet - it depends on a table not placed
 O.AMT > 10 is a relation to O
Arg expression: 10
Checking dependencies on deeper tables for : 10
No deeper dependency found on  10
Relation found: O.AMT > 10
Column:AMT
Is same case?:1
Operator:>
Argument expression: 10
Looking for indexes on that column
1 found
Index#0: Dups?:2 Segments:1
(AMT )
Initial key relation
--------------------------------
Comparing key relations (if any)
O number of relations:1
Looking for relations on P
 P.OID = O.ID is a relation to P
Arg expression: O.ID
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between O and C
Estimating participating keys ...
O has 1 filters
O has 5 estimated keys
C has 1 filters
C has 3 estimated keys
Picked O as better table
Deciding on better table for resolving relation between P and O
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
O has 1 filters
O has 5 estimated keys
Picked O as better table
~
Ordered list so far(inner to outer): TRUE
  O
  Number of columns in relation: 1
  ( Column name:AMT Primary argument expression: 10 Operator:>)
  Index name:OA
Looking for relations on C
 C.ID = O.CID is a relation to C
Arg expression: O.CID
Checking dependencies on deeper tables for : O.CID
Deeper dependency found: O.CID : O Position:1 Location of dependency in ordered list:0
Relation found: C.ID = O.CID
Column:ID
Is same case?:1
Operator:=
Argument expression: O.CID
Looking for indexes on that column
2 found
Index#0: Dups?:1 Segments:1
(ID )
Index#1: Dups?:2 Segments:2
(ID GRP )
Initial key relation
Comparing key relations
---------------
  Conditional factor: C.ID = O.CID
  Index name:CIG
  Columns in the key:2
  Columns in the relation:2
  Primary relation:ID =  O.CID
  Primary relation:GRP =  2
===============
---------------
  Conditional factor: C.ID = O.CID
  Index name:CPK
  Columns in the key:1
  Columns in the relation:1
  Primary relation:ID =  O.CID
===============
new has deeper equal depth
New best key relation
New key has more equal segments TRUE
 C.GRP = 2 is a relation to C
Arg expression: 2
Checking dependencies on deeper tables for : 2
No deeper dependency found on  2
Relation found: C.GRP = 2
Column:GRP
Is same case?:1
Operator:=
Argument expression: 2
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
C number of relations:1
Looking for relations on P
 P.OID = O.ID is a relation to P
Arg expression: O.ID
Checking dependencies on deeper tables for : O.ID
Deeper dependency found: O.ID : O Position:1 Location of dependency in ordered list:0
Relation found: P.OID = O.ID
Column:OID
Is same case?:1
Operator:=
Argument expression: O.ID
Looking for indexes on that column
1 found
Index#0: Dups?:2 Segments:1
(OID )
Initial key relation
--------------------------------
Comparing key relations (if any)
P number of relations:1
Deciding on better table for resolving relation between P and C
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
C has 1 filters
C has 3 estimated keys
Picked C as better table
~
Ordered list so far(inner to outer): TRUE
  C
  Number of columns in relation: 2
  ( Column name:ID Primary argument expression: O.CID Operator:= Column name:GRP Primary argument expression: 2 Operator:=)
  Index name:CIG
  O
  Number of columns in relation: 1
  ( Column name:AMT Primary argument expression: 10 Operator:>)
  Index name:OA
Looking for relations on P
 P.OID = O.ID is a relation to P
Arg expression: O.ID
Checking dependencies on deeper tables for : O.ID
Deeper dependency found: O.ID : O Position:1 Location of dependency in ordered list:1
Relation found: P.OID = O.ID
Column:OID
Is same case?:1
Operator:=
Argument expression: O.ID
Looking for indexes on that column
1 found
Index#0: Dups?:2 Segments:1
(OID )
Initial key relation
--------------------------------
Comparing key relations (if any)
P number of relations:1
~
Ordered list so far(inner to outer): TRUE
  P
  Number of columns in relation: 1
  ( Column name:OID Primary argument expression: O.ID Operator:=)
  Index name:PO
  C
  Number of columns in relation: 2
  ( Column name:ID Primary argument expression: O.CID Operator:= Column name:GRP Primary argument expression: 2 Operator:=)
  Index name:CIG
  O
  Number of columns in relation: 1
  ( Column name:AMT Primary argument expression: 10 Operator:>)
  Index name:OA
~
Ordered list (inner to outer) after single-solution relations: TRUE
  P
  Number of columns in relation: 1
  ( Column name:OID Primary argument expression: O.ID Operator:=)
  Index name:PO
  C
  Number of columns in relation: 2
  ( Column name:ID Primary argument expression: O.CID Operator:= Column name:GRP Primary argument expression: 2 Operator:=)
  Index name:CIG
  O
  Number of columns in relation: 1
  ( Column name:AMT Primary argument expression: 10 Operator:>)
  Index name:OA
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  P
  Number of columns in relation: 1
  ( Column name:OID Primary argument expression: O.ID Operator:=)
  Index name:PO
  C
  Number of columns in relation: 2
  ( Column name:ID Primary argument expression: O.CID Operator:= Column name:GRP Primary argument expression: 2 Operator:=)
  Index name:CIG
  O
  Number of columns in relation: 1
  ( Column name:AMT Primary argument expression: 10 Operator:>)
  Index name:OA
~
Using access path:
~
  Table:O (Estimated records: 5)
  Index name:OA
  Primary relation:AMT >  10
~
    Table:C (Estimated records: 3)
    Index name:CIG
    Primary relation:ID =  O.CID
    Primary relation:GRP =  2
~
      Table:P (Estimated records: 6)
      Index name:PO
      Primary relation:OID =  O.ID
~
------------------------------------------------------------
Was optimized
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:8 Affected:0
Elapsed time (ms):#)log";

// Two tables hash-joined: the rows of each, the filters and estimates the
// sides are picked by, the join index searches with their candidates and
// the memory breakdown.
const char* const HashJoinPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
Simplification Loop 1
New form:SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;

Simplification Loop 2
New form:SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;



Simplifying: SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
  no change

==============================================================
Executing SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
Expanded to :\rSELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY
Processing row build on behalf of
  SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY
~
Participating tables:
C, P, 
C - Rows in table:3
P - Rows in table:6
Considering hash join
Outer filter expression:  C.ID = P.QTY
Simple join between C and P
C - Rows in table:3
P - Rows in table:6
Join attributes:
 ID and QTY
~
Looking for existing join index
  possible candidate key:CPK
 ( ID [nulls at topno expl. locale])
Found suitable join index: CPK
Join index is unique
Looking for existing join index
  possible candidate key:PO
 ( OID [nulls at topno expl. locale])
No suitable index found
Deciding on better table for resolving relation between C and P
Estimating participating keys ...
C has 0 filters
C has 3 estimated keys
P has 0 filters
P has 6 estimated keys
Picked C as better table
~
Hash join
Driving table:C
Calculating if enough memory is available for hash join
  Hash table memory requirement:8,168
  Hash table pool memory requirement:72
  Key entry pool memory requirement:684
  Duplicate entry pool memory requirement:108
  ----------------------
  Total memory requirement:9,032
  Available scratch memory:#
Enough memory is available to perform hash join
~
Looking for join range index on P
  possible candidate key:PO
 ( OID [nulls at top, no expl. locale])
No suitable join range index found
Rows matching filters on C:3
Rows matching filters on P:6
Elapsed:#
Records written:3
~
Rows read:9 Affected:0
Elapsed time (ms):#)log";

// Logging without verbose: the execution-log lines only.
const char* const ThreeTablePlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
Processing row build on behalf of
  SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2
~
Participating tables:
C, O, P, 
~
Analyzing relation  C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2;
~
Using access path:
~
  Table:O (Estimated records: 5)
  Index name:OA
  Primary relation:AMT >  10
~
    Table:C (Estimated records: 3)
    Index name:CIG
    Primary relation:ID =  O.CID
    Primary relation:GRP =  2
~
      Table:P (Estimated records: 6)
      Index name:PO
      Primary relation:OID =  O.ID
~
------------------------------------------------------------
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:8 Affected:0
Elapsed time (ms):#)log";

// One table: its two keys on ID compared (the unique one wins), the
// ordered lists and the access path of the only table. Verbose, then the
// execution-log lines only.
const char* const OneTablePlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT NAME FROM C WHERE ID = 2;
Simplification Loop 1
New form:SELECT NAME FROM C WHERE ID = 2;



Simplifying: SELECT NAME FROM C WHERE ID = 2;
  no change

==============================================================
Executing SELECT NAME FROM C WHERE ID = 2;
Expanded to :\rSELECT NAME FROM C WHERE ID = 2
Processing row build on behalf of
  SELECT NAME FROM C WHERE ID = 2
~
Participating tables:
C, 
C - Rows in table:3
~
Analyzing relation  ID = 2;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  ID = 2
Looking for relations with exactly one possible index solution
Looking for relations on C
 ID = 2 is a relation to C
Arg expression: 2
Checking dependencies on deeper tables for : 2
No deeper dependency found on  2
Relation found: ID = 2
Column:ID
Is same case?:1
Operator:=
Argument expression: 2
Looking for indexes on that column
2 found
Index#0: Dups?:1 Segments:1
(ID )
Index#1: Dups?:2 Segments:2
(ID GRP )
Initial key relation
Comparing key relations
---------------
  Conditional factor: ID = 2
  Index name:CIG
  Columns in the key:2
  Columns in the relation:1
  Primary relation:ID =  2
===============
---------------
  Conditional factor: ID = 2
  Index name:CPK
  Columns in the key:1
  Columns in the relation:1
  Primary relation:ID =  2
===============
old is unique relation key
--------------------------------
Comparing key relations (if any)
C number of relations:1
~
Ordered list so far(inner to outer): TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 2 Operator:=)
  Index name:CPK
~
Ordered list (inner to outer) after single-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 2 Operator:=)
  Index name:CPK
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 2 Operator:=)
  Index name:CPK
~
Using access path:
~
  Table:C (Estimated records: 3)
  Index name:CPK
  Primary relation:ID =  2
~
------------------------------------------------------------
Was optimized
Rows written: 1
Elapsed in rowbuilder:#
~
Rows read:1 Affected:0
Elapsed time (ms):#)log";

const char* const OneTablePlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT NAME FROM C WHERE ID = 2;
Processing row build on behalf of
  SELECT NAME FROM C WHERE ID = 2
~
Participating tables:
C, 
~
Analyzing relation  ID = 2;
~
Using access path:
~
  Table:C (Estimated records: 3)
  Index name:CPK
  Primary relation:ID =  2
~
------------------------------------------------------------
Rows written: 1
Elapsed in rowbuilder:#
~
Rows read:1 Affected:0
Elapsed time (ms):#)log";

TEST_F(SqlOptimiserLog, KnownPlansWriteTheirWholeLog) {
  const std::string three = "SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.ID = O.CID AND P.OID = O.ID AND O.AMT > 10 AND C.GRP = 2";
  const Lines rows3 = {"cy,40,4", "cy,40,5", "bob,30,3"};
  {
    SCOPED_TRACE("three tables, verbose");
    ExpectLines(Log("#L+ #V+ " + three, rows3), Split(ThreeTablePlan));
  }
  {
    SCOPED_TRACE("hash join, verbose");
    ExpectLines(Log("#L+ #V+ SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY", {"ann,1", "bob,2", "cy,3"}),
                Split(HashJoinPlan));
  }
  {
    SCOPED_TRACE("three tables");
    ExpectLines(Log("#L+ " + three, rows3), Split(ThreeTablePlanBrief));
  }
  {
    SCOPED_TRACE("one table, verbose");
    ExpectLines(Log("#L+ #V+ SELECT NAME FROM C WHERE ID = 2", {"bob"}), Split(OneTablePlan));
  }
  {
    SCOPED_TRACE("one table");
    ExpectLines(Log("#L+ SELECT NAME FROM C WHERE ID = 2", {"bob"}), Split(OneTablePlanBrief));
  }
  // Without logging nothing of the build is written.
  sqltext::TRun r = Run(three);
  ASSERT_EQ(r.Code, 0) << r.Error;
  EXPECT_TRUE(r.Log.empty()) << r.Log.front();
}

// A left join whose hash join steps aside (B, the probe side, has a join
// index and more than four times A's rows) is merge-joined: A, filtered by
// the SELECT's WHERE, through an indirection table, B through its unique
// join index; the SELECT's own build over the join's rows follows.
const char* const MergeJoinPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2;
Simplification Loop 1
New form:SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2;

Simplification Loop 2
New form:SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2;



Simplifying: SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2;
  no change

==============================================================
Executing SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2;
Processing row build on behalf of
    A LEFT OUTER JOIN B ON A.K = B.K
~
Participating tables:
A, B, 
A - Rows in table:6
B - Rows in table:30
Considering hash join
Outer filter expression:  A.ID > 2
Simple join between A and B
A - Rows in table:6
B - Rows in table:30
Join attributes:
 K and K
~
Looking for existing join index
No suitable index found
Looking for existing join index
  possible candidate key:BK
 ( K [nulls at topno expl. locale])
Found suitable join index: BK
Join index is unique
Deciding on better table for resolving relation between A and B
Estimating participating keys ...
A has 1 filters
~
Applying join filter range for A
No suitable index found
~
A has 6 estimated keys
B has 0 filters
B has 30 estimated keys
Picked A as better table
Binary hash join execution failed or was deemed sub-optimal
Hash join deemed unsuitable
Considering merge join
Preparing for possible merge join
Outer filter expression:  A.ID > 2
Simple outer join between A and B
A - Rows in table:6
B - Rows in table:30
Join attributes:
 K and K
Preparing A
Filters:
 A.ID > 2
Table has no join index - building indirection table
~
Applying join filter range for A
No suitable index found
~
Rows copied:4
Preparing B
No filters
Looking for existing join index
  possible candidate key:BK
 ( K [nulls at topno expl. locale])
Found suitable join index: BK
Join index is unique
Table has a join index
~
Merge join
~
Prep-time:#
Records read:6
Elapsed:#
Records written:4
~
Expanded to :\rSELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2
Processing row build on behalf of
  SELECT A.ID, B.W FROM (  A LEFT OUTER JOIN B ON A.K = B.K) WHERE A.ID > 2
~
Participating tables:
#INTERNAL_#, 
#INTERNAL_# - Rows in table:4
~
Analyzing relation  A.ID > 2;
~
Scanning for indexed relations
Indices
-------
~
Table: #INTERNAL_#
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
=======
------------------------------------------------------------
Relation term 1 of 1 :  A.ID > 2
Looking for relations with exactly one possible index solution
Looking for relations on #INTERNAL_#
 A.ID > 2 is a relation to #INTERNAL_#
Arg expression: 2
Checking dependencies on deeper tables for : 2
No deeper dependency found on  2
Relation found: A.ID > 2
Column:ID
Is same case?:1
Operator:>
Argument expression: 2
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
#INTERNAL_# number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  #INTERNAL_#
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  #INTERNAL_#
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  #INTERNAL_#
  No relation found
~
Using access path:
~
  Table:#INTERNAL_# (Estimated records: 4)
  no relation
~
------------------------------------------------------------
Was not optimized
Records tested as they are read
Records read a leaf at a time
Rows written: 4
Elapsed in rowbuilder:#
~
Rows read:4 Affected:0
Elapsed time (ms):#)log";

// A NATURAL join refused by both joins goes to the standard join.
const char* const NaturalJoinPlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT A.ID, B.W FROM (  A NATURAL LEFT OUTER JOIN B) WHERE A.ID > 2;
Processing row build on behalf of
    A NATURAL LEFT OUTER JOIN B
~
Participating tables:
A, B, 
Hash join deemed unsuitable
Merge join deemed unsuitable
Using standard join
~
Analyzing relation  A.K = B.K;
~
Using access path:
~
  Table:A (Estimated records: 6)
  no relation
~
    Table:B (Estimated records: 30)
    Index name:BK
    Primary relation:K =  A.K
~
------------------------------------------------------------
Rows written: 4
Elapsed in rowbuilder:#
~
Processing row build on behalf of
  SELECT A.ID, B.W FROM (  A NATURAL LEFT OUTER JOIN B) WHERE A.ID > 2
~
Participating tables:
#INTERNAL_#, 
~
Analyzing relation  A.ID > 2;
~
Using access path:
~
  Table:#INTERNAL_# (Estimated records: 4)
  no relation
~
------------------------------------------------------------
Rows written: 4
Elapsed in rowbuilder:#
~
Rows read:4 Affected:0
Elapsed time (ms):#)log";

// A column sub-query logs its first build only.
const char* const SubQueryPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;
Simplification Loop 1
New form:SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;

Simplification Loop 2
New form:SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;

Simplification Loop 3
New form:SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;



Simplifying: SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;
  no change

==============================================================
Executing SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C;
Expanded to :\rSELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C
Expanded to :\rSELECT COUNT(*) FROM P WHERE P.QTY > C.ID
Processing row build on behalf of
  SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C
~
Participating tables:
C, 
C - Rows in table:3
Was not optimized
Processing row build on behalf of
  SELECT COUNT(*) FROM P WHERE P.QTY > C.ID
~
Participating tables:
P, 
P - Rows in table:6
~
Analyzing relation  P.QTY > C.ID;
~
Scanning for indexed relations
Indices
-------
~
Table: P
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (PO), Allow Dups, Unfiltered, segments:1
    seg#:0, OID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  P.QTY > C.ID
Looking for relations with exactly one possible index solution
Looking for relations on P
 P.QTY > C.ID is a relation to P
Arg expression: C.ID
Checking dependencies on deeper tables for : C.ID
No deeper dependency found on  C.ID
Relation found: P.QTY > C.ID
Column:QTY
Is same case?:1
Operator:>
Argument expression: C.ID
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  P
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  P
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  P
  No relation found
~
Using access path:
~
  Table:P (Estimated records: 6)
  no relation
~
------------------------------------------------------------
Was not optimized
Rows written: 5
Elapsed in rowbuilder:#
~
Rowset used as column sub-query - only this first pass is logged
~
Records read a leaf at a time
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:3 Affected:0
Elapsed time (ms):#)log";

// An unplanned scan looks for the index of the requested order: each
// index with its key fields, the match.
const char* const OrderIndexPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST;
Simplification Loop 1
New form:SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST;

Simplification Loop 2
New form:SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST;



Simplifying: SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST;
  no change

==============================================================
Executing SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST;
Expanded to :\rSELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST
Processing row build on behalf of
  SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY  ID ASC NULLS FIRST
~
Participating tables:
C, 
C - Rows in table:3
~
Analyzing relation  GRP > 0;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  GRP > 0
Looking for relations with exactly one possible index solution
Looking for relations on C
 GRP > 0 is a relation to C
Arg expression: 0
Checking dependencies on deeper tables for : 0
No deeper dependency found on  0
Relation found: GRP > 0
Column:GRP
Is same case?:1
Operator:>
Argument expression: 0
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
C number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  C
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  C
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  C
  No relation found
~
Using access path:
~
  Table:C (Estimated records: 3)
  no relation
~
------------------------------------------------------------
Was not optimized
Looking for index that matches requested output order
Index 0 name:Sequential Access Index Dups?:0 Segments:0
()
Index 1 name:CPK Dups?:1 Segments:1
(seg#:0 column#:0: ID  nulls at top)
Index 2 name:CIG Dups?:2 Segments:2
(seg#:0 column#:0: ID  nulls at topseg#:1 column#:1: GRP  nulls at top)
Match! :1: CPK
Records tested as they are read
Records read a leaf at a time
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:3 Affected:0
Elapsed time (ms):#)log";

// A planned range on the index of the requested order, read backwards.
const char* const ReversedOrderPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST;
Simplification Loop 1
New form:SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST;



Simplifying: SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST;
  no change

==============================================================
Executing SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST;
Expanded to :\rSELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST
Processing row build on behalf of
  SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST
~
Participating tables:
C, 
C - Rows in table:3
~
Analyzing relation  ID > 1;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  ID > 1
Looking for relations with exactly one possible index solution
Looking for relations on C
 ID > 1 is a relation to C
Arg expression: 1
Checking dependencies on deeper tables for : 1
No deeper dependency found on  1
Relation found: ID > 1
Column:ID
Is same case?:1
Operator:>
Argument expression: 1
Looking for indexes on that column
2 found
Index#0: Dups?:1 Segments:1
(ID )
Index#1: Dups?:2 Segments:2
(ID GRP )
Initial key relation
Comparing key relations
---------------
  Conditional factor: ID > 1
  Index name:CIG
  Columns in the key:2
  Columns in the relation:1
  Primary relation:ID >  1
===============
---------------
  Conditional factor: ID > 1
  Index name:CPK
  Columns in the key:1
  Columns in the relation:1
  Primary relation:ID >  1
===============
old is unique relation key
--------------------------------
Comparing key relations (if any)
C number of relations:1
~
Ordered list so far(inner to outer): TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 1 Operator:>)
  Index name:CPK
~
Ordered list (inner to outer) after single-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 1 Operator:>)
  Index name:CPK
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: 1 Operator:>)
  Index name:CPK
~
Using access path:
~
  Table:C (Estimated records: 3)
  Index name:CPK
  Primary relation:ID >  1
~
------------------------------------------------------------
Was optimized
Output will already be sorted correctly, but reversed
Output already sorted correctly
Rows written: 2
Elapsed in rowbuilder:#
~
Rows read:2 Affected:0
Elapsed time (ms):#)log";

const char* const ReversedOrderPlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST;
Processing row build on behalf of
  SELECT NAME FROM C WHERE ID > 1 ORDER BY  ID DESC NULLS LAST
~
Participating tables:
C, 
~
Analyzing relation  ID > 1;
~
Using access path:
~
  Table:C (Estimated records: 3)
  Index name:CPK
  Primary relation:ID >  1
~
------------------------------------------------------------
Rows written: 2
Elapsed in rowbuilder:#
~
Rows read:2 Affected:0
Elapsed time (ms):#)log";

// Three tables that no key reaches: the search for join indices adds two
// to O (no single column is suggested alone) and the build is planned
// again over them.
const char* const AutoIndexPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;
Simplification Loop 1
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;

Simplification Loop 2
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;

Simplification Loop 3
New form:SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;



Simplifying: SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;
  no change

==============================================================
Executing SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT;
Expanded to :\rSELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT
Processing row build on behalf of
  SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT
~
Participating tables:
C, O, P, 
C - Rows in table:3
O - Rows in table:5
P - Rows in table:6
~
Analyzing relation  C.GRP = O.CID AND P.QTY = O.AMT;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
~
Table: O
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (OA), Allow Dups, Unfiltered, segments:1
    seg#:0, AMT, descending, case-sensitive, nulls at top
~
Table: P
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (PO), Allow Dups, Unfiltered, segments:1
    seg#:0, OID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  C.GRP = O.CID AND P.QTY = O.AMT
Looking for relations with exactly one possible index solution
Looking for relations on C
 C.GRP = O.CID is a relation to C
Arg expression: O.CID
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
C number of relations:0
no previous relation
Looking for relations on O
 C.GRP = O.CID is a relation to O
Arg expression: C.GRP
Can't use this yet - it depends on a table not placed
 P.QTY = O.AMT is a relation to O
Arg expression: P.QTY
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
O number of relations:0
no previous relation
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between O and C
Estimating participating keys ...
O has 0 filters
O has 5 estimated keys
C has 0 filters
C has 3 estimated keys
Picked C as better table
Deciding on better table for resolving relation between P and C
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
C has 0 filters
C has 3 estimated keys
Picked C as better table
~
Ordered list so far(inner to outer): TRUE
  C
  No relation found
Looking for relations on O
 C.GRP = O.CID is a relation to O
Arg expression: C.GRP
Checking dependencies on deeper tables for : C.GRP
Deeper dependency found: C.GRP : C Position:0 Location of dependency in ordered list:0
Relation found: C.GRP = O.CID
Column:CID
Is same case?:1
Operator:=
Argument expression: C.GRP
Looking for indexes on that column
0 found
none found
 P.QTY = O.AMT is a relation to O
Arg expression: P.QTY
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
O number of relations:0
no previous relation
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between P and O
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
O has 0 filters
O has 5 estimated keys
Picked O as better table
~
Ordered list so far(inner to outer): TRUE
  O
  No relation found
  C
  No relation found
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Checking dependencies on deeper tables for : O.AMT
Deeper dependency found: O.AMT : O Position:1 Location of dependency in ordered list:0
Relation found: P.QTY = O.AMT
Column:QTY
Is same case?:1
Operator:=
Argument expression: O.AMT
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  P
  No relation found
  O
  No relation found
  C
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  P
  No relation found
  O
  No relation found
  C
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  P
  No relation found
  O
  No relation found
  C
  No relation found
~
Using access path:
~
  Table:C (Estimated records: 3)
  no relation
~
    Table:O (Estimated records: 5)
    no relation
~
      Table:P (Estimated records: 6)
      no relation
~
------------------------------------------------------------
~
Looking for possible index additions
Table:C
Term 0 :  C.GRP = O.CID AND P.QTY = O.AMT
Factor:0 :  C.GRP = O.CID
Relation:
Column name, operator, arg expression, same case
GRP, =,  O.CID, 1
Factor:1 :  P.QTY = O.AMT
Suggested key:
0:GRP
Table:O
Term 0 :  C.GRP = O.CID AND P.QTY = O.AMT
Factor:0 :  C.GRP = O.CID
Relation:
Column name, operator, arg expression, same case
CID, =,  C.GRP, 1
Factor:1 :  P.QTY = O.AMT
Relation:
Column name, operator, arg expression, same case
AMT, =,  P.QTY, 1
Suggested key:
0:AMT
1:CID
 Adding index to table O (AMT, CID)
 elapsed:#
 Adding index to table O (CID, AMT)
 elapsed:#
Table:P
Term 0 :  C.GRP = O.CID AND P.QTY = O.AMT
Factor:0 :  C.GRP = O.CID
Factor:1 :  P.QTY = O.AMT
Relation:
Column name, operator, arg expression, same case
QTY, =,  O.AMT, 1
Suggested key:
0:QTY
~
Analyzing relation  C.GRP = O.CID AND P.QTY = O.AMT;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
~
Table: O
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (OA), Allow Dups, Unfiltered, segments:1
    seg#:0, AMT, descending, case-sensitive, nulls at top
  ix#:2 ($AUTO_JOIN_INDEX#1), Allow Dups, Unfiltered, segments:2
    seg#:0, AMT, ascending, case-sensitive, nulls at top
    seg#:1, CID, ascending, case-sensitive, nulls at top
  ix#:3 ($AUTO_JOIN_INDEX#2), Allow Dups, Unfiltered, segments:2
    seg#:0, CID, ascending, case-sensitive, nulls at top
    seg#:1, AMT, ascending, case-sensitive, nulls at top
~
Table: P
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (PO), Allow Dups, Unfiltered, segments:1
    seg#:0, OID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  C.GRP = O.CID AND P.QTY = O.AMT
Looking for relations with exactly one possible index solution
Looking for relations on C
 C.GRP = O.CID is a relation to C
Arg expression: O.CID
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
C number of relations:0
no previous relation
Looking for relations on O
 C.GRP = O.CID is a relation to O
Arg expression: C.GRP
Can't use this yet - it depends on a table not placed
 P.QTY = O.AMT is a relation to O
Arg expression: P.QTY
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
O number of relations:0
no previous relation
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between O and C
Estimating participating keys ...
O has 0 filters
O has 5 estimated keys
C has 0 filters
C has 3 estimated keys
Picked C as better table
Deciding on better table for resolving relation between P and C
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
C has 0 filters
C has 3 estimated keys
Picked C as better table
~
Ordered list so far(inner to outer): TRUE
  C
  No relation found
Looking for relations on O
 C.GRP = O.CID is a relation to O
Arg expression: C.GRP
Checking dependencies on deeper tables for : C.GRP
Deeper dependency found: C.GRP : C Position:0 Location of dependency in ordered list:0
Relation found: C.GRP = O.CID
Column:CID
Is same case?:1
Operator:=
Argument expression: C.GRP
Looking for indexes on that column
1 found
Index#0: Dups?:2 Segments:2
(CID AMT )
Initial key relation
 P.QTY = O.AMT is a relation to O
Arg expression: P.QTY
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
O number of relations:1
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between P and O
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
O has 0 filters
O has 5 estimated keys
Picked O as better table
~
Ordered list so far(inner to outer): TRUE
  O
  Number of columns in relation: 1
  ( Column name:CID Primary argument expression: C.GRP Operator:=)
  Index name:$AUTO_JOIN_INDEX#2
  C
  No relation found
Looking for relations on P
 P.QTY = O.AMT is a relation to P
Arg expression: O.AMT
Checking dependencies on deeper tables for : O.AMT
Deeper dependency found: O.AMT : O Position:1 Location of dependency in ordered list:0
Relation found: P.QTY = O.AMT
Column:QTY
Is same case?:1
Operator:=
Argument expression: O.AMT
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  P
  No relation found
  O
  Number of columns in relation: 1
  ( Column name:CID Primary argument expression: C.GRP Operator:=)
  Index name:$AUTO_JOIN_INDEX#2
  C
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  P
  No relation found
  O
  Number of columns in relation: 1
  ( Column name:CID Primary argument expression: C.GRP Operator:=)
  Index name:$AUTO_JOIN_INDEX#2
  C
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  P
  No relation found
  O
  Number of columns in relation: 1
  ( Column name:CID Primary argument expression: C.GRP Operator:=)
  Index name:$AUTO_JOIN_INDEX#2
  C
  No relation found
~
Using access path:
~
  Table:C (Estimated records: 3)
  no relation
~
    Table:O (Estimated records: 5)
    Index name:$AUTO_JOIN_INDEX#2
    Primary relation:CID =  C.GRP
~
      Table:P (Estimated records: 6)
      no relation
~
------------------------------------------------------------
 Dropping unused index $AUTO_JOIN_INDEX#1 of O
Was optimized
Rows written: 1
Elapsed in rowbuilder:#
~
Rows read:31 Affected:0
Elapsed time (ms):#)log";

TEST_F(SqlOptimiserLog, JoinMethodsSubQueriesAndOrdersWriteTheirWholeLog) {
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE B (K INTEGER, W INTEGER)");
  Exec("INSERT INTO A VALUES (1, 2), (2, 4), (3, 4), (4, 7), (5, NULL), (6, 12)");
  std::string b;
  for (int i = 1; i <= 30; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(10 * i) + ")";
  Exec("INSERT INTO B VALUES " + b);
  Exec("CREATE UNIQUE INDEX BK ON B (K)");
  const char* join = "SELECT A.ID, B.W FROM A LEFT JOIN B ON A.K = B.K WHERE A.ID > 2";
  {
    SCOPED_TRACE("merge join, verbose");
    ExpectLines(Log(std::string("#L+ #V+ ") + join, {"5,-", "3,40", "4,70", "6,120"}), Split(MergeJoinPlan));
  }
  {
    SCOPED_TRACE("natural join");
    ExpectLines(Log("#L+ SELECT A.ID, B.W FROM A NATURAL LEFT JOIN B WHERE A.ID > 2", {"3,40", "4,70", "5,-", "6,120"}),
                Split(NaturalJoinPlanBrief));
  }
  {
    SCOPED_TRACE("column sub-query, verbose");
    ExpectLines(Log("#L+ #V+ SELECT C.NAME, (SELECT COUNT(*) FROM P WHERE P.QTY > C.ID) FROM C",
                    {"ann,5", "bob,4", "cy,3"}),
                Split(SubQueryPlan));
  }
  {
    SCOPED_TRACE("order index, verbose");
    ExpectLines(Log("#L+ #V+ SELECT ID, NAME FROM C WHERE GRP > 0 ORDER BY ID", {"1,ann", "2,bob", "3,cy"}),
                Split(OrderIndexPlan));
  }
  const char* reversed = "SELECT NAME FROM C WHERE ID > 1 ORDER BY ID DESC NULLS LAST";
  {
    SCOPED_TRACE("reversed order, verbose");
    ExpectLines(Log(std::string("#L+ #V+ ") + reversed, {"cy", "bob"}), Split(ReversedOrderPlan));
  }
  {
    SCOPED_TRACE("reversed order");
    ExpectLines(Log(std::string("#L+ ") + reversed, {"cy", "bob"}), Split(ReversedOrderPlanBrief));
  }
  {
    SCOPED_TRACE("join indices added, verbose");
    ExpectLines(Log("#L+ #V+ SELECT C.NAME, O.AMT, P.QTY FROM C, O, P WHERE C.GRP = O.CID AND P.QTY = O.AMT",
                    {"ann,5,5"}),
                Split(AutoIndexPlan));
  }
}

// Two tables neither of which a key reaches yet, of estimates within a
// factor of ten, B with a unique key on the join column: the placement
// compares them and B goes inside, reached through its unique key, A
// drives ("2 is better, unique relation key"); the hash join stands aside
// for the index nested loop (B holds a join index and more than four times
// A's rows).
const char* const UniqueKeyPlacementPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID;
Simplification Loop 1
New form:SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID;

Simplification Loop 2
New form:SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID;



Simplifying: SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID;
  no change

==============================================================
Executing SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID;
Expanded to :\rSELECT A.ID, B.W FROM A, B WHERE A.K = B.ID
Processing row build on behalf of
  SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID
~
Participating tables:
A, B, 
A - Rows in table:50
B - Rows in table:210
Considering hash join
Outer filter expression:  A.K = B.ID
Simple join between A and B
A - Rows in table:50
B - Rows in table:210
Join attributes:
 K and ID
~
Looking for existing join index
  possible candidate key:AK
 ( K [nulls at topno expl. locale])
Found suitable join index: AK
Looking for existing join index
  possible candidate key:BID
 ( ID [nulls at topno expl. locale])
Found suitable join index: BID
Join index is unique
Deciding on better table for resolving relation between A and B
Estimating participating keys ...
A has 0 filters
A has 50 estimated keys
B has 0 filters
B has 210 estimated keys
Picked A as better table
Binary hash join execution failed or was deemed sub-optimal
Hash join deemed unsuitable
Merge join deemed unsuitable
Using standard join
~
Analyzing relation  A.K = B.ID;
~
Scanning for indexed relations
Indices
-------
~
Table: A
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (AK), Allow Dups, Unfiltered, segments:1
    seg#:0, K, ascending, case-sensitive, nulls at top
~
Table: B
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (BID), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  A.K = B.ID
Looking for relations with exactly one possible index solution
Looking for relations on A
 A.K = B.ID is a relation to A
Arg expression: B.ID
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
A number of relations:0
no previous relation
Looking for relations on B
 A.K = B.ID is a relation to B
Arg expression: A.K
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
B number of relations:0
no previous relation
Deciding on better table for resolving relation between B and A
Estimating participating keys ...
B has 0 filters
B has 210 estimated keys
A has 0 filters
A has 50 estimated keys
2 is better, unique relation key
Picked A as better table
~
Ordered list so far(inner to outer): TRUE
  A
  No relation found
Looking for relations on B
 A.K = B.ID is a relation to B
Arg expression: A.K
Checking dependencies on deeper tables for : A.K
Deeper dependency found: A.K : A Position:0 Location of dependency in ordered list:0
Relation found: A.K = B.ID
Column:ID
Is same case?:1
Operator:=
Argument expression: A.K
Looking for indexes on that column
1 found
Index#0: Dups?:1 Segments:1
(ID )
Initial key relation
--------------------------------
Comparing key relations (if any)
B number of relations:1
~
Ordered list so far(inner to outer): TRUE
  B
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: A.K Operator:=)
  Index name:BID
  A
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  B
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: A.K Operator:=)
  Index name:BID
  A
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  B
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: A.K Operator:=)
  Index name:BID
  A
  No relation found
~
Using access path:
~
  Table:A (Estimated records: 50)
  no relation
~
    Table:B (Estimated records: 210)
    Index name:BID
    Primary relation:ID =  A.K
~
------------------------------------------------------------
Not fully optimized
~
Looking for possible index additions
Table:A
Term 0 :  A.K = B.ID
Factor:0 :  A.K = B.ID
Relation:
Column name, operator, arg expression, same case
K, =,  B.ID, 1
Suggested key:
0:K
Was optimized
Rows written: 4
Elapsed in rowbuilder:#
~
Rows read:54 Affected:0
Elapsed time (ms):#)log";

// No index leads with both requested fields: the one that leads with the
// most of them is named.
const char* const OrderCandidatePlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT ID, GRP, NAME FROM C ORDER BY  ID ASC NULLS FIRST,  NAME ASC NULLS FIRST;
Processing row build on behalf of
  SELECT ID, GRP, NAME FROM C ORDER BY  ID ASC NULLS FIRST,  NAME ASC NULLS FIRST
~
Participating tables:
C, 
Looking for index that matches requested output order
No match. Best candidate:CIG
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:3 Affected:0
Elapsed time (ms):#)log";

// The hash join's memory breakdown when the memory available (and the
// floor) lies below what it needs: it fails, and the merge join steps in.
const char* const LowMemoryHashJoinPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
Simplification Loop 1
New form:SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;

Simplification Loop 2
New form:SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;



Simplifying: SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
  no change

==============================================================
Executing SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY;
Expanded to :\rSELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY
Processing row build on behalf of
  SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY
~
Participating tables:
C, P, 
C - Rows in table:3
P - Rows in table:6
Considering hash join
Outer filter expression:  C.ID = P.QTY
Simple join between C and P
C - Rows in table:3
P - Rows in table:6
Join attributes:
 ID and QTY
~
Looking for existing join index
  possible candidate key:CPK
 ( ID [nulls at topno expl. locale])
Found suitable join index: CPK
Join index is unique
Looking for existing join index
  possible candidate key:PO
 ( OID [nulls at topno expl. locale])
No suitable index found
Deciding on better table for resolving relation between C and P
Estimating participating keys ...
C has 0 filters
C has 3 estimated keys
P has 0 filters
P has 6 estimated keys
Picked C as better table
~
Hash join
Driving table:C
Calculating if enough memory is available for hash join
  Hash table memory requirement:8,168
  Hash table pool memory requirement:72
  Key entry pool memory requirement:684
  Duplicate entry pool memory requirement:108
  ----------------------
  Total memory requirement:9,032
  Available scratch memory:#
Always allow Hash joins with less than 64 megs ram use
Not enough memory is available to perform hash join
Hash join failed - most likely due to a low-memory condition
Binary hash join execution failed or was deemed sub-optimal
Hash join deemed unsuitable
Merge join deemed unsuitable
Using standard join
~
Analyzing relation  C.ID = P.QTY;
~
Scanning for indexed relations
Indices
-------
~
Table: C
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (CPK), Unique (ignore nulls), Unfiltered, segments:1
    seg#:0, ID, ascending, case-sensitive, nulls at top
  ix#:2 (CIG), Allow Dups, Unfiltered, segments:2
    seg#:0, ID, ascending, case-sensitive, nulls at top
    seg#:1, GRP, ascending, case-sensitive, nulls at top
~
Table: P
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (PO), Allow Dups, Unfiltered, segments:1
    seg#:0, OID, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  C.ID = P.QTY
Looking for relations with exactly one possible index solution
Looking for relations on C
 C.ID = P.QTY is a relation to C
Arg expression: P.QTY
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
C number of relations:0
no previous relation
Looking for relations on P
 C.ID = P.QTY is a relation to P
Arg expression: C.ID
Can't use this yet - it depends on a table not placed
--------------------------------
Comparing key relations (if any)
P number of relations:0
no previous relation
Deciding on better table for resolving relation between P and C
Estimating participating keys ...
P has 0 filters
P has 6 estimated keys
C has 0 filters
C has 3 estimated keys
Picked P as better table
~
Ordered list so far(inner to outer): TRUE
  P
  No relation found
Looking for relations on C
 C.ID = P.QTY is a relation to C
Arg expression: P.QTY
Checking dependencies on deeper tables for : P.QTY
Deeper dependency found: P.QTY : P Position:1 Location of dependency in ordered list:0
Relation found: C.ID = P.QTY
Column:ID
Is same case?:1
Operator:=
Argument expression: P.QTY
Looking for indexes on that column
2 found
Index#0: Dups?:1 Segments:1
(ID )
Index#1: Dups?:2 Segments:2
(ID GRP )
Initial key relation
Comparing key relations
---------------
  Conditional factor: C.ID = P.QTY
  Index name:CIG
  Columns in the key:2
  Columns in the relation:1
  Primary relation:ID =  P.QTY
===============
---------------
  Conditional factor: C.ID = P.QTY
  Index name:CPK
  Columns in the key:1
  Columns in the relation:1
  Primary relation:ID =  P.QTY
===============
old is unique relation key
--------------------------------
Comparing key relations (if any)
C number of relations:1
~
Ordered list so far(inner to outer): TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: P.QTY Operator:=)
  Index name:CPK
  P
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: P.QTY Operator:=)
  Index name:CPK
  P
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  C
  Number of columns in relation: 1
  ( Column name:ID Primary argument expression: P.QTY Operator:=)
  Index name:CPK
  P
  No relation found
~
Using access path:
~
  Table:P (Estimated records: 6)
  no relation
~
    Table:C (Estimated records: 3)
    Index name:CPK
    Primary relation:ID =  P.QTY
~
------------------------------------------------------------
Not fully optimized
~
Looking for possible index additions
Table:P
Term 0 :  C.ID = P.QTY
Factor:0 :  C.ID = P.QTY
Relation:
Column name, operator, arg expression, same case
QTY, =,  C.ID, 1
Suggested key:
0:QTY
Was optimized
Rows written: 3
Elapsed in rowbuilder:#
~
Rows read:9 Affected:0
Elapsed time (ms):#)log";

// DISTINCT over a derived table: no index of the temporary result leads
// with its columns, one is made for the walk.
const char* const TempDistinctIndexPlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X;
Simplification Loop 1
New form:SELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X;

Simplification Loop 2
New form:SELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X;



Simplifying: SELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X;
  no change

==============================================================
Executing SELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X;
Expanded to :\rSELECT A FROM T WHERE B > 1
Processing row build on behalf of
  SELECT A FROM T WHERE B > 1
~
Participating tables:
T, 
T - Rows in table:7
~
Analyzing relation  B > 1;
~
Scanning for indexed relations
Indices
-------
~
Table: T
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
=======
------------------------------------------------------------
Relation term 1 of 1 :  B > 1
Looking for relations with exactly one possible index solution
Looking for relations on T
 B > 1 is a relation to T
Arg expression: 1
Checking dependencies on deeper tables for : 1
No deeper dependency found on  1
Relation found: B > 1
Column:B
Is same case?:1
Operator:>
Argument expression: 1
Looking for indexes on that column
0 found
none found
--------------------------------
Comparing key relations (if any)
T number of relations:0
no previous relation
~
Ordered list so far(inner to outer): TRUE
  T
  No relation found
~
Ordered list (inner to outer) after single-solution relations: TRUE
  T
  No relation found
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  T
  No relation found
~
Using access path:
~
  Table:T (Estimated records: 7)
  no relation
~
------------------------------------------------------------
Was not optimized
Records tested as they are read
Records read a leaf at a time
Rows written: 6
Elapsed in rowbuilder:#
~
Rowset used as column sub-query - only this first pass is logged
~
Expanded to :\rSELECT DISTINCT A FROM ((SELECT A FROM T WHERE B > 1)) AS X
*** Distinct query
Looking for index to iterate grouping
No current index found
Table is temp result - creating index for grouping!
Using index "tempdistinctindex" to iterate.
Rows read:6 Affected:0
Elapsed time (ms):#)log";

// DISTINCT walked backwards for an ORDER BY of its key descending with
// NULLs last: no sort after the walk.
const char* const ReversedKeyWalkPlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT DISTINCT A FROM T ORDER BY  A DESC NULLS LAST;
Using index "TA" to iterate.
Rows read:7 Affected:0
Elapsed time (ms):#)log";

TEST_F(SqlOptimiserLog, PlacementOrderCandidatesMemoryAndKeyWalksWriteTheirWholeLog) {
  Exec("CREATE TABLE A (ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE B (ID INTEGER, W INTEGER)");
  std::string a, b;
  for (int i = 1; i <= 50; ++i) a += (a.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i * 50) + ")";
  for (int i = 1; i <= 210; ++i) b += (b.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 4) + ")";
  Exec("INSERT INTO A VALUES " + a);
  Exec("INSERT INTO B VALUES " + b);
  Exec("CREATE INDEX AK ON A (K)");
  Exec("CREATE UNIQUE INDEX BID ON B (ID)");
  {
    SCOPED_TRACE("placement by a unique key, verbose");
    ExpectLines(Log("#L+ #V+ SELECT A.ID, B.W FROM A, B WHERE A.K = B.ID", {"1,2", "2,0", "3,2", "4,0"}),
                Split(UniqueKeyPlacementPlan));
  }
  {
    SCOPED_TRACE("order index candidate");
    ExpectLines(Log("#L+ SELECT ID, GRP, NAME FROM C ORDER BY ID, NAME", {"1,1,ann", "2,2,bob", "3,2,cy"}),
                Split(OrderCandidatePlanBrief));
  }
  {
    SCOPED_TRACE("hash join short of memory, verbose");
    THashJoinSettingsKept restore;
    vxSqlHashJoinHeadroom = 1000;
    vxSqlHashJoinFloor = 2000;
    ExpectLines(Log("#L+ #V+ SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY", {"ann,1", "bob,2", "cy,3"}),
                Split(LowMemoryHashJoinPlan));
  }
  {
    // The memory suffices, but the pools give fewer entries than the
    // build reads: the same log but for the memory check's outcome and
    // the probe side's join range search before the build.
    SCOPED_TRACE("hash join outgrowing its pools, verbose");
    THashJoinSettingsKept restore;
    vxSqlHashJoinHeadroom = int64_t{1} << 30;
    vxSqlHashJoinPoolEntries = 1;
    std::string plan = LowMemoryHashJoinPlan;
    const std::string shortOf =
        "Always allow Hash joins with less than 64 megs ram use\n"
        "Not enough memory is available to perform hash join\n";
    const size_t at = plan.find(shortOf);
    ASSERT_NE(at, std::string::npos);
    plan.replace(at, shortOf.size(),
                 "Enough memory is available to perform hash join\n"
                 "~\n"
                 "Looking for join range index on P\n"
                 "  possible candidate key:PO\n"
                 " ( OID [nulls at top, no expl. locale])\n"
                 "No suitable join range index found\n");
    ExpectLines(Log("#L+ #V+ SELECT C.NAME, P.QTY FROM C, P WHERE C.ID = P.QTY", {"ann,1", "bob,2", "cy,3"}),
                Split(plan.c_str()));
  }
  Exec("CREATE TABLE T (A INTEGER, B INTEGER)");
  Exec("INSERT INTO T VALUES (1, 2), (1, 3), (NULL, 4), (4, 1), (2, 2), (NULL, 5), (4, 6)");
  {
    SCOPED_TRACE("DISTINCT over a derived table, verbose");
    ExpectLines(Log("#L+ #V+ SELECT DISTINCT A FROM (SELECT A FROM T WHERE B > 1) X", {"-", "1", "2", "4"}),
                Split(TempDistinctIndexPlan));
  }
  Exec("CREATE INDEX TA ON T (A)");
  {
    SCOPED_TRACE("reversed key walk");
    ExpectLines(Log("#L+ SELECT DISTINCT A FROM T ORDER BY A DESC NULLS LAST", {"4", "2", "1", "-"}),
                Split(ReversedKeyWalkPlanBrief));
  }
}

// GROUP BY of one table with an index on the grouping column: the builder
// is asked for the grouping order, the index delivers it, and the groups
// are built as the rows come.
const char* const GroupOrderPlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT K, SUM( ALL V) FROM G GROUP BY K;
Grouped query
Processing row build on behalf of
  SELECT K, SUM( ALL V) FROM G GROUP BY K
~
Participating tables:
G, 
Looking for index that matches requested output order
Match! :1: GK
Rows written: 6
Elapsed in rowbuilder:#
~
Groups written:4
Elapsed (grouping):#
Rows read:6 Affected:0
Elapsed time (ms):#)log";

// The same through the key range of a WHERE on the grouping column: the
// planned access path's index delivers the order.
const char* const GroupRangePlan = R"log(Engine version: #
Verbose=ON


Simplifying: SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K;
Simplification Loop 1
New form:SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K;

Simplification Loop 2
New form:SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K;



Simplifying: SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K;
  no change

==============================================================
Executing SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K;
Expanded to :\rSELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K
Grouped query
Building sorted intermediate result
Processing row build on behalf of
  SELECT K, SUM( ALL V) FROM G WHERE K > 1 GROUP BY K
~
Participating tables:
G, 
G - Rows in table:6
~
Analyzing relation  K > 1;
~
Scanning for indexed relations
Indices
-------
~
Table: G
  Indices:
  ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
    no segments
  ix#:1 (GK), Allow Dups, Unfiltered, segments:1
    seg#:0, K, ascending, case-sensitive, nulls at top
=======
------------------------------------------------------------
Relation term 1 of 1 :  K > 1
Looking for relations with exactly one possible index solution
Looking for relations on G
 K > 1 is a relation to G
Arg expression: 1
Checking dependencies on deeper tables for : 1
No deeper dependency found on  1
Relation found: K > 1
Column:K
Is same case?:1
Operator:>
Argument expression: 1
Looking for indexes on that column
1 found
Index#0: Dups?:2 Segments:1
(K )
Initial key relation
--------------------------------
Comparing key relations (if any)
G number of relations:1
~
Ordered list so far(inner to outer): TRUE
  G
  Number of columns in relation: 1
  ( Column name:K Primary argument expression: 1 Operator:>)
  Index name:GK
~
Ordered list (inner to outer) after single-solution relations: TRUE
  G
  Number of columns in relation: 1
  ( Column name:K Primary argument expression: 1 Operator:>)
  Index name:GK
Looking for relations with more than one possible index solution
~
Ordered list (inner to outer) after multiple-solution relations: TRUE
  G
  Number of columns in relation: 1
  ( Column name:K Primary argument expression: 1 Operator:>)
  Index name:GK
~
Using access path:
~
  Table:G (Estimated records: 6)
  Index name:GK
  Primary relation:K >  1
~
------------------------------------------------------------
Was optimized
Output will already be sorted correctly
Groups built as the rows come, in group order
Output already sorted correctly
Rows written: 3
Elapsed in rowbuilder:#
~
Elapsed (intermediate result):#
Grouping result
Groups written:2
Elapsed (grouping):#
Rows read:3 Affected:0
Elapsed time (ms):#)log";

// Grouped by a column no index leads with: the builder is asked, finds no
// index, and the rows go through the intermediate.
const char* const GroupNoOrderPlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT V, COUNT(*), SUM( ALL K) FROM G GROUP BY V;
Grouped query
Processing row build on behalf of
  SELECT V, COUNT(*), SUM( ALL K) FROM G GROUP BY V
~
Participating tables:
G, 
Looking for index that matches requested output order
No match. Best candidate:
Rows written: 6
Elapsed in rowbuilder:#
~
Groups written:6
Elapsed (grouping):#
Rows read:6 Affected:0
Elapsed time (ms):#)log";

// An aggregate-only query with a literal beside its aggregate: its rows go
// into the aggregate intermediate.
const char* const AggregateIntermediatePlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT COUNT(*), 1 FROM G;
Processing row build on behalf of
  SELECT COUNT(*), 1 FROM G
~
Participating tables:
G, 
Rows written: 6
Elapsed in rowbuilder:#
~
Rows read:6 Affected:0
Elapsed time (ms):#)log";

// MAX of one column in an expression: the column's order read backwards,
// ended by the first value.
const char* const AggregateIntermediateExtremePlanBrief = R"log(Engine version: #
==============================================================
Executing SELECT MAX( ALL K) +  1 FROM G;
Processing row build on behalf of
  SELECT MAX( ALL K) +  1 FROM G
~
Participating tables:
G, 
Looking for index that matches requested output order
Reverse match! :GK
Rows read from the keys of index GK
Rows written: 1
Elapsed in rowbuilder:#
~
Rows read:1 Affected:0
Elapsed time (ms):#)log";

TEST_F(SqlOptimiserLog, GroupedAndAggregateQueriesWriteTheirWholeLog) {
  Exec("CREATE TABLE G (ID INTEGER, K INTEGER, V INTEGER)");
  Exec("INSERT INTO G VALUES (1, 2, 5), (2, 1, 7), (3, 2, 1), (4, NULL, 3), (5, 1, 2), (6, 3, 4)");
  Exec("CREATE INDEX GK ON G (K)");
  {
    SCOPED_TRACE("grouping order through the index");
    ExpectLines(Log("#L+ SELECT K, SUM(V) FROM G GROUP BY K", {"-,3", "1,9", "2,6", "3,4"}),
                Split(GroupOrderPlanBrief));
  }
  {
    SCOPED_TRACE("grouping order through the key range, verbose");
    ExpectLines(Log("#L+ #V+ SELECT K, SUM(V) FROM G WHERE K > 1 GROUP BY K", {"2,6", "3,4"}), Split(GroupRangePlan));
  }
  {
    SCOPED_TRACE("no index for the grouping order");
    ExpectLines(Log("#L+ SELECT V, COUNT(*), SUM(K) FROM G GROUP BY V",
                    {"1,1,2", "2,1,1", "3,1,-", "4,1,3", "5,1,2", "7,1,1"}),
                Split(GroupNoOrderPlanBrief));
  }
  {
    SCOPED_TRACE("aggregate intermediate");
    ExpectLines(Log("#L+ SELECT COUNT(*), 1 FROM G", {"6,1"}), Split(AggregateIntermediatePlanBrief));
  }
  {
    SCOPED_TRACE("aggregate intermediate, extreme through an index");
    ExpectLines(Log("#L+ SELECT MAX(K) + 1 FROM G", {"4"}), Split(AggregateIntermediateExtremePlanBrief));
  }
}

}  // namespace
