/*
 * Pins the exact text the JSON writer produces and the rules the reader applies, case by case, so
 * a change to either shows up here as a changed string. The write tests compare whole output texts
 * for strings, numbers, objects and arrays. The read tests go through a small record type, Rec,
 * whose fields() hands the reader pointers into its own members; each read starts from a fresh
 * Rec, so values cannot carry over between cases. Error texts are compared in full only where
 * their wording is part of the contract; elsewhere a test only checks that some error came back.
 */
#include "internal/jsonx/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::jsonx {
namespace {

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  };
  // The NUL case needs its explicit length of 4, or the literal would end at the first byte; its
  // expected text shows that 0x7f passes through unescaped, since only bytes below 0x20 count as
  // control characters here.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"é→↔😀\xef\xbf\xbd", "\"é→↔😀\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 is one \ufffd: stray continuation, truncated sequence,
      // overlong form, encoded surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  // Streaming c.want into the failure message names the case that failed, because a table loop
  // gives every failure the same line.
  for (const auto& c : kCases) EXPECT_EQ(String(c.in), c.want) << c.want;
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases sit on both sides of each notation switch: 1e-6 is still plain but 9.99e-7 is not,
  // and 1e20 is plain but 1e21 is not; denorm_min must come out as the short "5e-324", not as a
  // long exact decimal expansion.
  const Case kCases[] = {
      {0, "0"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {-1.25e-300, "-1.25e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Double(c.in), c.want) << c.want;
  EXPECT_EQ(Int(0), "0");
  EXPECT_EQ(Int(-42), "-42");
  // The one int64 whose magnitude has no positive int64 counterpart.
  EXPECT_EQ(Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Bool(true), "true");
  EXPECT_EQ(Bool(false), "false");
}

TEST(JsonWrite, ObjectsAndArrays) {
  // A map sorts its keys by bytes, a record keeps field order.
  auto map = Object::Map()
                 .Add("success", Bool(true))
                 .Add("nodes", Array({}))
                 .Add("Z", Int(1))
                 .Add("a<", String("v"));
  // Byte order puts uppercase "Z" (0x5A) before every lowercase key, and the key "a<" comes out
  // escaped, which shows that keys are written with the same escaping as string values.
  EXPECT_EQ(map.Text(), R"({"Z":1,"a\u003c":"v","nodes":[],"success":true})");
  // kNull is a string_view, but it views a literal, so data() is NUL-terminated and converts to
  // std::string correctly.
  auto record = Object::Record().Add("b", Int(1)).Add("a", kNull.data());
  EXPECT_EQ(record.Text(), R"({"b":1,"a":null})");
  EXPECT_EQ(Array({"1", "\"x\"", "{}"}), R"([1,"x",{}])");
  EXPECT_EQ(Object::Map().Text(), "{}");
  // Keys compare as unsigned bytes: non-ASCII after ASCII.
  EXPECT_EQ(Object::Map().Add("é", Int(1)).Add("z", Int(2)).Text(), "{\"z\":2,\"é\":1}");
}

// fields() returns pointers into this object, so it must be called again on any copy; a Fields
// vector built for one Rec keeps writing into that Rec.
struct Rec {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  Fields fields() { return {{"Name", &name}, {"Count", &count}, {"Ratio", &ratio}, {"On", &on}}; }
};

// Defaults to Extent::kWhole, so any text after the object is an error unless a test asks for
// kFirstValue.
std::string ReadRec(std::string_view text, Rec& r, Extent extent = Extent::kWhole) {
  return ReadObject(text, "Rec", r.fields(), extent);
}

TEST(JsonRead, ObjectFields) {
  Rec r;
  // The unknown "Extra" member is skipped along with everything nested inside it, and white space
  // is allowed around the top-level value.
  ASSERT_EQ(ReadRec(R"( {"Name":"n","Count":-7,"Ratio":0.25,"On":true,"Extra":{"x":[1,"y"]}} )", r),
            "");
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -7);
  EXPECT_EQ(r.ratio, 0.25);
  EXPECT_TRUE(r.on);

  // Letter case is ignored when no key matches exactly; the last occurrence of a field wins, in
  // document order, whichever spelling it has; null leaves the field alone.
  Rec c;
  // Worked through in document order: "NAME" sets name to a, then "name" sets it to b; "COUNT"
  // sets 1 and the null that follows leaves it at 1; "ratio":1E2 fills the double field with 100,
  // since exponents are allowed there.
  ASSERT_EQ(ReadRec(R"({"NAME":"a","name":"b","COUNT":1,"Count":null,"ratio":1E2,"oN":false})", c),
            "");
  EXPECT_EQ(c.name, "b");
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.ratio, 100);
  EXPECT_FALSE(c.on);

  // The long s and the Kelvin sign fold onto s and k; other letters do not.
  Rec f;
  // "NAMÉ" does not fold onto "Name", so it is skipped and name keeps x; "Ratio":1 shows that an
  // integer literal fills a double field.
  ASSERT_EQ(ReadRec("{\"Name\":\"x\",\"NAMÉ\":\"y\",\"Ratio\":1}", f), "");
  EXPECT_EQ(f.name, "x");
  struct K {
    std::string kids, loss;
  } k;
  ASSERT_EQ(ReadObject("{\"\xe2\x84\xaaids\":\"a\",\"Lo\xc5\xbfs\":\"b\"}", "K",
                       {{"Kids", &k.kids}, {"Loss", &k.loss}}, Extent::kWhole),
            "");
  EXPECT_EQ(k.kids, "a");
  EXPECT_EQ(k.loss, "b");

  Rec n;
  // Both null and {} succeed without touching any field, so name stays empty.
  EXPECT_EQ(ReadRec("null", n), "");
  EXPECT_EQ(ReadRec(" {} ", n), "");
  EXPECT_EQ(n.name, "");
}

