#pragma once
// The names of the app's control interface, each written here once: the operations ("type") and the
// members of the parameter objects and of the replies that this program reads.
namespace tarnu::control::keys {

// Operations. "limit", "queue" and "queues" also name a parameter or a reply member: one constant each.
inline constexpr const char* ADD = "add";
inline constexpr const char* LIST = "list";
inline constexpr const char* GET = "get";
inline constexpr const char* PAUSE = "pause";
inline constexpr const char* RESUME = "resume";
inline constexpr const char* REMOVE = "remove";
inline constexpr const char* STATS = "stats";
inline constexpr const char* LIMIT = "limit";
inline constexpr const char* QUEUES = "queues";
inline constexpr const char* QUEUE = "queue";
inline constexpr const char* SHOW = "show";

// The envelope of a request and of its reply.
inline constexpr const char* TYPE = "type";
inline constexpr const char* OK = "ok";
inline constexpr const char* ID = "id";
inline constexpr const char* ERROR = "error";
inline constexpr const char* MESSAGE = "message";

// Parameters besides "limit" and "queue"; "status" and "bytesPerSecond" are reply members too.
inline constexpr const char* URLS = "urls";
inline constexpr const char* FOLDER = "folder";
inline constexpr const char* FILE_NAME = "fileName";
inline constexpr const char* START = "start";
inline constexpr const char* QUALITY = "quality";
inline constexpr const char* STATUS = "status";
inline constexpr const char* SEARCH = "search";
inline constexpr const char* IDS = "ids";
inline constexpr const char* ALL = "all";
inline constexpr const char* BYTES_PER_SECOND = "bytesPerSecond";
inline constexpr const char* ACTION = "action";

// Reply members.
inline constexpr const char* ADDED = "added";
inline constexpr const char* DOWNLOADS = "downloads";
inline constexpr const char* TOTAL = "total";
inline constexpr const char* DOWNLOAD = "download";
inline constexpr const char* COUNT = "count";
inline constexpr const char* ENABLED = "enabled";
inline constexpr const char* STATISTICS = "statistics";

// Statistics: "total" (with "files" and "bytes"), and "hosts" and "categories", arrays of records
// with "key", "files" and "bytes".
inline constexpr const char* FILES = "files";
inline constexpr const char* BYTES = "bytes";
inline constexpr const char* HOSTS = "hosts";
inline constexpr const char* CATEGORIES = "categories";
inline constexpr const char* KEY = "key";

// Queue records besides "id".
inline constexpr const char* NAME = "name";
inline constexpr const char* RUNNING = "running";
inline constexpr const char* WAITING = "waiting";

// Download record members besides "id", "fileName", "status" and "queue".
inline constexpr const char* URL = "url";
inline constexpr const char* PATH = "path";
inline constexpr const char* SIZE = "size";
inline constexpr const char* DOWNLOADED = "downloaded";
inline constexpr const char* PERCENT = "percent";
inline constexpr const char* SPEED = "speed";

}  // namespace tarnu::control::keys
