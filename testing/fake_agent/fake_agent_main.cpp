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
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_agent.hpp"

using mirel::testing::FakeAgent;
using Json = nlohmann::json;

namespace {

struct State {
  FakeAgent* agent;
  GMainLoop* loop;
  std::string input;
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
gboolean report(gpointer data) {
  auto* s = static_cast<State*>(data);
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
  return G_SOURCE_CONTINUE;
}

void command(State* s, const std::string& line) {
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
    g_main_loop_quit(s->loop);
  }
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
  auto* s = static_cast<State*>(data);
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    g_main_loop_quit(s->loop);
    return G_SOURCE_REMOVE;
  }
  s->input.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = s->input.find('\n')) != std::string::npos;) {
    std::string line = s->input.substr(0, nl);
    s->input.erase(0, nl + 1);
    command(s, line);
  }
  return G_SOURCE_CONTINUE;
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
    State state{&agent, g_main_loop_new(nullptr, FALSE), {}, 0, {}, {}, 0};
    emit({{"ready", true}, {"wsPort", agent.wsPort()}, {"httpPort", agent.httpPort()}});
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onInput, &state);
    g_timeout_add(10, report, &state);
    g_main_loop_run(state.loop);
    report(&state);
    g_main_loop_unref(state.loop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirel-fake-agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
