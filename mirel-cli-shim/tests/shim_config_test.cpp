// Reading "<stem>.shim.json": the object and array forms, and every way a file counts as absent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mirel/cli_shim/shim_config.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::cli_shim {
namespace {

// Passes configuration texts to the parser and real files to the reader, and checks which fields
// come out. Faults fall into two groups: some make the whole text count as absent, while an
// unusable session-isolation record costs just that field. The parser reports absence as an empty
// optional; the reader returns a configuration whose fields are simply unset. The file tests
// therefore use the "cli" value as the sign that the content was really read.
struct AbsentCase {
  const char* name;
  std::string content;
};

// Runs one check over a table of texts, so a new way of being refused needs just another table
// row.
class ConfigAbsent : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(ConfigAbsent, WholeFileCountsAsAbsent) { EXPECT_FALSE(parse_shim_config(GetParam().content).has_value()); }

// The texts with a NUL pass their length, since a plain literal would end there: 12 + 1 + 7 = 20
// bytes for the first. An array may hold seven fields, so eight are refused even if the rest fits.
// Nesting counts the outer object, so 128 brackets make 129 levels. The case names become part of
// the test names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConfigAbsent,
    ::testing::Values(
        AbsentCase{"empty", ""}, AbsentCase{"blank", " \n\t \r\n"}, AbsentCase{"syntax", R"({"cli": "x",})"},
        AbsentCase{"trailing_text", R"({"cli": "x"} x)"}, AbsentCase{"two_values", R"({} {})"},
        AbsentCase{"duplicate_top_level_key", R"({"cli": "a", "cli": "b"})"},
        AbsentCase{"duplicate_unknown_top_level_key", R"({"zz": 1, "zz": 2})"},
        AbsentCase{"inject_args_text", R"({"inject_args": "--x"})"},
        AbsentCase{"inject_args_null", R"({"inject_args": null})"},
        AbsentCase{"extra_args_number_element", R"({"extra_args": ["a", 1]})"},
        AbsentCase{"env_null", R"({"env": null})"}, AbsentCase{"env_value_number", R"({"env": {"A": 1}})"},
        AbsentCase{"cli_number", R"({"cli": 5})"},
        AbsentCase{"literals_object", R"({"interactive_literals": {}})"},
        AbsentCase{"array_of_8", R"([null, [], [], {}, [], null, null, 1])"},
        AbsentCase{"array_wrong_type", R"([null, "x"])"}, AbsentCase{"not_utf8", "{\"cli\": \"\xff\"}"},
        AbsentCase{"not_utf8_outside_string", "{\"cli\": \"x\"}\xff"}, AbsentCase{"scalar", "42"},
        AbsentCase{"string", R"("claude")"}, AbsentCase{"null", "null"},
        AbsentCase{"bad_session_isolation_syntax", R"({"session_isolation": {"flag": }})"},
        // The reader would stop at a NUL byte and skip a byte-order mark: both are refused.
        AbsentCase{"nul_then_garbage", std::string("{\"cli\": \"x\"}\0garbage", 20)},
        AbsentCase{"nul_inside_string", std::string("{\"cli\": \"a\0b\"}", 14)},
        AbsentCase{"byte_order_mark", "\xEF\xBB\xBF{\"cli\": \"x\"}"},
        AbsentCase{"observer_nested_129_deep", R"({"context_observer": )" + std::string(128, '[') +
                                                   std::string(128, ']') + "}"},
        AbsentCase{"observer_nested_100000_deep", R"({"context_observer": )" + std::string(100000, '[') +
                                                      std::string(100000, ']') + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigRead, ObjectFormReadsEveryField) {
  // The unknown key is ignored here, although repeating an unknown top-level key refuses the whole
  // text.
  const auto config = parse_shim_config(R"({
    "cli": "claude", "inject_args": ["-a"], "extra_args": ["-b", "c"],
    "env": {"Z": "1", "A": "2", "A": "3"}, "interactive_literals": ["chat"],
    "session_isolation": {"flag": "--iso", "context_env": "T", "passthrough_commands": ["mcp"],
                          "value_options": ["--model"], "passthrough_options": ["--resume"]},
    "context_observer": {"plugin_dir": "/p", "reporter": "/r"}, "unknown": [1, 2]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cli, "claude");
  EXPECT_EQ(config->inject_args, std::vector<std::string>{"-a"});
  EXPECT_EQ(config->extra_args, (std::vector<std::string>{"-b", "c"}));
  // Inside env a repeated key is no error: the last value counts; keys are in byte order.
  EXPECT_EQ(config->env, (std::map<std::string, std::string>{{"A", "3"}, {"Z", "1"}}));
  EXPECT_EQ(config->interactive_literals, std::vector<std::string>{"chat"});
  ASSERT_TRUE(config->session_isolation);
  EXPECT_EQ(config->session_isolation->flag, "--iso");
  ASSERT_TRUE(config->context_observer);
  // The observer record is kept as JSON and not turned into typed fields, hence the lookup by key.
  EXPECT_EQ((*config->context_observer)["reporter"], "/r");
}

TEST(ConfigRead, DefaultsAndNulls) {
  // Null stands for "not set" in these three fields alone; for "env" or "inject_args" it refuses
  // the whole text. An array may stop early, and the fields it does not reach keep their defaults.
  for (const char* content : {"{}", R"({"cli": null, "session_isolation": null, "context_observer": null})", "[]",
                              "[null]"}) {
    const auto config = parse_shim_config(content);
    ASSERT_TRUE(config) << content;
    EXPECT_FALSE(config->cli) << content;
    EXPECT_TRUE(config->inject_args.empty());
    EXPECT_FALSE(config->session_isolation);
    EXPECT_FALSE(config->context_observer);
  }
}

TEST(ConfigRead, ArrayFormOfSevenInFieldOrder) {
  // Position alone names the field in this form, so the order is part of the format: cli,
  // inject_args, extra_args, env, interactive_literals, session_isolation, context_observer. The
  // isolation record may itself be an array, with its five fields in order.
  const auto config = parse_shim_config(
      R"(["codex", ["-i"], ["-e"], {"K": "v"}, ["chat"], ["--iso", "T", [], [], []], [1]])");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cli, "codex");
  EXPECT_EQ(config->inject_args, std::vector<std::string>{"-i"});
  EXPECT_EQ(config->extra_args, std::vector<std::string>{"-e"});
  EXPECT_EQ(config->env.at("K"), "v");
  EXPECT_EQ(config->interactive_literals, std::vector<std::string>{"chat"});
  ASSERT_TRUE(config->session_isolation);
  EXPECT_EQ(config->session_isolation->context_env, "T");
  // [1] is no usable observer record, yet parsing keeps it as it stands.
  EXPECT_EQ(*config->context_observer, nlohmann::json::parse("[1]"));
}

TEST(ConfigRead, SessionIsolationIsLenientInBothForms) {
  // An unusable record only drops that field; the rest of the file stands.
  for (const char* content : {
           R"({"cli": "x", "session_isolation": "text"})",
           R"({"cli": "x", "session_isolation": {"flag": "--i", "context_env": "T", "passthrough_commands": [],
               "value_options": []}})",
           R"({"cli": "x", "session_isolation": ["--i", "T", [], []]})",
           R"({"cli": "x", "session_isolation": {"flag": 1, "context_env": "T", "passthrough_commands": [],
               "value_options": [], "passthrough_options": []}})",
           R"(["x", [], [], {}, [], 17])",
           R"(["x", [], [], {}, [], {"flag": "--i"}])",
       }) {
    // The records are valid JSON with a wrong type or a missing field, and "cli" survives. A
    // syntax error inside the record is different: it makes the whole text count as absent.
    const auto config = parse_shim_config(content);
    ASSERT_TRUE(config) << content;
    EXPECT_EQ(config->cli, "x") << content;
    EXPECT_FALSE(config->session_isolation) << content;
  }
  // Repeated keys inside the record: the last value counts.
  const auto config = parse_shim_config(
      R"({"session_isolation": {"flag": "--a", "flag": "--b", "context_env": "T", "passthrough_commands": [],
          "value_options": [], "passthrough_options": [], "extra": 1}})");
  // The unknown key "extra" does not spoil the record either.
  ASSERT_TRUE(config && config->session_isolation);
  EXPECT_EQ(config->session_isolation->flag, "--b");
}

