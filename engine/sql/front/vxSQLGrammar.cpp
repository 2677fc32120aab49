// The grammar of the SQL dialect as data, one expression per production.
#include "vxSQLGrammar.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "vxSQLTok.h"
#include "vxllExceptions.h"

namespace {

std::unique_ptr<TvxSqlGrammar> grammar;

class TGrammarBuilder {
 public:
  explicit TGrammarBuilder(TvxSqlGrammar& g) : g_(g) {}

  int32_t Elem(uint8_t kind, int32_t a, int32_t b, std::initializer_list<int32_t> kids) {
    const TvxGrammarElem e = Make(kind, a, b, g_.Kids.size(), kids.size());
    for (int32_t k : kids) g_.Kids.push_back(k);
    g_.Elems.push_back(e);
    return static_cast<int32_t>(g_.Elems.size()) - 1;
  }
  // A token by its text in the token table.
  int32_t T(const char* text) {
    std::u16string w;
    for (const char* p = text; *p; ++p) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    const int32_t code = vxSqlTokenCodeOf(w);
    if (code < 0) throw EvxBaseException::CreateMsgFmt("Grammar names an unknown token: %s", text);
    return Elem(gkToken, code, 0, {});
  }
  int32_t Tc(int32_t code) { return Elem(gkToken, code, 0, {}); }
  int32_t Range(int32_t lo, int32_t hi) { return Elem(gkRange, lo, hi, {}); }
  int32_t N(TvxSqlProduction p) { return Elem(gkProduction, p, 0, {}); }
  int32_t Seq(std::initializer_list<int32_t> k) { return Elem(gkSeq, 0, 0, k); }
  int32_t Alt(std::initializer_list<int32_t> k) { return Elem(gkAlt, 0, 0, k); }
  int32_t Opt(int32_t x) { return Elem(gkOpt, 0, 0, {x}); }
  int32_t Opt(std::initializer_list<int32_t> k) { return Opt(Seq(k)); }
  int32_t Rep(int32_t x) { return Elem(gkRep, 0, 0, {x}); }
  int32_t Rep1(int32_t x) { return Elem(gkRep1, 0, 0, {x}); }
  int32_t List(int32_t item, int32_t sep) { return Elem(gkList, 0, 0, {item, sep}); }
  int32_t OptList(int32_t item, int32_t sep) { return Elem(gkOptList, 0, 0, {item, sep}); }
  // Alternatives of single tokens.
  int32_t Words(std::initializer_list<const char*> words) {
    std::vector<int32_t> k;
    for (const char* w : words) k.push_back(T(w));
    const TvxGrammarElem e = Make(gkAlt, 0, 0, g_.Kids.size(), k.size());
    for (int32_t x : k) g_.Kids.push_back(x);
    g_.Elems.push_back(e);
    return static_cast<int32_t>(g_.Elems.size()) - 1;
  }
  // The element's fields are 16 bits wide; the grammar stays far below.
  static TvxGrammarElem Make(uint8_t kind, int32_t a, int32_t b, std::size_t first, std::size_t count) {
    if (a > INT16_MAX || b > INT16_MAX || first > INT16_MAX || count > INT16_MAX)
      throw EvxBaseException::CreateMsg("Grammar too large for its element fields");
    return TvxGrammarElem{kind, false, 0, static_cast<int16_t>(a), static_cast<int16_t>(b),
                          static_cast<int16_t>(first), static_cast<int16_t>(count), 0};
  }
  void Def(TvxSqlProduction p, int32_t expr, bool memo = false) {
    g_.Prods[p] = expr;
    g_.Memo[p] = memo;
  }

