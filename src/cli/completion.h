#pragma once
// What the shell completions ask the program itself, through the hidden word `__complete`: the ids of
// the downloads in a running app's list and the names of its queues. A completion must come back at
// once, so the app is asked within a short time and never started; an app that does not answer gives
// no candidates.
#include <span>
#include <string>

#include "json/value.h"

namespace tarnu::cli {

enum class CompletionKind { Downloads, Queues };

// The candidates of a "list" reply (Downloads) or a "queues" reply (Queues), one line each: the word to
// complete, a tab, and what to show beside it: "{id}\t{file name} ({status})" for a download and
// "{name}\t{running|stopped}" for a queue. Texts from the app are made util::printable() and names cut
// to 60 columns; a word that is empty or holds white space or a character that printable() would
// replace cannot be typed as one argument and is left out.
std::string completion_lines(CompletionKind kind, const json::Value& reply);

// `__complete downloads` (the newest 1000) or `__complete queues` (the word first): the candidates on
// standard output and
// status 0; nothing and status 1 when the app is not running or does not answer in time; status 2 for
// another request. Writes nothing to standard error, which is the person's prompt.
int run_completion(std::span<const std::string> arguments);

}  // namespace tarnu::cli
