// A project's event log, its live event stream and its webhooks through the
// real `trov serve` on loopback, on both back ends; streams are followed with
// `curl -N` running beside the test.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/admin_bodies.h"
#include "api/events.h"
#include "api/shared_records.h"
#include "core/json_record.h"
#include "server/api/event_routes.h"
#include "server/db/events.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "server/http/net/listener.h"
#include "tests/http/served_demo.h"

namespace trov::test {
namespace {

using namespace std::chrono_literals;
using sql::testing::Backend;

// `curl -N` following one event stream, its output in a file, until stopped.
class Follower {
 public:
  // Starts curl at once and returns without waiting for a connection, so a test that needs the
  // stream open before it acts has to pause first. The `-N` flag turns off curl's output
  // buffering, so messages reach the file as they come, and `--max-time 60` ends a forgotten curl
  // after a minute.
  Follower(const std::filesystem::path& out, std::vector<std::string> args) : out_(out) {
    std::vector<std::string> argv = {"curl", "-sN", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncation matters where a path is used again, as with resume.txt: messages left by an
    // earlier follower would otherwise be counted for the next one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // These pointers lead into the strings of `argv`, so `argv` must not change from here until
    // the spawn has returned. The closing null marks the end of the list for exec.
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    posix_spawnp(&pid_, "curl", &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Follower() { stop(); }
  // Waits for the child after the signal, so no zombie stays behind and the output file has its
  // final content on return. Setting `pid_` to -1 makes a second call, such as the destructor's
  // after an explicit stop, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Whether curl ended by itself within the time.
  bool ended_within(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // With WNOHANG the call gives 0 while curl still runs and its pid once it has exited. That
      // also reaps the child, so `pid_` is cleared to keep stop() from signalling a number the
      // system may have handed out again.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string text() const { return read_text(out_); }
  // The messages received so far.
  std::vector<records::EventInfo> events() const {
    std::vector<records::EventInfo> out;
    std::string t = text();
    // Matches only messages closed by their blank line, so one that curl has half written is left
    // for the next read. For example "id: 7\nevent: land\ndata: {}\n\n" yields 7, land and {}.
    // Text in another shape between messages is passed over.
    static const std::regex msg("id: (-?[0-9]+)\nevent: ([^\n]*)\ndata: ([^\n]*)\n\n");
    for (std::sregex_iterator it(t.begin(), t.end(), msg), e; it != e; ++it) {
      auto info = json::from_str<records::EventInfo>((*it)[3].str());
      EXPECT_TRUE(info) << (*it)[3].str();
      if (!info) continue;
      // The id and kind are sent twice, in the message's own fields and inside its JSON data, and
      // the two must agree.
      EXPECT_EQ(std::to_string(info->id), (*it)[1].str());
      EXPECT_EQ(info->kind, (*it)[2].str());
      out.push_back(*info);
    }
    return out;
  }
  // Waits until `n` events of `kind` arrived.
  std::vector<records::EventInfo> wait_for(const std::string& kind, size_t n, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Reads and parses the whole file again in each round, so the result holds the events of all
      // kinds from the start of the stream, not just those of `kind`. On a timeout it returns what
      // is there, and the caller's own comparison then reports the shortfall.
      auto all = events();
      size_t seen = 0;
      for (const auto& e : all) seen += e.kind == kind;
      if (seen >= n || std::chrono::steady_clock::now() > end) return all;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Keeps the order of arrival and any repeats, so comparing two results checks order, gaps and
// duplicates at once. An empty `kind` takes all events.
std::vector<int64_t> ids_of(const std::vector<records::EventInfo>& events, const std::string& kind = "") {
  std::vector<int64_t> out;
  for (const auto& e : events)
    if (kind.empty() || e.kind == kind) out.push_back(e.id);
  return out;
}

// The demo project, with streams that check their caller's access every second.
class EventRoutes : public ServedDemo {
 protected:
  void SetUp() override {
    // The variable has to be set before the base SetUp, so that a server started there inherits
    // it, and it is removed afterwards so that it does not reach later tests in this process.
    setenv("TROV_STREAM_ACCESS_SECS", "1", 1);
    ServedDemo::SetUp();
    unsetenv("TROV_STREAM_ACCESS_SECS");
  }

  // Gives each stream an output file of its own through the `streams_` counter, so several can run
  // side by side. Without a resume point in `extra` the stream carries only events written after
  // it opened.
  std::unique_ptr<Follower> follow(const std::string& project, const std::string& token,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server().url("/api/v1/projects/" + project + "/events/stream"));
    return std::make_unique<Follower>(dir() / fmt::format("stream{}.txt", streams_++), args);
  }

  // A failed request or unreadable body is recorded as a test failure and comes back as an empty
  // list, so callers check the size before they index into the result.
  std::vector<records::EventInfo> listing(const std::string& query, const std::optional<std::string>& token = {}) {
    Answer a = get("/api/v1/projects/demo/events" + query, token);
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = json::from_str<std::vector<records::EventInfo>>(a.body);
    EXPECT_TRUE(list) << a.body;
    return list ? *list : std::vector<records::EventInfo>{};
  }

  // Submits and lands a changeset that adds one file with the first demo blob as its content. The
  // result is the landing's sequence number, which the land event repeats as "seq" in its detail.
  // Each call in a test uses a new path.
  uint64_t land_file(const std::string& path) { return land(submit(path, {added(path, blobs[0])})); }

  // Counts the followers made by follow(). Tests also build file names from it to keep their paths
  // distinct.
  int streams_ = 0;
};

TEST_P(EventRoutes, StreamsLandsLiveOverBothVersionsAndResumesAfterTheLastId) {
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    auto first = follow("demo", dev, {version});
    // This stream names no resume point, so a landing made before it is connected would never show
    // up in it.
    std::this_thread::sleep_for(300ms);
    // `streams_` grows with each follow(), so the two passes use different paths: 1-one.txt and
    // 1-two.txt in the first, 3-one.txt and 3-two.txt in the second.
    uint64_t seq = land_file(fmt::format("{}-one.txt", streams_));
    auto got = first->wait_for("land", 1);
    auto lands = ids_of(got, "land");
    ASSERT_EQ(lands.size(), 1u) << first->text();
    records::EventInfo land;
    for (const auto& e : got)
      if (e.kind == "land") land = e;
    const json::Value* landed = land.detail.find("seq");
    ASSERT_NE(landed, nullptr);
    EXPECT_EQ(landed->as_i64(), int64_t(seq));
    // A message's data is the listing's element for the same event.
    auto listed = listing(fmt::format("?after={}&limit=1", land.id - 1));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(json::to_json(listed[0]), json::to_json(land));
    first->stop();

    // Events written while nobody follows arrive after a reconnect from the last id.
    land_file(fmt::format("{}-two.txt", streams_));
    // The last id received may belong to an event that followed the landing, so it is taken from
    // the whole list and not from `land`.
    int64_t last = got.back().id;
    auto again = follow("demo", dev, {version, "-H", fmt::format("Last-Event-ID: {}", last)});
    auto resumed = again->wait_for("land", 1);
    auto expected = listing(fmt::format("?after={}", last));
    // Comparing all ids, not just the landing's, shows that the resumed stream neither skips nor
    // repeats an event. The single land checked next is the second file's, so the first landing
    // was not sent again.
    EXPECT_EQ(ids_of(resumed), ids_of(expected)) << again->text();
    EXPECT_EQ(ids_of(resumed, "land").size(), 1u);
  }
}

TEST_P(EventRoutes, ResumePointComesFromTheHeaderThenAfterThenTheNewestEvent) {
  for (int i = 0; i < 3; ++i) land_file(fmt::format("r{}.txt", i));
  auto all = listing("?after=0");
  ASSERT_GE(all.size(), 3u);
  int64_t a = all[0].id, b = all[1].id;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string query;
    std::vector<int64_t> want;
  };
  // The expected lists are suffixes of the full log: resuming after the first event drops one id,
  // and resuming after the second drops two. This lets the cases tell which of the two resume
  // points was used.
  std::vector<int64_t> every = ids_of(all);
  std::vector<int64_t> after_a(every.begin() + 1, every.end());
  std::vector<int64_t> after_b(every.begin() + 2, every.end());
  const Case cases[] = {
      {"header", {"-H", fmt::format("Last-Event-ID: {}", b)}, "", after_b},
      {"header wins over after", {"-H", fmt::format("Last-Event-ID: {}", b)}, fmt::format("?after={}", a), after_b},
      {"letters ignored, after used", {"-H", "Last-Event-ID: abc"}, fmt::format("?after={}", a), after_a},
      {"minus one sends everything", {"-H", "Last-Event-ID: -1"}, "", every},
      {"neither: only what comes next", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + dev};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(server().url("/api/v1/projects/demo/events/stream" + c.query));
    Follower f(dir() / "resume.txt", args);
    // A fixed pause stands in for wait_for() here, because one case expects no events at all and
    // the others must also show that nothing extra follows.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(ids_of(f.events()), c.want) << f.text();
  }
}

// A backlog longer than one read arrives whole, in order, once.
TEST_P(EventRoutes, ABacklogArrivesWholeAcrossReads) {
  // Writes the events straight into the database, which is quicker than 450 landings and makes the
  // log's content known exactly.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    int64_t project = TROV_TRY(db::api(sql::query_row(c, "SELECT id FROM projects WHERE name = 'demo'", {},
                                                      [](const sql::Row& r) { return r.get_i64(0); })));
    db::Caller ann = db::testing::person(1, "ann");
    for (int i = 0; i < 450; ++i) {
      json::Value detail = json::Value::object();
      detail.set("n", json::Value(int64_t(i)));
      TROV_TRY(db::api(db::insert_event(c, ann, project, "test.note", std::move(detail))));
    }
    return {};
  });
  auto all = listing("?after=0&limit=5000");
  // The size also shows that the demo project's log held nothing else, so the stream can be
  // compared with the listing id by id.
  ASSERT_EQ(all.size(), 450u);
  // Resuming after 0 makes the stream start from the first event, so the whole backlog has to be
  // sent.
  auto f = follow("demo", dev, {"-H", "Last-Event-ID: 0"});
  auto got = f->wait_for("test.note", 450);
  EXPECT_EQ(ids_of(got), ids_of(all));
}

