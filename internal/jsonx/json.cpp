/*
 * Writes JSON text from values and reads JSON into fields that the caller points at. For output,
 * String, Int, Double, Bool, Array and Object each return a finished fragment; callers nest these
 * fragments, and AppendString does the escaping. For input, Read first rewrites lone surrogate
 * escapes, then runs a boost::json basic_parser whose Handler keeps a stack of container roles. As
 * each value arrives, the Handler stores it in the field its key matched. Read returns an empty
 * string on success, otherwise one message: a syntax error, or else the first type mismatch.
 */
#include "internal/jsonx/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <optional>

namespace veltrane::jsonx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The slice is never empty here, because i < s.size(), which ValidUTF8Prefix needs.
    const size_t n = ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // These two sequences are written as the escapes shown, not copied raw.
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out.push_back('"');
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string Sanitize(std::string s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const size_t n = ValidUTF8Prefix(std::string_view(s).substr(i));
    if (n == 0) {
      // This inserts the three UTF-8 bytes of U+FFFD for the one invalid byte that i then skips.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The escapes \uD800 to \uDFFF that do not form a high-low pair are taken as U+FFFD. The parser
// refuses them, so they are rewritten as \ufffd before parsing. An escape is a backslash and the
// character after it wherever it stands; outside strings a backslash is a syntax error, which the
// rewrite keeps. Returns nothing when the text has no such escape.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  // The string is created only at the first replacement, so text without lone surrogates is parsed
  // in place with no copy.
  std::optional<std::string> out;
  size_t copied = 0;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    const int unit = EscapedUnit(text, i);
    if (unit < 0xd800 || unit > 0xdfff) {
      i = text.find('\\', i + 2);
      continue;
    }
    const int next = EscapedUnit(text, i + 6);
    // Only a high unit (D800–DBFF) directly followed by a low escape (DC00–DFFF) is a pair, and
    // both 12 characters are kept. A low unit alone, or a high unit followed by anything else, is
    // replaced.
    if (unit < 0xdc00 && next >= 0xdc00 && next <= 0xdfff) {
      i = text.find('\\', i + 12);
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied)).append("\\ufffd");
    copied = i + 6;
    i = text.find('\\', i + 6);
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// ASCII letters to lower case, and the two non-ASCII letters that fold onto ASCII ones (U+017F
// long s, U+212A Kelvin sign) to theirs; other bytes unchanged.
std::string Fold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Near the end of s, substr returns fewer bytes, so these comparisons just fail and the byte
    // is handled as ASCII.
    if (s.substr(i, 2) == "\xc5\xbf") {
      out.push_back('s');
      ++i;
    } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

std::string QuoteChar(unsigned char c) {
  // A quote is shown as '\'', printable ASCII as 'c', and anything else in hex: a newline gives
  // '\x0a'.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
  return out + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

const char* TargetType(const Field& f) {
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  if (std::holds_alternative<int64_t*>(f.target)) return "int64";
  if (std::holds_alternative<double*>(f.target)) return "float64";
  if (std::holds_alternative<bool*>(f.target)) return "bool";
  // Any other target, such as LooseString, is named "string".
  return "string";
}

// Receives the parser's events in document order and fills the records.
class Handler {
 public:
  // basic_parser reads its size limits from the handler, and the largest size_t means keys,
  // strings, arrays and objects have no length limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Array mode when `add` is set; otherwise one record with `fields`.
  Handler(std::string_view type_name, const Fields* fields, const std::function<Fields()>* add)
      : type_name_(type_name), fields_(fields), add_(add) {}

  const std::string& type_error() const { return type_error_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return Begin(Kind::kArray); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return End(); }
  bool on_object_begin(boost::json::error_code&) { return Begin(Kind::kObject); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return End(); }
  // Pieces of a string, key or number build up in text_ until the event that completes it.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    Scalar(Kind::kString);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    // Keys are matched only directly inside a record. Values under nested or skipped objects find
    // field_ null and are dropped.
    field_ = stack_.back() == Role::kRecord ? Match(text_) : nullptr;
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::json::error_code&) {
    return Number(s, v, false);
  }
  // Values beyond int64 and all doubles set beyond_int64, so an int64 field reports them, while a
  // double field reparses the text.
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return Number(s, 0, true);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    return Number(s, 0, true);
  }
  bool on_bool(bool v, boost::json::error_code&) {
    bool_ = v;
    Scalar(Kind::kBool);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    Scalar(Kind::kNull);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // kTopArray is the outer array in array mode, kRecord an object whose keys name fields, and
  // kSkip anything whose contents are ignored.
  enum class Role { kTopArray, kRecord, kSkip };

  // Where the value that starts now goes, and what it does there. Containers push their role.
  bool Begin(Kind kind) {
    stack_.push_back(Place(kind));
    return true;
  }
  bool End() {
    stack_.pop_back();
    field_ = nullptr;
    return true;
  }

  // Decides from the enclosing container. At the top in object mode, an object becomes the record,
  // null is ignored and anything else is a type error. In array mode, the top must be an array or
  // null, and each element that is an object or null starts a record through add_. Inside a
  // record, the value goes to the matched field.
  Role Place(Kind kind) {
    const bool top = stack_.empty();
    if (top || stack_.back() == Role::kTopArray) {
      const bool record_slot = !top || add_ == nullptr;
      if (top && add_ != nullptr) {  // the array of records itself
        // A top-level null in array mode is accepted and pushes nothing. A top-level string
        // instead gives "json: cannot unmarshal string into value of type []T".
        if (kind == Kind::kArray || kind == Kind::kNull) return Role::kTopArray;
        TypeError(kind, "value of type []" + std::string(type_name_), "");
        return Role::kSkip;
      }
      if (record_slot) {
        if (kind == Kind::kObject || (kind == Kind::kNull && add_ != nullptr)) {
          // add_ is called once per element, including a null element, whose record then gets no
          // values. current_ holds a copy of that element's fields for Match.
          current_ = add_ != nullptr ? (*add_)() : *fields_;
          return Role::kRecord;
        }
        if (kind != Kind::kNull) TypeError(kind, "value of type " + std::string(type_name_), "");
        return Role::kSkip;
      }
    }
    if (stack_.back() == Role::kRecord) {
      const Field* f = field_;
      field_ = nullptr;
      // A null leaves the target as it was, and a key that matched no field drops its value.
      if (f != nullptr && kind != Kind::kNull) {
        // A loose string accepts any kind: a string is stored sanitised, and anything else sets
        // not_string and empties the text without an error.
        if (LooseString* const* loose = std::get_if<LooseString*>(&f->target)) {
          (*loose)->not_string = kind != Kind::kString;
          (*loose)->text = kind == Kind::kString ? Sanitize(std::move(text_)) : std::string();
          return Role::kSkip;
        }
        // Numbers reach here only when their field takes neither int64 nor double. For example,
        // {"name":5} into a string field gives "json: cannot unmarshal number into field T.name of
        // type string".
        const bool fits =
            (kind == Kind::kString && std::holds_alternative<std::string*>(f->target)) ||
            (kind == Kind::kBool && std::holds_alternative<bool*>(f->target));
        // Only the first mismatch is kept, and parsing goes on, so later fields are still filled.
        if (!fits) {
          TypeError(kind,
                    "field " + std::string(type_name_) + "." + std::string(f->name) + " of type " +
                        TargetType(*f),
                    "");
        } else if (kind == Kind::kString) {
          *std::get<std::string*>(f->target) = Sanitize(std::move(text_));
        } else {
          *std::get<bool*>(f->target) = bool_;
        }
      }
    }
    return Role::kSkip;
  }

  void Scalar(Kind kind) {
    Place(kind);
    // Place may have moved from text_, so clearing it here puts it back into a known empty state.
    text_.clear();
  }

  bool Number(boost::json::string_view last, int64_t v, bool beyond_int64) {
    text_.append(last.data(), last.size());
    const bool record_value = !stack_.empty() && stack_.back() == Role::kRecord;
    const Field* f = record_value ? field_ : nullptr;
    if (f != nullptr && std::holds_alternative<int64_t*>(f->target)) {
      if (beyond_int64) {
        NumberError(f);
      } else {
        *std::get<int64_t*>(f->target) = v;
      }
      field_ = nullptr;
    } else if (f != nullptr && std::holds_alternative<double*>(f->target)) {
      double d = 0;
      const char* end = text_.data() + text_.size();
      auto [ptr, ec] = std::from_chars(text_.data(), end, d);
      // Magnitude tells an underflow from an overflow: "1e-400" reads as 0.0 and "-1e-400" as
      // -0.0, while "1e400" becomes HUGE_VAL and is reported below.
      if (ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is an error.
        d = (Magnitude() < 0) ? (text_[0] == '-' ? -0.0 : 0.0) : HUGE_VAL;
      }
      if (ptr != end && ec == std::errc()) d = HUGE_VAL;
      if (std::isfinite(d)) {
        *std::get<double*>(f->target) = d;
      } else {
        NumberError(f);
      }
      field_ = nullptr;
    } else {
      // For any other field, or no field, Place records a type mismatch or skips the number.
      Place(Kind::kNumber);
    }
    text_.clear();
    return true;
  }

  // The decimal exponent of the number's leading digit, roughly: below zero for numbers under 1.
  long Magnitude() const {
    // Worked example, "0.00123": int_digits is 1 (the dot is at 1), the first nonzero digit comes
    // at position 3, so 1 - 1 - 3 + 0 = -3, matching 1.23e-3. For "12.5e-2" the result is 2 - 1 -
    // 0 - 2 = -1.
    size_t i = text_[0] == '-' ? 1 : 0;
    long lead = 0;
    bool seen = false;
    long pos = 0;
    for (; i < text_.size() && text_[i] != 'e' && text_[i] != 'E'; ++i) {
      if (text_[i] == '.') continue;
      if (!seen && text_[i] != '0') {
        seen = true;
        lead = pos;
      }
      ++pos;
    }
    const size_t dot = text_.find('.');
    const size_t e = text_.find_first_of("eE");
    const long int_digits = static_cast<long>(
        (dot != std::string::npos ? dot : std::min(e, text_.size())) - (text_[0] == '-' ? 1 : 0));
    long exp = 0;
    if (e != std::string::npos) {
      const char* b = text_.data() + e + 1;
      // std::from_chars for integers does not accept a leading '+', so it is stepped over here.
      if (*b == '+') ++b;
      std::from_chars(b, text_.data() + text_.size(), exp);
    }
    return int_digits - 1 - lead + exp;
  }

  void NumberError(const Field* f) {
    TypeError(Kind::kNumber,
              "field " + std::string(type_name_) + "." + std::string(f->name) + " of type " +
                  TargetType(*f),
              text_);
  }

  // The number text is part of the message. For example, 1.5 into an int64 field gives "json:
  // cannot unmarshal number 1.5 into field T.n of type int64".
  void TypeError(Kind kind, const std::string& into, const std::string& number) {
    if (!type_error_.empty()) return;
    type_error_ = std::string("json: cannot unmarshal ") + KindName(kind) +
                  (number.empty() ? "" : " " + number) + " into " + into;
  }

  // An exact name wins first, in field order. Only then is Fold compared, so the key "NAME" finds
  // the field "name" when no field is named exactly "NAME".
  const Field* Match(const std::string& key) const {
    for (const Field& f : current_) {
      if (f.name == key) return &f;
    }
    const std::string folded = Fold(key);
    for (const Field& f : current_) {
      if (Fold(f.name) == folded) return &f;
    }
    return nullptr;
  }

  std::string_view type_name_;
  const Fields* fields_;
  const std::function<Fields()>* add_;
  Fields current_;                // fields of the record being read
  std::vector<Role> stack_;       // one entry per open array or object
  const Field* field_ = nullptr;  // field named by the last key, until its value arrives
  std::string text_;              // the string, key or number being assembled
  bool bool_ = false;
  std::string type_error_;  // the first type mismatch
};

std::string Read(std::string_view text, Handler handler_init, Extent extent) {
  // The text given to the parser is either the rewritten copy or the original.
  std::optional<std::string> fixed = ReplaceLoneSurrogates(text);
  const std::string_view in = fixed ? std::string_view(*fixed) : text;

  boost::json::parse_options opt;
  // Input nested more deeply than this gives "exceeded max depth".
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // invalid bytes reach the handler, which replaces them
  boost::json::basic_parser<Handler> parser(opt, std::move(handler_init));
  boost::json::error_code ec;
  // With more=false the input is complete. Parsing stops after the first whole value, and used is
  // either the error offset or the end of that value.
  const size_t used = parser.write_some(false, in.data(), in.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
    if (ec == boost::json::error::too_deep) return "exceeded max depth";
    // For example, "invalid character 'x' at offset 3". When the parse stopped at the end of the
    // input, there is no byte to show, and the error code's own message is used.
    std::string what = used < in.size() ? "invalid character " + QuoteChar(in[used]) : ec.message();
    if (ec == boost::json::error::exponent_overflow) what = "number out of range";
    return what + " at offset " + std::to_string(used);
  }
  // With kWhole, only spaces, tabs, CR and LF may follow the value.
  if (extent == Extent::kWhole) {
    for (size_t i = used; i < in.size(); ++i) {
      if (!IsSpace(in[i])) {
        return "invalid character " + QuoteChar(in[i]) + " after top-level value at offset " +
               std::to_string(i);
      }
    }
  }
  // A type mismatch is reported only when the text parsed without a syntax error.
  return parser.handler().type_error();
}

}  // namespace

