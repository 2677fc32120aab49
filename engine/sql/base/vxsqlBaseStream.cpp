// The node stream: the stored form of compiled routines, triggers and views.
#include "vxsqlBaseStream.h"

#include <map>

#include "vxllFormat.h"
#include "vxsrBytes.h"

namespace {

constexpr uint8_t NodeMarker = 0xFF;

[[noreturn]] void RaiseDamaged(const char* what) {
  throw EvxSqlPSMException::CreateCodeFmt(vxec::IncompatibleStream, "Damaged node stream: %s", what);
}

struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Filled at start-up, read without a lock afterwards.
std::map<std::string, const TvxSqlNodeClass*, TNameLess>* registry = nullptr;

}  // namespace

// ---- writer -------------------------------------------------------------------------------

void TvxSqlPSMWriter::WriteBoolean(bool value) { WriteByte(value ? 1 : 0); }

void TvxSqlPSMWriter::WriteByte(uint8_t value) { TargetStream->WriteBuffer(&value, 1); }

void TvxSqlPSMWriter::WriteInteger(int32_t value) {
  uint8_t b[4];
  vxsr::PutI32(b, value);
  TargetStream->WriteBuffer(b, 4);
}

void TvxSqlPSMWriter::WriteInt64(int64_t value) {
  uint8_t b[8];
  vxsr::PutU64(b, static_cast<uint64_t>(value));
  TargetStream->WriteBuffer(b, 8);
}

void TvxSqlPSMWriter::WriteString(const std::string& value) {
  WriteInteger(static_cast<int32_t>(value.size()));
  if (!value.empty()) TargetStream->WriteBuffer(value.data(), static_cast<int32_t>(value.size()));
}

