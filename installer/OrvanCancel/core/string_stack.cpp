/*
 * Moves UTF-16 texts on and off the host's string stack. Each popped text is copied out before its
 * node is released, and each pushed node is built in memory from the host's allocator.
 */
#include "string_stack.h"

#include <algorithm>
#include <cstring>

namespace orvan_cancel {

namespace {

// The text buffer starts right after the link; the declared one-unit array only marks where.
char16_t* node_text(StackNode* node) {
  return reinterpret_cast<char16_t*>(reinterpret_cast<char*>(node) + offsetof(StackNode, text));
}

}  // namespace

bool string_size_valid(int string_size) { return string_size >= 1 && string_size <= kMaxStringSize; }

std::size_t node_bytes(int string_size) { return static_cast<std::size_t>(string_size) * 2 + 8; }

std::optional<Text> pop_string(StackNode** stack, int string_size, const StackMemory& memory) {
  if (stack == nullptr || *stack == nullptr || !string_size_valid(string_size)) return std::nullopt;
  StackNode* top = *stack;
  const char16_t* text = node_text(top);
  const char16_t* end = std::find(text, text + string_size, u'\0');
  // A node without a terminator inside its string size stays on the stack untouched.
  if (end == text + string_size) return std::nullopt;
  Text copy(text, end);
  *stack = top->next;
  memory.release(top);
  return copy;
}

void push_string(StackNode** stack, int string_size, TextView text, const StackMemory& memory) {
  if (stack == nullptr || !string_size_valid(string_size)) return;
  void* block = memory.allocate_zeroed(node_bytes(string_size));
  if (block == nullptr) return;
  auto* node = static_cast<StackNode*>(block);
  // The zeroed block supplies the terminator: with string size 1024, a 2000-unit text copies 1023
  // units and unit 1023 stays 0.
  const std::size_t units = std::min(text.size(), static_cast<std::size_t>(string_size - 1));
  std::memcpy(node_text(node), text.data(), units * sizeof(char16_t));
  node->next = *stack;
  *stack = node;
}

}  // namespace orvan_cancel
