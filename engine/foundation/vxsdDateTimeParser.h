// SQL literal forms of dates, times and timestamps.
//
// Each routine accepts the text with or without one enclosing pair of single
// quotes:
//   date       YYYY-MM-DD                    (10 characters)
//   time       hh:mm:ss or hh:mm:ss.zzz      (8 or 12 characters)
//   timestamp  YYYY-MM-DD hh:mm:ss[.zzz]     (19 or 23 characters)
// The separators must stand at their positions; the number fields are read
// by vxParseDigits; a combination the date and time encoding refuses is not
// valid. The ToDateTime and Value forms raise EvxBaseException without a code ("Invalid
// date format %s", "Invalid time format %s", "Invalid date/time format %s",
// with the Variant's text) for anything else.
#pragma once
#include <string_view>

#include "vxllFormatSettings.h"

class TvxVariant;

// The decimal value of the digits in text[first-1 .. first-1+length-1]
// (positions count from 1); other characters are skipped.
int vxParseDigits(std::string_view text, int first, int length);

bool vxIsSqlDate(std::string_view text);
TvxDateTime vxSqlDateToDateTime(std::string_view text);
TvxDateTime vxSqlDateValue(const TvxVariant& value);

bool vxIsSqlTime(std::string_view text);
TvxDateTime vxSqlTimeToDateTime(std::string_view text);
TvxDateTime vxSqlTimeValue(const TvxVariant& value);

bool vxIsSqlTimestamp(std::string_view text);
TvxDateTime vxSqlTimestampToDateTime(std::string_view text);
TvxDateTime vxSqlTimestampValue(const TvxVariant& value);