TEST(JsonRead, StringsDecoded) {
  struct Case {
    std::string json, want;
  };
  const Case kCases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u2192\ud83d\ude00")", "é→😀"},
      {R"("\u0000")", std::string(1, '\0')},
      // Invalid UTF-8 becomes U+FFFD byte by byte; valid text passes unchanged.
      {"\"a\xff\xc0\x80z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"é😀\"", "é😀"},
      // Escaped surrogates that do not pair up are U+FFFD each.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : kCases) {
    Rec r;
    // Each raw JSON string is wrapped as the value of "Name", so it is decoded by the text-field
    // rules.
    ASSERT_EQ(ReadRec("{\"Name\":" + c.json + "}", r), "") << c.json;
    EXPECT_EQ(r.name, c.want) << c.json;
  }
}

TEST(JsonRead, NumbersStrict) {
  struct Case {
    std::string json;
    bool ok;
    int64_t count;
  };
  // Integer fields accept the exact int64 range and also "-0", but reject any fraction or exponent
  // even when the value is whole ("443.0", "1e2"), and reject strings, booleans, arrays and
  // objects.
  const Case kCases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"443.0", false, 0},
      {"1e2", false, 0},
      {"\"443\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : kCases) {
    Rec r;
    std::string err = ReadRec("{\"Count\":" + c.json + "}", r);
    EXPECT_EQ(err.empty(), c.ok) << c.json << ": " << err;
    if (c.ok) {
      EXPECT_EQ(r.count, c.count) << c.json;
    }
  }

  struct DCase {
    std::string json;
    bool ok;
    double ratio;
  };
  // 2^64 is too large for Count but fine as a double; 1e-400 underflows to 0 and is accepted,
  // while 1e400 and -1e309 overflow and fail the read.
  const DCase kDoubles[] = {
      {"1", true, 1},
      {"0.1", true, 0.1},
      {"1e-7", true, 1e-7},
      {"18446744073709551616", true, 18446744073709551616.0},
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},
      {"1e-400", true, 0},
      {"1e400", false, 0},
      {"-1e309", false, 0},
      {"\"0.5\"", false, 0},
  };
  for (const auto& c : kDoubles) {
    Rec r;
    std::string err = ReadRec("{\"Ratio\":" + c.json + "}", r);
    EXPECT_EQ(err.empty(), c.ok) << c.json << ": " << err;
    if (c.ok) {
      EXPECT_EQ(r.ratio, c.ratio) << c.json;
    }
  }
  Rec neg;
  ASSERT_EQ(ReadRec(R"({"Ratio":-0})", neg), "");
  // The sign of negative zero survives the read.
  EXPECT_TRUE(std::signbit(neg.ratio));

  // A boolean field rejects both 1 and "true"; null succeeds and leaves on at the true it was set
  // to beforehand.
  for (const char* b : {"1", "\"true\"", "null"}) {
    Rec r;
    r.on = true;
    std::string err = ReadRec(std::string("{\"On\":") + b + "}", r);
    EXPECT_EQ(err.empty(), std::string(b) == "null") << b;
  }
}

