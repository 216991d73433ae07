// velk-mcp-server: the MCP stdio server.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/exit_hooks.h"
#include "core/heap_tuning.h"
#include "daemon/daemon_entry.h"
#include "mcp/server.h"
#include "mcp/stop_signals.h"
#include "toolcore/module.h"

namespace {

constexpr const char* kInstructions =
    "velk is a durable memory shared across your sessions. Use `remember` to store facts, decisions and "
    "outcomes, `recall` to fetch what is relevant within a token budget, and `resume` at the start of a "
    "session to pick up open threads.";

}  // namespace

int main(int argc, char** argv) {
  velk::keep_freed_heap();
  // Started by a server process as the daemon that owns the store.
  if (argc == 2 && std::string_view(argv[1]) == "--daemon") return velk::daemon_main();
  velk::set_daemon_connector(velk::connect_daemon);
  // Replies go to a private copy of stdout, and fd 1 itself is pointed at
  // stderr: no stray print anywhere in the process can corrupt the protocol.
  int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("[velk-mcp-server] cannot set up stdout");
    return 1;
  }
  velk::mcp::ServerHooks hooks{"velk", VELK_VERSION, kInstructions, velk::load_toolcore, velk::toolcore_tools,
                               velk::toolcore_resources};
  // Many clients end a server with a signal rather than by closing its
  // input: either way the calls in flight finish and the exit hooks run.
  velk::mcp::StopSignals stop;
  velk::mcp::ServeOptions options;
  options.stop_fd = stop.fd();
  options.on_input_end = velk::run_save_hooks;
  velk::mcp::Drain drain = velk::mcp::serve_stdio(hooks, STDIN_FILENO, protocol_out, options);
  if (int sig = stop.received()) std::fprintf(stderr, "[velk-mcp-server] ending on SIG%s\n", ::sigabbrev_np(sig));
  velk::run_exit_hooks();
  // Calls still running cannot be stopped safely: leave without unwinding.
  if (drain == velk::mcp::Drain::TimedOut) std::_Exit(0);
  velk::close_toolcore_store();
  return 0;
}
