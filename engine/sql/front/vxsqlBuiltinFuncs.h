// The built-in scalar functions of the dialect that are not special syntax
// (ABS, UPPER, TOSTRING, ROWSAFFECTED ...): shape classes fixing arity and
// result type, one class per function computing its value, and their
// registration with the server-wide hub's internal resolver.
//
// One instance per registered name is shared by every statement and
// thread: the node holds only what its class declares. Evaluate keeps no
// per-call state in it, and the result sizes of LOWER, UPPER, TOSTRING and
// TOSTRINGLEN are worked out from each call's arguments and kept by the
// calling reference, never in the shared node.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vxsdFieldType.h"
#include "vxsqlBaseFieldRef.h"

// ---- shapes ---------------------------------------------------------------------------------
// A built-in of the given arity whose result is the declared type (rule 0)
// or the type of the first (rule 1) or second (rule 2) argument.
class TvxSqlBuiltinShape : public TvxSqlBuiltinFunc {
  VX_CLASS_INFO(TvxSqlBuiltinShape, TvxSqlBuiltinFunc)
 public:
  TvxSqlBuiltinShape(int32_t arity, uint8_t resultType, uint8_t rule, int32_t decimals, int32_t size)
      : TvxSqlBuiltinFunc(nullptr) {
    Arity = arity;
    ResultType = resultType;
    ResultKind = rule;
    ResultDecimals = decimals;
    ResultSize = size;
  }
};

#define VX_SQL_SHAPE(Cls, Parent, Arity, Type, Rule, Decimals, Size)               \
  class Cls : public Parent {                                                      \
    VX_CLASS_INFO(Cls, Parent)                                                     \
   public:                                                                         \
    Cls() : Parent(Arity, Type, Rule, Decimals, Size) {}                           \
    Cls(int32_t a, uint8_t t, uint8_t r, int32_t d, int32_t s) : Parent(a, t, r, d, s) {} \
  };
VX_SQL_SHAPE(TsfOneAsFirst, TvxSqlBuiltinShape, 1, 0, 1, 0, 0)
VX_SQL_SHAPE(TsfTwoAsSecond, TvxSqlBuiltinShape, 2, 0, 2, 0, 0)
VX_SQL_SHAPE(TsfNoneBoolean, TvxSqlBuiltinShape, 0, vxtBoolean, 0, 0, 0)
VX_SQL_SHAPE(TsfOneBoolean, TsfNoneBoolean, 1, vxtBoolean, 0, 0, 0)
VX_SQL_SHAPE(TsfTwoBoolean, TsfNoneBoolean, 2, vxtBoolean, 0, 0, 0)
VX_SQL_SHAPE(TsfNoneGuid, TvxSqlBuiltinShape, 0, vxtGuid, 0, 0, 0)
VX_SQL_SHAPE(TsfNoneFloat, TvxSqlBuiltinShape, 0, vxtDouble, 0, 5, 0)
VX_SQL_SHAPE(TsfOneFloat, TsfNoneFloat, 1, vxtDouble, 0, 5, 0)
VX_SQL_SHAPE(TsfTwoFloat, TsfNoneFloat, 2, vxtDouble, 0, 5, 0)
VX_SQL_SHAPE(TsfNoneString, TvxSqlBuiltinShape, 0, vxtNullString, 0, 0, 256)
VX_SQL_SHAPE(TsfOneString, TsfNoneString, 1, vxtNullString, 0, 0, 8192)
VX_SQL_SHAPE(TsfTwoString, TsfNoneString, 2, vxtNullString, 0, 0, 8192)
VX_SQL_SHAPE(TsfNoneWord32, TvxSqlBuiltinShape, 0, vxtWord32, 0, 0, 0)
VX_SQL_SHAPE(TsfNoneInt32, TvxSqlBuiltinShape, 0, vxtInt32, 0, 0, 0)
VX_SQL_SHAPE(TsfOneInt32, TsfNoneInt32, 1, vxtInt32, 0, 0, 0)
VX_SQL_SHAPE(TsfNoneInt64, TvxSqlBuiltinShape, 0, vxtInt64, 0, 0, 0)
VX_SQL_SHAPE(TsfNoneChar, TvxSqlBuiltinShape, 0, vxtChar, 0, 0, 1)
VX_SQL_SHAPE(TsfOneChar, TsfNoneChar, 1, vxtChar, 0, 0, 1)
VX_SQL_SHAPE(TsfNoneWChar, TvxSqlBuiltinShape, 0, vxtWideChar, 0, 0, 2)
VX_SQL_SHAPE(TsfOneWChar, TsfNoneWChar, 1, vxtWideChar, 0, 0, 2)
VX_SQL_SHAPE(TsfNoneDate, TvxSqlBuiltinShape, 0, vxtDate, 0, 0, 1)
VX_SQL_SHAPE(TsfNoneTime, TvxSqlBuiltinShape, 0, vxtTime, 0, 0, 1)
VX_SQL_SHAPE(TsfNoneDateTime, TvxSqlBuiltinShape, 0, vxtDateTime, 0, 0, 1)
#undef VX_SQL_SHAPE

