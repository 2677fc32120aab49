// Arithmetic on variant values as SQL expressions use it: addition (numbers
// add, texts concatenate, a date plus a number stays a date), subtraction,
// multiplication, real and integer division, negation, and the test of a
// divisor against zero. Integer results are 64-bit and checked for
// overflow; a value that does not convert raises the variant conversion
// error; NULL operands give NULL.
#pragma once
#include "vxllVariant.h"

TvxVariant vxSqlVarAdd(const TvxVariant& a, const TvxVariant& b);
TvxVariant vxSqlVarSub(const TvxVariant& a, const TvxVariant& b);
TvxVariant vxSqlVarMul(const TvxVariant& a, const TvxVariant& b);
// Real division (a double; currency by currency stays exact as a double).
TvxVariant vxSqlVarDiv(const TvxVariant& a, const TvxVariant& b);
// Integer division truncating toward zero; both must be integer kinds.
TvxVariant vxSqlVarIntDiv(const TvxVariant& a, const TvxVariant& b);
TvxVariant vxSqlVarNeg(const TvxVariant& a);
// True for the kinds smallint, integer, shortint, byte, word, longword, int64.
bool vxSqlIsIntegerVariant(const TvxVariant& a);
// True when the value equals the integer 0 (a text that is no number is not 0).
bool vxSqlVarIsZero(const TvxVariant& a);
