// The installer's string stack and the numeric arguments the script passes as texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "argument_parse.h"
#include "string_stack.h"

namespace orvan_cancel {
namespace {

// Counts blocks handed out and not yet released, so TearDown can check that every pop freed its
// node.
int live_blocks = 0;
// When set, allocate fails without counting a block.
bool fail_allocation = false;

void* allocate(std::size_t bytes) {
  if (fail_allocation) return nullptr;
  ++live_blocks;
  return std::calloc(1, bytes);
}
void release(void* block) {
  --live_blocks;
  std::free(block);
}
constexpr StackMemory kMemory{allocate, release};

// Non-ASCII characters become '?', so a failing case can still be named in the output.
std::string narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

class StringStackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Pops until the stack is empty, then checks that no block is left.
    while (pop_string(&stack, 1024, kMemory)) {
    }
    fail_allocation = false;
    EXPECT_EQ(live_blocks, 0);
  }
  StackNode* stack = nullptr;
};

TEST_F(StringStackTest, PushThenPopIsLastInFirstOut) {
  push_string(&stack, 1024, u"first", kMemory);
  push_string(&stack, 1024, u"second", kMemory);
  EXPECT_EQ(pop_string(&stack, 1024, kMemory), u"second");
  EXPECT_EQ(pop_string(&stack, 1024, kMemory), u"first");
  EXPECT_EQ(pop_string(&stack, 1024, kMemory), std::nullopt);  // empty stack
  EXPECT_EQ(stack, nullptr);
}

TEST_F(StringStackTest, PushCutsATextLongerThanTheStringSize) {
  // The size counts the terminator, so with 4 only three of the six characters survive.
  push_string(&stack, 4, u"abcdef", kMemory);
  EXPECT_EQ(pop_string(&stack, 4, kMemory), u"abc");
  push_string(&stack, 1, u"abc", kMemory);  // room for the terminator only
  EXPECT_EQ(pop_string(&stack, 1, kMemory), u"");
}

TEST_F(StringStackTest, PopRefusesANodeWithoutTerminatorAndLeavesIt) {
  // The host wrote the node with a larger string size than this call reports.
  push_string(&stack, 16, u"0123456789", kMemory);
  // Eight units of the ten-character text hold no terminator, so the pop is refused and the node
  // stays for a pop with the right size.
  EXPECT_EQ(pop_string(&stack, 8, kMemory), std::nullopt);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(pop_string(&stack, 16, kMemory), u"0123456789");
}

TEST_F(StringStackTest, StringSizeOutsideRangeTouchesNothing) {
  push_string(&stack, 8, u"kept", kMemory);
  for (int size : {0, -1, 32769}) {
    // Each out-of-range size leaves the stack as it was, so live_blocks stays at one, the "kept"
    // node.
    push_string(&stack, size, u"x", kMemory);
    EXPECT_EQ(pop_string(&stack, size, kMemory), std::nullopt) << size;
  }
  EXPECT_EQ(live_blocks, 1);
  EXPECT_TRUE(string_size_valid(32768));
  // 32768 is the largest valid size: 32768 two-byte units plus 8 bytes give 65544.
  EXPECT_EQ(node_bytes(32768), 65544u);
  // A null stack pointer is ignored by both calls.
  push_string(nullptr, 8, u"x", kMemory);
  EXPECT_EQ(pop_string(nullptr, 8, kMemory), std::nullopt);
}

TEST_F(StringStackTest, FailedAllocationPushesNothing) {
  fail_allocation = true;
  push_string(&stack, 8, u"lost", kMemory);
  EXPECT_EQ(stack, nullptr);
}

TEST(ParseNumberTest, AcceptsDecimalHexAndNegativeForms) {
  struct Case {
    const char16_t* text;
    std::optional<std::uint32_t> value;
  };
  // Negative decimals down to -2147483648 wrap to their 32-bit pattern, so -1 gives 0xFFFFFFFF;
  // hexadecimal needs 0x or 0X and takes no sign, and no whitespace or plus sign is allowed.
  const Case cases[] = {
      {u"0", 0u},
      {u"123456", 123456u},
      {u"4294967295", 0xFFFFFFFFu},
      {u"4294967296", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"0x1A2b", 0x1A2Bu},
      {u"0XFFFFFFFF", 0xFFFFFFFFu},
      {u"0x100000000", std::nullopt},
      {u"0x", std::nullopt},
      {u"0xg", std::nullopt},
      {u"0x-1", std::nullopt},
      {u"-1", 0xFFFFFFFFu},
      {u"-2147483648", 0x80000000u},
      {u"-2147483649", std::nullopt},
      {u"-", std::nullopt},
      {u"--1", std::nullopt},
      {u"-0x10", std::nullopt},
      {u"", std::nullopt},
      {u"+12", std::nullopt},
      {u" 12", std::nullopt},
      {u"\t12", std::nullopt},
      {u"\u300012", std::nullopt},
      {u"12 ", std::nullopt},
      {u"12ab", std::nullopt},
      {u"1A", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_number(c.text), c.value) << narrow(c.text);
  }
}

TEST(ParseNumberTest, HandlesWidenBySignExtension) {
  EXPECT_EQ(handle_from_number(0x1234), Handle{0x1234});
  // 0xFFFFFFFF widens to a handle of -1, not to 4294967295.
  EXPECT_EQ(handle_from_number(0xFFFFFFFF), static_cast<Handle>(-1));
}

TEST(ParseDpiTest, AcceptsOneToThreeDigitsFrom72To768) {
  struct Case {
    const char16_t* text;
    std::optional<int> value;
  };
  // A leading zero counts as a digit: "096" has three digits and is accepted, "0096" has four and
  // is refused.
  const Case cases[] = {{u"96", 96},  {u"72", 72},   {u"768", 768},         {u"71", std::nullopt},
                        {u"769", std::nullopt}, {u"0096", std::nullopt}, {u"", std::nullopt},
                        {u"+96", std::nullopt}, {u" 96", std::nullopt},  {u"0x60", std::nullopt},
                        {u"096", 96}, {u"9a", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dpi(c.text), c.value) << narrow(c.text);
  }
}

}  // namespace
}  // namespace orvan_cancel