// Returns the length of the well-formed sequence at the start of s, or 0. s must not be empty,
// because b(0) is read before any check.
size_t ValidUTF8Prefix(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // The bounds on the second byte rule out overlong forms, surrogates and values above U+10FFFF.
  // E0 needs A0–BF, ED needs 80–9F, F0 needs 90–BF and F4 needs 80–8F. C0, C1, F5 and above, and
  // lone continuation bytes all give 0.
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s gives 0, so callers replace only its lead byte.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

std::string String(std::string_view s) {
  std::string out;
  // The extra two bytes are for the quotes; escapes can still make the string grow beyond this.
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

std::string Int(int64_t v) { return std::to_string(v); }

std::string Double(double v) {
  const double a = std::fabs(v);
  // Zero and magnitudes from 1e-6 up to below 1e21 are written in plain form, and the rest in
  // scientific form. For example, 0.5 gives "0.5" and 1e21 gives "1e+21".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, end);
  // The exponent is written without leading zeros: "1e-07" becomes "1e-7".
  if (exponent) {
    const size_t e = out.find('e');
    // The loop starts after the 'e' and its sign and keeps at least one digit, so "1e-07" becomes
    // "1e-7".
    size_t digits = e + 2;
    while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  }
  return out;
}

std::string Bool(bool v) { return v ? "true" : "false"; }

std::string Array(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += elements[i];
  }
  out.push_back(']');
  return out;
}

Object& Object::Add(std::string_view key, std::string value) {
  // The value is stored exactly as given, so it must already be JSON text; only keys are escaped,
  // when Text runs.
  members_.emplace_back(std::string(key), std::move(value));
  return *this;
}

std::string Object::Text() const {
  std::vector<const std::pair<std::string, std::string>*> order;
  for (const auto& m : members_) order.push_back(&m);
  // A stable sort keeps duplicate keys in the order they were added. Keys are compared byte by
  // byte, and duplicates are never merged.
  if (sorted_) {
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  std::string out = "{";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(out, order[i]->first);
    out.push_back(':');
    out += order[i]->second;
  }
  out.push_back('}');
  return out;
}

std::string ReadObject(std::string_view text, std::string_view type_name, const Fields& fields,
                       Extent extent) {
  return Read(text, Handler(type_name, &fields, nullptr), extent);
}

std::string ReadArray(std::string_view text, std::string_view type_name,
                      const std::function<Fields()>& add) {
  // An array is always read as the whole text, with nothing allowed after it but spaces.
  return Read(text, Handler(type_name, nullptr, &add), Extent::kWhole);
}

}  // namespace veltrane::jsonx
