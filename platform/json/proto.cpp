/*
 * Maps protobuf messages to and from JSON by reflection, driven by a per-type Layout. A Layout
 * lists the JSON keys: fields by number, each oneof folded into one key when the type's rules ask
 * for it, and extra keys last. It is built on first use from the MessageRules registered under the
 * type's full name and cached in a process-wide registry behind a shared mutex. Writing runs
 * WriteMessage, writeField, writeMap and writeValue, and recurses into WriteMessage for nested
 * records. Reading runs Unmarshal, ReadMessage, then readOneof, readField, readMap or readValue,
 * and recurses into ReadMessage; extra keys are gathered on the way and handed to afterRead at the
 * end.
 */
#include "platform/json/proto.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "platform/json/base64.h"

namespace platform::json {

namespace pb = google::protobuf;

namespace {

// How one message type maps to JSON keys, worked out once per type.
struct Entry {
  // A kField entry sets only field, a kOneof entry only oneof, and a kExtra entry neither. The key
  // is the field name, the oneof's camel-case name, or the extra key as registered.
  enum Type { kField, kOneof, kExtra } type;
  std::string key;
  const pb::FieldDescriptor* field = nullptr;
  const pb::OneofDescriptor* oneof = nullptr;
};

struct Layout {
  std::vector<Entry> entries;
  // Same order as entries, so an index Match returns is an index into entries.
  std::vector<std::string_view> keys;  // entries[i].key, for Reader::Match
  // Null for a type with no registered rules. Holding it here keeps the rules alive while the
  // layout is in use, even after RegisterRules replaces them.
  std::shared_ptr<const MessageRules> rules;
};

struct Registry {
  // Guards both maps: finding a cached layout takes it shared, while building a layout or
  // registering rules takes it exclusively.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const MessageRules>> rules;
  std::unordered_map<const pb::Descriptor*, std::shared_ptr<const Layout>> layouts;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<const Layout> buildLayout(const pb::Descriptor* d,
                                          std::shared_ptr<const MessageRules> rules) {
  auto layout = std::make_shared<Layout>();
  layout->rules = rules;
  std::vector<const pb::FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // Declaration order need not be number order.
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  bool wrap = rules && rules->oneofsAsObjects;
  std::vector<const pb::OneofDescriptor*> placed;
  for (auto* f : fields) {
    // real_containing_oneof leaves out the synthetic oneof of a proto3 optional field, so such a
    // field stays a plain key.
    const pb::OneofDescriptor* oneof = wrap ? f->real_containing_oneof() : nullptr;
    if (oneof == nullptr) {
      layout->entries.push_back(Entry{Entry::kField, f->name(), f, nullptr});
      continue;
    }
    // Fields are sorted by number, so a oneof's single entry lands at its lowest-numbered member.
    // With a = 1, oneof k { b = 2; c = 5 } and d = 3, the entries are a, K, d, and c adds nothing.
    if (std::find(placed.begin(), placed.end(), oneof) != placed.end()) continue;
    placed.push_back(oneof);
    layout->entries.push_back(Entry{Entry::kOneof, GoCamelCase(oneof->name()), nullptr, oneof});
  }
  if (rules) {
    for (const auto& k : rules->extraKeys) {
      layout->entries.push_back(Entry{Entry::kExtra, k, nullptr, nullptr});
    }
  }
  // Filled only after every entry is in place, since pushing to entries can move its strings and
  // leave earlier views dangling.
  for (const auto& e : layout->entries) layout->keys.push_back(e.key);
  return layout;
}

std::shared_ptr<const Layout> layoutOf(const pb::Descriptor* d) {
  auto& reg = registry();
  {
    // A cached layout needs only the shared lock, so concurrent readers do not block each other.
    std::shared_lock lock(reg.mu);
    auto it = reg.layouts.find(d);
    if (it != reg.layouts.end()) return it->second;
  }
  std::unique_lock lock(reg.mu);
  // Looked up again under the exclusive lock, since another thread may have stored the layout
  // between the two locks.
  auto it = reg.layouts.find(d);
  if (it != reg.layouts.end()) return it->second;
  std::shared_ptr<const MessageRules> rules;
  if (auto r = reg.rules.find(d->full_name()); r != reg.rules.end()) rules = r->second;
  auto layout = buildLayout(d, std::move(rules));
  reg.layouts.emplace(d, layout);
  return layout;
}

// ---- writing ----

bool isZero(const pb::Message& m, const pb::FieldDescriptor* f) {
  // True when WriteMessage leaves f out: an empty list or map, an absent record, or a scalar equal
  // to zero. -0.0 compares equal to 0 and counts as zero, while NaN never does, so NaN is written
  // and Float or Double then fails.
  const pb::Reflection* r = m.GetReflection();
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      // scratch is storage the returned reference may point into, so it must live as long as the
      // reference is used.
      return r->GetStringReference(m, f, &scratch).empty();
    }
  }
  return true;
}

// Writes one value of f: the field itself when index < 0, else element index of a list.
errors::Error writeValue(Writer& w, const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  // index picks the Get or GetRepeated accessor, so the same code serves single fields, list
  // elements and map values, which are read with index -1 from the entry record.
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      // Only Float, Double and nested records can return an error here; the integer, bool, enum
      // and string branches always return an empty one.
      return w.Float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return {};
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        // bytes share CPPTYPE_STRING with text and are told apart by type(); only they are
        // Base64-encoded.
        w.String(Base64Encode(s));
      } else {
        w.String(s);
      }
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return {};
}

