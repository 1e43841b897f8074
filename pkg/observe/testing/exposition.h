// A strict reader of the Prometheus text format (0.0.4) for tests: where a scraper would take a
// metrics answer apart, this one names every line that breaks the format or the naming rules.
//
//   EXPECT_EQ(observe::testing::ExpositionErrors(MetricsText()), std::vector<std::string>{});
#pragma once

#include <cstddef>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace observe::testing {

namespace exposition_detail {

inline bool isMetricName(const std::string& s) {
  static const std::regex re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(s, re);
}

inline bool isLabelName(const std::string& s) {
  static const std::regex re("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(s, re) && s.rfind("__", 0) != 0;
}

inline bool isValue(const std::string& s) {
  static const std::regex re(R"([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?|[-+]?Inf|NaN)");
  return std::regex_match(s, re);
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads {a="x",b="y"} from line at i (just past the name) into labels; false on any fault.
inline bool readLabels(const std::string& line, std::size_t& i,
                       std::map<std::string, std::string>& labels) {
  if (i >= line.size() || line[i] != '{') return true;
  ++i;
  if (i < line.size() && line[i] == '}') {
    ++i;
    return true;
  }
  for (;;) {
    const std::size_t nameStart = i;
    while (i < line.size() && line[i] != '=') ++i;
    const std::string name = line.substr(nameStart, i - nameStart);
    if (!isLabelName(name) || i + 1 >= line.size() || line[i + 1] != '"') return false;
    i += 2;
    std::string value;
    for (;;) {
      if (i >= line.size()) return false;
      const char c = line[i++];
      if (c == '"') break;
      if (c == '\\') {
        // Only \\, \" and \n are escapes in a label value.
        if (i >= line.size()) return false;
        const char e = line[i++];
        if (e != '\\' && e != '"' && e != 'n') return false;
        value += e == 'n' ? '\n' : e;
      } else {
        value += c;
      }
    }
    if (!labels.emplace(name, value).second) return false;  // a label twice
    if (i >= line.size()) return false;
    if (line[i] == '}') {
      ++i;
      return true;
    }
    if (line[i] != ',') return false;
    ++i;
  }
}

}  // namespace exposition_detail

// Every fault of text, one line each ("line 3: ..."); empty when a strict scraper takes it all:
// each sample belongs to the family declared last, with HELP and TYPE before its samples; no
// family twice and no series twice; names and label names of the allowed characters, label
// values escaped; values numbers; counters named *_total and never negative; histograms with
// "le" on each bucket and a +Inf bucket equal to their count; the text ends in a line feed.
inline std::vector<std::string> ExpositionErrors(const std::string& text) {
  using namespace exposition_detail;
  std::vector<std::string> errors;
  if (text.empty() || text.back() != '\n') errors.push_back("the text does not end in a line feed");
  struct Family {
    std::string type;
    bool help = false;
    bool samples = false;
  };
  std::map<std::string, Family> families;
  std::string current;  // the family of the TYPE or HELP seen last
  std::set<std::string> series;
  std::map<std::string, double> infBuckets, counts;  // histogram series without "le" -> value
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    auto fail = [&](const std::string& what) {
      errors.push_back("line " + std::to_string(n) + ": " + what + ": " + line);
    };
    if (line.empty()) {
      fail("empty line");
      continue;
    }
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name;
      words >> hash >> kind >> name;
      if (hash != "#" || (kind != "HELP" && kind != "TYPE") || !isMetricName(name)) {
        fail("not a HELP or TYPE line");
        continue;
      }
      if (name != current) {
        if (families.count(name)) {
          fail("family declared twice");
          continue;
        }
        current = name;
      }
      Family& f = families[name];
      if (f.samples) fail(kind + " after the family's samples");
      if (kind == "HELP") {
        if (f.help) fail("HELP twice");
        f.help = true;
        // Only \\ and \n are escapes in help text.
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\\') {
            if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != 'n')) {
              fail("a bad escape in HELP");
            }
            ++i;
          }
        }
      } else {
        std::string type, extra;
        words >> type;
        if (!f.type.empty()) fail("TYPE twice");
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          fail("unknown type");
        }
        if (words >> extra) fail("words after the type");
        f.type = type;
        if (type == "counter" && !endsWith(name, "_total")) fail("a counter not named *_total");
      }
      continue;
    }
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    const std::string name = line.substr(0, i);
    std::map<std::string, std::string> labels;
    if (!isMetricName(name)) {
      fail("a bad metric name");
      continue;
    }
    if (!readLabels(line, i, labels)) {
      fail("bad labels");
      continue;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value");
      continue;
    }
    // The value, then at most a time stamp, one blank before each.
    const std::string rest = line.substr(i + 1);
    const std::size_t blank = rest.find(' ');
    const std::string value = rest.substr(0, blank);
    const std::string stamp = blank == std::string::npos ? "" : rest.substr(blank + 1);
    if (!isValue(value)) fail("a bad value");
    static const std::regex stampRe("-?[0-9]+");
    if (blank != std::string::npos && !std::regex_match(stamp, stampRe)) {
      fail("a bad time stamp");
    }

    auto it = families.find(current);
    if (it == families.end()) {
      fail("a sample before any TYPE");
      continue;
    }
    Family& f = it->second;
    std::string suffix;
    if (name == current && f.type == "histogram") {
      fail("a histogram sample without _bucket, _sum or _count");
      continue;
    }
    if (name != current) {
      suffix = name.rfind(current, 0) == 0 ? name.substr(current.size()) : "";
      const bool ok = name.rfind(current, 0) == 0 &&
                      ((f.type == "histogram" &&
                        (suffix == "_bucket" || suffix == "_sum" || suffix == "_count")) ||
                       (f.type == "summary" && (suffix == "_sum" || suffix == "_count")));
      if (!ok) {
        fail("a sample outside its family " + current);
        continue;
      }
    }
    if (!f.help || f.type.empty()) fail("a sample of a family without HELP and TYPE");
    f.samples = true;
    std::string key = name + "{";
    for (const auto& [k, v] : labels) key += k + "=" + v + ",";
    if (!series.insert(key + "}").second) fail("a series twice");
    // strtod takes "+Inf", "-Inf" and "NaN" as they are written here.
    const double v = isValue(value) ? std::strtod(value.c_str(), nullptr) : 0;
    if (f.type == "counter" && v < 0) fail("a negative counter");
    if (f.type == "histogram") {
      auto le = labels.find("le");
      if (suffix == "_bucket") {
        if (le == labels.end()) {
          fail("a bucket without le");
          continue;
        }
        if (le->second != "+Inf") continue;
        labels.erase(le);
      } else if (le != labels.end()) {
        fail("le outside a bucket");
      }
      std::string base = current + "{";
      for (const auto& [k, lv] : labels) base += k + "=" + lv + ",";
      if (suffix == "_bucket") infBuckets[base] = v;
      if (suffix == "_count") counts[base] = v;
    }
  }
  for (const auto& [base, count] : counts) {
    auto it = infBuckets.find(base);
    if (it == infBuckets.end() || it->second != count) {
      errors.push_back("histogram " + base + "}: no +Inf bucket equal to its count");
    }
  }
  for (const auto& [base, v] : infBuckets) {
    if (!counts.count(base)) errors.push_back("histogram " + base + "}: no count");
  }
  for (const auto& [name, f] : families) {
    if (f.type.empty() || !f.help) errors.push_back("family " + name + " without HELP and TYPE");
  }
  return errors;
}

}  // namespace observe::testing
