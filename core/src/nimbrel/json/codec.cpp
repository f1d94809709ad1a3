// The error text of a failed read, with its position where one is known.
#include "nimbrel/json/codec.hpp"

namespace nimbrel::json {

std::string failure_message(std::string_view input, const Failure& f) {
    if (!f.placed()) return f.message;
    std::size_t line = 0;
    std::size_t column = 0;
    Reader::position_of(input, f.offset, line, column);
    return f.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace nimbrel::json
