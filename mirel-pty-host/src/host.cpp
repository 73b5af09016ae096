/*
 * Runs one shell on a pseudo-terminal and serves it over a Unix socket, normally until the shell
 * exits, a client asks for shutdown or nobody attaches in time. run() prepares the prompt, starts
 * the shell, publishes its files and then starts the helper threads. A single polling loop accepts
 * connections, applies client commands and watches the shell, so these decisions are made on one
 * thread. Once publishing begins, a failed start goes through one cleanup path. After the loop the
 * shell session, the reader, the files and the current client are wound down in that order.
 */
#include "host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client_handler.hpp"
#include "control_frames.hpp"
#include "initial_command.hpp"
#include "mirel/secret_scrub/encode.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/encoding.hpp"
#include "mirel/support/random.hpp"
#include "mirel/support/thread.hpp"
#include "mirel/support/time.hpp"
#include "output_masker.hpp"
#include "prompt_file.hpp"
#include "protocol.hpp"
#include "pty.hpp"
#include "pty_io.hpp"
#include "registration.hpp"
#include "session_cleanup.hpp"
#include "shared.hpp"
#include "stop_flag.hpp"

extern char** environ;

namespace mirel::pty_host {

namespace fs = std::filesystem;
using support::Error;
using namespace std::chrono_literals;

// Replaces the part after the last dot, or appends when there is none: "a.pid" with "heartbeat"
// gives "a.heartbeat", and "a" gives "a.heartbeat" too. A leading dot does not start an extension,
// so ".a" becomes ".a.heartbeat".
fs::path with_extension(const fs::path& path, const std::string& ext) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return path.parent_path() / (name + "." + ext);
  return path.parent_path() / (name.substr(0, dot + 1) + ext);
}

// Explicit arguments win outright and nothing is added to them. Otherwise bash, including names
// such as "bash-5", gets the rc file if there is one; any other shell, or bash without an rc file,
// starts as a login shell.
std::vector<std::string> shell_arguments(const std::string& shell, const std::vector<std::string>& explicit_args,
                                         const char* bash_rcfile) {
  if (!explicit_args.empty()) return explicit_args;
  std::string name = fs::path(shell).filename().string();
  bool bash = name == "bash" || name.rfind("bash-", 0) == 0;
  if (bash && bash_rcfile != nullptr) return {"--rcfile", bash_rcfile};
  return {"-l"};
}

// Accepts decimal digits with one optional leading plus, so "+45" gives 45. Text such as "45s" or
// "-1" falls back to 30 as a whole rather than being read in part. 0 is accepted and puts the
// deadline at the moment it is computed.
uint64_t startup_timeout_secs(const char* value) {
  constexpr uint64_t kDefault = 30;
  if (value == nullptr) return kDefault;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently: n * 10 + d fits
    // exactly when n is at most (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n;
}

namespace {

bool valid_utf8(std::string_view s) { return secret_scrub::encode::valid_utf8(support::bytes_of(s)); }

// The shell's environment: ours, with the terminal variables set.
std::vector<std::string> shell_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Only the first equals sign separates name from value, so a value may contain more of them.
    // Entries without one are dropped.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Removes every earlier entry of the name before appending, so the shell sees one value for each
  // variable set here.
  auto set = [&](const std::string& k, const std::string& v) {
    std::erase_if(env, [&](const auto& p) { return p.first == k; });
    env.emplace_back(k, v);
  };
  set("TERM", "xterm-256color");
  set("COLORTERM", "truecolor");
  set("TERM_PROGRAM", "Mirel");
  set("TERM_PROGRAM_VERSION", kHostVersion);
  // A locale variable that is present and valid UTF-8 is kept as it is; only a missing or
  // unreadable one is replaced.
  for (const char* key : {"LANG", "LC_ALL"}) {
    const char* v = std::getenv(key);
    if (v == nullptr || !valid_utf8(v)) set(key, "en_US.UTF-8");
  }
  // Applied last, so these values override both the inherited ones and the defaults above.
  for (const auto& [k, v] : extra) set(k, v);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}


// Writes `data` to `tmp` (never through a planted link) and renames it over `target`.
std::expected<void, Error> write_then_rename(const fs::path& tmp, const fs::path& target, std::string_view data,
                                             const char* what) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(Error::from_errno(std::string("failed to write ") + what + " " + tmp.string(), errno));
  if (!write_all(fd.get(), data.data(), data.size())) {
    return std::unexpected(Error::from_errno(std::string("failed to write ") + what + " " + tmp.string(), errno));
  }
  // The descriptor is closed before the rename. Since rename replaces the target in one step, a
  // reader opening it finds the old content or the complete new one, never a half-written file.
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(Error::from_errno(std::string("failed to rename ") + what + " into " + target.string(), errno));
  }
  return {};
}

