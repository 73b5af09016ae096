// mirel-notification-server: the test notification server as a program, to run beside a
// program under test on the same session bus.
//   mirel-notification-server [--capabilities a,b,...]
// Once it owns org.freedesktop.Notifications it prints {"ready":true}, then every call it
// answers as one JSON line (as the library records it), in order. Commands on standard input,
// one per line:
//   capabilities a,b,...    action <id> <key>    close <id> <reason>    quit
// It ends at "quit" or at the end of its input; without the name it prints why and exits 1.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mirel/testing/stdin_commands.hpp"
#include "notification_server.hpp"

using mirel::testing::NotificationServer;

namespace {

struct State {
  NotificationServer* server;
  size_t printed = 0;
};

void printLine(const std::string& line) {
  std::string text = line + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Prints the calls recorded since the last look.
void report(State* s) {
  auto calls = s->server->calls();
  for (; s->printed < calls.size(); ++s->printed) printLine(calls[s->printed]);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A decimal notification id or reason; nothing for anything else.
bool parseNumber(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 0xffffffffUL) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// False at "quit".
bool command(State* s, const std::string& line) {
  std::istringstream words(line);
  std::string verb, first, second;
  words >> verb >> first >> second;
  uint32_t id = 0, reason = 0;
  if (verb == "capabilities") {
    s->server->setCapabilities(splitList(first));
  } else if (verb == "action" && parseNumber(first, id) && !second.empty()) {
    s->server->invokeAction(id, second);
  } else if (verb == "close" && parseNumber(first, id) && parseNumber(second, reason)) {
    s->server->closeNotification(id, reason);
  } else if (verb == "quit") {
    return false;
  } else {
    std::fprintf(stderr, "mirel-notification-server: unknown command: %s\n", line.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> capabilities = {"actions", "body"};
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--capabilities" && i + 1 < argc) {
      capabilities = splitList(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "usage: mirel-notification-server [--capabilities a,b,...]\n");
    return 2;
  }
  NotificationServer server(capabilities);
  if (!server.started()) {
    std::fprintf(stderr, "mirel-notification-server: cannot own org.freedesktop.Notifications on the session bus\n");
    return 1;
  }
  State state{&server, 0};
  printLine(R"({"ready":true})");
  mirel::testing::runCommandLoop([&](const std::string& line) { return command(&state, line); },
                                 [&] { report(&state); });
  return 0;
}
