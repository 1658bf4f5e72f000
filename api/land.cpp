/*
 * Converts landing requests, landing results and fit checks to and from JSON. Writing mostly goes
 * through json::to_value, with json_record descriptors for the records defined here and a
 * hand-built object for Fit. Reading a LandResult or RefCheck from a json::Value is done by hand
 * instead: required fields stop the read with a message in `why`, while several others may be
 * missing. A field added to one of these two records therefore has to be added in both its
 * descriptor and its reader.
 */
#include "api/land.h"

#include <algorithm>

#include "core/error.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

namespace {

// Also used when the key exists but its value has the wrong type, so a "seq" that holds a text is
// reported as missing too.
std::string fmt_missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Returns false so that bool helpers can return it directly. Readers that return an optional write
// `return fail(...), std::nullopt`: the comma stores the message, drops the false and yields the
// empty result. A null `why` means the caller does not want the text.
bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// Writes `out` only on success, so a failed read leaves the caller's value as it was.
bool read_u64(const json::Value& v, std::string_view key, uint64_t& out, std::string* why) {
  const json::Value* m = v.find(key);
  if (!m || !m->as_u64()) return fail(why, fmt_missing(key));
  out = *m->as_u64();
  return true;
}

}  // namespace

json::Value serialize_task_ref(const TaskRef& t) { return json::to_value(t); }

json::Value serialize_conflict(const Conflict& c) { return json::to_value(c); }

json::Value serialize_land_result(const LandResult& r) { return json::to_value(r); }

namespace {
// `versions`: an object keyed by changeset id; a repeated id keeps the later
// version, in the place of the first.
struct VersionsCodec {
  using Versions = std::vector<std::pair<Uuid, uint32_t>>;
  // Clears `v` only after the container has opened, so an error before that leaves the old
  // content. An error later on leaves the entries read so far.
  static json::Result<void> read(json::Reader& r, Versions& v) {
    char open = TROV_TRY(r.begin_container("a map", true, false));
    v.clear();
    // The loop sits in a lambda so that its early returns, including those of TROV_TRY, end the
    // lambda and not read(); end_container then still receives the result, good or bad.
    auto inner = [&]() -> json::Result<void> {
      bool first = true;
      while (auto key = TROV_TRY(r.next_key(first))) {
        // Copied because the name is needed for push_key after the reader has moved on to the
        // value.
        std::string name(*key);
        auto id = json::KeyCodec<Uuid>::read(name);
        if (!id) {
          json::Error e = std::move(id).error();
          e.push_key(name);
          return std::unexpected(std::move(e));
        }
        TROV_TRY(r.colon());
        uint32_t n = 0;
        if (auto res = json::Codec<uint32_t>::read(r, n); !res) {
          json::Error e = std::move(res).error();
          e.push_key(name);
          return std::unexpected(std::move(e));
        }
        // Compares parsed ids, not key text. With ids A and B, the keys A:1, B:2, A:3 give (A,3),
        // (B,2). Each key scans the entries before it, so 100 distinct keys cost 0+1+...+99 = 4950
        // comparisons.
        auto at = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.first == *id; });
        if (at != v.end()) at->second = n;
        else v.emplace_back(*id, n);
      }
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  // Keeps the vector's order and does not merge repeats, so a list built in code should hold each
  // id once.
  static void write(json::Writer& w, const Versions& v) {
    w.begin_object();
    for (const auto& [id, n] : v) {
      w.key(id.to_string());
      w.u64(n);
    }
    w.end_object();
  }
  // Looks at the list as a whole: a single pair with version 0 is still content.
  static bool is_empty(const Versions& v) { return v.empty(); }
};
}  // namespace

const json::RecordDesc& json_record(std::type_identity<TaskRef>) {
  static const json::RecordDesc d = json::record("TaskRef", {
      json::field<&TaskRef::number>("number"),
      json::field<&TaskRef::title>("title"),
  });
  return d;
}

// landed, rebased and newly_conflicted carry no flag here, yet read_land_result accepts an object
// without them.
const json::RecordDesc& json_record(std::type_identity<LandResult>) {
  static const json::RecordDesc d = json::record("LandResult", {
      json::field<&LandResult::seq>("seq"),
      json::field<&LandResult::tree>("tree"),
      json::field<&LandResult::landed>("landed"),
      json::field<&LandResult::files_changed>("files_changed"),
      json::field<&LandResult::rebased>("rebased"),
      json::field<&LandResult::newly_conflicted>("newly_conflicted"),
      json::field<&LandResult::tasks_completed>("tasks_completed", json::Default),
  });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<RefCheck>) {
  static const json::RecordDesc d = json::record("RefCheck", {
      json::field<&RefCheck::ref>("ref"),
      json::field<&RefCheck::seq>("seq"),
      json::field<&RefCheck::clean>("clean"),
      json::field<&RefCheck::conflicts>("conflicts"),
  });
  return d;
}

