// The words of a command line for a CLI11 parser. CLI11 reads an empty attached value
// ("--name=") as no value and takes the next word instead, so "--name= --other" would give
// "--other" to --name. Here such a word becomes the option followed by an empty word, the same
// as "--name ''".
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace mirel::support {

namespace cli_words_detail {

inline bool takes_value(const CLI::App& app, const std::string& name) {
  if (const CLI::Option* opt = app.get_option_no_throw(name); opt != nullptr && opt->get_type_size() != 0) return true;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (takes_value(*sub, name)) return true;
  }
  return false;
}

}  // namespace cli_words_detail

// argv[1..] in order, with "--name=" split as above where --name takes a value; words after
// "--" are left alone.
inline std::vector<std::string> cli_words(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> words;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    ended = ended || word == "--";
    if (!ended && word.size() > 3 && word.starts_with("--") && word.find('=') == word.size() - 1) {
      std::string name = word.substr(0, word.size() - 1);
      if (cli_words_detail::takes_value(app, name)) {
        words.push_back(std::move(name));
        words.emplace_back();
        continue;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace mirel::support
