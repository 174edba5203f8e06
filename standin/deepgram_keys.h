#pragma once
// Stand-in of Deepgram's key-management API as Deepgram documents it:
// GET /v1/projects and POST /v1/projects/{project_id}/keys with
// "Authorization: Token <key>"; a created key answers api_key_id, key,
// comment, scopes, tags and expiration_date; errors carry err_code, err_msg
// and request_id. Keys it made are checked with key_valid.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "standin/server.h"

namespace norvale::standin {

class DeepgramKeysStandin {
  public:
    // Serves on `server`, which must outlive the stand-in's use; only
    // `admin_key` may create keys in `project_id`.
    DeepgramKeysStandin(Server& server, std::string admin_key,
                        std::string project_id = "proj-norvale-1");

    std::string url() const;
    const std::string& project_id() const { return project_id_; }

    // Made here and not yet expired.
    bool key_valid(const std::string& key) const;
    std::size_t keys_created() const;
    // The next `count` key requests get `response` instead.
    void script(Response response, int count = 1);
    // Every request received for the key path.
    std::vector<Request> requests() const;

  private:
    Response create(const Request& r);

    Server& server_;
    std::string admin_key_;
    std::string project_id_;
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> keys_;
    std::optional<Response> scripted_;
    int scripted_count_ = 0;
    RouteGuard routes_;  // last: ends first
};

}  // namespace norvale::standin
