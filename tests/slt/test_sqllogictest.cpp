// The sqllogictest runner: runs script files of the public sqllogictest
// suite through the SQL engine (vxsqlEngine and the SQL layers below it)
// and compares every answer with the one the script records.
//
// Usage: test_slt [--verbose] [--show-listed] [<file> ...]   Each file gets
// a fresh database; without files only the runner's own tests run (those
// run with the files too). Answers 77 (skipped) when a file is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vxSltRules.h"
#include "vxSltScript.h"
#include "vxSqlEngineFixture.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"

namespace {

std::vector<std::string> gFiles;
bool gVerbose = false;
bool gShowListed = false;

// The name of a script below its suite folder ("select1.test",
// "evidence/in1.test").
std::string PlaceName(const std::string& path) {
  std::filesystem::path p(path);
  std::string parent = p.parent_path().filename().string();
  return parent == "evidence" ? parent + "/" + p.filename().string() : p.filename().string();
}

// A value printed as the format prints it for a column of `type`.
std::string FormatValue(const TvxVariant& v, char type) {
  if (v.IsNull() || v.IsEmpty()) return "NULL";
  const TvxVarType vt = v.VarType();
  const bool isBool = vt == vxvtBoolean;
  const bool isFloat = vt == vxvtSingle || vt == vxvtDouble || vt == vxvtCurrency || vt == vxvtFmtBcd;
  const bool isText = v.IsString();
  char buf[64];
  switch (type) {
    case 'I': {
      int64_t n = 0;
      if (isBool) {
        n = v.AsBoolean() ? 1 : 0;
      } else if (isFloat) {
        const double d = v.AsDouble();
        n = std::isfinite(d) ? static_cast<int64_t>(d) : 0;
      } else if (isText) {
        n = std::strtoll(v.AsString().c_str(), nullptr, 10);
      } else {
        n = v.AsInt64();
      }
      return std::to_string(n);
    }
    case 'R': {
      double d = 0;
      if (isBool) {
        d = v.AsBoolean() ? 1 : 0;
      } else if (isText) {
        d = std::strtod(v.AsString().c_str(), nullptr);
      } else {
        d = v.AsDouble();
      }
      std::snprintf(buf, sizeof(buf), "%.3f", d);
      return buf;
    }
    default: {
      std::string s;
      if (isBool) {
        s = v.AsBoolean() ? "1" : "0";
      } else if (isFloat) {
        std::snprintf(buf, sizeof(buf), "%.15g", v.AsDouble());
        s = buf;
        if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      } else if (isText) {
        s = v.AsString();
      } else {
        s = std::to_string(v.AsInt64());
      }
      if (s.empty()) return "(empty)";
      for (char& c : s)
        if (c < ' ' || c > '~') c = '@';
      return s;
    }
  }
}

std::string Shorten(const std::vector<std::string>& values) {
  std::string out;
  for (size_t k = 0; k < values.size() && k < 12; ++k) out += (k ? " " : "") + values[k];
  if (values.size() > 12) out += " ... (" + std::to_string(values.size()) + " values)";
  return out;
}

struct TFigures {
  int Files = 0, Records = 0, Statements = 0, StatementsOk = 0, Queries = 0, Passed = 0, Failed = 0;
  int OtherEngine = 0;  // records kept from this engine by skipif/onlyif
  int Halted = 0;       // records after a halt
  std::map<int, int> Excluded, Pending;        // per list entry: differing records
  std::map<int, int> ExcludedOk, PendingOk;    // per list entry: listed, yet the recorded answer
  std::map<int, int> NotRun;                   // per list entry: records not run (pending: 1000 + entry)
  int64_t Milliseconds = 0;

