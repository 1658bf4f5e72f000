#include "lib/local/rows.h"
#include "lib/local/changesets.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/file_change_json.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/sqlite.h"
#include "lib/local/store.h"
#include "lib/local/text_parts.h"
#include "platform/discard.h"
#include "platform/parallel.h"

namespace trov::local {

const json::RecordDesc& json_record(std::type_identity<LocalChangeset>) {
  using C = LocalChangeset;
  static const auto d = json::record(
      "LocalChangeset",
      {
          json::field<&C::id>("id"),
          json::field<&C::title>("title"),
          json::field<&C::description>("description", json::Default),
          json::field<&C::topic>("topic", json::Default),
          json::field<&C::namespace_>("namespace", json::Default),
          json::field<&C::owner>("owner", json::Default),
          json::field<&C::base_seq>("base_seq"),
          json::field<&C::changes>("changes"),
          json::field<&C::server_version>("server_version", json::Default),
          json::field<&C::dirty>("dirty", json::Default),
          json::field<&C::state>("state"),
          json::field<&C::conflicts>("conflicts", json::Default),
          json::field<&C::diverged>("diverged", json::Default),
          json::field<&C::updated_at>("updated_at"),
          json::field<&C::after>("after", json::Default),
          json::field<&C::draft>("draft", json::Default, json::OmitNone),
          json::field<&C::note>("note", json::Default, json::OmitEmpty),
      });
  return d;
}

std::string changeset_json(const LocalChangeset& c) { return json::to_json(c); }
json::Value changeset_value(const LocalChangeset& c) { return json::to_value(c); }

json::Result<LocalChangeset> read_changeset_from_str(std::string_view text) {
  return json::from_str<LocalChangeset>(text);
}
json::Result<LocalChangeset> read_changeset_from_bytes(std::string_view bytes) {
  return json::from_bytes<LocalChangeset>(bytes);
}

// ---------------------------------------------------------------- the table
//
// Each row holds the record's JSON text and its head: the same record
// without its "changes" (a few hundred bytes where the text of a large
// first record is many megabytes). Readers of the other fields read the
// head; a row without one (written by an older client, or its text changed
// since: see the store's trigger) is read from its text, as before heads.

namespace {

// The record's fields but "changes", in the record's own order and rules.
const json::RecordDesc& head_record() {
  static const json::RecordDesc head = [] {
    json::RecordDesc d = json_record(std::type_identity<LocalChangeset>{});
    std::erase_if(d.fields, [](const json::FieldDesc& f) { return f.key == "changes"; });
    d.array_form = false;
    return d;
  }();
  return head;
}

// The record's own reading without its "changes", which is then passed over
// as a key nobody asked for. Reads a stored head and a full text alike.
bool read_head(std::string_view text, LocalChangeset& rec) {
  json::Reader r(text, json::Input::Text);
  return json::read_record(r, head_record(), &rec) && r.finish();
}

// The head column's text: what read_head gives of the record's full text.
std::string head_json(const LocalChangeset& c) {
  std::string out;
  json::Writer w(out);
  json::write_record(w, head_record(), &c);
  return out;
}

// Whether the column holds a head that reads (NULL when it has none).
bool read_stored_head(const sqlite::Statement& st, int index, LocalChangeset& rec) {
  return st.column_type(index) == sqlite::ColumnType::Text && read_head(st.column_text(index), rec);
}

// A long record's text is kept by its parts (the record of a large tree
// is tens of megabytes, and recording one edit changes a few bytes of it),
// its column holding the joining blob that names them; a shorter text is
// the column itself.
constexpr size_t JOINED_FROM = size_t{1} << 20;

bool joined_column(const sqlite::Statement& st, int index) {
  return st.column_type(index) == sqlite::ColumnType::Blob && is_joined(st.column_blob(index));
}

// The record text a json column holds, put together from its parts when it
// holds them by their join.
client::Result<std::string> column_record_text(const LocalStore& store, const sqlite::Statement& st, int index) {
  if (!joined_column(st, index)) return text_column(st, index);
  auto text = TROV_TRY(read_joined(store, st.column_blob(index)));
  if (!text) return std::unexpected(client::Error::store("a part of the record's text is missing from the local store"));
  return std::move(*text);
}

// Binds a record's text to a json column and its cuts column: a long text
// as the join of its parts, which are stored first (in the caller's
// transaction), planned from an earlier text's parts when given.
client::Result<void> bind_record_text(const LocalStore& store, sqlite::Statement& st, int index, int cuts_index,
                                      std::string_view text, std::optional<TextPlan>& plan,
                                      std::span<const std::string_view> was = {}, const TextParts* was_parts = nullptr) {
  if (!plan && text.size() < JOINED_FROM) {
    TROV_TRY(st.bind_text_in_place(index, text));
    return st.bind_null(cuts_index);
  }
  if (!plan) {
    plan.emplace(was_parts ? plan_text_after(text, was, *was_parts) : plan_text(text));
    const TextPlan* plans[] = {&*plan};
    TROV_TRY(put_plans(store, plans));
  }
  TROV_TRY(st.bind_blob(index, plan->join));
  return st.bind_blob(cuts_index, encode_part_sizes(parts_of(*plan)));
}

template <class Row, class Head>
void sort_by_time(std::vector<Row>& rows, Head head) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return head(a).updated_at < head(b).updated_at; });
}

}  // namespace

