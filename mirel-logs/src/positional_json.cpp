/*
 * Parses one line of JSON into a tree of Nodes that remember the column where each value ended.
 * parse owns a byte counter shared by pointer: CountingIterator updates it as the library's SAX
 * parser reads, and Builder looks at it on each event. Builder keeps the open containers on a
 * stack and moves each finished value into its parent. The first error recorded is the one take
 * returns.
 */
#include "positional_json.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "mirel/support/one_line.hpp"

namespace mirel::logs::positional {
namespace {

// An input iterator that records how many bytes the parser has consumed, so each event can be
// placed on the line.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `consumed` may be null, as for the end iterator, which must not touch the counter.
  CountingIterator(const char* p, const char* base, size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // Computed from the position, not incremented, so copies of the iterator can share one
    // counter.
    if (consumed_ != nullptr) *consumed_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char* base_;
  size_t* consumed_;
};

// The handler for the library's SAX events. Returning false from an event stops the parse.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view line, const size_t* consumed) : line_(line), consumed_(consumed) {}

  bool null() { return place(Node{}, here()); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return place(std::move(n), here());
  }
  // Receives negative integers; the others arrive at number_unsigned, and those too large for 64
  // bits at number_float.
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int64;
    n.int64 = v;
    return place(std::move(n), number_end());
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Uint64;
    n.uint64 = v;
    return place(std::move(n), number_end());
  }
  bool number_float(number_float_t v, const string_t&) {
    Node n;
    n.kind = Node::Kind::Double;
    n.dbl = v;
    return place(std::move(n), number_end());
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return place(std::move(n), here());
  }
  bool binary(binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool key(string_t& k) {
    // Adds the member with an empty value, which the next place() at this level fills in. The
    // column is that of the key's closing quote: 4 for `{"a":1}`.
    stack_.back().members.push_back(Node::Member{std::move(k), here(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1, column
    // 5: <what>": keep <what>, escaped, and give the place in our own form.
    std::string_view what = ex.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    // Only parse errors carry a position to cut off. Other messages, such as the one for a number
    // too large for a double, lose just the bracketed tag.
    if (what.starts_with("parse error")) {
      if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    if (error_.empty()) error_ = support::one_line(what) + at_column(byte);
    return false;
  }

  // Call once, after the parse: the root is moved out. A recorded error takes precedence over any
  // root already built.
  std::expected<Node, std::string> take() {
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(root_);
  }

 private:
  size_t here() const { return *consumed_; }
  // The lexer reads one byte past a number before it knows the number has ended.
  size_t number_end() const {
    // In `[12,3]` the comma has been read when 12 is reported: the counter is 4, the comma is not
    // part of a number, and the column becomes 3. At the end of the text no extra byte is read, so
    // a bare `12` stays at 2.
    size_t at = *consumed_;
    if (at > 0 && at <= line_.size()) {
      const char last = line_[at - 1];
      const bool numeric = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                           last == '+' || last == '-';
      if (!numeric) --at;
    }
    return at;
  }
  // Stores a finished value as the root, as the next array item, or as the value of the member
  // key() just added. The parser reports a key before its value, so members.back() exists here.
  bool place(Node n, size_t column) {
    n.column = column;
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.back().value = std::move(n);
    }
    return true;
  }
  bool open(Node::Kind kind) {
    // Checked before the push, so kMaxDepth containers may be open at once and the next one fails.
    if (stack_.size() >= kMaxDepth) {
      if (error_.empty()) error_ = "recursion limit exceeded" + at_column(here());
      return false;
    }
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  // The container must leave the stack before place() runs, so that its parent is on top. Its
  // column is that of the closing bracket.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return place(std::move(n), here());
  }

  std::string_view line_;
  const size_t* consumed_;
  std::vector<Node> stack_;
  Node root_;
  std::string error_;
};

}  // namespace

std::string at_column(size_t column) { return fmt::format(" at line 1 column {}", column); }

// Columns count bytes, not characters, and start at 1: a value's column is the position of its
// last byte.
std::expected<Node, std::string> parse(std::string_view line) {
  // A byte-order mark is not JSON white space (the library would skip it).
  if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + at_column(1));
  size_t consumed = 0;
  Builder builder(line, &consumed);
  CountingIterator first(line.data(), line.data(), &consumed);
  CountingIterator last(line.data() + line.size(), line.data(), nullptr);
  bool ok = false;
  try {
    // The final `true` makes text after the value an error, so `1 2` is refused.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    // Rethrown ahead of the general handler, so that running out of memory is not reported as bad
    // JSON.
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(support::one_line(e.what()) + at_column(consumed));
  }
  auto result = builder.take();
  // Covers a parse that stopped without recording a message, so that an incomplete root is not
  // returned as a result.
  if (!ok && result) return std::unexpected("malformed JSON" + at_column(consumed));
  return result;
}

}  // namespace mirel::logs::positional
