#pragma once

#include <memory>

#include "base/result.h"
#include "hub/sql.h"
#include "hub/store.h"

namespace inkrelay::hub {

// Creates the hub's tables on a new database and brings an older one up to
// date; several hubs starting at once on one PostgreSQL database take turns.
// Errors: "migrate schema: <cause>"; a database written by a newer hub is
// refused with "database schema version %d is newer than this hub's %d".
base::Error MigrateSchema(SqlDatabase& db);

// The Store on a SQL database of either engine. The database must be migrated
// and outlive the store.
std::unique_ptr<Store> NewSqlStore(SqlDatabase& db, GuessLimits limits);

}  // namespace inkrelay::hub
