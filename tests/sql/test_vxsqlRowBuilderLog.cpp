// Tests of vxsqlRowBuilder, vxsqlRowBuilderPlan, vxsqlRowBuilderIndexes and
// vxsqlRowBuilderHashJoin: the whole optimiser log of known plans, line by
// line.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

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
  // machine's) and the engine version.
  Lines Log(const std::string& query, const Lines& rows) {
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 0) << r.Error;
    EXPECT_EQ(sqltext::Rows(r.Cursor), rows);
    static const std::regex varying(
        "^(\\s*(?:Elapsed in rowbuilder:|Elapsed time \\(ms\\):|Elapsed:| elapsed:|  Available scratch memory:|"
        "Engine version: )).*$");
    Lines out;
    for (std::string l : r.Log) {
      for (size_t at; (at = l.find('\r')) != std::string::npos;) l.replace(at, 1, "\\r");  // shown, not masked
      out.push_back(std::regex_replace(l, varying, "$1#"));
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
C has 3 estimated keys
~
Applying join filter range for O
  possible candidate key:OA
 ( AMT [nulls at top])
No suitable index found
~
O has 5 estimated keys
P has 6 estimated keys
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
Picked P as better table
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
Picked C as better table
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

}  // namespace
