/*
 * Keeps a hash-chained run of segment files for each project and ties it to the database through
 * one row in meta. prepare appends an entry and saves the new position on the caller's connection,
 * so that position and data commit or roll back together. publish then adds a commit marker and
 * trims, while abort adds an abort marker and drops the cached state. Replay reads the segments
 * past the saved position and applies the confirmed entries, one transaction per project. open_
 * caches the position between calls and is erased when it may no longer match the database or the
 * disk.
 */
#include "server/land/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/quote.h"
#include "server/land/apply.h"

namespace trov::journal {

namespace {

using sql::DbError;
using sql::DbResult;

constexpr std::string_view MAGIC = "TWAL1";
// These values are written into segments, so changing one would change the meaning of files
// already on disk.
constexpr uint8_t ENTRY = 0, COMMITTED = 1, ABORTED = 2;

// Shifts the highest byte out first: 258 becomes the bytes 0, 0, 1, 2.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// The caller must have checked that four bytes follow `at`. The cast to uint8_t keeps a byte of
// 0x80 or more from being sign-extended over the higher bits.
uint32_t get_u32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
Bytes u64_bytes(uint64_t v) {
  Bytes out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  return out;
}
// Stops at the end of a short input instead of reading past it. An empty payload gives 0, which
// matches no entry, since numbering starts at 1.
uint64_t get_u64(BytesView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < b.size(); ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
// Twenty digits hold the largest uint64_t, and the zero padding makes the order of names the order
// of numbers, which trim relies on.
std::string segment_name(uint64_t n) { return fmt::format("{:020}", n); }

DbResult<std::vector<int64_t>> db_ids(sql::Conn& conn) {
  auto st = TROV_TRY(conn.prepare("SELECT id FROM projects"));
  auto rows = TROV_TRY(st.query_map({}, sql::decode_i64));
  return rows.collect();
}

// Writes a file durably: temporary name, fsync, rename, fsync of the folder.
bool write_durably(const std::filesystem::path& path, BytesView bytes) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. Giving up
  // leaves at most the ".tmp" file, which readers skip because its name is not 20 digits.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave a segment under its
  // final name without its bytes.
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return false;
  // The rename is a change to the folder, so the folder is synced too for the new name to outlast
  // a power loss.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

// An empty list gives an empty payload, which decode_entry reads back as no records.
Bytes encode_entry(const std::vector<codec::LogRecord>& records) {
  Bytes out;
  for (const auto& r : records) {
    Bytes b = codec::encode_log_record(r);
    put_u32(out, static_cast<uint32_t>(b.size()));
    out += b;
  }
  return out;
}

DbResult<std::vector<codec::LogRecord>> decode_entry(BytesView bytes) {
  std::vector<codec::LogRecord> out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::unexpected(DbError::other("a journal entry is cut short"));
    uint32_t n = get_u32(bytes, at);
    // The check above leaves at least 4 bytes, so this subtraction cannot wrap. In a 10-byte entry
    // a first length of 7 is refused, since only 6 bytes follow it.
    if (bytes.size() - at - 4 < n) return std::unexpected(DbError::other("a journal entry is cut short"));
    auto r = codec::decode_log_record(bytes.substr(at + 4, n));
    if (!r) return std::unexpected(DbError::other(r.error().display()));
    out.push_back(std::move(*r));
    at += 4 + n;
  }
  return out;
}

std::string position_key(int64_t project_id) { return fmt::format("journal.{}", project_id); }

// Writes "next prev counter", the text that applied_count parses. It must run in the transaction
// that writes the data the position covers; otherwise the two could disagree after a rollback.
DbResult<void> save_position(sql::Conn& conn, int64_t project_id, const JournalPosition& pos) {
  TROV_TRY(conn.execute("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                        {position_key(project_id), fmt::format("{} {} {}", pos.next, hash::to_hex(pos.prev), pos.counter)}));
  return {};
}

// A missing row or a null value means that no position was ever saved, and gives the default one,
// starting at segment 1. Text that does not parse is an error instead, because a guessed position
// could repeat or skip entries.
DbResult<JournalPosition> applied_count(sql::Conn& conn, int64_t project_id) {
  auto v = sql::query_row(conn, "SELECT value FROM meta WHERE key = ?1", position_key(project_id), sql::decode_opt_text);
  if (!v) {
    if (v.error().kind() == DbError::Kind::QueryReturnedNoRows) return JournalPosition{};
    return std::unexpected(std::move(v).error());
  }
  if (!*v) return JournalPosition{};
  const std::string& text = **v;
  auto bad = [&] {
    return DbError::other(fmt::format("journal cursor {} for project {}", trov::quoted(text), project_id));
  };
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t sp = text.find(' ', start);
    parts.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (parts.size() < 3) return std::unexpected(bad());
  // strtoull alone would accept signs, leading blanks and trailing letters, so the text must be
  // all digits first.
  auto num = [](const std::string& s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 20 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
  };
  auto next = num(parts[0]), counter = num(parts[2]);
  auto prev = hash::parse_hex(parts[1]);
  if (!next || !counter || !prev) return std::unexpected(bad());
  // The struct's order is prev, next, counter, which is not the order of the stored text.
  return JournalPosition{*prev, *next, *counter};
}

std::filesystem::path FileJournal::wal_dir(int64_t project) const {
  return dir_ / "p" / std::to_string(project) / "wal";
}

// Returns the segments from pos.next on, in order, each checked against the one before it. One
// gap, damaged file or broken link fails the whole read; a project without a folder simply has
// none.
DbResult<std::vector<FileJournal::Segment>> FileJournal::read_from(int64_t project, const JournalPosition& pos) const {
  std::vector<Segment> out;
  auto dir = wal_dir(project);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  // The directory is listed in no particular order, so the set sorts the numbers.
  std::set<uint64_t> numbers;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.size() != 20 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    uint64_t n = std::strtoull(name.c_str(), nullptr, 10);
    if (n >= pos.next) numbers.insert(n);
  }
  Hash prev = pos.prev;
  uint64_t expect = pos.next;
  for (uint64_t n : numbers) {
    // With pos.next at 5 and files 5, 6 and 8, this fails at 8 and names 7 as the missing one.
    if (n != expect) return std::unexpected(DbError::other(fmt::format("project {}'s journal misses segment {}", project, expect)));
    std::ifstream in(dir / segment_name(n), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto broken = [&] { return DbError::other(fmt::format("project {}'s journal segment {} is damaged", project, n)); };
    // The shortest segment has an empty payload and takes 5 + 1 + 32 + 4 + 32 = 74 bytes. Checking
    // this first lets the header and length be read without running past the end.
    if (b.size() < MAGIC.size() + 1 + 32 + 4 + 32 || !b.starts_with(MAGIC)) return std::unexpected(broken());
    size_t head = MAGIC.size() + 1 + 32;
    uint32_t len = get_u32(b, head);
    if (b.size() != head + 4 + len + 32) return std::unexpected(broken());
    Hash sum = hash::sha256(std::string_view(b).substr(0, head + 4 + len));
    if (std::string_view(b).substr(head + 4 + len) != std::string_view(reinterpret_cast<const char*>(sum.span().data()), 32))
      return std::unexpected(broken());
    auto seg_prev = hash::from_slice(std::string_view(b).substr(MAGIC.size() + 1, 32));
    // The first segment must continue from the hash the database saved, and later ones from their
    // predecessor. This catches a segment that is intact in itself but belongs to another chain.
    if (!seg_prev || *seg_prev != prev)
      return std::unexpected(DbError::other(fmt::format("project {}'s journal chain breaks at segment {}", project, n)));
    // The chain hash covers the whole file with its trailing checksum, just as append computes it.
    Segment s{n, static_cast<uint8_t>(b[MAGIC.size()]), b.substr(head + 4, len), hash::sha256(b)};
    prev = s.hash;
    ++expect;
    out.push_back(std::move(s));
  }
  return out;
}

// Writes one segment in the layout that read_from checks. The state moves on only after the write
// succeeded, so a failure leaves it naming the same number and previous hash.
DbResult<Hash> FileJournal::append(int64_t project, Open& open, uint8_t kind, BytesView payload) {
  Bytes b(MAGIC);
  b.push_back(static_cast<char>(kind));
  b.append(reinterpret_cast<const char*>(open.state.prev.span().data()), 32);
  put_u32(b, static_cast<uint32_t>(payload.size()));
  b += payload;
  Hash sum = hash::sha256(b);
  b.append(reinterpret_cast<const char*>(sum.span().data()), 32);
  std::error_code ec;
  std::filesystem::create_directories(wal_dir(project), ec);
  if (ec || !write_durably(wal_dir(project) / segment_name(open.state.next), b))
    return std::unexpected(DbError::other(fmt::format("cannot write {}", (wal_dir(project) / segment_name(open.state.next)).string())));
  Hash h = hash::sha256(b);
  open.state.prev = h;
  open.state.next += 1;
  open.state.counter += 1;
  return h;
}

// Returns the cached state without touching the disk when there is one; otherwise builds it from
// the saved position and the segments past it. The pointer leads into open_ and holds until the
// project is erased there, since a std::map does not move its elements.
DbResult<FileJournal::Open*> FileJournal::open_project(sql::Conn& conn, int64_t project, bool replay,
                                                       uint64_t* applied) {
  {
    std::lock_guard g(mu_);
    if (auto it = open_.find(project); it != open_.end()) return &it->second;
  }
  JournalPosition pos = TROV_TRY(applied_count(conn, project));
  auto segments = TROV_TRY(read_from(project, pos));
  // Entries past the position count only when a commit marker confirms them.
  std::set<uint64_t> confirmed;
  for (const auto& s : segments)
    if (s.kind == COMMITTED) confirmed.insert(get_u64(s.payload));
  // Usually nothing is pending. After entry 5 commits, the saved position says 6 and segment 6 is
  // its marker, which confirms an entry the database already has.
  std::vector<const Segment*> pending;
  for (const auto& s : segments)
    if (s.kind == ENTRY && confirmed.contains(s.number)) pending.push_back(&s);
  Open state{pos, std::nullopt};
  // Counts segments of every kind, so that no number on disk is used again. A saved next of 5 and
  // counter of 4 with segments 5 to 7 on disk give 8 and 7.
  if (!segments.empty()) state.state = JournalPosition{segments.back().hash, segments.back().number + 1,
                                                       pos.counter + segments.size()};
  if (!pending.empty()) {
    // prepare comes here without replay: new work must not go on top of confirmed entries that the
    // database lacks.
    if (!replay)
      return std::unexpected(DbError::other(fmt::format("project {}'s journal has {} entries the database has not applied",
                                                        project, pending.size())));
    // The records, the cleared index and the new position commit together, so a failure halfway
    // leaves the old position and a later replay starts again from it.
    auto tx = TROV_TRY(conn.begin());
    auto run = [&]() -> DbResult<void> {
      for (const auto* s : pending) {
        auto records = TROV_TRY(decode_entry(s->payload));
        for (const auto& r : records) TROV_TRY(apply_record(conn, project, r));
      }
      // The index describes the state before these records, so its rows are dropped and not left
      // out of date.
      TROV_TRY(conn.execute("DELETE FROM conflict_index WHERE project_id = ?1", project));
      TROV_TRY(save_position(conn, project, state.state));
      return {};
    };
    if (auto r = run(); !r) {
      (void)tx.rollback();
      return std::unexpected(std::move(r).error());
    }
    TROV_TRY(tx.commit());
    spdlog::warn("project {}: applied {} journal entries the database did not have", project, pending.size());
  } else if (!segments.empty() && replay) {
    // Only unconfirmed entries and markers: move the position past them.
    auto tx = TROV_TRY(conn.begin());
    if (auto r = save_position(conn, project, state.state); !r) {
      (void)tx.rollback();
      return std::unexpected(std::move(r).error());
    }
    TROV_TRY(tx.commit());
  }
  if (applied) *applied = pending.size();
  std::lock_guard g(mu_);
  auto& slot = open_[project];
  slot = state;
  return &slot;
}

// The caller must have its transaction open on conn, so that a failed COMMIT also takes back the
// position saved here. The result carries the entry's number, which publish confirms, and the
// position after it, which publish trims to.
sql::DbResult<std::unique_ptr<sql::Journal::Prepared>> FileJournal::prepare(sql::Conn& conn, int64_t project,
                                                                            std::vector<codec::LogRecord> records) {
  auto open = open_project(conn, project, false, nullptr);
  if (!open) return std::unexpected(DbError::other(open.error().display()));
  Open& o = **open;
  uint64_t segment = o.state.next;
  if (auto a = append(project, o, ENTRY, encode_entry(records)); !a) {
    // The cached state is dropped, so the next use looks at the database and the files again.
    std::lock_guard g(mu_);
    open_.erase(project);
    return std::unexpected(DbError::other(fmt::format("appending to project {}'s journal: {}", project, a.error().display())));
  }
  // Tells abort which entry to mark if the COMMIT fails.
  o.pending = segment;
  TROV_TRY(save_position(conn, project, o.state));
  if (on_step) on_step("appended");
  auto p = std::make_unique<PreparedEntry>();
  p->segment = segment;
  p->position = o.state;
  return std::unique_ptr<Prepared>(std::move(p));
}

// The data is committed by now, so a marker that cannot be written is not passed on as an error;
// the cached state is dropped and read anew at the next use.
void FileJournal::publish(int64_t project, std::unique_ptr<Prepared> prepared) {
  auto* p = static_cast<PreparedEntry*>(prepared.get());
  if (on_step) on_step("committed");
  Open* o = nullptr;
  {
    std::lock_guard g(mu_);
    if (auto it = open_.find(project); it != open_.end()) o = &it->second;
  }
  if (o) {
    o->pending.reset();
    if (!append(project, *o, COMMITTED, u64_bytes(p->segment))) {
      std::lock_guard g(mu_);
      open_.erase(project);
    }
  }
  // Uses the position after the entry, not after the marker: for entry 5 with marker 6 it removes
  // 5 and below and keeps 6.
  trim(project, p->position);
}

// The aborted entry keeps its number, so the chain stays whole. If entry 5 fails and marker 6
// follows, the database still says 5, but reopening reads both and goes on at 7. With no pending
// entry only the cache is dropped.
void FileJournal::abort(sql::Conn&, int64_t project) {
  std::optional<uint64_t> entry;
  Open* o = nullptr;
  {
    std::lock_guard g(mu_);
    if (auto it = open_.find(project); it != open_.end()) o = &it->second;
  }
  if (o && o->pending) {
    entry = o->pending;
    o->pending.reset();
    if (!append(project, *o, ABORTED, u64_bytes(*entry))) spdlog::error("project {}: cannot mark a journal entry aborted", project);
  }
  // The database did not take the position: the next use reopens from it.
  std::lock_guard g(mu_);
  open_.erase(project);
}

void FileJournal::trim(int64_t project, const JournalPosition& pos) {
  if (keep_) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(wal_dir(project), ec)) {
    auto name = e.path().filename().string();
    // Comparing names as text is right only because all have the same width.
    if (name.size() == 20 && name < segment_name(pos.next)) std::filesystem::remove(e.path(), ec);
  }
}

sql::DbResult<uint64_t> FileJournal::replay_all(sql::Conn& conn) {
  auto ids = TROV_TRY(db_ids(conn));
  uint64_t total = 0;
  for (int64_t id : ids) {
    uint64_t n = 0;
    {
      // A cached state would make open_project return early without reading the files.
      std::lock_guard g(mu_);
      open_.erase(id);
    }
    TROV_TRY(open_project(conn, id, true, &n));
    total += n;
  }
  return total;
}

// Removes the project's whole folder, not only its segments. A folder that does not exist is no
// error.
sql::DbResult<void> FileJournal::forget_project(int64_t project) {
  {
    std::lock_guard g(mu_);
    open_.erase(project);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_ / "p" / std::to_string(project), ec);
  if (ec) return std::unexpected(DbError::other(ec.message()));
  return {};
}

std::shared_ptr<FileJournal> from_env(const std::filesystem::path& db_file) {
  const char* on = std::getenv("TROV_JOURNAL");
  if (!on || std::string_view(on) != "1") return nullptr;
  const char* dir = std::getenv("TROV_JOURNAL_DIR");
  // An empty TROV_JOURNAL_DIR counts as unset.
  std::filesystem::path d = dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(db_file.string() + ".log");
  const char* keep = std::getenv("TROV_JOURNAL_KEEP");
  return std::make_shared<FileJournal>(d, keep && std::string_view(keep) == "1");
}

sql::DbResult<uint64_t> attach(sql::Conn& conn, std::shared_ptr<FileJournal> journal) {
  if (!conn.stores().packs || !conn.stores().packs->enabled())
    return std::unexpected(DbError::other("TROV_JOURNAL=1 needs packs: unset TROV_PACKS=0"));
  TROV_TRY(conn.execute_batch("PRAGMA synchronous=FULL;"));
  auto n = journal->replay_all(conn);
  if (!n) return std::unexpected(DbError::other("applying the journal: " + n.error().display()));
  // Set only after the replay succeeded, so no transaction on this connection is journalled before
  // the database has caught up.
  conn.set_journal(journal);
  spdlog::info("journal on; applied {} entries it held past the database", *n);
  return *n;
}

}  // namespace trov::journal
