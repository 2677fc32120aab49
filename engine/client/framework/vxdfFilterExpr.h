// Filter expressions of the framework: a parser for filter texts
// (TExprParser) and an expression builder (TFilterExpr) that write the
// binary expression-tree format the dictionary's simple-expression filter
// engine evaluates (the TvxCANExpr layout; see
// engine/dictionary/vxsdFilterEngineSimpleExpression.h). Only the byte
// layout is shared: this unit depends on the foundation alone.
//
// Filter text syntax (keywords and field names ignore case):
//   expr      := and { OR and }
//   and       := not { AND not }
//   not       := NOT not | predicate
//   predicate := operand [ op operand | IS [NOT] NULL | [NOT] LIKE 'pattern' ]
//   operand   := '(' expr ')' | field | 'text' | number | TRUE | FALSE | NULL
//   op        := = | <> | != | < | > | <= | >=
//   field     := name | [any name] | "any name"
// 'text' doubles a quote inside. `x = NULL` and `x <> NULL` test for blank.
// A text constant ending in '*' compares as a prefix unless the options
// hold foNoPartialCompare; foCaseInsensitive compares texts without regard
// to case. LIKE takes 'abc' (equal), 'abc%' (prefix) and '%abc%'
// (substring); other wildcard patterns are refused. A Boolean field may
// stand alone as a condition; TRUE and FALSE alone are constant conditions.
// Arithmetic and functions are refused ("Operation not supported in a
// filter expression").
//
// Constants take the logical type code of the field they are compared with
// (the field-type map); a constant compared with a constant keeps the type
// of its literal. BCD fields (code 8) are compared with a float constant
// (code 7), the form the engine's evaluator reads for BCD values. A
// constant that cannot be brought into its field's type raises "Constant is
// not of the correct type". A constant on the left of a field is moved to
// the right (the operator mirrored), as the evaluator types a comparison by
// its left operand.
//
// Invariants:
// F1. The parser reads only inside the text it was given and stops at its
//     end; every failure is an EDatabaseError, never a crash.
// F2. Nesting is bounded (vxdfMaxFilterDepth levels of parentheses, NOT and
//     operator chains), so neither the parser's recursion nor the engine's
//     evaluation can exhaust the stack; deeper texts raise "Filter
//     expression is too complex", as does a tree above 65535 bytes.
// F3. The tree written holds each node before its operands, the root at
//     node offset 0, every offset inside the declared size, every literal
//     zero-terminated where the format wants it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vxdfConsts.h"
#include "vxdfErrors.h"
#include "vxllVariant.h"

class TDataSet;

constexpr int vxdfMaxFilterDepth = 256;

// Operators of the tree format.
enum TCANOperator : uint32_t {
  coISBLANK = 1, coNOTBLANK = 2, coEQ = 3, coNE = 4, coGT = 5, coLT = 6, coGE = 7, coLE = 8, coNOT = 9,
  coAND = 10, coOR = 11, coLIKE = 30
};

// The field-type map: framework field type -> logical type code written for
// constants of that type (0: the type cannot be used in a filter).
using TvxFilterTypeMap = std::array<uint16_t, vxdfFieldTypeCount>;
// The client datasets' map (ftString 1, ftSmallint 5, ftInteger 6, ...).
const TvxFilterTypeMap& vxdfDefaultFilterTypeMap();

// A field a filter may name: its 1-based number in the record and its type.
struct TvxFilterField {
  int32_t FieldNo = 0;
  TFieldType DataType = ftUnknown;
  std::string Name;
};
// Answers false for an unknown name.
using TvxFilterFieldResolver = std::function<bool(std::string_view name, TvxFilterField& field)>;
// The data fields of a dataset (calculated and lookup fields are refused
// with "Field '%s' cannot be used in a filter expression").
TvxFilterFieldResolver vxdfDataSetFieldResolver(TDataSet* dataSet);

// Builds expression trees node by node.
class TFilterExpr {
 public:
  using TNode = int32_t;  // -1 = none

  TFilterExpr(TvxFilterFieldResolver resolver, const TvxFilterTypeMap& typeMap, TFilterOptions options);

  // A field operand; an unknown name raises "Field '%s' not found".
  TNode NewFieldNode(std::string_view name);
  // A constant operand, typed when it meets a field in a comparison.
  TNode NewConstNode(const TvxVariant& value);
  // `field op value`: a comparison of a field with a constant (a Null value
  // with coEQ/coNE gives the blank tests).
  TNode NewCompareNode(std::string_view fieldName, TCANOperator op, const TvxVariant& value);
  // AND, OR (two operands), NOT, ISBLANK, NOTBLANK (one operand, right = -1)
  // and the comparisons (two operands).
  TNode NewNode(TCANOperator op, TNode left, TNode right = -1);
  // A constant condition (TRUE / FALSE standing alone).
  TNode NewConstantCondition(bool value);
  // Marks a comparison of a text constant as partial (prefix of the
  // constant's length).
  void SetPartial(TNode compare);
  // Writes the tree rooted at `root` (F3).
  std::vector<uint8_t> GetFilterData(TNode root) const;

 private:
  friend class TExprParser;
  struct Node {
    uint32_t Class = 0, Op = 0;
    TNode Left = -1, Right = -1;
    // field
    TvxFilterField Field;
    // constant: the literal until typed, then the type code and bytes
    TvxVariant Literal;
    bool Typed = false;
    uint16_t ConstType = 0;
    std::vector<uint8_t> ConstData;
    // compare
    bool IgnoreCase = false;
    uint16_t Partial = 0;
    int Depth = 1;
  };
  TNode Add(Node node);
  void TypeConstant(TNode constant, const TvxFilterField* field);
  bool IsText(TNode constant) const;
  int DepthOf(TNode n) const { return n < 0 ? 0 : nodes_[static_cast<size_t>(n)].Depth; }

  TvxFilterFieldResolver resolver_;
  TvxFilterTypeMap typeMap_;
  TFilterOptions options_;
  std::vector<Node> nodes_;
};

// Parses a filter text into a builder's nodes; Parse answers the root (-1
// for an empty or blank text).
class TExprParser {
 public:
  TExprParser(TFilterExpr& builder, std::string_view text);
  TFilterExpr::TNode Parse();

 private:
  enum class Tok { End, Name, Text, Number, LParen, RParen, Op, Keyword, Other };
  struct Token {
    Tok Kind = Tok::End;
    std::string Text;  // name, text value, number text, operator or upper-cased keyword
  };
  void Next();
  TFilterExpr::TNode ParseOr(int depth);
  TFilterExpr::TNode ParseAnd(int depth);
  TFilterExpr::TNode ParseNot(int depth);
  TFilterExpr::TNode ParsePredicate(int depth);
  TFilterExpr::TNode ParseOperand(int depth);
  TFilterExpr::TNode Compare(TCANOperator op, TFilterExpr::TNode left, TFilterExpr::TNode right);
  TFilterExpr::TNode Like(TFilterExpr::TNode left, bool negate);
  bool IsKeyword(const char* word) const { return token_.Kind == Tok::Keyword && token_.Text == word; }
  std::string Describe() const;

  TFilterExpr& b_;
  std::string_view text_;
  size_t pos_ = 0;
  Token token_;
};

// Parses `text` with the given fields, map and options and answers the
// tree bytes (empty for a blank text).
std::vector<uint8_t> vxdfParseFilter(std::string_view text, const TvxFilterFieldResolver& resolver,
                                     const TvxFilterTypeMap& typeMap, TFilterOptions options);