client::Result<ChangesetListing> list_changesets_checked(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT id, json FROM changesets"));
  ChangesetListing out;
  while (TROV_TRY(st->step())) {
    std::string id = TROV_TRY(text_column(*st, 0));
    if (joined_column(*st, 1))
      if (auto parts = joined_part_ids(st->column_blob(1))) out.parts.insert(out.parts.end(), parts->begin(), parts->end());
    auto text = column_record_text(store, *st, 1);
    if (!text && joined_column(*st, 1)) {
      out.unreadable.push_back({std::move(id), text.error().display()});
      continue;
    }
    auto rec = read_changeset_from_str(TROV_TRY(std::move(text)));
    if (rec) out.records.push_back(std::move(*rec));
    else out.unreadable.push_back({std::move(id), rec.error().display()});
  }
  sort_by_time(out.records, [](const LocalChangeset& c) -> const LocalChangeset& { return c; });
  return out;
}

client::Result<std::vector<LocalChangeset>> list_changesets(const LocalStore& store) {
  auto listing = TROV_TRY(list_changesets_checked(store));
  return std::move(listing.records);
}

client::Result<std::vector<LocalChangeset>> list_changeset_heads(const LocalStore& store) {
  // The rows and order of list_changesets: a row with a head was written
  // whole by save_changeset (or checked whole when its head was filled), so
  // only the others need their text read.
  auto st = store.conn().cached("SELECT rowid, id, head FROM changesets");
  if (!st) {  // a store opened for reading only, from before heads
    auto all = TROV_TRY(list_changesets(store));
    for (auto& c : all) c.changes.clear();
    return all;
  }
  std::vector<LocalChangeset> out;
  while (TROV_TRY((*st)->step())) {
    TROV_TRY(text_column(**st, 1));
    LocalChangeset rec;
    if (!read_stored_head(**st, 2, rec)) {
      auto text_st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE rowid = ?1"));
      TROV_TRY(text_st->bind_int(1, (*st)->column_int(0)));
      if (!TROV_TRY(text_st->step())) continue;
      auto whole = read_changeset_from_str(TROV_TRY(column_record_text(store, *text_st, 0)));
      if (!whole) continue;
      rec = std::move(*whole);
      rec.changes.clear();
    }
    out.push_back(std::move(rec));
  }
  sort_by_time(out, [](const LocalChangeset& c) -> const LocalChangeset& { return c; });
  return out;
}

client::Result<std::optional<LocalChangeset>> get_changeset(const LocalStore& store, const Uuid& id) {
  auto st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  if (!TROV_TRY(st->step())) return std::nullopt;
  auto rec = read_changeset_from_str(joined_column(*st, 0) ? TROV_TRY(column_record_text(store, *st, 0))
                                                           : std::string(st->column_text(0)));
  if (!rec) return std::unexpected(client::Error(std::move(rec).error()));
  return std::optional<LocalChangeset>(std::move(*rec));
}

