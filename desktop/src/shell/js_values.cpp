// Numbers: a JavaScript number is a double. A whole double from -2^63 up to
// (not including) 2^64 is carried as the integer it is; anything else stays a
// double, so a whole number past 2^64 - 1 fails a u64 check as a number
// rather than wrapping.
#include "shell/js_values.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::desktop::shell {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Unrefs a JSC value when it leaves scope.
struct Held {
    JSCValue* value;
    explicit Held(JSCValue* v) : value(v) {}
    ~Held() {
        if (value) g_object_unref(value);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

void number_to_json(double d, Json& out) {
    if (!std::isfinite(d)) {
        out = nullptr;
    } else if (d != std::trunc(d)) {
        out = d;
    } else if (d >= 0 && d < kTwoTo64) {
        out = static_cast<std::uint64_t>(d);
    } else if (d < 0 && d >= -kTwoTo63) {
        out = static_cast<std::int64_t>(d);
    } else {
        out = d;
    }
}

// The common kinds are asked first: every question is a call into the engine.
bool convert(JSCValue* value, int depth, Json& out) {
    if (depth > kMaxJsDepth) return false;
    if (jsc_value_is_string(value)) {
        // As bytes: a NUL inside the text is part of it.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        out = std::string(data ? data : "", size);
        g_bytes_unref(bytes);
    } else if (jsc_value_is_number(value)) {
        number_to_json(jsc_value_to_double(value), out);
    } else if (jsc_value_is_array(value)) {
        Held length_value(jsc_value_object_get_property(value, "length"));
        auto length = static_cast<unsigned>(jsc_value_to_int32(length_value.value));
        out = Json::array();
        out.get_ref<Json::array_t&>().reserve(length);
        for (unsigned i = 0; i < length; ++i) {
            Held item(jsc_value_object_get_property_at_index(value, i));
            Json element;
            if (!convert(item.value, depth + 1, element)) return false;
            out.push_back(std::move(element));
        }
    } else if (jsc_value_is_object(value)) {
        out = Json::object();
        gchar** names = jsc_value_object_enumerate_properties(value);
        bool ok = true;
        for (gchar** name = names; ok && name && *name; ++name) {
            Held item(jsc_value_object_get_property(value, *name));
            if (jsc_value_is_undefined(item.value) || jsc_value_is_function(item.value)) continue;
            Json member;
            ok = convert(item.value, depth + 1, member);
            if (ok) out[*name] = std::move(member);
        }
        g_strfreev(names);
        return ok;
    } else if (jsc_value_is_boolean(value)) {
        out = static_cast<bool>(jsc_value_to_boolean(value));
    } else {
        out = nullptr;  // undefined, null
    }
    return true;
}

}  // namespace

bool json_from_js(JSCValue* value, Json& out) { return convert(value, 0, out); }

bool json_from_text(const std::string& text, Json& out) {
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    struct TooDeep {};
    auto check = [](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth > kMaxJsDepth) throw TooDeep{};
        if (event != Json::parse_event_t::value) return true;
        if (parsed.is_number_unsigned()) {
            const auto v = parsed.get<std::uint64_t>();
            if (v > kExactLimit) number_to_json(static_cast<double>(v), parsed);
        } else if (parsed.is_number_integer()) {
            const auto v = parsed.get<std::int64_t>();
            if (v < -static_cast<std::int64_t>(kExactLimit) || v > static_cast<std::int64_t>(kExactLimit)) {
                number_to_json(static_cast<double>(v), parsed);
            }
        } else if (parsed.is_number_float()) {
            number_to_json(parsed.get<double>(), parsed);
        }
        return true;
    };
    try {
        out = Json::parse(text, check);
    } catch (const TooDeep&) {
        return false;
    } catch (const Json::exception&) {
        return false;
    }
    return !out.is_discarded();
}

bool bytes_from_js(JSCValue* list, Json& out) {
    if (!jsc_value_is_array(list)) return false;
    Held length_value(jsc_value_object_get_property(list, "length"));
    auto length = static_cast<unsigned>(jsc_value_to_int32(length_value.value));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    for (unsigned i = 0; i < length; ++i) {
        Held item(jsc_value_object_get_property_at_index(list, i));
        if (!jsc_value_is_number(item.value)) return false;
        const double d = jsc_value_to_double(item.value);
        if (!(d >= 0 && d <= 255) || d != std::trunc(d)) return false;
        bytes.push_back(static_cast<std::uint8_t>(d));
    }
    out = Json::binary(std::move(bytes));
    return true;
}

JSCValue* js_from_json(JSCContext* context, const Json& value) {
    // Single values directly (most answers are one); the engine's own JSON
    // reader builds containers faster than value-by-value calls would.
    switch (value.type()) {
        case Json::value_t::null: return jsc_value_new_null(context);
        case Json::value_t::boolean: return jsc_value_new_boolean(context, value.get<bool>());
        case Json::value_t::number_unsigned:
            return jsc_value_new_number(context, static_cast<double>(value.get<std::uint64_t>()));
        case Json::value_t::number_integer:
            return jsc_value_new_number(context, static_cast<double>(value.get<std::int64_t>()));
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d)) return jsc_value_new_null(context);  // as JSON would say
            return jsc_value_new_number(context, d);
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Text with a NUL or bytes that are not UTF-8 takes the JSON way
            // (escaped, or replaced).
            if (text.find('\0') == std::string::npos && g_utf8_validate(text.data(), text.size(), nullptr)) {
                return jsc_value_new_string(context, text.c_str());
            }
            break;
        }
        default: break;
    }
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return jsc_value_new_from_json(context, text.c_str());
}

}  // namespace nimbrel::desktop::shell
