#pragma once
// The server's view of one HTTP exchange, free of Beast, so the API is tested
// without sockets.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvale::server {

struct HttpIn {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string client_address;  // behind trusted proxies, the one they name
    std::string peer_address;    // the TCP peer
    std::string request_id;

    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string{} : it->second;
    }
};

// The body of an answer that goes on after its head (an event stream), fed
// from any thread.
class StreamSink {
  public:
    virtual ~StreamSink() = default;
    // Queues bytes for the client without waiting; false once the stream is
    // closed, the client gone, or its queue over the bound (the stream then closes).
    virtual bool push(std::string bytes) = 0;
    // Writes what is queued, then closes.
    virtual void close() = 0;
    virtual bool closed() const = 0;
};

struct HttpOut {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string uid;  // for the log line, when known
    // Set: the body is a stream with no length; called on a worker thread
    // with the stream's sink before the head is written.
    std::function<void(std::shared_ptr<StreamSink>)> stream;
};

// The route as the log shows it: a viewer link's code is a secret.
std::string route_for_log(const std::string& path);

HttpOut json_answer(int status, std::string body);
// {"error": code}
HttpOut error_answer(int status, const std::string& code);

}  // namespace norvale::server
