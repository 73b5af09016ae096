// For the tray's benchmarks: the real agent client (libsoup transport, GLib scheduler) pointed
// at a fake agent's ports, its token in `dataDir`/stable/session.token.
#pragma once

#include <filesystem>
#include <memory>

#include "agent_client.hpp"
#include "fake_agent.hpp"
#include "glib_scheduler.hpp"
#include "soup_transport.hpp"

inline std::shared_ptr<mirel::tray::AgentClient> clientForFakeAgent(const mirel::testing::FakeAgent& agent,
                                                                    const std::filesystem::path& dataDir) {
  mirel::tray::EndpointInputs inputs{dataDir / "home", dataDir, agent.wsPort(), agent.httpPort(), 1, 1};
  mirel::tray::AgentClientOptions options;
  options.transport = std::make_shared<mirel::tray::SoupTransport>();
  options.scheduler = std::make_shared<mirel::tray::GlibScheduler>();
  options.resolveEndpoint = [inputs] { return mirel::tray::AgentEndpoint::resolve(inputs); };
  return mirel::tray::AgentClient::create(std::move(options));
}
