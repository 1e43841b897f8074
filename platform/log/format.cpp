// The two renderings of an entry: a JSON line for files and a (coloured) text line for consoles.
#include <fmt/format.h>

#include <chrono>

#include "platform/log/log.h"
#include "platform/text/escape.h"
#include "platform/text/time.h"

namespace platform::log {
namespace {

// 2006-01-02T15:04:05 followed by the milliseconds (3 digits fixed; or up to 3 with trailing zeros
// dropped when trim) and the zone: Z or +hh:mm.
void appendTime(std::string& out, std::int64_t ns, int offset, bool trim) {
  using namespace std::chrono;
  text::AppendRFC3339(out, sys_time<nanoseconds>(nanoseconds(ns)), offset, {3, trim});
}

// Whole milliseconds, then ".nnnnnn" when nanoseconds remain.
void appendDuration(std::string& out, std::int64_t ns) {
  std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  out += fmt::format_int(mag / 1000000).c_str();
  auto rest = static_cast<unsigned>(mag % 1000000);
  if (rest != 0) {
    out.push_back('.');
    char buf[6];
    for (int i = 5; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    out.append(buf, 6);
  }
}

void appendCaller(std::string& out, const Entry& e) {
  out.append(e.file);
  out.push_back(':');
  out += fmt::format_int(e.line).c_str();
}

// A field's value as it stands in the JSON line (texts escaped and quoted).
void appendJSONValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Error:
    case Field::Kind::Text:
      text::AppendJSONLogString(out, f.text);
      break;
    case Field::Kind::NullError:
      out += "null";
      break;
    case Field::Kind::Int:
      out += fmt::format_int(f.num).c_str();
      break;
    case Field::Kind::Bool:
      out += f.num ? "true" : "false";
      break;
    case Field::Kind::Duration:
      appendDuration(out, f.num);
      break;
    case Field::Kind::Time:
      out.push_back('"');
      appendTime(out, f.num, f.offset, true);
      out.push_back('"');
      break;
  }
}

}  // namespace

void FormatJSON(const Entry& e, std::string& out) {
  out += "{\"time\":\"";
  appendTime(out, e.timeNs, e.utcOffset, false);
  out += "\",\"level\":";
  text::AppendJSONLogString(out, LevelWord(e.level));
  if (!e.file.empty()) {
    out += ",\"caller\":\"";
    appendCaller(out, e);
    out.push_back('"');
  }
  out += ",\"task\":";
  out += fmt::format_int(e.task).c_str();
  for (const auto& f : e.fields) {
    out.push_back(',');
    text::AppendJSONLogString(out, f.key);
    out.push_back(':');
    appendJSONValue(out, f);
  }
  if (!e.message.empty()) {
    out += ",\"message\":";
    text::AppendJSONLogString(out, e.message);
  }
  out += "}\n";
}

void FormatConsole(const Entry& e, bool colour, std::string& out) {
  auto paint = [&](const char* seq) {
    if (colour) out += seq;
  };
  paint("\x1b[90m");
  appendTime(out, e.timeNs, e.utcOffset, false);
  paint("\x1b[0m");
  out.push_back(' ');
  const char* levelColour = "\x1b[90m";
  switch (e.level) {
    case Level::Trace:
      levelColour = "\x1b[35m";
      break;
    case Level::Debug:
      levelColour = "\x1b[33m";
      break;
    case Level::Info:
      levelColour = "\x1b[32m";
      break;
    case Level::Warn:
    case Level::Error:
    case Level::Fatal:
    case Level::Panic:
      levelColour = "\x1b[31m";
      break;
    default:
      break;
  }
  paint(levelColour);
  out.append(LevelLabel(e.level));
  paint("\x1b[0m");
  out.push_back(' ');
  out += fmt::format_int(e.task).c_str();
  out.push_back(' ');
  if (!e.file.empty()) {
    appendCaller(out, e);
    out.push_back(' ');
  }
  paint("\x1b[36m");
  out.push_back('>');
  paint("\x1b[0m");
  for (const auto& f : e.fields) {
    out.push_back(' ');
    bool isError = f.key == "error";
    paint(isError ? "\x1b[31m" : "\x1b[36m");
    out.append(f.key);
    out.push_back('=');
    if (!isError) paint("\x1b[90m");
    switch (f.kind) {
      case Field::Kind::Error:
      case Field::Kind::Text:
        text::AppendQuoted(out, f.text);
        break;
      default:
        appendJSONValue(out, f);
    }
    paint("\x1b[0m");
  }
  paint("\x1b[0m");
  out.push_back(' ');
  out.append(e.message);
  out.push_back('\n');
}

}  // namespace platform::log
