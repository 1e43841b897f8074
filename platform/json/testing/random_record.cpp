/*
 * Fills protobuf messages with random content through reflection, and adjusts messages so a JSON
 * round trip can be compared with the original. FillRandom walks the descriptor's fields, leaves
 * some unset, and hands each chosen field to setRandom, which picks a generator by C++ type and
 * calls back into FillRandom one level shallower for nested messages; map entries are messages
 * filled the same way. The generators favour type limits, small numbers, arbitrary finite bit
 * patterns, texts needing escapes and arbitrary bytes. PrepareOneofs and ClearNegativeZeros each
 * walk a message recursively on their own.
 */
#include "platform/json/testing/random_record.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace platform::json::testing {

namespace pb = google::protobuf;

namespace {

template <typename T>
T randomInt(std::mt19937_64& rng) {
  using L = std::numeric_limits<T>;
  // One draw in five each gives the minimum, the maximum and a number from 0 to 99; the other two
  // in five truncate a raw 64-bit draw to T, so sign and size vary freely.
  switch (rng() % 5) {
    case 0:
      return L::min();
    case 1:
      return L::max();
    case 2:
      return static_cast<T>(rng() % 100);
    default:
      return static_cast<T>(rng());
  }
}

template <typename T>
T randomReal(std::mt19937_64& rng) {
  using L = std::numeric_limits<T>;
  // The largest value, the negated smallest normal value, the smallest subnormal, a tenth of a
  // number below 1000 (0 to 99.9), or in three draws of seven an arbitrary finite bit pattern,
  // which can also be negative or -0.0.
  switch (rng() % 7) {
    case 0:
      return L::max();
    case 1:
      return -L::min();
    case 2:
      return L::denorm_min();
    case 3:
      return static_cast<T>(rng() % 1000) / T(10);
    default: {
      // Any finite bit pattern.
      for (;;) {
        T v;
        if constexpr (sizeof(T) == 4) {
          uint32_t bits = static_cast<uint32_t>(rng());
          std::memcpy(&v, &bits, 4);
        } else {
          uint64_t bits = rng();
          std::memcpy(&v, &bits, 8);
        }
        // Patterns whose exponent bits are all ones are NaN or infinite and are drawn again; that
        // is 1 in 256 for float and 1 in 2048 for double, so the loop ends quickly.
        if (std::isfinite(v)) return v;
      }
    }
  }
}

std::string randomText(std::mt19937_64& rng) {
  // Zero to seven pieces joined; the NUL piece is built with an explicit length because a "\0"
  // literal alone would give an empty string.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "0",
                                                  " ",
                                                  "<",
                                                  ">",
                                                  "&",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\t",
                                                  std::string("\0", 1),
                                                  "\x1f",
                                                  "\x7f",
                                                  "\u00e9",
                                                  "\u2028",
                                                  "\u2029",
                                                  "\u20ac",
                                                  "\U0001F600",
                                                  "#id#",
                                                  "null"};
  std::string s;
  size_t n = rng() % 8;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

std::string randomBytes(std::mt19937_64& rng) {
  // Zero to eight bytes of any value, so invalid UTF-8 is common.
  std::string s(rng() % 9, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void setRandom(pb::Message& m, const pb::FieldDescriptor* f, std::mt19937_64& rng, int depth,
               bool add) {
  // add chooses between appending to a repeated field and setting a singular one; depth is the
  // nesting still allowed below a message field.
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      auto v = randomInt<int32_t>(rng);
      add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      auto v = randomInt<int64_t>(rng);
      add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      auto v = randomInt<uint32_t>(rng);
      add ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      auto v = randomInt<uint64_t>(rng);
      add ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = randomReal<float>(rng);
      add ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = randomReal<double>(rng);
      add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool v = rng() % 2;
      add ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // Named values mostly, unnamed numbers sometimes.
      const pb::EnumDescriptor* e = f->enum_type();
      // One time in four an arbitrary int32, which may match no named value; otherwise a named
      // value chosen uniformly.
      int v = rng() % 4 == 0 ? randomInt<int32_t>(rng)
                             : e->value(static_cast<int>(rng() % e->value_count()))->number();
      add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string v =
          f->type() == pb::FieldDescriptor::TYPE_BYTES ? randomBytes(rng) : randomText(rng);
      add ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // AddMessage appends a new element; MutableMessage creates the field if unset. Either is
      // then filled one level shallower.
      pb::Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      if (depth > 0) FillRandom(*sub, rng, depth - 1);
      break;
    }
  }
}

}  // namespace

