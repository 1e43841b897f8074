/*
 * Turns TOML text into the lower-cased Table tree and layers such trees over one another. Parse
 * first runs FirstTooDeep over the raw text. It then lets the parser build its own tree, and
 * Converter copies that tree into Values while lower-casing keys, recording key positions and
 * checking depth again. mergeAt holds the one merge rule used by Merge, by Loader::Merge and by
 * ConvertTable when two keys fold to one. Loader keeps one tree: Read replaces it, Merge and
 * MergeFile layer over it, and Get walks it by a case-folded dotted path.
 */
#include "platform/toml/loader.h"

#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/text/utf8.h"
#include "platform/toml/depth.h"
#include "platform/toml/system.h"

namespace platform::toml {

namespace {

// With no callback set, the message is written as one line on standard output and flushed, so it
// appears at once even when output is redirected to a file.
void report(const MismatchReport& r, const std::string& text) {
  if (r) {
    r(text);
  } else {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

// ("", "log") gives "log"; ("log", "file") gives "log.file".
std::string joinKey(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string k(prefix);
  k += '.';
  k += key;
  return k;
}

// prefix is the dotted path of old and is used only in messages. A table over a table recurses. A
// plain value or list over an existing table is reported and dropped. Every other pair, including
// a table over a plain value, replaces the old value whole.
void mergeAt(Table& old, const Table& add, const MismatchReport& r, std::string_view prefix) {
  for (const auto& [k, nv] : add) {
    auto it = old.find(k);
    if (it == old.end()) {
      old.emplace(k, nv);
    } else if (it->second.IsTable() && nv.IsTable()) {
      mergeAt(it->second.table, nv.table, r, joinKey(prefix, k));
    } else if (it->second.IsTable()) {
      // Example: old [log] with level, add log = 'x' gives "config: cannot merge text into table
      // 'log', the table is kept".
      report(r, fmt::format("config: cannot merge {} into table '{}', the table is kept",
                            KindName(nv.kind), joinKey(prefix, k)));
    } else {
      it->second = nv;
    }
  }
}

// Builds our tree from the parser's, refusing one that nests deeper than kMaxDepth; the recursion
// below is bounded by that depth.
class Converter {
 public:
  // pos, when given, receives where each key is; tables inside lists are not entered.
  Table ConvertTable(const ::toml::table& t, Positions* pos, const std::string& prefix,
                     std::size_t depth) {
    Table out;
    // A table at depth kMaxDepth or more is refused: enter sets the sticky tooDeep_ flag and this
    // partial result is returned, which Parse then discards.
    if (!enter(t, depth)) return out;
    for (const auto& [k, v] : t) {
      std::string lk = LowerKey(k.str());
      // The path is built only when positions are wanted. Writing through operator[] means a key
      // spelt twice in different cases keeps the later position.
      std::string path = pos ? joinKey(prefix, lk) : std::string();
      if (pos) {
        const auto& at = k.source().begin;
        (*pos)[path] = Position{at.line, at.column};
      }
      Value cv = Convert(v, pos, path, depth + 1);
      if (tooDeep_) return out;
      auto it = out.find(lk);
      if (it == out.end()) {
        out.emplace(std::move(lk), std::move(cv));
      } else {
        // "Level" and "level" in one table are one key: the later one merges over the earlier.
        Table one;
        one.emplace(lk, std::move(cv));
        // Routing the duplicate through mergeAt applies the usual rules, so tables "Log" and "log"
        // combine key by key; with no report passed, a mismatch here prints on standard output.
        mergeAt(out, one, {}, {});
      }
    }
    return out;
  }

  // A value at depth: the number of tables and lists around it.
  Value Convert(const ::toml::node& n, Positions* pos, const std::string& path, std::size_t depth) {
    switch (n.type()) {
      case ::toml::node_type::table:
        return Value::OfTable(ConvertTable(*n.as_table(), pos, path, depth));
      case ::toml::node_type::array: {
        Array a;
        // A list counts as a level like a table: in "a = [[1]]" the outer list is at depth 1, the
        // inner at 2 and the 1 at 3.
        if (!enter(n, depth)) return Value::OfArray(std::move(a));
        for (const auto& e : *n.as_array()) {
          a.push_back(Convert(e, nullptr, {}, depth + 1));
          if (tooDeep_) break;
        }
        return Value::OfArray(std::move(a));
      }
      case ::toml::node_type::string:
        return Value::OfText(std::string(n.as_string()->get()));
      case ::toml::node_type::integer:
        return Value::OfInt(n.as_integer()->get());
      case ::toml::node_type::floating_point:
        return Value::OfFloat(n.as_floating_point()->get());
      case ::toml::node_type::boolean:
        return Value::OfBool(n.as_boolean()->get());
      default: {
        // Dates and times keep their TOML spelling.
        std::ostringstream os;
        n.visit([&](const auto& x) { os << x; });
        Value v;
        v.kind = Value::Kind::DateTime;
        v.text = os.str();
        return v;
      }
    }
  }

  bool TooDeep() const { return tooDeep_; }
  Position At() const { return at_; }

 private:
  bool enter(const ::toml::node& n, std::size_t depth) {
    if (depth < kMaxDepth) return true;
    tooDeep_ = true;
    const auto& at = n.source().begin;
    // Records where the refusal happened so the error can point at it; every caller stops right
    // after a refusal.
    at_ = Position{at.line, at.column};
    return false;
  }

  bool tooDeep_ = false;
  Position at_;
};

errors::Error tooDeep(std::string_view source, Position at) {
  std::string what = fmt::format("values nested more than {} levels deep", kMaxDepth);
  if (!source.empty()) what = fmt::format("{}: {}", source, what);
  return errors::Make<ParseError>(std::move(what), at);
}

}  // namespace

// ASCII bytes are lowered directly. Anything else is decoded as UTF-8 and lowered through
// LowerRune, so "ÄRGER" becomes "ärger" with each letter re-encoded by AppendRune.
std::string LowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = text::Decode(key, i, &cp);
    char32_t lower;
    if (len == 0 || !LowerRune(cp, lower)) {
      // Bytes that are not UTF-8 are kept as they are.
      len = len == 0 ? 1 : len;
      out.append(key.substr(i, len));
      i += len;
      continue;
    }
    i += len;
    text::AppendRune(out, lower);
  }
  return out;
}

std::string ParseError::Text() const {
  if (at.line == 0) return fmt::format("While parsing config: {}", description);
  return fmt::format("While parsing config: {} (line {}, column {})", description, at.line,
                     at.column);
}

errors::Result<Table> Parse(std::string_view text, std::string_view source, Positions* positions) {
  // The raw text is checked before the parser sees it, since the parser recurses once per level;
  // the converter checks depth again while copying.
  if (auto at = FirstTooDeep(text)) return errors::Fail(tooDeep(source, *at));
  try {
    ::toml::table t = ::toml::parse(text, source);
    Converter c;
    Table out = c.ConvertTable(t, positions, {}, 0);
    if (c.TooDeep()) return errors::Fail(tooDeep(source, c.At()));
    return out;
  } catch (const ::toml::parse_error& e) {
    const auto& at = e.source().begin;
    return errors::Fail(
        errors::Make<ParseError>(std::string(e.description()), Position{at.line, at.column}));
  } catch (const std::exception& e) {
    // Any other failure carries no position and becomes a plain error.
    return errors::Fail(errors::New(fmt::format("While parsing config: {}", e.what())));
  }
}

void Merge(Table& old, const Table& add, const MismatchReport& r) { mergeAt(old, add, r, {}); }

Loader::Loader() = default;

errors::Error Loader::Read(std::string_view text, std::string_view source) {
  auto t = Parse(text, source);
  if (!t) return t.error();
  // The tree is replaced only after a successful parse; a failure keeps it as it was.
  tree_ = std::move(*t);
  return {};
}

errors::Error Loader::Merge(std::string_view text, std::string_view source) {
  auto t = Parse(text, source);
  if (!t) return t.error();
  mergeAt(tree_, *t, report_, {});
  return {};
}

errors::Error Loader::MergeFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return data.error();
  return Merge(*data, path);
}

// Example "VENDOR.ProductName": "vendor" must be a table in the root, and "productname" is
// returned from it. For "vendor.productname.deeper" the text at productname is no table, so the
// result is nullptr.
const Value* Loader::Get(std::string_view key) const {
  std::string k = LowerKey(key);
  const Table* t = &tree_;
  size_t start = 0;
  while (true) {
    size_t dot = k.find('.', start);
    std::string_view part =
        std::string_view(k).substr(start, dot == std::string::npos ? dot : dot - start);
    auto it = t->find(part);
    if (it == t->end()) return nullptr;
    if (dot == std::string::npos) return &it->second;
    if (!it->second.IsTable()) return nullptr;
    t = &it->second.table;
    start = dot + 1;
  }
}

}  // namespace platform::toml
