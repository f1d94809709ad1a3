// Conversions between the page's JavaScript values and JSON values: made
// directly, or from JSON text for arguments of many values (the engine hands
// a container over value by value, about a tenth of a millisecond each,
// while a text crosses whole; a 10 MiB attachment is one value and is copied
// once).
#pragma once

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

namespace nimbrel::desktop::shell {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsDepth = 64;

// The JSON value of a cloned JavaScript value, as JSON.stringify would see
// plain data: undefined and functions in objects are left out, non-finite
// numbers become null, whole numbers become integers (exactly, up to
// 2^64 - 1: a double holds every whole number it can hold exactly). False
// when the value nests deeper than kMaxJsDepth (a cycle ends there too).
bool json_from_js(JSCValue* value, Json& out);

// The JSON value of arguments the page's bridge sent as JSON.stringify's
// text, with the rules of json_from_js: a whole number past 2^53, which the
// text writes as the shortest digits that read back as the same double, is
// the whole number that double holds. False for text that is no JSON or that
// nests deeper than kMaxJsDepth.
bool json_from_text(const std::string& text, Json& out);

// A bytes payload: the page's bridge sends raw bytes (an ArrayBuffer or a
// typed array given whole as a call's arguments) as a list of byte values,
// since the message channel carries only plain data. A binary value holding
// them; false when `list` is not a list of whole numbers from 0 to 255.
bool bytes_from_js(JSCValue* list, Json& out);

// A new JavaScript value in `context` for `value` (the caller owns it), or
// nullptr when the engine refuses it.
JSCValue* js_from_json(JSCContext* context, const Json& value);

}  // namespace nimbrel::desktop::shell
