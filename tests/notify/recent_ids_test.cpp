// The ids a follow remembers so that it prints none twice: the last 4096,
// the oldest forgotten first.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>

#include "notify/follow.h"

namespace {

using notify::RecentIds;

TEST(RecentIds, RemembersTheLastAddedAndForgetsTheOldestFirst) {
  RecentIds ids;
  EXPECT_FALSE(ids.Add(""));
  EXPECT_FALSE(ids.Has(""));
  EXPECT_TRUE(ids.Add("first"));
  EXPECT_FALSE(ids.Add("first"));
  for (std::size_t i = 1; i < RecentIds::kRemembered; ++i) {
    ASSERT_TRUE(ids.Add("id" + std::to_string(i)));
  }
  // Full: a repeat changes nothing, so "first" is still the oldest.
  EXPECT_FALSE(ids.Add("id7"));
  EXPECT_TRUE(ids.Has("first"));
  EXPECT_TRUE(ids.Add("one more"));
  EXPECT_FALSE(ids.Has("first"));
  EXPECT_TRUE(ids.Has("id1"));
  EXPECT_TRUE(ids.Has("one more"));
  EXPECT_TRUE(ids.Add("first"));
  EXPECT_FALSE(ids.Has("id1"));
}

TEST(RecentIds, AgreesWithAPlainModelOverLongRuns) {
  // Ids drawn from a pool a little larger than what is remembered, so that
  // most are forgotten and come again; short ones and ones too long for a
  // string's inline buffer, so that slots fill and empty everywhere.
  struct Case {
    const char* name;
    std::size_t pool;
    std::size_t length;
  };
  const Case cases[] = {
      {"ntfy ids", 6000, 12},
      {"long ids", 5000, 40},
      {"few ids", 300, 3},
  };
  for (const Case& c : cases) {
    RecentIds ids;
    std::deque<std::string> order;
    std::set<std::string> model;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, c.pool - 1);
    for (int step = 0; step < 60000; ++step) {
      std::string id = std::to_string(pick(random));
      id.insert(0, c.length > id.size() ? c.length - id.size() : 0, 'x');
      const bool fresh = !model.contains(id);
      ASSERT_EQ(ids.Has(id), !fresh) << c.name << " step " << step;
      ASSERT_EQ(ids.Add(id), fresh) << c.name << " step " << step;
      if (!fresh) continue;
      order.push_back(id);
      model.insert(id);
      if (order.size() > RecentIds::kRemembered) {
        model.erase(order.front());
        order.pop_front();
      }
    }
    // Every id the model holds is found, and none it forgot.
    for (std::size_t i = 0; i < c.pool; ++i) {
      std::string id = std::to_string(i);
      id.insert(0, c.length > id.size() ? c.length - id.size() : 0, 'x');
      EXPECT_EQ(ids.Has(id), model.contains(id)) << c.name << " " << id;
    }
  }
}

}  // namespace
