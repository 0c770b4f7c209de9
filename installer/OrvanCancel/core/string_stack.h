// The installer's string stack: a singly linked list of fixed-size nodes, each the link to the
// next node followed by a buffer of string-size UTF-16 units. The host owns the memory
// functions, so they come in as a parameter (global memory on Windows, plain heap in tests).
// Not thread-safe: the host calls one export at a time per stack.
#pragma once

#include <cstddef>
#include <optional>

#include "words.h"

namespace orvan_cancel {

struct StackNode {
  StackNode* next;
  char16_t text[1];  // really string-size units; reached through node_text()
};

struct StackMemory {
  void* (*allocate_zeroed)(std::size_t bytes);  // null on failure
  void (*release)(void* block);
};

inline constexpr int kMaxStringSize = 32768;

// True when the host's string size lies in 1..32768; outside it nothing is popped or pushed.
bool string_size_valid(int string_size);

// Bytes of one node: string size × 2 + 8, as the host allocates them.
std::size_t node_bytes(int string_size);

// Pops the top text. Nothing when the stack pointer is null, the stack is empty, the string
// size is out of range, or the top node has no terminator within its buffer (the node then
// stays on the stack).
std::optional<Text> pop_string(StackNode** stack, int string_size, const StackMemory& memory);

// Pushes `text`, cut to string size − 1 units. Does nothing when the stack pointer is null, the
// string size is out of range or the allocation fails.
void push_string(StackNode** stack, int string_size, TextView text, const StackMemory& memory);

}  // namespace orvan_cancel
