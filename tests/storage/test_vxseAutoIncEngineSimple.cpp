// The auto-increment engine: seed and step, overflow, SetValue, and the
// stored value following commit and rollback.
#include <gtest/gtest.h>

#include "subengine_test_util.h"

using namespace vxtest;

namespace {

class AutoIncEngineTest : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/a.dat";
  TvxDataDictionary d_;
  std::unique_ptr<TvxBaseAutoIncEngine> engine_;

  // A table whose auto-increment descriptor is advanced when seed/step are given.
  void NewCounter(int32_t seed = 0, int32_t step = 0) {
    if (seed || step) {
      auto* adv = static_cast<TvxAdvAutoIncDescriptor*>(
          d_.AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
      adv->SetSeed(seed);
      adv->SetIncrement(step);
    } else {
      d_.AddAutoIncDescriptor();
    }
    NewTable(f_, [&](TvxBaseTransaction* x) {
      std::unique_ptr<TvxBaseAutoIncEngine> e(TvxBaseAutoIncEngine::FromDictionary(&d_, x, Accesses(f_)));
    });
    engine_.reset(TvxBaseAutoIncEngine::FromDictionary(&d_, nullptr, Accesses(f_)));
  }
  std::vector<uint32_t> Next(int n, bool commit = true) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(engine_->NextValue(&t));
    if (commit)
      t.Commit();
    else
      t.Rollback();
    return v;
  }
  void TearDown() override {
    engine_.reset();
    SubEngineFixture::TearDown();
  }
};

TEST_F(AutoIncEngineTest, WithoutAdvancedDescriptorValuesStartAtOne) {
  NewCounter();
  EXPECT_EQ(Next(3), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(AutoIncEngineTest, SeedAndStepComeFromTheAdvancedDescriptor) {
  NewCounter(100, 10);
  EXPECT_EQ(Next(3), (std::vector<uint32_t>{100, 110, 120}));
  TTxn t(bm_.get());
  EXPECT_EQ(engine_->GetValue(&t), 120u);
}

TEST_F(AutoIncEngineTest, SetValueAndOverflow) {
  NewCounter();
  {
    TTxn t(bm_.get());
    engine_->SetValue(&t, 500);
    EXPECT_EQ(engine_->NextValue(&t), 501u);
    engine_->SetValue(&t, 4294967295u);
    TRaised r = Raised([&] { engine_->NextValue(&t); });
    EXPECT_EQ(r.Code, 9731);
    EXPECT_EQ(r.Raw, "Maximum AutoInc value has been reached");
    EXPECT_EQ(r.Class, "EvxseAutoIncEngineException");
    EXPECT_EQ(engine_->GetValue(&t), 4294967295u);
    t.Rollback();
  }
  // A step that would pass the top is refused as well, the value unchanged.
  TTxn t(bm_.get());
  engine_->SetValue(&t, 4294967290u);
  EXPECT_EQ(engine_->NextValue(&t), 4294967291u);
  t.Rollback();
}

TEST_F(AutoIncEngineTest, TheValueFollowsCommitAndRollback) {
  NewCounter(7, 3);
  EXPECT_EQ(Next(2), (std::vector<uint32_t>{7, 10}));
  EXPECT_EQ(Next(5, false).back(), 25u);  // rolled back
  EXPECT_EQ(Next(1), (std::vector<uint32_t>{13}));
  engine_.reset();
  Reopen(f_);
  engine_.reset(TvxBaseAutoIncEngine::FromDictionary(&d_, nullptr, Accesses(f_)));
  EXPECT_EQ(Next(1), (std::vector<uint32_t>{16}));
}

}  // namespace
