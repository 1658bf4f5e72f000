#include "lib/local/rows.h"
#include "lib/local/changesets.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/file_change_json.h"
#include "core/json_record.h"
#include "core/sqlite.h"
#include "lib/local/store.h"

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

client::Result<ChangesetListing> list_changesets_checked(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT id, json FROM changesets"));
  ChangesetListing out;
  while (TROV_TRY(st->step())) {
    std::string id = TROV_TRY(text_column(*st, 0));
    std::string text = TROV_TRY(text_column(*st, 1));
    auto rec = read_changeset_from_str(text);
    if (rec) out.records.push_back(std::move(*rec));
    else out.unreadable.push_back({std::move(id), rec.error().display()});
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const LocalChangeset& a, const LocalChangeset& b) { return a.updated_at < b.updated_at; });
  return out;
}

client::Result<std::vector<LocalChangeset>> list_changesets(const LocalStore& store) {
  auto listing = TROV_TRY(list_changesets_checked(store));
  return std::move(listing.records);
}

client::Result<std::optional<LocalChangeset>> get_changeset(const LocalStore& store, const Uuid& id) {
  auto st = TROV_TRY(store.conn().cached("SELECT json FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  if (!TROV_TRY(st->step())) return std::nullopt;
  auto rec = read_changeset_from_str(st->column_text(0));
  if (!rec) return std::unexpected(client::Error(std::move(rec).error()));
  return std::optional<LocalChangeset>(std::move(*rec));
}

namespace {

// The record's own reading without its "changes", which is then passed over
// as a key nobody asked for.
bool read_head(std::string_view text, LocalChangeset& rec) {
  static const json::RecordDesc head = [] {
    json::RecordDesc d = json_record(std::type_identity<LocalChangeset>{});
    std::erase_if(d.fields, [](const json::FieldDesc& f) { return f.key == "changes"; });
    d.array_form = false;
    return d;
  }();
  json::Reader r(text, json::Input::Text);
  return json::read_record(r, head, &rec) && r.finish();
}

}  // namespace

client::Result<std::optional<LocalChangeset>> get_changeset_head(const LocalStore& store, const Uuid& id) {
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
  // The query and order of list_changesets, so that both list alike.
  auto st = TROV_TRY(store.conn().cached("SELECT id, json FROM changesets"));
  std::vector<ChangesetText> out;
  while (TROV_TRY(st->step())) {
    ChangesetText row;
    if (!read_head(st->column_text(1), row.head)) continue;
    row.json = std::string(st->column_text(1));
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(), [](const ChangesetText& a, const ChangesetText& b) {
    return a.head.updated_at < b.head.updated_at;
  });
  return out;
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

client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record) {
  LocalChangeset copy = record;
  copy.updated_at = format_now_rfc3339();
  std::string text = changeset_json(copy);
  auto st = TROV_TRY(store.conn().cached(
      "INSERT INTO changesets (id, json) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET json = excluded.json"));
  TROV_TRY(st->bind_text(1, copy.id.to_string()));
  TROV_TRY(st->bind_text(2, text));
  return st->run();
}

client::Result<void> delete_changeset(const LocalStore& store, const Uuid& id) {
  auto st = TROV_TRY(store.conn().cached("DELETE FROM changesets WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id.to_string()));
  return st->run();
}

client::Result<std::vector<std::pair<std::string, std::string>>> changeset_rows(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT id, json FROM changesets"));
  std::vector<std::pair<std::string, std::string>> out;
  while (TROV_TRY(st->step())) out.emplace_back(TROV_TRY(text_column(*st, 0)), TROV_TRY(text_column(*st, 1)));
  return out;
}

client::Result<void> update_changeset_json(const LocalStore& store, std::string_view id, std::string_view json) {
  auto st = TROV_TRY(store.conn().cached("UPDATE changesets SET json = ?2 WHERE id = ?1"));
  TROV_TRY(st->bind_text(1, id));
  TROV_TRY(st->bind_text(2, json));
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
