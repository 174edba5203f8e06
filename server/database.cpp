/*
 * Lends one connection at a time to each caller of with() and takes it back when the work ends. A
 * lent place is counted in open_ and may be empty at first; open() fills it outside the lock, so a
 * slow connect doesn't hold up other callers. Statements given to prepare() are only recorded, and
 * with() runs those a connection still lacks before the work.
 */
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
        // PostgreSQL reads a bare number here as milliseconds: 5 s becomes 5000.
        tx.exec("SET statement_timeout = " + std::to_string(statement_timeout_.count()));
        return c;
    } catch (const pqxx::broken_connection& e) {
        throw DatabaseUnavailable(e.what());
    }
}

void Database::prepare(std::string name, std::string sql) {
    std::lock_guard lock(mutex_);
    for (const auto& [n, q] : statements_)
        if (n == name) return;  // every user of a statement gives it the same text
    // Append only: Pooled::prepared is an index into this list, so its order must not change.
    statements_.emplace_back(std::move(name), std::move(sql));
}

void Database::with(const std::function<void(pqxx::connection_base&)>& work) {
    Pooled p;
    std::vector<std::pair<std::string, std::string>> unprepared;
    {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
        if (!idle_.empty()) {
            p = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++open_;
        }
        // With five statements and prepared at 2, the last three are copied. The copy is needed
        // because prepare() may grow the vector once the lock is released.
        if (p.prepared < statements_.size())
            unprepared.assign(statements_.begin() + static_cast<std::ptrdiff_t>(p.prepared),
                              statements_.end());
    }
    // Gives the connection back, or its place when it is gone.
    struct Return {
        Database& db;
        Pooled& p;
        ~Return() {
            std::lock_guard lock(db.mutex_);
            if (p.c && p.c->is_open())
                db.idle_.push_back(std::move(p));
            else
                --db.open_;
            db.free_.notify_one();
        }
    } give_back{*this, p};
    try {
        if (!p.c) p.c = open();
        for (const auto& [name, sql] : unprepared) {
            p.c->prepare(name, sql);
            // Counted one by one, so a failure midway leaves the number that really succeeded.
            ++p.prepared;
        }
        work(*p.c);
    } catch (const pqxx::broken_connection& e) {
        p.c.reset();
        throw DatabaseUnavailable(e.what());
    } catch (const pqxx::in_doubt_error& e) {
        p.c.reset();
        throw DatabaseUnavailable(e.what());
    } catch (const pqxx::sql_error& e) {
        // A server that shuts down or a cancelled statement: the connection's
        // state is unknown, so it goes.
        const std::string state = e.sqlstate();
        // Class 57 includes 57014, which the statement timeout raises; class 08 is connection
        // failures.
        if (state.rfind("57", 0) == 0 || state.rfind("08", 0) == 0) {
            p.c.reset();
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