void FillRandom(pb::Message& m, std::mt19937_64& rng, int maxDepth) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // About one field in three stays unset. Setting several members of one oneof keeps only the
    // last, as protobuf clears the others.
    if (rng() % 3 == 0) continue;  // leave some fields at zero
    // Message fields stop the nesting at depth 0; maps pass, since their entries' keys are scalars
    // and message values are skipped one level further down.
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map() && maxDepth <= 0) {
      continue;
    }
    if (!f->is_repeated()) {
      setRandom(m, f, rng, maxDepth, false);
      continue;
    }
    size_t n = rng() % 4;
    for (size_t k = 0; k < n; ++k) {
      if (f->is_map()) {
        // Map entries: a random key and value each (a repeated key keeps one entry).
        pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
        FillRandom(*entry, rng, maxDepth - 1);
      } else {
        setRandom(m, f, rng, maxDepth, true);
      }
    }
  }
}

void PrepareOneofs(const pb::Message& from, pb::Message& to) {
  const pb::Descriptor* d = from.GetDescriptor();
  const pb::Reflection* rf = from.GetReflection();
  const pb::Reflection* rt = to.GetReflection();
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    // Synthetic oneofs only wrap a single optional field and need nothing here.
    if (d->oneof_decl(i)->is_synthetic()) continue;
    const pb::FieldDescriptor* f = rf->GetOneofFieldDescriptor(from, d->oneof_decl(i));
    if (f == nullptr) continue;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // Creating the member in to selects it in its oneof; the value itself is the type's zero.
        rt->MutableMessage(&to, f);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        rt->SetString(&to, f, std::string());
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        rt->SetInt32(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        rt->SetInt64(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        rt->SetUInt32(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        rt->SetUInt64(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        rt->SetFloat(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        rt->SetDouble(&to, f, 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        rt->SetBool(&to, f, false);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        rt->SetEnumValue(&to, f, 0);
        break;
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Only singular message fields set in from are followed, creating them in to as well; list and
    // map elements are not visited.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
    if (!rf->HasField(from, f)) continue;
    PrepareOneofs(rf->GetMessage(from, f), *rt->MutableMessage(&to, f));
  }
}

void ClearNegativeZeros(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields reports only fields that are present, so unset ones are never touched.
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_map()) {
      // Map values are always written, -0 included; only records inside them need a look.
      const pb::FieldDescriptor* vf = f->message_type()->map_value();
      if (vf->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        pb::Message* entry = r->MutableRepeatedMessage(&m, f, i);
        ClearNegativeZeros(*entry->GetReflection()->MutableMessage(entry, vf));
      }
      continue;
    }
    if (f->is_repeated()) {
      // List elements are written as they are.
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        ClearNegativeZeros(*r->MutableRepeatedMessage(&m, f, i));
      }
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        // -0.0 compares equal to 0, so any zero is rewritten as +0.0.
        if (r->GetFloat(m, f) == 0) r->SetFloat(&m, f, 0.0f);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        if (r->GetDouble(m, f) == 0) r->SetDouble(&m, f, 0.0);
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        ClearNegativeZeros(*r->MutableMessage(&m, f));
        break;
      default:
        break;
    }
  }
}

}  // namespace platform::json::testing