namespace {

// Where save_changeset puts a record's changes into the text of its head:
// after the base_seq member, the one before "changes" in the record's table.
std::optional<size_t> changes_place(std::string_view head) {
  json::Reader r(head, json::Input::Text);
  auto after_base_seq = [&]() -> json::Result<std::optional<size_t>> {
    TROV_TRY(r.begin_container("struct LocalChangeset", true, false));
    bool first = true;
    while (auto key = TROV_TRY(r.next_key(first))) {
      const bool base_seq = *key == "base_seq";
      TROV_TRY(r.colon());
      TROV_TRY(r.skip_value());
      if (base_seq) return std::optional<size_t>(r.offset());
    }
    return std::optional<size_t>{};
  }();
  return after_base_seq ? *after_base_seq : std::nullopt;
}

// Whether the text column of the row is the parts one after another. It is
// compared a piece at a time as it is read, where reading it whole would
// copy a text of many megabytes; a row that cannot be read so says no.
bool text_is(const LocalStore& store, int64_t rowid, std::span<const std::string_view> parts) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(store.conn().raw(), "main", "changesets", "json", rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return false;
  }
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  bool same = static_cast<size_t>(sqlite3_blob_bytes(blob)) == total;
  std::string piece(size_t{1} << 16, '\0');
  size_t at = 0;  // in the text
  for (size_t part = 0, in_part = 0; same && at < total;) {
    const size_t n = std::min(piece.size(), total - at);
    if (sqlite3_blob_read(blob, piece.data(), static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
      same = false;
      break;
    }
    for (size_t done = 0; same && done < n;) {
      if (in_part == parts[part].size()) {
        ++part;
        in_part = 0;
        continue;
      }
      const size_t k = std::min(n - done, parts[part].size() - in_part);
      same = std::memcmp(piece.data() + done, parts[part].data() + in_part, k) == 0;
      done += k;
      in_part += k;
    }
    at += n;
  }
  sqlite3_blob_close(blob);
  return same;
}

}  // namespace

namespace {

constexpr std::string_view CHANGES_KEY = ",\"changes\":";

thread_local const KnownText* t_offered_text = nullptr;

// A row's text as its head with the changes' text put in at `at`.
std::array<std::string_view, 4> record_pieces(std::string_view head, size_t at, std::string_view changes_json) {
  return {head.substr(0, at), CHANGES_KEY, changes_json, head.substr(at)};
}

std::string db_file(const LocalStore& store) {
  const char* name = sqlite3_db_filename(store.conn().raw(), "main");
  return name ? std::string(name) : std::string();
}

}  // namespace

namespace {

// Between two changes of a compact array: the end of one object and the
// start of the next, which begins with its "path" member. Neither a string
// (whose quotes are escaped) nor a change's other members (file refs, ids)
// hold these bytes.
constexpr std::string_view CHANGE_SEAM = "},{\"path\":";

// The [begin, end) of each element of the changes' compact JSON array, when
// the text is that array of the changes given, each object beginning with
// its path; else none.
std::optional<std::vector<std::pair<size_t, size_t>>> change_elements(std::string_view json,
                                                                       const std::vector<FileChange>& changes) {
  std::vector<std::pair<size_t, size_t>> out;
  if (changes.empty() || json.size() < 4 || json.front() != '[' || !json.ends_with("}]")) return std::nullopt;
  // The seams, found a span of the text at a time on several threads.
  constexpr size_t SPAN = size_t{1} << 20;
  const size_t spans = (json.size() + SPAN - 1) / SPAN;
  std::vector<std::vector<size_t>> seams(spans);
  platform::parallel_for(spans, [&](size_t k) {
    const size_t from = k * SPAN, to = std::min(json.size(), from + SPAN);
    for (size_t at = json.find(CHANGE_SEAM, from); at != std::string_view::npos && at < to;
         at = json.find(CHANGE_SEAM, at + 1))
      seams[k].push_back(at);
  }, 8);
  size_t found = 0;
  for (const auto& s : seams) found += s.size();
  if (found + 1 != changes.size()) return std::nullopt;
  out.reserve(changes.size());
  size_t begin = 1;
  for (const auto& s : seams)
    for (size_t at : s) {
      out.emplace_back(begin, at + 1);
      begin = at + 2;
    }
  out.emplace_back(begin, json.size() - 1);
  // Each element is the change at its place: it begins with that path.
  std::atomic<bool> holds{true};
  platform::parallel_for((out.size() + 511) / 512, [&](size_t k) {
    std::string head;
    for (size_t i = k * 512, hi = std::min(out.size(), i + 512); i < hi && holds.load(std::memory_order_relaxed); ++i) {
      head.assign("{\"path\":");
      json::write_string(head, changes[i].path);
      if (json.substr(out[i].first, out[i].second - out[i].first).substr(0, head.size()) != head) holds = false;
    }
  });
  if (!holds) return std::nullopt;
  return out;
}

}  // namespace

