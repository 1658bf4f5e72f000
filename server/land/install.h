#pragma once

// Fills the db layer's hooks with what the landing engine and the object
// store provide: the projection of stale changeset rows, the fit check's
// sessions, the single writer of log records, the records store's reads and
// writes, and what a SQLite database attaches at open (the stores from the
// environment and the journal with its replay). The server calls it once at
// start-up, before it opens the database.

namespace trov::ops {

void install_land_hooks();

}  // namespace trov::ops
