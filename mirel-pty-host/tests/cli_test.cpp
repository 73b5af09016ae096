// The host's command line: numbers, empty values, hyphen values and what a usage error shows.
#include "cli.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace mirel::pty_host {
namespace {

// What one parse_cli call gave: the parsed options, or an exit status when there is nothing to
// run, along with the text it wrote to each stream.
struct Parsed {
  std::variant<Cli, int> result;
  std::string err;
  std::string out;
};

// Reads back what was written to `fd` while it pointed at `file`.
std::string read_all(FILE* file) {
  std::string text;
  // The duplicated descriptor shares its file offset with `file`, so after the captured writes the
  // position is at the end.
  std::rewind(file);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  return text;
}

// parse_cli on the required options plus `extra`, with standard output and error captured.
Parsed parse(std::vector<std::string> extra, bool with_required = true) {
  std::vector<std::string> words = {"mirel-pty-host"};
  if (with_required) {
    words.insert(words.end(), {"--id", "t", "--workspace", "w", "--socket", "/tmp/s", "--pid-file", "/tmp/p",
                               "--metadata-file", "/tmp/m.json"});
  }
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so they are taken only after the last insert;
  // growing the vector later would leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  // argv ends with a null pointer by convention, and the count passed below leaves it out.
  argv.push_back(nullptr);

  // Temporary files rather than pipes: a long usage text cannot fill them up and block the parser
  // while nobody reads.
  FILE* err_file = std::tmpfile();
  FILE* out_file = std::tmpfile();
  // Text still buffered from earlier must go out now, or it would land in the captured files.
  std::cout.flush();
  std::cerr.flush();
  // The capture works on descriptors 1 and 2 themselves, so the originals are kept here to be put
  // back afterwards.
  const int saved_err = ::dup(2);
  const int saved_out = ::dup(1);
  ::dup2(::fileno(err_file), 2);
  ::dup2(::fileno(out_file), 1);
  Parsed p{parse_cli(static_cast<int>(words.size()), argv.data()), {}, {}};
  // Flushed while the descriptors still point at the files; otherwise the buffered text would go
  // to the real streams and be missing from the result.
  std::cout.flush();
  std::cerr.flush();
  ::dup2(saved_err, 2);
  ::dup2(saved_out, 1);
  ::close(saved_err);
  ::close(saved_out);
  p.err = read_all(err_file);
  p.out = read_all(out_file);
  std::fclose(err_file);
  std::fclose(out_file);
  return p;
}

// The exit status, or -1 when the options parsed, so that comparing with 0 or 2 also fails for a
// successful parse.
int status_of(const Parsed& p) { return std::holds_alternative<int>(p.result) ? std::get<int>(p.result) : -1; }

// Leading zeros and one plus sign are accepted and the number stays decimal; blanks, other bases,
// exponents and empty text are refused.
TEST(HostCli, NumbersAreUnsignedDecimalOnly) {
  struct Case {
    std::string option;
    std::string text;
    bool ok;
  };
  // The large values sit at the limits: 4294967296 is one more than 32 bits hold, 65536 one more
  // than 16 bits hold, and 1048576 is the largest scrollback accepted.
  const Case cases[] = {
      {"--uid", "01000", true},  {"--uid", "010", true},    {"--uid", "+5", true},    {"--uid", "0x10", false},
      {"--uid", " 5", false},    {"--uid", "0b1", false},   {"--uid", "1e3", false},  {"--uid", "5 ", false},
      {"--uid", "", false},      {"--uid", "4294967296", false}, {"--gid", "0x10", false}, {"--gid", "+7", true},
      {"--cols", "010", true},   {"--cols", "0x10", false}, {"--cols", "65536", false}, {"--cols", "1e3", false},
      {"--rows", " 5", false},   {"--rows", "+5", true},    {"--scrollback-kb", "0b1", false},
      {"--scrollback-kb", "1048576", true}, {"--scrollback-kb", "1048577", false},
      {"--scrollback-kb", "+010", true},
  };
  for (const auto& c : cases) {
    // Each case runs as two words and as one word with "=", since both forms must follow the same
    // rules.
    for (bool attached : {false, true}) {
      auto p = attached ? parse({c.option + "=" + c.text}) : parse({c.option, c.text});
      const std::string label = c.option + (attached ? "=" : " ") + "'" + c.text + "'";
      if (!c.ok) {
        EXPECT_EQ(status_of(p), 2) << label;
        // The message must name the option, so the user can tell which value was refused.
        EXPECT_NE(p.err.find(c.option), std::string::npos) << label << ": " << p.err;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << label << ": " << p.err;
      EXPECT_EQ(p.err, "") << label;
    }
  }
  // The values would differ if a leading zero meant octal: 01000 would be 512 instead of 1000, and
  // 0132 would be 90 instead of 132.
  auto p = parse({"--uid", "01000", "--gid=+0100", "--cols", "0132", "--rows=+043", "--scrollback-kb", "0064"});
  ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
  const Cli& cli = std::get<Cli>(p.result);
  EXPECT_EQ(cli.uid, 1000u);
  EXPECT_EQ(cli.gid, 100u);
  EXPECT_EQ(cli.config.cols, 132);
  EXPECT_EQ(cli.config.rows, 43);
  EXPECT_EQ(cli.config.scrollback_kb, 64u);

  // Without the options, uid and gid stay unset, which differs from being 0, and the sizes take
  // their defaults.
  auto defaults = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(defaults.result));
  const Cli& d = std::get<Cli>(defaults.result);
  EXPECT_FALSE(d.uid);
  EXPECT_FALSE(d.gid);
  EXPECT_EQ(d.config.cols, 80);
  EXPECT_EQ(d.config.rows, 24);
  EXPECT_EQ(d.config.scrollback_kb, 256u);
}

TEST(HostCli, EmptyTextValuesInBothForms) {
  // Both lists say the same thing with the attached and separate forms swapped, so one set of
  // expectations serves both.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--initial-command=", "--shell-arg=", "--shell-arg", "", "--shell=/bin/sh"},
           {"--initial-command", "", "--shell-arg", "", "--shell-arg=", "--shell", "/bin/sh"},
       }) {
    auto p = parse(words);
    ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
    const HostConfig& c = std::get<Cli>(p.result).config;
    // An empty command is a value that was given, and must not turn into an unset optional.
    EXPECT_EQ(c.initial_command, std::optional<std::string>(""));
    EXPECT_EQ(c.shell_args, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(c.shell, "/bin/sh");  // the empty value did not take the next word
  }
  // An attached empty value never takes the following option as its value.
  auto p = parse({"--initial-command=", "--cols", "90"});
  ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
  EXPECT_EQ(std::get<Cli>(p.result).config.initial_command, std::optional<std::string>(""));
  EXPECT_EQ(std::get<Cli>(p.result).config.cols, 90);
  // Values that hold or begin with "=" are kept whole.
  p = parse({"--initial-command==x", "--shell-arg=a=", "--shell-arg==", "--", });
  ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
  // Only the first "=" separates option and value, so "--initial-command==x" gives "=x" and
  // "--shell-arg==" gives "=". The closing "--" adds no argument.
  EXPECT_EQ(std::get<Cli>(p.result).config.initial_command, std::optional<std::string>("=x"));
  EXPECT_EQ(std::get<Cli>(p.result).config.shell_args, (std::vector<std::string>{"a=", "="}));
  // A numeric option with an empty value is a usage error, in both forms.
  EXPECT_EQ(status_of(parse({"--cols="})), 2);
  EXPECT_EQ(status_of(parse({"--cols", ""})), 2);
}

