// Test support for the filter tests: a fields source over a small record
// layout, record buffers, and a builder of expression trees.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vxllVariant.h"
#include "vxsdConst.h"
#include "vxsdFilterEngineBase.h"

namespace filtertest {

// ---- Fields source --------------------------------------------------------------------
struct FieldDef {
  std::string name;
  TvxFieldType type;
  int32_t units;
};

class FakeTypeInfo final : public IvxFieldTypeInfo {
 public:
  FakeTypeInfo(TvxFieldType t, int32_t units, int32_t decimals) : type_(t), units_(units), decimals_(decimals) {}
  int32_t QueryInterface(const TvxGuid&, void** obj) override {
    *obj = nullptr;
    return VX_E_NOINTERFACE;
  }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  TvxFieldType GetFieldType() const override { return type_; }
  int32_t GetUnits() const override { return units_; }
  int32_t GetDecimals() const override { return decimals_; }
  TvxLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }

 private:
  TvxFieldType type_;
  int32_t units_, decimals_;
};

// The record layout of a fields descriptor (layout version 2): fields in
// order without gaps, then the null bitmap at the next multiple of 4.
// Counts references so that tests can see engines let go of it.
class FakeFieldsSource : public IvxFieldsSource {
 public:
  explicit FakeFieldsSource(std::vector<FieldDef> fields) : fields_(std::move(fields)) {
    int32_t at = 0;
    for (auto& f : fields_) {
      int32_t units = f.units, decimals = 0;
      bool required = false;
      int32_t len = vxCalcFieldLength(f.type, units, decimals, required);
      f.units = units;
      offsets_.push_back(at);
      lengths_.push_back(len);
      infos_.emplace_back(f.type, units, decimals);
      at += len;
    }
    bitmapOffset_ = (at + 3) & ~3;
    recordLength_ = bitmapOffset_ + 4 * ((static_cast<int32_t>(fields_.size()) + 31) / 32);
  }

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override {
    if (iid == IID_IvxFieldsSource) {
      *obj = static_cast<IvxFieldsSource*>(this);
      return VX_S_OK;
    }
    *obj = nullptr;
    return VX_E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }

  bool GetFieldData(int32_t index, std::string_view name, const void* record, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override {
    lastName = name;
    if (index < 0 || index >= static_cast<int32_t>(fields_.size())) return false;
    const FieldDef& f = fields_[static_cast<size_t>(index)];
    type = f.type;
    size = f.units;
    auto* rec = static_cast<const uint8_t*>(record);
    isNull = !rec || IsNull(rec, index);
    data = rec ? rec + offsets_[static_cast<size_t>(index)] : nullptr;
    if (rec && f.type == vxtShortString) {
      size = data[0];
      ++data;
    }
    return true;
  }
  void GetFieldAsVariant(const void* record, int32_t index, TvxVariant& value) override {
    ++variantReads;
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offsets_[static_cast<size_t>(index)], 4);
    value = TvxVariant(v);
  }
  bool CanReadBlobs() override { return canReadBlobs; }
  int32_t FieldIndexByName(std::string_view name) override {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name.size() == name.size() && strncasecmp(fields_[i].name.c_str(), name.data(), name.size()) == 0)
        return static_cast<int32_t>(i);
    return -1;
  }
  int32_t FieldCount() override { return static_cast<int32_t>(fields_.size()); }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override { return &infos_[static_cast<size_t>(index)]; }
  TvxAbstractCursor* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override { return 0; }

  int32_t RecordLength() const { return recordLength_; }
  int32_t Offset(int i) const { return offsets_[static_cast<size_t>(i)]; }
  int32_t Length(int i) const { return lengths_[static_cast<size_t>(i)]; }
  bool IsNull(const uint8_t* rec, int i) const {
    uint32_t word;
    std::memcpy(&word, rec + bitmapOffset_ + 4 * (i / 32), 4);
    return (word >> (i % 32)) & 1;
  }
  void SetNull(uint8_t* rec, int i, bool null) const {
    uint32_t word;
    std::memcpy(&word, rec + bitmapOffset_ + 4 * (i / 32), 4);
    if (null)
      word |= 1u << (i % 32);
    else
      word &= ~(1u << (i % 32));
    std::memcpy(rec + bitmapOffset_ + 4 * (i / 32), &word, 4);
  }

  int32_t refs = 0;
  int variantReads = 0;
  bool canReadBlobs = false;
  std::string lastName;

 private:
  std::vector<FieldDef> fields_;
  std::vector<int32_t> offsets_, lengths_;
  std::vector<FakeTypeInfo> infos_;
  int32_t bitmapOffset_ = 0, recordLength_ = 0;
};

