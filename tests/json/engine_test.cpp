// The JSON engine on records declared here: canonical bytes, the reader's
// leniency (order, blanks, unknown keys, array form) and strictness (numbers,
// duplicates, missing fields, nesting, UTF-8), and the exact error texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/util/error.hpp"

namespace sample {

using Id = std::array<std::uint8_t, 32>;

// A small record to nest in others. With two required fields it also keeps the texts of the
// position tests short enough to count by hand.
struct Inner {
    std::uint8_t small = 0;
    std::string label;
    bool operator==(const Inner&) const = default;
};

// One field for each kind of value the engine handles. The first eight are required in the array
// form, and the last three, inners, on and extra, may be missing in either form.
struct Sample {
    std::uint8_t a = 0;
    std::uint32_t b = 0;
    std::uint64_t c = 0;
    bool flag = false;
    std::string text;
    std::optional<std::uint64_t> maybe;
    std::vector<std::uint8_t> bytes;
    Id id{};
    std::vector<Inner> inners;
    // The default is true, so a test can tell a field that took its declared default from one that
    // was merely zeroed.
    bool on = true;
    std::optional<Id> extra;
    bool operator==(const Sample&) const = default;
};

// Sits in the namespace of the record, where a call with tag<Inner> finds it by argument-dependent
// lookup. The records and enumerations below are described in the same way.
constexpr auto json_record(nimbrel::json::tag<Inner>) {
    using nimbrel::json::field;
    return nimbrel::json::record<Inner>("Inner", field("small", &Inner::small), field("label", &Inner::label));
}

constexpr auto json_record(nimbrel::json::tag<Sample>) {
    using nimbrel::json::field;
    // The order of this list is a contract: it is the order in which fields are written, the order
    // of the elements in the array form, and the order in which missing fields are reported. An
    // empty maybe is written as null, while an empty extra is left out.
    return nimbrel::json::record<Sample>("Sample",
        field("a", &Sample::a),
        field("b", &Sample::b),
        field("c", &Sample::c),
        field("flag", &Sample::flag),
        field("text", &Sample::text),
        field("maybe", &Sample::maybe),
        field("bytes", &Sample::bytes),
        field("id", &Sample::id),
        field("inners", &Sample::inners).with_default(),
        field("on", &Sample::on).with_default([] { return true; }),
        field("extra", &Sample::extra).omit_when_none());
}

enum class Color { Red, Green, Blue };
constexpr auto json_enum(nimbrel::json::tag<Color>) {
    using nimbrel::json::value;
    return nimbrel::json::unit_enum<Color>("Color", value(Color::Red, "Red"), value(Color::Green, "Green"),
                                           value(Color::Blue, "Blue"));
}

// Two values instead of Color's three, because the error text names two choices with "or" and
// three with "one of".
enum class Pair { Left, Right };
constexpr auto json_enum(nimbrel::json::tag<Pair>) {
    using nimbrel::json::value;
    return nimbrel::json::unit_enum<Pair>("Pair", value(Pair::Left, "Left"), value(Pair::Right, "Right"));
}

// An enumeration whose variants carry different data: nothing, one string, a record of its own, or
// a record declared elsewhere. Other takes the names the list does not know.
struct Shape {
    struct Dot {
        bool operator==(const Dot&) const = default;
    };
    struct Label {
        std::string text;
        bool operator==(const Label&) const = default;
    };
    struct Box {
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        bool operator==(const Box&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };
    std::variant<Dot, Label, Box, Inner, Other> value;
    bool operator==(const Shape&) const = default;
};

constexpr auto json_record(nimbrel::json::tag<Shape::Box>) {
    using nimbrel::json::field;
    return nimbrel::json::record<Shape::Box>("Box", field("w", &Shape::Box::w), field("h", &Shape::Box::h));
}

constexpr auto json_enum(nimbrel::json::tag<Shape>) {
    namespace j = nimbrel::json;
    // Label is written as its bare string and not as an object with a text field, since the
    // newtype form is bound to the member itself. The fallback also remains an ordinary variant
    // with its own name.
    return j::variant_enum<Shape>("Shape", &Shape::value,
        j::unit_variant<Shape::Dot>("Dot"),
        j::newtype_variant<Shape::Label>("Label", &Shape::Label::text),
        j::struct_variant<Shape::Box>("Box"),
        j::newtype_variant<Inner>("Inner"),
        j::unit_variant<Shape::Other>("Other").as_fallback());
}

// Same without a fallback: unknown names are errors.
struct Strict {
    std::variant<Shape::Dot, Shape::Box> value;
    bool operator==(const Strict&) const = default;
};
constexpr auto json_enum(nimbrel::json::tag<Strict>) {
    namespace j = nimbrel::json;
    return j::variant_enum<Strict>("Strict", &Strict::value, j::unit_variant<Shape::Dot>("Dot"),
                                   j::struct_variant<Shape::Box>("Box"));
}

// Puts both sorts of enumeration inside a record, to show which position their errors get there.
struct Holder {
    Shape shape;
    Color color = Color::Red;
    bool operator==(const Holder&) const = default;
};
constexpr auto json_record(nimbrel::json::tag<Holder>) {
    using nimbrel::json::field;
    return nimbrel::json::record<Holder>("Holder", field("shape", &Holder::shape), field("color", &Holder::color));
}

}  // namespace sample

namespace {

using namespace nimbrel;
using sample::Sample;

// Returns the error text so that tests can compare it in full, position included. It catches just
// the engine's Error; another exception type escapes and fails the test.
template <class T>
std::string error_of(std::string_view text) {
    try {
        json::read<T>(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Writes v as n elements of a compact array, so ids(0, 3) gives [0,0,0]. With the default of 32 it
// is a valid id as long as v fits a byte.
std::string ids(int v, int n = 32) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string(v);
    }
    return s + "]";
}

// The shortest object form in which all values are spelled out that have no declared default. Both
// arguments are pasted in as raw JSON, so a test can pass a wrong one. With a one-digit a the id's
// bracket is at column 72, from which the columns expected below can be counted.
std::string minimal(std::string_view a = "1", std::string_view id = {}) {
    std::string s = R"({"a":)" + std::string(a) + R"(,"b":2,"c":3,"flag":true,"text":"t","maybe":null,"bytes":[],"id":)";
    s += id.empty() ? ids(0) : std::string(id);
    return s + "}";
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\"", R"("\"")"},        {"\\", R"("\\")"},         {"\b", R"("\b")"},
        {"\t", R"("\t")"},        {"\n", R"("\n")"},         {"\f", R"("\f")"},
        {"\r", R"("\r")"},        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01", R"("\u0001")"},  {"\x1b", R"("\u001b")"},  {"\x1f", R"("\u001f")"},
        {"/", R"("/")"},          {"\x7f", "\"\x7f\""},      {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"a\"b\\c\td\ne\x01\x1f/\x7f\xc3\xa9", "\"a\\\"b\\\\c\\td\\ne\\u0001\\u001f/\x7f\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        // The table is used in both directions: the written form must match byte for byte, and
        // reading it back must give the input again. The slash and byte 0x7f stay as they are.
        EXPECT_EQ(json::write(c.in), c.out);
        EXPECT_EQ(json::read<std::string>(c.out), c.in);
    }
    // Every control character: the short escapes for five, \u00xx for the rest.
    for (int ch = 0; ch < 0x20; ++ch) {
        std::string w = json::write(std::string(1, static_cast<char>(ch)));
        if (ch == 8 || ch == 9 || ch == 10 || ch == 12 || ch == 13) {
            EXPECT_EQ(w.size(), 4u) << ch;
        } else {
            char expect[16];
            std::snprintf(expect, sizeof expect, "\"\\u%04x\"", ch);
            EXPECT_EQ(w, expect);
        }
    }
}

TEST(Writer, WritesEveryFieldInDeclarationOrderWithoutBlanks) {
    Sample s;
    // The largest value of each integer width, to show that none is cut, signed or turned into a
    // floating point number on the way out.
    s.a = 255;
    s.b = 4294967295u;
    s.c = 18446744073709551615ull;
    s.text = "x";
    // Values on both sides of the steps from one digit to two and from two to three, where a
    // hand-made byte writer would go wrong.
    s.bytes = {0, 9, 10, 99, 100, 255};
    s.id.fill(255);
    s.inners = {{7, "i"}};
    EXPECT_EQ(json::write(s), R"({"a":255,"b":4294967295,"c":18446744073709551615,"flag":false,"text":"x",)"
                              R"("maybe":null,"bytes":[0,9,10,99,100,255],"id":)" +
                                  ids(255) + R"(,"inners":[{"small":7,"label":"i"}],"on":true})");
    // An id of all zeros is still a value. Whether extra is written depends on its being set, not
    // on its content.
    s.extra = sample::Id{};
    EXPECT_NE(json::write(s).find(R"("on":true,"extra":)" + ids(0) + "}"), std::string::npos);
    EXPECT_EQ(json::write(std::vector<std::uint8_t>{}), "[]");
    EXPECT_EQ(json::write(std::vector<sample::Inner>{}), "[]");
}

TEST(Reader, ReadsAnyKeyOrderBlanksAndArrayFormToTheSameBytes) {
    Sample s;
    s.a = 1;
    s.b = 2;
    s.c = 3;
    s.flag = true;
    s.text = "t";
    s.maybe = 5;
    s.bytes = {1, 2};
    s.id[0] = 9;
    s.inners = {{1, "a"}, {2, "b"}};
    s.on = false;
    s.extra = sample::Id{};
    std::string canonical = json::write(s);
    // The keys run backwards and the two inners use different forms, the first an array and the
    // second an object with its keys swapped. Comparing the rewritten text shows that none of this
    // survives the read.
    std::string reversed = R"({"extra":)" + ids(0) + R"(,"on":false,"inners":[[1,"a"],{"label":"b","small":2}],)"
                           R"("id":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                           R"("bytes":[1,2],"maybe":5,"text":"t","flag":true,"c":3,"b":2,"a":1})";
    EXPECT_EQ(json::write(json::read<Sample>(reversed)), canonical);
    // Blanks of all four JSON kinds, space, tab, line feed and carriage return, before, inside and
    // after the value.
    std::string spaced = " \n\t{ \"a\" :1 ,\r\n\"b\":2,\"c\":3,\"flag\":true,\"text\":\"t\",\"maybe\":5,\"bytes\":[ 1 , 2 ],"
                         "\"id\":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"inners\":[[1,\"a\"],[2,\"b\"]],"
                         "\"on\":false,\"extra\":" + ids(0) + "} \n";
    EXPECT_EQ(json::read<Sample>(spaced), s);
    // The array form has no names, so each value is matched to its field by its place in the
    // declaration.
    std::string array = R"([1,2,3,true,"t",5,[1,2],[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                        R"([[1,"a"],[2,"b"]],false,)" + ids(0) + "]";
    EXPECT_EQ(json::read<Sample>(array), s);
}

