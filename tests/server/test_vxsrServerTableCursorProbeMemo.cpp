// The set of keys a reference check's probe found (TvxProbeMemo) against a
// plain model: random keys of every length up to 20 bytes, keys that
// differ in one byte only, context changes, growth past its slots and the
// bound that starts it again empty.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "vxsrServerTableCursor.h"

namespace {

using TKey = std::vector<uint8_t>;

// What the memo must answer: the keys added under the context it holds;
// a context change or pmForget empties it, and so does an add that finds
// its slots half full when doubling them would pass the bound (the key
// then stays alone). Slots start at 64 and double; adds count with repeats.
struct TModel {
  TvxProbeMemo::TContext Context;
  bool Valid = false;
  std::set<TKey> Keys;
  size_t Added = 0, Slots = 0;
  void Add(const TvxProbeMemo::TContext& c, const TKey& k) {
    if (!Valid || !(c == Context)) {
      Keys.clear();
      Added = 0;
      Context = c;
      Valid = true;
    }
    if ((Added + 1) * 2 > Slots) {
      if (Slots == 0 || Slots * 2 * k.size() <= TvxProbeMemo::kMaxBytes) {
        Slots = Slots ? Slots * 2 : 64;
      } else {
        Keys.clear();
        Added = 0;
      }
    }
    Keys.insert(k);
    ++Added;
  }
  bool Holds(const TvxProbeMemo::TContext& c, const TKey& k) const { return Valid && c == Context && Keys.count(k); }
};

TEST(ProbeMemoTest, AnswersAsAModelForRandomKeysContextsAndGrowth) {
  std::mt19937 rng(17);
  int wrong = 0, checks = 0, bounded = 0;
  for (int round = 0; round < 60; ++round) {
    TvxProbeMemo memo;
    TModel model;
    const int32_t length = 1 + round % 20;
    // Odd rounds change the context now and then; even ones fill the memo
    // up to its bound (keys of 17 bytes and more reach it).
    const bool changes = round % 2 == 1;
    TvxProbeMemo::TContext context{1, nullptr, nullptr, 1, length};
    // Few distinct bytes: many keys share all but one byte.
    const auto randomKey = [&] {
      TKey k(static_cast<size_t>(length));
      for (auto& b : k) b = static_cast<uint8_t>(rng() % 3);
      k[rng() % k.size()] = static_cast<uint8_t>(rng());
      if (length > 4) k[rng() % k.size()] = static_cast<uint8_t>(rng());
      return k;
    };
    std::vector<TKey> seen;
    for (int step = 0; step < 12000; ++step) {
      const uint32_t what = rng() % 100;
      if (changes && what < 2) {
        context.Stamp += 1;  // another context: nothing held answers for it
      } else if (changes && what < 3) {
        memo.pmForget();
        model.Valid = false;
      } else if (what < 55) {
        const TKey k = randomKey();
        const size_t before = model.Keys.size();
        memo.pmAdd(context, k.data());
        model.Add(context, k);
        if (model.Keys.size() < before) ++bounded;
        seen.push_back(k);
      } else {
        const TKey k = !seen.empty() && rng() % 2 ? seen[rng() % seen.size()] : randomKey();
        ++checks;
        if (memo.pmHolds(context, k.data()) != model.Holds(context, k)) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << checks << " lookups";
  EXPECT_GT(bounded, 0);  // the bound was reached
}

}  // namespace
