// The loopback HTTP server on real sockets, under failures another program or
// the system can cause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "net/loopback_server.h"
#include "tests/support/raw_client.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

// Takes every free descriptor below a low limit, so the next accept finds none.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(LoopbackHttpServer, AFailedAcceptLeavesThePortServing) {
    net::LoopbackHttpServer server([](const net::LoopbackRequest& req) {
        return net::LoopbackReply{200, "text/plain", "seen " + req.target};
    });
    const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Served once first, so the server's thread runs before the descriptors are
    // gone (sanitizers need a pipe when a thread starts).
    {
        test::RawClient first(server.port());
        first.send(request);
        ASSERT_TRUE(first.read_all(10s).ends_with("seen /x"));
    }

    // The client's socket exists before the descriptors run out; its connection
    // then waits in the backlog while the server's accept fails.
    const int early = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(early, 0);
    const timeval bound{10, 0};  // a deaf server fails the test instead of hanging it
    ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    {
        DescriptorsUsedUp used_up;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::this_thread::sleep_for(300ms);
    }
    ::send(early, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[1024];
    for (ssize_t n; (n = ::recv(early, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    ::close(early);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("seen /x")) << answer;

    test::RawClient later(server.port());
    later.send(request);
    EXPECT_TRUE(later.read_all(10s).ends_with("seen /x"));
}

}  // namespace