TEST(ConfigRead, NestingUpToTheLimitIsKept) {
  // 127 brackets inside the outer object make 128 levels, the deepest nesting accepted; one more
  // is refused in the table above.
  const auto config = parse_shim_config(R"({"cli": "x", "context_observer": )" + std::string(127, '[') +
                                        std::string(127, ']') + "}");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cli, "x");
}

class ConfigFile : public ::testing::Test {
 protected:
  // An unreadable file gives no error here, just a configuration without "cli", so each test needs
  // content or a file type that makes the difference visible.
  std::optional<std::string> cli_read() const { return read_shim_config(dir.path().string(), "tool").cli; }
  std::filesystem::path file() const { return dir.path() / "tool.shim.json"; }
  void write(const std::string& content) const { std::ofstream(file(), std::ios::binary) << content; }
  mirel::testing::TempDir dir;
};

TEST_F(ConfigFile, OnlyRegularFilesUpToOneMebibyte) {
  const std::string object = R"({"cli": "x"})";
  // The object is 12 bytes and is padded with spaces to exactly 1048576. Trailing blanks are valid
  // JSON, so when one more is added below, size is the sole reason for the refusal.
  write(object + std::string((1u << 20) - object.size(), ' '));
  EXPECT_EQ(cli_read(), "x");
  write(object + std::string((1u << 20) - object.size() + 1, ' '));
  EXPECT_EQ(cli_read(), std::nullopt);

  // Neither a FIFO (nobody writes to it) nor an endless device may stall or exhaust the launch.
  std::filesystem::remove(file());
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // right here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(cli_read(), std::nullopt);
  std::filesystem::remove(file());
  std::filesystem::create_symlink("/dev/zero", file());
  EXPECT_EQ(cli_read(), std::nullopt);
  std::filesystem::remove(file());
  // A folder can bear the configuration's name as well, and it must read as no configuration.
  std::filesystem::create_directory(file());
  EXPECT_EQ(cli_read(), std::nullopt);
}

}  // namespace
}  // namespace mirel::cli_shim