// A map key as its JSON key text.
std::string mapKeyText(const pb::Message& entry, const pb::FieldDescriptor* k) {
  // Integer keys become decimal text and bool keys true or false; the default covers string keys.
  // readMap finds existing entries by this text, so it must match what canonicalKey produces.
  const pb::Reflection* r = entry.GetReflection();
  switch (k->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, k));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, k));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, k));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, k));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, k) ? "true" : "false";
    default:
      return r->GetString(entry, k);
  }
}

errors::Error writeMap(Writer& w, const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* keyField = f->message_type()->map_key();
  const pb::FieldDescriptor* valueField = f->message_type()->map_value();
  int n = r->FieldSize(m, f);
  std::vector<std::pair<std::string, int>> keys;
  keys.reserve(n);
  // Keys are paired with their entry index so the sort can reorder them and still find each value.
  // The sort is by text: int keys 9, 10 and -1 come out as "-1", "10", "9".
  for (int i = 0; i < n; ++i)
    keys.emplace_back(mapKeyText(r->GetRepeatedMessage(m, f, i), keyField), i);
  // Byte order of the key texts; should a key appear twice, the later entry is the one a map holds.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (size_t i = 0; i < keys.size(); ++i) {
    // stable_sort keeps equal keys in entry order, so only the last of a run is written. If
    // entries 0 and 2 both have key "a", entry 2 is written.
    if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
    w.Key(keys[i].first);
    if (auto err = writeValue(w, r->GetRepeatedMessage(m, f, keys[i].second), valueField, -1)) {
      return err;
    }
  }
  w.EndObject();
  return {};
}

errors::Error writeField(Writer& w, const pb::Message& m, const pb::FieldDescriptor* f) {
  // Maps are checked first because a map field is also repeated and would otherwise be written as
  // an array of entry records.
  if (f->is_map()) return writeMap(w, m, f);
  if (!f->is_repeated()) return writeValue(w, m, f, -1);
  w.BeginArray();
  int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) {
    if (auto err = writeValue(w, m, f, i)) return err;
  }
  w.EndArray();
  return {};
}

// ---- reading ----

