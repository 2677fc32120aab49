// Tests of vxsqlRowRange and vxsqlRowBuilderPlan through SQL text: an
// integer key column compared with a number that is not an integer (a
// fraction, a negative fraction, one beyond the column's type, infinity),
// as a literal, a parameter or another table's double column, by =, <,
// <=, >, >=, BETWEEN and IN. The index range built from the number admits
// the keys the comparison admits: every answer is the model's (numbers
// compared as numbers) and the plain loop's (#I-), with the index
// ascending, descending, leading or behind an equality, and without one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sql_text_util.h"

namespace {

using sqltext::SqlTextFixture;
using Lines = std::vector<std::string>;

// The rows' IDs: small ones around zero and the ends of INTEGER.
const std::vector<int64_t> kIds = {-2147483648LL, -3, -2, -1, 0, 1, 2, 3, 4, 2147483647LL};

bool Holds(double id, const std::string& op, double v) {
  return op == "=" ? id == v : op == "<" ? id < v : op == "<=" ? id <= v : op == ">" ? id > v : id >= v;
}

class SqlFractionalKeys : public SqlTextFixture {
 protected:
  Lines Answer(const std::string& query) {
    sqltext::TRun r = Run(query);
    EXPECT_EQ(r.Code, 0) << query << ": " << r.Error;
    Lines rows = sqltext::Rows(r.Cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The rows of a query with one double parameter, run after a run of the
  // same statement with an integer (`warm`: the plan of that binding kept).
  Lines WithDouble(const std::string& query, double value, bool warm) {
    auto* database = static_cast<TvxAbstractDatabase*>(database_);
    TvxAbstractStatement* st = nullptr;
    EXPECT_EQ(database->StatementAlloc(st, 0), 0);
    TvxMemoryStream prep;
    EXPECT_EQ(st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(query), &prep), 0) << vxtest::PendingText();
    Lines rows;
    for (int run = warm ? 0 : 1; run < 2; ++run) {
      TvxSqlParam p;
      p.ParamType = 1;
      if (run == 0) {
        const int32_t two = 2;
        p.DataType = vxtInt32;
        p.Value.resize(4);
        std::memcpy(p.Value.data(), &two, 4);
      } else {
        p.DataType = vxtDouble;
        p.Value.resize(8);
        std::memcpy(p.Value.data(), &value, 8);
      }
      EXPECT_EQ(st->SetParams(&p, 1), 0) << vxtest::PendingText();
      TvxMemoryStream reply;
      TvxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply), 0) << query << vxtest::PendingText();
      if (cursor) {
        rows = sqltext::Rows(cursor);
        cursor->Free();
      } else {  // a change: the rows read, then the rows changed
        int32_t read = 0, changed = 0;
        EXPECT_EQ(reply.Read(&read, 4), 4);
        EXPECT_EQ(reply.Read(&changed, 4), 4);
        rows = {"changed " + std::to_string(changed)};
      }
    }
    st->Free();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static Lines Model(const std::function<bool(double)>& admits) {
    Lines out;
    for (int64_t id : kIds)
      if (admits(static_cast<double>(id))) out.push_back(std::to_string(id));
    std::sort(out.begin(), out.end());
    return out;
  }
  // T(ID, G) with the rows of kIds, G = 1 on each; `index` made on it.
  void Table(const std::string& type, const std::string& index) {
    Exec("CREATE TABLE T (ID " + type + ", G INTEGER)");
    std::string values;
    for (int64_t id : kIds) {
      if (type == "SMALLINT" && (id < -32768 || id > 32767)) continue;
      values += (values.empty() ? "(" : ", (") + std::to_string(id) + ", 1)";
    }
    Exec("INSERT INTO T VALUES " + values);
    if (!index.empty()) Exec(index);
  }
};

const char* const kNumbers[] = {"1.5", "-1.5", "0.5", "-0.5", "2.0", "-2.0", "2.25", "-3.75",
                                "1e30", "-1e30", "2147483647.5", "-2147483648.5", "2147483648.0"};
const char* const kOps[] = {"=", "<", "<=", ">", ">="};

// Each number with each comparison, as a literal and as a double
// parameter, over a unique ascending index, a descending one, a composite
// one behind an equality (the number bounds its last field) and none.
TEST_F(SqlFractionalKeys, ComparisonsWithNumbersAdmitTheKeysTheNumbersAdmit) {
  const char* const kIndexes[] = {"CREATE UNIQUE INDEX TI ON T (ID)", "CREATE INDEX TI ON T (ID DESC)",
                                  "CREATE INDEX TI ON T (G, ID)", ""};
  for (const char* index : kIndexes) {
    Table("INTEGER", index);
    for (const char* number : kNumbers) {
      const double v = std::stod(number);
      for (const char* op : kOps) {
        const std::string where = std::string("ID ") + op + " ";
        const std::string query = "SELECT ID FROM T WHERE G = 1 AND " + where;
        SCOPED_TRACE(std::string(index) + ": " + query + number);
        const Lines model = Model([&](double id) { return Holds(id, op, v); });
        EXPECT_EQ(Answer(query + number), model);
        EXPECT_EQ(Answer("#I- " + query + number), model);
        EXPECT_EQ(Answer("SELECT ID FROM T WHERE " + where + number), model);
        for (bool warm : {false, true}) {
          EXPECT_EQ(WithDouble(query + "?", v, warm), model) << warm;
          EXPECT_EQ(WithDouble("SELECT ID FROM T WHERE " + where + "?", v, warm), model) << warm;
          EXPECT_EQ(WithDouble("UPDATE T SET G = 1 WHERE " + where + "?", v, warm),
                    Lines{"changed " + std::to_string(model.size())})
              << warm;
        }
      }
    }
    Exec("DROP TABLE T");
  }
}

// Two bounds at once (BETWEEN, or two comparisons a closed range marks),
// IN lists of numbers, and narrower key types: random numbers with
// fractions against the model and the plain loop.
TEST_F(SqlFractionalKeys, RangesAndListsOfNumbersAnswerAsTheModel) {
  std::mt19937 g(220);
  const auto number = [&] {
    const int whole = static_cast<int>(g() % 11) - 5;
    const int quarter = static_cast<int>(g() % 4);
    return std::to_string(whole) + "." + std::to_string(quarter * 25);
  };
  for (const char* type : {"INTEGER", "SMALLINT", "BIGINT"}) {
    for (const char* index : {"CREATE UNIQUE INDEX TI ON T (ID)", "CREATE INDEX TI ON T (ID DESC)"}) {
      Table(type, index);
      for (int i = 0; i < 40; ++i) {
        const std::string a = number(), b = number(), c = number();
        const double x = std::stod(a), y = std::stod(b), z = std::stod(c);
        const char* lowOp = g() % 2 ? ">" : ">=";
        const char* highOp = g() % 2 ? "<" : "<=";
        const std::vector<std::pair<std::string, Lines>> cases = {
            {"ID BETWEEN " + a + " AND " + b, Model([&](double id) { return id >= x && id <= y; })},
            {std::string("ID ") + lowOp + " " + a + " AND ID " + highOp + " " + b,
             Model([&](double id) { return Holds(id, lowOp, x) && Holds(id, highOp, y); })},
            {"ID IN (" + a + ", " + b + ", " + c + ")",
             Model([&](double id) { return id == x || id == y || id == z; })},
        };
        for (const auto& [where, model] : cases) {
          Lines fitting;  // (SMALLINT holds no ends of INTEGER)
          for (const std::string& id : model)
            if (std::string(type) != "SMALLINT" || std::abs(std::stoll(id)) < 32768) fitting.push_back(id);
          SCOPED_TRACE(std::string(type) + " " + index + ": " + where);
          EXPECT_EQ(Answer("SELECT ID FROM T WHERE " + where), fitting);
          EXPECT_EQ(Answer("#I- SELECT ID FROM T WHERE " + where), fitting);
        }
      }
      Exec("DROP TABLE T");
    }
  }
}

// A join whose probe value is a double column: each outer row's number
// probes the integer index by equality and bounds it.
TEST_F(SqlFractionalKeys, JoinsProbingAnIntegerIndexWithDoublesAnswerAsTheModel) {
  Table("INTEGER", "CREATE UNIQUE INDEX TI ON T (ID)");
  const char* const kJoinNumbers[] = {"1.5", "-1.5", "2.0", "-0.25", "3.0", "1e30", "-1e30"};
  std::vector<double> numbers;
  for (const char* n : kJoinNumbers) numbers.push_back(std::stod(n));
  Exec("CREATE TABLE D (N INTEGER, X DOUBLE PRECISION)");
  std::string values;
  for (size_t i = 0; i < numbers.size(); ++i)
    values += (values.empty() ? "(" : ", (") + std::to_string(i) + ", " + kJoinNumbers[i] + ")";
  Exec("INSERT INTO D VALUES " + values);
  for (const char* op : kOps) {
    Lines model;
    for (size_t i = 0; i < numbers.size(); ++i)
      for (int64_t id : kIds)
        if (Holds(static_cast<double>(id), op, numbers[i])) model.push_back(std::to_string(i) + "," + std::to_string(id));
    std::sort(model.begin(), model.end());
    const std::string query = std::string("SELECT D.N, T.ID FROM D, T WHERE T.ID ") + op + " D.X";
    SCOPED_TRACE(query);
    EXPECT_EQ(Answer(query), model);
    EXPECT_EQ(Answer("#I- " + query), model);
  }
}

}  // namespace
