#include "server/migrations.h"

#include <pqxx/pqxx>

namespace norvale::server {
namespace {

// Any fixed number: every instance takes the same lock.
constexpr long long MIGRATION_LOCK = 0x4e6f7276616c65;  // "Norvale"

}  // namespace

int migrate(pqxx::connection_base& db) {
    pqxx::work tx(db);
    tx.exec_params("SELECT pg_advisory_xact_lock($1)", MIGRATION_LOCK);
    tx.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version integer PRIMARY KEY, name text NOT NULL,"
        " applied_at timestamptz NOT NULL DEFAULT now())");
    int current =
        tx.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0].as<int>();
    const int known = MIGRATIONS().empty() ? 0 : MIGRATIONS().back().version;
    if (current > known)
        throw SchemaTooNew("the database's schema is version " + std::to_string(current) +
                           ", newer than this norvale-server knows (" + std::to_string(known) +
                           "); run a newer norvale-server");
    for (const auto& m : MIGRATIONS()) {
        if (m.version <= current) continue;
        tx.exec(m.sql);
        tx.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", m.version,
                       std::string(m.name));
        current = m.version;
    }
    tx.commit();
    return current;
}

}  // namespace norvale::server
