// Reading back the Prometheus text in tests: every sample by name and labels.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace observe::testing {

class Samples {
 public:
  // Parses lines of the form name{a="x",b="y"} value; comments are kept by metric name.
  explicit Samples(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("# TYPE ", 0) == 0) {
        std::istringstream t(line.substr(7));
        std::string name, type;
        t >> name >> type;
        types_[name] = type;
        continue;
      }
      if (line.empty() || line[0] == '#') continue;
      const auto space = line.rfind(' ');
      std::string key = line.substr(0, space);
      // The serializer may add a time stamp after the value; none is asked for here.
      values_[key] = std::stod(line.substr(space + 1));
    }
  }

  // The sample whose name and labels (in the text's order) are key, e.g.
  // ostrel_heartbeats_total{result="ok"}.
  std::optional<double> Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  double At(const std::string& key) const { return Get(key).value_or(-1); }
  std::string Type(const std::string& name) const {
    auto it = types_.find(name);
    return it == types_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, double> values_;
  std::map<std::string, std::string> types_;
};

}  // namespace observe::testing
