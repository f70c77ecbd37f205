#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "sdk/version.hpp"

using namespace sdk;
namespace fs = sdk::quorix_feature_set;

TEST(Version, DefaultText) {
  const Version v = Version::default_version();
  EXPECT_EQ(v.display(), "2.1.6");
  EXPECT_EQ(v.commit, 0u);
  EXPECT_EQ(v.client, 3);
  const auto& id = fs::id().to_bytes();
  EXPECT_EQ(v.feature_set, id[0] | id[1] << 8 | id[2] << 16 | static_cast<uint32_t>(id[3]) << 24);
}

TEST(FeatureSet, IdIsOverSortedKeys) {
  ASSERT_EQ(fs::feature_names().size(), 51u);
  std::vector<Pubkey> keys;
  for (const auto& [k, _] : fs::feature_names()) keys.push_back(k);
  std::vector<Pubkey> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  Hasher h;
  for (const auto& k : sorted) h.hash(k.as_span());
  EXPECT_EQ(fs::id(), std::move(h).result());

  std::mt19937 rng(7);
  for (int i = 0; i < 3; ++i) {
    std::shuffle(keys.begin(), keys.end(), rng);
    EXPECT_EQ(fs::compute_id(keys), fs::id());
  }
  keys.pop_back();
  EXPECT_NE(fs::compute_id(keys), fs::id());
}

TEST(FeatureSet, FirstUseFromManyThreads) {
  std::vector<Hash> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = fs::id(); });
  for (auto& t : threads) t.join();
  for (const auto& h : seen) EXPECT_EQ(h, seen[0]);
}