// Failures are ignored: a heartbeat that cannot be written must not stop the host, and a later
// beat opens the file afresh.
void write_heartbeat(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string now = support::rfc3339_utc_now();
  (void)write_all(fd.get(), now.data(), now.size());
}

std::expected<UniqueFd, Error> bind_socket(const fs::path& path) {
  // Only a stale socket is replaced: anything else at the path is somebody else's file.
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link at the path is refused even when it points
  // to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(Error("refusing to replace " + path.string() + ": it exists and is not a socket"));
    }
    ::unlink(path.c_str());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The comparison keeps one byte for the terminating zero: with the 108 bytes Linux provides, 107
  // characters fit and 108 are refused.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(Error("socket path too long: " + p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::from_errno("failed to create socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(Error::from_errno("failed to bind " + p, errno));
  }
  if (::listen(fd.get(), 128) != 0) return std::unexpected(Error::from_errno("failed to listen on " + p, errno));
  // The main loop calls accept once per round and must get an answer at once when nobody is
  // waiting; a blocking listener would hold up the shell check, the commands and the time-out.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return std::unexpected(Error::from_errno("failed to make socket non-blocking", errno));
  }
  if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(Error::from_errno("failed to chmod " + p, errno));
  // The socket's folder is made private, but only a folder of our own: never a shared one
  // such as /tmp (sticky or writable by others), whose mode belongs to the machine.
  fs::path parent = path.parent_path();
  struct stat pst{};
  if (!parent.empty() && ::lstat(parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode) && pst.st_uid == ::geteuid() &&
      (pst.st_mode & (S_ISVTX | S_IWOTH)) == 0) {
    (void)::chmod(parent.c_str(), 0700);
  }
  return fd;
}

// The files the host publishes for its life; removed at a normal end and after a fatal
// start-up error, so the readiness sentinel never outlives a failed start.
struct Published {
  fs::path metadata_file, socket, pid_file, heartbeat;
  // Each flag is set only after its file has been put in place, so a failed start does not remove
  // a file at a path this run never got to.
  bool metadata = false, socket_bound = false, pid = false;
  std::shared_ptr<StopFlag> stop;
  std::thread heartbeat_thread;

  // Must run before remove_all, or the thread could write the heartbeat file again after its
  // removal. The join is also needed because destroying a joinable std::thread ends the process.
  void stop_heartbeat() {
    if (stop) stop->set();
    if (heartbeat_thread.joinable()) heartbeat_thread.join();
  }
  void remove_all() {
    std::error_code ec;
    if (heartbeat_thread.joinable() || stop) fs::remove(heartbeat, ec);
    if (socket_bound) fs::remove(socket, ec);
    if (pid) fs::remove(pid_file, ec);
    if (metadata) fs::remove(metadata_file, ec);
  }
};

void heartbeat_loop(const fs::path& path, StopFlag& stop) {
  // Starting at 30 makes the first beat immediate. After it the counter runs from 0 and rises once
  // per one-second wait, so beats are about 30 seconds apart while a stop is still noticed during
  // the current wait.
  int counter = 30;
  for (;;) {
    if (stop.is_set()) break;
    if (counter > 29) {
      try {
        write_heartbeat(path);
      } catch (const std::bad_alloc&) {
        // A missed beat; the next round tries again.
      }
      counter = 0;
    }
    if (stop.wait_for(1s)) break;
    ++counter;
  }
  std::error_code ec;
  fs::remove(path, ec);
}

// Only Fatal makes run() return an error; the other three ends count as success.
enum class LoopEnd { ShellExited, Shutdown, StartupTimeout, Fatal };

}  // namespace

