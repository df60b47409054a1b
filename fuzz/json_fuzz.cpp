// The JSON writer, round trip: an object built from the input is written, the text is checked
// against the writing rules, then read back by a standard parser and by the engine's own reader,
// and every value must come back as written (strings with invalid UTF-8 repaired).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <set>

#include "fuzz/check.h"
#include "internal/jsonx/json.h"

namespace veltrane::fuzz {
namespace {

enum class Kind { kString, kInt, kDouble, kBool, kNull, kStrings };

struct Member {
  std::string key;
  Kind kind = Kind::kNull;
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
};

std::string ValueText(const Member& m) {
  switch (m.kind) {
    case Kind::kString:
      return jsonx::String(m.s);
    case Kind::kInt:
      return jsonx::Int(m.i);
    case Kind::kDouble:
      return jsonx::Double(m.d);
    case Kind::kBool:
      return jsonx::Bool(m.b);
    case Kind::kNull:
      return std::string(jsonx::kNull);
    case Kind::kStrings: {
      std::vector<std::string> items;
      for (const std::string& s : m.list) items.push_back(jsonx::String(s));
      return jsonx::Array(items);
    }
  }
  return {};
}

// No white space between tokens; no raw control character, <, >, &, U+2028 or U+2029 anywhere.
void CheckWritingRules(std::string_view text) {
  bool in_string = false;
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[k]);
    Require(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw control or HTML byte", text);
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else {
      Require(c != ' ' && c != '\t' && c != '\n' && c != '\r', "white space between tokens", text);
    }
  }
  Require(text.find("\xe2\x80\xa8") == std::string_view::npos &&
              text.find("\xe2\x80\xa9") == std::string_view::npos,
          "raw U+2028 or U+2029", text);
}

// A key as the reader compares keys that match no field exactly: ASCII letters lowered, and the
// long s and Kelvin sign taken as the letters they fold onto.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t k = 0; k < key.size(); ++k) {
    if (key.substr(k, 2) == "\xc5\xbf") {
      out += 's';
      k += 1;
    } else if (key.substr(k, 3) == "\xe2\x84\xaa") {
      out += 'k';
      k += 2;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[k])));
    }
  }
  return out;
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  FuzzedDataProvider in(data.data(), data.size());
  const bool sorted = in.ConsumeBool();

  // Members with distinct keys, as the reader sees them (repaired, then folded): an array member
  // has no field, so its key must not fall back onto another member's field.
  std::vector<Member> members;
  std::set<std::string> keys;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t n = 0; n < count && in.remaining_bytes() > 0; ++n) {
    Member m;
    m.key = in.ConsumeRandomLengthString(32);
    if (!keys.insert(FoldKey(RepairUTF8(m.key))).second) continue;
    m.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 5));
    switch (m.kind) {
      case Kind::kString:
        m.s = in.ConsumeRandomLengthString(64);
        break;
      case Kind::kInt:
        m.i = in.ConsumeIntegral<int64_t>();
        break;
      case Kind::kDouble:
        // Any bit pattern; JSON has no text for infinities and NaN, so those become zero.
        m.d = std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
        if (!std::isfinite(m.d)) m.d = 0;
        break;
      case Kind::kBool:
        m.b = in.ConsumeBool();
        break;
      case Kind::kNull:
        break;
      case Kind::kStrings:
        for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 4); k > 0; --k) {
          m.list.push_back(in.ConsumeRandomLengthString(16));
        }
        break;
    }
    members.push_back(std::move(m));
  }

  jsonx::Object object = sorted ? jsonx::Object::Map() : jsonx::Object::Record();
  for (const Member& m : members) object.Add(m.key, ValueText(m));
  const std::string text = object.Text();
  CheckWritingRules(text);

  // A standard parser takes it, strict about UTF-8; keys come in the writer's order.
  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  Require(!ec && parsed.is_object(), "standard parser refuses the text", text);
  const boost::json::object& obj = parsed.as_object();
  Require(obj.size() == members.size(), "member count", text);
  std::vector<const Member*> order;
  for (const Member& m : members) order.push_back(&m);
  if (sorted) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  size_t at = 0;
  for (const auto& kv : obj) {
    const Member& m = *order[at++];
    Require(std::string_view(kv.key()) == RepairUTF8(m.key), "key text or order", text);
    const boost::json::value& v = kv.value();
    switch (m.kind) {
      case Kind::kString:
        Require(v.is_string() && std::string_view(v.as_string()) == RepairUTF8(m.s), "string",
                text);
        break;
      case Kind::kInt:
        Require(v.is_int64() && v.as_int64() == m.i, "integer", text);
        break;
      case Kind::kDouble:
        Require(v.is_number(), "double is not a number", text);
        break;
      case Kind::kBool:
        Require(v.is_bool() && v.as_bool() == m.b, "bool", text);
        break;
      case Kind::kNull:
        Require(v.is_null(), "null", text);
        break;
      case Kind::kStrings: {
        Require(v.is_array() && v.as_array().size() == m.list.size(), "array", text);
        for (size_t k = 0; k < m.list.size(); ++k) {
          const auto& e = v.as_array()[k];
          Require(e.is_string() && std::string_view(e.as_string()) == RepairUTF8(m.list[k]),
                  "array element", text);
        }
        break;
      }
    }
  }

  // The engine's reader gives back every scalar exactly; doubles are compared bit for bit, which
  // the standard parser (not correctly rounded) cannot be trusted with. A null leaves its field
  // untouched; arrays have no field and are skipped.
  std::list<std::string> strings;
  std::list<int64_t> ints;
  std::list<double> doubles;
  std::list<bool> bools;
  std::vector<std::string> names;
  for (const Member& m : members) names.push_back(RepairUTF8(m.key));
  jsonx::Fields fields;
  for (size_t k = 0; k < members.size(); ++k) {
    const Member& m = members[k];
    switch (m.kind) {
      case Kind::kString:
      case Kind::kNull:
        fields.push_back({names[k], &strings.emplace_back("untouched")});
        break;
      case Kind::kInt:
        fields.push_back({names[k], &ints.emplace_back(0)});
        break;
      case Kind::kDouble:
        fields.push_back({names[k], &doubles.emplace_back(0)});
        break;
      case Kind::kBool:
        fields.push_back({names[k], &bools.emplace_back(!m.b)});
        break;
      case Kind::kStrings:
        break;
    }
  }
  const std::string error = jsonx::ReadObject(text, "Fuzz", fields, jsonx::Extent::kWhole);
  Require(error.empty(), "engine reader refuses the text", error);
  auto s = strings.begin();
  auto i = ints.begin();
  auto d = doubles.begin();
  auto b = bools.begin();
  for (const Member& m : members) {
    switch (m.kind) {
      case Kind::kString:
        Require(*s++ == RepairUTF8(m.s), "engine reader: string", text);
        break;
      case Kind::kNull:
        Require(*s++ == "untouched", "engine reader: null changed a field", text);
        break;
      case Kind::kInt:
        Require(*i++ == m.i, "engine reader: integer", text);
        break;
      case Kind::kDouble: {
        const double got = *d++;
        Require(std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(m.d),
                "engine reader: double not bit-identical", jsonx::Double(m.d));
        break;
      }
      case Kind::kBool:
        Require(*b++ == m.b, "engine reader: bool", text);
        break;
      case Kind::kStrings:
        break;
    }
  }
  return 0;
}

}  // namespace veltrane::fuzz