  void Add(const TFigures& o) {
    Files += o.Files, Records += o.Records, Statements += o.Statements, StatementsOk += o.StatementsOk;
    Queries += o.Queries, Passed += o.Passed, Failed += o.Failed, OtherEngine += o.OtherEngine;
    Halted += o.Halted, Milliseconds += o.Milliseconds;
    auto sum = [](std::map<int, int>& to, const std::map<int, int>& from) {
      for (const auto& [k, v] : from) to[k] += v;
    };
    sum(Excluded, o.Excluded), sum(Pending, o.Pending), sum(ExcludedOk, o.ExcludedOk);
    sum(PendingOk, o.PendingOk), sum(NotRun, o.NotRun);
  }
};

TFigures gTotal;

void PrintFigures(const std::string& title, TFigures& f) {
  std::cout << "sqllogictest " << title << ": " << f.Records << " records, " << f.Statements << " statements ("
            << f.StatementsOk << " as expected), " << f.Queries << " queries run, " << f.Passed << " passed, "
            << f.Failed << " failed; " << f.OtherEngine << " records for other engines, " << f.Halted
            << " after a halt; " << f.Milliseconds << " ms\n";
  auto list = [&](const char* kind, const std::vector<slt::TDifference>& l, std::map<int, int>& differ,
                  std::map<int, int>& ok, int base) {
    for (size_t k = 0; k < l.size(); ++k) {
      const int d = differ[int(k)], o = ok[int(k)], n = f.NotRun[base + int(k)];
      if (d + o + n == 0) continue;
      std::cout << "  " << kind << " [" << l[k].Rule << "]: " << d << " differ";
      if (n) std::cout << ", " << n << " not run (" << l[k].Reason << ")";
      if (o) std::cout << ", " << o << " listed but give the recorded answer";
      std::cout << "\n";
    }
  };
  list("expected difference", slt::ExpectedDifferences(), f.Excluded, f.ExcludedOk, 0);
  list("pending fix", slt::PendingFixes(), f.Pending, f.PendingOk, 1000);
}

class SltRun : public vxtest::SqlEngineFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // Runs `sql`; answers the code, the error text and the rows as values.
  int32_t Run(const std::string& sql, const std::string& types, slt::TRows& rows, std::string& error,
              size_t& columns) {
    TvxAbstractStatement* st = nullptr;
    if (database_->StatementAlloc(st, 0) != 0) {
      error = "no statement";
      return -1;
    }
    TvxMemoryStream prep, reply;
    TvxAbstractCursor* cursor = nullptr;
    EvxBaseException::StorePendingError(0, "");
    int32_t code = st->Prepare(TvxPrepareMode::Sql, vxStringToWideString(sql), &prep);
    if (code == 0) code = st->Execute(cursor, TvxServerOpenMode::ReadOnly, &reply);
    if (code != 0) error = vxtest::PendingText();
    columns = 0;
    if (code == 0 && cursor) {
      TvxFieldsDescriptor* fields = cursor->GetDataDictionary()->GetFieldsDescriptor();
      std::vector<int32_t> visible;
      for (int32_t i = 0; i < fields->Count(); ++i)
        if (!fields->GetField(i)->GetHidden()) visible.push_back(i);
      columns = visible.size();
      std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
      if (cursor->SetToBegin() == 0) {
        while (cursor->RecordGetNext(0, record.data()) == 0) {
          std::vector<std::string>& row = rows.emplace_back();
          for (size_t k = 0; k < visible.size(); ++k) {
            TvxVariant v;
            cursor->GetFieldAsVariant(record.data(), visible[k], v);
            row.push_back(FormatValue(v, k < types.size() ? types[k] : 'T'));
          }
        }
      }
    }
    if (cursor) cursor->Free();
    st->Free();
    return code;
  }

