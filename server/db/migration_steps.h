#pragma once

// The numbered schema steps as data. Each step is a list of actions run in
// order inside the step's transaction: a schema batch, a column added only
// when a probe finds it missing, or one of the data-moving routines. The
// runner in migrate.cpp interprets them for SQLite and PostgreSQL alike.

#include <span>
#include <string>
#include <string_view>

namespace trov::db::schema {

enum class Act {
  Batch,   // run `sql` as one batch
  Column,  // when `table` has no column `column`, run `sql` (the ALTER)
  Data,    // run the data routine `data`
};

enum class DataStep {
  None,
  Topics9,        // topics get text ids
  FillPaths15,    // changeset_paths from the stored changes
  OldEncoding19,  // the old-encoding gate; sets the version itself
  Content28,      // changes and conflicts move into changeset records
};

struct Action {
  Act act;
  const char* table = nullptr;
  const char* column = nullptr;
  const char* sql = nullptr;
  DataStep data = DataStep::None;
};

struct Step {
  int number;
  // Steps up to 19 run whenever the stored version is below their number;
  // later steps only when it is exactly one below.
  std::span<const Action> actions;
  // Step 19 commits its schema part before the gate runs in a transaction
  // of its own; the gate then sets the version.
  bool gate_in_second_transaction = false;
};

// The SQLite base script (version 1) and its chain, steps 2 to 49.
std::string_view sqlite_base_script();
std::span<const Step> sqlite_steps();

// The whole PostgreSQL schema at the current version, and its chain,
// steps 15 to 49.
std::string_view postgres_schema_script();
std::span<const Step> postgres_steps();
// Indexes a fresh PostgreSQL install has that the chain itself never made;
// added after a chain ran so that migrated and fresh databases agree.
std::string_view postgres_extra_indexes();
// The PostgreSQL form of a SQLite schema text (BIGINT, BYTEA, identity ids,
// ADD COLUMN IF NOT EXISTS); tests build old PostgreSQL databases with it.
std::string postgres_form(std::string_view sqlite_sql);

}  // namespace trov::db::schema
