// The event-stream reader against one stream cut at every place a network
// could cut it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "net/sse_reader.h"

using norvale::net::SseEvent;
using norvale::net::SseReader;

namespace {

// "event|id|data" per event.
std::vector<std::string> read_all(const std::vector<std::string_view>& pieces) {
    SseReader reader;
    std::vector<std::string> out;
    for (auto piece : pieces)
        reader.feed(piece, [&](const SseEvent& ev) {
            out.push_back(ev.event + "|" + ev.id + "|" + ev.data);
        });
    return out;
}

// Byte-order mark, LF, CRLF and CR line ends, a comment, a field without a
// colon, multi-line data, a named event, ids, an event of no data (dropped).
const std::string STREAM =
    "\xEF\xBB\xBF"
    "data: one\n\n"
    ": keep-alive\r\n"
    "id: 7\r\n"
    "data: two\r\n"
    "data:  lines\r\n\r\n"
    "event: status\rdata: {\"a\":1}\r\r"
    "id: 8\n\n"
    "data\n\n"
    "data: 안녕하세요\n\n";

const std::vector<std::string> EVENTS = {"message||one", "message|7|two\n lines",
                                         "status|7|{\"a\":1}", "message|8|",
                                         "message|8|안녕하세요"};

TEST(SseReader, EveryCutOfTheStreamGivesTheSameEvents) {
    const std::string_view all = STREAM;
    EXPECT_EQ(read_all({all}), EVENTS);
    for (std::size_t i = 0; i <= all.size(); ++i) {
        for (std::size_t j = i; j <= all.size(); ++j) {
            ASSERT_EQ(read_all({all.substr(0, i), all.substr(i, j - i), all.substr(j)}), EVENTS)
                << "cut at " << i << " and " << j;
        }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(read_all(bytes), EVENTS);
}

TEST(SseReader, AnEventNotYetEndedIsHeldAndAnEndlessLineFails) {
    EXPECT_EQ(read_all({"data: half"}), std::vector<std::string>{});
    // No byte-order mark: the first bytes are data, even when few.
    EXPECT_EQ(read_all({"d", "ata: x\n", "\n"}), std::vector<std::string>{"message||x"});
    SseReader reader(16);
    EXPECT_THROW(reader.feed(std::string(17, 'a'), [](const SseEvent&) {}), std::runtime_error);
}

}  // namespace