// ---- the functions ------------------------------------------------------------------------
// Declares a function class on a shape; `Extra` adds overrides.
#define VX_SQL_BUILTIN(Cls, Shape, Extra)                                                        \
  class Cls : public Shape {                                                                     \
    VX_CLASS_INFO(Cls, Shape)                                                                    \
   public:                                                                                       \
    void safEvaluate(TvxVariantList* arguments, TvxSqlFieldRef* caller, TvxVariant& result,       \
                     TvxSqlContext* context) override;                                           \
    Extra                                                                                        \
  };
#define VX_SQL_FOLLOWS_FIRST \
  bool safIsPassThrough() override { return true; }
#define VX_SQL_SIZE_FROM_ARGS \
  int32_t safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) override;

VX_SQL_BUILTIN(TsfABS, TsfOneAsFirst, )
VX_SQL_BUILTIN(TsfARCTAN, TsfOneFloat, )
VX_SQL_BUILTIN(TsfARCTAN2, TsfTwoFloat, )
VX_SQL_BUILTIN(TsfCEILING, TsfOneAsFirst, )
VX_SQL_BUILTIN(TsfCHR, TsfOneChar, )
VX_SQL_BUILTIN(TsfCURRENTDATE, TsfNoneDate, )
VX_SQL_BUILTIN(TsfCURRENTTIME, TsfNoneTime, )
VX_SQL_BUILTIN(TsfCURRENTDATETIME, TsfNoneDateTime, )
VX_SQL_BUILTIN(TsfCURRENTUSER, TsfNoneString, )
VX_SQL_BUILTIN(TsfCOS, TsfOneFloat, )
VX_SQL_BUILTIN(TsfDELETING, TsfNoneBoolean, )
VX_SQL_BUILTIN(TsfEQUIVALENT, TsfTwoBoolean, )
VX_SQL_BUILTIN(TsfEXCEPTIONMESSAGE, TsfNoneString, )
VX_SQL_BUILTIN(TsfEXP, TsfOneFloat, )
VX_SQL_BUILTIN(TsfFLOOR, TsfOneAsFirst, )
VX_SQL_BUILTIN(TsfIDENTITY, TsfNoneWord32, )
VX_SQL_BUILTIN(TsfINSERTING, TsfNoneBoolean, )
VX_SQL_BUILTIN(TsfLOG, TsfOneFloat, )
VX_SQL_BUILTIN(TsfLOWER, TsfOneAsFirst, VX_SQL_FOLLOWS_FIRST VX_SQL_SIZE_FROM_ARGS)
VX_SQL_BUILTIN(TsfMOD, TsfTwoAsSecond, )
VX_SQL_BUILTIN(TsfNCHR, TsfOneWChar, )
VX_SQL_BUILTIN(TsfNEWGUID, TsfNoneGuid, )
VX_SQL_BUILTIN(TsfODD, TsfOneBoolean, )
VX_SQL_BUILTIN(TsfORD, TsfOneInt32, )
VX_SQL_BUILTIN(TsfPI, TsfNoneFloat, )
VX_SQL_BUILTIN(TsfPOWER, TsfTwoFloat, )
VX_SQL_BUILTIN(TsfRAND, TsfNoneFloat, )
VX_SQL_BUILTIN(TsfBROUND, TsfOneAsFirst, )
VX_SQL_BUILTIN(TsfROUND, TsfOneAsFirst, )
VX_SQL_BUILTIN(TsfROWSAFFECTED, TsfNoneInt64, bool safIsDeterministic() override { return false; })
VX_SQL_BUILTIN(TsfROWSREAD, TsfNoneInt64, bool safIsDeterministic() override { return false; })
VX_SQL_BUILTIN(TsfSIN, TsfOneFloat, )
VX_SQL_BUILTIN(TsfSQRT, TsfOneFloat, )
VX_SQL_BUILTIN(TsfTOSTRING, TsfOneString, VX_SQL_SIZE_FROM_ARGS)
VX_SQL_BUILTIN(TsfTOSTRINGLEN, TsfTwoString, VX_SQL_SIZE_FROM_ARGS)
VX_SQL_BUILTIN(TsfUPPER, TsfOneAsFirst, VX_SQL_FOLLOWS_FIRST VX_SQL_SIZE_FROM_ARGS)
VX_SQL_BUILTIN(TsfUPDATING, TsfNoneBoolean, )
VX_SQL_BUILTIN(TsfOPTION, TsfOneString, VX_SQL_FOLLOWS_FIRST)
#undef VX_SQL_BUILTIN
#undef VX_SQL_FOLLOWS_FIRST
#undef VX_SQL_SIZE_FROM_ARGS

// The text TOSTRING gives a value of field type `fieldType`.
std::u16string vxSqlValueToText(const TvxVariant& value, uint8_t fieldType);

// Registration with the internal resolver: one instance per name in the
// order of the function table (44 names). The procedures are the internal
// resolver's add and remove operations.
using TvxSqlAddFunctionProc = std::function<void(const std::u16string&, std::unique_ptr<TvxSqlAbstractFunc>)>;
using TvxSqlRemoveFunctionProc = std::function<void(const std::u16string&)>;
void vxRegisterSqlFunctions(const TvxSqlAddFunctionProc& add);
void vxUnregisterSqlFunctions(const TvxSqlRemoveFunctionProc& remove);
// The registered names in registration order.
const std::vector<const char*>& vxSqlBuiltinFunctionNames();