// versions names its codec because a vector of pairs has to appear as an object keyed by id.
const json::RecordDesc& json_record(std::type_identity<LandRequest>) {
  static const json::RecordDesc d = json::record("LandRequest", {
      json::field<&LandRequest::changesets>("changesets", json::Default),
      json::field<&LandRequest::topic>("topic", json::Default),
      json::field<&LandRequest::versions, VersionsCodec>("versions", json::Default, json::OmitEmpty),
  });
  return d;
}

json::Value serialize_land_request(const LandRequest& r) { return json::to_value(r); }

json::Value serialize_fit(const trov::Fit& f) {
  json::Value o = json::Value::object();
  // Built by hand because the kind decides which keys follow. There is no default branch, so a
  // Kind added without a case would give an object without "fit".
  switch (f.kind) {
    case trov::Fit::Kind::InSet: o.set("fit", "in_set"); break;
    case trov::Fit::Kind::Clean: o.set("fit", "clean"); break;
    case trov::Fit::Kind::Conflicts:
      o.set("fit", "conflicts");
      o.set("with", json::to_value(f.with));
      break;
    case trov::Fit::Kind::Tip:
      o.set("fit", "tip");
      // "by" is set in both cases; a default-constructed Value takes the place of an absent id.
      o.set("by", f.by ? json::Value(f.by->to_string()) : json::Value());
      break;
  }
  return o;
}

json::Value serialize_ref_check(const RefCheck& c) { return json::to_value(c); }

// seq, files_changed and tree are required. The rest keep their initial value when absent or of
// another type, but one bad entry inside a present list fails the whole read. The result is built
// in a local, so callers never see a half-filled one.
std::optional<LandResult> read_land_result(const json::Value& v, std::string* why) {
  LandResult r;
  if (!v.is_object()) return fail(why, "expected an object"), std::nullopt;
  // The || stops at the first failure, so when both are missing the message names seq.
  if (!read_u64(v, "seq", r.seq, why) || !read_u64(v, "files_changed", r.files_changed, why)) return std::nullopt;
  if (const json::Value* rb = v.find("rebased"); rb && rb->as_u64()) r.rebased = *rb->as_u64();
  const json::Value* tree = v.find("tree");
  if (!tree || !tree->as_string()) return fail(why, fmt_missing("tree")), std::nullopt;
  auto h = hash::parse_hex(*tree->as_string());
  if (!h) return fail(why, "invalid tree id"), std::nullopt;
  r.tree = *h;
  if (const json::Value* landed = v.find("landed"); landed && landed->as_array()) {
    for (const auto& l : *landed->as_array()) {
      // The record reader takes JSON text, so each element is turned back into text and parsed
      // again; its own error message is passed on.
      auto ref = records::read_landed_ref_from_str(json::to_string(l));
      if (!ref) return fail(why, ref.error().display()), std::nullopt;
      r.landed.push_back(std::move(*ref));
    }
  }
  if (const json::Value* nc = v.find("newly_conflicted"); nc && nc->as_array()) {
    for (const auto& x : *nc->as_array()) {
      // An entry that is not text becomes an error of the same type as a failed parse, so one
      // check handles both. The inner text is dropped in favour of the fixed message.
      auto id = x.as_string() ? Uuid::parse(*x.as_string()) : std::unexpected(std::string("not a text"));
      if (!id) return fail(why, "invalid changeset id in `newly_conflicted`"), std::nullopt;
      r.newly_conflicted.push_back(*id);
    }
  }
  if (const json::Value* tasks = v.find("tasks_completed"); tasks && tasks->as_array()) {
    for (const auto& t : *tasks->as_array()) {
      TaskRef tr;
      // A task needs its number; without a title it is kept with the title left as it was.
      if (!read_u64(t, "number", tr.number, why)) return std::nullopt;
      if (const json::Value* title = t.find("title"); title && title->as_string()) tr.title = *title->as_string();
      r.tasks_completed.push_back(std::move(tr));
    }
  }
  return r;
}

// Checks ref, seq and clean in that order and reports the first that fails: an object with only
// ref and seq gives "missing field `clean`". clean is taken as sent and not worked out from
// conflicts, which may be absent.
std::optional<RefCheck> read_ref_check(const json::Value& v, std::string* why) {
  RefCheck c;
  const json::Value* ref = v.find("ref");
  if (!ref || !ref->as_string()) return fail(why, fmt_missing("ref")), std::nullopt;
  c.ref = *ref->as_string();
  if (!read_u64(v, "seq", c.seq, why)) return std::nullopt;
  const json::Value* clean = v.find("clean");
  if (!clean || !clean->as_bool()) return fail(why, fmt_missing("clean")), std::nullopt;
  c.clean = *clean->as_bool();
  if (const json::Value* cs = v.find("conflicts"); cs && cs->as_array()) {
    for (const auto& x : *cs->as_array()) {
      auto conflict = records::read_conflict_from_str(json::to_string(x));
      if (!conflict) return fail(why, conflict.error().display()), std::nullopt;
      c.conflicts.push_back(std::move(*conflict));
    }
  }
  return c;
}

}  // namespace trov::api
