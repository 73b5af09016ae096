#include "privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "mirel/support/diag.hpp"
#include "mirel/support/error.hpp"

namespace mirel::pty_host {

namespace {

struct PasswdEntry {
  std::string home, name, shell;
  gid_t gid;
};

std::optional<PasswdEntry> lookup_user(uid_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return PasswdEntry{pw.pw_dir ? pw.pw_dir : "", pw.pw_name ? pw.pw_name : "", pw.pw_shell ? pw.pw_shell : "",
                     pw.pw_gid};
}

bool fail_gid(uint32_t gid, int err) {
  support::diag("mirel-pty-host: failed to setgid({}): {}", gid, support::errno_text(err));
  return false;
}

bool fail_uid(uint32_t uid, int err) {
  support::diag("mirel-pty-host: failed to setuid({}): {}", uid, support::errno_text(err));
  return false;
}

// Sets every group id (real, effective, saved), so none can be switched back; as root the
// supplementary list becomes that one group.
bool set_group(gid_t gid, bool as_root) {
  if (as_root && ::setgroups(1, &gid) != 0) return false;
  return ::setresgid(gid, gid, gid) == 0;
}

}  // namespace

bool drop_privileges(std::optional<uint32_t> uid, std::optional<uint32_t> gid) {
  const bool as_root = ::geteuid() == 0;
  std::optional<PasswdEntry> entry;
  if (uid) entry = lookup_user(*uid);

  if (gid) {
    if (!set_group(*gid, as_root)) return fail_gid(*gid, errno);
  } else if (uid && as_root) {
    // A root host dropping to a user without --gid would otherwise keep group 0: take
    // the user's primary group instead (no user entry: no group to take).
    if (!entry) return fail_gid(0, ENOENT);
    if (::setgroups(0, nullptr) != 0) return fail_uid(*uid, errno);
    if (::setresgid(entry->gid, entry->gid, entry->gid) != 0) return fail_gid(entry->gid, errno);
  }

  if (uid) {
    if (entry) {
      ::setenv("HOME", entry->home.c_str(), 1);
      ::setenv("USER", entry->name.c_str(), 1);
      ::setenv("SHELL", entry->shell.c_str(), 1);
    }
    if (::setresuid(*uid, *uid, *uid) != 0) return fail_uid(*uid, errno);
  }

  // Once dropped to another user, regaining root's user or group must be impossible.
  if (uid && *uid != 0) {
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail_uid(*uid, EPERM);
    if (::getgid() != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) return fail_gid(::getgid(), EPERM);
  }
  return true;
}

}  // namespace mirel::pty_host