std::string typeName(const pb::FieldDescriptor* f) {
  // Name used in mismatch errors: the full name for records and enumerations, otherwise protobuf's
  // name for the scalar type.
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return f->message_type()->full_name();
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

// Reads one value of f: sets the field, or with add appends an element. A null element appends
// the zero value (an empty record for record lists), since a list cannot hold an absent element.
errors::Error readValue(Reader& rd, Value v, pb::Message& m, const pb::FieldDescriptor* f,
                        bool add) {
  const pb::Reflection* r = m.GetReflection();
  // A null for a single field clears bytes to empty and a record to absent, and leaves any other
  // field as it is. For a list element (add), null goes on to the switch below.
  if (v.IsNull() && !add) {
    if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
      r->SetString(&m, f, std::string());
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      r->ClearField(&m, f);
    }
    return {};
  }
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      int32_t x = 0;
      if (auto err = rd.Int(v, x)) return err;
      add ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t x = 0;
      if (auto err = rd.Int(v, x)) return err;
      add ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x = 0;
      if (auto err = rd.Uint(v, x)) return err;
      add ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (auto err = rd.Uint(v, x)) return err;
      add ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      float x = 0;
      if (auto err = rd.Float(v, x)) return err;
      add ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double x = 0;
      if (auto err = rd.Float(v, x)) return err;
      add ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool x = false;
      if (auto err = rd.Bool(v, x)) return err;
      add ? r->AddBool(&m, f, x) : r->SetBool(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x = 0;
      // Only a number, or null, is accepted, so an enumeration name in quotes fails as a mismatch
      // naming the enumeration type. Any error from Int is reported as that same mismatch.
      if (!v.IsNull() && !v.IsNumber()) return rd.Mismatch(v, typeName(f));
      if (auto err = rd.Int(v, x)) return rd.Mismatch(v, typeName(f));
      add ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string x;
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        if (auto err = rd.Bytes(v, x)) return err;
      } else if (auto err = rd.String(v, x)) {
        return err;
      }
      add ? r->AddString(&m, f, std::move(x)) : r->SetString(&m, f, std::move(x));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // The kind is checked before MutableMessage or AddMessage, since either call creates the
      // record. A null list element passes here, is appended, and ReadMessage returns at once on
      // null, leaving an empty record.
      if (!v.IsNull() && !v.IsObject()) return rd.Mismatch(v, typeName(f));
      pb::Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      return ReadMessage(rd, v, *sub);
    }
  }
  return {};
}

// The JSON key text as the key type reads it, in the form the writer gives it back (so "01" and
// "1" are the same integer key); nullopt when it does not fit the key type.
std::optional<std::string> canonicalKey(const pb::FieldDescriptor* k, std::string_view text) {
  // from_chars must consume the whole text and fit the type. For an int32 key, "007" becomes "7",
  // while "7.0", "+7", " 7" and "3000000000" give nullopt; unsigned types also refuse "-1".
  auto conv = [&](auto x) -> std::optional<std::string> {
    auto res = std::from_chars(text.data(), text.data() + text.size(), x);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return std::to_string(x);
  };
  switch (k->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return conv(int32_t{});
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return conv(int64_t{});
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return conv(uint32_t{});
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return conv(uint64_t{});
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return std::nullopt;
      return std::string(text);
    default:
      return std::string(text);
  }
}

// Sets a map entry's key from its JSON text; false when the text does not fit the key's type.
bool setMapKey(pb::Message& entry, const pb::FieldDescriptor* k, std::string_view text) {
  // readMap calls this only with text canonicalKey has accepted, so each parse here succeeds, and
  // the result goes unchecked.
  const pb::Reflection* r = entry.GetReflection();
  auto parse = [&](auto& x) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), x);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
  };
  switch (k->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!parse(x)) return false;
      r->SetInt32(&entry, k, x);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!parse(x)) return false;
      r->SetInt64(&entry, k, x);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!parse(x)) return false;
      r->SetUInt32(&entry, k, x);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!parse(x)) return false;
      r->SetUInt64(&entry, k, x);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return false;
      r->SetBool(&entry, k, text == "true");
      return true;
    default:
      r->SetString(&entry, k, std::string(text));
      return true;
  }
}

