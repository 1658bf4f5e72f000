#pragma once

// The per-project journal of a SQLite database: every committed
// transaction's log records, appended to files beside the database before
// COMMIT and confirmed after it, so that a database that lost committed work
// can be brought back to what was acknowledged. An entry that was appended
// but whose transaction did not commit (a failed COMMIT, or a process that
// stopped between the append and the COMMIT) is never applied.
//
// Files: <dir>/p/<project>/wal/<segment number, 20 digits>, one segment per
// append. A segment is "TWAL1", a kind byte (0 entry, 1 commit, 2 abort), the
// previous segment's SHA-256, a big-endian u32 payload length, the payload
// and the SHA-256 of everything before it. An entry's payload is its records,
// each a big-endian u32 length and the record; a marker's payload is the
// 8-byte big-endian number of the entry segment it settles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/log_record.h"
#include "server/sql/conn.h"

namespace trov::journal {

struct JournalPosition {
  Hash prev{};
  uint64_t next = 1;
  uint64_t counter = 0;
  bool operator==(const JournalPosition&) const = default;
};

Bytes encode_entry(const std::vector<codec::LogRecord>& records);
sql::DbResult<std::vector<codec::LogRecord>> decode_entry(BytesView bytes);

std::string position_key(int64_t project_id);
sql::DbResult<void> save_position(sql::Conn& conn, int64_t project_id, const JournalPosition& pos);
sql::DbResult<JournalPosition> applied_count(sql::Conn& conn, int64_t project_id);

class FileJournal final : public sql::Journal {
 public:
  FileJournal(std::filesystem::path dir, bool keep) : dir_(std::move(dir)), keep_(keep) {}

  sql::DbResult<std::unique_ptr<Prepared>> prepare(sql::Conn& conn, int64_t project,
                                                   std::vector<codec::LogRecord> records) override;
  // After COMMIT: confirms the entry, then trims the segments the database holds.
  void publish(int64_t project, std::unique_ptr<Prepared> prepared) override;
  // After a failed COMMIT: marks the entry aborted, so it is never applied.
  void abort(sql::Conn& conn, int64_t project) override;

  // Applies every confirmed entry past the database's position, per project;
  // the number applied.
  sql::DbResult<uint64_t> replay_all(sql::Conn& conn);
  // Forgets a project's journal files (its data was replaced).
  sql::DbResult<void> forget_project(int64_t project);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path wal_dir(int64_t project) const;
  // Called with "appended" after an entry is written and "committed" after
  // COMMIT, before the entry is confirmed; tests stop a process there.
  std::function<void(std::string_view)> on_step;

 private:
  struct Segment {
    uint64_t number = 0;
    uint8_t kind = 0;
    Bytes payload;
    Hash hash{};
  };
  struct Open {
    JournalPosition state;           // after the last segment on disk
    std::optional<uint64_t> pending;  // the entry of the open transaction
  };
  struct PreparedEntry final : Prepared {
    uint64_t segment = 0;
    JournalPosition position;
  };
  sql::DbResult<std::vector<Segment>> read_from(int64_t project, const JournalPosition& pos) const;
  sql::DbResult<Hash> append(int64_t project, Open& open, uint8_t kind, BytesView payload);
  // The open state of a project; with `replay` entries the database lacks
  // are applied, else they make this fail.
  sql::DbResult<Open*> open_project(sql::Conn& conn, int64_t project, bool replay, uint64_t* applied);
  void trim(int64_t project, const JournalPosition& pos);

  std::filesystem::path dir_;
  bool keep_;
  std::mutex mu_;
  std::map<int64_t, Open> open_;
};

// TROV_JOURNAL=1 (exactly): a journal in TROV_JOURNAL_DIR, or beside the
// database file with ".log" appended; TROV_JOURNAL_KEEP=1 keeps segments.
std::shared_ptr<FileJournal> from_env(const std::filesystem::path& db_file);

// Puts the journal on a server SQLite connection: refuses when packs are
// off, makes every commit durable before it is acknowledged
// (synchronous=FULL), and applies what the journal holds past the database.
sql::DbResult<uint64_t> attach(sql::Conn& conn, std::shared_ptr<FileJournal> journal);

}  // namespace trov::journal
