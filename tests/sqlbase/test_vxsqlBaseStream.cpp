// The node stream: its byte format, round trips of nodes, the old node form,
// versions of nested nodes, the class registry, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sqlbase_test_util.h"

using namespace sqltest;

namespace {

class SqlNodeStream : public ::testing::Test {
 protected:
  void SetUp() override { StartSql(); }

  static std::vector<uint8_t> Bytes(TvxMemoryStream& s) {
    return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
  }
  static std::unique_ptr<TvxSqlNode> ReadBack(const std::vector<uint8_t>& bytes, TvxSqlNode* parent = nullptr) {
    std::vector<uint8_t> copy(bytes);
    TvxStaticMemoryStream s(copy.data(), static_cast<int32_t>(copy.size()));
    TvxSqlPSMReader r(&s);
    return r.ReadNode(parent);
  }
};

// Records the reader's version as it loads.
class TVersionProbe : public TTestValue {
  VX_SQL_NODE(TVersionProbe, TTestValue)
 public:
  explicit TVersionProbe(TvxSqlNode* parent) : TTestValue(parent) {}
  int32_t Written = 1;
  std::vector<int32_t> Seen;
  std::unique_ptr<TvxSqlNode> Child;
  int32_t GetStreamVersion() const override { return Written; }
  void LoadFromStream(TvxSqlPSMReader& reader) override {
    Seen.push_back(reader.Version);
    Child = reader.ReadOptionalNode(this);
    Seen.push_back(reader.Version);
  }
  void SaveToStream(TvxSqlPSMWriter& writer) const override { writer.WriteOptionalNode(Child.get()); }
};

TEST_F(SqlNodeStream, PrimitivesHaveTheirByteForm) {
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteBoolean(true);
  w.WriteByte(7);
  w.WriteInteger(-2);
  w.WriteInt64(0x0102030405060708LL);
  w.WriteString("");
  w.WriteString("ab");
  w.WriteWideString(u"");
  w.WriteWideString(u"\u00e9");
  w.WriteShortString("xy");
  w.WriteOptionalNode(nullptr);
  const std::vector<uint8_t> expected = {1, 7, 0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0,
                                         2, 0, 0,    0,    'a',  'b',  0, 0, 0, 0, 1, 0, 0, 0, 0xE9, 0,
                                         2, 'x', 'y', 0};
  EXPECT_EQ(Bytes(s), expected);

  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadByte(), 7);
  EXPECT_EQ(r.ReadInteger(), -2);
  EXPECT_EQ(r.ReadInt64(), 0x0102030405060708LL);
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(r.ReadString(), "ab");
  EXPECT_EQ(r.ReadWideString(), u"");
  EXPECT_EQ(r.ReadWideString(), u"\u00e9");
  EXPECT_EQ(r.ReadShortString(), "xy");
  EXPECT_EQ(r.ReadOptionalNode(nullptr), nullptr);
  EXPECT_EQ(r.Remaining(), 0);
}

TEST_F(SqlNodeStream, NodesRoundTripEqual) {
  TTestStatement owner(nullptr, nullptr);
  // A script with a block, a SET PASSWORDS, a column, an insert item and a
  // field reference with arguments inside a node list.
  TvxSqlBlock script(nullptr, nullptr);
  auto* block = new TvxSqlStatementBlock(&script, nullptr);
  block->Atomic = 1;
  auto* st = new TTestStatement(block, nullptr);
  st->Text = "inner";
  block->Add(st);
  script.Add(block);
  auto* pw = new TvxSqlSetPasswords(&script, nullptr);
  pw->Mode = 1;
  pw->Passwords = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  script.Add(pw);

  TvxSqlNodeList list(&owner);
  auto* col = new TvxSqlColumn(&owner);
  col->scSetName("Price");
  list.Add(col);
  auto* item = new TvxSqlInsertItem(&owner);
  item->Name.Set("Qty");
  list.Add(item);
  auto* ref = new TvxSqlFieldRef(&owner);
  ref->sfrSetFieldName("F");
  auto* arg = new TTestValue(ref);
  arg->Text = "42";
  ref->AddArgument(arg);
  list.Add(ref);

  for (const TvxSqlNode* node : std::initializer_list<const TvxSqlNode*>{&script, &list}) {
    TvxMemoryStream s;
    TvxSqlPSMWriter w(&s);
    w.WriteNode(*node);
    std::unique_ptr<TvxSqlNode> back = ReadBack(Bytes(s));
    EXPECT_STREQ(back->ClassName(), node->ClassName());
    EXPECT_TRUE(back->IsEqual(node)) << node->ClassName();
    EXPECT_EQ(back->SQLText(), node->SQLText());
  }
}

