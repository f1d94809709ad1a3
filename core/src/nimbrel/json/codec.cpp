// The error text of a failed read, with its position where one is known.
#include "nimbrel/json/codec.hpp"

#include <utility>

namespace nimbrel::json {

std::string failure_message(std::string_view input, const Failure& f) {
    if (!f.placed()) return f.message;
    std::size_t line = 0;
    std::size_t column = 0;
    Reader::position_of(input, f.offset, line, column);
    return f.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

namespace {
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
thread_local Writer tls_writer;
}  // namespace

Writer& thread_writer() { return tls_writer; }

std::string take_thread_output() {
    if (tls_writer.out.capacity() > kKeptCapacity) return std::exchange(tls_writer.out, std::string());
    return std::string(tls_writer.out);
}

}  // namespace detail

}  // namespace nimbrel::json