 private:
  TvxSqlGrammar& g_;
};

void Build(TvxSqlGrammar& g) {
  TGrammarBuilder b(g);
  auto T = [&](const char* t) { return b.T(t); };
  auto N = [&](TvxSqlProduction p) { return b.N(p); };
  auto Seq = [&](std::initializer_list<int32_t> k) { return b.Seq(k); };
  auto Alt = [&](std::initializer_list<int32_t> k) { return b.Alt(k); };
  auto Opt = [&](int32_t x) { return b.Opt(x); };
  auto OptS = [&](std::initializer_list<int32_t> k) { return b.Opt(k); };
  auto Rep = [&](int32_t x) { return b.Rep(x); };
  auto Rep1 = [&](int32_t x) { return b.Rep1(x); };
  auto List = [&](int32_t item, int32_t sep) { return b.List(item, sep); };
  auto OptList = [&](int32_t item, int32_t sep) { return b.OptList(item, sep); };
  auto W = [&](std::initializer_list<const char*> w) { return b.Words(w); };
  const auto Str = [&] { return b.Tc(tkStringLiteral); };
  const auto Int = [&] { return b.Tc(tkIntegerLiteral); };
  // name [ "." name ]
  auto Qualified = [&] { return Seq({N(spName), OptS({T("."), N(spName)})}); };
  auto ValueArgs = [&] { return Seq({T("("), OptList(N(spValueExpression), T(",")), T(")")}); };

  // ---- scripts, statements and procedural statements ----
  b.Def(spScript, Seq({Rep(Alt({N(spLOption), N(spTOption), N(spCustomSwitch), N(spVOption)})),
                       List(Opt(N(spStatement)), T(";")), Opt(T(";")), b.Tc(tkEOF)}));
  b.Def(spTOption, Seq({T("#T"), Int()}));
  b.Def(spLOption, Seq({T("#L"), W({"+", "-"})}));
  b.Def(spVOption, Seq({T("#V"), W({"+", "-"})}));
  b.Def(spCustomSwitch, Seq({T("#OPT"), T("::"), N(spIdentifier), T("::"), N(spIdentifier), OptS({T("="), Str()})}));
  b.Def(spStatement, Seq({Rep(Alt({N(spBOption), N(spIOption), N(spSOption)})), N(spStatementBody)}));
  b.Def(spBOption, Seq({T("#B"), W({"+", "-"})}));
  b.Def(spIOption, Seq({T("#I"), W({"+", "-"})}));
  b.Def(spSOption, Seq({T("#S"), W({"+", "-"})}));
  b.Def(spStatementBody,
        Alt({N(spInsert), N(spUpdate), N(spDelete), N(spLog), N(spCreate), N(spDrop), N(spAlter), N(spAssert),
             N(spTableExpression), N(spReturn), N(spDeclare), N(spSet), N(spLeave), N(spIterate), N(spIf),
             N(spWhile), N(spRepeat), N(spCall), N(spRoutineInvocation), N(spStartTransaction), N(spCommit),
             N(spRollback), N(spTry), N(spSignal), N(spSetPasswords), N(spBlock)}));
  b.Def(spBlock, Seq({T("BEGIN"), OptS({Opt(T("NOT")), T("ATOMIC")}), N(spStatementList), T("END")}));
  b.Def(spStatementList, Seq({List(N(spStatementBody), T(";")), T(";")}));
  b.Def(spDeclare, Seq({T("DECLARE"), List(N(spIdentifier), T(",")), N(spDataType),
                        OptS({T("DEFAULT"), N(spDefaultValue)})}));
  b.Def(spSet, Seq({T("SET"), N(spName), OptS({T("."), N(spName)}), T("="),
                    Alt({T("NULL"), T("DEFAULT"), N(spSearchCondition)})}));
  b.Def(spIf, Seq({T("IF"), N(spSearchCondition), T("THEN"), N(spStatementList),
                   Rep(Seq({T("ELSEIF"), N(spSearchCondition), T("THEN"), N(spStatementList)})),
                   OptS({T("ELSE"), N(spStatementList)}), T("END"), T("IF")}));
  b.Def(spWhile, Seq({T("WHILE"), N(spSearchCondition), T("DO"), N(spStatementList), T("END"), T("WHILE")}));
  b.Def(spRepeat, Seq({T("REPEAT"), N(spStatementList), T("UNTIL"), N(spSearchCondition), T("END"), T("REPEAT")}));
  b.Def(spLeave, T("LEAVE"));
  b.Def(spIterate, T("ITERATE"));
  b.Def(spReturn, Seq({T("RETURN"), Opt(Alt({N(spSearchCondition), N(spNestedTableExpression)}))}));
  b.Def(spNestedTableExpression, Alt({Seq({T("("), N(spNestedTableExpression), T(")")}), N(spTableExpression)}), true);
  b.Def(spCall, Seq({T("CALL"), N(spName), OptS({T("."), N(spName)}), ValueArgs()}));
  b.Def(spRoutineInvocation, Seq({N(spName), ValueArgs()}));
  b.Def(spLog, Seq({T("LOGMESSAGE"), ValueArgs()}));
  b.Def(spTry, Seq({T("TRY"), N(spStatementList), T("CATCH"), N(spSearchCondition), Opt(N(spStatementList)),
                    Rep(Seq({T("CATCH"), N(spSearchCondition), Opt(N(spStatementList))})), T("END")}));
  b.Def(spSignal, Seq({T("SIGNAL"), N(spValueExpression)}));
  b.Def(spStartTransaction, Seq({T("START"), T("TRANSACTION"), Opt(W({"SERIALIZABLE", "SNAPSHOT"}))}));
  b.Def(spCommit, Seq({T("COMMIT"), Opt(T("WORK"))}));
  b.Def(spRollback, Seq({T("ROLLBACK"), Opt(T("WORK"))}));
  b.Def(spSetPasswords, Seq({T("SET"), T("PASSWORDS"), OptS({Opt(W({"ADD", "REMOVE"})), N(spPasswordList)})}));
  b.Def(spPasswordList, List(Str(), T(",")));
  b.Def(spAssert, Seq({T("ASSERT"), T("TABLE"), N(spName), T("="), T("TABLE"), N(spName),
                       OptS({T("IGNORE"), T("ORDER")})}));
  b.Def(spName, Alt({N(spIdentifier), b.Tc(tkQuotedName), b.Tc(tkQuotedTempName)}));
  b.Def(spIdentifier, Alt({b.Tc(tkIdentifier), b.Range(tkFirstMarker, tkLastNonReserved)}));

  // ---- queries, table expressions and data manipulation ----
  const int32_t setOperand = Seq({W({"UNION", "EXCEPT"}), Opt(W({"ALL", "DISTINCT"})), N(spNonJoinTableTerm)});
  b.Def(spTableExpression,
        Seq({Alt({Seq({N(spTablePrimary), Rep1(N(spJoinClause)), Opt(N(spCorrelationName))}),
                  N(spNonJoinTableExpression),
                  Seq({T("("), N(spTableExpression), T(")"), Opt(N(spCorrelationName))})}),
             Rep(setOperand)}),
        true);
  b.Def(spNonJoinTableExpression, N(spNonJoinTableTerm));
  b.Def(spNonJoinTableTerm, Seq({N(spNonJoinTablePrimary), Rep(Seq({T("INTERSECT"), Opt(W({"ALL", "DISTINCT"})),
                                                                     N(spNonJoinTablePrimary)}))}),
        true);
  b.Def(spNonJoinTablePrimary,
        Alt({N(spSelect), Seq({T("("), N(spNonJoinTableExpression), T(")")}),
             Seq({T("TABLE"), T("("), N(spRoutineInvocation), T(")")})}));
  b.Def(spJoinedTable, Alt({Seq({N(spTablePrimary), Rep1(N(spJoinClause)), Opt(N(spCorrelationName))}),
                            Seq({T("("), N(spTableExpression), T(")"), Opt(N(spCorrelationName))})}),
        true);
  b.Def(spJoinClause,
        Alt({Seq({T("CROSS"), T("JOIN"), N(spTablePrimary)}),
             Seq({Opt(T("NATURAL")),
                  Opt(Alt({T("INNER"), Seq({T("LEFT"), Opt(T("OUTER"))}), Seq({T("RIGHT"), Opt(T("OUTER"))}),
                           Seq({T("FULL"), Opt(T("OUTER"))})})),
                  T("JOIN"), N(spTablePrimary),
                  Opt(Alt({Seq({T("ON"), N(spSearchCondition)}),
                           Seq({T("USING"), T("("), N(spUsingList), T(")")})}))})}));
  b.Def(spTablePrimary, Alt({N(spTableReference), Seq({T("("), N(spTableExpression), T(")"),
                                                       Opt(N(spCorrelationName))})}),
        true);
  b.Def(spTableReference,
        Alt({Seq({N(spName), OptS({T("."), N(spName)}), Opt(N(spCorrelationName))}),
             Seq({T("TABLE"), T("("), N(spName), ValueArgs(), T(")"), N(spCorrelationName)})}));
  b.Def(spCorrelationName, Seq({Opt(T("AS")), N(spName)}));
  b.Def(spUsingList, List(N(spName), T(",")));
  b.Def(spSelect,
        Seq({T("SELECT"), Opt(W({"ALL", "DISTINCT"})),
             OptS({T("TOP"), Int(), Opt(T("PERCENT")), OptS({T(","), Int()})}), N(spSelectList),
             OptS({T("INTO"), Qualified()}), T("FROM"), N(spFromList), OptS({T("WHERE"), N(spSearchCondition)}),
             OptS({T("GROUP"), T("BY"), N(spGroupColumnList)}), OptS({T("HAVING"), N(spSearchCondition)}),
             OptS({T("ORDER"), T("BY"), N(spOrderList)})}),
        true);
  b.Def(spNestedSelect, Alt({Seq({T("("), N(spNestedSelect), T(")")}), N(spSelect)}));
  b.Def(spSelectList, List(N(spSelectItem), T(",")));
  b.Def(spSelectItem, Alt({T("*"), Seq({N(spSearchCondition), Opt(N(spColumnAlias))})}));
  b.Def(spColumnAlias, Seq({Opt(T("AS")), N(spColumnName)}));
  b.Def(spFromList, List(N(spFromItem), T(",")));
  b.Def(spFromItem, Seq({Alt({N(spJoinedTable), N(spTableReference)}), OptS({T("("), N(spColumnNameList), T(")")})}));
  b.Def(spColumnNameList, List(N(spName), T(",")));
  b.Def(spGroupColumnList, List(N(spGroupColumn), T(",")));
  b.Def(spGroupColumn, Seq({Qualified(), N(spCollationClause)}));
  b.Def(spOrderList, List(N(spOrderItem), T(",")));
  b.Def(spOrderItem, Seq({Alt({N(spOrderColumn), Int()}), N(spSortOptions)}));
  b.Def(spOrderColumn, Qualified());
  b.Def(spSortOptions,
        Seq({N(spCollationClause), Rep(Seq({T("IGNORE"), T("CASE")})), Opt(W({"ASC", "DESC"})),
             Opt(Alt({Seq({T("NULLS"), W({"FIRST", "LAST", "ONLY"})}), Seq({T("NO"), T("NULLS")})}))}));
  b.Def(spInsert, Seq({T("INSERT"), T("INTO"), Qualified(),
                       Alt({Seq({T("DEFAULT"), T("VALUES")}),
                            Seq({OptS({T("("), N(spColumnNameList), T(")")}),
                                 Alt({N(spValuesClause), N(spTableExpression)})})})}));
  b.Def(spValuesClause, Seq({T("VALUES"), List(Seq({T("("), N(spInsertValueList), T(")")}), T(","))}));
  b.Def(spInsertValueList, List(N(spInsertValue), T(",")));
  b.Def(spInsertValue, Alt({T("DEFAULT"), T("NULL"), N(spValueExpression)}));
  b.Def(spUpdate, Seq({T("UPDATE"), N(spTableReference), T("SET"), N(spUpdateList),
                       OptS({T("WHERE"), N(spSearchCondition)})}));
  b.Def(spUpdateList, List(N(spUpdateItem), T(",")));
  b.Def(spUpdateItem, Seq({Qualified(), T("="), Alt({T("NULL"), N(spValueExpression), T("DEFAULT")})}));
  b.Def(spDelete, Seq({T("DELETE"), T("FROM"), N(spTableReference), OptS({T("WHERE"), N(spSearchCondition)})}));

  // ---- expressions, predicates and literals ----
  b.Def(spSearchCondition, List(N(spBooleanTerm), T("OR")), true);
  b.Def(spBooleanTerm, List(N(spBooleanFactor), T("AND")));
  b.Def(spBooleanFactor, Seq({Opt(T("NOT")), N(spPredicate)}));
  b.Def(spPredicate,
        Alt({N(spExists), N(spUnique), N(spContains),
             Seq({N(spValueExpression),
                  Opt(Alt({N(spComparisonClause), Seq({Opt(T("NOT")), N(spBetween)}),
                           Seq({Opt(T("NOT")), N(spLike)}), Seq({Opt(T("NOT")), N(spIn)}), N(spMatch),
                           N(spIs)}))})}));
  b.Def(spComparisonClause, Seq({W({"=", "<=", "<", ">", ">=", "<>", "%", "%%"}),
                                 Alt({N(spAllOrAny), N(spValueExpression)})}));
  b.Def(spAllOrAny, Seq({W({"ALL", "ANY", "SOME"}), T("("), N(spSelect), T(")")}));
  b.Def(spBetween, Seq({T("BETWEEN"), N(spValueExpression), T("AND"), N(spValueExpression)}));
  b.Def(spLike, Seq({T("LIKE"), N(spValueExpression), OptS({T("ESCAPE"), N(spValueExpression)}),
                     OptS({T("IGNORE"), T("CASE")})}));
  b.Def(spIn, Seq({T("IN"), T("("), Alt({N(spSelect), N(spValueList)}), T(")")}));
  b.Def(spValueList, List(N(spValueExpression), T(",")));
  b.Def(spMatch, Seq({T("MATCH"), Opt(T("UNIQUE")), Opt(W({"PARTIAL", "FULL", "SIMPLE"})), T("("), N(spSelect),
                      T(")")}));
  b.Def(spIs, Seq({T("IS"), Opt(T("NOT")), W({"NULL", "TRUE", "FALSE", "UNKNOWN"})}));
  b.Def(spExists, Seq({T("EXISTS"), T("("), N(spSelect), T(")")}));
  b.Def(spUnique, Seq({T("UNIQUE"), T("("), N(spTableExpression), T(")")}));
  b.Def(spContains, Seq({T("CONTAINS"), T("("), N(spName), T(","), N(spFullTextCondition), T(")")}));
  b.Def(spFullTextCondition, OptList(N(spFullTextTerm), T("OR")));
  b.Def(spFullTextTerm, OptList(N(spFullTextFactor), T("AND")));
  b.Def(spFullTextFactor, Seq({Opt(T("NOT")), N(spValueExpression)}));
  b.Def(spValueExpression, List(N(spTerm), W({"+", "-", "||"})), true);
  b.Def(spTerm, List(N(spFactor), W({"*", "/"})));
  b.Def(spFactor,
        Seq({Opt(T("-")),
             Alt({N(spCharacterLiteral), Int(), b.Tc(tkFloatLiteral), N(spBooleanLiteral), Seq({T("DATE"), Str()}),
                  Seq({T("TIME"), Str()}), Seq({T("TIMESTAMP"), Str()}), N(spIntervalLiteral), N(spBinaryLiteral),
                  Seq({T("GUID"), Str()}), N(spUnicodeLiteral), T("NULL"), N(spNameReference),
                  N(spSpecialFunction), N(spAggregate), N(spParenthesizedOperand), T("?"),
                  Seq({T(":"), N(spName)})})}));
  b.Def(spParenthesizedOperand, Seq({T("("), Alt({N(spSearchCondition), N(spSelect)}), T(")")}));
  b.Def(spNameReference,
        Seq({N(spName), OptS({T("."), Alt({Seq({N(spName), OptS({T("."), N(spName)})}), T("*")})}),
             Opt(N(spArgumentList))}));
  b.Def(spArgumentList, ValueArgs());
  b.Def(spAggregate,
        Alt({Seq({T("COUNT"), T("("), Alt({T("*"), Seq({Opt(W({"ALL", "DISTINCT"})), N(spValueExpression)})}),
                  T(")")}),
             Seq({W({"MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"}), T("("), Opt(W({"ALL", "DISTINCT"})),
                  N(spValueExpression), T(")")})}));
  const auto usingUnits = [&] { return OptS({T("USING"), W({"CHARACTERS", "OCTETS"})}); };
  b.Def(spSpecialFunction,
        Alt({Seq({T("CASE"), N(spCase)}), Seq({T("CAST"), N(spCast)}),
             Seq({W({"CHARACTER_LENGTH", "CHAR_LENGTH"}), T("("), N(spValueExpression), usingUnits(), T(")")}),
             Seq({T("OCTET_LENGTH"), T("("), N(spValueExpression), T(")")}),
             Seq({T("COALESCE"), T("("), N(spValueList), T(")")}),
             Seq({T("EXTRACT"), T("("), N(spDateTimeField), T("FROM"), N(spValueExpression), T(")")}),
             Seq({T("NULLIF"), T("("), N(spValueExpression), T(","), N(spValueExpression), T(")")}),
             Seq({T("POSITION"), T("("), N(spValueExpression), T("IN"), N(spValueExpression), usingUnits(), T(")")}),
             Seq({T("SUBSTRING"), T("("), N(spValueExpression), T("FROM"), N(spValueExpression),
                  OptS({T("FOR"), N(spValueExpression)}), usingUnits(), T(")")}),
             T("SYSTEM_ROW#"),
             Seq({T("TRIM"), T("("), Opt(W({"LEADING", "TRAILING", "BOTH"})), Opt(N(spValueExpression)),
                  OptS({T("FROM"), N(spValueExpression)}), T(")")})}));
  const auto thenValue = [&] { return Alt({T("NULL"), N(spValueExpression)}); };
  b.Def(spCase, Seq({Alt({Seq({N(spValueExpression), N(spSimpleWhenList)}), N(spSearchedWhenList)}),
                     OptS({T("ELSE"), thenValue()}), T("END")}));
  b.Def(spSimpleWhenList, Rep1(N(spSimpleWhen)));
  b.Def(spSimpleWhen, Seq({T("WHEN"), N(spValueExpression), T("THEN"), thenValue()}));
  b.Def(spSearchedWhenList, Rep1(N(spSearchedWhen)));
  b.Def(spSearchedWhen, Seq({T("WHEN"), N(spSearchCondition), T("THEN"), thenValue()}));
  b.Def(spCast, Seq({T("("), thenValue(), T("AS"), N(spDataType), T(")")}));
  b.Def(spCharacterLiteral, Rep1(Seq({Opt(T("N")), Str()})));
  b.Def(spUnicodeLiteral, Seq({T("U"), T("&"), Rep1(Str()), OptS({T("UESCAPE"), Str()})}));
  b.Def(spBinaryLiteral, Alt({Seq({T("X"), Rep1(Str())}), b.Tc(tkBinaryLiteral)}));
  b.Def(spSignedInteger, Seq({Opt(T("-")), Int()}));
  b.Def(spBooleanLiteral, W({"TRUE", "FALSE", "UNKNOWN"}));
  b.Def(spIntervalLiteral, Seq({T("INTERVAL"), Opt(W({"+", "-"})), Str(), N(spDateTimeField),
                                OptS({T("TO"), N(spDateTimeField)})}));
  b.Def(spDateTimeField, W({"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"}));

  // ---- data definition and routines ----
  b.Def(spCreate, Seq({T("CREATE"), Alt({N(spCreateFunction), N(spCreateIndex), N(spCreateProcedure),
                                         N(spCreateTable), N(spCreateTrigger), N(spCreateView),
                                         N(spCreateAssembly)})}));
  const auto sizeWord = [&](const char* one, const char* two) {
    return Alt({T(one), Seq({T(two), Opt(T("SIZE"))})});
  };
  b.Def(spCreateTable,
        Seq({OptS({W({"GLOBAL", "LOCAL"}), T("TEMPORARY")}), T("TABLE"), Qualified(),
             Alt({Seq({OptS({T("DESCRIPTION"), Str()}), OptS({sizeWord("BLOCKSIZE", "BLOCK"), Int()}),
                       OptS({sizeWord("INITIALSIZE", "INITIAL"), Int()}), OptS({sizeWord("GROWSIZE", "GROW"), Int()}),
                       OptS({T("STORAGE"), Opt(T("ENGINE")), Str()}),
                       OptS({T("ENCRYPTION"), Opt(T("ENGINE")), Str(), OptS({T("ENCRYPT"), T("WITH"), Str()})}),
                       OptS({T("DEFAULT"), Alt({Seq({T("CHARACTER"), T("SET"), Str()}), Seq({T("CODEPAGE"), Int()})})}),
                       OptS({T("DEFAULT"), Alt({Seq({T("COLLATION"), Str()}), Seq({T("LOCALE"), Int()})}),
                             N(spCompareFlags)}),
                       T("("), List(N(spTableElement), T(",")), T(")")}),
                  Seq({OptS({T("("), N(spColumnNameList), T(")")}), T("AS"), T("("), N(spSelect), T(")"), T("WITH"),
                       Opt(T("NO")), T("DATA")})})}));
  b.Def(spTableElement, Alt({N(spColumnDefinition), N(spTableConstraint), Seq({T("LIKE"), Qualified()})}));
  b.Def(spColumnDefinition,
        Seq({N(spColumnName), N(spDataType), OptS({T("DEFAULT"), N(spDefaultValue)}), OptS({T("NOT"), T("NULL")}),
             Rep(Seq({OptS({T("CONSTRAINT"), N(spName)}),
                      Alt({Seq({T("PRIMARY"), T("KEY")}), T("UNIQUE"),
                           Seq({T("CHECK"), T("("), N(spSearchCondition), T(")")})})})),
             OptS({OptS({T("CONSTRAINT"), N(spName)}), T("REFERENCES"), N(spName),
                   OptS({T("("), N(spColumnName), T(")")}), Rep(N(spReferentialAction))}),
             OptS({T("DESCRIPTION"), Str()})}));
  b.Def(spReferentialAction,
        Seq({T("ON"), W({"UPDATE", "DELETE"}),
             Alt({T("CASCADE"), T("RESTRICT"), Seq({T("SET"), T("NULL")}), Seq({T("SET"), T("DEFAULT")})})}));
  b.Def(spDefaultValue,
        Alt({T("NULL"), b.Tc(tkFloatLiteral), N(spSignedInteger), N(spCharacterLiteral), Seq({T("DATE"), Str()}),
             Seq({T("TIME"), Str()}), Seq({T("TIMESTAMP"), Str()}), N(spIntervalLiteral), N(spBooleanLiteral),
             N(spBinaryLiteral), Seq({T("GUID"), Str()}), T("EMPTY"), T("CURRENT_DATE"), T("CURRENT_TIME"),
             T("LOCALTIME"), T("CURRENT_TIMESTAMP"), T("LOCALTIMESTAMP"), T("NEWGUID"), T("CURRENT_USER"), T("USER"),
             T("SESSION_USER")}));
  b.Def(spTableConstraint,
        Seq({OptS({T("CONSTRAINT"), N(spName)}),
             Alt({Seq({T("PRIMARY"), T("KEY"), N(spKeyColumnList)}), Seq({T("UNIQUE"), N(spKeyColumnList)}),
                  Seq({T("FOREIGN"), T("KEY"), N(spKeyColumnList), T("REFERENCES"), N(spName),
                       Opt(N(spKeyColumnList)), Rep(N(spReferentialAction))}),
                  Seq({T("CHECK"), T("("), N(spSearchCondition), T(")")})})}));
  b.Def(spKeyColumnList, Seq({T("("), List(N(spColumnName), T(",")), T(")")}));
  b.Def(spColumnName, N(spName));
  b.Def(spCreateIndex, Seq({Opt(W({"UNIQUE", "PRIMARY"})), T("INDEX"), N(spName), T("ON"), Qualified(), T("("),
                            List(N(spIndexColumn), T(",")), T(")")}));
  b.Def(spIndexColumn, Seq({N(spColumnName), N(spSortOptions)}));
  b.Def(spCreateView, Seq({T("VIEW"), Qualified(), OptS({T("("), N(spColumnNameList), T(")")}),
                           OptS({T("DESCRIPTION"), Str()}), T("AS"), N(spTableExpression)}));
  const auto description = [&] { return OptS({T("DESCRIPTION"), Str()}); };
  b.Def(spCreateFunction,
        Seq({T("FUNCTION"), Qualified(), T("("),
             OptList(Seq({N(spName), Opt(T("AS")), N(spDataType)}), T(",")), T(")"), T("RETURNS"),
             Alt({N(spDataType), T("TABLE")}), N(spRoutineCharacteristics), description(), Opt(T("AS")),
             Alt({N(spBlock), Seq({T("RETURN"), Alt({N(spNestedSelect), N(spSearchCondition)})}),
                  N(spExternalName)})}));
  b.Def(spCreateProcedure,
        Seq({T("PROCEDURE"), Qualified(), T("("),
             OptList(Seq({Opt(W({"IN", "OUT", "INOUT"})), N(spName), N(spDataType)}), T(",")), T(")"),
             N(spRoutineCharacteristics), description(), Opt(T("AS")),
             Alt({N(spBlock), N(spStatementBody), N(spExternalName)})}));
  b.Def(spExternalName, Seq({T("EXTERNAL"), OptS({T("NAME"), N(spName), OptS({T("."), N(spName),
                                                                             OptS({T("."), N(spName)})})})}));
  b.Def(spRoutineCharacteristics,
        Rep(Alt({Seq({T("LANGUAGE"), W({"SQL", "CLR"})}), Seq({Opt(T("NOT")), T("DETERMINISTIC")}),
                 Seq({T("NO"), T("SQL")}), Seq({T("CONTAINS"), T("SQL")}), Seq({T("READS"), T("SQL"), T("DATA")}),
                 Seq({T("MODIFIES"), T("SQL"), T("DATA")}),
                 Alt({Seq({T("RETURNS"), T("NULL"), T("ON"), T("NULL"), T("INPUT")}),
                      Seq({T("CALLED"), T("ON"), T("NULL"), T("INPUT")})})})));
  b.Def(spCreateTrigger,
        Seq({T("TRIGGER"), Qualified(), W({"BEFORE", "AFTER"}), List(N(spTriggerEvent), T(",")), T("ON"),
             N(spName), OptS({T("REFERENCING"), Rep1(N(spTransitionName))}), description(), Opt(T("AS")),
             OptS({T("FOR"), T("EACH"), T("ROW")}), OptS({T("WHEN"), T("("), N(spSearchCondition), T(")")}),
             Alt({N(spBlock), N(spStatementBody)})}));
  b.Def(spTriggerEvent,
        Alt({T("INSERT"), Seq({T("UPDATE"), OptS({T("OF"), N(spColumnNameList)})}), T("DELETE")}));
  b.Def(spTransitionName, Seq({W({"OLD", "NEW"}), Opt(T("ROW")), Opt(T("AS")), N(spName)}));
  b.Def(spCreateAssembly, Seq({T("ASSEMBLY"), N(spName), OptS({T("AUTHORIZATION"), N(spName)}), T("FROM"), Str()}));
  const auto ignoreOrRestrict = [&] { return W({"IGNORE", "RESTRICT"}); };
  b.Def(spAlter,
        Seq({T("ALTER"), T("TABLE"), Qualified(),
             Alt({Seq({T("ADD"), Alt({Seq({Opt(T("COLUMN")), N(spColumnDefinition)}), N(spTableConstraint)})}),
                  Seq({T("ALTER"), Opt(T("COLUMN")), N(spColumnName), N(spAlterColumnAction)}),
                  Seq({T("DROP"),
                       Alt({Seq({OptS({T("COLUMN"), N(spIfExists)}), N(spColumnName), Opt(T("RESTRICT"))}),
                            Seq({T("CONSTRAINT"), N(spIfExists), N(spName), Opt(T("RESTRICT"))})})}),
                  Seq({T("SET"), T("DESCRIPTION"), Str()}),
                  Seq({T("RENAME"), Opt(T("TO")), N(spName), ignoreOrRestrict()})})}));
  b.Def(spAlterColumnAction,
        Alt({Seq({T("SET"), T("DEFAULT"), N(spDefaultValue)}),
             Seq({T("DROP"), Alt({T("DEFAULT"), Seq({T("CONSTRAINT"), T("NOT"), T("NULL")})})}),
             Seq({T("ADD"), T("CONSTRAINT"), T("NOT"), T("NULL")}), Seq({T("SET"), T("DESCRIPTION"), Str()}),
             Seq({T("CAST"), Opt(T("AS")), N(spDataType), ignoreOrRestrict()}),
             Seq({T("RENAME"), Opt(T("TO")), N(spName), ignoreOrRestrict()})}));
  b.Def(spDrop,
        Seq({T("DROP"),
             Alt({Seq({T("TABLE"), N(spIfExists), Qualified(), Opt(T("RESTRICT"))}),
                  Seq({T("INDEX"), N(spIfExists), N(spName), T("."), N(spName), OptS({T("."), N(spName)})}),
                  N(spDropRoutine), Seq({T("TRIGGER"), N(spIfExists), Qualified()}),
                  Seq({T("VIEW"), N(spIfExists), Qualified(), Opt(T("RESTRICT"))}),
                  Seq({T("ASSEMBLY"), N(spIfExists), N(spName)})})}));
  b.Def(spDropRoutine, Seq({W({"ROUTINE", "PROCEDURE", "FUNCTION"}), N(spIfExists), Qualified(), Opt(T("RESTRICT")),
                            Opt(T("NORESTRICT"))}));
  b.Def(spIfExists, OptS({T("IF"), T("EXISTS")}));
  b.Def(spDataType,
        Alt({T("TINYINT"), T("BYTE"), T("WORD"), T("DWORD"), T("INT"), T("INTEGER"), T("SMALLINT"), T("SHORTINT"),
             T("LARGEINT"), T("BIGINT"), Seq({T("AUTOINC"), N(spPrecisionAndScale)}),
             Seq({T("FLOAT"), N(spOptionalLength)}), T("REAL"), Seq({T("DOUBLE"), T("PRECISION")}), T("EXTENDED"),
             T("MONEY"), Seq({T("NUMERIC"), N(spPrecisionAndScale)}), Seq({T("DECIMAL"), N(spPrecisionAndScale)}),
             Seq({T("DEC"), N(spPrecisionAndScale)}), N(spStringType), T("DATE"), T("TIME"), T("DATETIME"),
             T("TIMESTAMP"), T("BOOL"), T("BOOLEAN"), Seq({T("BLOB"), N(spOptionalLength)}),
             Seq({T("BINARY"), T("LARGE"), T("OBJECT"), N(spOptionalLength)}), Seq({T("IMAGE"), N(spOptionalLength)}),
             Seq({T("BYTEARRAY"), N(spLengthInParentheses)}), T("RECREV"), T("GUID")}));
  b.Def(spStringType, Seq({Alt({N(spCharacterStringType), N(spNationalStringType)}), N(spCollationClause)}));
  b.Def(spCharacterStringType,
        Seq({Alt({Seq({T("TEXT"), N(spOptionalLength)}),
                  Seq({T("CHARACTER"), T("LARGE"), T("OBJECT"), N(spOptionalLength)}),
                  Seq({T("CHAR"), T("LARGE"), T("OBJECT"), N(spOptionalLength)}), Seq({T("CLOB"), N(spOptionalLength)}),
                  Seq({T("SHORTSTRING"), N(spOptionalLength)}),
                  Seq({Alt({Seq({T("CHAR"), Opt(T("VARYING"))}), Seq({T("CHARACTER"), Opt(T("VARYING"))}),
                            T("VARCHAR")}),
                       N(spOptionalLength)}),
                  T("SINGLECHAR"), Seq({T("NULLSTRING"), N(spOptionalLength)})}),
             Opt(Alt({Seq({T("CHARACTER"), T("SET"), Str()}), Seq({T("CODEPAGE"), Int()})}))}));
  // The LARGE OBJECT forms come before NCHAR and NATIONAL CHARACTER, which
  // would otherwise match their first words and leave "LARGE OBJECT" over.
  b.Def(spNationalStringType,
        Alt({Seq({T("NATIONAL"), T("CHARACTER"), T("LARGE"), T("OBJECT"), N(spOptionalLength)}),
             Seq({T("NCHAR"), T("LARGE"), T("OBJECT"), N(spOptionalLength)}),
             Seq({Alt({Seq({T("NCHAR"), Opt(T("VARYING"))}), T("NVARCHAR"),
                       Seq({T("NATIONAL"), W({"CHARACTER", "CHAR"}), Opt(T("VARYING"))})}),
                  N(spOptionalLength)}),
             Seq({T("NTEXT"), N(spOptionalLength)}), Seq({T("NCLOB"), N(spOptionalLength)}), T("NSINGLECHAR")}));
  b.Def(spPrecisionAndScale, OptS({T("("), Int(), OptS({T(","), Int()}), T(")")}));
  b.Def(spLengthInParentheses, Seq({T("("), Int(), T(")")}));
  b.Def(spOptionalLength, Opt(N(spLengthInParentheses)));
  b.Def(spCollationClause,
        OptS({Alt({Seq({T("COLLATE"), Str()}), Seq({T("LOCALE"), Int()})}), N(spCompareFlags)}));
  b.Def(spCompareFlags,
        Seq({Rep(Seq({T("IGNORE"), Alt({Seq({T("KANA"), T("TYPE")}), T("NONSPACE"), T("SYMBOLS"), T("WIDTH")})})),
             OptS({T("USE"), T("STRING"), T("SORT")})}));
}

// First sets and nullability, to a fixed point over the whole grammar
// (productions refer to each other).
void ComputeFirstSets(TvxSqlGrammar& g) {
  const std::size_t n = g.Elems.size();
  std::vector<TvxGrammarFirst> first(n);
  auto add = [](TvxGrammarFirst& to, const TvxGrammarFirst& from) {
    for (int32_t w = 0; w < GrammarFirstWords; ++w) to.Words[w] |= from.Words[w];
  };
  auto addCode = [](TvxGrammarFirst& to, int32_t code) { to.Words[code >> 6] |= uint64_t{1} << (code & 63); };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      TvxGrammarElem& e = g.Elems[i];
      const int32_t* kids = g.Kids.data() + e.First;
      auto kid = [&](int32_t k) -> std::size_t { return static_cast<std::size_t>(kids[k]); };
      TvxGrammarFirst f = first[i];
      bool nullable = false;
      switch (e.Kind) {
        case gkToken:
          addCode(f, e.A);
          break;
        case gkRange:
          for (int32_t c = e.A; c <= e.B; ++c) addCode(f, c);
          break;
        case gkProduction: {
          const std::size_t x = static_cast<std::size_t>(g.Prods[e.A]);
          add(f, first[x]);
          nullable = g.Elems[x].Nullable;
          break;
        }
        case gkSeq:
          nullable = true;
          for (int32_t k = 0; k < e.Count && nullable; ++k) {
            add(f, first[kid(k)]);
            nullable = g.Elems[kid(k)].Nullable;
          }
          break;
        case gkAlt:
          for (int32_t k = 0; k < e.Count; ++k) {
            add(f, first[kid(k)]);
            nullable |= g.Elems[kid(k)].Nullable;
          }
          break;
        case gkOpt:
        case gkRep:
        case gkRep1:
        case gkList:
        case gkOptList: {
          add(f, first[kid(0)]);
          const bool item = g.Elems[kid(0)].Nullable;
          nullable = e.Kind == gkRep1 || e.Kind == gkList ? item : true;
          // An empty item lets the separator come first.
          if ((e.Kind == gkList || e.Kind == gkOptList) && item) add(f, first[kid(1)]);
          break;
        }
        default:
          break;
      }
      if (!(f == first[i]) || nullable != e.Nullable) changed = true;
      first[i] = f;
      e.Nullable = nullable;
    }
  }
  // A repetition of something that matches nothing would never end.
  for (const TvxGrammarElem& e : g.Elems)
    if ((e.Kind == gkRep || e.Kind == gkRep1) && g.Elems[static_cast<std::size_t>(g.Kids[e.First])].Nullable)
      throw EvxBaseException::CreateMsg("Grammar repeats an element that can match nothing");
  // The distinct sets, shared by the elements.
  g.FirstSets.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::find(g.FirstSets.begin(), g.FirstSets.end(), first[i]);
    if (it == g.FirstSets.end()) it = g.FirstSets.insert(g.FirstSets.end(), first[i]);
    g.Elems[i].FirstSet = static_cast<uint16_t>(it - g.FirstSets.begin());
  }
}

