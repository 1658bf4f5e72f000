/*
 * Records attestations, each a passed or failed verdict of some kind with a title, details and an
 * optional signature, on one version of a changeset or on a whole topic at once. Both entry points
 * check sign-in, installed services, rights and texts, then settle which versions are meant and
 * verify the signatures given. Only then do they apply a log record, insert events, run the
 * project's land queue and build the answer from state read afterwards. The services are callbacks
 * held in one mutex-guarded slot, and requests get a 501 error until the needed ones are set.
 */
#include "server/api/attest.h"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log_record.h"
#include "core/names.h"
#include "core/signed_text.h"
#include "core/states.h"
#include "server/api/helpers.h"
#include "server/api/topic_view.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/topics.h"
#include "server/land/attestations.h"

namespace trov::api {

namespace {

std::mutex services_mu;
// Callers must hold services_mu while they use the reference.
AttestationServices& services_slot() {
  static AttestationServices s;
  return s;
}

// Returns a copy, so a request works with one set of services to its end, and the lock is not held
// while they run.
AttestationServices services() {
  std::lock_guard lock(services_mu);
  return services_slot();
}

// Steps shared by both kinds of attestation, after the sign-in check: the
// right for the kind, a valid kind, title and details.
std::expected<db::ProjectAccess, ApiError> admit(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                 std::string_view kind, std::string_view title,
                                                 std::string_view details) {
  // Rights come first, so a caller without them gets that error rather than one about the texts.
  // The kind is still unchecked here; an unknown one is treated like a check.
  db::ProjectAccess access = TROV_TRY(project_for_attestation(conn, caller, project, kind));
  if (auto k = check_name("attestation", kind); !k) return std::unexpected(bad_request(k.error().display()));
  if (auto t = check_attestation_title(title, details.size()); !t) return std::unexpected(bad_request(t.error()));
  return access;
}

ApiError not_taken_yet() {
  return make_error(501, "not_implemented", "attestations are not available on this server yet");
}

// The key fingerprint of a signed version, after checking the signature over
// the version's texts.
std::expected<std::string, ApiError> verify_version(sql::Conn& conn, const AttestationServices& s,
                                                    const db::Caller& caller, const db::ProjectAccess& access,
                                                    const Uuid& changeset, uint32_t version, std::string_view kind,
                                                    bool passed, std::string_view title, std::string_view details,
                                                    std::string_view signature) {
  auto content = db::version_content_hash(conn, changeset, version);
  if (!content) return std::unexpected(from_db_error(content.error()));
  // Two layers: the outer one fails on a database error, while an empty inner one means that the
  // version does not exist.
  if (!*content) return std::unexpected(ApiError::no_such_version());
  auto texts = attestation_texts(access.name, changeset, version, **content, kind, passed, title, details);
  return s.verify_signature(conn, caller, signature, texts);
}

// Inserts the event for one changeset version. The topic is given only when the attestation was
// made on a topic, which calls this once per changeset.
std::expected<void, ApiError> attestation_event(sql::Conn& conn, const db::Caller& caller, int64_t project_id,
                                                const Uuid& changeset, uint32_t version, std::string_view kind,
                                                bool passed, bool signed_, const std::optional<Uuid>& topic) {
  json::Value detail = json::Value::object();
  detail.set("id", changeset.to_string());
  detail.set("version", static_cast<int64_t>(version));
  detail.set("kind", std::string(kind));
  detail.set("passed", passed);
  detail.set("signed", signed_);
  if (topic) detail.set("topic", topic->to_string());
  auto r = db::insert_event(conn, caller, project_id, "attestation", std::move(detail));
  if (!r) return std::unexpected(from_db_error(r.error()));
  return {};
}

}  // namespace

void set_attestation_services(AttestationServices s) {
  std::lock_guard lock(services_mu);
  services_slot() = std::move(s);
}

std::expected<db::ProjectAccess, ApiError> project_for_attestation(sql::Conn& conn, const db::Caller& caller,
                                                                   std::string_view project, std::string_view kind) {
  // Approving has its own ability, which an owner may stand in for; other kinds need the Check
  // ability, with no such exception here.
  if (kind == "approve") return db::project_for_ability_or_owner(conn, caller, project, Ability::Approve);
  return db::project_for_ability(conn, caller, project, Ability::Check);
}

std::array<std::string, 3> attestation_texts(std::string_view project, const Uuid& changeset, uint32_t version,
                                             const Hash& content, std::string_view kind, bool passed,
                                             std::string_view title, std::string_view details) {
  // Only the v3 text takes the title and the digest of the details, and only v1 takes the project
  // name. The verifier receives all three, v3 first.
  Hash digest = hash::sha256(details);
  return {format_attestation_text_v3(changeset, version, content, kind, passed, title, digest),
          format_attestation_text_v2(changeset, version, content, kind, passed),
          format_attestation_text_v1(project, changeset, version, content, kind, passed)};
}

std::expected<ChangesetInfo, ApiError> attest_changeset(sql::Conn& conn, const db::Caller& caller,
                                                        std::string_view project, std::string_view changeset,
                                                        const AddAttestation& body) {
  TROV_TRY(require_signed_in(caller));
  AttestationServices s = services();
  if (!s.verify_signature || !s.process_land_queue || !s.changeset_answer) return std::unexpected(not_taken_yet());
  db::ProjectAccess access = TROV_TRY(admit(conn, caller, project, body.kind, body.title, body.details));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
  // A landed or archived changeset takes no more attestations, whichever version is asked for.
  if (row.state == ChangesetState::Landed || row.state == ChangesetState::Archived)
    return std::unexpected(conflict("closed", fmt::format("changeset is {}", changeset_state_text(row.state))));
  // Without a version the latest is meant. With the latest at 3, leaving it out gives 3, while 0
  // and 4 are refused with different messages. A changeset still at version 0 has nothing to
  // attest, so even the default is refused by the second test.
  uint32_t version = body.version.value_or(row.version);
  if (version == 0 && row.version > 0)
    return std::unexpected(bad_request("version 0 is the empty start of the changeset; there is nothing to attest"));
  if (version == 0 || version > row.version)
    return std::unexpected(bad_request(fmt::format("changeset has no version {}", version)));

  // Stays empty for an unsigned attestation. A signature that fails to verify returns here, before
  // anything is recorded.
  std::optional<std::string> fingerprint;
  if (body.signature)
    fingerprint = TROV_TRY(verify_version(conn, s, caller, access, row.id, version, body.kind, body.passed, body.title,
                                          body.details, *body.signature));

  codec::AttestationAdded rec = ops::new_attestation(codec::VersionRef{row.id, version}, caller, body.kind, body.passed,
                                                     body.title, body.details, body.signature, fingerprint);
  if (auto r = db::apply_log_record(conn, access.project_id, codec::LogRecord(std::move(rec))); !r)
    return std::unexpected(from_db_error(r.error()));
  TROV_TRY(attestation_event(conn, caller, access.project_id, row.id, version, body.kind, body.passed,
                             body.signature.has_value(), std::nullopt));
  // Runs after the record is applied, so that the queue can take the new attestation into account.
  s.process_land_queue(conn, access.project_id);

  // Read again because the record and the queue may have changed the changeset; the row from
  // before serves only if the reload finds none.
  auto reloaded = TROV_TRY(db::changeset_with_projection(conn, row.id));
  return s.changeset_answer(conn, caller, access, reloaded ? *reloaded : row);
}

std::expected<TopicInfo, ApiError> attest_topic(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                std::string_view topic, const AddTopicAttestation& body) {
  TROV_TRY(require_signed_in(caller));
  AttestationServices s = services();
  // changeset_answer is not required here, since the answer comes from topic_info.
  if (!s.verify_signature || !s.process_land_queue) return std::unexpected(not_taken_yet());
  db::ProjectAccess access = TROV_TRY(admit(conn, caller, project, body.kind, body.title, body.details));
  db::TopicRow row = TROV_TRY(find_topic(conn, access, topic));
  TopicInfo view = TROV_TRY(topic_info(conn, caller, access, row));
  if (view.changesets.empty())
    return std::unexpected(bad_request(fmt::format("topic {} has no changesets in flight to attest", row.name)));

  // The request must name exactly the changesets and versions the topic has now, in whatever
  // order. For a topic with A/3 and B/1, the list B/1, A/3 matches, while A/2, B/1 or A/3 alone is
  // a conflict that reports the current list.
  std::set<std::pair<Uuid, uint32_t>> has, asked;
  std::vector<std::string> shown;
  json::Value detail = json::Value::array();
  for (const ChangesetRef& c : view.changesets) {
    has.emplace(c.id, c.version);
    shown.push_back(fmt::format("{}/{}", short_id(c.id.to_string()), c.version));
    detail.push(shown.back());
  }
  bool twice = false;
  // A set swallows repeats, so A/3, A/3, B/1 would compare equal to A/3, B/1; a failed emplace
  // reveals the repeat. The emplace stands left of the || so that it still runs once twice is
  // true.
  for (const TopicAttestVersion& v : body.changesets) twice = !asked.emplace(v.id, v.version).second || twice;
  if (twice || asked != has)
    return std::unexpected(with_detail(
        with_hint(conflict("topic_moved", fmt::format("topic {} is not what was attested: it has {}", row.name,
                                                      fmt::join(shown, ", "))),
                  "look at it again (`trov topic show`) and attest what it has now"),
        std::move(detail)));
  for (const ChangesetRef& c : view.changesets)
    if (c.version == 0)
      return std::unexpected(
          bad_request(fmt::format("{} has nothing recorded yet; there is nothing to attest", short_id(c.id.to_string()))));

  // One record covers the whole topic: kind, verdict, title and details are shared, and each entry
  // adds a changeset version with its own signature, if any.
  codec::TopicAttested rec;
  rec.topic_id = row.id;
  rec.kind = body.kind;
  rec.passed = body.passed;
  rec.note = body.title;
  rec.user_id = caller.user_id;
  rec.persona_id = caller.persona_id;
  rec.created_at = format_now_rfc3339();
  rec.details = body.details;
  for (const TopicAttestVersion& v : body.changesets) {
    codec::TopicAttestEntry e{v.id, v.version, v.signature, std::nullopt};
    // Each signature is checked against the texts of its own changeset and version. One failure
    // returns before the record is applied, so no part of the topic is attested alone.
    if (v.signature)
      e.key_fingerprint = TROV_TRY(verify_version(conn, s, caller, access, v.id, v.version, body.kind, body.passed,
                                                  body.title, body.details, *v.signature));
    rec.entries.push_back(std::move(e));
  }
  // The record is copied, not moved, because the loop below still reads its entries.
  if (auto r = db::apply_log_record(conn, access.project_id, codec::LogRecord(rec)); !r)
    return std::unexpected(from_db_error(r.error()));
  for (const codec::TopicAttestEntry& e : rec.entries)
    TROV_TRY(attestation_event(conn, caller, access.project_id, e.changeset_id, e.version, body.kind, body.passed,
                               e.signature.has_value(), row.id));
  // Runs once, after all entries are recorded, rather than after each changeset.
  s.process_land_queue(conn, access.project_id);
  // Worked out anew, since the earlier view dates from before the record and the queue.
  return topic_info(conn, caller, access, row);
}

}  // namespace trov::api
