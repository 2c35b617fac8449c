#include "registration/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "json/access.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/fd.h"
#include "util/system.h"
#include "util/text.h"

namespace tarnu::registration {
namespace {

namespace fs = std::filesystem;

// Manifests are a few hundred bytes; browsers refuse far smaller files than this bound long before.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

std::string read_problem(util::FileError error) {
  switch (error) {
    case util::FileError::Missing:
      return "the file is missing";
    case util::FileError::NotRegular:
      return "not a regular file (a pipe, device or directory is never read as a manifest)";
    case util::FileError::TooLarge:
      return "larger than 1 MiB";
    case util::FileError::Io:
      break;
  }
  return "cannot be read";
}

// Returns 0 or the errno of the failing step. The new bytes go into a temporary file beside the
// manifest, flushed to the disk, which then takes the manifest's name in one rename: at every moment
// the name holds the old manifest whole or the new one whole, so a full disk or a quota leaves a
// working manifest in place. A link to a regular file is followed, as opening it for writing would;
// that file keeps its mode. Anything else under the name (a pipe, a link to a device) is replaced.
int write_whole(const fs::path& file, std::string_view text) {
  fs::path target = file;
  struct stat existing;
  const bool replaces_file = ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (replaces_file) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file.c_str(), nullptr), &std::free);
    if (!resolved) return errno;
    target = resolved.get();
  }
  // Created exclusively with the mode a new manifest gets (0666 less the umask); a name left by a
  // crashed run is skipped.
  fs::path temporary;
  util::UniqueFd fd;
  for (unsigned attempt = 0; !fd; ++attempt) {
    temporary = target;
    temporary += fmt::format(".{}.{}.tmp", ::getpid(), attempt);
    fd = util::UniqueFd(util::retry_on_eintr(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666); }));
    if (!fd && (errno != EEXIST || attempt >= 100)) return errno;
  }
  auto discard = [&](int error) {
    ::unlink(temporary.c_str());
    return error;
  };
  if (replaces_file && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return discard(errno);
  if (auto written = util::write_all(fd.get(), text); !written) return discard(written.error());
  if (util::retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) return discard(errno);
  if (int error = fd.close(); error != 0) return discard(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
  // The rename itself reaches the disk with the directory.
  if (util::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)::fsync(dir.get());
  return 0;
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) c.parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return c;
}

std::string canonical_or_as_is(std::string_view path) {
  std::string p(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : p;
}

}  // namespace

std::string chrome_origin(std::string_view id) {
  if (id.size() >= CHROME_ORIGIN_PREFIX.size() && id.starts_with(CHROME_ORIGIN_PREFIX))
    return id.ends_with('/') ? std::string(id) : std::string(id) + "/";
  return std::string(CHROME_ORIGIN_PREFIX) + std::string(id) + "/";
}

std::string manifest_text(Browser browser, std::string_view host_path, const RegistrationOptions& options) {
  // Objects are written in byte order of their keys, which is exactly the manifest's member order.
  json::Value manifest = json::Value::object();
  json::Value allowed = json::Value::array();
  if (family(browser) == Family::Chromium) {
    for (const auto& id : options.chrome_extension_ids) allowed.push_back(chrome_origin(id));
    manifest["allowed_origins"] = std::move(allowed);
  } else {
    for (const auto& id : options.firefox_extension_ids) allowed.push_back(id);
    manifest["allowed_extensions"] = std::move(allowed);
  }
  manifest["description"] = "Tarnu download manager browser integration";
  manifest["name"] = std::string(HOST_NAME);
  manifest["path"] = std::string(host_path);  // the writer replaces bytes that are not UTF-8
  manifest["type"] = "stdio";
  return json::write(manifest, json::Layout::Indented) + "\n";
}

std::expected<std::string, std::string> packaged_manifest(std::span<const std::string> arguments) {
  if (arguments.empty() || arguments[0].starts_with('-'))
    return std::unexpected("manifest needs a browser family: chromium or firefox");
  auto browser = parse_browser_name(arguments[0]);
  if (!browser) return std::unexpected(browser.error());
  auto options = parse_registration_options(arguments.subspan(1));
  if (!options) return std::unexpected(options.error());
  // The options of register that say where to write have no meaning for a manifest on stdout.
  for (const std::string& a : arguments.subspan(1)) {
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name == "--browsers" || name == "--browser" || name == "--manifest-dir")
      return std::unexpected("manifest takes only --host-path and the extension ID options");
  }
  // A browser on Linux starts only a program named by an absolute path.
  const std::string host_path =
      options->host_path ? *options->host_path : util::self_executable_or_name().native();
  if (!host_path.starts_with('/'))
    return std::unexpected(fmt::format("the host path {} is not absolute: browsers would refuse it",
                                       util::lossy_utf8(host_path)));
  return manifest_text(*browser, host_path, *options);
}

std::expected<void, RegistrationError> write_manifest(const fs::path& file, std::string_view text) {
  if (auto existing = util::read_regular_file(file, MAX_MANIFEST_BYTES); existing && *existing == text) return {};
  fs::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(RegistrationError::io(parent, ec.value()));
  }
  if (int error = write_whole(file, text); error != 0)
    return std::unexpected(RegistrationError::io(file, error));
  return {};
}

ManifestFile read_manifest_file(const fs::path& file) {
  ManifestFile read;
  auto text = util::read_regular_file(file, MAX_MANIFEST_BYTES);
  if (!text) {
    read.problem = read_problem(text.error());
    return read;
  }
  auto value = json::read(*text);
  if (!value)
    read.problem = fmt::format("not valid JSON ({})", value.error());
  else if (!value->is_object())
    read.problem = "not a JSON object";
  else
    read.object = std::move(*value);
  return read;
}

ManifestCheck read_manifest(const fs::path& file) {
  ManifestCheck check;
  const ManifestFile read = read_manifest_file(file);
  if (read.problem) return check;
  const json::Value& m = read.object;

  const bool name_ok = json::as_text(json::member(m, "name")) == HOST_NAME;
  const bool type_ok = json::as_text(json::member(m, "type")) == "stdio";
  if (auto p = json::as_text(json::member(m, "path"))) {
    // A manifest may name its program relative to itself.
    check.path = p->starts_with('/') ? std::string(*p) : (file.parent_path() / *p).native();
  }

  const json::Value* allowed = json::find_member(m, "allowed_origins");
  if (!allowed) allowed = json::find_member(m, "allowed_extensions");
  if (allowed && allowed->is_array())
    for (const auto& element : *allowed)
      if (auto text = json::as_text(element)) check.allowed.emplace_back(*text);

  check.valid = name_ok && type_ok && check.path.has_value();
  return check;
}

bool same_path_text(std::string_view a, std::string_view b) {
  return a == b || components(a) == components(b);
}

bool same_file(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return same_path_text(canonical_or_as_is(a), canonical_or_as_is(b));
}

}  // namespace tarnu::registration
