// The agent client's scheduler on the GLib main context: work posted as idle callbacks (run in
// order of posting) and delayed work as timeouts.
#pragma once

#include "transport.hpp"

namespace mirel::tray {

class GlibScheduler final : public Scheduler {
 public:
  void post(std::function<void()> work) override;
  void postLater(std::chrono::milliseconds delay, std::function<void()> work) override;
};

}  // namespace mirel::tray
