// Signing keys, refs and signed tags, and revision attestations through the
// real `trov serve` on loopback, on both back ends, with keys and signatures
// made by the real ssh-keygen.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/attest.h"
#include "api/changeset.h"
#include "api/mainline.h"
#include "core/json_record.h"
#include "core/signed_text.h"
#include "server/db/access.h"
#include "server/db/projects.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "server/api/mainline_refs.h"
#include "server/land/refs.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using db::testing::must_db;
using sql::testing::Backend;

// Runs a live server over a database that SetUp fills first, so the tests start from known
// revisions, rules and tokens. A test makes keys with ssh-keygen, signs text built by the format_
// functions, sends it over HTTP and compares status and JSON. The helpers tag_checks,
// checked_attestations and event_details then read the database directly, to see what the requests
// left behind. Tests share no state through the class, but within one test the order matters:
// later steps count on refs, keys and events made by earlier ones.
const Hash kTree1 = hash::sha256(std::string_view("tree of @1"));
// The fixture stores no tree object under either hash: the mainline rows and the signed texts need
// only the 32 bytes.
const Hash kTree2 = hash::sha256(std::string_view("tree of @2"));

// A key pair made by ssh-keygen, with the line of its .pub file.
struct KeyPair {
  // The private key file, which ssh-keygen signs with; the public half lies beside it under the
  // same name plus `.pub`.
  std::filesystem::path path;
  std::string pub;
};


// Gives one JSON member without braces, so callers add those and any commas. Both sides go through
// to_json, which escapes the line breaks and quotes of a key file: `message` and `no` become
// "message":"no".
std::string text_field(const std::string& name, const std::string& value) {
  return fmt::format("{}:{}", json::to_json(name), json::to_json(value));
}

