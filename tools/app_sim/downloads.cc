#include "downloads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "util/text.h"

namespace tarnu::sim {
namespace {

using json::Value;

// Progress is worked out in slices no longer than this, so that a download that finishes (or
// starts) part-way through a long gap hands its share of a speed limit to the others in time.
constexpr std::chrono::milliseconds SLICE{50};

ControlReply refuse(int status, std::string message) {
  return {status, Value{{"ok", false}, {"error", Value{{"message", std::move(message)}}}}};
}

ControlReply ok(Value body = Value::object()) {
  body["ok"] = true;
  return {200, std::move(body)};
}

bool is_active(const std::string& status) {
  return status == "queued" || status == "downloading";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The part of a link after "scheme://host", up to the query or fragment.
std::string_view path_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// The "size=N" query parameter of a link, when there is one.
std::optional<std::uint64_t> size_in(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (!param.starts_with("size=")) continue;
    param.remove_prefix(5);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), n);
    if (ec == std::errc{} && end == param.data() + param.size()) return n;
  }
  return std::nullopt;
}

std::string category_of(const std::string& file_name) {
  static const std::map<std::string, std::string> by_extension = {
      {"zip", "Compressed"}, {"gz", "Compressed"},    {"xz", "Compressed"}, {"7z", "Compressed"},
      {"rar", "Compressed"}, {"mp4", "Video"},        {"mkv", "Video"},     {"webm", "Video"},
      {"mp3", "Music"},      {"flac", "Music"},       {"ogg", "Music"},     {"pdf", "Documents"},
      {"txt", "Documents"},  {"doc", "Documents"},    {"iso", "Programs"},  {"deb", "Programs"},
      {"exe", "Programs"},   {"appimage", "Programs"}};
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos) return "";
  auto it = by_extension.find(util::ascii_lower(file_name.substr(dot + 1)));
  return it == by_extension.end() ? "" : it->second;
}

