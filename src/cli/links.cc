#include "cli/links.h"

#include <fmt/format.h>

#include "control/keys.h"
#include "util/text.h"

namespace tarnu::cli {
namespace {

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_link(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() || !is_letter(text[0]))
    return false;
  for (char c : text.substr(0, colon))
    if (!is_scheme_character(c)) return false;
  // printable() leaves exactly the texts alone that have no control character and are valid UTF-8.
  if (util::printable(text) != text) return false;
  for (char c : text)
    if (c == ' ') return false;
  // Unicode white space (a no-break space pasted from a web page) splits a link as a blank does.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = util::utf8_sequence_length(text.substr(i));
    if (util::trim_unicode(text.substr(i, length)).empty()) return false;
    i += length;
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> links_from_lines(std::string_view text) {
  std::vector<std::string> links;
  std::string first_error;
  std::size_t more_errors = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    line = util::trim_ascii(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (is_link(line)) {
      if (first_error.empty()) links.emplace_back(line);
      continue;
    }
    if (first_error.empty())
      first_error = fmt::format("standard input line {} is not a link: {}", number, util::printable(line));
    else
      ++more_errors;
  }
  if (first_error.empty()) return links;
  if (more_errors == 1) first_error += " (1 more line is not a link either)";
  if (more_errors > 1) first_error += fmt::format(" ({} more lines are not links either)", more_errors);
  return std::unexpected(first_error);
}

std::vector<control::AddRequest> split_add(const control::AddRequest& add, AddBatchLimits limits) {
  std::vector<control::AddRequest> parts;
  std::size_t bytes = 0;
  for (const auto& link : add.urls) {
    const std::size_t size = link.is_string() ? link.get_ref<const std::string&>().size() : 0;
    const bool full = !parts.empty() && (parts.back().urls.size() >= limits.links ||
                                         (!parts.back().urls.empty() && bytes + size > limits.link_bytes));
    if (parts.empty() || full) {
      parts.push_back({.urls = json::Value::array(),
                       .folder = add.folder,
                       .file_name = add.file_name,
                       .start = add.start,
                       .queue = add.queue,
                       .quality = add.quality});
      bytes = 0;
    }
    parts.back().urls.push_back(link);
    bytes += size;
  }
  if (parts.empty()) parts.push_back(add);
  return parts;
}

void merge_added(json::Value& reply, json::Value&& more) {
  auto from = more.find(control::keys::ADDED);
  if (from == more.end() || !from->is_array()) return;
  auto into = reply.find(control::keys::ADDED);
  if (into == reply.end() || !into->is_array()) {
    reply[control::keys::ADDED] = std::move(*from);
    return;
  }
  for (auto& record : *from) into->push_back(std::move(record));
}

}  // namespace tarnu::cli