void append_changes_json(std::string& out, const std::vector<FileChange>& changes, const ChangesText* earlier) {
  constexpr size_t PART = 512;
  constexpr size_t NONE = SIZE_MAX;
  // Where each change's text comes from: a run of the earlier text (the
  // changes that are, one after another, earlier ones one after another),
  // or a run of changes written here.
  struct Piece {
    size_t from = 0, to = 0;            // changes
    size_t was_from = NONE, was_to = 0;  // the earlier ones they are
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::optional<std::vector<std::pair<size_t, size_t>>> elements;
  if (earlier && earlier->changes && changes.size() >= PART)
    elements = change_elements(earlier->json, *earlier->changes);
  if (elements) {
    // Both lists are in path order (a list that is not only misses some of
    // what it could take).
    const std::vector<FileChange>& was = *earlier->changes;
    size_t j = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
      while (j < was.size() && was[j].path < changes[i].path) ++j;
      Piece* last = pieces.empty() ? nullptr : &pieces.back();
      if (j < was.size() && was[j] == changes[i]) {
        if (last && last->was_from != NONE && last->was_to == j) {
          last->to = i + 1;
          last->was_to = j + 1;
        } else {
          pieces.push_back({i, i + 1, j, j + 1, {}});
        }
        ++j;
      } else if (last && last->was_from == NONE && last->to - last->from < PART) {
        last->to = i + 1;
      } else {
        pieces.push_back({i, i + 1, NONE, 0, {}});
      }
    }
    for (Piece& p : pieces)
      if (p.was_from != NONE) {
        const size_t begin = (*elements)[p.was_from].first, end = (*elements)[p.was_to - 1].second;
        p.text = earlier->json.substr(begin, end - begin);
      }
  } else {
    for (size_t i = 0; i < changes.size(); i += PART)
      pieces.push_back({i, std::min(changes.size(), i + PART), NONE, 0, {}});
  }
  if (pieces.size() < 2 && (pieces.empty() || pieces[0].was_from == NONE)) {
    json::Writer w(out);
    json::write(w, changes);
    return;
  }
  // The written runs, each as "[...]" of which the brackets are dropped.
  std::vector<size_t> written;
  for (size_t k = 0; k < pieces.size(); ++k)
    if (pieces[k].was_from == NONE) written.push_back(k);
  std::vector<std::string> texts(written.size());
  platform::parallel_for(written.size(), [&](size_t w) {
    const Piece& p = pieces[written[w]];
    json::Writer writer(texts[w]);
    writer.begin_array();
    for (size_t i = p.from; i < p.to; ++i) json::write(writer, changes[i]);
    writer.end_array();
    pieces[written[w]].text = std::string_view(texts[w]).substr(1, texts[w].size() - 2);
  });
  // Then every piece is copied into place, a long one in spans, on several
  // threads.
  constexpr size_t COPY = size_t{1} << 20;
  struct Copy {
    const char* from;
    size_t size, at;
  };
  std::vector<Copy> copies;
  size_t size = out.size() + 1;  // "["
  for (const Piece& p : pieces) {
    for (size_t done = 0; done < p.text.size(); done += COPY)
      copies.push_back({p.text.data() + done, std::min(COPY, p.text.size() - done), size + done});
    size += p.text.size() + 1;  // then "," or "]"
  }
  const size_t start = out.size();
  out.resize_and_overwrite(size, [&](char* p, size_t n) {
    p[start] = '[';
    size_t at = start + 1;
    for (size_t k = 0; k < pieces.size(); ++k) {
      at += pieces[k].text.size();
      p[at++] = k + 1 < pieces.size() ? ',' : ']';
    }
    platform::parallel_for(
        copies.size(), [&](size_t k) { std::memcpy(p + copies[k].at, copies[k].from, copies[k].size); }, 8);
    return n;
  });
  platform::drop_soon(std::move(texts));
}

std::string KnownText::text() const {
  std::string out;
  out.reserve(head.size() + CHANGES_KEY.size() + changes_json.size());
  for (std::string_view piece : pieces()) out.append(piece);
  return out;
}

std::array<std::string_view, 4> KnownText::pieces() const { return record_pieces(head, at, changes_json); }

size_t KnownText::changes_offset() const { return at + CHANGES_KEY.size(); }

OfferText::OfferText(const KnownText* known) : was_(t_offered_text) { t_offered_text = known; }
OfferText::~OfferText() { t_offered_text = was_; }

