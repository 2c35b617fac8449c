// The JSON layer on the two sizes that matter: a browser message of about 1 KB (every relayed
// request is validated, and its envelope read) and a 16 MiB document (the largest message a
// browser may send). Each reader and the writer is set beside nlohmann's own entry points as a
// baseline.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using tarnu::json::Value;

// One download record, with the kinds of text a real one holds: a URL, a file name with non-ASCII
// letters, escapes, integers, a fraction, booleans, a nested object and an array.
std::string record(int i) {
  return fmt::format(
      R"({{"id":"d{0:08}","url":"https://cdn.example.com/files/{0}/r\u00e9sum\u00e9%20v2.tar.gz?sig=a1b2c3d4e5f6",)"
      R"("fileName":"résumé v2 — {0}.tar.gz","state":"downloading","totalBytes":{1},"receivedBytes":{2},)"
      R"("progress":{3},"resumable":true,"paused":false,"error":null,"speed":{{"bytesPerSecond":{4},"etaSeconds":{5}}},)"
      R"("tags":["video","queue-{6}"],"note":"line one\nline \"two\"\ttabbed \\ path"}})",
      i, 1'000'000'000LL + i * 7919LL, 123'456'789LL + i, (i % 1000) / 1000.0 + 0.0005, 2'500'000 + i,
      i % 3600, i % 7);
}

std::string message_1k() {
  std::string text = R"({"id":"req-0001","type":"addDownload","noLaunch":false,"payload":{"items":[)";
  text += record(1);
  text +=
      R"(],"referrer":"https://www.example.org/page?q=download&lang=en","headers":{"User-Agent":)"
      R"("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",)"
      R"("Accept":"*/*","Accept-Language":"en-US,en;q=0.9"},"cookies":"session=abcdef0123456789; theme=dark"}})";
  return text;
}

std::string document_16m() {
  std::string text = R"({"id":"req-0002","type":"syncState","payload":{"items":[)";
  for (int i = 0; text.size() < 16u * 1024 * 1024 - 1024; ++i) {
    if (i > 0) text.push_back(',');
    text += record(i);
  }
  text += R"(],"complete":true}})";
  return text;
}

const std::string& message() {
  static const std::string text = message_1k();
  return text;
}
const std::string& document() {
  static const std::string text = document_16m();
  return text;
}

void check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("the input did not read");
}

void BM_Validate(benchmark::State& state, const std::string& (*input)()) {
  const std::string& text = input();
  for (auto _ : state) {
    auto result = tarnu::json::validate(text);
    check(result.has_value(), state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Read(benchmark::State& state, const std::string& (*input)()) {
  const std::string& text = input();
  for (auto _ : state) {
    auto result = tarnu::json::read(text);
    check(result.has_value(), state);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadMembers(benchmark::State& state, const std::string& (*input)()) {
  const std::string& text = input();
  for (auto _ : state) {
    auto result = tarnu::json::read_members(text, {"id", "type", "noLaunch"});
    check(result.has_value() && result->members.contains("id"), state);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state, const std::string& (*input)()) {
  const Value value = *tarnu::json::read(input());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tarnu::json::write(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Baselines: nlohmann's accept(), parse() and dump() on the same inputs.
void BM_BaselineAccept(benchmark::State& state, const std::string& (*input)()) {
  const std::string& text = input();
  for (auto _ : state) check(Value::accept(text), state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BaselineParse(benchmark::State& state, const std::string& (*input)()) {
  const std::string& text = input();
  for (auto _ : state) {
    Value value = Value::parse(text, nullptr, false);
    check(!value.is_discarded(), state);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BaselineDump(benchmark::State& state, const std::string& (*input)()) {
  const Value value = *tarnu::json::read(input());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(BM_Validate, message_1k, message);
BENCHMARK_CAPTURE(BM_Read, message_1k, message);
BENCHMARK_CAPTURE(BM_ReadMembers, message_1k, message);
BENCHMARK_CAPTURE(BM_BaselineAccept, message_1k, message);
BENCHMARK_CAPTURE(BM_BaselineParse, message_1k, message);
BENCHMARK_CAPTURE(BM_Validate, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMembers, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteCompact, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BaselineAccept, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BaselineParse, document_16m, document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BaselineDump, document_16m, document)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
