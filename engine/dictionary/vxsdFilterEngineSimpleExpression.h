// Simple-expression filters: a binary expression tree in the dataset
// framework's filter format (TvxCANExpr), evaluated by the engine itself.
//
// Tree format (all integers little-endian):
//   offset 0  u16 version of the tree
//   offset 2  u16 total size of the tree in bytes (the copy length)
//   offset 4  u16 number of nodes
//   offset 6  u16 node area start, offset 8  u16 literal pool start
// Node offsets count from the node area start (the root is at 0), literal
// offsets from the literal pool start. A node is u32 class, u32 operator
// and, by class: 1 unary (operand), 2 binary (left, right), 3 compare
// (ignore-case flag, partial length, left, right), 4 field (1-based number,
// name offset), 5 constant (type code, size, value offset), 7 continue
// (value); each of these words is a u16.
//
// Invariants:
// 1. The engine checks a tree once, when it is created, and refuses a
//    malformed one with EvxBaseFilterEngineException 10051 ("Invalid
//    Filter"): every node and every literal (with its zero terminator where
//    it has one) lies inside the tree's declared size, which must not exceed
//    the bytes present; no node refers to itself or to an ancestor; nesting
//    is at most vxMaxFilterExprDepth; a constant of a known type holds at
//    least that type's width. Evaluation then reads only checked bytes.
// 2. Evaluation never changes the tree or the record; it copies nothing but
//    the text forms of wide-character, wide-string and GUID values and the
//    lower-cased texts of a like that ignores case, each taken from the
//    engine's allocator for one comparison.
// 3. A comparison whose right value cannot be brought into the family chosen
//    by the left value, or one of whose operands yields no value (a
//    condition used as an operand), is false whatever its operator. A
//    constant standing alone as a condition is false.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllUtils.h"
#include "vxsdFilterEngineBase.h"

// Deepest nesting of nodes an expression tree may have.
constexpr int vxMaxFilterExprDepth = 1024;

// The byte form of one whole expression tree; immutable, shared by copies.
class TvxCANExpr {
 public:
  TvxCANExpr() = default;
  // Takes the bytes over as they are (checked only by the engine).
  explicit TvxCANExpr(TvxDynByteArray bytes);
  // Copies a tree in memory: as many bytes as its header word at offset 2
  // says. Null or a size of 0 gives the empty expression.
  static TvxCANExpr FromTree(const void* tree);

  const uint8_t* Data() const { return bytes_ ? bytes_->data() : nullptr; }
  int32_t Size() const { return bytes_ ? static_cast<int32_t>(bytes_->size()) : 0; }
  bool Empty() const { return Size() == 0; }
  bool SameBytes(const TvxCANExpr& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const TvxDynByteArray> bytes_;
};

VX_DECLARE_EXCEPTION(EvxBaseSimpleExpressionFilterDescriptorException, EvxBaseFilterDescriptorException);
VX_DECLARE_EXCEPTION(EvxSimpleExpressionFilterDescriptorException, EvxBaseSimpleExpressionFilterDescriptorException);

class TvxBaseSimpleExpressionFilterDescriptor : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxBaseSimpleExpressionFilterDescriptor, TvxBaseFilterDescriptor)
 public:
  // Copies the tree at `tree` (see TvxCANExpr::FromTree).
  explicit TvxBaseSimpleExpressionFilterDescriptor(const void* tree);
  explicit TvxBaseSimpleExpressionFilterDescriptor(const TvxCANExpr& expression) : expression_(expression) {}

  const TvxCANExpr& GetExpression() const { return expression_; }
  // Text of the filter as the client wrote it; only carried through streams.
  const std::string& GetText() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }

  // Class name, then: version (1 without text, else 2), u16 expression
  // size, the expression bytes, and for version 2 a u16 text length and the
  // text. An expression or text above 65535 bytes raises 9986.
  int32_t SaveToStream(TvxStream* stream) override;

 protected:
  // Reads a body (after the class name) into this descriptor.
  void sefdReadBody(TvxStream* stream);

 private:
  TvxCANExpr expression_;
  std::string text_;
};

class TvxSimpleExpressionFilterDescriptor : public TvxBaseSimpleExpressionFilterDescriptor {
  VX_CLASS_INFO(TvxSimpleExpressionFilterDescriptor, TvxBaseSimpleExpressionFilterDescriptor)
 public:
  using TvxBaseSimpleExpressionFilterDescriptor::TvxBaseSimpleExpressionFilterDescriptor;

  // Reads a body: a version other than 1 or 2 or a short text raises
  // EvxSimpleExpressionFilterDescriptorException 15498; short expression
  // bytes raise the stream's read error.
  static TvxBaseFilterDescriptor* CreateFromStream(TvxStream* stream);
};

class TvxBaseSimpleExpressionFilterEngine : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxBaseSimpleExpressionFilterEngine, TvxBaseFilterEngine)
 public:
  // Takes the expression of a simple-expression descriptor (empty for null
  // or another kind) and checks it (invariant 1).
  TvxBaseSimpleExpressionFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource);

  // A new TvxSimpleExpressionFilterDescriptor over the same bytes.
  TvxBaseFilterDescriptor* GetDescriptor() override;
  // True when inactive or the expression is empty; else the root node
  // evaluated as a condition.
  bool MatchRecord(const void* recordBuffer) override;

  const TvxCANExpr& GetExpression() const { return expression_; }

 private:
  TvxCANExpr expression_;
};

class TvxSimpleExpressionFilterEngine : public TvxBaseSimpleExpressionFilterEngine {
  VX_CLASS_INFO(TvxSimpleExpressionFilterEngine, TvxBaseSimpleExpressionFilterEngine)
 public:
  using TvxBaseSimpleExpressionFilterEngine::TvxBaseSimpleExpressionFilterEngine;
};

// Checks a tree as the engine does (invariant 1); answers "" when it is
// sound, else the reason. An empty expression is sound.
std::string vxCheckCANExpr(const uint8_t* bytes, int32_t size);

// Unit start-up and end: registers (unregisters) the descriptor and the
// engine class.
void vxsdFilterEngineSimpleExpressionStartup();
void vxsdFilterEngineSimpleExpressionShutdown();