TEST(Reader, SkipsUnknownKeysOfEveryKind) {
    for (const char* extra : {"null", "true", "false", "0", "-1.5e3", "\"s\\u00e9\"", "[]", "[1,[2,{}]]",
                              "{\"a\":{\"b\":[null]}}", "{}"}) {
        std::string text = minimal();
        // Index 1 is just behind the opening brace, so the unknown key comes first and the reader
        // has to skip its value correctly to find any real field at all.
        text.insert(1, std::string("\"zz\":") + extra + ",");
        Sample s = json::read<Sample>(text);
        EXPECT_EQ(json::write(s), json::write(json::read<Sample>(minimal()))) << extra;
    }
    // A skipped value must still be well-formed.
    std::string bad = minimal();
    // In {"zz":[1,,2], the second comma is byte 10. The error is raised there even though nobody
    // wants the value.
    bad.insert(1, "\"zz\":[1,,2],");
    EXPECT_EQ(error_of<Sample>(bad), "expected value at line 1 column 10");
}

TEST(Reader, SettlesMissingFieldsInDeclarationOrder) {
    Sample s = json::read<Sample>(minimal());
    EXPECT_TRUE(s.inners.empty());
    EXPECT_TRUE(s.on);
    EXPECT_FALSE(s.extra.has_value());
    EXPECT_FALSE(s.maybe.has_value());
    // A missing optional key means absent in the object form.
    std::string no_maybe = minimal();
    // The 13 characters are the whole of ,"maybe":null with its leading comma, so the rest stays
    // well-formed JSON.
    no_maybe.erase(no_maybe.find(",\"maybe\":null"), 13);
    EXPECT_FALSE(json::read<Sample>(no_maybe).maybe.has_value());
    // Several fields are missing here, and the first one declared is named. In the next case a and
    // c are present in the wrong order, and b is named at the closing brace, column 14.
    EXPECT_EQ(error_of<Sample>("{}"), "missing field `a` at line 1 column 2");
    EXPECT_EQ(error_of<Sample>(R"({"c":1, "a":1})"), "missing field `b` at line 1 column 14");
    // A defaulted field takes its default only when missing, never for null.
    std::string null_default = minimal();
    null_default.insert(1, "\"inners\":null,");
    EXPECT_EQ(error_of<Sample>(null_default), "invalid type: null, expected a sequence at line 1 column 14");
}

