// mirel-fake-agent: the fake agent as a program, for tests of the real tray binary.
//   mirel-fake-agent [--ws-port N] [--http-port N]
// Prints {"ready":true,"wsPort":N,"httpPort":N}, then one JSON line per thing it sees:
//   {"event":"connected","connection":i}   {"event":"frame","connection":i,"text":"..."}
//   {"event":"closed","connection":i,"code":c}   {"event":"post","path":"...","headers":{...},"body":"..."}
// and takes commands on standard input, one per line:
//   auth ok|rejected|spaced|silent|binary|okevent|echo    event-with-ok <json>
//   push <text>    drop <code>    http <status> <body>    quit
// It ends at "quit" or at the end of its input.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_agent.hpp"
#include "mirel/testing/stdin_commands.hpp"

using mirel::testing::FakeAgent;
using Json = nlohmann::json;

namespace {

struct State {
  FakeAgent* agent;
  size_t connections = 0;
  std::vector<size_t> frames;
  std::vector<bool> closed;
  size_t posts = 0;
};

void emit(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Reports what changed since the last look.
void report(State* s) {
  const auto& connections = s->agent->connections();
  for (; s->connections < connections.size(); ++s->connections) {
    emit({{"event", "connected"}, {"connection", s->connections}});
    s->frames.push_back(0);
    s->closed.push_back(false);
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    for (; s->frames[i] < connections[i].frames.size(); ++s->frames[i]) {
      emit({{"event", "frame"}, {"connection", i}, {"text", connections[i].frames[s->frames[i]]}});
    }
    if (!s->closed[i] && connections[i].closeCode) {
      s->closed[i] = true;
      emit({{"event", "closed"}, {"connection", i}, {"code", *connections[i].closeCode}});
    }
  }
  const auto& posts = s->agent->posts();
  for (; s->posts < posts.size(); ++s->posts) {
    const auto& p = posts[s->posts];
    emit({{"event", "post"}, {"path", p.path}, {"headers", p.headers}, {"body", p.body}});
  }
}

// False at "quit".
bool command(State* s, const std::string& line) {
  auto space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "auth") {
    static const std::pair<const char*, FakeAgent::AuthPolicy> kPolicies[] = {
        {"ok", FakeAgent::AuthPolicy::ok},         {"rejected", FakeAgent::AuthPolicy::rejected},
        {"spaced", FakeAgent::AuthPolicy::spaced}, {"silent", FakeAgent::AuthPolicy::silent},
        {"binary", FakeAgent::AuthPolicy::binaryOk}, {"okevent", FakeAgent::AuthPolicy::okAndEvent},
        {"echo", FakeAgent::AuthPolicy::echo}};
    for (const auto& [name, policy] : kPolicies) {
      if (rest == name) s->agent->setAuthPolicy(policy);
    }
  } else if (verb == "event-with-ok") {
    s->agent->setEventWithOk(rest);
  } else if (verb == "push") {
    s->agent->push(rest);
  } else if (verb == "drop") {
    s->agent->drop(std::atoi(rest.c_str()));
  } else if (verb == "http") {
    auto sp = rest.find(' ');
    s->agent->setHttpReply(std::atoi(rest.substr(0, sp).c_str()), sp == std::string::npos ? "" : rest.substr(sp + 1));
  } else if (verb == "quit") {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t wsPort = 0, httpPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--ws-port") wsPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (option == "--http-port") httpPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  }
  try {
    FakeAgent agent(wsPort, httpPort);
    State state{&agent, 0, {}, {}, 0};
    emit({{"ready", true}, {"wsPort", agent.wsPort()}, {"httpPort", agent.httpPort()}});
    mirel::testing::runCommandLoop([&](const std::string& line) { return command(&state, line); },
                                   [&] { report(&state); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirel-fake-agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
