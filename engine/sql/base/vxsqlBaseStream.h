// The node stream: the stored form of compiled routines, triggers and views
// (the "Code" column of the routine catalogue), its writer and reader, and
// the registry that maps a class name read from a stream to a node class.
//
// Byte format (little-endian): Boolean 1 byte; byte; integer 4 bytes signed;
// 64-bit integer 8 bytes; 8-bit string = integer n then n bytes (nothing for
// n <= 0); wide string = integer n then n UTF-16 units; short string = one
// length byte then the bytes; node = 0xFF, integer version, class name as a
// short string, then the node's own data; optional node = byte 0, or byte 1
// and a node. A node without the 0xFF marker (old form) begins with its class
// name and has version 1.
//
// Reader invariants (the stream comes from a table and may be damaged):
// S1. Nothing is read beyond the stream's size: every value and every
//     announced length is checked against the bytes left before anything is
//     read or allocated; a short stream raises EvxSqlPSMException 15498.
// S2. Nodes nest at most vxSqlMaxNodeDepth deep; deeper nesting raises 15498
//     instead of exhausting the stack.
// S3. A count of items (lists) never exceeds the bytes left in the stream.
// S4. Version is restored after a node that loaded; after a node that raised
//     it stays at the failed node's version.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllStreams.h"
#include "vxsqlBase.h"

constexpr int32_t vxSqlMaxNodeDepth = 256;

class TvxSqlPSMWriter : public TvxObject {
  VX_CLASS_INFO(TvxSqlPSMWriter, TvxObject)
 public:
  // The stream is not owned.
  explicit TvxSqlPSMWriter(TvxStream* target) : TargetStream(target) {}

  void WriteBoolean(bool value);
  void WriteByte(uint8_t value);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  void WriteString(const std::string& value);
  void WriteWideString(const std::u16string& value);
  // At most 255 bytes are written (a longer text raises 15498).
  void WriteShortString(const std::string& value);
  void WriteNode(const TvxSqlNode& node);
  void WriteOptionalNode(const TvxSqlNode* node);

  TvxStream* TargetStream;
};

class TvxSqlPSMReader : public TvxObject {
  VX_CLASS_INFO(TvxSqlPSMReader, TvxObject)
 public:
  // The stream is not owned; reading starts at its position.
  explicit TvxSqlPSMReader(TvxStream* source) : SourceStream(source) {}

  bool ReadBoolean();
  uint8_t ReadByte();
  int32_t ReadInteger();
  int64_t ReadInt64();
  std::string ReadString();
  std::u16string ReadWideString();
  std::string ReadShortString();
  // A new node under `parent` (the caller owns it).
  std::unique_ptr<TvxSqlNode> ReadNode(TvxSqlNode* parent);
  // Nil for the "no node" byte.
  std::unique_ptr<TvxSqlNode> ReadOptionalNode(TvxSqlNode* parent);
  // A count of items that follow (lists): not negative and not above the
  // bytes left (S3).
  int32_t ReadCount();
  // Reads a node that must be of class `cls` (or derive from it); raises
  // 15498 otherwise.
  std::unique_ptr<TvxSqlNode> ReadNodeOf(TvxSqlNode* parent, const TvxClassInfo& cls);
  template <class T>
  std::unique_ptr<T> ReadNodeAs(TvxSqlNode* parent) {
    return std::unique_ptr<T>(static_cast<T*>(ReadNodeOf(parent, T::ClassInfo()).release()));
  }
  // The same for an optional node: nil for the "no node" byte.
  std::unique_ptr<TvxSqlNode> ReadOptionalNodeOf(TvxSqlNode* parent, const TvxClassInfo& cls);
  template <class T>
  std::unique_ptr<T> ReadOptionalNodeAs(TvxSqlNode* parent) {
    return std::unique_ptr<T>(static_cast<T*>(ReadOptionalNodeOf(parent, T::ClassInfo()).release()));
  }

  // Bytes left before the end of the stream.
  int32_t Remaining();

  TvxStream* SourceStream;
  int32_t Version = 1;

 private:
  void spNeed(int64_t count);
  int32_t depth_ = 0;
};

// Registers a node class under its class name; "Class already registered"
// for a second registration of the name.
void RegisterSqlNodeClass(const TvxSqlNodeClass& nodeClass);
// Removes a class (start-up finalisers of the higher layers).
void UnregisterSqlNodeClass(const TvxSqlNodeClass& nodeClass);
// A new, empty node of the class registered under `className` (any case);
// "Type %s is not registered with the PSM streaming system" else.
std::unique_ptr<TvxSqlNode> CreateSqlNodeByName(const std::string& className, TvxSqlNode* parent);
// The registered class of that name, nil when none.
const TvxSqlNodeClass* vxSqlFindNodeClass(const std::string& className);
// Empties the registry (finalisation of the node base).
void vxSqlClearNodeClasses();