// The project demo (ann), with revisions @1 and @2; bob, a developer of it;
// and for ann besides her full token a read-only one and one limited to demo.
// Project rules: `main` is protected, `release` needs `ci` and advances.
class SigningRoutes : public ServedDbTest {
 protected:
  // The rows go in before start_server, so the server finds the project, rules and tokens complete
  // from its first request.
  void SetUp() override {
    init_db();
    // A skip or fatal failure inside init_db only returns from init_db, so SetUp has to ask before
    // it goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      ann_id = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann_id, "ann", Role::Admin, true);
      project_id = TROV_TRY(db::create_project(c, owner, "demo", ""));
      // The revisions are written as rows instead of being landed, which is why land_id is NULL
      // and the trees are known constants. @2 is the tip; a request for revision 9 is therefore
      // beyond it.
      for (auto [seq, tree] : {std::pair{1, kTree1}, std::pair{2, kTree2}})
        TROV_TRY(db::api(c.execute(
            "INSERT INTO mainline (project_id, seq, tree, land_id, created_at) VALUES (?1, ?2, ?3, NULL, ?4)",
            {project_id, seq, sql::Value::blob(Bytes(reinterpret_cast<const char*>(tree.bytes.data()), 32)),
             "2026-01-01T00:00:00Z"})));
      // With `advance` on, a passing `ci` attestation is enough to move `release`, without a ref
      // request; the attestation test relies on that.
      TROV_TRY(db::api(c.execute(
          "UPDATE projects SET rules = ?2 WHERE id = ?1",
          {project_id, R"({"protected_refs":["main"],"ref_rules":[{"name":"release","require":["ci"],"advance":true}]})"})));
      bob_id = TROV_TRY(db::create_user(c, "bob", false));
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      // The write role lets bob tag and delete a plain ref, while moving `main`, forcing `release`
      // and deleting a tag must still get him a 403.
      TROV_TRY(db::api(c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')",
                                 {project_id, bob_id})));
      db::TokenOptions read;
      read.scope = Role::Read;
      read.label = "read only";
      ann_read = TROV_TRY(db::api(db::insert_token(c, ann_id, read)));
      // Each of ann's two extra tokens is narrowed in one way only: the first by scope, this one
      // by project. A refusal can thus be traced to one cause.
      db::TokenOptions limited;
      limited.label = "demo only";
      limited.project_id = project_id;
      ann_limited = TROV_TRY(db::api(db::insert_token(c, ann_id, limited)));
      return {};
    });
    // Stops before a server is started on a database that is only partly filled.
    if (HasFatalFailure()) return;
    start_server();
    // Made anew for each test but not registered; a test that needs it known to the server calls
    // add_key. The comment given here turns up later as the key's label.
    ann_key = keygen("ann", {"-t", "ed25519"}, "ann@laptop");
  }

  // The name is also the file name under dir(), so each key in a test needs its own: ssh-keygen
  // asks before it overwrites a file.
  KeyPair keygen(const std::string& name, std::vector<std::string> type, const std::string& comment = "") {
    KeyPair k{dir() / name, {}};
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", comment, "-f", k.path.string()};
    // The type options go in right behind the program name, so {"-t", "ed25519"} gives `ssh-keygen
    // -t ed25519 -q ...`.
    argv.insert(argv.begin() + 1, type.begin(), type.end());
    EXPECT_EQ(run_program(argv).status, 0) << name;
    k.pub = read_text(k.path.string() + ".pub");
    return k;
  }

  // The SHA-256 fingerprint ssh-keygen prints for the key.
  std::string fingerprint_of(const KeyPair& k) {
    auto r = run_program({"ssh-keygen", "-lf", k.path.string() + ".pub"});
    EXPECT_EQ(r.status, 0);
    // The printed line holds the key size, the fingerprint and the comment, parted by spaces, so
    // the cut runs from `SHA256:` to the next space. Without that mark the result is empty and the
    // caller's length check fails.
    auto start = r.out.find("SHA256:");
    return start == std::string::npos ? "" : r.out.substr(start, r.out.find(' ', start) - start);
  }

  // `ssh-keygen -Y sign` of the text in the namespace: the armored signature.
  std::string sign(const KeyPair& k, const std::string& ns, const std::string& text) {
    // Every text gets its own numbered file, the first being signed-1, so ssh-keygen never meets
    // the .sig file of an earlier call.
    auto file = dir() / fmt::format("signed-{}", ++signed_);
    {
      // The inner block closes the stream, and so flushes the text, before ssh-keygen reads the
      // file. Binary mode keeps the bytes as they are, since a signature covers exact bytes.
      std::ofstream out(file, std::ios::binary);
      out << text;
    }
    // The namespace given with -n becomes part of the signature, so the same text signed for
    // another purpose can be told apart.
    EXPECT_EQ(run_program({"ssh-keygen", "-q", "-Y", "sign", "-n", ns, "-f", k.path.string(), file.string()}).status, 0);
    return read_text(file.string() + ".sig");
  }

  // `extra` is raw JSON placed behind the key and must begin with a comma, as in
  // ,"label":"shared". The checks are not fatal: after an unreadable answer the test goes on with
  // an empty KeyInfo.
  api::KeyInfo add_key(const std::string& token, const KeyPair& k, const std::string& extra = "") {
    Answer a = call("POST", "/api/v1/keys", token, "{" + text_field("public_key", k.pub) + extra + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    auto info = json::from_str<api::KeyInfo>(a.body);
    EXPECT_TRUE(info) << a.body;
    return info ? *info : api::KeyInfo{};
  }

  // The tags' signature checks as the revision and history pages show them.
  std::map<std::string, refs::SignatureCheck> tag_checks() {
    std::map<std::string, refs::SignatureCheck> out;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      // Plain refs are left out, so the size of the map counts tags alone. The map is a snapshot;
      // after revoking a key, call this again.
      for (auto& r : TROV_TRY(refs::refs_at_revision(c, project_id, "demo")))
        if (r.tag) out[r.name] = r.check;
      return {};
    });
    return out;
  }

  // The result is empty if the reading fails, so a caller that indexes it should know how many
  // attestations to expect.
  std::vector<refs::CheckedRevisionAttestation> checked_attestations(uint64_t seq) {
    std::vector<refs::CheckedRevisionAttestation> out;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      out = TROV_TRY(refs::list_verified_revision_attestations(c, project_id, "demo", seq));
      return {};
    });
    return out;
  }

  // The details of the project's events of one kind, oldest first.
  std::vector<std::string> event_details(const std::string& kind) {
    std::vector<std::string> out;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      // The filter is the kind alone, so events caused by different users come back in one list.
      // The details are raw text, and tests compare them character by character, member order
      // included.
      out = TROV_TRY(db::api(sql::query_all(c, "SELECT detail FROM events WHERE kind = ?1 ORDER BY id", {kind},
                                            sql::decode_text)));
      return {};
    });
    return out;
  }

  int64_t ann_id = 0, bob_id = 0, project_id = 0;
  // Bearer tokens as `call` takes them; ann's full token is the inherited `admin`.
  std::string bob, ann_read, ann_limited;
  KeyPair ann_key;
  int signed_ = 0;
};

