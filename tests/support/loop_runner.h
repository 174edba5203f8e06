#pragma once
// Runs a coroutine on a LoopThread and waits, bounded, for its outcome on the
// test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include "net/loop.h"

namespace norvale::test {

// The coroutine's result, or its exception rethrown. A coroutine still running
// after `bound` is a hung test: the loop is stopped (so nothing of the test is
// touched any more) and std::runtime_error("timed out") thrown.
template <class T>
T run_on(net::LoopThread& loop, boost::asio::awaitable<T> work,
         std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto done = boost::asio::co_spawn(loop.executor(), std::move(work), boost::asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready) {
        loop.stop();
        throw std::runtime_error("timed out");
    }
    return done.get();
}

}  // namespace norvale::test
