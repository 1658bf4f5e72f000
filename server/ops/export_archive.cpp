/*
 * Defines what a project export holds, and reads and writes its archive, a tar stream inside zstd.
 * The catalogue built from kSpecs names the tables, their columns and the columns' roles, and
 * scope_condition gives the SQL that picks one project's rows. value_to_cell and cell_to_value
 * turn column values into JSON and back, and remap_id swaps an id for its new one. A writer needs
 * begin_entry, then write_data up to the announced size, and finish last; a reader calls
 * next_entry, then reads that entry's bytes, with both steps drawing on one buffer of unpacked
 * data.
 */
#include "server/ops/export_archive.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <istream>
#include <ostream>

#include "core/json_record.h"

namespace trov::transfer {

namespace {

struct TableSpec {
  const char* name;
  TableScope scope;
  const char* order_by;
  // Columns in SELECT order; ":x" marks a role (p project, u user, s persona,
  // l land, t task, T parent task, n namespace, r principal, R row id,
  // S serial id, C changeset content, V version content).
  const char* columns;
};

constexpr TableScope P = TableScope::Project;
constexpr TableScope PC = TableScope::ProjectChangesets;
constexpr TableScope PT = TableScope::ProjectTasks;

// Lands stand before mainline, changesets before changeset_versions, and tasks before their links,
// notes and tags, so those tables follow the rows they refer to.
constexpr TableSpec kSpecs[] = {
    {"members", P, "user_id", "project_id:p user_id:u role custom_role"},
    {"project_roles", P, "name", "project_id:p name abilities description created_at"},
    {"lands", P, "id", "id:R project_id:p seq user_id:u persona_id:s changesets created_at queued_by"},
    {"mainline", P, "seq", "project_id:p seq tree land_id:l created_at"},
    {"mainline_changes", P, "seq, path", "project_id:p seq path old_blob new_blob"},
    {"unlands", P, "land_seq", "project_id:p land_seq seq reason"},
    {"resets", P, "id",
     "id:S project_id:p seq target abandoned_from abandoned_to reason user_id:u persona_id:s created_at"},
    {"topics", P, "created_at, id",
     "id project_id:p name description land_together created_by:u created_at updated_by:u updated_at"},
    {"topic_deps", P, "created_at, topic_id, after_id", "project_id:p topic_id after_id created_by:u created_at"},
    {"namespaces", P, "name", "project_id:p name:n listed created_at"},
    {"namespace_grants", P, "namespace, principal", "project_id:p namespace:n principal:r access"},
    {"changesets", P, "created_at, id",
     "id project_id:p owner_id:u title description topic visibility team_write state version base_seq content:C "
     "landed_seq persona_id:s created_at updated_at namespace:n after queued queued_by:u queued_persona:s queued_at "
     "topic_id stale_seq draft stack"},
    {"changeset_versions", PC, "changeset_id, version",
     "changeset_id version base_seq content:V json_hash user_id:u persona_id:s created_at namespace:n legacy_hash "
     "note"},
    {"changeset_paths", P, "changeset_id, path", "project_id:p changeset_id path"},
    {"conflict_edges", P, "a, b, path", "project_id:p a b path"},
    {"conflict_index", P, "project_id", "project_id:p built_at"},
    {"attestations", PC, "id",
     "id:S changeset_id version kind passed note user_id:u persona_id:s created_at signature key_fingerprint "
     "topic_id details details_bytes details_sha256"},
    {"revision_attestations", P, "id",
     "id:S project_id:p seq kind passed note user_id:u persona_id:s created_at signature key_fingerprint details "
     "details_bytes details_sha256"},
    {"refs", P, "name",
     "project_id:p name kind seq tree user_id:u created_at signature key_fingerprint legacy_tree"},
    {"views", P, "name", "project_id:p name paths"},
    {"webhooks", P, "id", "id:S project_id:p url secret events created_by:u created_at deleted"},
    {"events", P, "id", "id:S project_id:p user_id:u persona_id:s kind detail created_at"},
    {"git_import", P, "seq", "project_id:p seq commit_id author committer extra message merged"},
    {"git_graft", P, "project_id", "project_id:p head_seq head_commit head_parent imported done created_at"},
    {"git_subtree", P, "seq", "project_id:p seq commit_id url into_dir author committer message"},
    {"git_merged", P, "seq, pos",
     "project_id:p commit_id seq pos changeset_id parents tree author committer extra message sha"},
    {"git_shas", P, "hash", "project_id:p hash sha"},
    {"git_commits", P, "seq", "project_id:p seq sha"},
    {"tasks", P, "id",
     "id:R project_id:p number kind title description writeup state priority visibility author_id:u "
     "author_persona_id:s claimed_user_id:u claimed_persona_id:s claimed_at completed_seq created_at updated_at "
     "closed_at parent_id:T for_user_id:u for_persona"},
    {"task_counters", P, "project_id", "project_id:p last"},
    {"task_links", PT, "task_id, changeset_id", "task_id:t changeset_id completes user_id:u created_at"},
    {"task_notes", PT, "id", "id:S task_id:t user_id:u persona_id:s body created_at"},
    {"task_tags", P, "task_id, tag", "task_id:t project_id:p tag"},
    {"encoding_map", P, "old", "project_id:p old new"},
    {"encoding_migrated", P, "project_id", "project_id:p migrated_at report"},
};

// Case matters: 's' is a persona and 'S' a serial id. A letter without a case here gives Plain,
// the same as a column with no mark.
ColumnRole role_of(char c) {
  switch (c) {
    case 'p': return ColumnRole::ProjectId;
    case 'u': return ColumnRole::UserId;
    case 's': return ColumnRole::PersonaId;
    case 'l': return ColumnRole::LandId;
    case 't': return ColumnRole::TaskId;
    case 'T': return ColumnRole::ParentTaskId;
    case 'n': return ColumnRole::Namespace;
    case 'r': return ColumnRole::Principal;
    case 'R': return ColumnRole::RowId;
    case 'S': return ColumnRole::SerialId;
    case 'C': return ColumnRole::ChangesetContent;
    case 'V': return ColumnRole::VersionContent;
    default: return ColumnRole::Plain;
  }
}

// Splits a column text at spaces and a word at its colon: "project_id:p seq" gives project_id with
// the role ProjectId, then seq with Plain.
std::vector<ExportTable> build_catalogue() {
  std::vector<ExportTable> out;
  for (const TableSpec& s : kSpecs) {
    ExportTable t{s.name, s.order_by, {}, s.scope};
    std::string_view cols = s.columns;
    while (!cols.empty()) {
      size_t end = cols.find(' ');
      std::string_view word = cols.substr(0, end);
      cols = end == std::string_view::npos ? std::string_view() : cols.substr(end + 1);
      if (word.empty()) continue;
      size_t colon = word.find(':');
      ExportColumn c{std::string(word.substr(0, colon)), ColumnRole::Plain};
      if (colon != std::string_view::npos) c.role = role_of(word[colon + 1]);
      t.columns.push_back(std::move(c));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Gives exactly the asked number of digits, padded with zeros on the left: octal(420, 6) is
// 000644. Higher digits that do not fit are dropped, so the value must be in range.
std::string octal(uint64_t v, size_t digits) {
  std::string s(digits, '0');
  for (size_t i = digits; i-- > 0 && v;) {
    s[i] = char('0' + (v & 7));
    v >>= 3;
  }
  return s;
}

}  // namespace

const std::vector<ExportTable>& export_tables() {
  static const std::vector<ExportTable> tables = build_catalogue();
  return tables;
}

const ExportTable* find_table(std::string_view name) {
  for (const ExportTable& t : export_tables())
    if (t.name == name) return &t;
  return nullptr;
}

// Tables without a project_id column are reached through their changeset or task. The project id
// is parameter ?1 in each form, so a caller binds the same value whatever the scope.
std::string_view scope_condition(TableScope scope) {
  switch (scope) {
    case TableScope::Project: return "project_id = ?1";
    case TableScope::ProjectChangesets: return "changeset_id IN (SELECT id FROM changesets WHERE project_id = ?1)";
    case TableScope::ProjectTasks: return "task_id IN (SELECT id FROM tasks WHERE project_id = ?1)";
  }
  return "project_id = ?1";
}

const json::RecordDesc& json_record(std::type_identity<ExportManifest>) {
  using json::field;
  static const json::RecordDesc d = json::record("ExportManifest", {
      field<&ExportManifest::format>("format"),
      field<&ExportManifest::version>("version"),
      field<&ExportManifest::schema>("schema"),
      field<&ExportManifest::encoding>("encoding"),
      field<&ExportManifest::trov>("trov"),
      field<&ExportManifest::project>("project"),
      field<&ExportManifest::exported_at>("exported_at"),
      field<&ExportManifest::exported_by>("exported_by"),
      field<&ExportManifest::tip>("tip"),
      field<&ExportManifest::tables>("tables"),
      field<&ExportManifest::objects>("objects"),
      field<&ExportManifest::users>("users"),
  });
  return d;
}

ApiError not_an_export(std::string_view text) {
  return db::bad_request(fmt::format("not a trov project export: {}", text));
}

// ---------------------------------------------------------------- cells

json::Value value_to_cell(const sql::Value& value) {
  switch (value.kind()) {
    case sql::Value::Kind::Null: return json::Value();
    case sql::Value::Kind::Integer: return json::Value(value.as_integer());
    case sql::Value::Kind::Real: {
      double d = value.as_real();
      // JSON has no NaN or infinity, so such a number is written as null and comes back as null.
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case sql::Value::Kind::Text: return json::Value(value.as_text());
    case sql::Value::Kind::Blob: {
      // The object around the hex text sets a blob apart from a Text value: the bytes 1F A0 become
      // {"b": "1fa0"}.
      static const char* hex = "0123456789abcdef";
      std::string h;
      h.reserve(value.as_blob().size() * 2);
      for (unsigned char c : value.as_blob()) {
        h.push_back(hex[c >> 4]);
        h.push_back(hex[c & 15]);
      }
      json::Value o = json::Value::object();
      o.set("b", json::Value(std::move(h)));
      return o;
    }
  }
  return json::Value();
}

// Reads what value_to_cell wrote. Booleans, which it does not write, are taken as 1 or 0; an
// array, or an object without a text under b, is refused.
ApiResult<sql::Value> cell_to_value(const json::Value& cell) {
  if (cell.is_null()) return sql::Value();
  if (const bool* b = cell.as_bool()) return sql::Value::integer(*b ? 1 : 0);
  if (cell.kind() == json::Value::Kind::Int) return sql::Value::integer(*cell.as_i64());
  if (cell.kind() == json::Value::Kind::UInt) {
    uint64_t u = *cell.as_u64();
    if (u <= uint64_t(INT64_MAX)) return sql::Value::integer(int64_t(u));
    // From 9223372036854775808 on, the value fits no SQL integer and becomes a double, which can
    // round it.
    return sql::Value::real(double(u));
  }
  if (cell.is_number()) return sql::Value::real(*cell.as_f64());
  if (const std::string* s = cell.as_string()) return sql::Value::text(*s);
  if (cell.is_object()) {
    const json::Value* b = cell.find("b");
    if (b && b->is_string()) {
      const std::string& h = *b->as_string();
      if (h.size() % 2) return std::unexpected(not_an_export("a blob value is not hex: Odd number of digits"));
      Bytes out;
      out.reserve(h.size() / 2);
      auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      for (size_t i = 0; i < h.size(); i += 2) {
        int hi = digit(h[i]);
        int lo = digit(h[i + 1]);
        if (hi < 0 || lo < 0) {
          // Points at the first bad digit of the pair: in 0a1g the pair at 2 has a good first
          // digit, so the position is 3.
          size_t at = hi < 0 ? i : i + 1;
          return std::unexpected(
              not_an_export(fmt::format("a blob value is not hex: Invalid character '{}' at position {}", h[at], at)));
        }
        out.push_back(char(hi * 16 + lo));
      }
      return sql::Value::blob(std::move(out));
    }
  }
  return std::unexpected(not_an_export("unknown value in a table row"));
}

// A null or other non-integer value passes through unchanged. With ids mapping 7 to 41, 7 becomes
// 41, while an 8 that is not in the map is an error and not a dangling reference.
ApiResult<sql::Value> remap_id(const sql::Value& value, std::string_view entry, std::string_view kind,
                               const IdMap& ids) {
  if (value.kind() != sql::Value::Kind::Integer) return value;
  auto it = ids.find(value.as_integer());
  if (it == ids.end())
    return std::unexpected(
        not_an_export(fmt::format("{} names {} {}, which it does not have", entry, kind, value.as_integer())));
  return sql::Value::integer(it->second);
}

// ---------------------------------------------------------------- writing

std::array<char, 512> tar_header(std::string_view name, uint64_t size, int64_t mtime) {
  std::array<char, 512> h{};
  // A name must fit in 100 bytes, as the rest is cut off. One of exactly 100 has no ending NUL,
  // which field_text allows for when reading.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 8);
  // Eleven octal digits reach 8589934591 bytes, one below 8 GiB; the twelfth byte of the field
  // stays NUL.
  if (size <= 077777777777ull) {
    std::string s = octal(size, 11);
    std::memcpy(h.data() + 124, s.data(), 11);
  } else {
    // GNU base-256: the high bit of the first byte, then the size big-endian.
    h[124] = char(0x80);
    for (int i = 0; i < 8; ++i) h[124 + 4 + i] = char((size >> (8 * (7 - i))) & 0xFF);
  }
  std::string t = octal(uint64_t(mtime < 0 ? 0 : mtime), 11);
  std::memcpy(h.data() + 136, t.data(), 11);
  // The checksum is taken with its own field as eight spaces and over the finished header, so the
  // other fields must be set before the sum below.
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '\0';
  std::memcpy(h.data() + 257, "ustar  ", 8);  // "ustar " then " \0"
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // 512 bytes of at most 255 sum to 130560 at most, which fits six octal digits (up to 262143).
  std::string c = octal(sum, 6);
  std::memcpy(h.data() + 148, c.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

struct ArchiveWriter::Impl {
  ZSTD_CCtx* cctx = nullptr;
  std::string out;
  ~Impl() {
    if (cctx) ZSTD_freeCCtx(cctx);
  }
};

// A constructor has no result to fail with, so if no encoder can be made cctx stays null and the
// first compress reports it.
ArchiveWriter::ArchiveWriter(std::ostream& out) : out_(out), impl_(std::make_unique<Impl>()) {
  impl_->cctx = ZSTD_createCCtx();
  if (impl_->cctx) ZSTD_CCtx_setParameter(impl_->cctx, ZSTD_c_compressionLevel, 3);
  impl_->out.resize(ZSTD_CStreamOutSize());
}

ArchiveWriter::~ArchiveWriter() = default;

namespace {
ApiError io_failure(std::string_view what) {
  return ApiError(500, "internal", fmt::format("internal error: {}", what));
}
}  // namespace

// Feeds bytes to the encoder and writes out what it yields, buffer by buffer. Without end, zstd
// may hold data back, so a return means the input is taken in, not that it has reached out_.
ApiResult<void> ArchiveWriter::compress(std::string_view bytes, bool end) {
  if (!impl_->cctx) return std::unexpected(io_failure("cannot create a zstd encoder"));
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{impl_->out.data(), impl_->out.size(), 0};
    size_t r = ZSTD_compressStream2(impl_->cctx, &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(r)) return std::unexpected(io_failure(fmt::format("zstd: {}", ZSTD_getErrorName(r))));
    if (ob.pos) out_.write(impl_->out.data(), std::streamsize(ob.pos));
    if (!out_) return std::unexpected(io_failure("writing the export failed"));
    // With ZSTD_e_end a result of 0 means the frame is closed and flushed; until then the loop
    // goes on even with no input left.
    if (end ? r == 0 : in.pos == in.size) return {};
  }
}

// The previous entry's padding is written here, once the next one starts: after 1000 bytes, 1000 %
// 512 is 488, so 24 zeros follow. Nothing is written while that entry still lacks bytes.
ApiResult<void> ArchiveWriter::begin_entry(std::string_view name, uint64_t size) {
  if (entry_left_) return std::unexpected(io_failure("an export entry was cut short"));
  if (entry_size_ % 512) {
    std::string pad(512 - entry_size_ % 512, '\0');
    TROV_TRY(compress(pad, false));
  }
  auto h = tar_header(name, size, std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  TROV_TRY(compress(std::string_view(h.data(), h.size()), false));
  entry_left_ = size;
  entry_size_ = size;
  return {};
}

ApiResult<void> ArchiveWriter::write_data(std::string_view bytes) {
  if (bytes.size() > entry_left_) return std::unexpected(io_failure("an export entry grew past its size"));
  entry_left_ -= bytes.size();
  return compress(bytes, false);
}

ApiResult<void> ArchiveWriter::append_entry(std::string_view name, std::string_view bytes) {
  TROV_TRY(begin_entry(name, bytes.size()));
  return write_data(bytes);
}

ApiResult<void> ArchiveWriter::finish() {
  if (entry_left_) return std::unexpected(io_failure("an export entry was cut short"));
  std::string tail(entry_size_ % 512 ? 512 - entry_size_ % 512 : 0, '\0');
  // Two zero blocks of 512 bytes end a tar archive; the last entry's padding goes before them.
  tail.append(1024, '\0');
  entry_size_ = 0;
  TROV_TRY(compress(tail, true));
  out_.flush();
  if (!out_) return std::unexpected(io_failure("writing the export failed"));
  return {};
}

// ---------------------------------------------------------------- reading

struct ArchiveReader::Impl {
  // zin tracks the part of inbuf not yet decompressed, and obuf from opos to olen holds bytes
  // unpacked but not yet taken. left and pad are what remains of the current entry and its filler
  // up to the next 512-byte block.
  std::istream* in = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  std::string inbuf;
  ZSTD_inBuffer zin{nullptr, 0, 0};
  bool input_done = false;
  bool frame_open = false;  // input seen since the last complete frame
  std::string obuf;
  size_t opos = 0;
  size_t olen = 0;
  uint64_t cap = UINT64_MAX;
  uint64_t total = 0;
  // The current entry.
  uint64_t left = 0;
  uint64_t pad = 0;
  bool ended = false;
  ~Impl() {
    if (dctx) ZSTD_freeDCtx(dctx);
  }
};

ArchiveReader::ArchiveReader(std::istream& in, uint64_t cap) : impl_(std::make_unique<Impl>()) {
  impl_->in = &in;
  impl_->cap = cap;
  impl_->dctx = ZSTD_createDCtx();
  // Refuses frames that ask for a window above 2^24 bytes, 16 MiB, which bounds the decoder's
  // memory.
  if (impl_->dctx) ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_windowLogMax, 24);
  impl_->inbuf.resize(ZSTD_DStreamInSize());
  impl_->obuf.resize(ZSTD_DStreamOutSize());
}

ArchiveReader::~ArchiveReader() = default;

// Replaces the contents of obuf, so callers come here only once opos has reached olen. True means
// at least one new byte, false a clean end of the stream.
std::expected<bool, std::string> ArchiveReader::fill() {
  Impl& m = *impl_;
  if (!m.dctx) return std::unexpected("cannot create a zstd decoder");
  m.opos = m.olen = 0;
  for (;;) {
    if (m.zin.pos == m.zin.size && !m.input_done) {
      m.in->read(m.inbuf.data(), std::streamsize(m.inbuf.size()));
      std::streamsize got = m.in->gcount();
      if (m.in->bad()) return std::unexpected("reading the upload failed");
      if (got == 0) m.input_done = true;
      m.zin = ZSTD_inBuffer{m.inbuf.data(), size_t(got), 0};
    }
    // The input ended between frames. Without this return the decoder would ask for a new frame's
    // header, and the clean end would pass for a cut stream.
    if (m.zin.pos == m.zin.size && m.input_done && !m.frame_open) return false;
    ZSTD_outBuffer ob{m.obuf.data(), m.obuf.size(), 0};
    // Also runs with no input left while a frame is open, to drain output the decoder still holds.
    // A nonzero result means the frame is not finished; after a 0, further input starts another
    // frame.
    size_t r = ZSTD_decompressStream(m.dctx, &ob, &m.zin);
    if (ZSTD_isError(r)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    m.frame_open = r != 0;
    if (ob.pos) {
      m.total += ob.pos;
      // Checked before the bytes are handed on, so unpacking goes past the cap by at most one
      // buffer.
      if (m.total > m.cap) return std::unexpected(fmt::format("it unpacks to more than {} MB", m.cap >> 20));
      m.olen = ob.pos;
      return true;
    }
    if (m.zin.pos == m.zin.size && m.input_done) {
      if (m.frame_open) return std::unexpected("the zstd stream is cut short");
      return false;
    }
  }
}

// Gives what the buffer has, which can be less than n; for n above 0, a result of 0 means the
// stream's end. raw_exact loops over it for callers that need the full count.
std::expected<size_t, std::string> ArchiveReader::raw(char* buf, size_t n) {
  Impl& m = *impl_;
  if (m.opos == m.olen && !TROV_TRY(fill())) return size_t(0);
  size_t k = std::min(n, m.olen - m.opos);
  std::memcpy(buf, m.obuf.data() + m.opos, k);
  m.opos += k;
  return k;
}

std::expected<void, std::string> ArchiveReader::raw_exact(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = TROV_TRY(raw(buf + done, n - done));
    if (got == 0) return std::unexpected("the tar archive is cut short");
    done += got;
  }
  return {};
}

namespace {

// Reads both number forms of tar_header: base-256 when the high bit of the first byte is set, else
// octal digits with spaces before and spaces or NULs after. The digits 0001750 give 1000.
std::expected<uint64_t, std::string> parse_octal(const char* p, size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    uint64_t v = 0;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::unexpected("a tar entry size is out of range");
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return std::unexpected("a tar entry size is out of range");
    v = v * 8 + uint64_t(p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::unexpected("a tar header has a bad number");
  return v;
}

std::string field_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length, 0 for a byte that cannot lead. A failed sequence
    // gives up one byte: C3 followed by x becomes U+FFFD and then x.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<std::optional<ArchiveReader::Entry>, std::string> ArchiveReader::next_entry() {
  Impl& m = *impl_;
  if (m.ended) return std::optional<Entry>();
  char skip[8192];
  // A caller may leave an entry half read: the rest and its padding are passed over here, so that
  // the next 512 bytes are a header.
  uint64_t rest = m.left + m.pad;
  while (rest) {
    size_t want = size_t(std::min<uint64_t>(rest, sizeof skip));
    TROV_TRY(raw_exact(skip, want));
    rest -= want;
  }
  m.left = m.pad = 0;
  std::array<char, 512> h;
  size_t got = 0;
  // Not raw_exact, because an end with no bytes at all is an empty archive, while an end after
  // data is a cut one.
  while (got < h.size()) {
    size_t n = TROV_TRY(raw(h.data() + got, h.size() - got));
    if (n == 0) break;
    got += n;
  }
  if (got == 0 && m.total == 0) return std::optional<Entry>();  // nothing at all
  if (got < h.size()) return std::unexpected("the tar archive is cut short");
  bool zero = std::all_of(h.begin(), h.end(), [](char c) { return c == 0; });
  if (zero) {
    m.ended = true;
    return std::optional<Entry>();
  }
  // Some old tar programs summed signed chars, so either sum is accepted; the two differ once a
  // byte is above 127.
  unsigned sum = 0;
  int ssum = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += static_cast<unsigned char>(c);
    ssum += static_cast<signed char>(c);
  }
  auto stored = TROV_TRY(parse_octal(h.data() + 148, 8));
  if (stored != sum && int64_t(stored) != ssum) return std::unexpected("a tar header's checksum does not match");
  if (std::memcmp(h.data() + 257, "ustar", 5) != 0) return std::unexpected("a tar header lacks the ustar magic");
  char type = h[156];
  std::string name = field_text(h.data(), 100);
  // Only the POSIX form keeps a name prefix at 345: prefix a/b and name c give a/b/c. GNU headers
  // use those bytes for other fields.
  if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
    std::string prefix = field_text(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  // Links, directories and extension headers are refused; NUL and '0' both mark a regular file.
  if (type != '\0' && type != '0')
    return std::unexpected(fmt::format("{} is not a regular file", lossy_utf8(name)));
  uint64_t size = TROV_TRY(parse_octal(h.data() + 124, 12));
  m.left = size;
  m.pad = size % 512 ? 512 - size % 512 : 0;
  return std::optional<Entry>(Entry{lossy_utf8(name), size});
}

// Stays within the entry and leaves its padding to next_entry. For n above 0, a result of 0 means
// the entry is used up, so running out of stream before that has to be an error.
std::expected<size_t, std::string> ArchiveReader::read(char* buf, size_t n) {
  Impl& m = *impl_;
  size_t want = size_t(std::min<uint64_t>(n, m.left));
  if (want == 0) return size_t(0);
  size_t got = TROV_TRY(raw(buf, want));
  if (got == 0) return std::unexpected("the tar archive is cut short");
  m.left -= got;
  return got;
}

std::expected<std::string, std::string> ArchiveReader::read_all(uint64_t limit, std::string_view what) {
  // The size comes from the archive's header, so it is checked before memory is set aside for it.
  if (impl_->left > limit) return std::unexpected(fmt::format("{}: longer than {} MB", what, limit >> 20));
  std::string out(size_t(impl_->left), '\0');
  size_t done = 0;
  while (done < out.size()) done += TROV_TRY(read(out.data() + done, out.size() - done));
  return out;
}

// Keeps the newline in the line, so an empty result without too_long means the entry's end, and a
// last line may lack one. The limit counts the newline. A line can span several buffers, hence the
// loop.
std::expected<std::string, std::string> ArchiveReader::read_line(uint64_t limit, bool& too_long) {
  Impl& m = *impl_;
  too_long = false;
  std::string line;
  while (m.left) {
    if (m.opos == m.olen && !TROV_TRY(fill())) return std::unexpected("the tar archive is cut short");
    size_t avail = size_t(std::min<uint64_t>(m.olen - m.opos, m.left));
    const char* p = m.obuf.data() + m.opos;
    const void* nl = std::memchr(p, '\n', avail);
    size_t take = nl ? size_t(static_cast<const char*>(nl) - p) + 1 : avail;
    if (line.size() + take > limit) {
      // Pieces of the line taken in earlier rounds are gone by now, so the caller cannot resume
      // it; left still matches the stream, and next_entry can skip the rest.
      too_long = true;
      return std::string();
    }
    line.append(p, take);
    m.opos += take;
    m.left -= take;
    if (nl) break;
  }
  return line;
}

}  // namespace trov::transfer
