// Tests of the strict JSON reader and writer, and of the argument texts built from its messages.
#include <string>

#include <gtest/gtest.h>

#include "common/command_arg_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

using common::JsonField;
using common::JsonRecord;
using common::JsonRefusal;
using common::JsonValue;

// A record in the shape the commands use: two required keys in declared order and one optional
// nullable one.
struct Request {
  std::string request_id;
  // auth_epoch starts at 0 so that a Request is fully set before any field is read.
  std::uint32_t auth_epoch = 0;
  // When streamId is absent and when it is null, stream_id ends up as nullopt in both cases.
  std::optional<std::string> stream_id;
};

// The array form depends on this order: element 0 is requestId, 1 is authEpoch and 2 is streamId.
// The false marks streamId as one that may be left out.
constexpr JsonField kRequestFields[] = {{"requestId"}, {"authEpoch"}, {"streamId", false}};

// Each step returns its JsonError unchanged, and the first failing step decides the reason.
// Reading faults such as syntax, duplicates, depth, UTF-8 and surrogates come from parse_json.
// Unknown, missing or misplaced keys come from JsonRecord::open. Field types are checked last.
common::Expected<Request, common::JsonError> read_request(std::string_view text) {
  auto value = common::parse_json(text);
  if (!value)
    return common::fail(value.error());
  auto record = JsonRecord::open(*value, kRequestFields);
  if (!record)
    return common::fail(record.error());
  Request r;
  // string() refuses a number such as 7 with wrong_type.
  auto id = record->string("requestId");
  if (!id)
    return common::fail(id.error());
  r.request_id = *id;
  // integer<std::uint32_t> refuses 1.0 and 1e0 as not_integer, and refuses 4294967296 and -1 as
  // out_of_range.
  auto epoch = record->integer<std::uint32_t>("authEpoch");
  if (!epoch)
    return common::fail(epoch.error());
  r.auth_epoch = *epoch;
  auto stream = record->nullable_string("streamId");
  if (!stream)
    return common::fail(stream.error());
  r.stream_id = *stream;
  return r;
}

// nested(2) is "[[]]". The innermost array of nested(d) sits at nesting level d, so 128 is read
// and 129 is refused.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every refusal must carry both the expected reason and a non-empty message.
TEST(JsonReader, EveryRefusalNamesItsReason) {
  struct Case {
    const char* name;
    std::string text;
    JsonRefusal reason;
  };
  // The array ["a",1,null,4] has one element more than the three fields, so it counts as an
  // unexpected key. The NUL case passes 39 explicitly: the record is 31 bytes, then the NUL, then
  // 7 more. Without that length the string constructor would stop at the NUL.
  const Case cases[] = {
      {"duplicate key at the top", R"({"requestId":"a","authEpoch":1,"authEpoch":2})",
       JsonRefusal::duplicate_key},
      {"duplicate key nested", R"({"requestId":"a","authEpoch":1,"streamId":[{"x":1,"x":1}]})",
       JsonRefusal::duplicate_key},
      {"depth 129", nested(129), JsonRefusal::too_deep},
      {"1.0 where an integer is required", R"({"requestId":"a","authEpoch":1.0})",
       JsonRefusal::not_integer},
      {"exponent where an integer is required", R"({"requestId":"a","authEpoch":1e0})",
       JsonRefusal::not_integer},
      {"one past the u32 width", R"({"requestId":"a","authEpoch":4294967296})",
       JsonRefusal::out_of_range},
      {"negative for an unsigned field", R"({"requestId":"a","authEpoch":-1})",
       JsonRefusal::out_of_range},
      {"beyond 64 bits", R"({"requestId":"a","authEpoch":18446744073709551616})",
       JsonRefusal::out_of_range},
      {"lone high surrogate", R"({"requestId":"\ud800","authEpoch":1})",
       JsonRefusal::lone_surrogate},
      {"lone low surrogate", R"({"requestId":"\udc00x","authEpoch":1})",
       JsonRefusal::lone_surrogate},
      {"high surrogate followed by a non-surrogate",
       R"({"requestId":"\ud800\u0041","authEpoch":1})", JsonRefusal::lone_surrogate},
      {"extra key", R"({"requestId":"a","authEpoch":1,"sequence":3})", JsonRefusal::unexpected_key},
      {"extra array element", R"(["a",1,null,4])", JsonRefusal::unexpected_key},
      {"missing key", R"({"requestId":"a"})", JsonRefusal::missing_key},
      {"missing required array element", R"(["a"])", JsonRefusal::missing_key},
      {"wrong JSON type", R"({"requestId":7,"authEpoch":1})", JsonRefusal::wrong_type},
      {"neither object nor array", R"("a")", JsonRefusal::wrong_type},
      {"raw byte that is not UTF-8", "{\"requestId\":\"\xff\",\"authEpoch\":1}",
       JsonRefusal::invalid_utf8},
      {"byte-order mark", "\xEF\xBB\xBF{\"requestId\":\"a\",\"authEpoch\":1}", JsonRefusal::syntax},
      {"trailing bytes", R"({"requestId":"a","authEpoch":1} x)", JsonRefusal::syntax},
      {"NUL byte then a tail", std::string("{\"requestId\":\"a\",\"authEpoch\":1}\0,\"x\":1}", 39),
       JsonRefusal::syntax},
      {"comment", R"({"requestId":"a",/*c*/"authEpoch":1})", JsonRefusal::syntax},
  };
  // On a wrong reason, the failure prints the reason's name and the message, so the step that
  // refused can be seen.
  for (const Case& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason)
        << c.name << ": got " << common::json_refusal_name(r.error().reason) << " ("
        << r.error().message << ")";
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
}

