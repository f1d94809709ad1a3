// Descriptions of parsed values in the messages of the value reader.
#include "nimbrel/json/value.hpp"

namespace nimbrel::json {

// Turns a parsed value into the short phrase that error messages quote as what was found,
// switching on the stored type and leaving the wording of scalars to the found_ helpers.
// Containers are named by kind alone, so their contents do not reach the message.
std::string describe_value(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return found_bool(j.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return found_unsigned(j.get<std::uint64_t>());
        // A non-negative number stored as signed takes the unsigned wording, so 5 is described the
        // same way whichever way it was stored.
        case nlohmann::json::value_t::number_integer: {
            auto i = j.get<std::int64_t>();
            return i < 0 ? found_signed(i) : found_unsigned(static_cast<std::uint64_t>(i));
        }
        case nlohmann::json::value_t::number_float: return found_float(j.get<double>());
        case nlohmann::json::value_t::string: return found_string(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "map";
}

std::string in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace nimbrel::json