// A record buffer of a fake source; every field starts null.
class Record {
 public:
  explicit Record(const FakeFieldsSource& src) : src_(src), bytes_(static_cast<size_t>(src.RecordLength()), 0) {
    for (int i = 0; i < const_cast<FakeFieldsSource&>(src).FieldCount(); ++i) src_.SetNull(bytes_.data(), i, true);
  }
  template <class T>
  Record& Set(int field, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return SetBytes(field, &value, sizeof(T));
  }
  Record& SetBytes(int field, const void* bytes, size_t n) {
    std::memset(bytes_.data() + src_.Offset(field), 0, static_cast<size_t>(src_.Length(field)));
    if (n) std::memcpy(bytes_.data() + src_.Offset(field), bytes, n);
    src_.SetNull(bytes_.data(), field, false);
    return *this;
  }
  // vxtNullString / vxtChar: the characters (and a zero when there is room).
  Record& SetText(int field, std::string_view text) { return SetBytes(field, text.data(), text.size()); }
  Record& SetShortString(int field, std::string_view text) {
    std::string b(1, static_cast<char>(text.size()));
    b += text;
    return SetBytes(field, b.data(), b.size());
  }
  Record& SetWide(int field, std::u16string_view text) {
    std::vector<uint8_t> b;
    for (char16_t c : text) {
      b.push_back(static_cast<uint8_t>(c & 0xFF));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return SetBytes(field, b.data(), b.size());
  }
  Record& SetNull(int field) {
    src_.SetNull(bytes_.data(), field, true);
    return *this;
  }
  const uint8_t* Data() const { return bytes_.data(); }

 private:
  const FakeFieldsSource& src_;
  std::vector<uint8_t> bytes_;
};

// ---- Expression trees -------------------------------------------------------------------
// A node as the tests describe it; Build writes the tree bytes with the root
// first and each node before its operands.
struct Node {
  uint32_t cls = 0, op = 0;
  std::vector<Node> kids;
  uint16_t w8 = 0, w10 = 0;     // compare: ignore case, partial; field: number; const: type; continue: value
  std::vector<uint8_t> literal;  // field name (with terminator) or constant value
};

inline Node Field(uint16_t number, std::string name) {
  Node n;
  n.cls = 4;
  n.w8 = number;
  n.literal.assign(name.begin(), name.end());
  n.literal.push_back(0);
  return n;
}
inline Node Const(uint16_t type, std::vector<uint8_t> bytes) {
  Node n;
  n.cls = 5;
  n.w8 = type;
  n.literal = std::move(bytes);
  return n;
}
template <class T>
std::vector<uint8_t> BytesOf(const T& v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}
inline Node Str(std::string_view s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return Const(1, b);
}
inline Node CDate(int32_t day) { return Const(2, BytesOf(day)); }
inline Node CBool(bool v) { return Const(4, BytesOf<uint16_t>(v ? 1 : 0)); }
inline Node CI16(int16_t v) { return Const(5, BytesOf(v)); }
inline Node CI32(int32_t v) { return Const(6, BytesOf(v)); }
inline Node CF64(double v) { return Const(7, BytesOf(v)); }
inline Node CTime(int32_t ms) { return Const(10, BytesOf(ms)); }
inline Node CStamp(double ms) { return Const(11, BytesOf(ms)); }
inline Node CU16(uint16_t v) { return Const(12, BytesOf(v)); }
inline Node CU32(uint32_t v) { return Const(13, BytesOf(v)); }
inline Node CI64(int64_t v) { return Const(18, BytesOf(v)); }
inline Node CF80(long double v) {
  std::vector<uint8_t> b(10);
  std::memcpy(b.data(), &v, 10);  // x86 extended: the first 10 bytes
  return Const(14, b);
}
inline Node Cmp(uint32_t op, Node l, Node r, bool ignoreCase = false, uint16_t partial = 0) {
  Node n;
  n.cls = 3;
  n.op = op;
  n.w8 = ignoreCase ? 1 : 0;
  n.w10 = partial;
  n.kids = {std::move(l), std::move(r)};
  return n;
}
inline Node Bin(uint32_t op, Node l, Node r) {
  Node n;
  n.cls = 2;
  n.op = op;
  n.kids = {std::move(l), std::move(r)};
  return n;
}
inline Node Un(uint32_t op, Node x) {
  Node n;
  n.cls = 1;
  n.op = op;
  n.kids = {std::move(x)};
  return n;
}
inline Node Continue(bool v) {
  Node n;
  n.cls = 7;
  n.w8 = v ? 1 : 0;
  return n;
}
inline Node Raw(uint32_t cls, uint32_t op) {
  Node n;
  n.cls = cls;
  n.op = op;
  return n;
}

enum : uint32_t { kBlank = 1, kNotBlank = 2, kEq = 3, kNe = 4, kGt = 5, kLt = 6, kGe = 7, kLe = 8, kNot = 9, kAnd = 10,
                  kOr = 11, kLike = 30 };

class TreeWriter {
 public:
  std::vector<uint8_t> Build(const Node& root) {
    nodes_.clear();
    pool_.clear();
    Write(root);
    std::vector<uint8_t> t(10);
    uint16_t total = static_cast<uint16_t>(10 + nodes_.size() + pool_.size());
    Put16(t, 0, 1);
    Put16(t, 2, total);
    Put16(t, 4, count_);
    Put16(t, 6, 10);
    Put16(t, 8, static_cast<uint16_t>(10 + nodes_.size()));
    t.insert(t.end(), nodes_.begin(), nodes_.end());
    t.insert(t.end(), pool_.begin(), pool_.end());
    return t;
  }
  static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  uint16_t Write(const Node& n) {
    ++count_;
    auto at = static_cast<uint16_t>(nodes_.size());
    size_t size = 8;
    switch (n.cls) {
      case 1: case 7: size = 10; break;
      case 2: case 4: size = 12; break;
      case 5: size = 14; break;
      case 3: size = 16; break;
      default: break;
    }
    nodes_.resize(nodes_.size() + size, 0);
    Put32(nodes_, at, n.cls);
    Put32(nodes_, at + 4u, n.op);
    switch (n.cls) {
      case 1: Put16(nodes_, at + 8u, Write(n.kids[0])); break;
      case 2: {
        uint16_t l = Write(n.kids[0]);
        uint16_t r = Write(n.kids[1]);
        Put16(nodes_, at + 8u, l);
        Put16(nodes_, at + 10u, r);
        break;
      }
      case 3: {
        Put16(nodes_, at + 8u, n.w8);
        Put16(nodes_, at + 10u, n.w10);
        uint16_t l = Write(n.kids[0]);
        uint16_t r = Write(n.kids[1]);
        Put16(nodes_, at + 12u, l);
        Put16(nodes_, at + 14u, r);
        break;
      }
      case 4:
        Put16(nodes_, at + 8u, n.w8);
        Put16(nodes_, at + 10u, AddLiteral(n.literal));
        break;
      case 5:
        Put16(nodes_, at + 8u, n.w8);
        Put16(nodes_, at + 10u, static_cast<uint16_t>(n.literal.size()));
        Put16(nodes_, at + 12u, AddLiteral(n.literal));
        break;
      case 7: Put16(nodes_, at + 8u, n.w8); break;
      default: break;
    }
    return at;
  }
  uint16_t AddLiteral(const std::vector<uint8_t>& bytes) {
    auto at = static_cast<uint16_t>(pool_.size());
    pool_.insert(pool_.end(), bytes.begin(), bytes.end());
    return at;
  }

  std::vector<uint8_t> nodes_, pool_;
  uint16_t count_ = 0;
};

inline std::vector<uint8_t> Tree(const Node& root) { return TreeWriter().Build(root); }

}  // namespace filtertest
