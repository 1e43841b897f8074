/*
 * Renders any protobuf record as one line of debug text by walking it through reflection.
 * DebugText starts a Printer at depth 0. PrintMessage writes the set fields in braces, sends map
 * fields to PrintMap and single values to PrintValue, and PrintValue calls PrintMessage again for
 * nested records, so depth grows until the limit cuts the output off. Strings and bytes go through
 * AppendQuoted, which Quote also uses.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Quorix/model/records.h"
#include "platform/text/escape.h"

namespace records {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Escapes what would break a log line or fake one: quotes, backslashes, control characters,
// line and paragraph separators; utf8 == false treats every byte above 0x7E as binary.
void AppendQuoted(std::string& out, std::string_view text, bool utf8) {
  platform::text::AppendQuoted(out, text, {.namedControls = false, .binary = !utf8});
}

// Holds only a reference to the caller's string, which must outlive it; every call appends to it
// and nothing is erased.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Output looks like {a:1 b:[2 3] m:map[k:v]}: name, colon and value for each set field, with
  // single spaces between fields and between elements; a record with nothing set prints {}.
  void PrintMessage(const Message& m, int depth) {
    // Records at or past the depth limit collapse to {...}, so deeply nested records stay short.
    if (depth >= kDebugTextDepth) {
      out_ += "{...}";
      return;
    }
    const auto* desc = m.GetDescriptor();
    // Timestamp fields 1 and 2 are seconds and nanos; a value that AsTime rejects falls through
    // and prints as plain fields.
    if (desc->well_known_type() == google::protobuf::Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
      const auto* refl = m.GetReflection();
      Timestamp ts;
      ts.set_seconds(refl->GetInt64(m, desc->FindFieldByNumber(1)));
      ts.set_nanos(refl->GetInt32(m, desc->FindFieldByNumber(2)));
      if (auto t = AsTime(ts)) {
        out_ += t->Text();
        return;
      }
    }
    std::vector<const FieldDescriptor*> fields;
    m.GetReflection()->ListFields(m, &fields);  // set fields, by number
    out_ += '{';
    bool first = true;
    for (const auto* f : fields) {
      if (!first) out_ += ' ';
      first = false;
      out_ += f->name();
      out_ += ':';
      // Map fields are repeated fields too, so they must be tested before is_repeated.
      if (f->is_map()) {
        PrintMap(m, f, depth);
      } else if (f->is_repeated()) {
        out_ += '[';
        int n = m.GetReflection()->FieldSize(m, f);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out_ += ' ';
          PrintValue(m, f, i, depth);
        }
        out_ += ']';
      } else {
        PrintValue(m, f, -1, depth);
      }
    }
    out_ += '}';
  }

 private:
  // Map entries come in no defined order; they are shown sorted by key (strings in byte order,
  // numbers by value) so that equal maps print alike.
  void PrintMap(const Message& m, const FieldDescriptor* f, int depth) {
    const auto* refl = m.GetReflection();
    const auto* key = f->message_type()->map_key();
    const auto* value = f->message_type()->map_value();
    std::vector<const Message*> entries;
    // Pointers are sorted, not the entries themselves; they stay valid because m is not changed
    // while printing.
    for (int i = 0, n = refl->FieldSize(m, f); i < n; ++i) {
      entries.push_back(&refl->GetRepeatedMessage(m, f, i));
    }
    // stable_sort keeps entries with equal keys in stored order, and does the same for every key
    // of a type the comparator does not handle.
    std::stable_sort(entries.begin(), entries.end(), [key](const Message* a, const Message* b) {
      const Reflection* r = a->GetReflection();
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          return r->GetString(*a, key) < r->GetString(*b, key);
        case FieldDescriptor::CPPTYPE_INT32:
          return r->GetInt32(*a, key) < r->GetInt32(*b, key);
        case FieldDescriptor::CPPTYPE_INT64:
          return r->GetInt64(*a, key) < r->GetInt64(*b, key);
        case FieldDescriptor::CPPTYPE_UINT32:
          return r->GetUInt32(*a, key) < r->GetUInt32(*b, key);
        case FieldDescriptor::CPPTYPE_UINT64:
          return r->GetUInt64(*a, key) < r->GetUInt64(*b, key);
        case FieldDescriptor::CPPTYPE_BOOL:
          return r->GetBool(*a, key) < r->GetBool(*b, key);
        default:
          return false;
      }
    });
    out_ += "map[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ' ';
      // Key and value are fields of the entry record and print at depth + 1, so a record value
      // reaches PrintMessage at depth + 2.
      PrintValue(*entries[i], key, -1, depth + 1);
      out_ += ':';
      PrintValue(*entries[i], value, -1, depth + 1);
    }
    out_ += ']';
  }

  // One value of field f (element i of a repeated field, or the singular value for i < 0).
  void PrintValue(const Message& m, const FieldDescriptor* f, int i, int depth) {
    const Reflection* r = m.GetReflection();
    const bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // fmt's {} writes the shortest text that reads back to the same value.
        out_ += fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out_ += fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Numbers with no named value print as their digits.
        out_ += EnumName(*f->enum_type(),
                         rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // scratch must outlive s, because the reference getters may hand back a reference into it.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        // Bytes fields share CPPTYPE_STRING, so the declared type decides: only TYPE_STRING is
        // quoted as UTF-8.
        AppendQuoted(out_, s, f->type() == FieldDescriptor::TYPE_STRING);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        PrintMessage(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), depth + 1);
        break;
    }
  }

  std::string& out_;
};

}  // namespace

// Quotes text as UTF-8, just as string fields print.
std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text, true);
  return out;
}

std::string DebugText(const Message& record) {
  std::string out;
  Printer(out).PrintMessage(record, 0);
  return out;
}

}  // namespace records