// Any other kind, unsigned included, counts as not verified; tests print reason() beside it to
// show why.
bool verified(const refs::SignatureCheck& c) { return c.kind == refs::SignatureCheck::Kind::Verified; }
std::string reason(const refs::SignatureCheck& c) { return c.reason; }

// A key is unique per user and only while it is live: ann's second try gets 409, bob may add the
// same key, and ann may add it again once hers is revoked.
TEST_P(SigningRoutes, KeysAreRegisteredOncePerUserAndRevokedForGood) {
  std::string fp = fingerprint_of(ann_key);
  // `SHA256:` has 7 characters and 32 hash bytes take 43 in unpadded base64, which makes 50. The
  // check is fatal because the answers below are compared with this text.
  ASSERT_EQ(fp.size(), 50u);
  api::KeyInfo first = add_key(admin, ann_key);
  EXPECT_EQ(first.fingerprint, fp);
  EXPECT_EQ(first.algorithm, "ssh-ed25519");
  EXPECT_EQ(first.label, "ann@laptop");  // the key's comment
  EXPECT_EQ(first.persona, std::nullopt);
  // White space around the key must not make it look new: the answer is still 409 with the same
  // fingerprint.
  std::string body = "{" + text_field("public_key", "\n  " + ann_key.pub + "  \n") + "}";
  Answer twice = call("POST", "/api/v1/keys", admin, body);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, error_json("exists", fmt::format("key {} is already registered", fp)));

  // Another user may hold the same key; nobody may revoke another's.
  api::KeyInfo bobs = add_key(bob, ann_key, R"(,"label":"shared","persona":"review")");
  EXPECT_EQ(bobs.label, "shared");
  EXPECT_EQ(bobs.persona, "review");
  // Bob's key is answered to ann as missing, not as forbidden, so the reply does not tell her that
  // the id is in use.
  Answer foreign = call("DELETE", fmt::format("/api/v1/keys/{}", bobs.id), admin);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, error_json("not_found", fmt::format("no key {}", bobs.id)));

  // Only the caller's own keys are listed: bob's copy of the same key does not show up here.
  auto listed = json::from_str<std::vector<api::KeyInfo>>(call("GET", "/api/v1/keys", admin).body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), first);

  for (int round = 0; round < 2; ++round) {  // a revoked key revokes again
    Answer revoked = call("DELETE", fmt::format("/api/v1/keys/{}", first.id), admin);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, fmt::format(R"({{"revoked":{}}})", first.id));
  }
  EXPECT_EQ(call("GET", "/api/v1/keys", admin).body, "[]");
  api::KeyInfo again = add_key(admin, ann_key);
  // Adding the key again makes a new entry and does not revive the old one, whose id was lower
  // than that of bob's key.
  EXPECT_GT(again.id, bobs.id);
  // Both rounds above are logged, although the second one found the key already revoked.
  EXPECT_EQ(event_details("key.revoke").size(), 2u);
  EXPECT_EQ(event_details("key.add").front(), fmt::format(R"({{"fingerprint":"{}"}})", fp));

  // Bob already holds this key, so a 400 instead of a 409 shows that the persona is checked before
  // the duplicate.
  Answer bad_persona = call("POST", "/api/v1/keys", bob, "{" + text_field("public_key", ann_key.pub) +
                                                             R"(,"persona":"-x"})");
  EXPECT_EQ(bad_persona.status, 400) << bad_persona.body;
  Answer anonymous = call("GET", "/api/v1/keys", std::nullopt);
  EXPECT_EQ(anonymous.body, error_json("unauthorized", "this needs a signed-in user", "run `trov login <url>`"));
}

