// Read failures inside the JSON engine and the fixed message templates.
// A failure may be raised before its position is known (a record's visitor
// does not know where it stands); the nearest enclosing value reader places it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::json {

// Thrown inside the engine only; the entry points turn it into nimbrel::Error.
struct Failure {
    static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
    std::string message;
    std::size_t offset = kUnplaced;  // byte offset the " at line L column C" suffix is computed from
    bool placed() const { return offset != kUnplaced; }
};

[[noreturn]] void fail(std::string message);  // an unplaced failure

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `{}`, expected {}" with the list of the variant names.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

// "struct Post with 4 elements" / "struct X with 1 element".
std::string with_elements(std::string_view expected, std::size_t count);

// How a found value is described in the messages.
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_bool(bool v);
std::string found_string(std::string_view s);  // string "..." with debug escapes

// The text of a string as the debug form quotes it: in quotation marks, with
// \t \r \n \\ \" \0 and \u{..} for other control characters.
std::string debug_quoted(std::string_view s);

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string one_of(const std::string_view* names, std::size_t count);

}  // namespace nimbrel::json
