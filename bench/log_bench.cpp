// The logger's cost: an entry at a disabled level, and an enabled entry with four fields written to
// a file, beside spdlog writing a line of the same content to a file in the same run.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/log/outputs.h"

namespace {

namespace log = platform::log;
namespace errors = platform::errors;
using namespace std::chrono_literals;

std::string tempDir() {
  char tmpl[] = "/tmp/logbench.XXXXXX";
  return ::mkdtemp(tmpl);
}

const errors::Error kErr = errors::New("can't send request: connection refused");

void BM_DisabledLevel(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  for (auto _ : state) {
    log::Debug().Str("method", "GET").Int("status", 200).Msg("Ping");
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_OstrelFile(benchmark::State& state) {
  auto dir = tempDir();
  auto out = std::make_shared<log::FileOutput>(log::FileOptions{dir + "/bench.log", 0, 0});
  log::SetOutputs({out});
  log::SetLevel(log::Level::Info);
  std::string_view uri = "/api/status/ping";
  for (auto _ : state) {
    log::Info().Str("uri", uri).Int("status", 200).Dur("duration", 1234567ns).Err(kErr).Msg("Ping");
  }
  log::SetOutputs({});
  log::SetLevel(log::Level::Error);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OstrelFile);

// The JSON rendering alone, without the write: where the text escaping shows. The values are the
// ones of BM_OstrelFile plus a scanned code with text that is not ASCII.
void BM_FormatJSON(benchmark::State& state) {
  using Kind = log::Field::Kind;
  const std::string errText = kErr.Text();
  log::Entry e;
  e.level = log::Level::Info;
  e.timeNs = 1685702964123456789;
  e.utcOffset = 7200;
  e.file = "logger.cpp";
  e.line = 17;
  e.task = 3;
  e.fields = {{Kind::Text, "uri", "/api/status/ping"},
              {Kind::Int, "status", {}, 200},
              {Kind::Duration, "duration", {}, 1234567},
              {Kind::Error, "error", errText},
              {Kind::Text, "code", "K\xc3\xa4rtchen-0042 \"Eingang\""}};
  e.message = "Ping";
  std::string out;
  for (auto _ : state) {
    out.clear();
    log::FormatJSON(e, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatJSON);

// flushEveryLine: one write per line, as the logger does (nothing held back in a buffer).
void spdlogFile(benchmark::State& state, bool flushEveryLine) {
  auto dir = tempDir();
  auto logger = spdlog::basic_logger_mt("bench" + std::to_string(flushEveryLine), dir + "/s.log");
  logger->set_pattern(
      R"({"time":"%Y-%m-%dT%H:%M:%S.%e%z","level":"%l","caller":"%s:%#","task":%t,%v)");
  if (flushEveryLine) logger->flush_on(spdlog::level::info);
  std::string_view uri = "/api/status/ping";
  std::string errText = kErr.Text();
  for (auto _ : state) {
    logger->info(R"("uri":"{}","status":{},"duration":{:.6f},"error":"{}","message":"{}"}})", uri,
                 200, 1.234567, errText, "Ping");
  }
  spdlog::drop(logger->name());
  std::filesystem::remove_all(dir);
}
void BM_SpdlogFileFlushEachLine(benchmark::State& state) { spdlogFile(state, true); }
void BM_SpdlogFileBuffered(benchmark::State& state) { spdlogFile(state, false); }
BENCHMARK(BM_SpdlogFileFlushEachLine);
BENCHMARK(BM_SpdlogFileBuffered);

}  // namespace

BENCHMARK_MAIN();