TEST_P(EventRoutes, ListingPagesByAfterAndLimit) {
  EXPECT_TRUE(listing("").empty());  // no events yet
  for (int i = 0; i < 4; ++i) land_file(fmt::format("p{}.txt", i));
  auto all = listing("?after=0");
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(ids_of(listing("")), ids_of(all));  // the recent window holds them all
  struct Case {
    std::string query;
    size_t size;
    int64_t first;
  };
  // A limit of 0 or -3 is raised to 1, and one of 100000 simply returns all there is. In the last
  // case %2B is an encoded plus sign, so the value read is "+0", which counts as a number.
  const Case cases[] = {
      {"?after=0&limit=2", 2, all[0].id},
      {fmt::format("?after={}&limit=2", all[1].id), 2, all[2].id},
      {"?after=0&limit=0", 1, all[0].id},
      {"?after=0&limit=-3", 1, all[0].id},
      {"?after=0&limit=100000", all.size(), all[0].id},
      {"?after=%2B0&limit=1", 1, all[0].id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = listing(c.query);
    ASSERT_EQ(page.size(), c.size);
    EXPECT_EQ(page[0].id, c.first);
  }
  // Asking for events after the newest one is a normal request with an empty answer, not an error.
  EXPECT_TRUE(listing(fmt::format("?after={}", all.back().id)).empty());
  // Letters, an empty value, a repeated parameter and a fraction are all refused. The stream route
  // must refuse them with a plain 400 too, before it begins to stream.
  for (const char* bad : {"?after=abc", "?after=", "?after=1&after=2", "?limit=1.5"}) {
    SCOPED_TRACE(bad);
    for (const char* route : {"/events", "/events/stream"}) {
      Answer a = get(std::string("/api/v1/projects/demo") + route + bad);
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string")) << a.body;
    }
  }
  // Readers only: the answer is a JSON error, not a stream.
  for (const char* route : {"/events", "/events/stream"}) {
    SCOPED_TRACE(route);
    Answer a = call_as(std::nullopt, "GET", std::string("/api/v1/projects/demo") + route);
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_TRUE(a.body.starts_with(R"({"error":"not_found")")) << a.body;
  }
}

// An open stream checks its caller again while it lives: once the access is
// gone the stream ends, while a stream whose caller keeps access goes on.
TEST_P(EventRoutes, StreamEndsOnceItsCallerLosesAccess) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each statement takes away one of the three things dev's access rests on: the token, the
  // account or the membership.
  const Case cases[] = {
      {"token revoked", "UPDATE tokens SET revoked = 1 WHERE user_id = (SELECT id FROM users WHERE name = 'dev')"},
      {"user disabled", "UPDATE users SET disabled = 1 WHERE name = 'dev'"},
      {"member removed", "DELETE FROM members WHERE user_id = (SELECT id FROM users WHERE name = 'dev')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dev again a member, enabled, with a working token.
    std::string token;
    // Undoes whatever the case before did. The membership is deleted before it is inserted, so the
    // same steps work whether or not the row is still there, and a new token replaces one that may
    // have been revoked.
    with_db([&](sql::Conn& conn) -> db::ApiResult<void> {
      int64_t dev_id = TROV_TRY(db::user_id_by_name(conn, "dev"));
      TROV_TRY(db::api(conn.execute("UPDATE users SET disabled = 0 WHERE id = ?1", {dev_id})));
      TROV_TRY(db::api(conn.execute("DELETE FROM members WHERE user_id = ?1", {dev_id})));
      TROV_TRY(db::api(conn.execute(
          "INSERT INTO members (project_id, user_id, role) SELECT id, ?1, 'write' FROM projects WHERE name = 'demo'",
          {dev_id})));
      token = TROV_TRY(db::api(db::insert_full_token(conn, dev_id, "stream")));
      return {};
    });
    // The admin's stream does not depend on dev's rows, so it serves as the control that must
    // survive all three changes.
    auto kept = follow("demo", admin);
    auto lost = follow("demo", token);
    // Longer than the one second between access checks, so the stream is seen to survive a check
    // while its caller still has access.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(lost->ended_within(100ms)) << lost->text();
    // The change is made in the database and not by a request to the server, so the open stream
    // can learn of it only by checking again.
    with_db([&](sql::Conn& conn) -> db::ApiResult<void> {
      TROV_TRY(db::api(conn.execute(c.sql, {})));
      return {};
    });
    EXPECT_TRUE(lost->ended_within(5s));
    // Landed only after the other stream has ended. The kept stream opened in this pass without a
    // resume point, so it must show exactly this one landing and none from earlier cases.
    land_file(fmt::format("after-{}.txt", streams_));
    EXPECT_EQ(ids_of(kept->wait_for("land", 1), "land").size(), 1u) << kept->text();
    EXPECT_TRUE(ids_of(lost->events()).empty()) << lost->text();
    EXPECT_FALSE(kept->ended_within(100ms));
  }
}

TEST_P(EventRoutes, OpenStreamsEndWhenTheServerStops) {
  auto h1 = follow("demo", dev, {"--http1.1"});
  auto h2 = follow("demo", dev, {"--http2-prior-knowledge"});
  std::this_thread::sleep_for(500ms);
  // Both streams are still open when the signal arrives. Left alone, curl would hold them for up
  // to a minute, so stopping in 15 seconds with status 0 requires the server to end them itself.
  EXPECT_EQ(server().stop(SIGINT, 15s), 0);
  EXPECT_TRUE(h1->ended_within(2s));
  EXPECT_TRUE(h2->ended_within(2s));
}

TEST(LastEventId, ReadsOnlyWholeSignedDecimals) {
  // One leading sign is allowed and the full signed 64-bit range is accepted. 9223372036854775807
  // is the largest value, so the number one above it gives nothing instead of wrapping. Blanks,
  // trailing letters and hex forms also give nothing.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"25", 25},
      {"+7", 7},
      {"-1", -1},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api::parse_last_event_id(text), want) << text;
}

