#pragma once
// Many links at once: `add -` reads them from standard input, one a line, and sends them in as few
// requests as the app takes without its reply growing past what a client reads.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control/operations.h"
#include "json/value.h"

namespace tarnu::cli {

// Whether `text` has the form of a link: a scheme (a letter, then letters, digits, "+", "-" or "."),
// a colon and at least one more character, all valid UTF-8 without white space or control characters
// ("https://example.org/a.iso", "magnet:?xt=...").
bool is_link(std::string_view text);

// The links of `text`, one a line ("\n" or "\r\n"): white space at either end of a line is dropped,
// and blank lines and lines that start with "#" are skipped. A line that is not a link fails the whole
// text with "standard input line {n} is not a link: {line}" (the line shown util::printable(), lines
// counted from 1), followed by " (1 more line is not a link either)" or " ({k} more lines are not links
// either)" when there are others.
std::expected<std::vector<std::string>, std::string> links_from_lines(std::string_view text);

// How much one add request carries at most. An added download comes back as a record holding its
// link, file name and path, so these keep the reply well below the 16 MiB that a client reads.
struct AddBatchLimits {
  std::size_t links = 10000;
  std::size_t link_bytes = 1024 * 1024;
};

// `add` cut into requests of at most `limits` each (at least one link each), in order, each with the
// same options; one request when it fits. Pure.
std::vector<control::AddRequest> split_add(const control::AddRequest& add, AddBatchLimits limits = {});

// Appends the "added" records of `more` (the reply to a later part of the same add) to those of
// `reply`; `reply`'s other members stay as they are.
void merge_added(json::Value& reply, json::Value&& more);

}  // namespace tarnu::cli
