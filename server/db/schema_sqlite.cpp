// The SQLite layout: the version-1 base script and every step to the current
// version. The stored CREATE texts are part of the file format, so every
// column is declared exactly as the layout lists it.

#include <array>

#include "server/db/migration_steps.h"

namespace trov::db::schema {
namespace {

// The version-1 layout. open_sqlite runs it at every open, so each statement has IF NOT EXISTS and
// leaves a table that is already there as it is, whatever its columns. A new file starts here and
// then takes all the steps, so later columns belong in a step: adding email to users here would
// make step 2 fail on a duplicate column. A step must not drop one of these tables either, because
// the next open would create it again, empty.
constexpr const char* BASE = R"SQL(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  is_admin INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id),
  token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_used_at TEXT
);
CREATE TABLE IF NOT EXISTS personas (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id),
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  UNIQUE (user_id, name)
);
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  rules TEXT NOT NULL DEFAULT '{}',
  created_by INTEGER NOT NULL REFERENCES users (id),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  project_id INTEGER NOT NULL REFERENCES projects (id),
  user_id INTEGER NOT NULL REFERENCES users (id),
  role TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE TABLE IF NOT EXISTS objects (
  project_id INTEGER NOT NULL,
  hash BLOB NOT NULL,
  kind INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (project_id, hash)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS lands (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  changesets TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mainline (
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  tree BLOB NOT NULL,
  land_id INTEGER,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, seq)
);
CREATE TABLE IF NOT EXISTS mainline_changes (
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  old_blob BLOB,
  new_blob BLOB,
  PRIMARY KEY (project_id, path, seq)
);
CREATE TABLE IF NOT EXISTS changesets (
  id TEXT PRIMARY KEY,
  project_id INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  topic TEXT,
  visibility TEXT NOT NULL DEFAULT 'private',
  team_write INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  version INTEGER NOT NULL,
  base_seq INTEGER NOT NULL,
  changes TEXT NOT NULL,
  conflicts TEXT NOT NULL DEFAULT '[]',
  landed_seq INTEGER,
  persona_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS changesets_project_state ON changesets (project_id, state);
CREATE TABLE IF NOT EXISTS changeset_versions (
  changeset_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  base_seq INTEGER NOT NULL,
  changes TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (changeset_id, version)
);
CREATE TABLE IF NOT EXISTS attestations (
  id INTEGER PRIMARY KEY,
  changeset_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  kind TEXT NOT NULL,
  passed INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS refs (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  seq INTEGER NOT NULL,
  tree BLOB NOT NULL,
  user_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
CREATE TABLE IF NOT EXISTS views (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  paths TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  project_id INTEGER,
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)SQL";

using A = Action;
// Short names for the tables below. A Batch entry carries only SQL, a Column entry also names a
// table and a column that its SQL adds, and a Data entry has no SQL and names its work by a
// DataStep.
constexpr Act B = Act::Batch;
constexpr Act C = Act::Column;
constexpr Act D = Act::Data;

// Fills the new namespace from visibility: 'team' becomes team, and anything else a tilde with the
// owner's name, so a private changeset of user ana gets ~ana. An owner without a users row gives a
// bare tilde. Changesets are filled before their versions, which copy the value from them. The
// last two inserts give existing projects the team namespace, readable by members. The uniqueness
// of oidc_subject is an index of its own because SQLite can't add a UNIQUE column with ALTER
// TABLE.
const Action S2[] = {
    {B, nullptr, nullptr, R"SQL(
ALTER TABLE users ADD COLUMN email TEXT;
ALTER TABLE users ADD COLUMN oidc_subject TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS users_oidc ON users (oidc_subject) WHERE oidc_subject IS NOT NULL;
ALTER TABLE tokens ADD COLUMN scope TEXT NOT NULL DEFAULT 'admin';
ALTER TABLE tokens ADD COLUMN project_id INTEGER;
ALTER TABLE tokens ADD COLUMN persona TEXT;
ALTER TABLE tokens ADD COLUMN expires_at TEXT;
ALTER TABLE changesets ADD COLUMN namespace TEXT NOT NULL DEFAULT '';
ALTER TABLE changeset_versions ADD COLUMN namespace TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS namespaces (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  listed INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
CREATE TABLE IF NOT EXISTS namespace_grants (
  project_id INTEGER NOT NULL,
  namespace TEXT NOT NULL,
  principal TEXT NOT NULL,
  access TEXT NOT NULL,
  PRIMARY KEY (project_id, namespace, principal)
);
UPDATE changesets SET namespace = CASE WHEN visibility = 'team' THEN 'team'
  ELSE '~' || COALESCE((SELECT u.name FROM users u WHERE u.id = changesets.owner_id), '') END;
UPDATE changeset_versions SET namespace = COALESCE(
  (SELECT c.namespace FROM changesets c WHERE c.id = changeset_versions.changeset_id), namespace);
INSERT OR IGNORE INTO namespaces (project_id, name, listed, created_at)
  SELECT id, 'team', 1, created_at FROM projects;
INSERT OR IGNORE INTO namespace_grants (project_id, namespace, principal, access)
  SELECT id, 'team', 'members', 'read' FROM projects;
)SQL"},
};

// Existing changesets hold NULL in after. No foreign key ties the topic text of a changeset to
// this table, so a topic can be in use without a row here.
const Action S3[] = {{B, nullptr, nullptr, R"SQL(
ALTER TABLE changesets ADD COLUMN after TEXT;
CREATE TABLE IF NOT EXISTS topics (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  land_together INTEGER NOT NULL DEFAULT 0,
  updated_by INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
)SQL"}};

// Attestations and refs written before this step keep NULL in the signature columns. For the
// queue, existing changesets get queued = 0 and NULL in the three columns that go with it. The
// index on events holds a project's events in id order, so reading on from a known id is a single
// range scan.
const Action S4[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS signing_keys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  persona TEXT,
  public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  algorithm TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE attestations ADD COLUMN signature TEXT;
ALTER TABLE attestations ADD COLUMN key_fingerprint TEXT;
ALTER TABLE refs ADD COLUMN signature TEXT;
ALTER TABLE refs ADD COLUMN key_fingerprint TEXT;
ALTER TABLE changesets ADD COLUMN queued INTEGER NOT NULL DEFAULT 0;
ALTER TABLE changesets ADD COLUMN queued_by INTEGER;
ALTER TABLE changesets ADD COLUMN queued_persona INTEGER;
ALTER TABLE changesets ADD COLUMN queued_at TEXT;
CREATE TABLE IF NOT EXISTS webhooks (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  events TEXT NOT NULL DEFAULT '[]',
  created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  last_event_id INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS events_project ON events (project_id, id);
)SQL"}};

// SQLite adds a NOT NULL column only with a default that isn't NULL, so existing objects get 0.
// The entry names table and column beside the SQL, as ADD COLUMN has no IF NOT EXISTS form.
const Action S5[] = {{C, "objects", "z", "ALTER TABLE objects ADD COLUMN z INTEGER NOT NULL DEFAULT 0"}};

// git does not require commit messages to be valid UTF-8, so message is a BLOB and keeps its
// bytes. The primary keys lead from a seq to its commit; the two indexes lead back from a commit
// to the seq. They are not unique, so the same commit may stand at more than one seq.
const Action S6[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS git_import (
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  commit_id TEXT NOT NULL,
  author TEXT NOT NULL,
  committer TEXT NOT NULL,
  extra BLOB NOT NULL,
  message BLOB NOT NULL,
  PRIMARY KEY (project_id, seq)
);
CREATE TABLE IF NOT EXISTS git_shas (
  project_id INTEGER NOT NULL,
  hash BLOB NOT NULL,
  sha BLOB NOT NULL,
  PRIMARY KEY (project_id, hash)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS git_commits (
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  sha BLOB NOT NULL,
  PRIMARY KEY (project_id, seq)
);
CREATE INDEX IF NOT EXISTS git_import_commit ON git_import (project_id, commit_id);
CREATE INDEX IF NOT EXISTS git_commits_sha ON git_commits (project_id, sha);
)SQL"}};

// Built like step 5: the default of 0 fills the existing objects and makes NOT NULL possible.
const Action S7[] = {{C, "objects", "ext", "ALTER TABLE objects ADD COLUMN ext INTEGER NOT NULL DEFAULT 0"}};

// Existing users hold NULL in password_hash, which has no default. A session is found through the
// index behind the UNIQUE token_hash, and all sessions of one user through web_sessions_user.
const Action S8[] = {
    {C, "users", "password_hash", "ALTER TABLE users ADD COLUMN password_hash TEXT"},
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS web_sessions (
  id INTEGER PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users (id),
  csrf TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS web_sessions_user ON web_sessions (user_id);
)SQL"},
};

// The work of this version is done in code chosen by the DataStep, so no statement is listed here.
const Action S9[] = {{D, nullptr, nullptr, nullptr, DataStep::Topics9}};

// Renumbers the versions of certain landed or archived changesets to start at 0. The ids go into a
// temporary table first, because the updates change the very version 1 that the selection looks
// for. Versions are part of the primary key, so lowering them directly could meet a neighbour not
// yet moved. They pass through negative numbers instead: 1, 2, 3 become -1, -2, -3 and then 0, 1,
// 2. Attestations and the current version move down by one as well, to keep pointing at the same
// content. Changesets with a signed attestation keep their numbers.
const Action S10[] = {{B, nullptr, nullptr, R"SQL(
CREATE TEMP TABLE shift AS SELECT c.id AS id FROM changesets c
  WHERE c.state IN ('landed', 'archived')
    AND EXISTS (SELECT 1 FROM changeset_versions v
                WHERE v.changeset_id = c.id AND v.version = 1 AND v.changes = '[]')
    AND NOT EXISTS (SELECT 1 FROM changeset_versions v
                    WHERE v.changeset_id = c.id AND v.version = 0)
    AND NOT EXISTS (SELECT 1 FROM attestations a
                    WHERE a.changeset_id = c.id AND a.signature IS NOT NULL);
UPDATE changeset_versions SET version = -version WHERE changeset_id IN (SELECT id FROM shift);
UPDATE changeset_versions SET version = -version - 1 WHERE changeset_id IN (SELECT id FROM shift);
UPDATE attestations SET version = version - 1 WHERE changeset_id IN (SELECT id FROM shift);
UPDATE changesets SET version = version - 1 WHERE id IN (SELECT id FROM shift);
DROP TABLE shift;
)SQL"}};

// Existing imports start with the empty list '[]' in merged. Several merged commits can share a
// seq; the index with pos gives them in order. The primary key stores a commit once per project,
// and sha may stay NULL.
const Action S11[] = {
    {C, "git_import", "merged", "ALTER TABLE git_import ADD COLUMN merged TEXT NOT NULL DEFAULT '[]'"},
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS git_merged (
  project_id INTEGER NOT NULL,
  commit_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  changeset_id TEXT NOT NULL,
  parents TEXT NOT NULL,
  tree BLOB NOT NULL,
  author TEXT NOT NULL,
  committer TEXT NOT NULL,
  extra BLOB NOT NULL,
  message BLOB NOT NULL,
  sha BLOB,
  PRIMARY KEY (project_id, commit_id)
);
CREATE INDEX IF NOT EXISTS git_merged_seq ON git_merged (project_id, seq, pos);
CREATE INDEX IF NOT EXISTS git_merged_changeset ON git_merged (changeset_id);
)SQL"},
};

// Task numbers count per project, with one counter row for each, and the UNIQUE constraint refuses
// a number used twice. Links and notes refer to the id, which is unique across projects. With
// state before priority and number in tasks_open, the tasks of one state come out sorted, lowest
// priority value first. The key of task_links allows a task many changesets and a changeset many
// tasks.
const Action S12[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  number INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT 'task',
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  writeup TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 2,
  visibility TEXT NOT NULL DEFAULT 'public',
  author_id INTEGER NOT NULL,
  author_persona_id INTEGER NOT NULL,
  claimed_user_id INTEGER,
  claimed_persona_id INTEGER,
  claimed_at TEXT,
  completed_seq INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT,
  UNIQUE (project_id, number)
);
CREATE TABLE IF NOT EXISTS task_counters (
  project_id INTEGER PRIMARY KEY,
  last INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS task_links (
  task_id INTEGER NOT NULL,
  changeset_id TEXT NOT NULL,
  completes INTEGER NOT NULL DEFAULT 0,
  user_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, changeset_id)
);
CREATE TABLE IF NOT EXISTS task_notes (
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tasks_open ON tasks (project_id, state, priority, number);
CREATE INDEX IF NOT EXISTS task_links_changeset ON task_links (changeset_id);
CREATE INDEX IF NOT EXISTS task_notes_task ON task_notes (task_id, id);
)SQL"}};

// The entry names only parent_id but adds three columns, so parent_id stands for the group and the
// three statements must stay together. The index comes as a later entry because it needs the
// column.
const Action S13[] = {
    {C, "tasks", "parent_id", R"SQL(
ALTER TABLE tasks ADD COLUMN parent_id INTEGER;
ALTER TABLE tasks ADD COLUMN for_user_id INTEGER;
ALTER TABLE tasks ADD COLUMN for_persona TEXT NOT NULL DEFAULT '';
)SQL"},
    {B, nullptr, nullptr, "CREATE INDEX IF NOT EXISTS tasks_parent ON tasks (parent_id);"},
};

// Tables come first, then the columns, then the indexes that need those columns. The index on
// email covers only rows with email_verified_at set: several users may enter the same address, but
// only one can hold it as verified. In domain_claims the key includes the user, so two users may
// claim one domain at the same time. personal_user_id is UNIQUE yet may be NULL in many rows,
// since SQLite treats NULLs as distinct.
const Action S14[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS orgs (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  personal_user_id INTEGER UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  auto_join INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER NOT NULL,
  verified_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS org_members (
  org_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (org_id, user_id)
);
CREATE TABLE IF NOT EXISTS domain_claims (
  domain TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  token TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (domain, user_id)
);
CREATE TABLE IF NOT EXISTS email_tokens (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  email TEXT NOT NULL,
  purpose TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_logins (
  poll_hash TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  client TEXT NOT NULL,
  state TEXT NOT NULL,
  user_id INTEGER,
  started_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS waitlist (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS org_members_user ON org_members (user_id);
CREATE INDEX IF NOT EXISTS domain_claims_user ON domain_claims (user_id);
)SQL"},
    {C, "projects", "org_id", "ALTER TABLE projects ADD COLUMN org_id INTEGER"},
    {C, "users", "display_name", "ALTER TABLE users ADD COLUMN display_name TEXT"},
    {C, "users", "email_verified_at", "ALTER TABLE users ADD COLUMN email_verified_at TEXT"},
    {C, "users", "google_sub", "ALTER TABLE users ADD COLUMN google_sub TEXT"},
    {B, nullptr, nullptr, R"SQL(
CREATE INDEX IF NOT EXISTS projects_org ON projects (org_id);
CREATE UNIQUE INDEX IF NOT EXISTS users_google ON users (google_sub) WHERE google_sub IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS users_email_verified ON users (email) WHERE email_verified_at IS NOT NULL;
)SQL"},
};

// The table must exist before the data step runs. Its primary key answers which paths a changeset
// has, and the index answers which changesets of a project have a path.
const Action S15[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS changeset_paths (
  project_id INTEGER NOT NULL,
  changeset_id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (changeset_id, path)
);
CREATE INDEX IF NOT EXISTS changeset_paths_path ON changeset_paths (project_id, path);
)SQL"},
    {D, nullptr, nullptr, nullptr, DataStep::FillPaths15},
};

// Two changesets can have several edges, one per path. The key is no help when only b is known,
// hence the index on b. To the key, (a, b) and (b, a) are different edges, so the order of the
// ends matters to whoever writes them. conflict_index has a row per project, so a project without
// any edge can still be recorded there.
const Action S16[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS conflict_edges (
  project_id INTEGER NOT NULL,
  a TEXT NOT NULL,
  b TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (a, b, path)
);
CREATE TABLE IF NOT EXISTS conflict_index (
  project_id INTEGER PRIMARY KEY,
  built_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS conflict_edges_b ON conflict_edges (b);
CREATE INDEX IF NOT EXISTS conflict_edges_project ON conflict_edges (project_id);
)SQL"}};

// Lands recorded before this step keep NULL. The type is TEXT, unlike the INTEGER queued_by of
// changesets.
const Action S17[] = {{C, "lands", "queued_by", "ALTER TABLE lands ADD COLUMN queued_by TEXT"}};
// NULL means not stale, so existing changesets start out as current; stale_endpoints tests a row
// field of the same name.
const Action S18[] = {{C, "changesets", "stale_seq", "ALTER TABLE changesets ADD COLUMN stale_seq INTEGER"}};

// The map, the report table and both legacy columns are in place before the data step at the end,
// which must stay last. An old hash has exactly one new hash within a project, as the primary key
// sees to. The legacy columns are nullable, so a row that has no old value needs none.
const Action S19[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS encoding_map (
  project_id INTEGER NOT NULL,
  old BLOB NOT NULL,
  new BLOB NOT NULL,
  PRIMARY KEY (project_id, old)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS encoding_migrated (
  project_id INTEGER PRIMARY KEY,
  migrated_at TEXT NOT NULL,
  report TEXT NOT NULL DEFAULT ''
);
)SQL"},
    {C, "changeset_versions", "legacy_hash", "ALTER TABLE changeset_versions ADD COLUMN legacy_hash BLOB"},
    {C, "refs", "legacy_tree", "ALTER TABLE refs ADD COLUMN legacy_tree BLOB"},
    {D, nullptr, nullptr, nullptr, DataStep::OldEncoding19},
};

// These rows belong to a seq of the mainline, not to a changeset version as in attestations. The
// index is not unique, so one revision can collect several of them, also of the same kind.
const Action S20[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS revision_attestations (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  passed INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  signature TEXT,
  key_fingerprint TEXT
);
CREATE INDEX IF NOT EXISTS revision_attestations_seq ON revision_attestations (project_id, seq);
)SQL"}};

// The unique index allows one reset at most for each seq of a project, although the table has an
// id of its own.
const Action S21[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS resets (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  target INTEGER NOT NULL,
  abandoned_from INTEGER NOT NULL,
  abandoned_to INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL,
  persona_id INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS resets_seq ON resets (project_id, seq);
)SQL"}};

// One invitation per organisation and address: inviting the same address again has to replace or
// update the row. The unique index on join_token needs no WHERE, because organisations without a
// token hold NULL and NULLs don't collide.
const Action S22[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS org_invites (
  token_hash TEXT PRIMARY KEY,
  org_id INTEGER NOT NULL,
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  invited_by INTEGER NOT NULL,
  expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (org_id, email)
);
)SQL"},
    {C, "orgs", "join_token", "ALTER TABLE orgs ADD COLUMN join_token TEXT"},
    {B, nullptr, nullptr, "CREATE UNIQUE INDEX IF NOT EXISTS orgs_join_token ON orgs (join_token);"},
};

// Existing changesets get 0, so none of them turns into a draft.
const Action S23[] = {{C, "changesets", "draft", "ALTER TABLE changesets ADD COLUMN draft INTEGER NOT NULL DEFAULT 0"}};

// With project_id as the key, a project has one move at most, and a new one must overwrite the old
// row.
const Action S24[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS project_moves (
  project_id INTEGER PRIMARY KEY,
  state TEXT NOT NULL,
  server TEXT NOT NULL,
  project TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
)SQL"}};

// The key has no project in it, so a count stored for a pair serves every project.
const Action S25[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS line_counts (
  pair BLOB PRIMARY KEY,
  added INTEGER NOT NULL,
  removed INTEGER NOT NULL
);
)SQL"}};

// Each node has one row under its own text id, so a repeated report has to update that row, not
// add another.
const Action S26[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  info TEXT NOT NULL,
  stats TEXT NOT NULL
);
)SQL"}};

// The unique index on repo and branch spans all projects: two mirrors can't push to the same
// branch. A project may still have many mirrors. The pushed columns have no default and are NULL
// in a new mirror until they are set, while failures counts from 0.
const Action S27[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS github_installations (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL,
  account TEXT NOT NULL,
  account_type TEXT NOT NULL,
  linked_by INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS github_mirrors (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  ref_name TEXT NOT NULL,
  installation_id INTEGER NOT NULL,
  repo TEXT NOT NULL,
  branch TEXT NOT NULL,
  allow_force INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  pushed_seq INTEGER,
  pushed_sha TEXT,
  pushed_at TEXT,
  last_error TEXT,
  failures INTEGER NOT NULL DEFAULT 0,
  retry_at TEXT,
  lease_until TEXT
);
CREATE INDEX IF NOT EXISTS github_installations_org ON github_installations (org_id);
CREATE INDEX IF NOT EXISTS github_mirrors_project ON github_mirrors (project_id);
CREATE UNIQUE INDEX IF NOT EXISTS github_mirrors_branch ON github_mirrors (repo, branch);
)SQL"}};

// The order is essential. The content columns are added beside the old ones, the data step runs
// while both exist, and only then are the old columns dropped. From here on no step may read
// changes or conflicts, while earlier ones such as step 10 still can. The new columns are nullable
// because there is no sensible default for existing rows.
const Action S28[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS records (
  project_id INTEGER NOT NULL,
  hash BLOB NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (project_id, hash)
);
ALTER TABLE changesets ADD COLUMN content BLOB;
ALTER TABLE changeset_versions ADD COLUMN content BLOB;
ALTER TABLE changeset_versions ADD COLUMN json_hash BLOB;
)SQL"},
    {D, nullptr, nullptr, nullptr, DataStep::Content28},
    {B, nullptr, nullptr, R"SQL(
ALTER TABLE changesets DROP COLUMN changes;
ALTER TABLE changesets DROP COLUMN conflicts;
ALTER TABLE changeset_versions DROP COLUMN changes;
)SQL"},
};

// Steps up to 28 run before these tables exist, and open_sqlite keeps the pack store switched off
// for the whole chain, so migrations write their objects as rows. pack_stats has the same key as
// pack_files but no blobs, which lets sizes be summed without reading the packs.
const Action S29[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS pack_files (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  pack BLOB NOT NULL,
  idx BLOB NOT NULL,
  PRIMARY KEY (project_id, name)
);
CREATE TABLE IF NOT EXISTS pack_list (
  project_id INTEGER NOT NULL,
  n INTEGER NOT NULL,
  sidx BLOB NOT NULL,
  PRIMARY KEY (project_id, n)
);
CREATE TABLE IF NOT EXISTS pack_stats (
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  objects INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  PRIMARY KEY (project_id, name)
);
)SQL"}};

// Older versions get an empty note, never NULL.
const Action S30[] = {
    {C, "changeset_versions", "note", "ALTER TABLE changeset_versions ADD COLUMN note TEXT NOT NULL DEFAULT ''"}};

// The primary key lets a land be undone once at most. The index on seq is not unique, so one
// revision may undo several lands.
const Action S31[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS unlands (
  project_id INTEGER NOT NULL,
  land_seq INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (project_id, land_seq)
);
CREATE INDEX IF NOT EXISTS unlands_seq ON unlands (project_id, seq);
)SQL"}};

// Sessions that are open during the upgrade keep NULL here.
const Action S32[] = {{C, "web_sessions", "acting_as", "ALTER TABLE web_sessions ADD COLUMN acting_as INTEGER"}};

// A filter name is unique per user, project and list, so two users can use the same name without
// affecting each other.
const Action S33[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS list_filters (
  user_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  list TEXT NOT NULL,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, project_id, list, name)
);
)SQL"}};

// custom_role is plain text without a foreign key: SQLite doesn't check that the role exists in
// project_roles, and removing a role leaves the name in members. Existing members hold NULL and
// keep their role column unchanged.
const Action S34[] = {
    {B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS project_roles (
  project_id INTEGER NOT NULL REFERENCES projects (id),
  name TEXT NOT NULL,
  abilities TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
)SQL"},
    {C, "members", "custom_role", "ALTER TABLE members ADD COLUMN custom_role TEXT"},
};

// The empty text is the starting value for all existing changesets, so readers need no NULL case.
const Action S35[] = {{C, "changesets", "stack", "ALTER TABLE changesets ADD COLUMN stack TEXT NOT NULL DEFAULT ''"}};

// One avatar per user. With foreign_keys on, the user must exist before the row is written and
// can't be deleted while it remains.
const Action S36[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS avatars (
  user_id INTEGER PRIMARY KEY REFERENCES users (id),
  kind TEXT NOT NULL,
  placeholder TEXT,
  source TEXT,
  content_type TEXT,
  data BLOB,
  etag TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
)SQL"}};

// An image is stored once under its hash, whoever uploads it, and image_uploads records each user
// who did. The image must be inserted before its upload row and deleted after it, or the foreign
// key refuses the statement.
const Action S37[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS images (
  hash TEXT PRIMARY KEY,
  content_type TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  size INTEGER NOT NULL,
  data BLOB NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users (id),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS image_uploads (
  user_id INTEGER NOT NULL REFERENCES users (id),
  hash TEXT NOT NULL REFERENCES images (hash),
  size INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, hash)
);
)SQL"}};

// One version can have projections on several tips, and even several on the same tip if their
// records differ. Only an exact repeat of all four key columns is refused.
const Action S38[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS changeset_projections (
  changeset_id TEXT NOT NULL,
  project_id INTEGER NOT NULL,
  version INTEGER NOT NULL,
  at_seq INTEGER NOT NULL,
  tip_seq INTEGER NOT NULL,
  record BLOB NOT NULL,
  conflicted INTEGER NOT NULL DEFAULT 0,
  stale_seq INTEGER,
  created_at TEXT NOT NULL,
  PRIMARY KEY (changeset_id, version, tip_seq, record)
);
)SQL"}};

// Finds the changesets that name a given one in after, the column that step 3 added, without
// reading the whole table.
const Action S39[] = {{B, nullptr, nullptr, "CREATE INDEX IF NOT EXISTS changesets_after ON changesets (after);"}};

// One row per project at most. started_at is an INTEGER here, not the TEXT used for times in the
// other tables.
const Action S40[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS pack_repacks (
  project_id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0
);
)SQL"}};

// The key keeps a tag from being put on a task twice. project_id is repeated from the task so that
// the index can list a project's tags without a join.
const Action S41[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS task_tags (
  task_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (task_id, tag)
);
CREATE INDEX IF NOT EXISTS task_tags_project ON task_tags (project_id, tag);
)SQL"}};

// A separate flag from is_admin: existing administrators get 0 here too.
const Action S42[] = {{C, "users", "site_admin", "ALTER TABLE users ADD COLUMN site_admin INTEGER NOT NULL DEFAULT 0"}};

// BIGINT stores integers just as INTEGER does, but in SQLite only INTEGER PRIMARY KEY stands for
// the rowid. So project_id has an index of its own here and is not filled in when an insert leaves
// it out.
const Action S43[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS git_graft (
  project_id BIGINT PRIMARY KEY,
  head_seq BIGINT NOT NULL,
  head_commit TEXT NOT NULL,
  head_parent TEXT,
  imported BIGINT NOT NULL DEFAULT 0,
  done BIGINT NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
)SQL"}};

// Each row is one dependency of a topic on another. The primary key finds what a topic comes
// after; the index finds the topics that wait for a given one. Nothing in the table prevents a
// cycle.
const Action S44[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS topic_deps (
  project_id BIGINT NOT NULL,
  topic_id TEXT NOT NULL,
  after_id TEXT NOT NULL,
  created_by BIGINT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (topic_id, after_id)
);
CREATE INDEX IF NOT EXISTS topic_deps_after ON topic_deps (after_id);
)SQL"}};

// Existing attestations keep NULL in topic_id. The index is a second entry because the column has
// to be there first.
const Action S45[] = {
    {C, "attestations", "topic_id", "ALTER TABLE attestations ADD COLUMN topic_id TEXT"},
    {B, nullptr, nullptr, "CREATE INDEX IF NOT EXISTS attestations_topic ON attestations (topic_id);"},
};

// As in step 13, one named column stands for three, here in both attestation tables. Old rows get
// empty details with a size of 0 and no checksum, so the size and the text agree from the start.
const Action S46[] = {
    {C, "attestations", "details", R"SQL(
ALTER TABLE attestations ADD COLUMN details TEXT NOT NULL DEFAULT '';
ALTER TABLE attestations ADD COLUMN details_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE attestations ADD COLUMN details_sha256 TEXT;
)SQL"},
    {C, "revision_attestations", "details", R"SQL(
ALTER TABLE revision_attestations ADD COLUMN details TEXT NOT NULL DEFAULT '';
ALTER TABLE revision_attestations ADD COLUMN details_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE revision_attestations ADD COLUMN details_sha256 TEXT;
)SQL"},
};

// Parts are stored apart from the bundle, one row for each value of at, so a part sent twice meets
// the primary key. No foreign key links the two tables: deleting a bundle leaves its parts, which
// have to be removed separately.
const Action S47[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS git_bundles (
  id TEXT PRIMARY KEY,
  project_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  persona_id BIGINT NOT NULL,
  ref_name TEXT NOT NULL,
  head TEXT NOT NULL,
  size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  received BIGINT NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  stage TEXT NOT NULL DEFAULT '',
  done BIGINT NOT NULL DEFAULT 0,
  total BIGINT NOT NULL DEFAULT 0,
  merged BIGINT NOT NULL DEFAULT 0,
  skipped BIGINT NOT NULL DEFAULT 0,
  seq BIGINT NOT NULL DEFAULT 0,
  from_seq BIGINT,
  error TEXT,
  lease_until TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS git_bundle_parts (
  bundle_id TEXT NOT NULL,
  at BIGINT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (bundle_id, at)
);
CREATE INDEX IF NOT EXISTS git_bundles_project ON git_bundles (project_id);
)SQL"}};

// One row per seq at most. The index on commit_id is not unique, so the same commit can be brought
// in again at a later seq or into another directory.
const Action S48[] = {{B, nullptr, nullptr, R"SQL(
CREATE TABLE IF NOT EXISTS git_subtree (
  project_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  commit_id TEXT NOT NULL,
  url TEXT NOT NULL,
  into_dir TEXT NOT NULL,
  author TEXT NOT NULL,
  committer TEXT NOT NULL,
  message BLOB NOT NULL,
  PRIMARY KEY (project_id, seq)
);
CREATE INDEX IF NOT EXISTS git_subtree_commit ON git_subtree (project_id, commit_id);
)SQL"}};

// Both counters start at 0 for bundles and mirrors that already exist.
const Action S49[] = {
    {C, "git_bundles", "lost", "ALTER TABLE git_bundles ADD COLUMN lost INTEGER NOT NULL DEFAULT 0"},
    {C, "github_mirrors", "lost", "ALTER TABLE github_mirrors ADD COLUMN lost INTEGER NOT NULL DEFAULT 0"},
};

// Pairs each version with its actions, in rising order and without gaps from 2 to 49; version 1 is
// the base script. A new layout change goes at the end with the next number, since databases
// already past a step do not get later edits to it. Step 19, which ends in OldEncoding19, is the
// only one that sets the third field.
const Step STEPS[] = {
    {2, S2},   {3, S3},   {4, S4},   {5, S5},   {6, S6},   {7, S7},   {8, S8},
    {9, S9},   {10, S10}, {11, S11}, {12, S12}, {13, S13}, {14, S14}, {15, S15},
    {16, S16}, {17, S17}, {18, S18}, {19, S19, true},      {20, S20}, {21, S21},
    {22, S22}, {23, S23}, {24, S24}, {25, S25}, {26, S26}, {27, S27}, {28, S28},
    {29, S29}, {30, S30}, {31, S31}, {32, S32}, {33, S33}, {34, S34}, {35, S35},
    {36, S36}, {37, S37}, {38, S38}, {39, S39}, {40, S40}, {41, S41}, {42, S42},
    {43, S43}, {44, S44}, {45, S45}, {46, S46}, {47, S47}, {48, S48}, {49, S49},
};

}  // namespace

// The text is a literal that lives as long as the program, so the view never dangles.
std::string_view sqlite_base_script() { return BASE; }
// Refers to the static table itself, so callers may keep the span.
std::span<const Step> sqlite_steps() { return STEPS; }

}  // namespace trov::db::schema
