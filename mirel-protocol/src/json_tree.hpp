// A JSON value tree that keeps what a strict reader needs and a plain JSON library drops:
// repeated keys in source order, and where in the text each value stood.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::protocol::json_tree {

struct Position {
  size_t line = 1;
  size_t column = 0;
};

struct Member;

struct Node {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // the string, or the float's source text
  std::vector<Node> items;
  size_t dropped_items = 0;  // array items past what the reader wants: counted, not kept
  std::vector<Member> members;
  std::vector<Position> key_positions;  // one per member
  Position position;                    // the value's start (containers) or end (scalars)
  Position end;                         // a container's closing bracket
};

// An object's member, defined once Node is complete (a std::pair of a string and a Node
// needs Node complete where the vector is declared, which not every compiler allows).
struct Member {
  std::string first;  // the key
  Node second;        // the value
};

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 128;

// Decides, at the start of each value inside a container, whether the reader wants it. The
// span holds the open containers from the root; the last one is the value's parent, whose last
// member names the value's key (objects) or whose item count is the value's index (arrays).
// A value not wanted is read and checked as JSON but not kept: an object drops the member, an
// array counts it in `dropped_items`.
using Wanted = bool (*)(std::span<const Node> open_containers);

// Parses exactly one JSON value with nothing but white space after it. The error text
// names the line and column. A NUL byte or a leading byte-order mark is refused.
std::expected<Node, std::string> parse(std::string_view text, Wanted wanted = nullptr);

// "at line {} column {}".
std::string where(Position p);

}  // namespace mirel::protocol::json_tree
