// Start-up of the SQL statements layer's units in their order.
#include "vxsqlStatementsStartup.h"

#include "vxllStartup.h"
#include "vxsqlBaseStream.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlDicTableFacts.h"
#include "vxsqlPSM.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlTest.h"
#include "vxsqlViews.h"

namespace {

using TClassList = std::vector<const TvxSqlNodeClass*>;

// Unit "vxsqlDataManip": the data changes and the transaction statements.
const TClassList& DataManipClasses() {
  static const TClassList classes = {
      &TvxSqlINSERT::NodeClass(),           &TvxSqlUPDATE::NodeClass(),
      &TvxSqlDELETE::NodeClass(),           &TvxSqlUpdateList::NodeClass(),
      &TvxSqlUpdateItem::NodeClass(),       &TvxSqlBeginTransaction::NodeClass(),
      &TvxSqlCommitTransaction::NodeClass(), &TvxSqlRollbackTransaction::NodeClass(),
  };
  return classes;
}

// Unit "vxsqlTest".
const TClassList& TestClasses() {
  static const TClassList classes = {&TvxSqlAssertion::NodeClass(), &TvxSqlTRY::NodeClass(),
                                     &TvxSqlCatchBlock::NodeClass(), &TvxSqlTHROW::NodeClass()};
  return classes;
}

// Unit "vxsqlPSM", in the order of its initialisation.
const TClassList& PSMClasses() {
  static const TClassList classes = {
      &TvxSqlCREATEFUNC::NodeClass(),        &TvxSqlExecStatement::NodeClass(),
      &TvxSqlLogStatement::NodeClass(),      &TvxSqlRETURN::NodeClass(),
      &TvxSqlDECLAREStatement::NodeClass(),  &TvxSqlSETStatement::NodeClass(),
      &TvxSqlWHILE::NodeClass(),             &TvxSqlIfStatement::NodeClass(),
      &TvxSqlElseIfBlock::NodeClass(),       &TvxSqlBreakStatement::NodeClass(),
      &TvxSqlContinueStatement::NodeClass(), &TvxSqlCREATEPROC::NodeClass(),
      &TvxSqlCREATETRIGGER::NodeClass(),     &TvxSqlREPEAT::NodeClass(),
      &TvxSqlDROPROUTINE::NodeClass(),       &TvxSqlDROPTRIGGER::NodeClass(),
  };
  return classes;
}

// Unit "vxsqlDataDef".
const TClassList& DataDefClasses() {
  static const TClassList classes = {
      &TvxSqlALTERTABLE::NodeClass(),     &TvxSqlCREATEINDEX::NodeClass(), &TvxSqlCREATETABLE::NodeClass(),
      &TvxSqlDROPINDEX::NodeClass(),      &TvxSqlDROPTABLE::NodeClass(),   &TvxSqlIndexElement::NodeClass(),
      &TvxSqlTableConstraint::NodeClass(), &TvxSqlTableElement::NodeClass(), &TvxSqlCloneName::NodeClass(),
  };
  return classes;
}

// Unit "vxsqlViews".
const TClassList& ViewClasses() {
  static const TClassList classes = {&TvxSqlCREATEVIEW::NodeClass(), &TvxSqlDROPVIEW::NodeClass()};
  return classes;
}

void Register(const TClassList& list) {
  for (const TvxSqlNodeClass* c : list) RegisterSqlNodeClass(*c);
}
void Unregister(const TClassList& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) UnregisterSqlNodeClass(**it);
}

void vxsqlDataManipInit() {
  Register(DataManipClasses());
  vxSqlClassRefs.BeginTransaction = &TvxSqlBeginTransaction::ClassInfo();
  vxSqlClassRefs.CommitTransaction = &TvxSqlCommitTransaction::ClassInfo();
  vxSqlClassRefs.RollbackTransaction = &TvxSqlRollbackTransaction::ClassInfo();
}
void vxsqlDataManipFini() {
  vxSqlClassRefs.BeginTransaction = nullptr;
  vxSqlClassRefs.CommitTransaction = nullptr;
  vxSqlClassRefs.RollbackTransaction = nullptr;
  Unregister(DataManipClasses());
}

void vxsqlTestInit() { Register(TestClasses()); }
void vxsqlTestFini() { Unregister(TestClasses()); }

void vxsqlPSMInit() {
  Register(PSMClasses());
  vxSqlClassRefs.CreateRoutine[0] = &TvxSqlCREATEFUNC::ClassInfo();
  vxSqlClassRefs.CreateRoutine[1] = &TvxSqlCREATEPROC::ClassInfo();
  vxSqlClassRefs.CreateRoutine[2] = &TvxSqlCREATETRIGGER::ClassInfo();
  vxSqlClassRefs.ExecuteToTable = [](TvxSqlNode* invocation, TvxSqlContext* context) -> TvxSqlTableProxy* {
    auto* call = dynamic_cast<TvxSqlExecStatement*>(invocation);
    if (!call) return nullptr;
    return call->ExecuteToTable(context);
  };
}
void vxsqlPSMFini() {
  vxSqlClassRefs.ExecuteToTable = nullptr;
  for (int i = 0; i < 3; ++i) vxSqlClassRefs.CreateRoutine[i] = nullptr;
  Unregister(PSMClasses());
}

void vxsqlDataDefInit() { Register(DataDefClasses()); }
void vxsqlDataDefFini() { Unregister(DataDefClasses()); }

void vxsqlViewsInit() {
  Register(ViewClasses());
  vxSqlClassRefs.CreateRoutine[3] = &TvxSqlCREATEVIEW::ClassInfo();
  vxSqlClassRefs.OpenView = vxOpenView;
}
void vxsqlViewsFini() {
  vxSqlClassRefs.OpenView = nullptr;
  vxSqlClassRefs.CreateRoutine[3] = nullptr;
  Unregister(ViewClasses());
}

}  // namespace

void vxSqlStatementsStartup() {
  vxSqlQueryStartup();
  vxStartUnit("vxsqlDataManip", vxsqlDataManipInit, vxsqlDataManipFini);
  vxStartUnit("vxsqlTest", vxsqlTestInit, vxsqlTestFini);
  vxStartUnit("vxsqlPSM", vxsqlPSMInit, vxsqlPSMFini);
  vxStartUnit("vxsqlDataDef", vxsqlDataDefInit, vxsqlDataDefFini);
  vxStartUnit("vxsqlViews", vxsqlViewsInit, vxsqlViewsFini);
  vxStartUnit("vxsqlDicTableFacts", [] { vxSqlInstallDicTableFacts(true); }, [] { vxSqlInstallDicTableFacts(false); });
}
