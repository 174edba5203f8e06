#pragma once
// How a recognizer's streaming phase ends, the same for every service.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace norvale {

// Awaits `phase` (first_to_end of the sender and the receiver) and returns
// which task ended first. However it ends, `flush` runs first, so pending
// pieces become sentences before anything else happens. Only a close with
// 1000 is the service's clean end; any other close code, or a connection
// dropped without a close frame, fails with SttError "<service> closed the
// connection: <code> <reason> (<meaning>)". Other failures pass unchanged; a
// cancellation passes without the flush.
boost::asio::awaitable<std::size_t> streaming_phase(std::string_view service,
                                                    boost::asio::awaitable<std::size_t> phase,
                                                    const std::function<void()>& flush);

}  // namespace norvale
