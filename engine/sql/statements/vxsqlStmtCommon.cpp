// Shared helpers of the statement nodes: plain errors, the ATOMIC-block test, compare options, optional-node helpers.
#include "vxsqlStmtCommon.h"

#include <cstdarg>

#include "vxllFormat.h"
#include "vxsdDataDictionary.h"
#include "vxsqlLikePattern.h"
#include "vxsqlProxies.h"

void vxSqlRaise(std::string_view text) { throw EvxBaseException::CreateMsg(text); }

void vxSqlRaiseFmt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vxFormatV(fmt, args);
  va_end(args);
  throw EvxBaseException::CreateMsg(text);
}

void vxSqlRaisePSM(std::string_view text) { throw EvxSqlPSMException::CreateMsg(text); }

void vxSqlCheckNotInAtomicBlock(const TvxSqlNode* statement) {
  for (const TvxSqlNode* n = statement ? statement->GetParent() : nullptr; n; n = n->GetParent()) {
    if (n->GetClassInfo().InheritsFrom(TvxSqlStatementBlock::ClassInfo()) &&
        static_cast<const TvxSqlStatementBlock*>(n)->Atomic != 0)
      vxSqlRaise("DDL statements not allowed in ATOMIC blocks");
  }
}

TvxSqlCompareOptions vxSqlGetCompareOptions(const TvxSqlNode* compareFlags) {
  if (!compareFlags || !compareFlags->GetClassInfo().InheritsFrom(TvxSqlCompareFlags::ClassInfo())) return {};
  TvxLocaleDescriptor probe(nullptr);
  static_cast<const TvxSqlCompareFlags*>(compareFlags)->ApplyTo(probe);
  TvxSqlCompareOptions o;
  o.IgnoreKanaType = probe.GetIgnoreKanaType();
  o.IgnoreNonSpace = probe.GetIgnoreNonSpace();
  o.IgnoreSymbols = probe.GetIgnoreSymbols();
  o.IgnoreWidth = probe.GetIgnoreWidth();
  o.UseStringSort = probe.GetStringSort();
  return o;
}

std::unique_ptr<TvxSqlNode> vxSqlCloneNode(const TvxSqlNode* node, TvxSqlNode* parent) {
  return node ? node->Clone(parent) : nullptr;
}

void vxSqlAppendSQL(std::u16string& text, const TvxSqlNode* node) {
  if (node) text += node->SQLText();
}

std::string vxSqlNodeText(const TvxSqlNode* node) { return node ? vxWideStringToString(node->SQLText()) : std::string(); }

TvxSqlPSMDictionary* vxSqlCatalogueOf(TvxSqlDatabaseProxy* proxy, bool required) {
  TvxSqlPSMDictionary* catalogue = proxy ? proxy->GetCatalogue() : nullptr;
  if (!catalogue && required) throw EvxSqlDatabaseProxyException::CreateCode(vxec::CapabilityNotSupported);
  return catalogue;
}
