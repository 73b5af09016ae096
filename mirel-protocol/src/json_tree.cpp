#include "json_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>

namespace mirel::protocol::json_tree {
namespace {

// An input iterator over the text that records how far the parser has read, so each SAX
// event can be placed in the source.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, size_t* high_water, const char* base) : p_(p), high_(high_water), base_(base) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (high_) *high_ = static_cast<size_t>(p_ - base_);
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
  size_t* high_;
  const char* base_;
};

class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const size_t* consumed, Wanted wanted)
      : text_(text), consumed_(consumed), wanted_(wanted) {}

  bool null() { return skipping() || scalar(Node{}); }
  bool boolean(bool v) {
    if (skipping()) return true;
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    if (skipping()) return true;
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = v;
    return number(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    if (skipping()) return true;
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_integer = v;
    return number(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& source) {
    if (skipping()) return true;
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    n.text = source;
    return number(std::move(n));
  }
  bool string(string_t& v) {
    if (skipping()) return true;
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON format

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    Node& obj = stack_.back();
    obj.members.push_back(Member{std::move(k), Node{}});
    obj.key_positions.push_back(here());
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool depth_exceeded() {
    if (stack_.size() + skip_depth_ < kMaxDepth) return false;
    error_ = "recursion limit exceeded " + where(here());
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text already names line and column; drop its "[json.exception...] " tag.
    std::string_view what = ex.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error_ = std::string(what);
    return false;
  }

  std::expected<Node, std::string> take() {
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(root_);
  }

 private:
  // Offsets only grow as the parser reads, so lines are counted incrementally.
  Position position_of(size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < offset; ++scanned_)
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    return Position{line_, offset - line_start_};
  }
  // The last character read.
  Position here() { return position_of(*consumed_); }

  bool number(Node n) {
    // The lexer reads one character past a number before it knows the number has ended.
    size_t at = *consumed_;
    if (at > 0 && at <= text_.size()) {
      char last = text_[at - 1];
      bool numeric = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' ||
                     last == '-';
      if (!numeric) --at;
    }
    n.position = position_of(at);
    return place(std::move(n));
  }
  bool scalar(Node n) {
    n.position = here();
    return place(std::move(n));
  }
  // At the start of a value: true while inside a value that is not kept, or when this value
  // itself is not wanted (its key, or its place in the array, is then dropped).
  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (stack_.empty() || wanted_ == nullptr || wanted_(stack_)) return false;
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array) {
      ++parent.dropped_items;
    } else {
      parent.members.pop_back();
      parent.key_positions.pop_back();
    }
    return true;
  }
  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array)
      parent.items.push_back(std::move(n));
    else
      parent.members.back().second = std::move(n);
    return true;
  }
  bool open(Node::Kind kind) {
    if (depth_exceeded()) return false;
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    Node n;
    n.kind = kind;
    n.position = here();
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Node n = std::move(stack_.back());
    stack_.pop_back();
    n.end = here();
    return place(std::move(n));
  }

  std::string_view text_;
  const size_t* consumed_;
  size_t scanned_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  Wanted wanted_;
  size_t skip_depth_ = 0;  // containers open inside a value that is not kept
  std::vector<Node> stack_;
  Node root_;
  std::string error_;
};


// The reader would take a NUL byte for the end of the text and skip a byte-order mark; neither
// is JSON, so both are refused before it starts.
std::optional<std::string> refused_bytes(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "parse error at line 1, column 1: a byte-order mark is not JSON";
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const size_t newline = text.rfind('\n', nul);
  const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
  return fmt::format("parse error at line {}, column {}: a NUL byte is not JSON", line, nul + 1 - line_start);
}

}  // namespace

std::string where(Position p) { return fmt::format("at line {} column {}", p.line, p.column); }

std::expected<Node, std::string> parse(std::string_view text, Wanted wanted) {
  if (auto refused = refused_bytes(text)) return std::unexpected(std::move(*refused));
  size_t consumed = 0;
  TreeBuilder builder(text, &consumed, wanted);
  CountingIterator first(text.data(), &consumed, text.data());
  CountingIterator last(text.data() + text.size(), nullptr, text.data());
  try {
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    auto result = builder.take();
    if (!ok && result) return std::unexpected(std::string("invalid JSON"));
    return result;
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the text: the caller reports it as such
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace mirel::protocol::json_tree
