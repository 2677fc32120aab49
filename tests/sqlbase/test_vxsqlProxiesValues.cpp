// Value lists: fixed slots, typed entries, refusals of slots that do not
// exist or were never set, and the reading interface.
#include <gtest/gtest.h>

#include "vxsqlProxiesValues.h"

namespace {

TEST(SqlVariantList, SlotsAreFixedAndEmptyUntilSet) {
  TvxIntfPtr<TvxTypedVariantList> list(new TvxTypedVariantList(3));
  EXPECT_EQ(list->Count(), 3);
  TvxVariant v(int32_t(1));
  // Empty and out-of-range slots: refused by GetValue, Null and nil otherwise.
  for (int32_t i : {0, -1, 3}) {
    EXPECT_EQ(list->GetValue(i, v), 9986) << i;
    EXPECT_TRUE(v.IsEmpty()) << i;
    TvxLocaleDescriptor* locale = reinterpret_cast<TvxLocaleDescriptor*>(&v);
    EXPECT_EQ(list->GetValueAndLocale(i, locale, v), 0);
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(locale, nullptr);
    EXPECT_EQ(list->vlGetValuePtr(i), nullptr);
    EXPECT_EQ(list->vlGetType(i), 0);
  }
  EXPECT_THROW(list->SetValue(3, v, nullptr), EvxBaseException);

  auto* locale = reinterpret_cast<TvxLocaleDescriptor*>(0x10);  // only carried, never used
  list->SetTypedValue(1, TvxVariant(u"abc"), 24, 10, locale);
  EXPECT_EQ(list->GetValue(1, v), 0);
  EXPECT_EQ(v.AsOleStr(), u"abc");
  EXPECT_EQ(list->vlGetType(1), 24);
  EXPECT_EQ(list->vlGetSize(1), 10);
  EXPECT_EQ(list->vlGetLocale(1), locale);
  list->SetValue(1, TvxVariant(int32_t(7)), nullptr);  // keeps type and size
  EXPECT_EQ(list->vlGetType(1), 24);
  EXPECT_EQ(list->vlGetValuePtr(1)->AsInteger(), 7);
  list->vlClear(1);
  EXPECT_EQ(list->vlGetValuePtr(1), nullptr);

  // The reading interface.
  IvxVariantList* reader = nullptr;
  ASSERT_EQ(list->QueryInterface(IID_IvxVariantList, reinterpret_cast<void**>(&reader)), 0);
  list->SetValue(2, TvxVariant(int64_t(5)), nullptr);
  EXPECT_EQ(reader->GetValue(2, v), 0);
  EXPECT_EQ(v.AsInt64(), 5);
  reader->Release();
}

}  // namespace