// Takes what webhooks POST.
class Receiver : public http::Handler {
 public:
  struct Got {
    http::Headers headers;
    std::string body;
  };
  // Accepts bodies of up to 1 << 20 bytes, which is 1 MiB.
  std::optional<uint64_t> body_limit(std::string_view) const override { return 1 << 20; }
  // Runs on the listener's side while the test thread searches `got_` in wait_for(), so both take
  // the mutex. The body is kept exactly as received, because the signature is computed over it.
  http::Response handle(http::Request& r) override {
    std::lock_guard lock(mu_);
    got_.push_back({r.headers, r.body});
    return http::text_response(200, "");
  }
  // Waits until a delivery of `kind` arrived.
  std::optional<Got> wait_for(const std::string& kind, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // The lock is held only for the search and released before the sleep, so deliveries can be
        // stored in the meantime. The match is returned as a copy, since `got_` may grow and move
        // its elements afterwards.
        std::lock_guard lock(mu_);
        for (const Got& g : got_)
          if (const std::string* k = g.headers.get("x-trov-event"); k && *k == kind) return g;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<Got> got_;
};

// The hex digest `openssl dgst -sha256 -hmac` gives for the text.
std::string openssl_hmac(const std::filesystem::path& scratch, const std::string& key, const std::string& text) {
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it. Binary mode
    // keeps the bytes unchanged, as one altered byte would give another digest.
    std::ofstream out(scratch, std::ios::binary);
    out << text;
  }
  auto r = run_program({"openssl", "dgst", "-sha256", "-hmac", key, scratch.string()});
  // The digest follows the last "= " of the output, as in "HMAC-SHA2-256(path)= 5f0c...".
  // Searching from the end keeps a path that contains the same characters from being taken for the
  // separator.
  auto at = r.out.rfind("= ");
  // The failure text can never equal a signature, so the caller's comparison fails and prints the
  // reason.
  if (r.status != 0 || at == std::string::npos) return "openssl failed: " + r.out;
  std::string hex = r.out.substr(at + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

TEST_P(EventRoutes, WebhooksAreAddedListedDeletedByAdminsAndDeliveriesAreSigned) {
  // Declared before the listener and its thread, so it is destroyed after them and outlives every
  // delivery they handle.
  Receiver receiver;
  http::ListenOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which `listener->port()` reports once it is bound.
  o.port = 0;
  o.stop_on_signals = false;
  auto bound = http::Listener::bind(receiver, o);
  ASSERT_TRUE(bound) << bound.error();
  std::unique_ptr<http::Listener> listener = std::move(*bound);
  std::thread serving([&] { listener->run(); });
  // Being declared last, the guard is destroyed first, also when an ASSERT leaves the test early.
  // It stops and joins the thread while the listener still exists; destroying a thread that was
  // not joined would terminate the process.
  struct StopReceiver {
    http::Listener& l;
    std::thread& t;
    ~StopReceiver() {
      l.request_stop();
      t.join();
    }
  } stop_receiver{*listener, serving};

  const std::string hooks = "/api/v1/projects/demo/webhooks";
  Answer empty = get(hooks);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  land_file("before.txt");
  // The newest event before the webhook exists. The webhook's cursor must start here, so
  // before.txt is not delivered while the webhook's own "webhook.add" event, which has a higher
  // id, is.
  int64_t newest = listing("?after=0").back().id;

  // The URL carries a credential in its user info, path and query.
  const std::string url = fmt::format("http://user:pw@127.0.0.1:{}/hook/t0k3n?key=abc", listener->port());
  Answer added_hook = call("POST", hooks, json::to_json(api::AddWebhook{url, {}, std::nullopt}));
  ASSERT_EQ(added_hook.status, 200) << added_hook.body;
  auto created = json::from_str<api::WebhookCreated>(added_hook.body);
  ASSERT_TRUE(created) << added_hook.body;
  EXPECT_TRUE(std::regex_match(created->secret, std::regex("whsec_[A-Za-z0-9_-]{43}"))) << created->secret;
  EXPECT_EQ(created->webhook.url, url);
  EXPECT_TRUE(created->webhook.events.empty());
  EXPECT_EQ(created->webhook.last_event_id, newest);
  EXPECT_EQ(created->webhook.last_error, std::nullopt);

  // Readers of the project see where the webhook goes, not its credentials.
  auto after = listing(fmt::format("?after={}", newest), dev);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].kind, "webhook.add");
  // The doubled braces are fmt's escapes for single ones. Only the scheme and host of the URL
  // remain in the event: user info, port, path and query are all gone.
  EXPECT_EQ(json::to_json(after[0].detail), fmt::format(R"({{"id":{},"url":"http://127.0.0.1"}})", created->webhook.id));
  Answer listed = get(hooks);
  // The listing repeats the webhook as it was returned on creation, but the secret appears only in
  // that first answer.
  EXPECT_EQ(listed.body, json::to_json(std::vector<api::WebhookInfo>{created->webhook}));
  EXPECT_EQ(listed.body.find(created->secret), std::string::npos);

  // Its own event comes first, then what happens after; each signed with the secret.
  land_file("after.txt");
  for (const char* kind : {"webhook.add", "land"}) {
    SCOPED_TRACE(kind);
    auto got = receiver.wait_for(kind);
    ASSERT_TRUE(got);
    const std::string* sig = got->headers.get("x-trov-signature");
    ASSERT_NE(sig, nullptr);
    // The digest is computed by a separate program over the body as received, so the check does
    // not rely on the server's own HMAC code.
    EXPECT_EQ(*sig, "sha256=" + openssl_hmac(dir() / "body", created->secret, got->body));
  }

  // Developers may not touch webhooks; bad input changes nothing.
  EXPECT_EQ(get(hooks, dev).status, 403);
  expect_post_refusals(hooks, {
      {"developer", R"({"url":"https://example.com/h"})", dev, 403, ""},
      {"other scheme", R"({"url":"ftp://example.com/h"})", {}, 400, error("bad_request", "webhook URLs must be http(s)")},
      {"not a URL", R"({"url":"no url"})", {}, 400, ""},
      {"missing url", R"({"events":[]})", {}, 422, ""},
  });
  // An empty secret given by the caller is kept as it is, unlike a missing one, for which the
  // server makes up a secret.
  Answer given = call("POST", hooks, R"({"url":"https://example.com/h","events":["land","ref.set:main"],"secret":""})");
  ASSERT_EQ(given.status, 200) << given.body;
  auto second = json::from_str<api::WebhookCreated>(given.body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->secret, "");
  EXPECT_EQ(second->webhook.events, (std::vector<std::string>{"land", "ref.set:main"}));

  // Another project's webhook is not found through this one.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
    TROV_TRY(db::create_project(c, db::testing::person(ann, "ann", Role::Admin, true), "other", ""));
    return {};
  });
  Answer foreign = call("POST", "/api/v1/projects/other/webhooks", R"({"url":"https://example.com/o"})");
  auto theirs = json::from_str<api::WebhookCreated>(foreign.body);
  ASSERT_TRUE(theirs) << foreign.body;
  int64_t other_id = theirs->webhook.id;
  Answer miss = call("DELETE", fmt::format("{}/{}", hooks, other_id));
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, error("not_found", fmt::format("no webhook {}", other_id)));
  // The other project still lists its webhook, so the refused delete really left it alone.
  EXPECT_NE(get("/api/v1/projects/other/webhooks").body, "[]");

  int64_t id = created->webhook.id;
  EXPECT_EQ(call("DELETE", fmt::format("{}/{}", hooks, id), std::nullopt, "application/json", dev).status, 403);
  Answer bad_id = call("DELETE", hooks + "/abc");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_NE(bad_id.content_type, "application/json");
  // Deleting the same id again gives the same 200 answer, so a client can repeat the call. This
  // differs from an id that belongs to another project, which gives 404.
  for (int twice = 0; twice < 2; ++twice) {
    Answer gone = call("DELETE", fmt::format("{}/{}", hooks, id));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, fmt::format(R"({{"deleted":{}}})", id));
  }
  // Only the second is left. Its cursor may have moved on past events it
  // does not take since it was made (the deliverer runs meanwhile).
  auto left = json::from_str<std::vector<api::WebhookInfo>>(get(hooks).body);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_GE(left->front().last_event_id, second->webhook.last_event_id);
  // With the cursor set equal, the comparison below covers the remaining fields.
  left->front().last_event_id = second->webhook.last_event_id;
  EXPECT_EQ(left->front(), second->webhook);
}

// Each EventRoutes test runs twice, once on SQLite and once on Postgres.
INSTANTIATE_TEST_SUITE_P(Both, EventRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);


// Four projects (demo and demo2-demo4, dev a developer of each), landed
// into side by side while their streams are followed: two landing clients
// and two streams on each, one stream of each project over HTTP/2.
class EventStreamsUnderLoad : public EventRoutes {
 protected:
  // Adds the three further projects, with ann as their creator and dev as a member with write
  // access. The blob is stored in each project separately, since a ProjectStore is bound to a
  // single project.
  db::ApiResult<void> prepare(sql::Conn& c, int64_t) override {
    int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
    int64_t dev_id = TROV_TRY(db::user_id_by_name(c, "dev"));
    for (const char* name : {"demo2", "demo3", "demo4"}) {
      int64_t more = TROV_TRY(db::create_project(c, db::testing::person(ann, "ann", Role::Admin, true), name, ""));
      TROV_TRY(db::api(c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')",
                                 {more, dev_id})));
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, more);
      if (auto id = store.put_blob(std::string("alpha\n")); !id)
        return std::unexpected(db::internal(sql::DbError::other(id.error().display())));
      TROV_TRY(db::api(tx.commit()));
    }
    return {};
  }
};

