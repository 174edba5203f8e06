#pragma once
// The server's view of one HTTP exchange, free of Beast, so the API is tested
// without sockets.

#include <map>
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

struct HttpOut {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string uid;  // for the log line, when known
};

HttpOut json_answer(int status, std::string body);
// {"error": code}
HttpOut error_answer(int status, const std::string& code);

}  // namespace norvale::server
