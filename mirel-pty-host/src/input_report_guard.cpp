/*
 * Recognises input that is nothing but terminal replies and keeps the terminal from echoing it.
 * report_at picks a matcher by the second byte, and a matcher returns the length of the report at
 * the front or 0; consists_of_terminal_reports steps through the input by those lengths. Other
 * input is written directly. For reports, write_input_echo_safe turns echo off, writes, pauses,
 * and restores echo if the attributes are still the ones it set.
 */
#include "input_report_guard.hpp"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "fd_io.hpp"

namespace mirel::pty_host {

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;
constexpr auto kEchoPause = std::chrono::milliseconds(2);

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// ESC "P", anything but ESC, ESC "\". Returns the report's length, 0 when there is none.
size_t dcs_report(std::span<const uint8_t> d) {
  // report_at has checked that two bytes exist, so the search can start after them. The first ESC
  // found must begin the terminator; any other ESC refuses the input.
  auto esc = std::find(d.begin() + 2, d.end(), kEsc);
  if (esc == d.end() || esc + 1 == d.end() || esc[1] != '\\') return 0;
  return static_cast<size_t>(esc - d.begin()) + 2;
}

// ESC "]" 4|10|11|12 ";", anything but BEL and ESC, then BEL or ESC "\".
size_t osc_report(std::span<const uint8_t> d) {
  size_t i = 2;
  if (i < d.size() && d[i] == '4') {
    i += 1;
  } else if (i + 1 < d.size() && d[i] == '1' && d[i + 1] >= '0' && d[i + 1] <= '2') {
    i += 2;
  } else {
    return 0;
  }
  // Refuses longer numbers that begin alike, such as "41;" or "104;".
  if (i >= d.size() || d[i] != ';') return 0;
  for (++i; i < d.size(); ++i) {
    if (d[i] == kBel) return i + 1;
    if (d[i] == kEsc) return i + 1 < d.size() && d[i + 1] == '\\' ? i + 2 : 0;
  }
  return 0;
}

// ESC "[", an optional private marker, digits and ";", intermediates, a final byte that
// names one of the reports a terminal sends.
size_t csi_report(std::span<const uint8_t> d) {
  // ESC [ 12;40 R has digits and a semicolon, and its final byte at index 7 gives length 8.
  size_t i = 2;
  uint8_t marker = 0;
  if (i < d.size() && (d[i] == '=' || d[i] == '>' || d[i] == '?')) marker = d[i++];
  bool digit = false, semicolon = false;
  for (; i < d.size() && (is_digit(d[i]) || d[i] == ';'); ++i) {
    digit = digit || is_digit(d[i]);
    semicolon = semicolon || d[i] == ';';
  }
  uint8_t last_intermediate = 0;
  // Just the last intermediate is kept, for the "$" that a mode report such as ESC [ ?2004;1 $ y
  // needs.
  for (; i < d.size() && d[i] >= 0x20 && d[i] <= 0x2f; ++i) last_intermediate = d[i];
  if (i >= d.size() || d[i] < 0x40 || d[i] > 0x7e) return 0;
  bool ok = false;
  // These conditions keep key presses out: an arrow key, ESC [ A, has no case here, and ESC [ 97 u
  // lacks the "?" marker.
  switch (d[i]) {
    case 'R':  // cursor position
      ok = digit && semicolon;
      break;
    case 'S':
    case 'u':
      ok = marker == '?' && digit;
      break;
    case 'c':  // device attributes
      ok = marker == '>' || marker == '?';
      break;
    case 'n':  // status
      ok = digit;
      break;
    case 't':  // window report
      ok = marker == 0 && digit && semicolon;
      break;
    case 'y':  // mode report
      ok = marker == '?' && digit && last_intermediate == '$';
      break;
    default:
      break;
  }
  return ok ? i + 1 : 0;
}

size_t report_at(std::span<const uint8_t> d) {
  // A lone ESC, as from the Escape key, is not a report and goes the ordinary way.
  if (d.size() < 2 || d[0] != kEsc) return 0;
  switch (d[1]) {
    case 'P':
      return dcs_report(d);
    case ']':
      return osc_report(d);
    case '[':
      return csi_report(d);
    default:
      return 0;
  }
}

// Compares field by field because padding bytes in termios could differ between equal settings.
bool same_attributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::expected<void, support::Error> write_whole(int fd, std::span<const uint8_t> data) {
  if (!write_all(fd, data.data(), data.size())) return std::unexpected(support::Error::from_errno("pty write", errno));
  return {};
}

}  // namespace

bool consists_of_terminal_reports(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  while (!data.empty()) {
    const size_t n = report_at(data);
    // One byte outside a report makes the whole input ordinary, so a reply followed by a typed
    // letter is written with echo left alone.
    if (n == 0) return false;
    data = data.subspan(n);
  }
  return true;
}

std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int master_fd,
                                                          std::span<const uint8_t> data,
                                                          const std::function<void()>& pause) {
  if (data.empty() || !consists_of_terminal_reports(data)) return write_whole(writer_fd, data);
  termios before{};
  // With no terminal to ask, or with echo already off, there is nothing to switch and nothing to
  // restore.
  if (master_fd < 0 || ::tcgetattr(master_fd, &before) != 0 || (before.c_lflag & ECHO) == 0) {
    return write_whole(writer_fd, data);
  }
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  (void)::tcsetattr(master_fd, TCSANOW, &quiet);
  // What the terminal holds now is what the guard wrote; only that is undone later.
  termios written{};
  // tcsetattr may succeed after making just part of a change, so the result is read back. If echo
  // still shows as on, the attributes are not touched again.
  const bool known = ::tcgetattr(master_fd, &written) == 0 && (written.c_lflag & ECHO) == 0;

  // A failed write is held in result and not returned here, so that echo is still restored.
  auto result = write_whole(writer_fd, data);
  // The line discipline takes the written bytes in asynchronously; echo stays off until
  // it has.
  pause();

  termios after{};
  if (!known || ::tcgetattr(master_fd, &after) != 0 || !same_attributes(after, written)) return result;
  // `after` equals `written` at this point, so ECHO is the one flag that changes.
  after.c_lflag |= ECHO;
  (void)::tcsetattr(master_fd, TCSANOW, &after);
  return result;
}

std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int master_fd,
                                                          std::span<const uint8_t> data) {
  static const std::function<void()> sleep_briefly = [] { std::this_thread::sleep_for(kEchoPause); };
  return write_input_echo_safe(writer_fd, master_fd, data, sleep_briefly);
}

}  // namespace mirel::pty_host
