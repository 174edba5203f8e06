#pragma once
// A bounded pool of PostgreSQL connections (libpqxx). A connection that broke
// is dropped and made anew on next use, so the server recovers from a database
// restart by itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pqxx {
class connection_base;
}

namespace norvale::server {

// The database can't be reached, or a call to it failed on the way.
class DatabaseUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Database {
  public:
    // No connection is made here. `size` bounds the open connections.
    Database(std::string url, std::size_t size,
             std::chrono::milliseconds statement_timeout = std::chrono::seconds(5));
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `work` with a connection of the pool. Connection failures and a
    // connection that broke during `work` become DatabaseUnavailable; other
    // failures of `work` pass through.
    void with(const std::function<void(pqxx::connection_base&)>& work);

    // SELECT 1 on a pool connection.
    bool reachable();

    // A statement for the hot paths, prepared on each connection before its
    // next use (parsed and planned once a connection, not once a call); run it
    // with exec_prepared(name, ...).
    void prepare(std::string name, std::string sql);

  private:
    // pqxx::connection_base has no virtual destructor: deleting through it
    // would skip closing the connection, so the deleter knows the real type.
    struct Close {
        void operator()(pqxx::connection_base* c) const;
    };
    using Connection = std::unique_ptr<pqxx::connection_base, Close>;

    struct Pooled {
        Connection c;
        std::size_t prepared = 0;  // of statements_, in order
    };

    Connection open();

    std::string url_;
    std::size_t size_;
    std::chrono::milliseconds statement_timeout_;
    std::mutex mutex_;
    std::condition_variable free_;
    std::vector<Pooled> idle_;
    std::vector<std::pair<std::string, std::string>> statements_;
    std::size_t open_ = 0;  // idle plus lent out
};

}  // namespace norvale::server