void TvxSqlPSMWriter::WriteWideString(const std::u16string& value) {
  WriteInteger(static_cast<int32_t>(value.size()));
  if (value.empty()) return;
  std::string bytes(value.size() * 2, '\0');
  for (size_t i = 0; i < value.size(); ++i) vxsr::PutU16(reinterpret_cast<uint8_t*>(&bytes[2 * i]), value[i]);
  TargetStream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TvxSqlPSMWriter::WriteShortString(const std::string& value) {
  if (value.size() > 255) throw EvxSqlPSMException::CreateCodeMsg(vxec::IncompatibleStream, "Short string too long");
  WriteByte(static_cast<uint8_t>(value.size()));
  if (!value.empty()) TargetStream->WriteBuffer(value.data(), static_cast<int32_t>(value.size()));
}

void TvxSqlPSMWriter::WriteNode(const TvxSqlNode& node) {
  WriteByte(NodeMarker);
  WriteInteger(node.GetStreamVersion());
  WriteShortString(node.ClassName());
  node.SaveToStream(*this);
}

void TvxSqlPSMWriter::WriteOptionalNode(const TvxSqlNode* node) {
  if (!node) {
    WriteByte(0);
    return;
  }
  WriteByte(1);
  WriteNode(*node);
}

// ---- reader -------------------------------------------------------------------------------

int32_t TvxSqlPSMReader::Remaining() {
  const int32_t pos = SourceStream->GetPosition();
  const int32_t size = SourceStream->GetSize();
  return pos < 0 || size <= pos ? 0 : size - pos;
}

void TvxSqlPSMReader::spNeed(int64_t count) {
  // S1: every read is checked against the bytes left before it is made.
  if (count < 0 || count > Remaining()) RaiseDamaged("unexpected end of data");
}

bool TvxSqlPSMReader::ReadBoolean() { return ReadByte() != 0; }

uint8_t TvxSqlPSMReader::ReadByte() {
  spNeed(1);
  uint8_t b = 0;
  SourceStream->ReadBuffer(&b, 1);
  return b;
}

int32_t TvxSqlPSMReader::ReadInteger() {
  spNeed(4);
  uint8_t b[4];
  SourceStream->ReadBuffer(b, 4);
  return vxsr::GetI32(b);
}

int64_t TvxSqlPSMReader::ReadInt64() {
  spNeed(8);
  uint8_t b[8];
  SourceStream->ReadBuffer(b, 8);
  return static_cast<int64_t>(vxsr::GetU64(b));
}

std::string TvxSqlPSMReader::ReadString() {
  const int32_t n = ReadInteger();
  if (n <= 0) return {};
  spNeed(n);  // S1: the length is checked before the string is made
  std::string s(static_cast<size_t>(n), '\0');
  SourceStream->ReadBuffer(s.data(), n);
  return s;
}

std::u16string TvxSqlPSMReader::ReadWideString() {
  const int32_t n = ReadInteger();
  if (n <= 0) return {};
  spNeed(2 * static_cast<int64_t>(n));  // S1
  std::string bytes(2 * static_cast<size_t>(n), '\0');
  SourceStream->ReadBuffer(bytes.data(), 2 * n);
  std::u16string s(static_cast<size_t>(n), u'\0');
  for (int32_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = vxsr::GetU16(reinterpret_cast<const uint8_t*>(&bytes[2 * static_cast<size_t>(i)]));
  return s;
}

std::string TvxSqlPSMReader::ReadShortString() {
  const uint8_t n = ReadByte();
  spNeed(n);  // S1
  std::string s(n, '\0');
  if (n) SourceStream->ReadBuffer(s.data(), n);
  return s;
}

int32_t TvxSqlPSMReader::ReadCount() {
  const int32_t n = ReadInteger();
  if (n < 0 || n > Remaining()) RaiseDamaged("invalid item count");  // S3
  return n;
}

std::unique_ptr<TvxSqlNode> TvxSqlPSMReader::ReadNode(TvxSqlNode* parent) {
  if (depth_ >= vxSqlMaxNodeDepth) RaiseDamaged("nodes nested too deeply");  // S2
  int32_t version = 1;
  const uint8_t first = ReadByte();
  if (first == NodeMarker) {
    version = ReadInteger();
  } else {
    SourceStream->Seek(-1, vxsoFromCurrent);  // old form: the class name's length byte
  }
  const std::string className = ReadShortString();
  std::unique_ptr<TvxSqlNode> node = CreateSqlNodeByName(className, parent);
  const int32_t saved = Version;
  Version = version;
  ++depth_;
  try {
    node->LoadFromStream(*this);
  } catch (...) {
    --depth_;
    throw;  // S4: Version stays at the failed node's version
  }
  --depth_;
  Version = saved;  // S4
  return node;
}

std::unique_ptr<TvxSqlNode> TvxSqlPSMReader::ReadOptionalNode(TvxSqlNode* parent) {
  if (ReadByte() == 0) return nullptr;
  return ReadNode(parent);
}

namespace {
void CheckNodeClass(const TvxSqlNode& node, const TvxClassInfo& cls) {
  if (!node.InheritsFrom(cls))
    throw EvxSqlPSMException::CreateCodeFmt(vxec::IncompatibleStream, "Damaged node stream: %s found where %s expected",
                                            node.ClassName(), cls.Name);
}
}  // namespace

std::unique_ptr<TvxSqlNode> TvxSqlPSMReader::ReadOptionalNodeOf(TvxSqlNode* parent, const TvxClassInfo& cls) {
  std::unique_ptr<TvxSqlNode> node = ReadOptionalNode(parent);
  if (node) CheckNodeClass(*node, cls);
  return node;
}

std::unique_ptr<TvxSqlNode> TvxSqlPSMReader::ReadNodeOf(TvxSqlNode* parent, const TvxClassInfo& cls) {
  std::unique_ptr<TvxSqlNode> node = ReadNode(parent);
  CheckNodeClass(*node, cls);
  return node;
}

// ---- registry -----------------------------------------------------------------------------

void RegisterSqlNodeClass(const TvxSqlNodeClass& nodeClass) {
  if (!registry) registry = new std::map<std::string, const TvxSqlNodeClass*, TNameLess>();
  auto [it, added] = registry->emplace(nodeClass.Info->Name, &nodeClass);
  (void)it;
  if (!added) throw EvxBaseException::CreateMsg("Class already registered");
}

void UnregisterSqlNodeClass(const TvxSqlNodeClass& nodeClass) {
  if (!registry) return;
  auto it = registry->find(nodeClass.Info->Name);
  if (it != registry->end() && it->second == &nodeClass) registry->erase(it);
}

const TvxSqlNodeClass* vxSqlFindNodeClass(const std::string& className) {
  if (!registry) return nullptr;
  auto it = registry->find(className);
  return it == registry->end() ? nullptr : it->second;
}

std::unique_ptr<TvxSqlNode> CreateSqlNodeByName(const std::string& className, TvxSqlNode* parent) {
  const TvxSqlNodeClass* cls = vxSqlFindNodeClass(className);
  if (!cls) throw EvxBaseException::CreateMsgFmt("Type %s is not registered with the PSM streaming system", className.c_str());
  return std::unique_ptr<TvxSqlNode>(cls->Create(parent));
}

void vxSqlClearNodeClasses() {
  delete registry;
  registry = nullptr;
}