  // Runs a record's (translated) SQL; answers what differs from the
  // recorded outcome, empty when nothing does.
  std::string Check(const slt::TRecord& r, const std::string& sql, std::map<std::string, std::string>& labels) {
    slt::TRows rows;
    std::string error;
    size_t columns = 0;
    const int32_t code = Run(sql, r.Types, rows, error, columns);
    if (r.Kind == slt::TRecord::TKind::Statement) {
      if (r.ExpectError && code == 0) return "succeeded, an error was expected";
      if (!r.ExpectError && code != 0) return "refused: " + error;
      return std::string();
    }
    if (code != 0) return "refused: " + error;
    if (columns != r.Types.size())
      return std::to_string(columns) + " columns, " + std::to_string(r.Types.size()) + " expected";
    std::vector<std::string> values;
    for (auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    slt::SortValues(values, columns, r.Sort);
    const std::string hash = slt::HashValues(values);
    if (r.HasResult && r.Hashed) {
      if (values.size() != r.HashCount || hash != r.Hash)
        return std::to_string(values.size()) + " values hashing to " + hash + ", expected " +
               std::to_string(r.HashCount) + " values hashing to " + r.Hash;
    } else if (r.HasResult) {
      if (values != r.Values) return "got [" + Shorten(values) + "], expected [" + Shorten(r.Values) + "]";
    }
    if (!r.Label.empty()) {
      auto it = labels.find(r.Label);
      if (it == labels.end()) labels[r.Label] = hash;
      else if (it->second != hash) return "differs from the first answer of " + r.Label;
    }
    return std::string();
  }
};


TEST_P(SltRun, Script) {
  const std::string path = GetParam();
  const std::string place = PlaceName(path);
  std::vector<slt::TRecord> records = slt::ReadScript(path);
  ASSERT_FALSE(records.empty()) << path << ": no records";
  TFigures f;
  f.Files = 1;
  std::map<std::string, std::string> labels;  // label -> hash of its first answer
  const auto& expected = slt::ExpectedDifferences();
  const auto& pending = slt::PendingFixes();
  const auto start = std::chrono::steady_clock::now();
  bool halted = false;
  slt::TTranslationState translation;
  std::vector<std::string> failures;
  for (const slt::TRecord& r : records) {
    ++f.Records;
    if (halted) {
      ++f.Halted;
      continue;
    }
    if (r.ForOtherEngine) {
      ++f.OtherEngine;
      continue;
    }
    if (r.Kind == slt::TRecord::TKind::Halt) {
      halted = true;
      continue;
    }
    if (r.Kind == slt::TRecord::TKind::HashThreshold) continue;
    const std::string at = place + ":" + std::to_string(r.Line);
    const std::vector<int> exs = slt::MatchDifferences(expected, at, r.Sql);
    const std::vector<int> pes = slt::MatchDifferences(pending, at, r.Sql);
    int notRun = -1;
    for (int k : exs)
      if (notRun < 0 && !expected[size_t(k)].Run) notRun = k;
    for (int k : pes)
      if (notRun < 0 && !pending[size_t(k)].Run) notRun = 1000 + k;
    if (notRun >= 0) {
      ++f.NotRun[notRun];
      continue;
    }
    const std::string sql = slt::Translate(r.Sql, translation);
    const bool query = r.Kind == slt::TRecord::TKind::Query;
    const auto t0 = std::chrono::steady_clock::now();
    std::string why = Check(r, sql, labels);  // empty: the recorded answer
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (query) ++f.Queries;
    else ++f.Statements;
    if (gVerbose && ms > 1000) std::cout << "slow " << at << ": " << static_cast<int>(ms) << " ms" << std::endl;
    if (why.empty()) {
      if (query) ++f.Passed;
      else ++f.StatementsOk;
      if (!exs.empty()) ++f.ExcludedOk[exs[0]];
      if (!pes.empty()) ++f.PendingOk[pes[0]];
      if ((!exs.empty() || !pes.empty()) && gShowListed) std::cout << "listed, yet the recorded answer: " << at << "\n";
      continue;
    }
    if (!exs.empty()) {
      // Confirmed by the entries' rewrites, when they have any.
      std::string confirmed = sql;
      bool confirm = false;
      for (int k : exs) {
        if (!expected[size_t(k)].Rewrite) continue;
        confirmed = expected[size_t(k)].Rewrite(confirmed);
        confirm = true;
      }
      const std::string still = confirm ? Check(r, confirmed, labels) : std::string();
      if (still.empty()) {
        ++f.Excluded[exs[0]];
        if (gShowListed)
          std::cout << "expected difference " << at << " [" << expected[size_t(exs[0])].Rule << "]: " << why << "\n";
        continue;
      }
      why += "; not explained by [" + std::string(expected[size_t(exs[0])].Rule) + "]: " + still + "\n    " +
             confirmed;
    }
    if (!pes.empty()) {
      ++f.Pending[pes[0]];
      if (gShowListed) std::cout << "pending " << at << " [" << pending[size_t(pes[0])].Rule << "]: " << why << "\n";
      continue;
    }
    ++f.Failed;
    failures.push_back(at + ": " + why + "\n    " + sql);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  f.Milliseconds = static_cast<int64_t>(seconds * 1000);
  PrintFigures(place, f);
  gTotal.Add(f);
  for (const std::string& s : failures) std::cout << "FAILED " << s << "\n";
  EXPECT_EQ(f.Failed, 0) << place << ": answers differ outside the listed differences";
}

// Without files only the runner's own tests run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SltRun);
INSTANTIATE_TEST_SUITE_P(Files, SltRun, ::testing::ValuesIn(gFiles), [](const auto& info) {
  std::string name = PlaceName(info.param);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace

int main(int argc, char** argv) {
  // The files first: the parameterised test takes them when gtest starts.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--gtest", 0) == 0) {
      continue;
    } else if (a == "--verbose") {
      gVerbose = true;
    } else if (a == "--show-listed") {
      gShowListed = true;
    } else {
      gFiles.push_back(a);
    }
  }
  for (const std::string& path : gFiles) {
    if (!std::filesystem::exists(path)) {
      std::cout << "sqllogictest file " << path << " not found (the suite's folder is set by the CMake cache "
                << "variable VX_SLT_DIR): skipped\n";
      return 77;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (gTotal.Files > 1) PrintFigures(std::to_string(gTotal.Files) + " files", gTotal);
  return result;
}
