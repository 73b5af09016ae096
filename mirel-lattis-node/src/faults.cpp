/*
 * Keeps a mutex-guarded list of armed failures, each a point and an operation name. arm appends an
 * entry and sets any_armed; check reads that flag without the lock and enters fail_if_armed only
 * when it is set. A match removes one entry and throws, so arming the same pair twice makes two
 * checks fail.
 */
#include "faults.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mirel::lattis_node::faults {

namespace {

std::mutex& armed_mutex() {
  // Never deleted, so a check made during static destruction still finds a live mutex; the list
  // below is kept the same way.
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::pair<Point, std::string>>& armed_list() {
  static auto* list = new std::vector<std::pair<Point, std::string>>();
  return *list;
}

}  // namespace

namespace detail {

std::atomic<bool> any_armed{false};

void fail_if_armed(Point point, std::string_view op) {
  std::unique_lock lock(armed_mutex());
  auto& list = armed_list();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first != point || it->second != op) continue;
    list.erase(it);
    // The flag falls only with the last entry, or the other armed pairs would no longer be looked
    // up.
    any_armed.store(!list.empty(), std::memory_order_relaxed);
    lock.unlock();
    throw std::runtime_error("injected failure in " + std::string(op));
  }
}

}  // namespace detail

bool parse_point(std::string_view text, Point& out) {
  static constexpr std::pair<std::string_view, Point> kPoints[] = {
      {"body", Point::Body}, {"future", Point::Future}, {"convert", Point::Convert}, {"listener", Point::Listener}};
  for (const auto& [name, point] : kPoints) {
    if (name == text) {
      out = point;
      return true;
    }
  }
  return false;
}

void arm(Point point, std::string_view op) {
  std::lock_guard lock(armed_mutex());
  armed_list().emplace_back(point, std::string(op));
  detail::any_armed.store(true, std::memory_order_relaxed);
}

}  // namespace mirel::lattis_node::faults
