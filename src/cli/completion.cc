#include "cli/completion.h"

#include <unistd.h>

#include <chrono>
#include <new>

#include <fmt/format.h>

#include "control/control.h"
#include "control/keys.h"
#include "control/replies.h"
#include "json/access.h"
#include "util/fd.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

using namespace std::chrono_literals;
using control::DownloadField;

// A person waits for the Tab key no longer than this; the health check and the request each get
// their own part.
constexpr auto PROOF_LIMIT = 500ms;
constexpr auto REQUEST_LIMIT = 1500ms;
constexpr std::size_t NAME_COLUMNS = 60;
// The newest downloads only: a list of many thousands takes the app seconds to write, and the one a
// person means is nearly always among the recent ones.
constexpr std::uint64_t MOST_DOWNLOADS = 1000;

bool typable(std::string_view word) {
  if (word.empty() || util::printable(word) != word) return false;
  for (char c : word)
    if (c == ' ') return false;
  return true;
}

std::string shown(std::string_view text) {
  return util::fit_columns(util::printable(text), NAME_COLUMNS);
}

std::string download_field(const json::Value& download, DownloadField field) {
  return std::string(control::download_text(download, field).value_or(""));
}

}  // namespace

std::string completion_lines(CompletionKind kind, const json::Value& reply) {
  std::string out;
  if (kind == CompletionKind::Downloads) {
    for (const auto& d : control::listed_downloads(reply)) {
      const std::string id = download_field(d, DownloadField::Id);
      if (!typable(id)) continue;
      std::string name = shown(download_field(d, DownloadField::FileName));
      const std::string status = util::printable(download_field(d, DownloadField::Status));
      if (!status.empty()) name += name.empty() ? status : fmt::format(" ({})", status);
      out += fmt::format("{}\t{}\n", id, name);
    }
    return out;
  }
  const json::Value& queues = json::member(reply, control::keys::QUEUES);
  if (!queues.is_array()) return out;
  for (const auto& q : queues) {
    const std::string name(json::as_text(json::member(q, control::keys::NAME)).value_or(""));
    if (!typable(name)) continue;
    out += fmt::format("{}\t{}\n", name,
                       json::is_true(json::member(q, control::keys::RUNNING)) ? "running" : "stopped");
  }
  return out;
}

int run_completion(std::span<const std::string> arguments) {
  if (arguments.size() != 2 || (arguments[1] != "downloads" && arguments[1] != "queues")) return 2;
  const CompletionKind kind =
      arguments[1] == "downloads" ? CompletionKind::Downloads : CompletionKind::Queues;
  try {
    control::AppClient client(control::AppClientTiming{.proof_limit = PROOF_LIMIT});
    control::Operation operation = control::QueuesRequest{};
    if (kind == CompletionKind::Downloads) operation = control::ListRequest{.limit = MOST_DOWNLOADS};
    auto reply = control::control(client, operation, control::Launch::Forbidden, REQUEST_LIMIT);
    if (!reply) return 1;
    return util::write_all(STDOUT_FILENO, completion_lines(kind, *reply)) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

}  // namespace tarnu::cli
