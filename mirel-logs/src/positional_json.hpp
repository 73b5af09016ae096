// A JSON reader that knows where each value stood on its line, for the messages of lines the
// fast reader refused. Keys repeated in an object are all kept, in source order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::logs::positional {

// Containers nested deeper than this make the line malformed.
inline constexpr size_t kMaxDepth = 1024;

struct Node {
  enum class Kind { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double dbl = 0;
  std::string text;
  std::vector<Node> items;
  struct Member;
  std::vector<Member> members;
  size_t column = 0;  // 1-based byte column of the value's last character
};

struct Node::Member {
  std::string key;
  size_t key_column = 0;  // the key's closing quote
  Node value;
};

// Parses exactly one JSON value with nothing but JSON white space around it. The error text
// names the problem and ends "at line 1 column N"; bytes of the line in it are escaped.
std::expected<Node, std::string> parse(std::string_view line);

// " at line 1 column N".
std::string at_column(size_t column);

}  // namespace mirel::logs::positional