// Messages quote the key they are about in backticks: an extra key, a missing key, or a
// non-integer field.
TEST(JsonReader, RefusalMessagesNameTheKey) {
  EXPECT_NE(
      read_request(R"({"requestId":"a","authEpoch":1,"extra":0})").error().message.find("`extra`"),
      std::string::npos);
  EXPECT_NE(read_request(R"({"authEpoch":1})").error().message.find("`requestId`"),
            std::string::npos);
  EXPECT_NE(
      read_request(R"({"requestId":"a","authEpoch":1.5})").error().message.find("`authEpoch`"),
      std::string::npos);
  EXPECT_EQ(common::json_refusal_name(JsonRefusal::duplicate_key), "duplicate_key");
}

// The object form accepts any key order and white space around every token. The array form needs
// field order, and optional trailing elements may be left off. 4294967295, the largest u32, reads
// exactly.
TEST(JsonReader, AcceptsTheRecordAsObjectInAnyKeyOrderOrAsArrayInFieldOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> stream;
  };
  const Case cases[] = {
      {R"({"requestId":"r","authEpoch":4294967295})", std::nullopt},
      {R"({"authEpoch":4294967295,"streamId":"s","requestId":"r"})", "s"},
      {R"( { "requestId" : "r" , "authEpoch" : 4294967295 , "streamId" : null } )", std::nullopt},
      {R"(["r",4294967295])", std::nullopt},
      {R"(["r",4294967295,"s"])", "s"},
  };
  for (const Case& c : cases) {
    auto r = read_request(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->request_id, "r");
    EXPECT_EQ(r->auth_epoch, 4294967295u);
    EXPECT_EQ(r->stream_id, c.stream) << c.text;
  }
  // A record that allows only the object form refuses the array.
  auto v = common::parse_json(R"(["r",1])");
  ASSERT_TRUE(v);
  // With JsonArrayForm::refused, an array that would otherwise fit is refused as wrong_type.
  EXPECT_EQ(JsonRecord::open(*v, kRequestFields, common::JsonArrayForm::refused).error().reason,
            JsonRefusal::wrong_type);
}

// Objects count toward depth as arrays do. 127 wrappers of {"a": plus the inner {} make 128 levels
// and are read. One more wrapper makes 129 and is refused as too_deep.
TEST(JsonReader, NestingUpTo128LevelsIsRead) {
  auto v = common::parse_json(nested(128));
  ASSERT_TRUE(v) << v.error().message;
  std::string objects;
  for (int i = 0; i < 127; ++i)
    objects += R"({"a":)";
  objects += "{}" + std::string(127, '}');
  EXPECT_TRUE(common::parse_json(objects));
  EXPECT_EQ(common::parse_json("{\"a\":" + objects + "}").error().reason, JsonRefusal::too_deep);
}