// Adds the object's members to the map; a key already in the map gets the new value.
errors::Error readMap(Reader& rd, Value v, pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  if (v.IsNull()) {
    r->ClearField(&m, f);
    return {};
  }
  if (!v.IsObject()) return rd.Mismatch(v, "map of " + typeName(f->message_type()->map_value()));
  const pb::FieldDescriptor* keyField = f->message_type()->map_key();
  const pb::FieldDescriptor* valueField = f->message_type()->map_value();
  // Existing entries are indexed by key text, so a JSON key already in the map reuses its entry
  // instead of adding a second one.
  std::unordered_map<std::string, int> index;
  int n = r->FieldSize(m, f);
  for (int i = 0; i < n; ++i) index[mapKeyText(r->GetRepeatedMessage(m, f, i), keyField)] = i;
  for (auto [key, value] : v.Members()) {
    auto canonical = canonicalKey(keyField, key);
    if (!canonical) {
      // A key has no Value of its own, so the error is placed at the offset of the member's value.
      return rd.Mismatch("number " + std::string(key), typeName(keyField), value.Offset());
    }
    pb::Message* entry;
    if (auto it = index.find(*canonical); it != index.end()) {
      entry = r->MutableRepeatedMessage(&m, f, it->second);
      // The old entry is emptied first, so its value, record fields included, is replaced rather
      // than merged.
      entry->Clear();
    } else {
      entry = r->AddMessage(&m, f);
      // The new entry is the last element, so its index is the size less one. A later duplicate of
      // this key in the same object then replaces it.
      index.emplace(*canonical, r->FieldSize(m, f) - 1);
    }
    setMapKey(*entry, keyField, *canonical);
    if (valueField->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && value.IsNull()) {
      // A map cannot hold an absent record: the key maps to an empty one.
      entry->GetReflection()->MutableMessage(entry, valueField);
      continue;
    }
    // After the entry was cleared, a null scalar value leaves it at zero: {"a":null} into a map of
    // int32 stores a with 0.
    if (auto err = readValue(rd, value, *entry, valueField, false)) return err;
  }
  return {};
}

errors::Error readField(Reader& rd, Value v, pb::Message& m, const pb::FieldDescriptor* f) {
  if (f->is_map()) return readMap(rd, v, m, f);
  if (!f->is_repeated()) return readValue(rd, v, m, f, false);
  const pb::Reflection* r = m.GetReflection();
  if (v.IsNull()) {
    r->ClearField(&m, f);
    return {};
  }
  if (!v.IsArray()) return rd.Mismatch(v, "list of " + typeName(f));
  // Unlike a map, a list is replaced rather than merged: its old elements are dropped before the
  // new ones are appended.
  r->ClearField(&m, f);
  for (Value e : v.Elements()) {
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !e.IsNull() && !e.IsObject()) {
      return rd.Mismatch(e, typeName(f));
    }
    if (auto err = readValue(rd, e, m, f, true)) return err;
  }
  return {};
}

errors::Error readOneof(Reader& rd, Value v, pb::Message& m, const pb::OneofDescriptor* oneof) {
  const pb::Reflection* r = m.GetReflection();
  if (v.IsNull()) {
    r->ClearOneof(&m, oneof);
    return {};
  }
  const pb::FieldDescriptor* member = r->GetOneofFieldDescriptor(m, oneof);
  // Without a member there is nothing to tell which record the object is meant for.
  if (!v.IsObject() || member == nullptr) return rd.Mismatch(v, oneof->full_name());
  // Only the set member's camel-case name is a known key, matched the same way as field keys.
  // Every other key goes to Unknown, whose error, if any, ends the read.
  std::string name = GoCamelCase(member->name());
  std::string_view names[] = {name};
  for (auto [key, value] : v.Members()) {
    if (!Reader::Match(names, key)) {
      if (auto err = rd.Unknown(key)) return err;
      continue;
    }
    // The scope adds the member's name to the reader's path for errors raised inside, and ends
    // with the loop body.
    Reader::Scope scope(rd, names[0]);
    // The member may have been cleared by an earlier null for the same key.
    if (!r->HasOneof(m, oneof) && value.IsNull()) continue;
    if (auto err = readValue(rd, value, m, member, false)) return err;
  }
  return {};
}

}  // namespace

