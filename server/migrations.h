#pragma once
// The schema's versioned migrations (server/migrations/NNNN_name.sql, compiled
// in) and their application at start.

#include <stdexcept>
#include <string>
#include <vector>

namespace pqxx {
class connection_base;
}

namespace norvale::server {

struct Migration {
    int version;
    const char* name;
    const char* sql;
};

// In version order.
const std::vector<Migration>& MIGRATIONS();

// The database holds a schema newer than this program knows.
class SchemaTooNew : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Applies the missing migrations in one transaction under an advisory lock, so
// instances starting together never race; returns the schema version now.
// Throws SchemaTooNew, or the database's failure (nothing applied).
int migrate(pqxx::connection_base& db);

}  // namespace norvale::server
