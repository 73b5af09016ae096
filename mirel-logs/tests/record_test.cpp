// One line of the critical log: what is an entry, and the exact skip text of what is not. Every
// case also goes through the positional reader alone, so the two readers' verdicts stay equal.
#include "record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirel::logs {
namespace {

// These 47 characters fix the expected columns: rec puts a brace before them and a comma after, so
// extra starts at column 50. A change of length here shifts the error columns of the cases that
// fail inside extra.
constexpr char kBase[] = R"("ts":"t","level":"error","target":"x","msg":"m")";

// The comma is added only for a non-empty extra, since a trailing one would make the JSON invalid.
// Extra is pasted in as it is, so a case can hold a wrong value or a raw control byte.
std::string rec(const std::string& extra) { return std::string("{") + kBase + (extra.empty() ? "" : ",") + extra + "}"; }

struct Case {
  const char* name;
  // Owned text, because rec returns a temporary string and a pointer into it would dangle once the
  // table is built.
  std::string line;
  std::string error;  // empty: an entry
};

// A failed ASSERT leaves only this function, so the caller's loop goes on to the next case; the
// name in the message tells which one failed.
void check(const Case& c, RecordDecoder& decoder) {
  auto fast = decoder.decode_event(c.line);
  auto slow = RecordDecoder::decode_slow(c.line);
  if (c.error.empty()) {
    // Both results must hold a value before the comparison dereferences them. The error() in the
    // message is evaluated only when the assertion fails, as reading it from a result that has a
    // value is undefined.
    ASSERT_TRUE(fast) << c.name << ": " << fast.error();
    ASSERT_TRUE(slow) << c.name << ": " << slow.error();
    EXPECT_EQ(*fast, *slow) << c.name;
    return;
  }
  ASSERT_FALSE(fast) << c.name;
  // The whole text is compared, column included, so a reader that stops one character early or
  // late fails the case.
  EXPECT_EQ(fast.error(), c.error) << c.name;
  ASSERT_FALSE(slow) << c.name;
  EXPECT_EQ(slow.error(), c.error) << c.name;
}

TEST(Record, EntriesAndSkipTexts) {
  // The record is level 1, the fields object level 2, and 1022 arrays bring the depth to 1024, the
  // deepest nesting accepted.
  const std::string deep_ok = rec(R"("fields":{"d":)" + std::string(1022, '[') + std::string(1022, ']') + "}");
  // The bracket at column 1025 is the one that breaks the limit. The depth error wins although a
  // bare array of one element would also be refused for its length.
  const std::string too_deep = std::string(1025, '[') + std::string(1025, ']');
  // Columns count from 1 and point at the last character read. The extra "line":-1 starts at
  // column 50 and is 9 characters long, so its error is at 58. A missing field is reported at the
  // closing brace, as in the 33-character line without level, and a duplicate at the end of the
  // second key: {"ts":"a","ts" is 14 characters. An array is read by position in the writer's key
  // order and may end after msg, hence 6 to 9 elements.
  const Case cases[] = {
      {"plain", rec(""), ""},
      {"missing level", R"({"ts":"t","target":"x","msg":"m"})", "missing field `level` at line 1 column 33"},
      {"only ts", R"({"ts":"x"})", "missing field `level` at line 1 column 10"},
      {"unknown keys of each type",
       rec(R"("host":"h","n":1,"f":1.5,"b":true,"z":null,"a":[1,{"x":[]}],"o":{"p":{"q":null}})"), ""},
      {"fields null", rec(R"("fields":null)"), "invalid type: null, expected a map at line 1 column 62"},
      {"breadcrumbs null", rec(R"("breadcrumbs":null)"), "invalid type: null, expected a sequence at line 1 column 67"},
      {"breadcrumb not text", rec(R"("breadcrumbs":["a",2])"), "invalid type: integer `2`, expected a string at line 1 column 69"},
      {"line -1", rec(R"("line":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {"line 1.5", rec(R"("line":1.5)"), "invalid type: floating point `1.5`, expected u32 at line 1 column 59"},
      {"line 7.0", rec(R"("line":7.0)"), "invalid type: floating point `7`, expected u32 at line 1 column 59"},
      {"line 1e2", rec(R"("line":1e2)"), "invalid type: floating point `100`, expected u32 at line 1 column 59"},
      {"line 2^32", rec(R"("line":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {"line text", rec(R"("line":"7")"), "invalid type: a string, expected u32 at line 1 column 59"},
      {"line null", rec(R"("line":null)"), ""},
      {"line max", rec(R"("line":4294967295)"), ""},
      {"ts twice", R"({"ts":"a","ts":"b","level":"e","target":"x","msg":"m"})", "duplicate field `ts` at line 1 column 14"},
      {"level not text", R"({"ts":"a","level":3,"target":"x","msg":"m"})", "invalid type: integer `3`, expected a string at line 1 column 19"},
      {"TS is not ts", R"({"TS":"a","level":"e","target":"x","msg":"m"})", "missing field `ts` at line 1 column 45"},
      {"a key twice inside fields", rec(R"("fields":{"k":1,"k":2})"), ""},
      {"panic null", rec(R"("panic":null)"), ""},
      {"panic without thread", rec(R"("panic":{"payload":"p","location":"l","backtrace":""})"),
       "missing field `thread` at line 1 column 102"},
      {"panic as 4 texts", rec(R"("panic":["p","l","b","t"])"), ""},
      {"panic as 3 texts", rec(R"("panic":["p","l","b"])"), "invalid length 3, expected struct PanicInfo with 4 elements at line 1 column 70"},
      {"panic thread twice", rec(R"("panic":{"payload":"p","location":"l","backtrace":"","thread":"a","thread":"b"})"),
       "duplicate field `thread` at line 1 column 123"},
      {"event array of 6", R"(["t","e","x",null,null,"m"])", ""},
      {"event array of 9", R"(["t","e","x","f",7,"m",{"a":1},["b"],["p","l","b","t"]])", ""},
      {"event array of 5", R"(["t","e","x",null,null])", "invalid length 5, expected struct LogEvent with 6 to 9 elements at line 1 column 23"},
      {"event array of 10", R"(["t","e","x",null,null,"m",{},[],null,1])",
       "invalid length 10, expected struct LogEvent with 6 to 9 elements at line 1 column 40"},
      {"not a record", "42", "invalid type: integer `42`, expected struct LogEvent at line 1 column 2"},
      {"text after the object", rec("") + " x", "syntax error while parsing value - invalid literal; last read: '\"m\"} x'; expected end of input at line 1 column 51"},
      {"white space around", " \t" + rec("") + " \r ", ""},
      {"nesting 1025 deep", too_deep, "recursion limit exceeded at line 1 column 1025"},
      {"nesting 1024 deep in a field", deep_ok, ""},
      {"surrogate pair", rec(R"("fields":{"e":"\ud83d\ude00"})"), ""},
      {"lone surrogate", rec(R"("fields":{"e":"\ud83d"})"),
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
       "last read: '\"\\ud83d\"' at line 1 column 71"},
      {"control byte in a string", rec("\"fields\":{\"e\":\"a\x1b[2Jb\"}"),
       "syntax error while parsing value - invalid string: control character U+001B (ESC) must be escaped to "
       "\\u001B; last read: '\"a<U+001B>' at line 1 column 66"},
      {"integer beyond 64 bits in a field", rec(R"("fields":{"big":18446744073709551616})"), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + rec(""), "expected value at line 1 column 1"},
  };
  // One decoder serves the whole table, so state left behind by a refused line would show up as a
  // wrong result on a later one.
  RecordDecoder decoder;
  for (const auto& c : cases) check(c, decoder);
}

TEST(Record, ValuesAsRead) {
  RecordDecoder decoder;
  // The input puts thread first in panic and y before x in b, so the checks below show that keys
  // are matched by name and not by position.
  auto e = decoder.decode_event(rec(
      R"("file":"a.ts","line":7,"fields":{"k":1,"k":"last","b":{"y":1,"x":[1.5,-2,18446744073709551615]}},)"
      R"("breadcrumbs":["one","two"],"panic":{"thread":"t","payload":"p","location":"l","backtrace":"b"})"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->file, "a.ts");
  EXPECT_EQ(e->line, 7u);
  // Inside fields the last of two equal keys wins, whereas a repeated key of the record itself,
  // such as ts, is an error.
  EXPECT_EQ(e->fields.at("k"), "last");
  // 18446744073709551615 is the largest unsigned 64-bit integer and must not turn into a float.
  // Nested keys come out sorted, x before y.
  EXPECT_EQ(e->fields.at("b").dump(), R"({"x":[1.5,-2,18446744073709551615],"y":1})");
  EXPECT_EQ(e->breadcrumbs, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(e->panic);
  EXPECT_EQ(*e->panic, (PanicInfo{"p", "l", "b", "t"}));
  // Absent and null optional parts are the same.
  auto a = decoder.decode_event(rec(""));
  auto n = decoder.decode_event(rec(R"("file":null,"line":null,"panic":null)"));
  ASSERT_TRUE(a && n);
  EXPECT_EQ(*a, *n);
  // A big integer the fast reader refuses is read by the positional reader as a float.
  auto big = decoder.decode_event(rec(R"("fields":{"big":18446744073709551616})"));
  ASSERT_TRUE(big);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The float is
  // exact, but its text is rounded to 17 digits.
  EXPECT_EQ(big->fields.at("big").dump(), "1.8446744073709552e+19");
}

TEST(Record, WriterKeepsAllNineKeysInOrder) {
  RecordDecoder decoder;
  auto e = decoder.decode_event(rec(""));
  ASSERT_TRUE(e);
  // Comparing the dumped text, not the values, also pins the key order and the explicit nulls for
  // absent parts.
  EXPECT_EQ(to_json(*e).dump(),
            R"({"ts":"t","level":"error","target":"x","file":null,"line":null,"msg":"m","fields":{},"breadcrumbs":[],"panic":null})");
  auto p = decoder.decode_event(rec(R"("panic":["p","l","b","t"],"fields":{"z":{"b":2,"a":1},"a":0.1})"));
  ASSERT_TRUE(p);
  // The record's own keys keep their fixed order, while keys inside fields are sorted at both
  // depths: z then a is written as a then z. A panic read from an array is written back as an
  // object with named keys.
  EXPECT_EQ(to_json(*p).dump(),
            R"({"ts":"t","level":"error","target":"x","file":null,"line":null,"msg":"m","fields":{"a":0.1,"z":{"a":1,"b":2}},)"
            R"("breadcrumbs":[],"panic":{"payload":"p","location":"l","backtrace":"b","thread":"t"}})");
}

}  // namespace
}  // namespace mirel::logs
