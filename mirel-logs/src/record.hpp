// The records of the agent's critical log: one `LogEvent` per line of critical.jsonl, with an
// optional `PanicInfo`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirel::logs {

struct PanicInfo {
  std::string payload;
  std::string location;
  std::string backtrace;
  std::string thread;
  bool operator==(const PanicInfo&) const = default;
};

struct LogEvent {
  std::string ts;
  std::string level;
  std::string target;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::string msg;
  // Keys in ascending byte order; a key repeated in the record keeps its last value.
  std::map<std::string, nlohmann::json> fields;
  std::vector<std::string> breadcrumbs;
  std::optional<PanicInfo> panic;
  bool operator==(const LogEvent&) const = default;
};

// What a view needs to decide whether it keeps a record, without building the whole event.
class RecordRef {
 public:
  virtual std::string_view ts() const = 0;
  virtual std::string_view level() const = 0;
  virtual std::string_view target() const = 0;
  virtual bool has_panic() const = 0;
  virtual LogEvent event() const = 0;

 protected:
  ~RecordRef() = default;
};

// Decodes lines of the log, one at a time, reusing its parser's memory.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Bytes that must be readable after a line handed in with `padded` true.
  static const size_t kPadding;

  // Decodes one line (without its line end, valid UTF-8): exactly one record with nothing but
  // JSON white space around it. The record goes to `sink`, which may build the event; a line
  // that is not a record gives the skip text ("missing field `level` at line 1 column 14").
  // The fast reader decides; a line it refuses is read again by the positional reader, whose
  // verdict stands and which words the message.
  template <typename Sink>
  std::expected<void, std::string> decode(std::string_view line, bool padded, Sink&& sink) {
    Thunk<std::remove_reference_t<Sink>> t{&sink};
    return decode_erased(line, padded, &t);
  }

  // The event of one line, or the skip text.
  std::expected<LogEvent, std::string> decode_event(std::string_view line);

  // The positional reader alone (tests compare the two readers).
  static std::expected<LogEvent, std::string> decode_slow(std::string_view line);

 private:
  struct SinkBase {
    virtual void call(const RecordRef& r) = 0;

   protected:
    ~SinkBase() = default;
  };
  template <typename Sink>
  struct Thunk final : SinkBase {
    explicit Thunk(Sink* s) : sink(s) {}
    void call(const RecordRef& r) override { (*sink)(r); }
    Sink* sink;
  };
  std::expected<void, std::string> decode_erased(std::string_view line, bool padded, SinkBase* sink);

  struct Fast;
  std::unique_ptr<Fast> fast_;
};

// The record writer: all nine keys in table order, absent values as null, empty containers.
nlohmann::ordered_json to_json(const LogEvent& e);

}  // namespace mirel::logs
