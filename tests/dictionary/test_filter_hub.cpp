// Tests of vxsdFilterEngineHub.
//
// Filter hubs and the chain rules of Remove, Activate and Deactivate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "filter_support.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdStartup.h"

using namespace filtertest;

namespace {

// Callback filters that record who was asked; user data is the filter's
// number, the record buffer a Probe.
struct Probe {
  std::vector<int> asked;
  std::vector<bool> answers;  // by filter number
};
bool Ask(intptr_t number, const void* record) {
  auto* p = static_cast<Probe*>(const_cast<void*>(record));
  p->asked.push_back(static_cast<int>(number));
  return p->answers[static_cast<size_t>(number)];
}

class FilterHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }

  TvxBaseFilterEngine* NewEngine(int number) {
    TvxCallbackFilterDescriptor d(number, &Ask);
    return TvxBaseFilterEngine::CreateFor(&d, &source);
  }
  // What a cursor does when a filter is added: the new engine becomes the
  // chain, joins a hub, or makes a hub with the old chain.
  TvxBaseFilterEngine* AddToChain(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* engine) {
    if (!chain)
      chain = engine;
    else if (chain->InheritsFrom(TvxFilterEngineHub::ClassInfo()))
      static_cast<TvxFilterEngineHub*>(chain)->Add(engine);
    else
      chain = new TvxFilterEngineHub(chain, engine);
    return engine;
  }

  FakeFieldsSource source{{{"Int", vxtInt32, 0}}};
};

TEST_F(FilterHubTest, MatchAsksMembersInOrderAndStopsAtFirstReject) {
  TvxFilterEngineHub hub(NewEngine(0), NewEngine(1));
  hub.Add(NewEngine(2));
  ASSERT_EQ(hub.Activate(nullptr), 0);
  Probe p;
  p.answers = {true, false, true};
  EXPECT_FALSE(hub.MatchRecord(&p));
  EXPECT_EQ(p.asked, (std::vector<int>{0, 1}));
  p.asked.clear();
  p.answers = {true, true, true};
  EXPECT_TRUE(hub.MatchRecord(&p));
  EXPECT_EQ(p.asked, (std::vector<int>{0, 1, 2}));

  TvxFilterEngineHub empty(static_cast<TvxBaseFilterDescriptor*>(nullptr), &source);
  EXPECT_TRUE(empty.MatchRecord(&p));
  EXPECT_FALSE(empty.GetActive());
  EXPECT_FALSE(empty.IsLocalFilter());
  EXPECT_FALSE(empty.IsServerFilter());
}

