#pragma once
// This instance's viewers of broadcasts, fed from PostgreSQL: one connection
// LISTENs on BROADCAST_CHANNEL and each announcement makes the hub read, from
// the table every instance shares, what its viewers of that broadcast have not
// had yet. So a viewer gets every caption once and in order, whichever
// instance the publisher talks to, and a lost connection (ours or the
// database's) costs nothing the table still holds.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/broadcasts.h"
#include "server/http.h"

namespace norvale::server {

// One SSE frame with its id.
std::string sse_event(long long id, const std::string& name, const std::string& data);

class BroadcastHub {
  public:
    // `listen_url`: the database the announcements come from (its own
    // connection, beside the pool's).
    BroadcastHub(std::string listen_url, BroadcastStore& store, const ServerConfig& config);
    ~BroadcastHub();  // stop()
    BroadcastHub(const BroadcastHub&) = delete;
    BroadcastHub& operator=(const BroadcastHub&) = delete;

    void start();
    // Stops listening and lets go of every viewer's stream.
    void stop();
    // True while the LISTEN connection is up (tests wait for it).
    bool listening() const { return listening_; }

    enum class Join { joined, full };
    // A viewer of `broadcast` in `lang`. With `last_seq` (Last-Event-ID) it is
    // sent every kept caption after it; without, the latest lines as one state
    // event. Blocking (reads the table); from a worker thread.
    Join join(long long broadcast, const std::string& lang, std::optional<long long> last_seq,
              std::shared_ptr<StreamSink> sink);
    // Open viewers of `broadcast` on this instance.
    std::size_t viewers(long long broadcast);

    // What a notification says; public for tests.
    void announced(const std::string& payload);

  private:
    struct Viewer {
        std::string lang;
        long long last_seq = 0;  // under the room's delivery lock
        std::shared_ptr<StreamSink> sink;
    };
    struct Room {
        std::mutex delivering;                         // one delivery at a time, so order holds
        std::vector<std::shared_ptr<Viewer>> viewers;  // under the hub's mutex
    };

    std::shared_ptr<Room> room(long long broadcast, bool make);
    void deliver(long long broadcast);
    void deliver_all();
    void send(Viewer& v, const StoredCaption& c);
    void listen_loop();

    std::string listen_url_;
    BroadcastStore& store_;
    const ServerConfig& config_;
    std::mutex mutex_;
    std::map<long long, std::shared_ptr<Room>> rooms_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

}  // namespace norvale::server