// A loose text field keeps a string and records any other type instead of failing the read; the
// strict fields beside it stay strict.
TEST(JsonRead, LooseStringTakesAnyType) {
  struct Case {
    std::string json;
    std::string text;
    bool not_string;
  };
  // The 1e400 row differs from the Ratio field above: in a loose field an out-of-range number is
  // only marked as not a string, and the read does not fail.
  const Case kCases[] = {
      {R"("s3cret")", "s3cret", false},
      {R"("")", "", false},
      {R"("a\u0000b")", std::string("a\0b", 3), false},
      {"\"\xff\"", "\xef\xbf\xbd", false},
      {"12", "", true},
      {"-1.5e300", "", true},
      {"1e400", "", true},
      {"true", "", true},
      {"false", "", true},
      {R"(["x",{"y":[1]}])", "", true},
      {R"({"text":"x"})", "", true},
      {"null", "kept", false},
  };
  for (const Case& c : kCases) {
    LooseString pass{"kept", false};
    int64_t count = 0;
    // "Count":3 after the loose member shows that reading continues past whatever value the loose
    // field took.
    const std::string err = ReadObject(R"({"Pass":)" + c.json + R"(,"Count":3})", "Rec",
                                       {{"Pass", &pass}, {"Count", &count}}, Extent::kWhole);
    ASSERT_EQ(err, "") << c.json;
    EXPECT_EQ(pass.text, c.text) << c.json;
    EXPECT_EQ(pass.not_string, c.not_string) << c.json;
    EXPECT_EQ(count, 3) << c.json << ": the members after it were not read";
  }
  // The last key decides, in any letter case; a strict field beside it still fails the read.
  LooseString pass;
  // The integer sets not_string first; the later "PASS" string then replaces both text and flag.
  ASSERT_EQ(ReadObject(R"({"pass":1,"PASS":"b"})", "Rec", {{"Pass", &pass}}, Extent::kWhole), "");
  EXPECT_EQ(pass.text, "b");
  EXPECT_FALSE(pass.not_string);
  // The reverse order: the array after the string empties text and sets the flag.
  ASSERT_EQ(ReadObject(R"({"Pass":"b","pass":[]})", "Rec", {{"Pass", &pass}}, Extent::kWhole), "");
  EXPECT_EQ(pass.text, "");
  EXPECT_TRUE(pass.not_string);
  std::string name;
  // A loose field being wrong does not shield the strict field beside it, and the error text names
  // the record type, the field and the type it expected.
  EXPECT_EQ(ReadObject(R"({"Pass":1,"Name":1})", "Rec", {{"Pass", &pass}, {"Name", &name}},
                       Extent::kWhole),
            "json: cannot unmarshal number into field Rec.Name of type string");
  // Syntax errors are still errors.
  EXPECT_NE(ReadObject(R"({"Pass":[1,]})", "Rec", {{"Pass", &pass}}, Extent::kWhole), "");
}

