#include "mcp/catalogue.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tarnu::mcp {
namespace {

using json::Value;

// What a tool does to the app's state, as the annotations tell an agent.
enum class Effect {
  Reads,           // readOnlyHint true
  Changes,         // readOnlyHint false, destructiveHint false
  ChangesAgain,    // as Changes, and calling it twice does no more than once (idempotentHint true)
  TakesAwayAgain,  // readOnlyHint false, destructiveHint true, idempotentHint true
};

Value property(std::string_view type, std::string_view description) {
  Value p = Value::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Value text(std::string_view description) {
  return property("string", description);
}

Value choice(std::initializer_list<std::string_view> values, std::string_view description) {
  Value p = text(description);
  Value list = Value::array();
  for (auto v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

Value whole_number(int minimum, int maximum, std::string_view description) {
  Value p = property("integer", description);
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

Value id_list(std::string_view description) {
  Value p = property("array", description);
  p["items"] = Value{{"type", "string"}};
  return p;
}

Value tool(std::string_view name, std::string_view title, std::string_view description, Effect effect,
           std::initializer_list<std::pair<std::string_view, Value>> properties,
           std::initializer_list<std::string_view> required) {
  Value annotations = Value::object();
  annotations["title"] = title;
  annotations["openWorldHint"] = false;
  annotations["readOnlyHint"] = effect == Effect::Reads;
  if (effect != Effect::Reads) annotations["destructiveHint"] = effect == Effect::TakesAwayAgain;
  if (effect == Effect::ChangesAgain || effect == Effect::TakesAwayAgain)
    annotations["idempotentHint"] = true;

  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = Value::object();
  for (const auto& [key, value] : properties) schema["properties"][std::string(key)] = value;
  schema["required"] = Value::array();
  for (auto r : required) schema["required"].push_back(r);
  schema["additionalProperties"] = false;

  Value t = Value::object();
  t["name"] = name;
  t["title"] = title;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["annotations"] = std::move(annotations);
  return t;
}

constexpr std::string_view IDS_TEXT = "Download ids (from add_download or list_downloads).";
constexpr std::string_view QUEUE_TEXT = "The queue's name or id (default: the main queue).";
constexpr std::string_view DOWNLOAD_ID_TEXT = "The download's id.";

Value build_catalogue() {
  Value urls = id_list("The links to download.");
  urls["minItems"] = 1;
  Value rate = property("number", "The limit in MB/s; 0 lifts it.");
  rate["minimum"] = 0;

  Value tools = Value::array();
  tools.push_back(tool(
      "add_download", "Download with Tarnu",
      "Downloads links with Tarnu: files (http, https, ftp), pages of video sites such as YouTube or Vimeo "
      "(the video in the quality asked for) and magnet links. Returns the new downloads with their ids. "
      "Downloads run in Tarnu; follow them with wait_for_download or get_download.",
      Effect::Changes,
      {{"urls", urls},
       {"folder", text("Full path of the folder to save into. Default: Tarnu's download folder for the "
                       "file's category.")},
       {"file_name", text("Name for the file (one link only). Default: the name the server gives.")},
       {"start", choice({"now", "later"}, "Start now (default) or just add to the list.")},
       {"queue", text("Add to this queue (name or id) instead; it starts when the queue runs.")},
       {"quality", text("Video pages only: \"best\" (default), \"audio\" (sound only) or the largest height, "
                        "like \"1080\" or \"720\".")}},
      {"urls"}));
  tools.push_back(tool(
      "list_downloads", "List downloads",
      "The downloads in Tarnu's list, newest first, with their state, progress, size and file path.",
      Effect::Reads,
      {{"status", choice({"all", "active", "unfinished", "finished", "failed", "paused", "queued", "trash"},
                         "Which ones (default: all but the Trash).")},
       {"search", text("Only those whose file name or address contains this.")},
       {"limit", whole_number(1, 500, "At most this many (default 50).")}},
      {}));
  tools.push_back(tool("get_download", "Get a download",
                       "One download: its state (downloading, completed, failed, ...), progress, speed, time "
                       "left, error and file path.",
                       Effect::Reads, {{"id", text(DOWNLOAD_ID_TEXT)}}, {"id"}));
  tools.push_back(
      tool("wait_for_download", "Wait for a download",
           "Waits until a download stops running (finished, failed or paused) or the time is up, "
           "then returns it. `finished` is true when the file is complete; its `path` is the file.",
           Effect::Reads,
           {{"id", text(DOWNLOAD_ID_TEXT)},
            {"timeout_seconds", whole_number(1, 1800, "How long to wait at most (default 120).")}},
           {"id"}));
  tools.push_back(tool(
      "pause_downloads", "Pause downloads",
      "Pauses downloads (they can be resumed later), or all running ones.", Effect::Changes,
      {{"ids", id_list(IDS_TEXT)}, {"all", property("boolean", "Pause every running or queued download.")}},
      {}));
  tools.push_back(
      tool("resume_downloads", "Resume downloads",
           "Starts or resumes downloads, or all paused, failed and not-yet-started ones.", Effect::Changes,
           {{"ids", id_list(IDS_TEXT)},
            {"all", property("boolean", "Start every paused, failed or not-yet-started download.")}},
           {}));
  tools.push_back(
      tool("remove_downloads", "Remove downloads from the list",
           "Takes downloads off Tarnu's list (into its Trash when that's on). Their files stay on "
           "disk; a running download stops.",
           Effect::TakesAwayAgain, {{"ids", id_list(IDS_TEXT)}}, {"ids"}));
  tools.push_back(tool("get_statistics", "Download statistics",
                       "How much Tarnu downloaded: by day, by site and by category, and in all.",
                       Effect::Reads, {}, {}));
  tools.push_back(tool("list_queues", "List queues",
                       "Tarnu's download queues: whether each runs and how many downloads wait in it.",
                       Effect::Reads, {}, {}));
  tools.push_back(tool("start_queue", "Start a queue",
                       "Starts a queue: its downloads run, as many at once as the queue allows.",
                       Effect::Changes, {{"queue", text(QUEUE_TEXT)}}, {}));
  tools.push_back(tool("stop_queue", "Stop a queue", "Stops a queue: its running downloads pause.",
                       Effect::Changes, {{"queue", text(QUEUE_TEXT)}}, {}));
  tools.push_back(tool("set_speed_limit", "Set the speed limit",
                       "Limits how fast all downloads together may go, or lifts the limit.", Effect::Changes,
                       {{"megabytes_per_second", rate}}, {"megabytes_per_second"}));
  tools.push_back(tool("show_tarnu", "Show Tarnu", "Brings Tarnu's window to the front, for the user.",
                       Effect::ChangesAgain, {}, {}));
  return tools;
}

}  // namespace

const json::Value& list_tools() {
  static const Value catalogue = build_catalogue();
  return catalogue;
}

}  // namespace tarnu::mcp