// The download ids of a request: "ids" as an array of strings (or numbers, as their digits).
std::optional<std::vector<std::string>> ids_of(const Value& params) {
  auto it = params.find("ids");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (v.is_string()) {
      ids.push_back(v.get<std::string>());
    } else if (v.is_number_integer()) {
      ids.push_back(v.dump());
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

// A member that must be a string when present: the string, "" when absent, nothing when mistyped.
std::optional<std::string> optional_text(const Value& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Value totals_array(const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& groups) {
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> rows(groups.begin(),
                                                                                    groups.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  Value out = Value::array();
  for (const auto& [key, files_bytes] : rows)
    out.push_back(Value{{"key", key}, {"files", files_bytes.first}, {"bytes", files_bytes.second}});
  return out;
}

}  // namespace

bool is_magnet(std::string_view url) {
  if (!url.starts_with("magnet:?")) return false;
  return magnet_parameter(url, "xt").has_value();
}

std::optional<std::string> magnet_parameter(std::string_view url, std::string_view key) {
  if (!url.starts_with("magnet:?")) return std::nullopt;
  std::string_view query = url.substr(8);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto equals = param.find('=');
    if (equals == std::string_view::npos || param.substr(0, equals) != key) continue;
    // Names in magnet links write a blank as "+" as often as "%20".
    std::string value(param.substr(equals + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return std::nullopt;
}

std::string file_name_of(const std::string& url) {
  if (url.starts_with("magnet:")) {
    // The name the link suggests ("dn"), as one file name: never a path that leaves the folder.
    std::string name = magnet_parameter(url, "dn").value_or("");
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    return name.empty() || name == "." || name == ".." ? "download" : name;
  }
  std::string_view path = path_of(url);
  auto slash = path.rfind('/');
  std::string name = percent_decode(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? "download" : name;
}

std::string host_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() != '[') rest = rest.substr(0, rest.find(':'));
  return util::ascii_lower(rest);
}

Downloads::Downloads(std::uint64_t speed, std::filesystem::path folder)
    : speed_(speed), folder_(std::move(folder)) {
  queues_.push_back({"1", "main", true});
  queues_.push_back({"2", "night", false});
}

double Downloads::rate_of_each() const {
  auto running = std::count_if(downloads_.begin(), downloads_.end(),
                               [](const Download& d) { return !d.trashed && d.status == "downloading"; });
  double rate = static_cast<double>(speed_);
  if (limit_ > 0 && running > 0)
    rate = std::min(rate, static_cast<double>(limit_) / static_cast<double>(running));
  return rate;
}

void Downloads::advance(Clock::time_point now) {
  auto moving = [&] {
    return std::any_of(downloads_.begin(), downloads_.end(),
                       [](const Download& d) { return !d.trashed && is_active(d.status); });
  };
  if (updated_ == Clock::time_point{} || !moving()) {
    updated_ = std::max(updated_, now);
    return;
  }
  while (updated_ < now && moving()) {
    auto step = std::min<Clock::duration>(now - updated_, SLICE);
    auto t = updated_ + step;
    for (auto& d : downloads_) {
      if (d.trashed || d.status != "queued" || d.starts_at > t) continue;
      if (d.fails) {
        d.status = "failed";
        d.error = "the server answered HTTP 404 Not Found";
      } else {
        d.status = "downloading";
      }
    }
    double bytes = rate_of_each() * std::chrono::duration<double>(step).count();
    for (auto& d : downloads_) {
      if (d.trashed || d.status != "downloading") continue;
      d.done = std::min(d.done + bytes, static_cast<double>(d.size));
      if (d.done >= static_cast<double>(d.size)) d.status = "completed";
    }
    updated_ = t;
  }
  updated_ = std::max(updated_, now);
}

void Downloads::start(Download& d, Clock::time_point now) {
  if (d.status == "failed") {
    d.done = 0;
    d.error.clear();
  }
  d.status = "queued";
  d.starts_at = now + QUEUED_FOR;
}

json::Value Downloads::record(const Download& d) const {
  // An app that does not know the size says 0 for it, and 0 % until the download is complete.
  const std::uint64_t size = d.size_unknown ? 0 : d.size;
  double percent = size == 0 ? (d.status == "completed" ? 100.0 : 0.0)
                             : std::floor(d.done / static_cast<double>(size) * 1000.0) / 10.0;
  Value r{{"id", std::to_string(d.id)},
          {"fileName", d.file_name},
          {"status", d.status},
          {"url", d.url},
          {"path", d.path},
          {"queue", d.queue},
          {"size", size},
          {"downloaded", static_cast<std::uint64_t>(d.done)},
          {"percent", percent},
          {"speed", d.status == "downloading" ? static_cast<std::uint64_t>(rate_of_each()) : 0}};
  if (!d.error.empty()) r["error"] = d.error;
  return r;
}

Downloads::Download* Downloads::find(const std::string& id) {
  for (auto& d : downloads_)
    if (!d.trashed && std::to_string(d.id) == id) return &d;
  return nullptr;
}

Downloads::Queue* Downloads::find_queue(const std::string& name_or_id) {
  for (auto& q : queues_)
    if (q.name == name_or_id || q.id == name_or_id) return &q;
  return nullptr;
}

ControlReply Downloads::control(const json::Value& params, Clock::time_point now) {
  auto type = params.is_object() ? params.find("type") : params.end();
  if (!params.is_object() || type == params.end() || !type->is_string())
    return refuse(400, "a control request is a JSON object with a \"type\"");
  const std::string& t = type->get_ref<const std::string&>();

  std::lock_guard lock(mutex_);
  advance(now);
  if (t == "add") return add(params, now);
  if (t == "list") return list(params);
  if (t == "get") return get(params);
  if (t == "pause") return pause_or_resume(params, true, now);
  if (t == "resume") return pause_or_resume(params, false, now);
  if (t == "remove") return remove(params);
  if (t == "stats") return stats();
  if (t == "limit") return limit(params);
  if (t == "queues") return queues();
  if (t == "queue") return queue(params, now);
  if (t == "show") return ok();
  return refuse(400, "unknown request type: " + t);
}

ControlReply Downloads::add(const json::Value& params, Clock::time_point now) {
  auto urls = params.find("urls");
  if (urls == params.end() || !urls->is_array() || urls->empty())
    return refuse(400, "add needs \"urls\": a list of links");
  for (const auto& u : *urls) {
    if (!u.is_string() || ((u.get_ref<const std::string&>().find("://") == std::string::npos ||
                            u.get_ref<const std::string&>().starts_with("://")) &&
                           !is_magnet(u.get_ref<const std::string&>())))
      return refuse(400, "not a link: " + (u.is_string() ? u.get<std::string>() : u.dump()));
  }
  auto folder = optional_text(params, "folder");
  auto name = optional_text(params, "fileName");
  auto start_text = optional_text(params, "start");
  auto queue_text = optional_text(params, "queue");
  if (!folder || !name || !start_text || !queue_text || !optional_text(params, "quality"))
    return refuse(400, "\"folder\", \"fileName\", \"start\", \"queue\" and \"quality\" are texts");
  if (!start_text->empty() && *start_text != "now" && *start_text != "later")
    return refuse(400, "\"start\" is \"now\" or \"later\"");
  Queue* q = find_queue(queue_text->empty() ? "main" : *queue_text);
  if (q == nullptr) return refuse(404, "no queue named " + *queue_text);

  Value added = Value::array();
  for (const auto& u : *urls) {
    Download d;
    d.id = next_id_++;
    d.url = u.get<std::string>();
    d.file_name = name->empty() ? file_name_of(d.url) : *name;
    d.path = ((folder->empty() ? folder_ : std::filesystem::path(*folder)) / d.file_name).string();
    d.queue = q->name;
    d.size = size_in(d.url).value_or(DEFAULT_SIZE);
    d.fails = d.url.find("fail") != std::string::npos;
    d.size_unknown = d.url.find("unknown-size") != std::string::npos;
    if (*start_text == "later") {
      d.status = "paused";
    } else {
      start(d, now);
    }
    downloads_.push_back(d);
    added.push_back(record(downloads_.back()));
  }
  return ok({{"added", std::move(added)}});
}

ControlReply Downloads::list(const json::Value& params) {
  auto status = optional_text(params, "status");
  auto search = optional_text(params, "search");
  if (!status || !search) return refuse(400, "\"status\" and \"search\" are texts");
  static const std::vector<std::string> filters = {"",       "all",    "active", "unfinished", "finished",
                                                   "failed", "paused", "queued", "trash"};
  if (std::find(filters.begin(), filters.end(), *status) == filters.end())
    return refuse(400, "unknown status filter: " + *status);
  std::uint64_t limit = 0;  // none
  if (auto it = params.find("limit"); it != params.end()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return refuse(400, "\"limit\" is a whole number");
    limit = it->get<std::uint64_t>();
  }
  std::string needle = util::ascii_lower(*search);

  auto matches = [&](const Download& d) {
    const std::string& f = *status;
    if (f == "trash") {
      if (!d.trashed) return false;
    } else if (d.trashed) {
      return false;
    } else if (f == "active" && !is_active(d.status)) {
      return false;
    } else if (f == "unfinished" && d.status == "completed") {
      return false;
    } else if (f == "finished" && d.status != "completed") {
      return false;
    } else if ((f == "failed" || f == "paused" || f == "queued") && d.status != f) {
      return false;
    }
    return needle.empty() || util::ascii_lower(d.file_name).find(needle) != std::string::npos ||
           util::ascii_lower(d.url).find(needle) != std::string::npos;
  };
  Value shown = Value::array();
  std::uint64_t total = 0;
  for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it) {
    if (!matches(*it)) continue;
    ++total;
    if (limit == 0 || shown.size() < limit) shown.push_back(record(*it));
  }
  return ok({{"downloads", std::move(shown)}, {"total", total}});
}

ControlReply Downloads::get(const json::Value& params) {
  auto it = params.find("id");
  if (it == params.end() || !(it->is_string() || it->is_number_integer()))
    return refuse(400, "get needs \"id\"");
  std::string id = it->is_string() ? it->get<std::string>() : it->dump();
  const Download* d = find(id);
  if (d == nullptr) return refuse(404, "no download with id " + id);
  return ok({{"download", record(*d)}});
}

ControlReply Downloads::pause_or_resume(const json::Value& params, bool pause, Clock::time_point now) {
  bool all = params.contains("all") && params["all"] == true;
  auto ids = ids_of(params);
  if (!all && !ids)
    return refuse(400, std::string(pause ? "pause" : "resume") + " needs \"ids\" (texts) or \"all\": true");
  std::uint64_t count = 0;
  auto act = [&](Download& d) {
    if (pause && is_active(d.status)) {
      d.status = "paused";
      ++count;
    } else if (!pause && (d.status == "paused" || d.status == "failed")) {
      start(d, now);
      ++count;
    }
  };
  if (all) {
    for (auto& d : downloads_)
      if (!d.trashed) act(d);
  } else {
    for (const auto& id : *ids)
      if (Download* d = find(id)) act(*d);
  }
  return ok({{"count", count}});
}

ControlReply Downloads::remove(const json::Value& params) {
  auto ids = ids_of(params);
  if (!ids) return refuse(400, "remove needs \"ids\" (texts)");
  std::uint64_t count = 0;
  for (const auto& id : *ids) {
    if (Download* d = find(id)) {
      if (is_active(d->status)) d->status = "paused";
      d->trashed = true;
      ++count;
    }
  }
  return ok({{"count", count}});
}

ControlReply Downloads::stats() const {
  std::uint64_t files = 0, bytes = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> hosts, categories;
  for (const auto& d : downloads_) {
    if (d.trashed || d.status != "completed") continue;
    ++files;
    bytes += d.size;
    auto& h = hosts[host_of(d.url)];
    ++h.first;
    h.second += d.size;
    auto& c = categories[category_of(d.file_name)];
    ++c.first;
    c.second += d.size;
  }
  return ok({{"statistics", Value{{"total", Value{{"files", files}, {"bytes", bytes}}},
                                  {"hosts", totals_array(hosts)},
                                  {"categories", totals_array(categories)}}}});
}

ControlReply Downloads::limit(const json::Value& params) {
  if (auto it = params.find("bytesPerSecond"); it != params.end()) {
    if (!it->is_number() || !(it->get<double>() >= 0) || !std::isfinite(it->get<double>()))
      return refuse(400, "\"bytesPerSecond\" is a number, 0 for no limit");
    limit_ = it->is_number_unsigned() || it->is_number_integer()
                 ? it->get<std::uint64_t>()
                 : static_cast<std::uint64_t>(std::llround(it->get<double>()));
  }
  return ok({{"enabled", limit_ > 0}, {"bytesPerSecond", limit_}});
}

ControlReply Downloads::queues() const {
  Value out = Value::array();
  for (const auto& q : queues_) {
    std::uint64_t waiting = std::count_if(downloads_.begin(), downloads_.end(), [&](const Download& d) {
      return !d.trashed && d.queue == q.name && (d.status == "queued" || d.status == "paused");
    });
    out.push_back(Value{{"id", q.id}, {"name", q.name}, {"running", q.running}, {"waiting", waiting}});
  }
  return ok({{"queues", std::move(out)}});
}

ControlReply Downloads::queue(const json::Value& params, Clock::time_point now) {
  auto action = optional_text(params, "action");
  auto name = optional_text(params, "queue");
  if (!action || (*action != "start" && *action != "stop"))
    return refuse(400, "\"action\" is \"start\" or \"stop\"");
  if (!name || name->empty()) return refuse(400, "queue needs \"queue\": a queue's name or id");
  Queue* q = find_queue(*name);
  if (q == nullptr) return refuse(404, "no queue named " + *name);
  q->running = *action == "start";
  for (auto& d : downloads_) {
    if (d.trashed || d.queue != q->name) continue;
    if (q->running && d.status == "paused") start(d, now);
    if (!q->running && is_active(d.status)) d.status = "paused";
  }
  return ok({{"queue", q->name}});
}

}  // namespace tarnu::sim
