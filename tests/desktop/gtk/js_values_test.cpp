// Page values to JSON and back, on a real JavaScript engine (no window).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shell/js_values.hpp"

using namespace nimbrel::desktop::shell;

namespace {

class JsValues : public ::testing::Test {
protected:
    void SetUp() override { context = jsc_context_new(); }
    void TearDown() override { g_object_unref(context); }

    // The JSON value of the script's result; false when the conversion refused it.
    bool convert(const std::string& script, Json& out) {
        JSCValue* value = jsc_context_evaluate(context, script.c_str(), -1);
        EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
        bool ok = json_from_js(value, out);
        g_object_unref(value);
        return ok;
    }
    Json convert(const std::string& script) {
        Json out;
        EXPECT_TRUE(convert(script, out)) << script;
        return out;
    }

    JSCContext* context = nullptr;
};

TEST_F(JsValues, WholeNumbersArriveExactlyUpToTwoToThe64) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* script;
        Json expected;
    };
    const Case cases[] = {
        {"0", Json(std::uint64_t{0})},
        {"-0", Json(std::uint64_t{0})},
        {"7", Json(std::uint64_t{7})},
        {"-7", Json(std::int64_t{-7})},
        {"2 ** 53", Json(std::uint64_t{1} << 53)},
        {"2 ** 53 + 2", Json((std::uint64_t{1} << 53) + 2)},
        {"2 ** 60 + 2 ** 10", Json((std::uint64_t{1} << 60) + 1024)},
        {"2 ** 63", Json(std::uint64_t{1} << 63)},
        {"2 ** 64 - 2048", Json(u64_max - 2047)},  // the largest double below 2^64
        {"-(2 ** 63)", Json(std::numeric_limits<std::int64_t>::min())},
    };
    for (const auto& c : cases) {
        Json got = convert(c.script);
        EXPECT_EQ(got, c.expected) << c.script;
        EXPECT_TRUE(got.is_number_integer()) << c.script;
        EXPECT_EQ(got.is_number_unsigned(), c.expected.is_number_unsigned()) << c.script;
    }
    // Past the integers' range, and fractions: doubles, never wrapped.
    for (const char* script : {"2 ** 64", "2 ** 70", "-(2 ** 63) - 4096", "0.5", "-2.25", "1e300"}) {
        Json got = convert(script);
        EXPECT_TRUE(got.is_number_float()) << script << " gave " << got.dump();
    }
    EXPECT_EQ(convert("2 ** 64").get<double>(), 18446744073709551616.0);
}

TEST_F(JsValues, PlainDataAsJsonStringifySeesIt) {
    EXPECT_EQ(convert("({a: undefined, b: NaN, c: Infinity, d: [1, undefined, null], e: () => 1, f: 'é\\u2028', "
                      "g: {h: true}})"),
              Json::parse(R"({"b": null, "c": null, "d": [1, null, null], "f": "é\u2028", "g": {"h": true}})"));
    EXPECT_EQ(convert("[]"), Json::array());
    EXPECT_EQ(convert("({})"), Json::object());
    EXPECT_EQ(convert("'a\\u0000b'"), Json(std::string("a\0b", 3)));
    EXPECT_EQ(convert("'x'.repeat(1 << 20)"), Json(std::string(1 << 20, 'x')));
}

TEST_F(JsValues, DeepAndCyclicValuesAreRefused) {
    Json out;
    EXPECT_TRUE(convert("let v = 1; for (let i = 0; i < 64; i++) v = [v]; v", out));
    EXPECT_FALSE(convert("let w = 1; for (let i = 0; i < 65; i++) w = {x: w}; w", out));
    EXPECT_FALSE(convert("const a = {}; a.self = a; a", out));
    EXPECT_FALSE(convert("const b = []; b.push(b); b", out));
}

