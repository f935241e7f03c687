#include "platform/base/json.hpp"
#include "platform/base/json_lossy.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace json = kelvaro::json;
using kelvaro::fail;
using kelvaro::Result;

TEST(JsonParseStrict, AcceptsValidTextAndRefusesTheRest) {
  const struct {
    std::string text;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true, ""},
      {"  [1, 2]\n", true, ""},
      {R"({"a":{"x":1},"b":{"x":2}})", true, ""},  // the same key in sibling objects is fine
      {R"([{"x":1},{"x":2}])", true, ""},
      {R"({"a":1,"a":2})", true, ""},  // refused only where it is read: see JsonDuplicateKeys
      {R"({"a":1} x)", false, "parse error"},
      {R"({"a":1}{})", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
      {"", false, "parse error"},
      {"// c\n{}", false, "parse error"},
      {"\"\xff\"", false, "parse error"},
      {std::string(128, '[') + std::string(128, ']'), true, ""},
      {std::string(127, '[') + R"({"a":1})" + std::string(127, ']'), true, ""},
      {std::string(129, '[') + std::string(129, ']'), false, "JSON nested deeper than 128 levels"},
      {std::string(128, '[') + "{}" + std::string(128, ']'), false, "JSON nested deeper than 128 levels"},
      {std::string(100'000, '[') + std::string(100'000, ']'), false, "JSON nested deeper than 128 levels"},
      {std::string(100'000, '['), false, "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message;
      EXPECT_FALSE(r.error().message.starts_with("[json.exception")) << r.error().message;
    }
  }
}

// Text from outside reads its strings lossily: one ill-formed name is U+FFFD in that name, never a refused reply.
TEST(JsonParseLossy, IllFormedStringsReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string name;  // the value of "n"
  } cases[] = {
      {R"({"n":"plain"})", "plain"},
      {"{\"n\":\"a\xff"
       "b\"}",
       "a" + fffd + "b"},
      {"{\"n\":\"\xc3\"}", fffd},                        // a sequence cut short
      {"{\"n\":\"\xed\xa0\x80\"}", fffd + fffd + fffd},  // a surrogate written as UTF-8
      {R"({"n":"a\ud800b"})", "a" + fffd + "b"},
      {R"({"n":"\uDC00"})", fffd},
      {R"({"n":"\ud800\ud800\udc00"})", fffd + "\xF0\x90\x80\x80"},  // the second pair is whole
      {R"({"n":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"n":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain letters
      {R"({"n":"\u00e9"})", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_lossy(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error().message;
    EXPECT_EQ((*r)["n"].get<std::string>(), c.name) << c.text;
  }
  // What is no JSON stays refused, ill-formed bytes or not.
  for (const std::string& bad : {std::string("{\"n\":\xff}"), std::string("{\"n\":\"a\"} \xff"),
                                 std::string(R"({"n":"\ud800)"), std::string(129, '[') + std::string(129, ']')}) {
    EXPECT_FALSE(json::parse_lossy(bad)) << bad;
  }
}

// A key given twice fails the reader that reads it, at any depth, and nothing else: a record does not care what the
// members it ignores hold.
TEST(JsonDuplicateKeys, RefusedWhereReadIgnoredElsewhere) {
  using Read = std::function<Result<void>(const json::Json&)>;
  const Read read_a = [](const json::Json& j) { return json::opt_i64(j, "a").map([](auto) {}); };
  const Read read_b = [](const json::Json& j) { return json::req_string(j, "b").map([](auto) {}); };
  const Read read_nested_c = [](const json::Json& j) -> Result<void> {
    auto a = j.find("a");
    if (a == j.end() || !a->is_object()) return fail("no object `a`");
    return json::opt_bool(a->at("list").at(1), "c").map([](auto) {});
  };
  const struct {
    const char* name;
    std::string text;
    Read read;
    std::string error;  // empty: the read succeeds
  } cases[] = {
      {"read key twice", R"({"a":1,"a":2,"b":"x"})", read_a, "duplicate key `a`"},
      {"read key twice, null first", R"({"a":null,"a":2,"b":"x"})", read_a, "duplicate key `a`"},
      {"required key twice", R"({"b":"x","b":"x"})", read_b, "duplicate key `b`"},
      {"other key twice", R"({"a":1,"b":"x","b":"y"})", read_a, ""},
      {"twice inside an ignored member", R"({"a":1,"b":"x","extra":{"k":1,"k":2}})", read_b, ""},
      {"twice deep in an ignored array", R"({"b":"x","list":[{"k":[{"z":1,"z":1}]}]})", read_b, ""},
      {"object member twice", R"({"a":{"b":1},"a":{"b":1},"b":"x"})", read_b, ""},
      {"object member twice, read", R"({"a":{"b":1},"a":{"b":1}})", read_a, "duplicate key `a`"},
      {"read deep key twice", R"({"a":{"list":[{},{"c":true,"c":false}]}})", read_nested_c, "duplicate key `c`"},
      {"sibling twice deep", R"({"a":{"list":[{"c":1,"c":1},{"c":true}]}})", read_nested_c, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto r = c.read(*parsed);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonFields, IntegersAreReadExactly) {
  const auto obj = json::parse_strict(R"({
    "zero": 0, "neg": -1, "i32max": 2147483647, "i32over": 2147483648, "i32min": -2147483648,
    "i32under": -2147483649, "u32max": 4294967295, "u32over": 4294967296, "i64max": 9223372036854775807,
    "u64max": 18446744073709551615, "float": 5.0, "text": "5", "flag": true, "nothing": null
  })")
                       .value();
  // For each key: is it accepted as i32, u32, i64, u64?
  const struct {
    const char* key;
    bool i32, u32, i64, u64;
  } cases[] = {
      {"zero", true, true, true, true},      {"neg", true, false, true, false},
      {"i32max", true, true, true, true},    {"i32over", false, true, true, true},
      {"i32min", true, false, true, false},  {"i32under", false, false, true, false},
      {"u32max", false, true, true, true},   {"u32over", false, false, true, true},
      {"i64max", false, false, true, true},  {"u64max", false, false, false, true},
      {"float", false, false, false, false}, {"text", false, false, false, false},
      {"flag", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(json::opt_i32(obj, c.key)), c.i32) << c.key;
    EXPECT_EQ(bool(json::opt_u32(obj, c.key)), c.u32) << c.key;
    EXPECT_EQ(bool(json::opt_i64(obj, c.key)), c.i64) << c.key;
    EXPECT_EQ(bool(json::opt_u64(obj, c.key)), c.u64) << c.key;
  }
  EXPECT_EQ(json::opt_i32(obj, "i32min").value(), -2147483648);
  EXPECT_EQ(json::opt_u64(obj, "u64max").value(), 18446744073709551615ull);
  EXPECT_EQ(json::opt_i32(obj, "i32over").error().message,
            "invalid value for field `i32over`: 2147483648 is out of range for i32");
  EXPECT_EQ(json::opt_i64(obj, "float").error().message,
            "invalid type for field `float`: expected i64, found a floating-point number");
}

TEST(JsonFields, MissingAndNullDefaultWrongTypesNameTheKey) {
  const auto obj = json::parse_strict(R"({"s":"x","b":false,"f":1.5,"i":2,"n":null,"unknown":{"deep":1}})").value();
  EXPECT_EQ(json::opt_string(obj, "s").value(), "x");
  EXPECT_EQ(json::opt_bool(obj, "b").value(), false);
  EXPECT_EQ(json::opt_f64(obj, "f").value(), 1.5);
  EXPECT_EQ(json::opt_f64(obj, "i").value(), 2.0);
  for (const char* key : {"n", "absent"}) {
    EXPECT_EQ(json::opt_string(obj, key).value(), std::nullopt);
    EXPECT_EQ(json::opt_bool(obj, key).value(), std::nullopt);
    EXPECT_EQ(json::opt_i64(obj, key).value(), std::nullopt);
    EXPECT_EQ(json::opt_f64(obj, key).value(), std::nullopt);
  }
  EXPECT_EQ(json::req_string(obj, "absent").error().message, "missing field `absent`");
  EXPECT_EQ(json::req_i64(obj, "n").error().message, "missing field `n`");
  EXPECT_EQ(json::req_bool(obj, "s").error().message, "invalid type for field `s`: expected a boolean, found a string");
  EXPECT_EQ(json::req_string(obj, "i").error().message,
            "invalid type for field `i`: expected a string, found an integer");
  EXPECT_FALSE(json::opt_string(json::Json::array(), "s"));
}

TEST(JsonDump, CompactWithKeysInDeclaredOrder) {
  json::OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = "é\"\n";
  o["mid"] = nullptr;
  o["list"] = {1, 2};
  EXPECT_EQ(json::dump(o), R"({"zeta":1,"alpha":"é\"\n","mid":null,"list":[1,2]})");
  EXPECT_EQ(json::dump(json::Json{{"k", std::string("bad \xff")}}), "{\"k\":\"bad \xef\xbf\xbd\"}");
}
