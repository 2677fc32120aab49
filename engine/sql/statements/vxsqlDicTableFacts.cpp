// What the system tables ask of stored CREATE nodes: the arguments of a
// function or procedure and the parts of a trigger.
#include "vxsqlDicTableFacts.h"

#include "vxsqlCondition.h"
#include "vxsqlDicTables.h"
#include "vxsqlPSM.h"

namespace {

std::u16string Trimmed(const std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  return text.substr(b, e - b);
}

TvxSqlRoutineArgument Parameter(const TvxSqlParmDef& p) {
  TvxSqlRoutineArgument a;
  a.Name = p.Name;
  a.Type = vxSqlFieldTypeSqlName(p.DataType, p.Decimals);
  a.Kind = p.Mode == 1 ? "OUT" : p.Mode == 2 ? "INOUT" : "IN";
  a.Units = p.Size;
  a.Decimals = p.Decimals;
  return a;
}

bool DescribeRoutine(TvxSqlNode* node, std::vector<TvxSqlRoutineArgument>& rows) {
  if (auto* f = dynamic_cast<TvxSqlCREATEFUNC*>(node)) {
    TvxSqlRoutineArgument result;
    result.Result = true;
    result.Kind = "RESULT";
    if (f->IsTableFunction()) {
      result.Type = "<TABLE>";
    } else {
      switch (f->ResultKind) {
        case 0: result.Type = vxSqlFieldTypeSqlName(f->ResultType, f->ResultDecimals); break;
        case 1: result.Type = "<as first argument>"; break;
        case 2: result.Type = "<as second argument>"; break;
        case 6: result.Type = "<TABLE>"; break;
        default: result.Type = "<Unknown>"; break;
      }
    }
    result.Units = f->ResultSize;
    result.Decimals = f->ResultDecimals;
    rows.push_back(result);
    for (const auto& p : f->Params) rows.push_back(Parameter(*p));
    return true;
  }
  if (auto* p = dynamic_cast<TvxSqlCREATEPROC*>(node)) {
    for (const auto& q : p->Params) rows.push_back(Parameter(*q));
    return true;
  }
  return false;
}

bool DescribeTrigger(TvxSqlNode* node, TvxSqlTriggerFacts& facts) {
  auto* t = dynamic_cast<TvxSqlCREATETRIGGER*>(node);
  if (!t) return false;
  facts.Timing = t->Timing;
  facts.Events = t->Events;
  if (t->WhenCondition) {
    facts.HasCondition = true;
    facts.Condition = Trimmed(t->WhenCondition->SQLText());
  }
  if (t->UpdateColumns) {
    facts.HasUpdateColumns = true;
    facts.UpdateColumns = Trimmed(t->UpdateColumns->SQLText());
  }
  facts.NewRef = t->NewName.Get();
  facts.OldRef = t->OldName.Get();
  return true;
}

}  // namespace

void vxSqlInstallDicTableFacts(bool install) {
  vxSqlSystemTableServices.DescribeRoutine = install ? DescribeRoutine : nullptr;
  vxSqlSystemTableServices.DescribeTrigger = install ? DescribeTrigger : nullptr;
}
