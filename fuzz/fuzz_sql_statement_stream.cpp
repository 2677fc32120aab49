// The node stream of stored statements (CREATE TABLE/INDEX, ALTER, DROP,
// INSERT, transactions, ASSERT/TRY/SIGNAL, routines, the procedural
// statements, CALL, triggers, views, LOGMESSAGE): a node read from arbitrary
// bytes by TvxSqlPSMReader::ReadNode under a script. A node that loads and
// can be written must survive its own round trip (read back and written
// again it gives the same bytes); copies and comparisons either work or
// refuse with the engine's error, and its SQL text can be made. Input: the
// stream.
#include <memory>
#include <vector>

#include "vxFuzz.h"
#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlStatementsStartup.h"

namespace {

std::vector<uint8_t> Write(const TvxSqlNode& node) {
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(node);
  return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
}

std::unique_ptr<TvxSqlNode> Read(std::vector<uint8_t>& bytes, TvxSqlNode* parent) {
  TvxStaticMemoryStream s(bytes.data(), static_cast<int32_t>(bytes.size()));
  TvxSqlPSMReader r(&s);
  return r.ReadNode(parent);
}

}  // namespace

VX_FUZZ_TARGET(sql_statement_stream) {
  static const bool started = (vxSqlStatementsStartup(), true);
  (void)started;
  // Exactly the input in its own block: a read past it is an AddressSanitizer report.
  std::vector<uint8_t> bytes(data, data + size);
  TvxSqlBlock owner(nullptr, nullptr);
  std::unique_ptr<TvxSqlNode> node;
  std::vector<uint8_t> first;
  try {
    node = Read(bytes, &owner);
    // Writing may refuse (a collation name that names no locale).
    first = Write(*node);
  } catch (const EvxBaseException&) {
    return 0;
  }
  std::unique_ptr<TvxSqlNode> back = Read(first, &owner);
  VX_FUZZ_CHECK(Write(*back) == first);
  try {
    // Routines, triggers and calls refuse copies and comparisons by design.
    std::unique_ptr<TvxSqlNode> copy = node->Clone(&owner);
    VX_FUZZ_CHECK(copy->IsEqual(node.get()));
  } catch (const EvxBaseException&) {
  }
  try {
    (void)node->SQLText();
  } catch (const EvxBaseException&) {
  }
  return 0;
}
