// Which agent the tray talks to (the installed one, else a development workspace's), chosen by
// which token file exists, and the reading of its token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirel::tray {

// Where to look, with the real places as defaults; tests give their own.
struct EndpointInputs {
  std::filesystem::path home;     // the user's home folder (empty: none known)
  std::filesystem::path dataDir;  // the agent data folder (empty: none known)
  uint16_t stableWsPort = 13369;
  uint16_t stableHttpPort = 13370;
  uint16_t devWsPort = 13380;
  uint16_t devHttpPort = 13381;

  static EndpointInputs real();
};

struct AgentEndpoint {
  std::string httpURL;
  std::string wsURL;
  std::filesystem::path tokenPath;
  std::string label;

  // The installed agent when its token file exists, else the first candidate workspace
  // holding one, else the installed agent (whose token is then missing). Only existence is
  // looked at; nothing is read.
  static AgentEndpoint resolve(const EndpointInputs& inputs = EndpointInputs::real());

  // `owner-ui.token` beside the token path, else the token path itself: the first that is a
  // regular file of at most 64 KiB holding valid UTF-8 that, trimmed of ASCII white space, is
  // not empty and has no control character. Never blocks on a FIFO or device.
  std::optional<std::string> readToken() const;

  bool operator==(const AgentEndpoint&) const = default;
};

}  // namespace mirel::tray