std::optional<Value> ExtraKeys::Get(std::string_view name) const {
  // Searched from the back, so the last Set for a name is found first.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// Appends without replacing, and keeps the name as a view whose string must outlive this object.
// ReadMessage passes layout keys, which its own layout pointer keeps alive.
void ExtraKeys::Set(std::string_view name, Value v) { values_.emplace_back(name, v); }

void RegisterRules(std::string fullName, MessageRules rules) {
  auto& reg = registry();
  std::unique_lock lock(reg.mu);
  // A second registration for the same name replaces the first. Every cached layout is then
  // dropped, not only this type's, and each is rebuilt on its next use.
  reg.rules[std::move(fullName)] = std::make_shared<const MessageRules>(std::move(rules));
  // Layouts already worked out may carry the old rules; holders keep theirs alive.
  reg.layouts.clear();
}

// On "sap_rfc", s is raised to S and ap copied, the _ before r is dropped, and r becomes R with
// fc, giving "SapRfc". A leading _, or one after a dot, becomes X, so "_id" gives "XId". A dot
// before a lowercase letter is dropped; any other dot becomes _.
std::string GoCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
      // Skip over '.' in ".{lowercase}".
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      // Skip over '_' in "_{lowercase}".
    } else if (digit(c)) {
      // Digits are copied and end the lowercase run: in "a1b" the b after the digit is raised,
      // giving "A1B".
      b += c;
    } else {
      // Only a-z is raised; uppercase letters and other bytes are kept, and the lowercase run
      // after them is copied.
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

errors::Error WriteMessage(Writer& w, const pb::Message& m) {
  // The layout is shared, so it stays valid for the whole write even if RegisterRules clears the
  // cache meanwhile.
  auto layout = layoutOf(m.GetDescriptor());
  const pb::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (const Entry& e : layout->entries) {
    if (e.type == Entry::kExtra) continue;
    if (e.type == Entry::kOneof) {
      // A oneof key is written whether or not a member is set, and a set member's value is written
      // even when it is zero, since isZero is not consulted.
      w.Key(e.key);
      const pb::FieldDescriptor* member = r->GetOneofFieldDescriptor(m, e.oneof);
      if (member == nullptr) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Key(GoCamelCase(member->name()));
      if (auto err = writeValue(w, m, member, -1)) return err;
      w.EndObject();
      continue;
    }
    if (isZero(m, e.field)) continue;
    w.Key(e.key);
    if (auto err = writeField(w, m, e.field)) return err;
  }
  w.EndObject();
  return {};
}

errors::Result<std::string> Marshal(const pb::Message& m) {
  Writer w;
  // On failure the partial text is dropped and only the error is returned.
  if (auto err = WriteMessage(w, m)) return errors::Fail(err);
  return w.Take();
}

errors::Error ReadMessage(Reader& rd, Value v, pb::Message& m) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return rd.Mismatch(v, m.GetDescriptor()->full_name());
  auto layout = layoutOf(m.GetDescriptor());
  // Extra-key values are gathered over the whole object and handed over only at the end.
  ExtraKeys extras;
  for (auto [key, value] : v.Members()) {
    // Match looks for the key among the layout keys exactly and then regardless of letter case. An
    // unmatched key goes to Unknown, whose error, if any, ends the read.
    auto i = Reader::Match(layout->keys, key);
    if (!i) {
      if (auto err = rd.Unknown(key)) return err;
      continue;
    }
    const Entry& e = layout->entries[*i];
    if (e.type == Entry::kExtra) {
      extras.Set(e.key, value);
      continue;
    }
    // The scope puts the key on the reader's path for errors from nested reads, and ends before
    // the next member.
    Reader::Scope scope(rd, e.key);
    errors::Error err = e.type == Entry::kOneof ? readOneof(rd, value, m, e.oneof)
                                                : readField(rd, value, m, e.field);
    if (err) return err;
  }
  // afterRead runs only once every member was read without error, with the reader's path back at
  // the record.
  if (layout->rules && layout->rules->afterRead) return layout->rules->afterRead(m, extras, rd);
  return {};
}

errors::Error Unmarshal(std::string_view data, pb::Message& m, Options opts) {
  // Parse errors are returned before any field of m is touched.
  auto doc = Parse(data, opts);
  if (!doc) return doc.error();
  Reader rd(opts);
  return ReadMessage(rd, doc->Root(), m);
}

}  // namespace platform::json
