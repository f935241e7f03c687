#include "platform/base/json.hpp"

#include <gtest/gtest.h>

namespace json = kelvaro::json;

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
      {R"({"a":1,"a":2})", false, "duplicate key `a`"},
      {R"({"a":{"b":[{"c":1,"c":1}]}})", false, "duplicate key `c`"},
      {R"({"a":{"b":1},"a":{"b":1}})", false, "duplicate key `a`"},
      {R"({"a":1} x)", false, "parse error"},
      {R"({"a":1}{})", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
      {"", false, "parse error"},
      {"// c\n{}", false, "parse error"},
      {"\"\xff\"", false, "parse error"},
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