TEST(JsonRead, InvalidTexts) {
  // Each row breaks one rule: empty or blank input, a byte-order mark, a trailing comma, text
  // after the value, comments, single quotes, a raw control byte inside a string, an unfinished
  // object, a leading zero, "1.", a top-level value that is not an object, and an unknown escape.
  const std::string kBad[] = {
      "",
      "   ",
      "\xef\xbb\xbf{}",
      "{\"Name\":\"a\",}",
      "{\"Name\":\"a\"} x",
      "{} {}",
      "{\"Name\":\"a\" /* c */}",
      "// c\n{}",
      "{'Name':'a'}",
      "{\"Name\":\"a\x01\"}",
      "{\"Name\":\"a\"",
      "{\"Count\":01}",
      "{\"Count\":1.}",
      "[]",
      "\"text\"",
      "5",
      "{\"Name\":\"\\x\"}",
  };
  for (const auto& text : kBad) {
    Rec r;
    EXPECT_NE(ReadRec(text, r), "") << text;
  }
  Rec r;
  EXPECT_EQ(ReadRec("", r), "unexpected end of JSON input");
  EXPECT_EQ(ReadRec("{\"Count\":\"1\"}", r),
            "json: cannot unmarshal string into field Rec.Count of type int64");
  EXPECT_EQ(ReadRec("{\"Count\":1.5}", r),
            "json: cannot unmarshal number 1.5 into field Rec.Count of type int64");
  // A top-level type mismatch names the record's type, with no field.
  EXPECT_EQ(ReadRec("[1]", r), "json: cannot unmarshal array into value of type Rec");
  // A syntax error anywhere outranks a type mismatch earlier in the text.
  EXPECT_EQ(ReadRec("{\"Count\":\"1\",}", r), "invalid character '}' at offset 13");
  // Deep nesting in skipped members is fine.
  std::string deep = "{\"Deep\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // 5000 levels on each side stay under the 10000-level limit, so skipping them succeeds.
  EXPECT_EQ(ReadRec(deep, r), "");
}

TEST(JsonRead, FirstValueOnly) {
  Rec r;
  // kFirstValue ignores whatever follows the first object, even text that could never parse.
  ASSERT_EQ(ReadRec(R"({"Name":"a"} trailing garbage {)", r, Extent::kFirstValue), "");
  EXPECT_EQ(r.name, "a");
  Rec r2;
  ASSERT_EQ(ReadRec(R"({"Name":"a"}{"Name":"b"})", r2, Extent::kFirstValue), "");
  EXPECT_EQ(r2.name, "a");
  Rec r3;
  // The first value must still be complete, and it must be an object: "5 {}" fails at the 5.
  EXPECT_NE(ReadRec(R"({"Name":"a")", r3, Extent::kFirstValue), "");
  EXPECT_NE(ReadRec("", r3, Extent::kFirstValue), "");
  EXPECT_NE(ReadRec("5 {}", r3, Extent::kFirstValue), "");
}

TEST(JsonRead, Arrays) {
  std::vector<Rec> out;
  // emplace_back may move the Recs already in out, so this depends on ReadArray's rule that an
  // element's fields are no longer used once add is called for the next one.
  auto add = [&] {
    out.emplace_back();
    return out.back().fields();
  };
  // The null element still calls add, leaving the second Rec default; the third element's
  // lowercase key matches Name with letter case ignored.
  ASSERT_EQ(ReadArray(R"([{"Name":"a","Count":1},null,{"name":"c"}])", "Rec", add), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[0].count, 1);
  EXPECT_EQ(out[1].name, "");
  EXPECT_EQ(out[2].name, "c");

  out.clear();
  EXPECT_EQ(ReadArray("null", "Rec", add), "");
  // Neither null nor an empty array calls add.
  EXPECT_EQ(ReadArray(" [ ] ", "Rec", add), "");
  EXPECT_TRUE(out.empty());

  for (const char* bad :
       {"{}", "[1]", "[[]]", "[{}]x", "[{},]", "[\"a\"]", "", "[{\"Count\":\"1\"}]"}) {
    out.clear();
    EXPECT_NE(ReadArray(bad, "Rec", add), "") << bad;
  }
  // The array form writes the type name with a "[]" prefix.
  EXPECT_EQ(ReadArray("{}", "Rec", add), "json: cannot unmarshal object into value of type []Rec");
}

}  // namespace
}  // namespace veltrane::jsonx
