#include "server/database.h"

#include <pqxx/pqxx>

namespace norvale::server {

Database::Database(std::string url, std::size_t size, std::chrono::milliseconds statement_timeout)
    : url_(std::move(url)), size_(size), statement_timeout_(statement_timeout) {}

Database::~Database() = default;

void Database::Close::operator()(pqxx::connection_base* c) const {
    delete static_cast<pqxx::connection*>(c);
}

Database::Connection Database::open() {
    try {
        Connection c(new pqxx::connection(url_));
        pqxx::nontransaction tx(*c);
        tx.exec("SET statement_timeout = " + std::to_string(statement_timeout_.count()));
        return c;
    } catch (const pqxx::broken_connection& e) {
        throw DatabaseUnavailable(e.what());
    }
}

void Database::with(const std::function<void(pqxx::connection_base&)>& work) {
    Connection c;
    {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
        if (!idle_.empty()) {
            c = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_;
        }
    }
    // Gives the connection back, or its place when it is gone.
    struct Return {
        Database& db;
        Connection& c;
        ~Return() {
            std::lock_guard lock(db.mutex_);
            if (c && c->is_open())
                db.idle_.push_back(std::move(c));
            else
                --db.open_;
            db.free_.notify_one();
        }
    } give_back{*this, c};
    if (!c) c = open();
    try {
        work(*c);
    } catch (const pqxx::broken_connection& e) {
        c.reset();
        throw DatabaseUnavailable(e.what());
    } catch (const pqxx::in_doubt_error& e) {
        c.reset();
        throw DatabaseUnavailable(e.what());
    } catch (const pqxx::sql_error& e) {
        // A server that shuts down or a cancelled statement: the connection's
        // state is unknown, so it goes.
        const std::string state = e.sqlstate();
        if (state.rfind("57", 0) == 0 || state.rfind("08", 0) == 0) {
            c.reset();
            throw DatabaseUnavailable(e.what());
        }
        throw;
    }
}

bool Database::reachable() {
    try {
        with([](pqxx::connection_base& c) { pqxx::nontransaction(c).exec("SELECT 1"); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace norvale::server
