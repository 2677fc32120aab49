// The OLTP mix of the benches, written once: a TPC-B-like schema, its load,
// the statements of one transaction and the draw of their parameters. Plain
// SQL text with '?' parameters (Numbered gives the "$1" form), so that any
// side - the engine in the process, the engine over a transport, SQLite,
// PostgreSQL - runs exactly the same statements on the same rows.
//
// The mix: branches (Branches rows), tellers (TellersPerBranch a branch),
// accounts (Accounts rows) and history (empty at first), each with a
// primary key. One transaction:
//   UPDATE accounts SET abalance = abalance + :delta WHERE aid = :aid
//   SELECT abalance FROM accounts WHERE aid = :aid
//   UPDATE tellers SET tbalance = tbalance + :delta WHERE tid = :tid
//   UPDATE branches SET bbalance = bbalance + :delta WHERE bid = :bid
//   INSERT INTO history (hid, tid, bid, aid, delta, filler) VALUES (...)
// and a commit. The parameters of a stream's transactions come from a
// generator seeded by the stream's number, so two sides that run the same
// streams run the same transactions; the sums of the balances and the
// history's count and deltas then agree whatever order concurrent streams
// took (every update adds, and every transaction commits or is retried).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vxoltp {

constexpr int32_t Branches = 8;
constexpr int32_t TellersPerBranch = 10;
constexpr int32_t Tellers = Branches * TellersPerBranch;
constexpr int32_t Accounts = 100000;
// Rows of one INSERT of the load.
constexpr int32_t LoadRowsPerStatement = 500;

// The filler texts: rows of about 100 bytes, as the classic mix has them.
inline std::string Filler(size_t n) { return std::string(n, 'f'); }

inline std::vector<std::string> SchemaStatements() {
  return {
      "CREATE TABLE branches (bid INTEGER NOT NULL PRIMARY KEY, bbalance INTEGER, filler CHAR(88))",
      "CREATE TABLE tellers (tid INTEGER NOT NULL PRIMARY KEY, bid INTEGER, tbalance INTEGER, filler CHAR(84))",
      "CREATE TABLE accounts (aid INTEGER NOT NULL PRIMARY KEY, bid INTEGER, abalance INTEGER, filler CHAR(84))",
      "CREATE TABLE history (hid INTEGER NOT NULL PRIMARY KEY, tid INTEGER, bid INTEGER, aid INTEGER, "
      "delta INTEGER, filler CHAR(22))",
  };
}

// The rows of the three filled tables as multi-row INSERT texts
// (LoadRowsPerStatement rows each); run in one transaction or autocommit.
inline std::vector<std::string> LoadStatements() {
  std::vector<std::string> out;
  auto rows = [&out](const char* table, int32_t count, size_t filler, auto row) {
    const std::string f = "'" + Filler(filler) + "'";
    for (int32_t first = 1; first <= count; first += LoadRowsPerStatement) {
      std::string text = std::string("INSERT INTO ") + table + " VALUES ";
      for (int32_t id = first; id < first + LoadRowsPerStatement && id <= count; ++id)
        text += (id > first ? ", (" : "(") + row(id) + ", " + f + ")";
      out.push_back(std::move(text));
    }
  };
  rows("branches", Branches, 88, [](int32_t b) { return std::to_string(b) + ", 0"; });
  rows("tellers", Tellers, 84,
       [](int32_t t) { return std::to_string(t) + ", " + std::to_string((t - 1) / TellersPerBranch + 1) + ", 0"; });
  rows("accounts", Accounts, 84,
       [](int32_t a) { return std::to_string(a) + ", " + std::to_string((a - 1) % Branches + 1) + ", 0"; });
  return out;
}

// The statements of one transaction, in the order run, with their
// parameters (in the order given).
enum TStatement : int { UpdateAccount, SelectAccount, UpdateTeller, UpdateBranch, InsertHistory, StatementCount };
inline const char* StatementText(TStatement s) {
  switch (s) {
    case UpdateAccount: return "UPDATE accounts SET abalance = abalance + ? WHERE aid = ?";  // delta, aid
    case SelectAccount: return "SELECT abalance FROM accounts WHERE aid = ?";                // aid
    case UpdateTeller: return "UPDATE tellers SET tbalance = tbalance + ? WHERE tid = ?";    // delta, tid
    case UpdateBranch: return "UPDATE branches SET bbalance = bbalance + ? WHERE bid = ?";   // delta, bid
    case InsertHistory:  // hid, tid, bid, aid, delta
      return "INSERT INTO history (hid, tid, bid, aid, delta, filler) VALUES (?, ?, ?, ?, ?, 'hhhhhhhhhhhhhhhhhhhhhh')";
    default: return "";
  }
}

// The answers two sides must agree on: the sums of the balances and of the
// history's deltas, and the history's rows.
inline std::vector<std::string> CheckQueries() {
  return {"SELECT SUM(abalance) FROM accounts", "SELECT SUM(tbalance) FROM tellers",
          "SELECT SUM(bbalance) FROM branches", "SELECT SUM(delta) FROM history", "SELECT COUNT(*) FROM history"};
}

// '?' parameters numbered "$1", "$2", ... (PostgreSQL's form).
inline std::string Numbered(const std::string& text) {
  std::string out;
  int n = 0;
  for (char c : text) out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
  return out;
}

// The parameters of one transaction.
struct TTransaction {
  int32_t Aid = 0, Tid = 0, Bid = 0, Delta = 0;
  int32_t Hid = 0;  // unique over every stream: stream * StreamSpan + n
};

// History keys of one stream lie in [stream * StreamSpan + 1, (stream + 1) * StreamSpan).
constexpr int32_t StreamSpan = 10000000;

// The transactions of one stream: a fixed sequence per stream number
// (xorshift64*), the teller and branch drawn as the classic mix draws them
// (the teller's own branch), the account anywhere.
class TGenerator {
 public:
  explicit TGenerator(int32_t stream)
      : state_(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(stream + 1) ^ 0xD1B54A32D192ED03ull),
        stream_(stream) {}
  TTransaction Next() {
    TTransaction t;
    t.Aid = 1 + static_cast<int32_t>(Draw() % Accounts);
    t.Tid = 1 + static_cast<int32_t>(Draw() % Tellers);
    t.Bid = (t.Tid - 1) / TellersPerBranch + 1;
    t.Delta = static_cast<int32_t>(Draw() % 10001) - 5000;
    t.Hid = stream_ * StreamSpan + ++count_;
    return t;
  }

 private:
  uint64_t Draw() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return (state_ * 0x2545F4914F6CDD1Dull) >> 16;
  }
  uint64_t state_;
  int32_t stream_;
  int32_t count_ = 0;
};

}  // namespace vxoltp