client::Result<std::optional<LocalChangeset>> get_changeset_knowing(const LocalStore& store, const Uuid& id,
                                                                    std::string_view changes_json,
                                                                    const std::vector<FileChange>& changes,
                                                                    std::optional<KnownText>* found) {
  if (found) found->reset();
  // (typeof reads no more of a long text than its row's header.)
  if (auto st = store.conn().cached(
          "SELECT rowid, head, gen, typeof(json) = 'blob', CASE WHEN typeof(json) = 'blob' THEN cuts END FROM changesets "
          "WHERE id = ?1")) {
    TROV_TRY((*st)->bind_text(1, id.to_string()));
    if (!TROV_TRY((*st)->step())) return std::nullopt;
    // The row stays read while its text is compared: the same state of it.
    LocalChangeset rec;
    if ((*st)->column_type(1) == sqlite::ColumnType::Text) {
      const std::string_view head = (*st)->column_text(1);
      if (const auto at = changes_place(head); at && read_head(head, rec)) {
        const std::array<std::string_view, 4> parts = record_pieces(head, *at, changes_json);
        // A text kept by its parts is the one whose join they make.
        std::string joined;
        TextParts cut;
        bool same = false;
        if ((*st)->column_int(3) == 1) {
          auto join_st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE rowid = ?1"));
          TROV_TRY(join_st->bind_int(1, (*st)->column_int(0)));
          if (TROV_TRY(join_st->step()) && joined_column(*join_st, 0)) {
            joined = std::string(join_st->column_blob(0));
            // With its cuts, only its parts' ids are checked; without them
            // (a row copied from another store) it is cut again.
            auto parts_named = (*st)->column_type(4) == sqlite::ColumnType::Blob
                                   ? parts_from_sizes(joined, (*st)->column_blob(4))
                                   : std::nullopt;
            if (parts_named) {
              same = text_has_parts(parts, *parts_named);
              if (same) cut = std::move(*parts_named);
            } else {
              same = join_of_pieces(parts) == joined;
            }
          }
          join_st->reset();
        } else {
          same = text_is(store, (*st)->column_int(0), parts);
        }
        if (same) {
          if (found)
            *found = KnownText{db_file(store),      id,  (*st)->column_int(0), (*st)->column_int(2),
                               std::string(head), *at, changes_json,         std::move(joined), std::move(cut)};
          rec.changes = changes;
          return std::optional<LocalChangeset>(std::move(rec));
        }
      }
    }
    (*st)->reset();
  }
  return get_changeset(store, id);
}

client::Result<std::optional<LocalChangeset>> get_changeset_head(const LocalStore& store, const Uuid& id) {
  if (auto head_st = store.conn().cached("SELECT head FROM changesets WHERE id = ?1")) {
    TROV_TRY((*head_st)->bind_text(1, id.to_string()));
    if (!TROV_TRY((*head_st)->step())) return std::nullopt;
    LocalChangeset rec;
    if (read_stored_head(**head_st, 0, rec)) return std::optional<LocalChangeset>(std::move(rec));
  }
  auto st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  if (!TROV_TRY(st->step())) return std::nullopt;
  {
    LocalChangeset rec;
    if (read_head(st->column_text(0), rec)) return std::optional<LocalChangeset>(std::move(rec));
  }
  st->reset();
  return get_changeset(store, id);  // for the full reading's error
}

client::Result<std::vector<ChangesetText>> list_changeset_texts(const LocalStore& store) {
  // The rows and order of list_changesets, so that both list alike. A
  // store opened for reading only may be from before heads.
  std::vector<ChangesetText> out;
  // A row offered as known is not read again while it is as it was found.
  if (const KnownText* known = t_offered_text; known && known->db == db_file(store)) {
    if (auto st = store.conn().cached("SELECT rowid, id, gen, head FROM changesets")) {
      auto text_st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE rowid = ?1"));
      while (TROV_TRY((*st)->step())) {
        ChangesetText row;
        const int64_t rowid = (*st)->column_int(0);
        const bool head_text = (*st)->column_type(3) == sqlite::ColumnType::Text;
        if (rowid == known->rowid && (*st)->column_text(1) == known->id.to_string() &&
            (*st)->column_int(2) == known->gen && head_text && (*st)->column_text(3) == known->head &&
            known->joined.empty() && read_head(known->head, row.head)) {
          row.json = known->made.empty() ? known->text() : std::exchange(known->made, {});
        } else {
          text_st->reset();
          TROV_TRY(text_st->bind_int(1, rowid));
          if (!TROV_TRY(text_st->step())) continue;
          if (!(head_text && read_stored_head(**st, 3, row.head)) && !read_head(text_st->column_text(0), row.head))
            continue;
          row.json = std::string(text_st->column_text(0));
        }
        out.push_back(std::move(row));
      }
      sort_by_time(out, [](const ChangesetText& t) -> const LocalChangeset& { return t.head; });
      return out;
    }
  }
  auto read_rows = [&](sqlite::Statement& st, bool heads) -> client::Result<void> {
    while (TROV_TRY(st.step())) {
      ChangesetText row;
      if (!(heads && read_stored_head(st, 1, row.head)) && !read_head(st.column_text(0), row.head)) continue;
      row.json = std::string(st.column_text(0));
      out.push_back(std::move(row));
    }
    return {};
  };
  if (auto st = store.conn().cached("SELECT json, head FROM changesets")) {
    TROV_TRY(read_rows(**st, true));
  } else {
    TROV_TRY(read_rows(*TROV_TRY(store.conn().cached("SELECT json FROM changesets")), false));
  }
  sort_by_time(out, [](const ChangesetText& t) -> const LocalChangeset& { return t.head; });
  return out;
}

