#include "engine/stt_phase.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

#include "engine/stt.h"
#include "net/websocket.h"

namespace norvale {

boost::asio::awaitable<std::size_t> streaming_phase(std::string_view service,
                                                    boost::asio::awaitable<std::size_t> phase,
                                                    const std::function<void()>& flush) {
    std::size_t ended = 1;
    std::exception_ptr failure;
    try {
        ended = co_await std::move(phase);
    } catch (const boost::system::system_error& e) {
        // The caller gave up on the run: no more callbacks.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (flush) flush();
    if (!failure) co_return ended;
    try {
        std::rethrow_exception(failure);
    } catch (const net::ConnectionClosed& e) {
        if (e.code != 1000) {
            throw SttError(std::string(service) + " closed the connection: " + e.describe(),
                           SttFailure::closed, {}, e.code);
        }
    }
    // 1000 seen while sending: the service ended the connection cleanly.
    co_return 1;
}

}  // namespace norvale
