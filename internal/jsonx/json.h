// The engine's JSON: one writer for every JSON text the engine produces (node objects and control
// answers) and one reader for the texts it takes in (the node file and request bodies). The
// writing rules live here and nowhere else:
//   - no white space between tokens and no line break at the end;
//   - a record's members in field order, a map's members in ascending byte order of their keys;
//   - integers in decimal; doubles as the shortest text that reads back to the same value, in
//     plain notation from 1e-6 up to below 1e21 and in exponent notation outside it (1e-7, 1e+21);
//   - strings escaped: \" \\ \b \f \n \r \t, other control characters as \u00XX, <, > and & as
//     \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not
//     part of valid UTF-8 as \ufffd.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::jsonx {

// ---- Writing. Each function returns the JSON text of one value. ----

std::string String(std::string_view s);
std::string Int(int64_t v);
std::string Double(double v);
std::string Bool(bool v);
inline constexpr std::string_view kNull = "null";
// "[e1,e2,...]" from the elements' JSON texts; no elements give "[]".
std::string Array(const std::vector<std::string>& elements);

// A JSON object built member by member. A record keeps its members in the order they were added
// (field order); a map writes them in ascending byte order of their keys.
class Object {
 public:
  static Object Record() { return Object(false); }
  static Object Map() { return Object(true); }

  // Adds a member; `value` is the JSON text of its value (from the functions above).
  Object& Add(std::string_view key, std::string value);
  std::string Text() const;

 private:
  explicit Object(bool sorted) : sorted_(sorted) {}
  bool sorted_;
  std::vector<std::pair<std::string, std::string>> members_;
};

// ---- Reading. ----
//
// Objects are read into records. A key matches a field when it equals the field's name, or,
// failing that, when it equals it ignoring letter case. Keys are applied in document order, so a
// key given twice takes its last value; keys that match no field are skipped; a `null` value
// leaves the field as it is. Types are strict: text fields take strings (invalid UTF-8 becomes
// U+FFFD, byte by byte; an escaped lone surrogate becomes U+FFFD too), integer fields take numbers
// without fraction or exponent within 64 signed bits, double fields take any number within the
// range of a double, boolean fields take true and false; a loose text field (LooseString) takes a
// value of any type without failing the read. Only standard JSON is accepted: no byte-order mark,
// comments or trailing commas; nesting up to 10000 levels.

// A text field whose wrong type is the record's problem, not the whole text's: a string is kept
// as a text field keeps it; any other value but null (a number, a boolean, an array, an object)
// empties `text` and sets `not_string`. A later key for the same field replaces both.
struct LooseString {
  std::string text;
  bool not_string = false;
};

// One field of a record: the name the JSON key must match and where the value goes.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, double*, bool*, LooseString*> target;
};
using Fields = std::vector<Field>;

// Which part of the text is read.
enum class Extent {
  kWhole,       // one value, with nothing but white space after it
  kFirstValue,  // the first value; whatever follows it is ignored
};

// Reads one object into `fields` (`type_name` names the record in error texts). A top-level null
// reads as nothing and succeeds. Returns the error text, empty on success; on error the fields may
// hold part of the input and should be discarded.
std::string ReadObject(std::string_view text, std::string_view type_name, const Fields& fields,
                       Extent extent);

// Reads the whole text as an array of objects. For each element `add` is called once, in order,
// and returns the fields of a fresh record; the fields of the previous element are not touched
// after that. A null element gives a record left as `add` made it; a top-level null gives no
// elements. Returns the error text, empty on success.
std::string ReadArray(std::string_view text, std::string_view type_name,
                      const std::function<Fields()>& add);

// ---- Helpers shared with the writer's users. ----

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when the first byte does
// not begin one (invalid, truncated, overlong, surrogate or beyond U+10FFFF). `s` is not empty.
size_t ValidUTF8Prefix(std::string_view s);

}  // namespace veltrane::jsonx
