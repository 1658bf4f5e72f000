/*
 * Reads and writes the records that several documents share. Most go through a field table, which
 * the generic codec uses in both directions, and the read_* functions are thin entries to it for
 * one whole document. FileEntry has no table of its own: its codec handles "path" itself and
 * borrows FileRef's table for the members that sit beside it in the same object.
 */
#include "api/shared_records.h"

namespace trov::records {

using namespace json;

const RecordDesc& json_record(std::type_identity<GitOrigin>) {
  // "date", "url" and "into" may be absent, which reads as an empty string, and an empty string is
  // left out again on writing.
  static const RecordDesc d = record("GitOrigin", {
      field<&GitOrigin::commit>("commit"),
      field<&GitOrigin::author>("author"),
      field<&GitOrigin::summary>("summary"),
      field<&GitOrigin::date>("date", Default, OmitEmpty),
      field<&GitOrigin::url>("url", Default, OmitEmpty),
      field<&GitOrigin::into>("into", Default, OmitEmpty),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<LandedRef>) {
  static const RecordDesc d = record("LandedRef", {
      field<&LandedRef::id>("id"),
      field<&LandedRef::title>("title"),
      field<&LandedRef::owner>("owner"),
      field<&LandedRef::git>("git", Default, OmitNone),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ApiError>) {
  static const RecordDesc d = record("ApiError", {
      field<&ApiError::error>("error"),
      field<&ApiError::message>("message"),
      field<&ApiError::hint>("hint", Default, OmitNone),
      field<&ApiError::detail>("detail", Default, OmitNone),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<EventInfo>) {
  // None of these is marked Default or Omit, so a null "detail" is still written out as a key.
  static const RecordDesc d = record("EventInfo", {
      field<&EventInfo::id>("id"),
      field<&EventInfo::kind>("kind"),
      field<&EventInfo::user>("user"),
      field<&EventInfo::persona>("persona"),
      field<&EventInfo::detail>("detail"),
      field<&EventInfo::created_at>("created_at"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<PathRule>) {
  static const RecordDesc d = record("PathRule", {
      field<&PathRule::path>("path"),
      field<&PathRule::require>("require"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<PathOwner>) {
  static const RecordDesc d = record("PathOwner", {
      field<&PathOwner::path>("path"),
      field<&PathOwner::users>("users"),
  });
  return d;
}

Result<FileRef> read_file_ref_from_str(std::string_view text) { return from_str<FileRef>(text); }
Result<FileRef> read_file_ref_from_bytes(BytesView bytes) { return from_bytes<FileRef>(bytes); }
Result<FileEntry> read_file_entry_from_bytes(BytesView bytes) { return from_bytes<FileEntry>(bytes); }
Result<FileChange> read_file_change_from_str(std::string_view text) { return from_str<FileChange>(text); }
Result<Conflict> read_conflict_from_str(std::string_view text) { return from_str<Conflict>(text); }
Result<LandedRef> read_landed_ref_from_str(std::string_view text) { return from_str<LandedRef>(text); }
Result<GitOrigin> read_git_origin_from_str(std::string_view text) { return from_str<GitOrigin>(text); }
Result<ApiError> read_api_error_from_str(std::string_view text) { return from_str<ApiError>(text); }
Result<EventInfo> read_event_info_from_str(std::string_view text) { return from_str<EventInfo>(text); }
Result<PathRule> read_path_rule(BytesView bytes) { return from_bytes<PathRule>(bytes); }
Result<PathOwner> read_path_owner(BytesView bytes) { return from_bytes<PathOwner>(bytes); }

void write_event_compact(std::string& out, const EventInfo& event) {
  Writer w(out, Style{.pretty = false, .sort_keys = true});
  write(w, event);
}

std::string event_compact(const EventInfo& event) {
  std::string out;
  // Only a starting size to save regrowth; a longer event still fits.
  out.reserve(128);
  write_event_compact(out, event);
  return out;
}

}  // namespace trov::records

namespace trov::json {

// Reads in two steps, because "path" may come before, between or after the FileRef members: path
// goes straight into v, the rest is held until the object ends.
Result<void> Codec<records::FileEntry>::read(Reader& r, records::FileEntry& v) {
  char open = TROV_TRY(r.begin_container("struct FileEntry", true, false));
  // A lambda, so that each early return, TROV_TRY's included, leaves only this block and its
  // result still passes through end_container.
  auto inner = [&]() -> Result<void> {
    bool first = true;
    bool have_path = false;
    std::vector<Member> held;  // document order, repeats kept
    while (auto key = TROV_TRY(r.next_key(first))) {
      if (*key == "path") {
        if (have_path) return std::unexpected(Error("duplicate field `path`"));
        have_path = true;
        TROV_TRY(r.colon());
        if (auto res = Codec<std::string>::read(r, v.path); !res) {
          Error e = std::move(res).error();
          e.push_key("path");
          return std::unexpected(std::move(e));
        }
        // Path is never held, so FileRef's table does not see it.
        continue;
      }
      std::string name(*key);
      TROV_TRY(r.colon());
      Value value = TROV_TRY(r.read_value());
      held.push_back(Member{std::move(name), std::move(value)});
    }
    // Comes before the held members are interpreted: {"blob":5} fails for its missing path, not
    // for the type of blob.
    if (!have_path) return std::unexpected(Error("missing field `path`"));
    // Repeats were kept in held so that the record reader gets to see them; a map would have
    // hidden a duplicate key.
    return read_record_from_members(held, json_record(std::type_identity<FileRef>{}), &v.file);
  }();
  return r.end_container(open, std::move(inner));
}

// The FileRef fields are written into the entry's own object rather than a nested one, which is
// the form read expects.
void Codec<records::FileEntry>::write(Writer& w, const records::FileEntry& v) {
  w.begin_object();
  w.key("path");
  w.string(v.path);
  const RecordDesc& d = json_record(std::type_identity<FileRef>{});
  for (const FieldDesc& f : d.fields) {
    // Only fields not marked Always may be dropped, and only when empty.
    if (f.out != Always && f.is_empty(&v.file)) continue;
    w.key(f.key);
    f.write(w, &v.file);
  }
  w.end_object();
}

}  // namespace trov::json