// Both tokens belong to ann, who is an admin and owns the key, so the refusals can only come from
// the limits of the token.
TEST_P(SigningRoutes, OnlyAFullTokenAddsOrRevokesSigningKeys) {
  api::KeyInfo k = add_key(admin, ann_key);
  KeyPair other = keygen("other", {"-t", "ed25519"});
  const std::string add = "{" + text_field("public_key", other.pub) + "}";
  for (const std::string* token : {&ann_read, &ann_limited}) {
    Answer added = call("POST", "/api/v1/keys", *token, add);
    EXPECT_EQ(added.status, 403);
    EXPECT_EQ(added.body, error_json("forbidden",
                                     "adding a signing key needs a token of write scope or more, not limited to one "
                                     "project"));
    Answer revoked = call("DELETE", fmt::format("/api/v1/keys/{}", k.id), *token);
    EXPECT_EQ(revoked.status, 403);
    EXPECT_EQ(revoked.body, error_json("forbidden",
                                       "revoking a signing key needs a token of write scope or more, not limited to "
                                       "one project"));
    EXPECT_EQ(call("GET", "/api/v1/keys", *token).status, 200);  // listing stays open
  }
  auto listed = json::from_str<std::vector<api::KeyInfo>>(call("GET", "/api/v1/keys", admin).body);
  ASSERT_TRUE(listed);
  // Still the one key from the start: an add that got through would make it two, a revoke none.
  EXPECT_EQ(listed->size(), 1u);
}