TEST(Reader, RefusesARepeatedKeyAtTheKey) {
    // The error is placed on the last byte before the colon: the key's closing quote at column 10
    // here, and the blank at column 11 in the case below where one follows the key.
    EXPECT_EQ(error_of<Sample>(R"({"a":1,"a":1})"), "duplicate field `a` at line 1 column 10");
    EXPECT_EQ(error_of<Sample>(R"({"maybe":null,"maybe":null})"), "duplicate field `maybe` at line 1 column 21");
    // The second value is never looked at.
    EXPECT_EQ(error_of<Sample>(R"({"a":1,"a" :}})"), "duplicate field `a` at line 1 column 11");
    // A repeated unknown key is no field and is skipped.
    std::string twice = minimal();
    twice.insert(1, R"("z":1,"z":2,)");
    EXPECT_NO_THROW(json::read<Sample>(twice));
}

TEST(Reader, ArrayFormLengths) {
    // Eight values, up to and including the id, 89 bytes long. The three fields after it have
    // defaults, so closing the bracket here is enough.
    std::string base = R"([1,2,3,true,"t",null,[],)" + ids(0);
    EXPECT_NO_THROW(json::read<Sample>(base + "]"));
    // The array stops before maybe. In the object form that field could be left out, but an array
    // has no way to name what is missing, so its place must be filled, if only with null.
    EXPECT_EQ(error_of<Sample>(R"([1,2,3,true,"t"])"),
              "invalid length 5, expected struct Sample with 11 elements at line 1 column 16");
    EXPECT_EQ(error_of<Sample>("[]"), "invalid length 0, expected struct Sample with 11 elements at line 1 column 2");
    // Now all eleven places are filled. The base ends at column 89 and the twelfth value, the 1,
    // is at column 104.
    EXPECT_EQ(error_of<Sample>(base + ",[],true,null,1]"), "trailing characters at line 1 column 104");
    EXPECT_EQ(error_of<Sample>(base + ",[],true,null,]"), "trailing comma at line 1 column 104");
    EXPECT_EQ(error_of<Sample>(base + ",]"), "trailing comma at line 1 column 91");
    EXPECT_EQ(error_of<sample::Inner>("[1]"),
              "invalid length 1, expected struct Inner with 2 elements at line 1 column 3");
    EXPECT_EQ(error_of<sample::Inner>(R"("x")"), "invalid type: string \"x\", expected struct Inner at line 1 column 3");
    EXPECT_EQ(error_of<sample::Inner>(R"({"small":1,"label":"x",})"), "trailing comma at line 1 column 24");
}