// A parsed value written back compactly with its members in document order.
std::string in_document_order(const JsonValue& v) {
  // Only containers are rebuilt by hand, in stored member order. Scalars go through
  // to_sorted_json, since they have no keys to sort.
  if (const JsonValue::Object* o = v.as_object()) {
    std::string out = "{";
    for (const JsonValue::Member& m : *o) {
      // out.size() > 1 means something already follows the opening brace, so a comma is needed
      // first.
      out += (out.size() > 1 ? ",\"" : "\"") + m.first + "\":" + in_document_order(m.second);
    }
    return out + "}";
  }
  if (const JsonValue::Array* a = v.as_array()) {
    std::string out = "[";
    for (const JsonValue& e : *a) {
      out += (out.size() > 1 ? "," : "") + in_document_order(e);
    }
    return out + "]";
  }
  return common::to_sorted_json(v).dump();
}

// Strict mode refuses at the repeated key. The service-answer mode keeps the last value at the
// place of the first occurrence, so {"a":1,"b":2,"a":3} reads as {"a":3,"b":2}.
TEST(JsonReader, ARepeatedKeyIsRefusedInOurRecordsAndKeepsItsLastValueInServiceAnswers) {
  struct Case {
    const char* name;
    const char* text;
    const char* service_answer;  // as read in the service-answer mode, members in order
  };
  const Case cases[] = {
      {"at the top", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"nested", R"({"x":[{"k":"v","m":0,"k":{"d":1}}],"y":0})", R"({"x":[{"k":{"d":1},"m":0}],"y":0})"},
      {"a container replaced by a scalar", R"({"a":{"b":1},"c":2,"a":null})", R"({"a":null,"c":2})"},
      {"three times", R"({"a":1,"a":2,"a":[3]})", R"({"a":[3]})"},
  };
  for (const Case& c : cases) {
    auto strict = common::parse_json(c.text);
    ASSERT_FALSE(strict) << c.name;
    EXPECT_EQ(strict.error().reason, JsonRefusal::duplicate_key) << c.name;
    auto lenient = common::parse_json(c.text, common::JsonMode::service_answer);
    ASSERT_TRUE(lenient) << c.name << ": " << lenient.error().message;
    EXPECT_EQ(in_document_order(*lenient), c.service_answer) << c.name;
  }
  // Every other rule holds in both modes.
  for (common::JsonMode mode : {common::JsonMode::strict, common::JsonMode::service_answer}) {
    EXPECT_TRUE(common::parse_json(nested(128), mode));
    EXPECT_EQ(common::parse_json(nested(129), mode).error().reason, JsonRefusal::too_deep);
    EXPECT_EQ(common::parse_json(R"({"a":"\ud800"})", mode).error().reason,
              JsonRefusal::lone_surrogate);
    EXPECT_EQ(common::parse_json("{\"a\":\"\xff\"}", mode).error().reason,
              JsonRefusal::invalid_utf8);
    EXPECT_EQ(common::parse_json("\xEF\xBB\xBF{}", mode).error().reason, JsonRefusal::syntax);
    auto integer = common::parse_json("1.0", mode);
    ASSERT_TRUE(integer);
    EXPECT_EQ(integer->kind(), JsonValue::Kind::number);
  }
}