std::expected<void, Error> run(const HostConfig& cfg) {
  auto env_text = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };

  // Checked before the terminal, the shell and the published files exist, so a bad prompt ends the
  // call early.
  if (auto r = prompt_file::validate(cfg.initial_command, env_text("MIREL_FIRST_PROMPT")); !r) {
    return std::unexpected(r.error());
  }

  auto pty = open_pty(cfg.rows, cfg.cols);
  if (!pty) return std::unexpected(pty.error());

  const char* rc = std::getenv("__MIREL_BASH_RCFILE");
  SpawnRequest req;
  req.program = cfg.shell;
  req.args = shell_arguments(cfg.shell, cfg.shell_args, rc != nullptr && valid_utf8(rc) ? rc : nullptr);
  req.cwd = cfg.cwd.string();

  std::vector<std::pair<std::string, std::string>> extra_env;
  // The brief lives until this call returns: its release removes the file and folder, at
  // the end of shutdown or after a failed start.
  auto prepared_brief = prompt_file::prepare(cfg.initial_command, env_text("MIREL_FIRST_PROMPT"), cfg.metadata_file);
  if (!prepared_brief) return std::unexpected(prepared_brief.error());
  std::optional<PromptFile> brief = std::move(*prepared_brief);
  if (brief) {
    extra_env.emplace_back("MIREL_PROMPT_DIRECTORY", brief->directory().string());
    extra_env.emplace_back("MIREL_PROMPT_FILE_INSTRUCTION", prompt_file::instruction(brief->brief_path()));
  }
  req.env = shell_environment(extra_env);

  auto child = spawn_on_pty(req, pty->slave.get());
  if (!child) return std::unexpected(child.error());
  SessionCleanup session_cleanup(child->pid());
  // The host gives up its own slave descriptor once the shell has one. While it stayed open, the
  // master would not see a hang-up after the last process on the terminal had gone.
  pty->slave.reset();

  SessionInfoPayload info;
  info.terminal_id = cfg.id;
  info.workspace_id = cfg.workspace;
  info.pid = static_cast<uint32_t>(child->pid());
  info.shell = cfg.shell;
  for (const auto& a : cfg.shell_args) info.shell += " " + a;
  info.cols = cfg.cols;
  info.rows = cfg.rows;
  info.cwd = cfg.cwd.string();  // invalid UTF-8 is replaced when the JSON is written
  info.started_at = support::rfc3339_utc_now();
  info.host_instance_id = support::uuid_v4();

  Published pub;
  pub.metadata_file = cfg.metadata_file;
  pub.socket = cfg.socket;
  pub.pid_file = cfg.pid_file;
  pub.heartbeat = with_extension(cfg.pid_file, "heartbeat");
  // The way out for errors from here until the main loop starts. It stops the heartbeat first and
  // then removes whatever has been published so far.
  auto fail = [&](Error e) -> std::expected<void, Error> {
    pub.stop_heartbeat();
    pub.remove_all();
    return std::unexpected(std::move(e));
  };

  if (auto r = write_then_rename(with_extension(cfg.metadata_file, "tmp"), cfg.metadata_file,
                                 session_info_json_pretty(info), "metadata");
      !r) {
    return fail(r.error());
  }
  pub.metadata = true;

  auto listener = bind_socket(cfg.socket);
  if (!listener) return fail(listener.error());
  pub.socket_bound = true;

  // The temporary name keeps "pid" in it: "a.pid" is written as "a.pid.tmp", which cannot clash
  // with the "a.tmp" used for a metadata file of the same stem.
  if (auto r = write_then_rename(with_extension(cfg.pid_file, "pid.tmp"), cfg.pid_file, std::to_string(::getpid()),
                                 "pid file");
      !r) {
    return fail(r.error());
  }
  pub.pid = true;

  pub.stop = std::make_shared<StopFlag>();
  {
    // The thread gets its own copy of the path and a share of the flag, so it does not depend on
    // the local Published object.
    auto t = support::spawn_thread("", [path = pub.heartbeat, stop = pub.stop] { heartbeat_loop(path, *stop); });
    if (!t) return fail(Error("failed to spawn thread"));
    pub.heartbeat_thread = std::move(*t);
  }

  // Only prepared here. It is started by the first connection that passes the uid check, and
  // carries the same instance id as the session info.
  std::optional<RegistrationBundle> registration(RegistrationBundle{
      RegisterMessage{cfg.id, info.host_instance_id, cfg.workspace, static_cast<uint32_t>(::getpid()), cfg.shell,
                      info.cwd, cfg.cols, cfg.rows, cfg.scrollback_kb, kHostVersion, cfg.socket.string(), 1},
      pub.stop});

  auto ring = ScrollbackBuffer::create(static_cast<size_t>(cfg.scrollback_kb * 1024));
  if (!ring) return fail(Error("failed to allocate the scrollback ring"));
  auto shared = std::make_shared<Shared>(OutputMasker::create(), std::move(*ring));
  // The sink holds Shared weakly because the detached flusher, started from the masker inside
  // Shared, keeps a copy of it; a strong pointer there could keep Shared alive through its own
  // flusher. Once Shared is gone, output is dropped.
  OutputSink emit = [weak = std::weak_ptr<Shared>(shared)](std::span<const uint8_t> b) {
    if (auto s = weak.lock()) s->emit_output(b);
  };
  {
    auto flusher = shared->masker->spawn_flusher(emit);
    if (!flusher) return fail(flusher.error());
    flusher->detach();
  }

  auto theme = std::make_shared<ThemeSlot>();
  auto [command_tx, command_rx] = HostCommandChannel::make(kHostCommandCapacity);
  auto commands = std::make_shared<HostCommands>(std::move(command_tx));

  const int master = pty->master.get();
  if (auto r = resize_pty(master, cfg.rows, cfg.cols); !r) return fail(r.error());
  // Reader and writer each own a duplicate of the master, so either can close its descriptor
  // without closing the one the main loop uses for resizing.
  auto reader_fd = dup_cloexec(master);
  if (!reader_fd) return fail(reader_fd.error().context("failed to take the pty reader"));
  auto writer_fd = dup_cloexec(master);
  if (!writer_fd) return fail(writer_fd.error().context("failed to take the pty writer"));
  // The echo guard works on the writer's own descriptor of the terminal, which lives as
  // long as the writer; the master itself is closed at shutdown while the writer may run on.
  const int writer_terminal = writer_fd->get();
  std::optional<PtyWriteHandle> pty_write = spawn_pty_writer(std::move(*writer_fd), writer_terminal);

  std::shared_ptr<InitialCommand> initial;
  if (cfg.initial_command) {
    initial = InitialCommand::prepare(cfg.shell, *cfg.initial_command, [weak = std::weak_ptr<Shared>(shared)] {
      auto s = weak.lock();
      return s && s->has_current();
    });
  }

  auto reader_control = std::make_shared<ReaderControl>();
  std::thread reader;
  {
    // The arguments contain a move-only descriptor. Behind a shared pointer the lambda stays
    // copyable, and the thread moves them out when it runs.
    auto args = std::make_shared<PtyReaderArgs>(
        PtyReaderArgs{std::move(*reader_fd), shared, *pty_write, theme, initial, reader_control});
    auto t = support::spawn_thread("", [args] { pty_reader_loop(std::move(*args)); });
    if (!t) return fail(Error("failed to spawn thread"));
    reader = std::move(*t);
  }

  const uint64_t timeout_secs = startup_timeout_secs(std::getenv("MIREL_PTY_STARTUP_TIMEOUT_SECS"));
  // A time-out too large to represent never expires.
  constexpr uint64_t kMaxTimeoutSecs = uint64_t{100} * 365 * 24 * 3600;
  const auto deadline = timeout_secs > kMaxTimeoutSecs
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);

  const uid_t own_uid = ::getuid();
  bool attached = false;
  LoopEnd end = LoopEnd::Shutdown;
  Error fatal;

  try {
    for (;;) {
      // 1. Has the shell exited?
      if (auto st = child->try_wait(); !st) {
        // An error is logged and the round goes on, so a failed status query alone does not end
        // the session.
        support::diag("mirel-pty-host: child.try_wait() error ({}) — treating as still running", st.error().message());
      } else if (*st) {
        // Let the reader drain the shell's last output and release what the masker holds,
        // so nothing reaches the client after Exited.
        reader_control->wait_for(500ms);
        shared->masker->flush(emit);
        shared->send_if_current(std::nullopt, exited_message(**st));
        end = LoopEnd::ShellExited;
        break;
      }

      // 2. Accept at most one connection.
      bool connection_event = false;
      // On Linux the accepted socket does not inherit the listener's non-blocking mode, so it
      // starts out blocking.
      UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The round sleeps as usual: a persistent error (no descriptors left) must not spin.
          support::diag("accept error: {}", support::errno_text(errno));
        }
      } else {
        // Set for refused peers too. The next round then follows without the sleep, so waiting
        // connections are taken quickly, still one per round with the other checks between them.
        connection_event = true;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
          support::diag("mirel-pty-host: rejected connection — getpeereid failed ({}); cannot verify peer uid",
                        support::errno_text(errno));
        } else if (cred.uid != own_uid) {
          // The match must be exact: even root is turned away unless the host itself runs as root.
          support::diag("mirel-pty-host: rejected connection from uid {} (expected {})", cred.uid, own_uid);
        } else {
          // Emptied after the first use, so later connections do not start it again. It starts
          // before the handshake and stays started even if that handshake fails.
          if (registration) {
            start_reg_delay(std::move(*registration));
            registration.reset();
          }
          uint64_t id = next_client_id();
          // Preset to the memory error, so the catch block below can stay empty and the failure is
          // still reported as a failed handshake.
          std::expected<ConnectionHandles, Error> handles = std::unexpected(Error("out of memory"));
          try {
            handles = attach_client(std::move(conn), *shared, *theme, info);
          } catch (const std::bad_alloc&) {
            // The replay is a copy of the whole ring: when it cannot be made, this connection
            // fails its handshake (its handles are closed as the handshake unwinds) and the
            // host goes on.
          }
          if (!handles) {
            support::diag("mirel-pty-host: client {} disconnected mid-handshake ({}) — accepting next connection", id,
                          handles.error().message());
          } else {
            auto writer = ClientWriter::spawn(std::move(handles->writer), "unix-" + std::to_string(id));
            if (!writer) {
              support::diag(
                  "mirel-pty-host: failed to spawn writer thread for client {} ({}) — accepting next connection", id,
                  writer.error().message());
              // The handshake did succeed, so the start-up time-out no longer applies although
              // this client gets no writer.
              attached = true;
            } else {
              // The writer must exist first because the slot takes over its sender. The slot is
              // installed before the handler thread starts, so the handler does not run ahead of
              // its own client's installation.
              shared->install_client(ClientSlot{std::move(writer->sender), writer->writer, std::move(handles->slot), id});
              auto args = std::make_shared<ClientHandlerArgs>(
                  ClientHandlerArgs{id, std::move(handles->handler), shared, *pty_write, commands, theme});
              auto t = support::spawn_thread("", [args] { handle_client(std::move(*args)); });
              if (!t) {
                // The client is already installed at this point, so the break leads to the normal
                // shutdown, which still takes it out and waits for its writer.
                fatal = Error("failed to spawn thread");
                end = LoopEnd::Fatal;
                break;
              }
              t->detach();
              attached = true;
            }
          }
        }
      }

      // 3. Commands from client handlers, in arrival order; a size that waited beside the
      // full channel is the newest and comes last.
      bool shutdown = false;
      auto apply_resize = [&](const ResizeCommand& rs) {
        if (auto r = resize_pty(master, rs.rows, rs.cols); !r) support::diag("resize error: {}", r.error().message());
      };
      auto taken = commands->take(command_rx);
      // Resizes are applied one after another, so 80 and then 120 columns ends at 120. A shutdown
      // command discards everything behind it, including the size that waited outside the channel.
      for (const auto& cmd : taken.queued) {
        if (std::holds_alternative<ShutdownCommand>(cmd)) {
          shutdown = true;
          break;
        }
        apply_resize(std::get<ResizeCommand>(cmd));
      }
      if (!shutdown && taken.latest) apply_resize(*taken.latest);
      if (shutdown) {
        end = LoopEnd::Shutdown;
        break;
      }

      // 4. The initial command's delayed delivery.
      if (initial && !initial->delivered()) initial->poll(attached, *pty_write);

      // 5. The start-up time-out.
      if (!attached && std::chrono::steady_clock::now() > deadline) {
        support::diag("mirel-pty-host: no agent connected within {}s, shutting down", timeout_secs);
        end = LoopEnd::StartupTimeout;
        break;
      }

      // 6. Sleep, unless a connection event asks for the next round at once.
      if (!connection_event) std::this_thread::sleep_for(50ms);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory on the main loop: the host ends normally, cleaning up after itself,
    // rather than dying with its files left behind.
    support::diag_line("mirel-pty-host: out of memory in the main loop — shutting down");
    end = LoopEnd::Shutdown;
  }

  // Shutdown.
  session_cleanup.cleanup(*child);
  // Closes only the main loop's descriptor. The reader has its own duplicate, which this does not
  // close, hence the separate wake that follows.
  pty->master.reset();
  reader_control->wake();
  if (reader_control->wait_for(5s)) {
    reader.join();
  } else {
    support::diag_line(
        "mirel-pty-host: PTY reader thread still running 5s after closing the master — exiting anyway so the Job "
        "Object can reap the shell tree");
    // A thread that is still joinable would end the process when its object is destroyed, so a
    // reader that missed the limit is let go instead.
    reader.detach();
  }
  pub.stop_heartbeat();
  pub.remove_all();

  // Let the current client's writer write out what is queued (Exited among it), within
  // the bound every removed client's writer has.
  if (auto current = shared->take_current()) {
    // The state is copied out because the slot is dropped next, and the sender with it. The wait
    // is 31 seconds at most, one more than the writer's total drain bound, and ends early once the
    // writer is done.
    auto writer = current->writer;
    current.reset();
    writer->wait_for(kRemovedClientDrain.total + 1s);
  }
  emit = nullptr;
  commands->close();
  pty_write.reset();
  // Still holds a bundle only if no connection ever passed the uid check.
  registration.reset();
  listener->reset();

  if (end == LoopEnd::Fatal) return std::unexpected(fatal);
  return {};
}

}  // namespace mirel::pty_host
