// Every record that crosses the wire is read alike on both sides: what the
// server writes, the client reads back field for field, and the request
// bodies the client writes, the server reads back field for field.
//
// The samples are found from the tables themselves: a document is grown
// from the reader's own complaints (a missing field is added, a value of
// the wrong kind is replaced by the next kind, an unknown variant by the
// first spelling it names) until the client reads it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_bodies.h"
#include "api/attest.h"
#include "api/bodies.h"
#include "api/changeset.h"
#include "api/changeset_records.h"
#include "api/content.h"
#include "api/events.h"
#include "api/git_import.h"
#include "api/identity.h"
#include "api/identity_bodies.h"
#include "api/image.h"
#include "api/import_bodies.h"
#include "api/land.h"
#include "api/land_records.h"
#include "api/mainline.h"
#include "api/project.h"
#include "api/projects.h"
#include "api/read.h"
#include "api/rules.h"
#include "api/server_info.h"
#include "api/shared_records.h"
#include "api/task_bodies.h"
#include "api/tasks.h"
#include "api/topic.h"
#include "core/file_change_json.h"

namespace trov {
namespace {

const std::string kHex = "00ff" + std::string(60, 'a');
const std::string kUuid = "6f1b1c2e-5a4d-4b7e-9c3a-2d1e0f9a8b7c";

// The kinds tried in turn at one place of the document.
json::Value kind(int i) {
  switch (i) {
    case 0: return json::Value(kHex);  // text, object id, any value
    case 1: return json::Value(kUuid);
    case 2: return json::Value(uint64_t{7});
    case 3: return json::Value(true);
    case 4: {
      json::Value a = json::Value::array();
      a.push(kind(0));
      return a;
    }
    case 5: return json::Value::object();
    default: return json::Value(uint64_t{0});  // leaves the search
  }
}
constexpr int kKinds = 6;

// "a[0].b" as segments ("a", "[0]", "b"); "." is the document.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  if (path == ".") return out;
  std::string cur;
  for (char c : path) {
    if (c == '.' || c == '[') {
      if (!cur.empty()) out.push_back(cur);
      cur = c == '[' ? "[" : "";
    } else if (c == ']') {
      out.push_back(cur + "]");
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

json::Value* at(json::Value& doc, const std::vector<std::string>& segs) {
  json::Value* v = &doc;
  for (const std::string& s : segs) {
    if (s.front() == '[') {
      json::Array* a = v->as_array();
      size_t i = std::stoul(s.substr(1, s.size() - 2));
      if (!a || i >= a->size()) return nullptr;
      v = &(*a)[i];
    } else {
      json::Object* o = v->as_object();
      if (!o) return nullptr;
      json::Value* found = nullptr;
      for (json::Member& m : *o)
        if (m.key == s) found = &m.value;
      if (!found) return nullptr;
      v = found;
    }
  }
  return v;
}

std::string after_backquote(const std::string& text, size_t from) {
  size_t a = text.find('`', from);
  size_t b = a == std::string::npos ? a : text.find('`', a + 1);
  return b == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
}

// A document the client reads as T: every key of T's table present (`full`)
// or only those the reader asks for.
template <class T>
std::string sample(bool full) {
  const json::RecordDesc& d = json_record(std::type_identity<T>{});
  json::Value doc = d.object_form ? json::Value::object() : json::Value::array();
  std::map<std::string, int> tried;
  if (full || !d.object_form)
    for (const json::FieldDesc& f : d.fields) {
      if (d.object_form) doc.set(f.key, kind(0));
      else doc.push(kind(0));
    }
  for (int round = 0; round < 400; ++round) {
    std::string text = json::to_string(doc);
    auto read = api::read_client<T>(text);
    if (read) return text;
    const json::Error& e = read.error();
    const std::string& m = e.message();
    std::string path = e.path();
    json::Value* place = at(doc, segments(path));
    if (!place) break;
    if (m.starts_with("missing field `")) {
      place->set(after_backquote(m, 0), kind(0));
    } else if (m.starts_with("unknown variant `")) {
      *place = json::Value(after_backquote(m, m.find("expected")));
    } else if (m.starts_with("invalid length ")) {
      place->push(kind(0));
    } else if (json::Array* a = place->as_array(); a && a->size() > 1) {
      // A tuple read by hand names the tuple, not the element: vary the last one.
      int next = ++tried[path + "[last]"];
      if (next >= kKinds) break;
      a->back() = kind(next);
    } else {
      int next = ++tried[path];
      if (next >= kKinds) break;
      *place = kind(next);
    }
  }
  ADD_FAILURE() << "no sample found for " << d.expecting << ": " << json::to_string(doc);
  return "{}";
}

// No field that a reader needs may be left out by a writer.
void expect_required_always_written(const json::RecordDesc& d) {
  for (const json::FieldDesc& f : d.fields)
    EXPECT_FALSE(f.in == json::Required && f.out != json::Always)
        << d.expecting << ": `" << f.key << "` is required but may be left out";
}

// What one side writes, the other reads back as the same record.
template <class T>
void check_record() {
  const json::RecordDesc& d = json_record(std::type_identity<T>{});
  SCOPED_TRACE(d.expecting);
  expect_required_always_written(d);
  for (bool full : {true, false}) {
    std::string text = sample<T>(full);
    auto original = api::read_client<T>(text);
    ASSERT_TRUE(original) << text;
    std::string written = json::to_json(*original);
    auto by_client = api::read_client<T>(written);
    ASSERT_TRUE(by_client) << by_client.error().display() << "\n" << written;
    EXPECT_TRUE(*by_client == *original) << "client reads back differently: " << written;
    auto by_server = api::read_server<T>(written);
    ASSERT_TRUE(by_server) << by_server.error().display() << "\n" << written;
    EXPECT_TRUE(*by_server == *original) << "server reads back differently: " << written;
    EXPECT_EQ(json::to_json(*by_server), written);
  }
}

template <class... T>
void check_records() {
  (check_record<T>(), ...);
}

// What the server writes and the client reads.
TEST(WireBothSides, AnswersReadAlike) {
  check_records<api::ChangesetInfo, api::ChangesetRef, api::SubmitResult, api::VersionInfo, api::ProjectionInfo,
                api::Interdiff, api::ReadyInfo, api::DivergedInfo, api::TopicInfo, api::TopicDep, api::TopicCheck,
                api::TopicCheckRef, api::TopicVersion, api::LandResult, api::ResetResult, api::UnlandResult,
                records::LandedRef, records::GitOrigin, api::TaskRef, api::LogEntry, api::BlameLine, api::RefInfo,
                api::RefCheck, api::Tip, api::TreeListing, api::TreeDiff, api::EncodingMap,
                api::Attestation, api::AttestationText, api::RevisionAttestation, api::RevisionChecks, api::KeyInfo,
                records::EventInfo, api::WebhookInfo, api::WebhookCreated, api::ProjectInfo, api::ImportResult,
                api::UserMapping, api::ServerInfo, api::ProjectMove, api::Member, api::ProjectRole,
                api::ProjectRules, records::PathRule, records::PathOwner, api::RefRule, api::NamespaceInfo,
                api::Grant, api::TaskInfo, api::SubtaskInfo, api::TaskTag, api::TaskNote, api::ChangesetTask,
                api::TaskChangeset, api::UserInfo, api::ImageInfo, api::ImageList, api::IssuedToken,
                api::PersonaInfo, api::WhoAmI, api::TokenInfo, api::AuthConfig, api::DeviceLogin,
                api::DevicePollResult, api::ImportStatus, api::GraftStatus, api::BundleImport,
                api::ImportSubtreeResult, records::ApiError, FileRef, FileChange, Conflict>();
}

// What the client sends and the server reads.
TEST(WireBothSides, RequestBodiesReadAlike) {
  check_records<api::SubmitChangeset, api::UpdateChangeset, api::QueueRequest, api::NewTopic, api::SetTopic,
                api::AddTopicAttestation, api::TopicAttestVersion, api::LandRequest, api::ResetRequest,
                api::UnlandRequest, api::AddAttestation, api::AddRevisionAttestation, api::SetRef, api::HashList,
                api::EncodingMapRequest, api::CreateProject, api::UpdateProject, api::SetMember,
                api::SetProjectRole, api::ViewInfo, api::MoveRequest, api::AddKey, api::AddWebhook, api::NewTask,
                api::TaskChange, api::ClaimTask, api::LinkTask, api::CreateToken, api::CreatePersona,
                api::CreateUser, api::OidcLogin, api::OidcConfig, api::DeviceLoginStart, api::DevicePoll,
                api::SetNamespace, api::ImportGit, api::ImportCommit, api::ImportMerged, api::ImportChange,
                api::ImportShallow, api::ImportSubtree, api::BundleStart, api::ImpersonateRequest,
                api::DisableUser>();
}

}  // namespace
}  // namespace trov