TEST_F(FilterHubTest, ActivateAndDeactivate) {
  TvxBaseFilterEngine* a = NewEngine(0);
  TvxBaseFilterEngine* b = NewEngine(1);
  TvxFilterEngineHub hub(a, b);
  EXPECT_FALSE(hub.GetActive());
  // A handle reaches its member only.
  EXPECT_EQ(hub.Activate(b), 0);
  EXPECT_FALSE(a->GetActive());
  EXPECT_TRUE(b->GetActive());
  EXPECT_TRUE(hub.GetActive());
  EXPECT_TRUE(hub.IsLocalFilter());
  EXPECT_TRUE(hub.IsServerFilter());  // a's
  // Null reaches every member.
  EXPECT_EQ(hub.Activate(nullptr), 0);
  EXPECT_TRUE(a->GetActive());
  EXPECT_EQ(hub.Deactivate(a), 0);
  EXPECT_FALSE(a->GetActive());
  EXPECT_TRUE(b->GetActive());
  EXPECT_EQ(hub.Deactivate(nullptr), 0);
  EXPECT_FALSE(hub.GetActive());
  // A handle that is no member.
  std::unique_ptr<TvxBaseFilterEngine> stranger(NewEngine(2));
  EXPECT_EQ(hub.Activate(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_EQ(hub.Deactivate(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_FALSE(stranger->GetActive());
  EXPECT_FALSE(hub.GetActive());
  // The hub itself is no member: 10050.
  EXPECT_EQ(hub.Activate(&hub), vxec::InvalidFilterHandle);
  // An empty hub answers 10050 even for null.
  TvxFilterEngineHub empty(static_cast<TvxBaseFilterDescriptor*>(nullptr), &source);
  EXPECT_EQ(empty.Activate(nullptr), vxec::InvalidFilterHandle);
  EXPECT_EQ(empty.Deactivate(nullptr), vxec::InvalidFilterHandle);
}

// A handle inside a nested hub is reached through the nested hub's own
// Activate (it is a direct member of that hub).
TEST_F(FilterHubTest, ActivateReachesIntoNestedHub) {
  TvxBaseFilterEngine* inner = NewEngine(1);
  TvxFilterEngineHub hub(NewEngine(0), new TvxFilterEngineHub(inner, NewEngine(2)));
  EXPECT_EQ(hub.Activate(inner), 0);
  EXPECT_TRUE(inner->GetActive());
}

TEST_F(FilterHubTest, BaseEngineRules) {
  TvxBaseFilterEngine* chain = nullptr;
  TvxBaseFilterEngine* a = AddToChain(chain, NewEngine(0));
  std::unique_ptr<TvxBaseFilterEngine> stranger(NewEngine(1));
  EXPECT_EQ(a->Activate(stranger.get()), vxec::InvalidFilterHandle);
  EXPECT_FALSE(a->GetActive());
  EXPECT_EQ(a->Activate(a), 0);
  EXPECT_EQ(a->Deactivate(nullptr), 0);
  EXPECT_FALSE(a->GetActive());
  EXPECT_EQ(chain->Remove(stranger.get(), chain), vxec::InvalidFilterHandle);
  EXPECT_EQ(chain, a);
  EXPECT_EQ(chain->Remove(nullptr, chain), vxec::InvalidFilterHandle);
  EXPECT_EQ(chain, a);
  EXPECT_EQ(source.refs, 2);
  EXPECT_EQ(chain->Remove(a, chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(source.refs, 1);  // a is freed
}

TEST_F(FilterHubTest, RemoveOneOfTwoLeavesTheOtherAsChain) {
  TvxBaseFilterEngine* chain = nullptr;
  TvxBaseFilterEngine* a = AddToChain(chain, NewEngine(0));
  TvxBaseFilterEngine* b = AddToChain(chain, NewEngine(1));
  ASSERT_TRUE(chain->InheritsFrom(TvxFilterEngineHub::ClassInfo()));
  EXPECT_EQ(source.refs, 3);  // two engines and the hub
  EXPECT_EQ(chain->Remove(a, chain), 0);
  EXPECT_EQ(chain, b);
  EXPECT_EQ(source.refs, 1);  // a and the hub are freed
  EXPECT_EQ(chain->Remove(b, chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(source.refs, 0);
}

TEST_F(FilterHubTest, RemoveFromLargerHubKeepsChain) {
  TvxBaseFilterEngine* chain = nullptr;
  TvxBaseFilterEngine* a = AddToChain(chain, NewEngine(0));
  AddToChain(chain, NewEngine(1));
  TvxBaseFilterEngine* c = AddToChain(chain, NewEngine(2));
  TvxBaseFilterEngine* hub = chain;
  EXPECT_EQ(chain->Remove(c, chain), 0);
  EXPECT_EQ(chain, hub);
  EXPECT_EQ(static_cast<TvxFilterEngineHub*>(chain)->Count(), 2);
  EXPECT_EQ(static_cast<TvxFilterEngineHub*>(chain)->Engines(0), a);
  // Removing the hub itself frees everything.
  EXPECT_EQ(chain->Remove(hub, chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(source.refs, 0);
}

TEST_F(FilterHubTest, RemoveOfNestedMemberIsRefused) {
  TvxBaseFilterEngine* inner = NewEngine(1);
  TvxBaseFilterEngine* nested = new TvxFilterEngineHub(inner, NewEngine(2));
  TvxBaseFilterEngine* chain = new TvxFilterEngineHub(NewEngine(0), nested);
  TvxBaseFilterEngine* hub = chain;
  EXPECT_EQ(chain->Remove(inner, chain), vxec::InvalidFilterHandle);
  EXPECT_EQ(chain, hub);
  EXPECT_EQ(static_cast<TvxFilterEngineHub*>(chain)->Count(), 2);
  // The nested hub itself is a direct member.
  EXPECT_EQ(chain->Remove(nested, chain), 0);
  EXPECT_NE(chain, hub);  // one member left: it became the chain
  EXPECT_FALSE(chain->InheritsFrom(TvxFilterEngineHub::ClassInfo()));
  EXPECT_EQ(source.refs, 1);
  delete chain;
}

TEST_F(FilterHubTest, DescriptorHubAndClone) {
  std::vector<uint8_t> tree = Tree(Cmp(kEq, Field(1, "Int"), CI32(4)));
  auto* hubDesc = new TvxFilterDescriptorHub();
  hubDesc->Add(new TvxSimpleExpressionFilterDescriptor(tree.data()));
  hubDesc->Add(new TvxCallbackFilterDescriptor(0, nullptr));
  std::unique_ptr<TvxFilterDescriptorHub> owner(hubDesc);
  EXPECT_EQ(hubDesc->Count(), 2);

  std::unique_ptr<TvxBaseFilterEngine> e(TvxBaseFilterEngine::CreateFor(hubDesc, &source));
  ASSERT_STREQ(e->ClassName(), "TvxFilterEngineHub");
  auto* hub = static_cast<TvxFilterEngineHub*>(e.get());
  ASSERT_EQ(hub->Count(), 2);
  EXPECT_STREQ(hub->Engines(0)->ClassName(), "TvxSimpleExpressionFilterEngine");
  EXPECT_STREQ(hub->Engines(1)->ClassName(), "TvxCallbackFilterEngine");
  hub->Activate(hub->Engines(0));

  std::unique_ptr<TvxBaseFilterDescriptor> back(e->GetDescriptor());
  ASSERT_STREQ(back->ClassName(), "TvxFilterDescriptorHub");
  auto* bd = static_cast<TvxFilterDescriptorHub*>(back.get());
  ASSERT_EQ(bd->Count(), 2);
  EXPECT_STREQ(bd->Descriptors(0)->ClassName(), "TvxSimpleExpressionFilterDescriptor");
  EXPECT_STREQ(bd->Descriptors(1)->ClassName(), "TvxCallbackFilterDescriptor");

  FakeFieldsSource other{{{"Int", vxtInt32, 0}}};
  std::unique_ptr<TvxBaseFilterEngine> c(e->Clone(&other));
  auto* ch = static_cast<TvxFilterEngineHub*>(c.get());
  ASSERT_EQ(ch->Count(), 2);
  EXPECT_TRUE(ch->Engines(0)->GetActive());
  EXPECT_FALSE(ch->Engines(1)->GetActive());
  EXPECT_EQ(other.refs, 3);
  Record rec(other);
  rec.Set(0, int32_t{4});
  EXPECT_TRUE(c->MatchRecord(rec.Data()));
  rec.Set(0, int32_t{5});
  EXPECT_FALSE(c->MatchRecord(rec.Data()));
  c.reset();
  EXPECT_EQ(other.refs, 0);
}

// A member descriptor without an engine fails the hub's creation and frees
// what was built.
class TvxLonelyFilterDescriptor : public TvxBaseFilterDescriptor {
  VX_CLASS_INFO(TvxLonelyFilterDescriptor, TvxBaseFilterDescriptor)
};

TEST_F(FilterHubTest, FailedMemberFreesTheHub) {
  TvxFilterDescriptorHub d;
  d.Add(new TvxCallbackFilterDescriptor(0, nullptr));
  d.Add(new TvxLonelyFilterDescriptor());
  EXPECT_THROW(TvxBaseFilterEngine::CreateFor(&d, &source), EvxBaseFilterEngineException);
  EXPECT_EQ(source.refs, 0);
}

// Detach reaches every member, nested ones included.
class TvxDetachCountingEngine : public TvxCallbackFilterEngine {
 public:
  TvxDetachCountingEngine(IvxFieldsSource* s, int& count) : TvxCallbackFilterEngine(nullptr, s), count_(count) {}
  void Detach() override { ++count_; }

 private:
  int& count_;
};

TEST_F(FilterHubTest, DetachReachesEveryMember) {
  int count = 0;
  TvxFilterEngineHub hub(new TvxDetachCountingEngine(&source, count),
                         new TvxFilterEngineHub(new TvxDetachCountingEngine(&source, count),
                                                new TvxDetachCountingEngine(&source, count)));
  hub.Detach();
  EXPECT_EQ(count, 3);
}

}  // namespace
