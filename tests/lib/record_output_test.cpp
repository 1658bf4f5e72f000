// What the commands print of the API's records: the keys each record
// writes, the compact form of events, and the developer form of errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/changeset.h"
#include "api/land.h"
#include "api/land_records.h"
#include "api/mainline.h"
#include "api/read.h"
#include "api/shared_records.h"
#include "api/topic.h"
#include "core/error.h"
#include "lib/api/show.h"
#include "lib/error.h"

namespace trov {
namespace {

using Keys = std::vector<std::string>;

// The keys of a record's value as printed: in byte order.
template <class T>
Keys printed_keys(const T& v) {
  Keys out;
  json::Value value = json::to_value(v);
  // The value must print as a JSON object, since the result of as_object is used unchecked.
  for (const json::Member& m : *value.as_object()) out.push_back(m.key);
  // Sorting makes the lists below independent of declaration order. A key comes before a longer
  // one that starts with it, as topic before topic_id.
  std::sort(out.begin(), out.end());
  return out;
}

const Uuid kId = *Uuid::parse("6f1b1c2e-5a4d-4b7e-9c3a-2d1e0f9a8b7c");

TEST(RecordOutput, KeysLeftOutOnlyByTheirRules) {
  api::ChangesetInfo c;
  c.id = kId;
  c.state = "active";
  // Only id and state were set, so this list also pins the fields that are printed while still at
  // their defaults. The key changes is not among them.
  Keys all = {"after",    "attestations", "base_seq", "conflicts", "conflicts_with", "created_at",
              "description", "draft",     "files",    "id",        "landed_seq",     "namespace",
              "owner",    "persona",      "queued",   "shared",    "state",          "title",
              "topic",    "topic_id",     "updated_at", "version", "version_hash"};
  EXPECT_EQ(printed_keys(c), all);
  // Unset and empty differ here: a list that was set is printed even when it has no elements.
  c.changes = std::vector<FileChange>{};
  EXPECT_NE(json::to_json(c).find(R"("changes":[])"), std::string::npos);

  api::ChangesetRef ref{kId, "t", "active", "ann", 3};
  EXPECT_EQ(printed_keys(ref), (Keys{"id", "owner", "state", "title", "version"}));

  // The git key follows two rules: a LandedRef without an origin leaves it out, while a LogEntry
  // that has none still prints it.
  records::LandedRef landed{kId, "t", "ann", std::nullopt};
  EXPECT_EQ(printed_keys(landed), (Keys{"id", "owner", "title"}));
  api::LogEntry entry;
  entry.changesets = {landed};
  EXPECT_EQ(printed_keys(entry), (Keys{"changesets", "created_at", "files_changed", "git", "persona", "seq", "tree",
                                       "user"}));
  // An absent signature is printed as null, but an absent signed_tree drops its key altogether.
  api::RefInfo unsigned_ref;
  EXPECT_EQ(json::to_value(unsigned_ref).find("signature")->is_null(), true);
  EXPECT_EQ(json::to_value(unsigned_ref).find("signed_tree"), nullptr);

  // A revision attestation goes on the wire with its 13 keys; show adds the
  // client's verdict on its signature.
  api::RevisionAttestation att;
  // Both verdict fields are set, yet neither may show up among the wire keys; only the serializer
  // used for show writes them.
  att.verified = true;
  att.covers_text = true;
  Keys wire = {"created_at", "id",   "kind",      "note",      "passed", "persona",
               "seq",        "signature", "signed_by", "title", "user"};
  EXPECT_EQ(printed_keys(att), wire);
  json::Value shown = api::serialize_verified_revision_attestation(att);
  EXPECT_EQ(*shown.find("verified")->as_bool(), true);
  EXPECT_EQ(*shown.find("covers_text")->as_bool(), true);
  // Without a verdict, verified is still printed, as null, whereas a false covers_text is left
  // out. A reader can thus tell an unchecked signature from one that was checked.
  att.verified.reset();
  att.covers_text = false;
  shown = api::serialize_verified_revision_attestation(att);
  EXPECT_TRUE(shown.find("verified")->is_null());
  EXPECT_EQ(shown.find("covers_text"), nullptr);

  api::ResetResult reset;
  // Each moved ref is written as a two-element array of name and number, not as an object keyed by
  // name.
  reset.refs_moved = {{"production", 41}};
  EXPECT_NE(json::to_json(reset).find(R"("refs_moved":[["production",41]])"), std::string::npos);
}

TEST(RecordOutput, EventsCompactInDeclaredOrder) {
  records::EventInfo e;
  // A negative id shows that the sign survives both printing and reading back.
  e.id = -3;
  e.kind = "changeset.update";
  e.user = "ann";
  e.persona = "human";
  // The event's own fields keep their declared order, but keys inside detail are sorted at each
  // level: z, a becomes a, z, and the nested b, a becomes a, b. Array elements keep their order,
  // and the space within "x y" stays because it belongs to the string.
  e.detail = *json::parse(R"({"z":[1,{"b":2,"a":[]}],"a":"x y"})");
  e.created_at = "2026-01-02T03:04:05Z";
  EXPECT_EQ(records::event_compact(e),
            R"({"id":-3,"kind":"changeset.update","user":"ann","persona":"human",)"
            R"("detail":{"a":"x y","z":[1,{"a":[],"b":2}]},"created_at":"2026-01-02T03:04:05Z"})");
  // The client reads it back as the same event.
  auto back = api::read_client<records::EventInfo>(records::event_compact(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, -3);
  EXPECT_EQ(back->kind, e.kind);
}

TEST(RecordOutput, ErrorDebugForms) {
  Hash h;
  // The debug form shows the first six bytes as twelve hex digits, so ab followed by five zero
  // bytes prints as ab0000000000.
  h.bytes[0] = 0xab;
  struct Case {
    std::string got;
    std::string want;
  };
  // The nesting of the text mirrors the wrapping: client::Error puts Core, User or Other around
  // its content, and context adds a layer with the earlier error as its source. Quotes inside
  // messages are escaped, and optional fields print as Some or None.
  const Case cases[] = {
      {CoreError::missing("blob", h).debug(), R"(Missing { what: "blob", hash: Hash(ab0000000000) })"},
      {CoreError::missing_deps({}).debug(), "MissingDeps([])"},
      {client::Error(CoreError::invalid("say \"hi\"")).debug(), R"(Core(Invalid("say \"hi\"")))"},
      {client::Error(client::UserError{"offline", "cannot reach x", std::string("try later"), std::nullopt}).debug(),
       R"(User(UserError { code: "offline", message: "cannot reach x", hint: Some("try later"), detail: None }))"},
      {client::Error::http("bad body").context("reading").debug(),
       R"(Other(Context { context: ["reading"], source: Http("bad body") }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace trov