// The parser's lexer takes a NUL byte for the end of its input. Callers forward the checked text
// byte for byte, so a value followed by a NUL and more bytes must never pass as one JSON text.
TEST(JsonReader, ANulByteNeverEndsTheTextInEitherMode) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"object, NUL, a second object's tail",
       "{\"requestId\":\"a\"}\0,\"characterId\":\"someone-else\",\"admin\":true}"s, false},
      {"object, NUL, a second object", "{\"email\":\"a@example.com\"}\0{\"email\":\"b@example.com\"}"s,
       false},
      {"object then a lone NUL", "{}\0"s, false},
      {"white space, then NUL", "[1] \r\n\t\0"s, false},
      {"scalar then NUL", "true\0"s, false},
      {"number then NUL", "12\0"s, false},
      {"NUL before the value", "\0{}"s, false},
      {"NUL alone", "\0"s, false},
      {"NUL between members", "{\"a\":1\0,\"b\":2}"s, false},
      {"raw NUL inside a string", "[\"a\0b\"]"s, false},
      {"escaped NUL inside a string", R"(["a\u0000b"])", true},
      {"the four white-space bytes after the value", "{} \t\r\n"s, true},
      {"form feed after the value", "{}\f"s, false},
  };
  for (common::JsonMode mode : {common::JsonMode::strict, common::JsonMode::service_answer}) {
    for (const Case& c : cases) {
      auto v = common::parse_json(c.text, mode);
      EXPECT_EQ(static_cast<bool>(v), c.accepted) << c.name;
      // The reason is checked only for texts refused as expected. A wrongly accepted text has
      // already failed the line above.
      if (!c.accepted && !v) {
        EXPECT_EQ(v.error().reason, JsonRefusal::syntax) << c.name << ": " << v.error().message;
      }
    }
  }
  auto escaped = common::parse_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped);
  // The escape decodes to a real NUL byte. The s literal keeps all three bytes of "a\0b".
  EXPECT_EQ(*escaped->as_array()->at(0).as_string(), "a\0b"s);
}