// The marks an element takes at once when entered at a token it cannot
// start with: it then consumes nothing, so a sequence goes no further than
// its first element that cannot match empty. A production met again on the
// way (which would recurse without consuming) is unbounded.
class TDepthCounter {
 public:
  explicit TDepthCounter(TvxSqlGrammar& g) : g_(g), done_(g.Elems.size(), false), onPath_(spCount, false) {}
  int32_t Depth(int32_t elem) {
    const std::size_t i = static_cast<std::size_t>(elem);
    if (done_[i]) return g_.Elems[i].Depth;
    const TvxGrammarElem& e = g_.Elems[i];
    const int32_t* kids = g_.Kids.data() + e.First;
    int32_t d = 0;
    switch (e.Kind) {
      case gkProduction:
        if (onPath_[static_cast<std::size_t>(e.A)]) return GrammarUnboundedDepth;
        onPath_[static_cast<std::size_t>(e.A)] = true;
        d = Depth(g_.Prods[e.A]);
        onPath_[static_cast<std::size_t>(e.A)] = false;
        break;
      case gkSeq:
        for (int32_t k = 0; k < e.Count; ++k) {
          d = std::max(d, Depth(kids[k]));
          if (!g_.Elems[static_cast<std::size_t>(kids[k])].Nullable) break;
        }
        d = Mark(d);
        break;
      case gkAlt:
      case gkOpt:
      case gkRep:
      case gkRep1:
      case gkList:
      case gkOptList:
        for (int32_t k = 0; k < e.Count; ++k) d = std::max(d, Depth(kids[k]));
        d = Mark(d);
        break;
      default:
        break;
    }
    g_.Elems[i].Depth = d;
    done_[i] = true;
    return d;
  }

