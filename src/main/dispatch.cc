#include "main/dispatch.h"

#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "host/host.h"
#include "mcp/server.h"
#include "registration/commands.h"
#include "registration/doctor.h"
#include "util/fd.h"
#include "util/text.h"
#include "util/version.h"

namespace tarnu::entry {

const std::string_view USAGE_TEXT =
    "tarnu-native-host \u2014 Tarnu browser integration bridge\n"
    "\n"
    "USAGE (normally started by the browser through native messaging):\n"
    "  tarnu-native-host register   [--browsers all|chrome,edge,...] [--extension-id-chrome <id>]...\n"
    "                               [--extension-id-firefox <id>]... [--manifest-dir <dir>] [--host-path "
    "<exe>]\n"
    "  tarnu-native-host unregister [--browsers all|...] [--manifest-dir <dir>]\n"
    "  tarnu-native-host status     [--browsers all|...] [--manifest-dir <dir>] [--host-path <exe>]\n"
    "  tarnu-native-host manifest   chromium|firefox [--host-path <exe>]\n"
    "  tarnu-native-host --version | --help\n"
    "\n"
    "Browsers: chrome, chromium, edge, brave, vivaldi, opera, chrome-for-testing, firefox, zen, waterfox, "
    "all.\n"
    "`status` prints a JSON array of per-browser registration states.\n"
    "\n"
    "Tarnu from the command line and for AI agents: `tarnu-native-host add <url>`, `list`, `mcp`, ...\n"
    "(`tarnu-native-host help commands` lists them).";

namespace {

// The texts the entry writes itself go straight to the descriptor, with no buffer left behind.
void write_text(int fd, std::string_view text) {
  (void)util::write_all(fd, text);
}

}  // namespace

std::optional<std::string> derive_caller(std::span<const std::string> arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& a = arguments[0];
  if (a.size() >= 19 && a.starts_with("chrome-extension://")) return a;
  if (a.size() >= 16 && a.starts_with("moz-extension://")) return a;
  if (a.empty()) return std::nullopt;
  if (util::ascii_lower(a).ends_with(".json") && arguments.size() >= 2) return arguments[1];
  return std::nullopt;
}

std::expected<Mode, std::string> parse_arguments(std::span<const std::string> arguments) {
  if (arguments.empty()) return mode::Host{};
  const std::string& a = arguments[0];
  auto rest = arguments.subspan(1);
  if (a == "-h" || a == "help" || a == "--help") {
    if (arguments.size() >= 2 && arguments[1] == "commands") return mode::Client{};
    return mode::Usage{};
  }
  if (a == "-V" || a == "version" || a == "--version") return mode::Version{};
  if (a == "mcp") return mode::Mcp{};
  if (cli::find_command(a)) return mode::Client{{arguments.begin(), arguments.end()}};
  if (a == "register" || a == "unregister" || a == "status") {
    auto options = registration::parse_registration_options(rest);
    if (!options) return std::unexpected(options.error());
    if (a == "register") return mode::Register{std::move(*options)};
    if (a == "unregister") return mode::Unregister{std::move(*options)};
    return mode::Status{std::move(*options)};
  }
  return mode::Host{derive_caller(arguments)};
}

std::vector<std::string> decode_arguments(std::span<const char* const> raw_arguments) {
  std::vector<std::string> arguments;
  arguments.reserve(raw_arguments.size());
  for (const char* raw : raw_arguments) arguments.push_back(util::lossy_utf8(raw));
  return arguments;
}

int run(std::span<const char* const> raw_arguments) {
  // A browser or a pager that goes away must not kill us: writes then fail like any other error.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments = decode_arguments(raw_arguments);
  // A diagnosis for people and scripts; browsers never start the program with this word.
  if (!arguments.empty() && arguments[0] == "doctor")
    return registration::run_doctor(std::span<const std::string>(arguments).subspan(1));
  // For packagers: the manifest `register` would write, on standard output.
  if (!arguments.empty() && arguments[0] == "manifest")
    return registration::run_manifest(std::span<const std::string>(arguments).subspan(1));
  auto parsed = parse_arguments(arguments);
  if (!parsed) {
    write_text(STDERR_FILENO, fmt::format("error: {}\n\n{}\n", parsed.error(), USAGE_TEXT));
    return 2;
  }
  struct Visitor {
    int operator()(mode::Host& m) { return host::run_host(std::move(m.caller)); }
    int operator()(mode::Register& m) { return registration::run_register(m.options); }
    int operator()(mode::Unregister& m) { return registration::run_unregister(m.options); }
    int operator()(mode::Status& m) { return registration::run_status(m.options); }
    int operator()(mode::Mcp&) { return mcp::run_mcp_server(); }
    int operator()(mode::Client& m) { return cli::run_client(m.arguments); }
    int operator()(mode::Usage&) {
      write_text(STDOUT_FILENO, fmt::format("{}\n", USAGE_TEXT));
      return 0;
    }
    int operator()(mode::Version&) {
      write_text(STDOUT_FILENO, fmt::format("tarnu-native-host {}\n", VERSION));
      return 0;
    }
  };
  return std::visit(Visitor{}, *parsed);
}

}  // namespace tarnu::entry
