#pragma once
// A database of its own for each test, in the test session's private
// PostgreSQL cluster (NORVALE_TEST_PG_URL); dropped afterwards. Tests skip
// outside the test session.

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <cstdlib>
#include <random>
#include <string>

namespace norvale::test {

class TestDatabase {
  public:
    TestDatabase() {
        const char* base = std::getenv("NORVALE_TEST_PG_URL");
        if (!base || !*base) return;
        base_ = base;
        std::random_device rd;
        name_ = "test_" + std::to_string(rd()) + std::to_string(rd());
        pqxx::connection c(base_);
        pqxx::nontransaction(c).exec("CREATE DATABASE " + name_);
    }
    ~TestDatabase() {
        if (name_.empty()) return;
        try {
            pqxx::connection c(base_);
            pqxx::nontransaction(c).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool available() const { return !name_.empty(); }
    // libpq keyword form: the session's socket, this database.
    std::string url() const { return base_ + " dbname=" + name_; }

    // One value of a query (tests only; the query is a constant of the test).
    template <class T>
    T value(const std::string& sql) const {
        pqxx::connection c(url());
        return pqxx::nontransaction(c).exec(sql).at(0).at(0).template as<T>();
    }
    void exec(const std::string& sql) const {
        pqxx::connection c(url());
        pqxx::nontransaction(c).exec(sql);
    }

  private:
    std::string base_;
    std::string name_;
};

#define NORVALE_NEED_DATABASE(db)                     \
    if (!(db).available())                            \
    GTEST_SKIP() << "no NORVALE_TEST_PG_URL (run in " \
                    "scripts/test-session.sh)"

}  // namespace norvale::test