client::Result<void> fill_changeset_heads(const LocalStore& store) {
  auto& conn = store.conn();
  auto missing = [&]() -> client::Result<std::vector<int64_t>> {
    auto st = TROV_TRY(conn.cached("SELECT rowid FROM changesets WHERE head IS NULL"));
    std::vector<int64_t> rows;
    while (TROV_TRY(st->step())) rows.push_back(st->column_int(0));
    return rows;
  };
  if (TROV_TRY(missing()).empty()) return {};
  StoreTxn txn = TROV_TRY(begin_immediate(store));
  for (int64_t rowid : TROV_TRY(missing())) {
    std::string head;
    {
      auto st = TROV_TRY(conn.cached("SELECT json FROM changesets WHERE rowid = ?1"));
      TROV_TRY(st->bind_int(1, rowid));
      if (!TROV_TRY(st->step())) continue;
      std::string whole;
      if (joined_column(*st, 0)) {
        auto got = column_record_text(store, *st, 0);
        if (!got) continue;
        whole = std::move(*got);
      } else if (st->column_type(0) != sqlite::ColumnType::Text) {
        continue;
      }
      // Only a row that reads whole gets a head, so that listings of heads
      // keep the rows of list_changesets; and only one in the object form,
      // the one form whose head reads from the text (read_head).
      std::string_view text = whole.empty() ? st->column_text(0) : std::string_view(whole);
      const size_t first = text.find_first_not_of(" \t\n\r");
      if (first == std::string_view::npos || text[first] != '{') continue;
      auto rec = read_changeset_from_str(text);
      if (!rec) continue;
      head = head_json(*rec);
    }
    auto up = TROV_TRY(conn.cached("UPDATE changesets SET head = ?2 WHERE rowid = ?1"));
    TROV_TRY(up->bind_int(1, rowid));
    TROV_TRY(up->bind_text(2, head));
    TROV_TRY(up->run());
  }
  return commit(std::move(txn));
}

client::Result<std::vector<Uuid>> find_changeset_ids(const LocalStore& store, std::string_view prefix) {
  std::string lower(prefix);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto st = TROV_TRY(store.conn().cached("SELECT id FROM changesets WHERE id LIKE ?1 || '%'"));
  TROV_TRY(st->bind_text(1, lower));
  std::vector<Uuid> out;
  while (TROV_TRY(st->step())) {
    if (auto id = Uuid::parse(TROV_TRY(text_column(*st, 0)))) out.push_back(*id);
  }
  return out;
}

namespace {

// A record's fields by its table, as write_record writes them, with
// updated_at given and, when given, the changes as their JSON text: the
// stored form of a record stamped now, without a copy of its changes.
// `changes_at`, when given, receives where the changes' text went.
void write_stamped(json::Writer& w, const json::RecordDesc& d, const LocalChangeset& rec, std::string_view updated_at,
                   const std::string_view* changes_json, const std::string* out = nullptr,
                   size_t* changes_at = nullptr) {
  w.begin_object();
  for (const json::FieldDesc& f : d.fields) {
    if (f.out != json::Always && f.is_empty(&rec)) continue;
    w.key(f.key);
    if (f.key == "updated_at") {
      w.string(updated_at);
    } else if (f.key == "changes" && changes_json) {
      if (out && changes_at) *changes_at = out->size();
      w.raw(*changes_json);
    } else {
      f.write(w, &rec);
    }
  }
  w.end_object();
}

// The stored text of the record with no changes' text in it, and where
// that text goes.
std::pair<std::string, size_t> text_around_changes(const LocalChangeset& rec, std::string_view updated_at) {
  std::string out;
  size_t at = 0;
  const std::string_view none;
  json::Writer w(out);
  write_stamped(w, json_record(std::type_identity<LocalChangeset>{}), rec, updated_at, &none, &out, &at);
  return {std::move(out), at};
}

// A setting (a PRAGMA with a number for its value) changed for the life of
// this object, and put back as it was after.
class SettingWhile {
 public:
  SettingWhile(sqlite::Connection& conn, std::string_view name) : conn_(conn), name_(name) {}
  SettingWhile(const SettingWhile&) = delete;
  SettingWhile& operator=(const SettingWhile&) = delete;
  ~SettingWhile() {
    if (was_) (void)conn_.exec(fmt::format("PRAGMA {}={}", name_, *was_));
  }
  // Sets it to `value` when `when` holds for the value it has.
  client::Result<void> set_if(std::string_view value, bool (*when)(int64_t)) {
    auto st = TROV_TRY(conn_.cached("PRAGMA " + name_));
    if (!TROV_TRY(st->step())) return {};
    const int64_t now = st->column_int(0);
    st->reset();
    if (!when(now)) return {};
    TROV_TRY(conn_.exec(fmt::format("PRAGMA {}={}", name_, value)));
    was_ = now;
    return {};
  }

