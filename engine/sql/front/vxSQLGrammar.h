// The grammar of the SQL dialect as data: one expression per production,
// made of tokens, token ranges, references to productions, sequences,
// ordered choices, options, repetitions and separated lists. The parser
// interprets it in phase 1 and replays it in phase 2.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// Productions (the nonterminals of the dialect).
enum TvxSqlProduction : int32_t {
  // scripts, statements and procedural statements
  spScript, spTOption, spLOption, spVOption, spCustomSwitch, spStatement, spBOption, spIOption, spSOption,
  spStatementBody, spBlock, spStatementList, spDeclare, spSet, spIf, spWhile, spRepeat, spLeave, spIterate,
  spReturn, spNestedTableExpression, spCall, spRoutineInvocation, spLog, spTry, spSignal, spStartTransaction,
  spCommit, spRollback, spSetPasswords, spPasswordList, spAssert, spName, spIdentifier,
  // queries, table expressions and data manipulation
  spTableExpression, spNonJoinTableExpression, spNonJoinTableTerm, spNonJoinTablePrimary, spJoinedTable,
  spJoinClause, spTablePrimary, spTableReference, spCorrelationName, spUsingList, spSelect, spNestedSelect,
  spSelectList, spSelectItem, spColumnAlias, spFromList, spFromItem, spColumnNameList, spGroupColumnList,
  spGroupColumn, spOrderList, spOrderItem, spOrderColumn, spSortOptions, spInsert, spValuesClause,
  spInsertValueList, spInsertValue, spUpdate, spUpdateList, spUpdateItem, spDelete,
  // expressions, predicates and literals
  spSearchCondition, spBooleanTerm, spBooleanFactor, spPredicate, spComparisonClause, spAllOrAny, spBetween,
  spLike, spIn, spValueList, spMatch, spIs, spExists, spUnique, spContains, spFullTextCondition,
  spFullTextTerm, spFullTextFactor, spValueExpression, spTerm, spFactor, spParenthesizedOperand,
  spNameReference, spArgumentList, spAggregate, spSpecialFunction, spCase, spSimpleWhenList, spSimpleWhen,
  spSearchedWhenList, spSearchedWhen, spCast, spCharacterLiteral, spUnicodeLiteral, spBinaryLiteral,
  spSignedInteger, spBooleanLiteral, spIntervalLiteral, spDateTimeField,
  // data definition and routines
  spCreate, spCreateTable, spTableElement, spColumnDefinition, spReferentialAction, spDefaultValue,
  spTableConstraint, spKeyColumnList, spColumnName, spCreateIndex, spIndexColumn, spCreateView,
  spCreateFunction, spCreateProcedure, spExternalName, spRoutineCharacteristics, spCreateTrigger,
  spTriggerEvent, spTransitionName, spCreateAssembly, spAlter, spAlterColumnAction, spDrop, spDropRoutine,
  spIfExists, spDataType, spStringType, spCharacterStringType, spNationalStringType, spPrecisionAndScale,
  spLengthInParentheses, spOptionalLength, spCollationClause, spCompareFlags,
  spCount
};

enum TvxGrammarKind : uint8_t { gkToken, gkRange, gkProduction, gkSeq, gkAlt, gkOpt, gkRep, gkRep1, gkList, gkOptList };

// What an element can start with is worked out once from the grammar, so
// the recognizer can pass over an element that cannot match at the current
// token without entering it:
//  - FirstSet: the set of token codes the element can consume first (the
//    code GrammarNoToken, which stands for "past the last token", is in
//    none);
//  - Nullable: the element can match without consuming a token;
//  - Depth: the most marks the element takes at once when it is entered
//    at a token outside its first set (it consumes nothing then), so the
//    caller knows whether entering it could have run out of marks
//    (GrammarUnboundedDepth when the grammar does not bound it).
constexpr int32_t GrammarFirstWords = 5;
constexpr int32_t GrammarNoToken = 64 * GrammarFirstWords - 1;
constexpr int32_t GrammarUnboundedDepth = 1 << 24;

struct TvxGrammarFirst {
  uint64_t Words[GrammarFirstWords] = {};
  bool Has(uint32_t code) const { return (Words[code >> 6] >> (code & 63)) & 1; }
  bool operator==(const TvxGrammarFirst&) const = default;
};

// 16 bytes, so the elements a statement walks stay close together.
struct TvxGrammarElem {
  uint8_t Kind;
  bool Nullable;
  uint16_t FirstSet;  // in TvxSqlGrammar::FirstSets
  int16_t A;          // token code, low code, production
  int16_t B;          // high code
  int16_t First;      // first child in Kids
  int16_t Count;      // children (a list: item, separator)
  int32_t Depth;
};
static_assert(sizeof(TvxGrammarElem) == 16);

struct TvxSqlGrammar {
  std::vector<TvxGrammarElem> Elems;
  std::vector<int32_t> Kids;
  int32_t Prods[spCount] = {};
  bool Memo[spCount] = {};  // outcome kept per token position (G4)
  std::vector<TvxGrammarFirst> FirstSets;  // the distinct first sets
  int32_t MemoSlot[spCount] = {};          // 0.. for the kept productions, -1 for the others
  int32_t MemoCount = 0;                   // productions whose outcome is kept
  // Per token code (GrammarNoToken included) a row of one bit per element:
  // set when the element may match there (it can start with the code or
  // match empty) or when its depth is unbounded, so a clear bit means the
  // element fails there without consuming and takes at most Depth marks.
  std::vector<uint64_t> StartRows;
  std::size_t RowWords = 0;
  int32_t MaxDepth = 0;  // the largest bounded Depth
  // A choice of AltMaskMin to 64 alternatives also has, per token code, one
  // bit per alternative whose start-row bit is set there: with room for
  // MaxDepth marks those are exactly the alternatives the recognizer may
  // not pass over, in their order. AltMaskAt: the choice's row of masks in
  // AltMasks (indexed by token code), -1 for every other element.
  static constexpr int32_t AltMaskMin = 6;
  std::vector<int32_t> AltMaskAt;
  std::vector<uint64_t> AltMasks;
  // A number no other build of the grammar in this process has (the
  // parser's kept recognitions name the grammar they were made with).
  uint64_t Build = 0;
  const uint64_t* StartRow(uint32_t code) const { return StartRows.data() + code * RowWords; }
  static bool MayStart(const uint64_t* row, int32_t elem) { return (row[elem >> 6] >> (elem & 63)) & 1; }
  // An element that cannot match at the token of `row` and whose entry
  // could not take more than `room` marks.
  bool CannotStart(const uint64_t* row, int32_t elem, int32_t room) const {
    return !MayStart(row, elem) && (MaxDepth <= room || Elems[static_cast<std::size_t>(elem)].Depth <= room);
  }
};

// The grammar; built by the unit start of vxSQLParse (after the token table).
const TvxSqlGrammar& vxSqlGrammar();
void vxBuildSqlGrammar();
void vxFreeSqlGrammar();
// The code of a token text of the token table ("SELECT", ";", "<eof>"), -1 when none.
int32_t vxSqlTokenCodeOf(std::u16string_view text);