// Refusal happens when the key is added, not at the first signature, and the message names the
// algorithm.
TEST_P(SigningRoutes, KeysWhoseSignaturesCannotBeCheckedAreRefused) {
  const char* hint = "make an Ed25519 key with `ssh-keygen -t ed25519` and pass its .pub file";
  struct Case {
    const char* name;
    std::vector<std::string> type;
    std::string algorithm;
  };
  // `algorithm` is the SSH name the server must quote, so `-b 384` pairs with ecdsa-sha2-nistp384.
  // The keys are real, which means the ssh-keygen in use must still be able to make each type.
  const Case refused[] = {
      {"dsa", {"-t", "dsa"}, "ssh-dss"},
      {"p384", {"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384"},
      {"p521", {"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    KeyPair k = keygen(c.name, c.type);
    Answer a = call("POST", "/api/v1/keys", admin, "{" + text_field("public_key", k.pub) + "}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, error_json("bad_request",
                                 fmt::format("this key cannot sign here: signatures by {} keys are not supported",
                                             c.algorithm),
                                 hint));
  }
  // Not a public key at all: the private half, or a broken line.
  for (std::string text : {read_text(ann_key.path), std::string("ssh-ed25519 not*base64 me@host"), std::string()}) {
    // text_field escapes the line breaks of the private key file, so the body is valid JSON and
    // the 400 is about the key text.
    Answer a = call("POST", "/api/v1/keys", admin, "{" + text_field("public_key", text) + "}");
    EXPECT_EQ(a.status, 400) << text;
    // The text after the colon differs with the input, so only the fixed start and the advice are
    // matched.
    EXPECT_NE(a.body.find(R"("message":"not an OpenSSH public key: )"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("pass the .pub file, e.g. ~/.ssh/id_ed25519.pub"), std::string::npos) << a.body;
  }
  // None of the six refused texts, three key types and three broken inputs, may have left an
  // entry.
  EXPECT_EQ(call("GET", "/api/v1/keys", admin).body, "[]");
  // RSA as such is fine.
  EXPECT_EQ(add_key(admin, keygen("rsa", {"-t", "rsa", "-b", "2048"})).algorithm, "ssh-rsa");
}

TEST_P(SigningRoutes, SignedTagsVerifyUntilTheKeyIsRevoked) {
  api::KeyInfo key = add_key(admin, ann_key);
  // Here v2 is the version of the text format and "v1" the name of the tag. This text binds name,
  // revision and tree but not the project, and the server must arrive at the same text for the
  // signature to verify.
  std::string v2_text = format_tag_text_v2("v1", 1, kTree1);
  std::string sig = sign(ann_key, "trov-tag", v2_text);
  Answer set = call("PUT", "/api/v1/projects/demo/refs/v1", admin,
                    R"({"seq":1,"tag":true,"signature":)" + json::to_json(sig) + "}");
  ASSERT_EQ(set.status, 200) << set.body;
  auto tag = json::from_str<api::RefInfo>(set.body);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->kind, "tag");
  EXPECT_EQ(tag->seq, 1u);
  EXPECT_EQ(tag->tree, kTree1);
  EXPECT_EQ(tag->user, "ann");
  EXPECT_EQ(tag->signature, sig);
  EXPECT_EQ(tag->signed_by, key.fingerprint);
  // The older text, with the project's name, is still taken.
  std::string v1_sig = sign(ann_key, "trov-tag", format_tag_text_v1("demo", "old", 2, kTree2));
  // The body has no seq while the signature is over @2 and kTree2, so it verifies only because a
  // missing seq means the tip.
  EXPECT_EQ(call("PUT", "/api/v1/projects/demo/refs/old", admin,
                 R"({"tag":true,"signature":)" + json::to_json(v1_sig) + "}")
                .status,
            200);

  struct Case {
    const char* name;
    std::string token, ref, body;
    int status;
    std::string message;
    // Stays null where the answer carries no hint, so most rows leave it out.
    const char* hint = nullptr;
  };
  // `more` is raw JSON that begins with a comma; the doubled braces are how fmt writes a literal
  // one.
  auto signed_body = [](const std::string& s, const char* more) {
    return fmt::format(R"({{"signature":{}{}}})", json::to_json(s), more);
  };
  // The same text and key as `sig`, so the namespace is the only thing wrong with it.
  std::string attestation_sig = sign(ann_key, "trov-attestation", v2_text);
  KeyPair bob_key = keygen("bob", {"-t", "ed25519"});
  api::KeyInfo review = add_key(bob, bob_key, R"(,"persona":"review")");
  // A good signature for b1 at @1. In the table it fails only because the key is bound to the
  // persona review while bob acts as human; with the persona header the same body is accepted
  // further down.
  std::string bob_sig = sign(bob_key, "trov-tag", format_tag_text_v2("b1", 1, kTree1));
  // The rows rely on tag v1 being set above. Bob's try at v1 gets 400 for the key and not 409 for
  // the tag, so the signature is judged before the name is found taken.
  const Case cases[] = {
      {"a signed ref that is not a tag", admin, "v3", signed_body(sig, R"(,"seq":1,"tag":false)"), 400,
       "only tags can be signed"},
      {"another revision than the signed one", admin, "v1b", signed_body(sig, R"(,"seq":2,"tag":true)"), 400,
       "signature rejected: the signature does not verify"},
      {"the wrong namespace", admin, "v1c", signed_body(attestation_sig, R"(,"seq":1,"tag":true)"), 400,
       "signature rejected: namespace is trov-attestation, expected trov-tag"},
      {"a key not registered to the signer", bob, "v1", signed_body(sig, R"(,"seq":1,"tag":true)"), 400,
       fmt::format("signature rejected: key {} is not registered to you", key.fingerprint),
       "register it with `trov key add <key.pub>`"},
      {"a key bound to another persona", bob, "b1", signed_body(bob_sig, R"(,"seq":1,"tag":true)"), 400,
       fmt::format("signature rejected: key {} is registered for persona review, not human", review.fingerprint)},
      {"a tag set again", admin, "v1", signed_body(sig, R"(,"seq":1,"tag":true)"), 409,
       "tag v1 already exists and tags never move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("PUT", "/api/v1/projects/demo/refs/" + c.ref, c.token, c.body);
    EXPECT_EQ(a.status, c.status);
    // The error code is derived from the status, 409 giving `exists` and the rest `bad_request`; a
    // row with another status would need its own code.
    EXPECT_EQ(a.body, error_json(c.status == 409 ? "exists" : "bad_request", c.message, c.hint));
  }

  // Acting as the key's persona, it signs.
  EXPECT_EQ(call("PUT", "/api/v1/projects/demo/refs/b1", bob, signed_body(bob_sig, R"(,"seq":1,"tag":true)"),
                 {"-H", "trov-persona: review"})
                .status,
            200);

  auto checks = tag_checks();
  // The three are v1, old and b1, so no refused row left a tag. The check is fatal because
  // indexing the map with a missing name would insert an empty entry.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_TRUE(verified(checks["b1"])) << reason(checks["b1"]);
  EXPECT_TRUE(verified(checks["v1"])) << reason(checks["v1"]);
  EXPECT_TRUE(verified(checks["old"])) << reason(checks["old"]);

  // Revoking reaches back: a tag that was accepted and verified before now reads as signed by a
  // revoked key.
  ASSERT_EQ(call("DELETE", fmt::format("/api/v1/keys/{}", key.id), admin).status, 200);
  checks = tag_checks();
  EXPECT_EQ(reason(checks["v1"]), "the key has been revoked");
  // `sig` was made for v1 and not for v9, yet the answer is about the key, so registration is
  // looked up before the signature is verified. A revoked key counts as not registered.
  Answer after = call("PUT", "/api/v1/projects/demo/refs/v9", admin, signed_body(sig, R"(,"seq":1,"tag":true)"));
  EXPECT_EQ(after.body, error_json("bad_request",
                                   fmt::format("signature rejected: key {} is not registered to you", key.fingerprint),
                                   "register it with `trov key add <key.pub>`"));
}

// Covers who may set, force and delete refs, and which answer wins when a name, a revision or a
// rule stands in the way.
TEST_P(SigningRoutes, RefsFollowTheProjectsRules) {
  struct Case {
    const char* name;
    std::string method, ref, token, body;
    int status;
    std::string code, message;
    const char* hint = nullptr;
  };
  const std::string none;
  // The rows run in order and build on each other: main is set to @1 and then moved to the tip,
  // and release must be forced into being before bob can delete it. Bob's 403 on main comes before
  // main exists, so protection goes by name.
  const Case cases[] = {
      {"set tip", "PUT", "tip", admin, R"({"force":true})", 400, "bad_request",
       "`tip` always points at the last land and cannot be set"},
      {"delete tip", "DELETE", "tip", admin, none, 400, "bad_request",
       "`tip` always points at the last land and cannot be deleted"},
      {"a bad name", "PUT", "-x", admin, R"({"seq":9})", 400, "bad_request",
       "invalid ref name \"-x\": use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit"},
      {"a revision the mainline lacks", "PUT", "late", admin, R"({"seq":9})", 404, "not_found",
       "mainline has no revision 9"},
      {"delete what is not there", "DELETE", "nothing", admin, none, 404, "not_found", "no ref named nothing",
       "list refs with `trov ref list`"},
      {"a developer moves a protected ref", "PUT", "main", bob, "{}", 403, "forbidden",
       "main is protected; only project admins can move it"},
      {"an admin moves it", "PUT", "main", admin, R"({"seq":1})", 200, "", ""},
      {"and again", "PUT", "main", admin, "{}", 200, "", ""},
      {"a tag over a movable ref", "PUT", "main", admin, R"({"tag":true})", 409, "exists",
       "main is already a movable ref"},
      {"a tag where a ref rule is", "PUT", "release", admin, R"({"tag":true})", 409, "ref_rule",
       "release has a ref rule, so it is a ref, not a tag"},
      {"a ref whose checks have not passed", "PUT", "release", bob, R"({"seq":1})", 409, "unverified",
       "release needs ci to pass on @1 first; still missing: ci",
       "record them with `trov attest <kind> -c @1`, or an admin can pass --force"},
      {"forced by a developer", "PUT", "release", bob, R"({"seq":1,"force":true})", 403, "forbidden",
       "only project admins can force release onto a revision its checks have not passed on"},
      {"forced by an admin", "PUT", "release", admin, R"({"seq":1,"force":true})", 200, "", ""},
      {"a developer's tag", "PUT", "v1", bob, R"({"tag":true})", 200, "", ""},
      {"a developer deletes it", "DELETE", "v1", bob, none, 403, "forbidden",
       "v1 is a tag; only project admins can delete tags"},
      {"a developer deletes a plain ref", "DELETE", "release", bob, none, 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body in the table stands for a request without one, as the deletes need.
    Answer a = call(c.method, "/api/v1/projects/demo/refs/" + c.ref, c.token,
                    c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(a.status, c.status) << a.body;
    // Bodies of successful requests are not compared, so rows with 200 leave code and message
    // blank.
    if (c.status != 200) EXPECT_EQ(a.body, error_json(c.code, c.message, c.hint));
  }
  auto listed = json::from_str<std::vector<api::RefInfo>>(call("GET", "/api/v1/projects/demo/refs", bob).body);
  ASSERT_TRUE(listed);
  // Only main and v1 remain, as the last row deleted release.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "main");  // refs before tags
  EXPECT_EQ((*listed)[0].seq, 2u);       // set without a seq: the tip
  EXPECT_EQ((*listed)[1].name, "v1");
  EXPECT_EQ((*listed)[1].user, "bob");
  auto sets = event_details("ref.set");
  ASSERT_GE(sets.size(), 2u);
  // Index 1 is the second move of main, from @1 to the tip @2. It holds that place only if the
  // refused requests before it logged no ref.set event.
  EXPECT_EQ(sets[1], fmt::format(R"({{"from":1,"kind":"ref","name":"main","seq":2,"tree":"{}"}})", hash::to_hex(kTree2)));
  // The event keeps where the ref stood when it was deleted: release had been forced onto @1.
  EXPECT_EQ(event_details("ref.delete").back(), R"({"kind":"ref","name":"release","seq":1})");
}

TEST_P(SigningRoutes, RevisionAttestationsAreSignedStoredAndListed) {
  api::KeyInfo key = add_key(admin, ann_key);
  const std::string details = "412 tests, all green";
  // The v3 text holds the hash of the details, not the details, so the server has to hash what it
  // was sent and get the same value. Title and verdict are covered too.
  std::string sig = sign(ann_key, "trov-attestation",
                         format_revision_attestation_text_v3(2, kTree2, "ci", true, "green", hash::sha256(details)));
  Answer added = call("POST", "/api/v1/projects/demo/revisions/@2/attestations", admin,
                      fmt::format(R"({{"kind":"ci","passed":true,"title":"green","details":{},"signature":{}}})",
                                  json::to_json(details), json::to_json(sig)));
  ASSERT_EQ(added.status, 200) << added.body;
  auto checks = json::from_str<api::RevisionChecks>(added.body);
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->seq, 2u);
  EXPECT_EQ(checks->tree, kTree2);
  EXPECT_EQ(checks->moved, std::vector<std::string>{"release"});  // its rule now passes on @2
  ASSERT_EQ(checks->attestations.size(), 1u);
  // A reference into `checks`, used again for its id in the table further down, so `checks` has to
  // stay alive and unchanged until then.
  const api::RevisionAttestation& a = checks->attestations[0];
  EXPECT_EQ(a.title, "green");
  // Only a title was sent; the answer repeats it as the note. The request below does the reverse
  // and gets its note back as the title.
  EXPECT_EQ(a.note, "green");
  EXPECT_EQ(a.details_bytes, details.size());
  EXPECT_EQ(a.details_sha256, hash::sha256(details));
  EXPECT_EQ(a.signed_by, key.fingerprint);
  EXPECT_EQ(a.persona, "human");

  // An unsigned one given `note`, on @1 as a number: no details, no move back.
  Answer unsigned_ = call("POST", "/api/v1/projects/demo/revisions/1/attestations", bob,
                          R"({"kind":"ci","passed":true,"note":"also green"})");
  ASSERT_EQ(unsigned_.status, 200) << unsigned_.body;
  auto one = json::from_str<api::RevisionChecks>(unsigned_.body);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->moved.empty());
  ASSERT_EQ(one->attestations.size(), 1u);
  EXPECT_EQ(one->attestations[0].title, "also green");
  EXPECT_EQ(one->attestations[0].details_sha256, std::nullopt);
  auto text = json::from_str<api::AttestationText>(
      call("GET", fmt::format("/api/v1/projects/demo/revisions/@1/attestations/{}", one->attestations[0].id), bob)
          .body);
  ASSERT_TRUE(text);
  // Where there are no details, the list leaves the hash out, but the text answer gives the hash
  // of zero bytes.
  EXPECT_EQ(text->details_sha256, hash::sha256(std::string_view()));
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {  // the web page's reading
    db::Caller reader = db::testing::person(bob_id, "bob", Role::Read);
    EXPECT_EQ(TROV_TRY(pages::revision_attestation_text(c, reader, "demo", 1, text->id)), *text);
    // The id alone is not enough: the same attestation asked for under @2 must fail, since it
    // belongs to @1.
    auto elsewhere = pages::revision_attestation_text(c, reader, "demo", 2, text->id);
    EXPECT_FALSE(elsewhere);
    return {};
  });
  // The whole list is compared, so this has to stay ahead of the lint attestations posted below.
  EXPECT_EQ(event_details("revision.attestation"),
            (std::vector<std::string>{R"({"kind":"ci","passed":true,"seq":2,"signed":true})",
                                      R"({"kind":"ci","passed":true,"seq":1,"signed":false})"}));

  // The v2 text still counts; a signature over another verdict does not.
  std::string v2 = sign(ann_key, "trov-attestation", format_revision_attestation_text_v2(2, kTree2, "lint", false));
  EXPECT_EQ(call("POST", "/api/v1/projects/demo/revisions/tip/attestations", admin,
                 R"({"kind":"lint","passed":false,"signature":)" + json::to_json(v2) + "}")
                .status,
            200);
  // The same signature as just accepted, with `passed` turned from false to true. The verdict is
  // part of the signed text, so it no longer verifies.
  Answer forged = call("POST", "/api/v1/projects/demo/revisions/2/attestations", admin,
                       R"({"kind":"lint","passed":true,"signature":)" + json::to_json(v2) + "}");
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.body, error_json("bad_request", "signature rejected: the signature does not verify"));

  struct Case {
    const char* name;
    std::string method, path;
    // Without a token the request is anonymous; without a body none is sent, as in the GET rows.
    std::optional<std::string> token, body;
    int status;
    std::string message;
  };
  const std::string base = "/api/v1/projects/demo/revisions/";
  // `a` was recorded on @2, so asking for its id under @1 is a 404. In the last row the raw string
  // keeps \n as a JSON escape, which the server decodes into a real line break.
  const Case cases[] = {
      {"anonymous", "POST", base + "2/attestations", std::nullopt, R"({"kind":"ci","passed":true})", 401,
       "this needs a signed-in user"},
      {"beyond the tip", "POST", base + "9/attestations", admin, R"({"kind":"ci","passed":true})", 404,
       "mainline has no revision 9"},
      {"listing beyond the tip", "GET", base + "9/attestations", admin, std::nullopt, 404,
       "mainline has no revision 9"},
      {"not a revision", "GET", base + "abc/attestations", admin, std::nullopt, 400,
       "revisions are written like @12 (or `tip`)"},
      {"another revision's attestation", "GET", fmt::format("{}1/attestations/{}", base, a.id), admin, std::nullopt,
       404, fmt::format("no attestation {} on @1", a.id)},
      {"a title of two lines", "POST", base + "2/attestations", admin, R"({"kind":"ci","passed":true,"title":"a\nb"})",
       400, "an attestation's title is one line: put the rest in its details (`--details`, `--details-file`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer r = call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the message member is matched, so the rows need not spell out the error code or hint.
    EXPECT_NE(r.body.find(text_field("message", c.message)), std::string::npos) << r.body;
  }

  auto listed = json::from_str<api::RevisionChecks>(call("GET", base + "@2/attestations", bob).body);
  ASSERT_TRUE(listed);
  // The signed ci and lint attestations on @2; neither the refused posts nor bob's on @1 add to
  // them. Listing moves no ref, so `moved` is empty.
  EXPECT_EQ(listed->attestations.size(), 2u);
  EXPECT_TRUE(listed->moved.empty());

  auto shown = checked_attestations(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(verified(shown[0].check)) << reason(shown[0].check);
  EXPECT_TRUE(verified(shown[1].check)) << reason(shown[1].check);
  // Having no signature is a kind of its own, distinct from a signature that fails its check.
  EXPECT_EQ(checked_attestations(1)[0].check.kind, refs::SignatureCheck::Kind::Unsigned);
  ASSERT_EQ(call("DELETE", fmt::format("/api/v1/keys/{}", key.id), admin).status, 200);
  // Both attestations on @2 carry ann's key, so either entry would show the revocation.
  EXPECT_EQ(reason(checked_attestations(2)[0].check), "the key has been revoked");
}

// Each test above runs once per back end, with a fresh fixture and the back end's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Both, SigningRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
