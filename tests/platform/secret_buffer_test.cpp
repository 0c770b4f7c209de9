/*
 * Checks that SecretBuffer zeroes every heap block it gives up: on destruction, when it grows, on
 * clear, on move-assignment, and when the last SharedSecret reference is dropped. Each test
 * installs record_wipe as the wipe observer, which logs the size of each freed block and whether
 * it was all zeros. The fixture clears that log before each test and removes the hook afterwards,
 * so every count starts from zero.
 */
#include "platform/secret_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvanta::platform {
namespace {

// What the wipe hook saw: one entry per freed block, true when every byte of it was zero.
std::vector<std::pair<size_t, bool>> g_wiped;

void record_wipe(std::span<const unsigned char> block) {
  g_wiped.emplace_back(block.size(), std::ranges::all_of(block, [](unsigned char b) { return b == 0; }));
}

class SecretBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wiped.clear();
    // Installed per test so that g_wiped holds only the blocks this test frees.
    set_secret_wipe_observer_for_testing(&record_wipe);
  }
  // Reset to nullptr so that buffers freed after the test are not logged.
  void TearDown() override { set_secret_wipe_observer_for_testing(nullptr); }
};

TEST_F(SecretBufferTest, HoldsTheBytesAndWipesThemWhenDestroyed) {
  {
    SecretBuffer secret = SecretBuffer::copy_of("hunter2");
    EXPECT_EQ(secret.size(), 7u);
    EXPECT_EQ(secret.text(), "hunter2");
    EXPECT_TRUE(g_wiped.empty());
  }
  ASSERT_EQ(g_wiped.size(), 1u);
  // The block may be larger than the seven bytes it holds, so only a lower bound is checked.
  EXPECT_GE(g_wiped[0].first, 7u);
  EXPECT_TRUE(g_wiped[0].second);
}

TEST_F(SecretBufferTest, GrowingWipesEveryOldBlock) {
  SecretBuffer secret;
  // A thousand single pushes make the buffer outgrow its first blocks several times, and each
  // abandoned block must be logged as zeroed.
  for (int i = 0; i < 1000; ++i) secret.push_back(static_cast<unsigned char>('a' + i % 26));
  EXPECT_EQ(secret.size(), 1000u);
  EXPECT_EQ(secret.text().substr(0, 3), "abc");
  EXPECT_EQ(secret.text()[999], static_cast<char>('a' + 999 % 26));
  ASSERT_FALSE(g_wiped.empty());
  EXPECT_TRUE(std::ranges::all_of(g_wiped, [](const auto& w) { return w.second; }));
  const size_t blocks_before_clear = g_wiped.size();
  // clear frees the current block of at least 1000 bytes, adding exactly one entry to the log.
  secret.clear();
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(g_wiped.size(), blocks_before_clear + 1);
  EXPECT_GE(g_wiped.back().first, 1000u);
  EXPECT_TRUE(g_wiped.back().second);
}

TEST_F(SecretBufferTest, MovingHandsOverTheBlockWithoutAWipe) {
  SecretBuffer first = SecretBuffer::copy_of("abc");
  // Move construction takes over the block, so nothing is freed and nothing is wiped.
  SecretBuffer second = std::move(first);
  EXPECT_TRUE(g_wiped.empty());
  EXPECT_EQ(second.text(), "abc");
  SecretBuffer third = SecretBuffer::copy_of("xyz");
  third = std::move(second);  // the block third held is wiped
  ASSERT_EQ(g_wiped.size(), 1u);
  EXPECT_TRUE(g_wiped[0].second);
  EXPECT_EQ(third.text(), "abc");
}

TEST_F(SecretBufferTest, SharedSecretIsWipedWhenTheLastReferenceGoes) {
  SharedSecret first = std::make_shared<const SecretBuffer>(SecretBuffer::copy_of("pass"));
  SharedSecret second = first;
  // This drops only one of two references, so the buffer stays alive and unwiped.
  first.reset();
  EXPECT_TRUE(g_wiped.empty());
  EXPECT_EQ(second->text(), "pass");
  second.reset();
  ASSERT_EQ(g_wiped.size(), 1u);
  EXPECT_TRUE(g_wiped[0].second);
}

}  // namespace
}  // namespace orvanta::platform