 private:
  static int32_t Mark(int32_t d) { return d >= GrammarUnboundedDepth ? d : d + 1; }
  TvxSqlGrammar& g_;
  std::vector<bool> done_;
  std::vector<bool> onPath_;
};

}  // namespace

int32_t vxSqlTokenCodeOf(std::u16string_view text) {
  for (int32_t c = 0; c < SqlTokenCount; ++c)
    if (vxSqlTokenText(c) == text) return c;
  return -1;
}

void vxBuildSqlGrammar() {
  static std::atomic<uint64_t> builds{0};
  auto g = std::make_unique<TvxSqlGrammar>();
  g->Build = ++builds;
  for (int32_t& p : g->Prods) p = -1;
  Build(*g);
  for (int32_t p : g->Prods)
    if (p < 0) throw EvxBaseException::CreateMsg("Grammar has a production without expression");
  ComputeFirstSets(*g);
  TDepthCounter depths(*g);
  for (std::size_t i = 0; i < g->Elems.size(); ++i) depths.Depth(static_cast<int32_t>(i));
  for (int32_t p = 0; p < spCount; ++p) g->MemoSlot[p] = g->Memo[p] ? g->MemoCount++ : -1;
  // A reference to a production whose outcome is not kept stands for its
  // expression (same first set, nullability and depth; a production
  // records nothing and takes no mark), so the parser goes there directly.
  auto direct = [&](int32_t elem) {
    for (;;) {
      const TvxGrammarElem& e = g->Elems[static_cast<std::size_t>(elem)];
      if (e.Kind != gkProduction || g->Memo[e.A]) return elem;
      elem = g->Prods[e.A];
    }
  };
  for (int32_t& k : g->Kids) k = direct(k);
  for (int32_t& p : g->Prods) p = direct(p);
  // The start rows, one per token code.
  const std::size_t n = g->Elems.size();
  g->RowWords = (n + 63) / 64;
  g->StartRows.assign(g->RowWords * (GrammarNoToken + 1), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const TvxGrammarElem& e = g->Elems[i];
    const bool unbounded = e.Depth >= GrammarUnboundedDepth;
    if (!unbounded) g->MaxDepth = std::max(g->MaxDepth, e.Depth);
    for (uint32_t code = 0; code <= GrammarNoToken; ++code)
      if (e.Nullable || unbounded || g->FirstSets[e.FirstSet].Has(code))
        g->StartRows[code * g->RowWords + i / 64] |= uint64_t{1} << (i % 64);
  }
  // The masks of the larger choices, from the start rows.
  g->AltMaskAt.assign(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const TvxGrammarElem& e = g->Elems[i];
    if (e.Kind != gkAlt || e.Count < TvxSqlGrammar::AltMaskMin || e.Count > 64) continue;
    g->AltMaskAt[i] = static_cast<int32_t>(g->AltMasks.size());
    for (uint32_t code = 0; code <= GrammarNoToken; ++code) {
      const uint64_t* row = g->StartRow(code);
      uint64_t mask = 0;
      for (int32_t k = 0; k < e.Count; ++k)
        if (TvxSqlGrammar::MayStart(row, g->Kids[static_cast<std::size_t>(e.First + k)])) mask |= uint64_t{1} << k;
      g->AltMasks.push_back(mask);
    }
  }
  grammar = std::move(g);
}

void vxFreeSqlGrammar() { grammar.reset(); }

const TvxSqlGrammar& vxSqlGrammar() {
  if (!grammar) throw EvxBaseException::CreateMsg("The SQL grammar is not built (start the SQL front end)");
  return *grammar;
}
