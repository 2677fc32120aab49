// The node stream of stored routines, triggers and views (expressions,
// conditions and the query nodes): a node read from
// arbitrary bytes by TvxSqlPSMReader::ReadNode under a statement. A node
// that loads must survive its own round trip: written, read back and
// written again it gives the same bytes and an equal node; its copy is
// equal too and its SQL text can be made. Input: the stream.
#include <memory>
#include <vector>

#include "vxFuzz.h"
#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxsqlBaseScript.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlBaseStream.h"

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

VX_FUZZ_TARGET(sql_node_stream) {
  static const bool started = (vxSqlQueryStartup(), true);
  (void)started;
  // Exactly the input in its own block: a read past it is an AddressSanitizer report.
  std::vector<uint8_t> bytes(data, data + size);
  TvxSqlBlock owner(nullptr, nullptr);
  std::unique_ptr<TvxSqlNode> node;
  try {
    node = Read(bytes, &owner);
  } catch (const EvxBaseException&) {
    return 0;
  }
  std::vector<uint8_t> first = Write(*node);
  std::unique_ptr<TvxSqlNode> back = Read(first, &owner);
  VX_FUZZ_CHECK(back->IsEqual(node.get()));
  VX_FUZZ_CHECK(Write(*back) == first);
  std::unique_ptr<TvxSqlNode> copy = node->Clone(&owner);
  VX_FUZZ_CHECK(copy->IsEqual(node.get()));
  (void)node->SQLText();
  return 0;
}