 private:
  sqlite::Connection& conn_;
  const std::string name_;
  std::optional<int64_t> was_;
};

client::Result<void> store_row(const LocalStore& store, const LocalChangeset& record, std::string_view now,
                               std::string_view text, const KnownText* was = nullptr) {
  std::string head;
  {
    json::Writer w(head);
    write_stamped(w, head_record(), record, now, nullptr);
  }
  // An existing row is updated, else one is inserted: the same as an
  // INSERT ... ON CONFLICT DO UPDATE, which would make the long row twice
  // over (as the row it tries to insert, then as the update's).
  const std::string id = record.id.to_string();
  auto update = TROV_TRY(
      store.conn().cached("UPDATE changesets SET head = ?2, gen = gen + 1, json = ?3, cuts = ?4 WHERE id = ?1"));
  auto insert = TROV_TRY(store.conn().cached("INSERT INTO changesets (id, head, json, cuts) VALUES (?1, ?2, ?3, ?4)"));
  // Both in one transaction (with the parts of a long text): no other
  // writer comes between them.
  auto txn = TROV_TRY(local::begin_immediate(store));
  std::optional<TextPlan> plan;
  // A long text that follows the same record's known one is cut where it
  // changed only.
  const bool follows = was && was->id == record.id && !was->joined.empty() && !was->parts.ends.empty() &&
                       was->db == db_file(store);
  const std::array<std::string_view, 4> was_pieces = follows ? was->pieces() : std::array<std::string_view, 4>{};
  for (sqlite::Statement* st : {&*update, &*insert}) {
    TROV_TRY(st->bind_text(1, id));
    TROV_TRY(st->bind_text(2, head));
    // (Each is reset before `text` goes.)
    TROV_TRY(bind_record_text(store, *st, 3, 4, text, plan, was_pieces, follows ? &was->parts : nullptr));
  }
  // The row's earlier text is freed as the new one is written, and most of
  // it lives on in the new one: its pages are not overwritten with zeros as
  // well (the secure_delete of some SQLite builds, which would double what
  // the record of a large changeset writes). Cells are still cleared.
  SettingWhile secure(store.conn(), "secure_delete");
  TROV_TRY(secure.set_if("FAST", [](int64_t was) { return was == 1; }));
  TROV_TRY(update->run());
  if (store.conn().changes() == 0) TROV_TRY(insert->run());
  return local::commit(std::move(txn));
}

client::Result<void> save_stamped(const LocalStore& store, const LocalChangeset& record,
                                  const std::string_view* changes_json) {
  const std::string now = format_now_rfc3339();
  std::string text;
  // The whole text at once: a long one grown by doubling copies itself.
  if (changes_json) text.reserve(changes_json->size() + 4096);
  {
    json::Writer w(text);
    write_stamped(w, json_record(std::type_identity<LocalChangeset>{}), record, now, changes_json);
  }
  return store_row(store, record, now, text);
}

}  // namespace

client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record) {
  return save_stamped(store, record, nullptr);
}

client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record,
                                    std::string_view changes_json) {
  return save_stamped(store, record, &changes_json);
}

RecordText::RecordText(const LocalChangeset& record, size_t changes_size) {
  // The fields before the changes hold no time: any stamp makes them.
  auto [around, at] = text_around_changes(record, "");
  text_.reserve(at + changes_size + (around.size() - at) + 64);
  text_.append(around, 0, at);
  from_ = at;
}

void finish_record_text(const LocalChangeset& record, RecordText& made) {
  if (made.finished_) return;
  made.stamped_at_ = format_now_rfc3339();
  auto [around, at] = text_around_changes(record, made.stamped_at_);
  std::string& text = made.text_;
  if (at != made.from_ || std::string_view(text).substr(0, at) != std::string_view(around).substr(0, at)) {
    // Made from other fields: the changes' text goes into the record's own.
    std::string changes = text.substr(made.from_);
    text = std::string_view(around).substr(0, at);
    made.from_ = at;
    text += changes;
  }
  made.to_ = text.size();
  text.append(around, at);
  made.finished_ = true;
}