TEST_F(SqlNodeStream, OldNodeFormAndNestedVersions) {
  // Old form: the class name first, no marker and no version.
  std::vector<uint8_t> old = {12};
  for (char c : std::string("TvxSqlColumn")) old.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : std::initializer_list<uint8_t>{3, 0, 0, 0, 'Q', 't', 'y'}) old.push_back(b);
  std::unique_ptr<TvxSqlNode> n = ReadBack(old);
  EXPECT_EQ(static_cast<TvxSqlColumn*>(n.get())->scGetName(), "Qty");

  // A version-1 node inside a version-2 node: the reader holds 1 while the
  // inner one loads and 2 again afterwards.
  RegisterSqlNodeClass(TVersionProbe::NodeClass());
  TVersionProbe outer(nullptr);
  outer.Written = 2;
  auto inner = std::make_unique<TVersionProbe>(&outer);
  inner->Written = 1;
  outer.Child = std::move(inner);
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(outer);
  std::unique_ptr<TvxSqlNode> back = ReadBack(Bytes(s));
  auto* o = static_cast<TVersionProbe*>(back.get());
  EXPECT_EQ(o->Seen, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(static_cast<TVersionProbe*>(o->Child.get())->Seen, (std::vector<int32_t>{1, 1}));
  UnregisterSqlNodeClass(TVersionProbe::NodeClass());
}

TEST_F(SqlNodeStream, Registry) {
  EXPECT_EQ(Raised([] { RegisterSqlNodeClass(TvxSqlColumn::NodeClass()); }),
            "OrvaneDB: Class already registered [no error code]");
  TTestStatement owner(nullptr, nullptr);
  std::unique_ptr<TvxSqlNode> n = CreateSqlNodeByName("tvxsqlcolumn", &owner);
  EXPECT_STREQ(n->ClassName(), "TvxSqlColumn");
  EXPECT_EQ(n->GetParent(), &owner);
  // Lock nodes get the lock-node constructor: a block under a SELECT shares its container.
  TTestSelect select(nullptr, nullptr);
  std::unique_ptr<TvxSqlNode> b = CreateSqlNodeByName("TvxSqlStatementBlock", &select);
  EXPECT_EQ(static_cast<TvxSqlLockNode*>(b.get())->GetLockContainer(), select.GetLockContainer());
  EXPECT_EQ(Raised([] { CreateSqlNodeByName("TvxSqlNoSuchNode", nullptr); }),
            "OrvaneDB: Type TvxSqlNoSuchNode is not registered with the PSM streaming system [no error code]");
}

// Damaged streams end in an exception and read nothing beyond their end.
TEST_F(SqlNodeStream, DamagedStreamsRaise) {
  TTestStatement owner(nullptr, nullptr);
  TvxSqlNodeList list(&owner);
  auto* col = new TvxSqlColumn(&owner);
  col->scSetName("Price");
  list.Add(col);
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(list);
  const std::vector<uint8_t> good = Bytes(s);

  // Every cut of a good stream raises 15498.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    cut.reserve(cut.size() + 1);
    EXPECT_EQ(RaisedCode([&] { ReadBack(cut); }), 15498) << "cut at " << n;
  }

  auto withInt = [&](size_t at, int32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  const size_t listCount = 1 + 4 + 1 + std::strlen("TvxSqlNodeList");
  const size_t nameLength = listCount + 4 + 1 + 4 + 1 + std::strlen("TvxSqlColumn");
  EXPECT_EQ(RaisedCode([&] { ReadBack(withInt(listCount, 0x7FFFFFFF)); }), 15498);  // item count
  EXPECT_EQ(RaisedCode([&] { ReadBack(withInt(listCount, -1)); }), 15498);
  EXPECT_EQ(RaisedCode([&] { ReadBack(withInt(nameLength, 0x7FFFFFFF)); }), 15498);  // string length
  // A negative string length reads as an empty string (nothing follows it).
  EXPECT_NO_THROW(ReadBack(withInt(nameLength, -5)));

  // Nodes nested deeper than the reader allows.
  std::vector<uint8_t> deep;
  for (int i = 0; i < vxSqlMaxNodeDepth + 10; ++i) {
    deep.push_back(0xFF);
    for (uint8_t b : {1, 0, 0, 0}) deep.push_back(b);
    deep.push_back(static_cast<uint8_t>(std::strlen("TvxSqlNodeList")));
    for (char c : std::string("TvxSqlNodeList")) deep.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : {1, 0, 0, 0}) deep.push_back(b);
  }
  EXPECT_EQ(RaisedCode([&] { ReadBack(deep, &owner); }), 15498);

  // A node of the wrong kind where a statement is expected.
  TvxSqlStatementBlock block(nullptr, nullptr);
  block.Add(new TTestStatement(&block, nullptr));
  TvxMemoryStream bs;
  TvxSqlPSMWriter bw(&bs);
  bw.WriteNode(block);
  std::vector<uint8_t> bad = Bytes(bs);
  const std::string stmt = "TTestStatement";
  auto at = std::search(bad.begin(), bad.end(), stmt.begin(), stmt.end());
  ASSERT_NE(at, bad.end());
  std::vector<uint8_t> swapped(bad.begin(), at - 1);
  const std::string value = "TTestValue";
  swapped.push_back(static_cast<uint8_t>(value.size()));
  swapped.insert(swapped.end(), value.begin(), value.end());
  swapped.insert(swapped.end(), at + static_cast<std::ptrdiff_t>(stmt.size()), bad.end());
  swapped.insert(swapped.end() - 1, 8);  // the value node's type byte
  EXPECT_EQ(RaisedCode([&] { ReadBack(swapped); }), 15498);
}

}  // namespace
