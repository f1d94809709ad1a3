// Telling cancellation apart from failure. A cancelled wait throws
// boost::system::system_error(operation_aborted); a loop that catches every
// error of a pass must let this one through (or rethrow it), since every
// further co_await of a cancelled task throws it again.
#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace nimbrel::runtime {

inline bool is_cancellation(const std::exception& e) {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    // A wait on a channel reports the same cancellation in the channel's own code.
    return se && (se->code() == boost::asio::error::operation_aborted ||
                  se->code() == boost::asio::experimental::error::channel_cancelled);
}

inline bool is_cancellation(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

}  // namespace nimbrel::runtime