TEST(Reader, NumberBoundsAndForms) {
    // Values for the u8 field a, with the error each must give. The column is that of the value's
    // last byte for a scalar, as in 256 at columns 6 to 8, but 5 for the array, which is refused
    // before its bracket is consumed.
    struct Case {
        const char* a;
        const char* error;  // nullptr: reads
    } cases[] = {
        {"0", nullptr},
        {"255", nullptr},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 8"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 7"},
        {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
        {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 8"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 8"},
        {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 8"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 9"},
        {"null", "invalid type: null, expected u8 at line 1 column 9"},
        {"[]", "invalid type: sequence, expected u8 at line 1 column 5"},
        {"01", "invalid number at line 1 column 7"},
        {"1.", "invalid number at line 1 column 8"},
    };
    for (const auto& c : cases) {
        std::string text = R"({"a":)" + std::string(c.a) + "}";
        std::string err = error_of<Sample>(text);
        if (c.error) {
            EXPECT_EQ(err, c.error) << c.a;
        } else {
            // An accepted a is proved by the next complaint: the reader goes on and misses b at
            // the closing brace, whose column equals the length of the text. For 255 that text is
            // {"a":255}, so column 9.
            EXPECT_EQ(err, "missing field `b` at line 1 column " + std::to_string(text.size())) << c.a;
        }
    }
    EXPECT_EQ(error_of<Sample>(R"({"a":+1})"), "expected value at line 1 column 6");
    EXPECT_EQ(error_of<Sample>(R"({"b":4294967296})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
    EXPECT_EQ(error_of<Sample>(R"({"b":4294967295})"), "missing field `a` at line 1 column 16");
    // The largest u64 is accepted. One more no longer fits an integer, so the next case reads it
    // as a floating point number, and the error shows it rounded.
    EXPECT_EQ(error_of<Sample>(R"({"c":18446744073709551615})"), "missing field `a` at line 1 column 26");
    EXPECT_EQ(error_of<Sample>(R"({"c":18446744073709551616})"),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25");
    // The smallest signed 64-bit integer is still shown as an integer in its error, not as a
    // floating point number.
    EXPECT_EQ(error_of<Sample>(R"({"c":-9223372036854775808})"),
              "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 25");
    // Too large even for a double, so this is a fault of the number itself and not of the field's
    // type.
    EXPECT_EQ(error_of<Sample>(R"({"c":1e400})"), "number out of range at line 1 column 10");
    EXPECT_EQ(error_of<Sample>(R"({"flag":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 9");
    EXPECT_EQ(error_of<Sample>(R"({"flag":"true"})"),
              "invalid type: string \"true\", expected a boolean at line 1 column 14");
    EXPECT_EQ(error_of<Sample>(R"({"text":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
}

TEST(Reader, IdentifiersAreExactly32Bytes) {
    // With 31 elements the array takes 63 bytes from column 72 on, so its closing bracket, where
    // the shortage shows, is at column 134.
    EXPECT_EQ(error_of<Sample>(minimal("1", ids(0, 31))),
              "invalid length 31, expected an array of length 32 at line 1 column 134");
    // The 32 values end at column 135. The comma follows, and the surplus value at 137 is the one
    // reported.
    EXPECT_EQ(error_of<Sample>(minimal("1", ids(0, 33))), "trailing characters at line 1 column 137");
    std::string with256 = ids(0);
    with256.replace(1, 1, "256");
    EXPECT_EQ(error_of<Sample>(minimal("1", with256)), "invalid value: integer `256`, expected u8 at line 1 column 75");
    std::string hex = "\"" + std::string(64, 'a') + "\"";
    // An id in hex is not accepted in place of the byte array, although the archive's own files
    // use that form for ids elsewhere.
    EXPECT_EQ(error_of<Sample>(minimal("1", hex)),
              "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32 at line 1 column 137");
    EXPECT_EQ(error_of<Sample>(R"({"bytes":"ab"})"), "invalid type: string \"ab\", expected a sequence at line 1 column 13");
    EXPECT_EQ(error_of<Sample>(R"({"bytes":[1,-1]})"), "invalid value: integer `-1`, expected u8 at line 1 column 14");
}

TEST(Reader, ByteArraysReadTheSameOnTheQuickAndTheGeneralPath) {
    // The compact form goes through a quick scan that gives up on anything
    // unusual; a blank after the bracket sends the same text to the general
    // reader. Both must read the same bytes and refuse with the same text.
    using Pair = std::array<std::uint8_t, 2>;
    using List = std::vector<std::uint8_t>;
    // One text with its outcome for both target types. They part ways just where the length
    // matters: [1] and [1,2,3] are good lists but not good pairs.
    struct Case {
        const char* compact;
        std::string pair;  // outcome as two fixed bytes: "" when it reads
        std::string list;  // outcome as a byte list
    };
    const Case cases[] = {
        {"[01,2]", "invalid number", "invalid number"},
        {"[1,02]", "invalid number", "invalid number"},
        {"[00]", "invalid number", "invalid number"},
        {"[1.0]", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u8"},
        {"[1,2.5]", "invalid type: floating point `2.5`, expected u8", "invalid type: floating point `2.5`, expected u8"},
        {"[1,2,]", "trailing comma", "trailing comma"},
        {"[1,256]", "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
        {"[1,-2]", "invalid value: integer `-2`, expected u8", "invalid value: integer `-2`, expected u8"},
        {"[1]", "invalid length 1, expected an array of length 2", ""},
        {"[1,2,3]", "trailing characters", ""},
        {"[0,255]", "", ""},
        {"[1,2", "EOF while parsing a list", "EOF while parsing a list"},
    };
    // The added blank moves the error's column, so positions are cut off before the two paths are
    // compared.
    const auto without_position = [](std::string e) {
        const auto at = e.find(" at line ");
        return at == std::string::npos ? e : e.substr(0, at);
    };
    for (const auto& c : cases) {
        const std::string compact = c.compact;
        // Puts a blank behind the bracket: [01,2] becomes [ 01,2], the same JSON value in a form
        // the quick scan does not take.
        const std::string general = "[ " + compact.substr(1);
        for (const std::string& text : {compact, general}) {
            const std::string pair_error = without_position(error_of<Pair>(text));
            const std::string list_error = without_position(error_of<List>(text));
            EXPECT_EQ(pair_error, c.pair.empty() ? "(no error)" : c.pair) << text;
            EXPECT_EQ(list_error, c.list.empty() ? "(no error)" : c.list) << text;
        }
        // The list alone is compared by value, since an equal error text says nothing about which
        // bytes were read when both succeed.
        if (c.list.empty()) {
            EXPECT_EQ(json::read<List>(compact), json::read<List>(general)) << compact;
        }
    }
    EXPECT_EQ(json::read<List>("[ 1]"), List{1});
    EXPECT_EQ(json::read<Pair>("[0,255]"), (Pair{0, 255}));
    EXPECT_EQ(json::read<List>("[10,200,0]"), (List{10, 200, 0}));
}

TEST(Reader, RefusesAnythingAfterTheValue) {
    EXPECT_EQ(error_of<sample::Inner>(R"({"small":1,"label":""} x)"), "trailing characters at line 1 column 24");
    EXPECT_EQ(error_of<sample::Inner>(R"({"small":1,"label":""}{})"), "trailing characters at line 1 column 23");
    EXPECT_NO_THROW(json::read<sample::Inner>("{\"small\":1,\"label\":\"\"} \r\n\t"));
    // For an empty text no byte has been read, so the column is 0.
    EXPECT_EQ(error_of<sample::Inner>(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error_of<sample::Inner>(R"({"small":1,"label":"")"), "EOF while parsing an object at line 1 column 21");
}

TEST(Reader, PositionsCountLinesAndBytes) {
    // The column starts again after a line feed: the 2 is the twelfth byte of the third line, with
    // the indent counted.
    EXPECT_EQ(error_of<sample::Inner>("{\n  \"small\": 1,\n  \"label\": 2\n}"),
              "invalid type: integer `2`, expected a string at line 3 column 12");
    // The accented letter takes two bytes and counts as two columns. Counted in characters the
    // number would end at column 24, not 25.
    EXPECT_EQ(error_of<sample::Inner>("{\"label\":\"\xc3\xa9\",\"small\":300}"),
              "invalid value: integer `300`, expected u8 at line 1 column 25");
}

TEST(Reader, SpecialBytesAreFoundAtEveryPositionOfLongStrings) {
    // The plain runs of a string are scanned in blocks; a byte that needs
    // its own look must be found wherever it falls in a block.
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\x01'), "\xc3\xa9", "\xe2\x82\xac", "/"};
    // Lengths from 0 to 39 with the special byte at each possible place, the end included, so runs
    // shorter and longer than a block and every offset in it are met without the test knowing the
    // block size.
    for (std::size_t len = 0; len < 40; ++len) {
        for (std::size_t at = 0; at <= len; ++at) {
            for (const auto& special : specials) {
                std::string text(len, 'a');
                text.insert(at, special);
                const std::string written = json::write(text);
                EXPECT_EQ(json::read<std::string>(written), text) << len << " " << at;
            }
            std::string bad = "\"" + std::string(len, 'a') + "\"";
            // The opening quote is column 1, so a byte inserted behind at plain letters lands on
            // column at + 2. An exact column proves that the scan stopped at the byte itself and
            // not at the start of its block.
            bad.insert(1 + at, "\xff");
            EXPECT_EQ(error_of<std::string>(bad),
                      "invalid unicode code point at line 1 column " + std::to_string(at + 2)) << len << " " << at;
            std::string control = "\"" + std::string(len, 'a') + "\"";
            control.insert(1 + at, "\x1f");
            EXPECT_EQ(error_of<std::string>(control),
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                          std::to_string(at + 2))
                << len << " " << at;
        }
    }
}

TEST(Reader, StringsAreValidUtf8WithPairedSurrogates) {
    // The pair d83d and de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is four
    // bytes in UTF-8 and not two sequences of three.
    EXPECT_EQ(json::read<std::string>(R"("\u00e9\ud83d\ude00\/\b\f")"), "\xc3\xa9\xf0\x9f\x98\x80/\b\f");
    EXPECT_EQ(json::read<std::string>(R"("\u0000")"), std::string(1, '\0'));
    const char* bad[] = {
        "\"\xff\"",              // not UTF-8
        "\"\xc3\"",              // cut sequence
        "\"\xc0\xaf\"",          // overlong
        "\"\xed\xa0\x80\"",      // encoded surrogate
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        R"("\ud83d")",           // lone high surrogate
        R"("\ude00")",           // lone low surrogate
        R"("\ud83d\u0041")",     // high surrogate with a non-surrogate
        R"("\x")",               // bad escape
        R"("\u12")",             // short escape
        "\"a\tb\"",              // raw control character
        "\"abc",                 // unterminated
    };
    for (const char* text : bad) EXPECT_THROW(json::read<std::string>(text), Error) << text;
    // Also inside skipped values: text that enters is always valid.
    std::string skipped = minimal();
    skipped.insert(1, "\"zz\":\"\xff\",");
    EXPECT_THROW(json::read<Sample>(skipped), Error);
}

TEST(Reader, NestingLimitIs127Levels) {
    // Builds a text of exactly the given depth. For 127 it opens 126 arrays inside the record; for
    // 128 the one bracket too many is the 127th, and as the brackets start at column 30 it is at
    // column 156.
    auto nested = [](int levels) {
        // The record is the first level; the unknown key holds the rest.
        std::string s = R"({"small":1,"label":"","deep":)";
        s += std::string(static_cast<std::size_t>(levels - 1), '[');
        s += std::string(static_cast<std::size_t>(levels - 1), ']');
        return s + "}";
    };
    EXPECT_NO_THROW(json::read<sample::Inner>(nested(127)));
    EXPECT_EQ(error_of<sample::Inner>(nested(128)), "recursion limit exceeded at line 1 column 156");
    EXPECT_EQ((json::read<std::vector<std::vector<std::uint8_t>>>("[[1],[]]")),
              (std::vector<std::vector<std::uint8_t>>{{1}, {}}));
}

TEST(Reader, HugeNestingAndRandomBytesFailCleanly) {
    // The limit has to stop the reader at the 127th bracket, column 5 + 127 = 132, long before the
    // 100000 levels could exhaust the stack.
    std::string deep = "{\"x\":" + std::string(100000, '[');
    EXPECT_EQ(error_of<sample::Inner>(deep), "recursion limit exceeded at line 1 column 132");
    EXPECT_THROW(json::read<sample::Inner>(std::string(100000, '[')), Error);
    std::string deep_obj;
    for (int i = 0; i < 100000; ++i) deep_obj += "{\"a\":";
    EXPECT_THROW(json::read<Sample>(deep_obj), Error);
    EXPECT_THROW(json::read<sample::Holder>(std::string(100000, '{')), Error);

    // A fixed start value makes the generator give the same texts on each run, so a failing round
    // can be repeated. It must not be zero, because shifts and exclusive ors would then yield zero
    // for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char alphabet[] = "{}[],:\"\\0123456789-.eE truefalsnul\xc3\xa9\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        auto len = next() % 64;
        for (std::uint64_t i = 0; i < len; ++i) {
            // About one byte in four is arbitrary and the rest come from JSON's own characters, so
            // that some texts get past the first byte. The - 1 keeps the literal's closing zero
            // out of the choice.
            text.push_back(next() % 4 == 0 ? static_cast<char>(next())
                                            : alphabet[next() % (sizeof alphabet - 1)]);
        }
        // Most of these texts are refused, which is fine as long as it is with Error. One that is
        // accepted must give the same bytes after being written, read and written again.
        try {
            auto s = json::read<Sample>(text);
            EXPECT_EQ(json::write(json::read<Sample>(json::write(s))), json::write(s));
        } catch (const Error&) {
        }
        try {
            json::read<sample::Holder>(text);
        } catch (const Error&) {
        }
    }
}

TEST(Enumerations, UnitEnumsAsStringsOrNullObjects) {
    EXPECT_EQ(json::write(sample::Color::Green), R"("Green")");
    EXPECT_EQ(json::read<sample::Color>(R"("Blue")"), sample::Color::Blue);
    EXPECT_EQ(json::read<sample::Color>(R"({"Blue":null})"), sample::Color::Blue);
    EXPECT_EQ(json::read<sample::Color>(R"( { "Blue" : null } )"), sample::Color::Blue);
    // Names are compared with their case, so blue is not Blue.
    EXPECT_EQ(error_of<sample::Color>(R"("blue")"),
              "unknown variant `blue`, expected one of `Red`, `Green`, `Blue` at line 1 column 6");
    EXPECT_EQ(error_of<sample::Pair>(R"("Up")"), "unknown variant `Up`, expected `Left` or `Right` at line 1 column 4");
    EXPECT_EQ(error_of<sample::Color>(R"({"Blue":1})"), "invalid type: integer `1`, expected unit at line 1 column 9");
    // The object is refused before its brace is consumed, so the column is that of the colon, one
    // less than for the scalar above.
    EXPECT_EQ(error_of<sample::Color>(R"({"Blue":{}})"), "invalid type: map, expected unit at line 1 column 8");
    // The object form names a single variant. After its value nothing but the closing brace may
    // come.
    EXPECT_EQ(error_of<sample::Color>(R"({"Blue":null,"Red":null})"), "expected value at line 1 column 12");
    EXPECT_EQ(error_of<sample::Color>("1"), "expected value at line 1 column 1");
    EXPECT_EQ(error_of<sample::Color>("[]"), "expected value at line 1 column 1");
    EXPECT_EQ(error_of<sample::Color>("{}"), "expected value at line 1 column 2");
    EXPECT_EQ(error_of<sample::Color>(R"({1:null})"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(Enumerations, TaggedVariantsWithData) {
    using sample::Shape;
    struct Case {
        Shape shape;
        const char* text;
    } cases[] = {
        {Shape{Shape::Dot{}}, R"("Dot")"},
        {Shape{Shape::Label{"hi"}}, R"({"Label":"hi"})"},
        {Shape{Shape::Box{3, 4}}, R"({"Box":{"w":3,"h":4}})"},
        {Shape{sample::Inner{1, "x"}}, R"({"Inner":{"small":1,"label":"x"}})"},
        {Shape{Shape::Other{}}, R"("Other")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(c.shape), c.text);
        EXPECT_EQ(json::read<Shape>(c.text), c.shape) << c.text;
    }
    // The data of a struct variant follows the rules of any record: the array form works, keys may
    // come in any order, and the unknown d is skipped.
    EXPECT_EQ(json::read<Shape>(R"({"Box":[3,4]})"), (Shape{Shape::Box{3, 4}}));
    EXPECT_EQ(json::read<Shape>(R"({"Box":{"h":4,"w":3,"d":1}})"), (Shape{Shape::Box{3, 4}}));
    EXPECT_EQ(json::read<Shape>(R"({"Dot":null})"), Shape{Shape::Dot{}});
    // Bare names of variants that carry data.
    EXPECT_EQ(error_of<Shape>(R"("Label")"), "invalid type: unit variant, expected newtype variant");
    // These errors carry no position when the name is the whole text; the Holder cases below show
    // the same message with one.
    EXPECT_EQ(error_of<Shape>(R"("Box")"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(error_of<Shape>(R"({"Box":[3]})"),
              "invalid length 1, expected struct variant Shape::Box with 2 elements at line 1 column 10");
    EXPECT_EQ(error_of<Shape>(R"({"Box":5})"),
              "invalid type: integer `5`, expected struct variant Shape::Box at line 1 column 8");
    EXPECT_EQ(error_of<Shape>(R"({"Box":{"w":1}})"), "missing field `h` at line 1 column 14");
    EXPECT_EQ(error_of<Shape>(R"({"Label":"a","Dot":null})"), "expected value at line 1 column 12");
    // Inside a record the enumeration's own errors get the record's position.
    EXPECT_EQ(error_of<sample::Holder>(R"({"shape":"Box","color":"Red"})"),
              "invalid type: unit variant, expected struct variant at line 1 column 14");
    // As the last field the name ends at column 28 and the error is placed on the record's closing
    // brace at 29, while as the first field it is placed on the name's own closing quote.
    EXPECT_EQ(error_of<sample::Holder>(R"({"color":"Red","shape":"Box"})"),
              "invalid type: unit variant, expected struct variant at line 1 column 29");
}

TEST(Enumerations, FallbackTakesUnknownNamesWithAnyWellFormedValue) {
    using sample::Shape;
    // A newer version's variant may carry data of any shape; it reads as the
    // fallback in the text reader and from a parsed value alike.
    for (const char* text : {R"("Circle")", R"("")", R"("dot")", R"("Other")", R"({"Circle":null})",
                             R"({"Other":null})", R"({"Circle":{}})", R"({"Circle":1})", R"({"Circle":"r"})",
                             R"({"Circle":[1,{"r":[true,null,-2.5e3]}]})", R"({"Circle":{"Box":{"w":"x"}}})"}) {
        EXPECT_EQ(json::read<Shape>(text), Shape{Shape::Other{}}) << text;
        // The same text goes through a parsed value as well, so the two readers cannot drift apart
        // on what counts as unknown. An empty name and dot in lower case do.
        EXPECT_EQ(json::read_value<Shape>(nlohmann::json::parse(text)), Shape{Shape::Other{}}) << text;
    }
    // The value after the unknown name is still checked as JSON, and the
    // object still holds one entry.
    EXPECT_EQ(error_of<Shape>(R"({"Circle":[1,]})"), "trailing comma at line 1 column 14");
    EXPECT_EQ(error_of<Shape>(R"({"Circle":tru})"), "expected ident at line 1 column 14");
    EXPECT_EQ(error_of<Shape>(R"({"Circle":{},"Dot":null})"), "expected value at line 1 column 12");
    // Known names keep their own checks, the fallback's name included.
    EXPECT_EQ(error_of<Shape>(R"({"Other":{}})"), "invalid type: map, expected unit at line 1 column 9");
    EXPECT_EQ(error_of<Shape>(R"({"Box":{"w":1}})"), "missing field `h` at line 1 column 14");
    // Without a fallback the name itself is the error, so the position is the name's closing quote
    // and the value behind it plays no part.
    EXPECT_EQ(error_of<sample::Strict>(R"("Circle")"),
              "unknown variant `Circle`, expected `Dot` or `Box` at line 1 column 8");
    EXPECT_EQ(error_of<sample::Strict>(R"({"Circle":1})"),
              "unknown variant `Circle`, expected `Dot` or `Box` at line 1 column 9");
}

}  // namespace