TEST(JsonReader, IntegersAreJudgedByWrittenFormWidthAndSign) {
  // type_tag is passed only to carry the integer type into read_integer.
  auto read = [](const char* text, auto type_tag) {
    using Int = decltype(type_tag);
    auto v = common::parse_json(text);
    EXPECT_TRUE(v) << text;
    return common::read_integer<Int>(*v, "n");
  };
  EXPECT_EQ(read("255", std::uint8_t{}).value(), 255);
  EXPECT_EQ(read("256", std::uint8_t{}).error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(read("65535", std::uint16_t{}).value(), 65535);
  EXPECT_EQ(read("65536", std::uint16_t{}).error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(read("-2147483648", std::int32_t{}).value(), INT32_MIN);
  EXPECT_EQ(read("-2147483649", std::int32_t{}).error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(read("2147483648", std::int32_t{}).error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(read("-9223372036854775808", std::int64_t{}).value(), INT64_MIN);
  EXPECT_EQ(read("9223372036854775808", std::int64_t{}).error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(read("18446744073709551615", std::uint64_t{}).value(), UINT64_MAX);
  EXPECT_EQ(read("18446744073709551616", std::uint64_t{}).error().reason,
            JsonRefusal::out_of_range);
  // "-0" reads as 0 even for an unsigned type, so the sign of zero is ignored. "1E2" is a whole
  // value but uses an exponent, so it is refused as not_integer.
  EXPECT_EQ(read("-0", std::uint32_t{}).value(), 0u);
  EXPECT_EQ(read("9007199254740993", std::uint64_t{}).value(), 9007199254740993ull);
  EXPECT_EQ(read("1.5", std::uint64_t{}).error().reason, JsonRefusal::not_integer);
  EXPECT_EQ(read("1E2", std::uint64_t{}).error().reason, JsonRefusal::not_integer);
  EXPECT_EQ(read("\"1\"", std::uint64_t{}).error().reason, JsonRefusal::wrong_type);
  EXPECT_EQ(read("true", std::uint64_t{}).error().reason, JsonRefusal::wrong_type);
}

TEST(JsonReader, OtherFieldReaders) {
  auto parse = [](const char* text) { return common::parse_json(text).value(); };
  // read_byte_array needs every element to be an integer from 0 to 255. read_u64_decimal_text
  // needs a JSON string in canonical decimal: "007" is invalid_value and the bare number 7 is
  // wrong_type. read_f32 takes the integer 3 and refuses 1e300 as out of float range.
  EXPECT_EQ(common::read_byte_array(parse("[0,255,7]"), "pcm").value(),
            (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(common::read_byte_array(parse("[0,256]"), "pcm").error().reason,
            JsonRefusal::out_of_range);
  EXPECT_EQ(common::read_byte_array(parse("[1.0]"), "pcm").error().reason,
            JsonRefusal::not_integer);
  EXPECT_EQ(common::read_u64_decimal_text(parse("\"18446744073709551615\""), "n").value(),
            UINT64_MAX);
  EXPECT_EQ(common::read_u64_decimal_text(parse("\"007\""), "n").error().reason,
            JsonRefusal::invalid_value);
  EXPECT_EQ(common::read_u64_decimal_text(parse("7"), "n").error().reason, JsonRefusal::wrong_type);
  EXPECT_FLOAT_EQ(common::read_f32(parse("0.25"), "x").value(), 0.25f);
  EXPECT_FLOAT_EQ(common::read_f32(parse("3"), "x").value(), 3.0f);
  EXPECT_EQ(common::read_f32(parse("1e300"), "x").error().reason, JsonRefusal::out_of_range);
  EXPECT_EQ(common::read_bool(parse("null"), "b").error().reason, JsonRefusal::wrong_type);
}

TEST(JsonReader, EscapesAndSurrogatePairsDecodeToUtf8) {
  auto v = common::parse_json(R"("a\u00e9\ud83d\ude00\n\"\\\/")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
}

TEST(JsonWriter, DeclaredOrderOrAscendingByteOrderCompactly) {
  // ordered_json keeps insertion order, and write_json writes it with no spaces.
  nlohmann::ordered_json record;
  record["schemaVersion"] = 1;
  record["requestId"] = "r";
  record["authEpoch"] = 7;
  EXPECT_EQ(common::write_json(record).value(),
            R"({"schemaVersion":1,"requestId":"r","authEpoch":7})");

  // With plain json, keys come out in ascending byte order at every level: "Z" (0x5A) before "a"
  // (0x61) before "type", and é (0xC3 ...) after them all.
  nlohmann::json event;
  event["type"] = "x";
  event["Z"] = nlohmann::json::object({{"b", 1}, {"a", 2}});
  event["\xC3\xA9"] = true;  // é: bytes above every ASCII key
  event["a"] = nullptr;
  EXPECT_EQ(common::write_json(event).value(),
            "{\"Z\":{\"a\":2,\"b\":1},\"a\":null,\"type\":\"x\",\"\xC3\xA9\":true}");

  // Writing refuses a string that is not UTF-8 with invalid_utf8, rather than writing it out.
  nlohmann::json bad = std::string("\xff");
  EXPECT_EQ(common::write_json(bad).error().reason, JsonRefusal::invalid_utf8);
}

TEST(JsonWriter, AParsedValueIsWrittenBackWithSortedKeysOrInDocumentOrder) {
  // 18446744073709551615 is written back as the exact integer. to_sorted_json reorders keys at
  // every level, while to_ordered_json reproduces the text byte for byte.
  const char* text = R"({"b":[1,-2,2.5,{"y":null,"x":"t"}],"a":18446744073709551615})";
  auto v = common::parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(common::write_json(common::to_sorted_json(*v)).value(),
            R"({"a":18446744073709551615,"b":[1,-2,2.5,{"x":"t","y":null}]})");
  EXPECT_EQ(common::write_json(common::to_ordered_json(*v)).value(), text);

  // A service answer's repeated key: its last value, where it first stood.
  auto repeated = common::parse_json(R"({"z":1,"a":2,"z":3})", common::JsonMode::service_answer);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(common::write_json(common::to_ordered_json(*repeated)).value(), R"({"z":3,"a":2})");
}

// invalid_argument_text embeds the JsonError message unchanged; here that message is "unknown key
// `extra`".
TEST(CommandArgText, RejectionTextsNameTheCommandAndTheKey) {
  EXPECT_EQ(common::missing_argument_text("voice_events_next", "request"),
            "command voice_events_next missing required key request");
  EXPECT_EQ(common::bytes_payload_argument_text("voice_events_next", "request"),
            "command voice_events_next expected a value for key request but the IPC call used a "
            "bytes payload");
  auto refused = read_request(R"({"requestId":"a","authEpoch":1,"extra":0})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(common::invalid_argument_text("voice_events_next", "request", refused.error().message),
            "invalid args `request` for command `voice_events_next`: unknown key `extra`");
}

}  // namespace