client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record, RecordText& made,
                                    const KnownText* was) {
  if (!made.finished_) {
    finish_record_text(record, made);
    return store_row(store, record, made.stamped_at_, made.text_, was);
  }
  // Finished before: the record must still make the text around its changes.
  auto [around, at] = text_around_changes(record, made.stamped_at_);
  const std::string_view text(made.text_);
  if (at == made.from_ && text.substr(0, at) == std::string_view(around).substr(0, at) &&
      text.substr(made.to_) == std::string_view(around).substr(at))
    return store_row(store, record, made.stamped_at_, text, was);
  std::string fresh(std::string_view(around).substr(0, at));
  fresh += made.changes_json();
  fresh.append(around, at);
  return store_row(store, record, made.stamped_at_, fresh);
}

client::Result<std::optional<int64_t>> changeset_generation(const LocalStore& store, const Uuid& id) {
  auto st = TROV_TRY(store.conn().cached("SELECT gen FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  if (!TROV_TRY(st->step())) return std::optional<int64_t>{};
  const int64_t gen = st->column_int(0);
  st->reset();
  return std::optional<int64_t>(gen);
}

client::Result<void> delete_changeset(const LocalStore& store, const Uuid& id) {
  auto st = TROV_TRY(store.conn().cached("DELETE FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  return st->run();
}

client::Result<std::vector<std::pair<std::string, std::string>>> changeset_rows(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT id, json FROM changesets"));
  std::vector<std::pair<std::string, std::string>> out;
  while (TROV_TRY(st->step())) {
    std::string id = TROV_TRY(text_column(*st, 0));
    out.emplace_back(std::move(id), TROV_TRY(column_record_text(store, *st, 1)));
  }
  return out;
}

client::Result<void> update_changeset_json(const LocalStore& store, std::string_view id, std::string_view json) {
  auto st = TROV_TRY(store.conn().cached("UPDATE changesets SET json = ?2, cuts = ?3 WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id));
  std::optional<TextPlan> plan;
  TROV_TRY(bind_record_text(store, *st, 2, 3, json, plan));
  return st->run();
}

// ---------------------------------------------------------------- accessors

std::string short_id(const Uuid& id) { return id.to_string().substr(0, 8); }

std::string namespace_or_personal(const LocalChangeset& c) { return c.namespace_ ? *c.namespace_ : "personal"; }

bool in_shared_namespace(const LocalChangeset& c) {
  return c.namespace_ && (c.namespace_->empty() || c.namespace_->front() != '~');
}

// ---------------------------------------------------------------- encoding entries

client::Result<uint32_t> stored_encoding(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT value FROM meta WHERE key = 'encoding'"));
  if (!TROV_TRY(st->step())) return uint32_t{1};
  if (st->column_type(0) != sqlite::ColumnType::Integer)
    return std::unexpected(client::Error::store("meta 'encoding' is not an integer"));
  int64_t v = st->column_int(0);
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
    return std::unexpected(client::Error::store(fmt::format("meta 'encoding' is out of range: {}", v)));
  return static_cast<uint32_t>(v);
}

client::Result<void> set_encoding(const LocalStore& store, uint32_t encoding) {
  auto st = TROV_TRY(store.conn().cached(
      "INSERT INTO meta (key, value) VALUES ('encoding', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  TROV_TRY(st->bind_int(1, encoding));
  return st->run();
}

client::Result<std::map<Hash, Hash>> encoding_map(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT old, new FROM encoding_map"));
  std::map<Hash, Hash> out;
  while (TROV_TRY(st->step())) {
    Hash old_id = TROV_TRY(hash_column(*st, 0));
    Hash new_id = TROV_TRY(hash_column(*st, 1));
    out.emplace(old_id, new_id);
  }
  return out;
}

client::Result<void> add_encoding_map(const LocalStore& store, const std::map<Hash, Hash>& map) {
  auto st = TROV_TRY(store.conn().cached("INSERT OR IGNORE INTO encoding_map (old, new) VALUES (?1, ?2)"));
  for (const auto& [old_id, new_id] : map) {
    if (old_id == new_id) continue;
    st->reset();
    TROV_TRY(st->bind_blob(1, as_view(old_id.span())));
    TROV_TRY(st->bind_blob(2, as_view(new_id.span())));
    TROV_TRY(st->run());
  }
  return {};
}

}  // namespace trov::local
