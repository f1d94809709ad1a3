// The one exception type of the node. Its message is the exact English text
// that callers, peers and the page see; context is added only where the
// caller asks for it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace nimbrel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(const char* message) : std::runtime_error(message) {}

    // Returns a new error whose message is "<context>: <this message>".
    [[nodiscard]] Error with_context(const std::string& context) const {
        return Error(context + ": " + what());
    }
};

}  // namespace nimbrel