TEST_P(EventStreamsUnderLoad, EveryStreamSeesEveryEventOfItsProjectOnceAndInOrder) {
  const std::vector<std::string> projects = {"demo", "demo2", "demo3", "demo4"};
  std::vector<std::unique_ptr<Follower>> streams;
  // Stream i follows project i % 4, so streams 1 and 5 both follow demo2: the first as admin over
  // HTTP/2, the second as dev over HTTP/1.1. Resuming after 0 includes events written before the
  // stream connected, so it can be compared with the full listing.
  for (int i = 0; i < 8; ++i)
    streams.push_back(follow(projects[i % 4], i < 4 ? admin : dev,
                             {i < 4 ? "--http2-prior-knowledge" : "--http1.1", "-H", "Last-Event-ID: 0"}));
  std::this_thread::sleep_for(300ms);

  std::mutex mu;
  std::vector<int> statuses;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> landers;
  // Clients are spread in the same way, so clients 1 and 5 compete to land in demo2. Each one
  // stops after 40 landings or at the shared deadline, whichever comes first, which bounds the
  // test on a slow machine.
  for (int client = 0; client < 8; ++client)
    landers.emplace_back([&, client] {
      const std::string base = "/api/v1/projects/" + projects[client % 4];
      for (int n = 0; n < 40 && std::chrono::steady_clock::now() < deadline; ++n) {
        // The client number in the path keeps clients of the same project from adding the same
        // file, so a landing has no reason to conflict and must answer 200.
        std::string path = fmt::format("c{}/{}.txt", client, n);
        Uuid id = Uuid::new_v4();
        Answer put = call("PUT", base + "/changesets/" + id.to_string(), submit_body(path, {added(path, blobs[0])}));
        Answer land = call("POST", base + "/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
        // Taken only after both requests are done, so the lock protects the shared vector without
        // making the clients wait for each other's landings.
        std::lock_guard lock(mu);
        statuses.push_back(put.status);
        statuses.push_back(land.status);
        if (land.status != 200) ADD_FAILURE() << land.status << " " << land.body;
      }
    });
  // All landings must be finished before the listing is read, or it could miss events that the
  // streams already carry.
  for (auto& t : landers) t.join();
  for (int s : statuses) EXPECT_LT(s, 500);

  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Answer all = get(fmt::format("/api/v1/projects/{}/events?after=0&limit=5000", projects[i % 4]));
    auto listed = json::from_str<std::vector<records::EventInfo>>(all.body);
    ASSERT_TRUE(listed) << all.body;
    size_t lands = ids_of(*listed, "land").size();
    EXPECT_GT(lands, 4u);
    // Waits for as many landings as the listing holds, then compares the ids of all kinds.
    auto got = streams[i]->wait_for("land", lands);
    EXPECT_EQ(ids_of(got), ids_of(*listed));
    std::vector<int64_t> seqs;
    for (const auto& e : got)
      if (e.kind == "land") seqs.push_back(e.detail.find("seq") ? e.detail.find("seq")->as_i64().value_or(0) : 0);
    // Landings are numbered from 1 in each project on its own, so the streamed numbers must run 1,
    // 2, 3 without a gap or swap even though two clients land at once. A land event without "seq"
    // was recorded as 0 and fails here.
    for (size_t k = 0; k < seqs.size(); ++k) EXPECT_EQ(seqs[k], int64_t(k + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, EventStreamsUnderLoad, ::testing::Values(Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