TEST(HostCli, AUsageErrorShowsTheErrorAndTheUsage) {
  // Each case gives the words, whether the required options come with them, and a piece of text
  // the error must contain. The row with control bytes expects the escape byte spelled out as
  // \x1b, so a bad value cannot drive the terminal that shows the message.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool with_required;
    std::string error;
  } cases[] = {
      {"missing option", {}, false, "--id is required"},
      {"bad number", {"--uid", "0x10"}, true, "--uid: \"0x10\": not an unsigned decimal number"},
      {"too large", {"--cols", "70000"}, true, "--cols: \"70000\": number too large"},
      {"control bytes in the value", {"--rows", "1\x1b[2J"}, true, "--rows: \"1\\x1b[2J\": not an unsigned decimal number"},
      {"unknown option", {"--frobnicate"}, true, "--frobnicate"},
      {"hyphen value as a separate word", {"--shell-arg", "-l"}, true, "must be attached, as in --shell-arg=-l"},
      {"given twice", {"--rows", "10", "--rows", "12"}, true, "--rows"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.words, c.with_required);
    EXPECT_EQ(status_of(p), 2) << c.name;
    EXPECT_NE(p.err.find(c.error), std::string::npos) << c.name << ": " << p.err;
    // The error has to come before the usage text.
    EXPECT_LT(p.err.find(c.error), p.err.find("Usage:")) << c.name << ": " << p.err;
    EXPECT_NE(p.err.find("--initial-command INITIAL_COMMAND"), std::string::npos) << c.name << ": " << p.err;
    // Nothing may reach standard output on an error, where a caller might take it for a result.
    EXPECT_EQ(p.out, "") << c.name;
  }
}

// Both requests succeed without the required options and leave with status 0.
TEST(HostCli, HelpAndVersionGoToStandardOutput) {
  auto help = parse({"--help"}, false);
  EXPECT_EQ(status_of(help), 0);
  EXPECT_NE(help.out.find("--cols COLS"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Initial terminal columns"), std::string::npos);
  EXPECT_NE(help.out.find("80"), std::string::npos);
  EXPECT_EQ(help.err, "");
  auto version = parse({"-V"}, false);
  EXPECT_EQ(status_of(version), 0);
  // Compares the whole text, so this line has to change along with the version number.
  EXPECT_EQ(version.out, "mirel-pty-host 0.3.317\n");
}

}  // namespace
}  // namespace mirel::pty_host