TEST_F(JsValues, ByteValuesBecomeABytesPayload) {
    struct Case {
        const char* script;
        std::optional<std::vector<std::uint8_t>> bytes;  // none: refused
    };
    const Case cases[] = {
        {"[1, 2, 255]", std::vector<std::uint8_t>{1, 2, 255}},
        {"[]", std::vector<std::uint8_t>{}},
        // What the page's bridge sends for a view into part of a buffer.
        {"Array.from(new Uint8Array(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2))", std::vector<std::uint8_t>{8, 7}},
        {"[256]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[1.5]", std::nullopt},
        {"['1']", std::nullopt},
        {"({0: 1})", std::nullopt},
        {"'bytes'", std::nullopt},
    };
    for (const auto& c : cases) {
        JSCValue* value = jsc_context_evaluate(context, c.script, -1);
        Json out;
        const bool ok = bytes_from_js(value, out);
        g_object_unref(value);
        EXPECT_EQ(ok, c.bytes.has_value()) << c.script;
        if (!ok || !c.bytes) continue;
        ASSERT_TRUE(out.is_binary()) << c.script;
        EXPECT_EQ(std::vector<std::uint8_t>(out.get_binary().begin(), out.get_binary().end()), *c.bytes) << c.script;
    }
}

// The bridge sends arguments of many values as JSON.stringify's text: read
// back, they are the values the direct conversion gives, also for whole
// numbers past 2^53, whose text is only the shortest digits of the double.
TEST_F(JsValues, ArgumentsSentAsTextReadAsTheDirectConversionGivesThem) {
    const char* const scripts[] = {
        "0", "-0", "-7", "0.5", "2 ** 53", "2 ** 53 + 2", "2 ** 60 + 2 ** 10", "2 ** 63", "2 ** 64 - 2048",
        "-(2 ** 63)", "2 ** 64", "1e21", "-1e300", "NaN", "'a\\u0000b'", "'\\u00e9 \\u2028 \"q\"'",
        "({a: undefined, b: NaN, c: [1, undefined, null, true], d: {}, e: []})",
        "({ids: Array.from({length: 40}, (_, i) => 'id' + i), n: 2 ** 64 - 2048, x: -(2 ** 53) - 2})",
        "new Uint8Array([1, 2])",
    };
    for (const char* script : scripts) {
        Json direct = convert(script);
        const std::string stringify = std::string("JSON.stringify(") + script + ")";
        JSCValue* text_value = jsc_context_evaluate(context, stringify.c_str(), -1);
        char* text = jsc_value_to_string(text_value);
        Json from_text;
        EXPECT_TRUE(json_from_text(text, from_text)) << text;
        EXPECT_EQ(from_text, direct) << script << " sent as " << text;
        EXPECT_EQ(from_text.dump(), direct.dump()) << script;  // the same number kinds too
        g_free(text);
        g_object_unref(text_value);
    }
}

TEST_F(JsValues, ArgumentTextThatIsNoJsonOrTooDeepIsRefused) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    Json out;
    EXPECT_TRUE(json_from_text(nested(kMaxJsDepth + 1), out));  // depths 0 to 64
    EXPECT_FALSE(json_from_text(nested(kMaxJsDepth + 2), out));
    EXPECT_FALSE(json_from_text(nested(100000), out));
    for (const char* text : {"", "{", "{\"a\": 1", "[1,]", "\"\\ud800\"", "{} {}", "undefined"}) {
        EXPECT_FALSE(json_from_text(text, out)) << text;
    }
}

TEST_F(JsValues, AnswersBecomeTheSameValuesInThePage) {
    Json answer = Json::parse(R"({"posts": [{"id": "ab", "n": 3, "x": 0.5, "ok": false, "none": null}], "t": "é"})");
    for (const Json& value : {answer, Json(nullptr), Json(true), Json(42), Json(-1.5), Json("text \"q\" é"),
                              Json(std::string("a\0b", 3)), Json(-7), Json("")}) {
        JSCValue* js = js_from_json(context, value);
        ASSERT_NE(js, nullptr);
        char* text = jsc_value_to_json(js, 0);
        EXPECT_EQ(Json::parse(text), value) << text;
        g_free(text);
        g_object_unref(js);
    }
    // Bytes that are not UTF-8 arrive replaced, never as an invalid answer;
    // a number JSON cannot hold arrives as null, as in JSON.
    JSCValue* js = js_from_json(context, Json(std::string("a\xff")));
    ASSERT_NE(js, nullptr);
    char* text = jsc_value_to_string(js);
    EXPECT_EQ(std::string(text), "a\xef\xbf\xbd");
    g_free(text);
    g_object_unref(js);
    js = js_from_json(context, Json(std::uint64_t{1} << 60));
    EXPECT_EQ(jsc_value_to_double(js), 1152921504606846976.0);
    g_object_unref(js);
    js = js_from_json(context, Json(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(jsc_value_is_null(js));
    g_object_unref(js);
}

}  // namespace
