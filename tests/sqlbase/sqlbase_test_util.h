// Helpers of the SQL node base tests: stand-in statements and selects, a
// value node, and what a raised exception carried.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlFrontStartup.h"
#include "vxSqlHookGuard.h"

namespace sqltest {

inline std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

inline int32_t RaisedCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return -1;
}

inline std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }

// A statement that records its calls; its behaviour is set by the test.
class TTestStatement : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TTestStatement, TvxSqlRootNode)
 public:
  TTestStatement(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}

  std::string Text = "STMT";
  bool DDL = false;
  bool Invalidates = false;
  int32_t Result = 0;
  int32_t Read = 0;
  int32_t Affected = 0;
  int32_t Executed = 0;
  int32_t ResetCount = 0;
  int32_t SimplifyLeft = 0;
  std::function<void(TvxSqlContext*)> OnExecute;
  std::vector<std::string>* Trace = nullptr;

  void Assign(const TvxSqlNode& source) override {
    snCheckAssign(source);
    Text = static_cast<const TTestStatement&>(source).Text;
  }
  bool IsEqual(const TvxSqlNode* other) const override {
    return other && &other->GetClassInfo() == &GetClassInfo() && static_cast<const TTestStatement*>(other)->Text == Text;
  }
  void LoadFromStream(TvxSqlPSMReader& reader) override { Text = reader.ReadString(); }
  void SaveToStream(TvxSqlPSMWriter& writer) const override { writer.WriteString(Text); }
  void GetSQL(std::u16string& text) const override { text = vxStringToWideString(Text); }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool deep) override { cb(u, this, d); }
  void Bind(int32_t, TvxSqlContext*) override {
    if (Trace) Trace->push_back("bind " + Text);
  }
  int32_t Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t& rowsRead,
                  int32_t& rowsAffected) override {
    ++Executed;
    if (Trace) Trace->push_back("exec " + Text);
    if (OnExecute) OnExecute(context);
    rowsRead = Read;
    rowsAffected = Affected;
    return Result;
  }
  bool IsDDL() override { return DDL; }
  bool InvalidatesStatements() override { return Invalidates; }
  bool ReferencesTable(const std::string& t) override { return t == Text; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override {
    if (SimplifyLeft <= 0) return false;
    --SimplifyLeft;
    Text += "'";
    return true;
  }
  void Reset() override {
    ++ResetCount;
    if (Trace) Trace->push_back("reset " + Text);
  }
};

// Stand-ins of the query and statement classes the node base knows only by reference.
class TTestSelect : public TTestStatement {
  VX_SQL_LOCK_NODE(TTestSelect, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
};
class TTestBegin : public TTestStatement {
  VX_SQL_LOCK_NODE(TTestBegin, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
};
class TTestCommit : public TTestStatement {
  VX_SQL_LOCK_NODE(TTestCommit, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
};

// A value expression holding a constant (or, with a name, standing for a column).
class TTestValue : public TvxSqlValueNode {
  VX_SQL_NODE(TTestValue, TvxSqlValueNode)
 public:
  explicit TTestValue(TvxSqlNode* parent) : TvxSqlValueNode(parent) {}
  TvxVariant Value;
  uint8_t Type = 8;
  std::string Text = "1";
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = Value; }
  uint8_t GetResultType(TvxSqlContext*) override { return Type; }
  void Assign(const TvxSqlNode& source) override {
    snCheckAssign(source);
    const auto& s = static_cast<const TTestValue&>(source);
    Value = s.Value;
    Type = s.Type;
    Text = s.Text;
  }
  bool IsEqual(const TvxSqlNode* other) const override {
    return other && &other->GetClassInfo() == &GetClassInfo() && static_cast<const TTestValue*>(other)->Text == Text;
  }
  void LoadFromStream(TvxSqlPSMReader& reader) override {
    Text = reader.ReadString();
    Type = reader.ReadByte();
  }
  void SaveToStream(TvxSqlPSMWriter& writer) const override {
    writer.WriteString(Text);
    writer.WriteByte(Type);
  }
  void GetSQL(std::u16string& text) const override { text = u" " + vxStringToWideString(Text); }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  bool ReferencesTable(const std::string& name) override { return name == Text; }
};

// Starts the SQL layers once and registers the stand-ins and the class references
// (the hooks as they were come back when the running test ends).
inline void StartSql() {
  vxSqlFrontStartup();
  static bool registered = false;
  if (!registered) {
    registered = true;
    RegisterSqlNodeClass(TTestStatement::NodeClass());
    RegisterSqlNodeClass(TTestSelect::NodeClass());
    RegisterSqlNodeClass(TTestBegin::NodeClass());
    RegisterSqlNodeClass(TTestCommit::NodeClass());
    RegisterSqlNodeClass(TTestValue::NodeClass());
  }
  // The stand-ins last until the end of the running test.
  vxSqlGuardHooksForThisTest();
  vxSqlClassRefs.Select = &TTestSelect::ClassInfo();
  vxSqlClassRefs.BeginTransaction = &TTestBegin::ClassInfo();
  vxSqlClassRefs.CommitTransaction = &TTestCommit::ClassInfo();
}

}  // namespace sqltest
