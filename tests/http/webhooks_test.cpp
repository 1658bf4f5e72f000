// Webhook delivery and the outbound URL policy, against a receiver of our own
// listening on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "server/http/egress.h"
#include "server/http/net/listener.h"
#include "server/db_init.h"
#include "server/db_webhooks.h"
#include "server/http/webhooks.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string path;
  http::Headers headers;
  std::string body;
};

// Handles requests on the listener's side while the test thread reads the results, so got and
// fail_on are used under the mutex.
class Receiver : public http::Handler {
 public:
  std::optional<uint64_t> body_limit(std::string_view) const override { return 1 << 20; }
  http::Response handle(http::Request& r) override {
    // Sleeps before taking the lock, so that a slow request does not hold up the others.
    if (r.path == "/slow") std::this_thread::sleep_for(800ms);
    if (r.path.starts_with("/hop")) {  // /hopN redirects to /hop(N-1); /hop0 is the hook
      int n = std::stoi(r.path.substr(4));
      if (n > 0) {
        http::Response resp{302, {}, {}, nullptr};
        resp.headers.set("location", "/hop" + std::to_string(n - 1));
        return resp;
      }
    }
    std::lock_guard lock(mu);
    got.push_back({r.path, r.headers, r.body});
    uint16_t status = 200;
    // The request just added counts, so with fail_on {3} the third one fails. It is then taken out
    // again along with its entry: the retry is number 3 once more, finds no entry and is kept.
    if (!fail_on.empty() && fail_on.front() == got.size()) {
      fail_on.erase(fail_on.begin());
      status = 500;
      got.pop_back();
    }
    return http::text_response(status, "");
  }
  // Empties the list, which also restarts the count that fail_on goes by.
  std::vector<Received> take() {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<Received> got;
  std::vector<size_t> fail_on;  // answer 500 to the n-th request (1-based, counting kept ones)
};

class FakeStore : public api::WebhookStore {
 public:
  std::expected<std::vector<api::WebhookDelivery>, api::ApiError> live_webhooks() override {
    std::lock_guard lock(mu);
    return hooks;
  }
  std::expected<std::vector<api::EventInfo>, api::ApiError> events_after(int64_t project, int64_t after,
                                                                         int64_t max) override {
    std::lock_guard lock(mu);
    std::vector<api::EventInfo> out;
    // Only events past the cursor, oldest first and at most max; add_events() appends with rising
    // ids, so the list needs no sorting.
    for (const auto& e : events)
      if (e.second == project && e.first.id > after && static_cast<int64_t>(out.size()) < max) out.push_back(e.first);
    return out;
  }
  std::expected<void, api::ApiError> set_last_error(int64_t id, const std::string& error) override {
    std::lock_guard lock(mu);
    // Counts calls, including those of record_progress() that change nothing, so a test can show
    // that an idle pass writes nothing at all.
    writes += 1;
    hook(id).last_error = error;
    return {};
  }
  std::expected<void, api::ApiError> record_progress(int64_t id, int64_t cursor, const std::optional<std::string>& error,
                                                     int64_t read_cursor) override {
    std::lock_guard lock(mu);
    writes += 1;
    auto& h = hook(id);
    // Progress is kept only if the cursor is still the one the delivery started from. A late
    // writer is ignored without an error, so it cannot move the cursor back.
    if (h.last_event_id != read_cursor) return {};
    h.last_event_id = cursor;
    h.last_error = error;
    return {};
  }
  // Takes no lock, because its callers in this class already hold the mutex and it is not
  // recursive. Tests call it between passes.
  api::WebhookDelivery& hook(int64_t id) {
    for (auto& h : hooks)
      if (h.id == id) return h;
    throw std::runtime_error("no hook");
  }
  // Ids run on across projects, as in one shared table. It takes no lock either, so call it while
  // no delivery is running.
  void add_events(int64_t project, int n, const std::string& kind = "ref.set", json::Value detail = json::Value::object()) {
    for (int i = 0; i < n; ++i) events.push_back({{next_id++, kind, "ann", "", detail, "2026-01-01T00:00:00Z"}, project});
  }
  std::mutex mu;
  std::vector<api::WebhookDelivery> hooks;
  std::vector<std::pair<api::EventInfo, int64_t>> events;
  int64_t next_id = 1;
  int writes = 0;
};

class Webhooks : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ListenOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free one; url() asks the listener which.
    o.port = 0;
    o.stop_on_signals = false;
    // Bound before the thread starts, so the port is known and connections are accepted from the
    // first test line on.
    listener = std::move(*http::Listener::bind(receiver, o));
    thread = std::thread([this] { listener->run(); });
  }
  void TearDown() override {
    // The stop has to be asked for before the join, since run() would otherwise not return and the
    // join would wait forever.
    listener->request_stop();
    thread.join();
    // The setting is reached by reference and outlives the test, so it is put back for the tests
    // that follow.
    egress::organisations_enabled() = false;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(listener->port()) + path; }
  api::WebhookDelivery hook(int64_t id, std::string u, std::vector<std::string> events = {}) {
    api::WebhookDelivery h;
    h.id = id;
    h.project_id = 1;
    h.url = std::move(u);
    h.secret = "shh";
    h.events = std::move(events);
    return h;
  }

  Receiver receiver;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
  FakeStore store;
};

TEST_F(Webhooks, EventsGoOutSignedInOrderAHundredAPass) {
  store.hooks.push_back(hook(1, url("/hook")));
  store.add_events(1, 150, "ref.set", json::Value(json::Object{{"z", 1}, {"a", json::Value("x")}}));
  store.add_events(2, 3);  // another project's
  api::WebhookDeliverer d(store, 2, 10s);
  d.pass();
  d.wait_idle();
  auto first = receiver.take();
  // A pass sends at most 100 events per webhook; the other 50 wait for the next one.
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(store.hook(1).last_event_id, 100);
  // The keys of the detail come out sorted, a before z, although they were added the other way
  // round. Project 2's events are absent.
  EXPECT_EQ(first[0].body,
            R"({"id":1,"kind":"ref.set","user":"ann","persona":"","detail":{"a":"x","z":1},"created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(*first[0].headers.get("x-trov-event"), "ref.set");
  EXPECT_EQ(*first[0].headers.get("x-trov-delivery"), "1");
  EXPECT_EQ(*first[0].headers.get("content-type"), "application/json");
  // The signature is taken over the body exactly as sent, so a receiver must check it before
  // parsing.
  EXPECT_EQ(*first[0].headers.get("x-trov-signature"), "sha256=" + api::webhook_signature("shh", first[0].body));
  EXPECT_EQ(*first[99].headers.get("x-trov-delivery"), "100");
  d.pass();
  d.wait_idle();
  EXPECT_EQ(receiver.take().size(), 50u);
  EXPECT_EQ(store.hook(1).last_event_id, 150);
  int writes = store.writes;
  d.pass();
  d.wait_idle();
  EXPECT_EQ(store.writes, writes);  // nothing new: nothing written
  // A well-known HMAC-SHA256 example. The check above uses the same function on both sides and
  // would not notice a wrong algorithm.
  EXPECT_EQ(api::webhook_signature("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST_F(Webhooks, AFailedDeliveryKeepsItsEventForTheNextPassAndRecoveryClearsTheError) {
  store.hooks.push_back(hook(1, url("/hook")));
  store.add_events(1, 5);
  // The third request gets a 500, once.
  receiver.fail_on = {3};
  api::WebhookDeliverer d(store, 1, 10s);
  d.pass();
  d.wait_idle();
  EXPECT_EQ(receiver.take().size(), 2u);
  // The cursor stops at the last event delivered, 2. Event 3 failed, and 4 and 5 were not tried,
  // which keeps the order.
  EXPECT_EQ(store.hook(1).last_event_id, 2);
  EXPECT_EQ(store.hook(1).last_error, url("/hook") + " returned 500 Internal Server Error");
  d.pass();
  d.wait_idle();
  auto rest = receiver.take();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(*rest[0].headers.get("x-trov-delivery"), "3");
  EXPECT_EQ(store.hook(1).last_event_id, 5);
  // A pass that succeeds removes the error left by the one before.
  EXPECT_EQ(store.hook(1).last_error, std::nullopt);
}

TEST_F(Webhooks, FiltersSkipEventsButMoveTheCursor) {
  // The filter asks for a kind and a name together. Of the four events one has another name, one
  // has no detail and one has another kind.
  store.hooks.push_back(hook(1, url("/hook"), {"ref.set:stable"}));
  store.add_events(1, 1, "ref.set", json::Value(json::Object{{"name", json::Value("stable")}}));
  store.add_events(1, 1, "ref.set", json::Value(json::Object{{"name", json::Value("main")}}));
  store.add_events(1, 1, "ref.set", json::Value());
  store.add_events(1, 1, "land", json::Value(json::Object{{"name", json::Value("stable")}}));
  api::WebhookDeliverer d(store, 1, 10s);
  d.pass();
  d.wait_idle();
  auto got = receiver.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].headers.get("x-trov-delivery"), "1");
  // Events that do not match are passed over for good, so they are not read again on each pass.
  EXPECT_EQ(store.hook(1).last_event_id, 4);
}

TEST_F(Webhooks, RefusedUrlsRecordTheReasonOnlyWhenEventsWait) {
  store.hooks.push_back(hook(1, "ftp://example.com/x"));
  api::WebhookDeliverer d(store, 1, 10s);
  d.pass();
  d.wait_idle();
  // Without events the URL is not even judged, so a bad address costs no write per pass.
  EXPECT_EQ(store.writes, 0);
  store.add_events(1, 2);
  d.pass();
  d.wait_idle();
  EXPECT_EQ(store.hook(1).last_error, "ftp://example.com/x: webhook URLs must be http(s)");
  // The events stay queued, and would go out once the URL is corrected.
  EXPECT_EQ(store.hook(1).last_event_id, 0);
}

TEST_F(Webhooks, OneSlowEndpointDoesNotHoldUpTheOthers) {
  // Both webhooks belong to project 1 and get the same two events. The slow one needs 2 * 800 ms =
  // 1.6 s, so the other finishing within 1 s shows that it did not wait.
  store.hooks.push_back(hook(1, url("/slow")));
  store.hooks.push_back(hook(2, url("/hook")));
  store.add_events(1, 2);
  api::WebhookDeliverer d(store, 4, 10s);
  auto start = std::chrono::steady_clock::now();
  d.pass();
  for (int i = 0; i < 100 && store.hook(2).last_event_id != 2; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(store.mu);
  }
  EXPECT_EQ(store.hook(2).last_event_id, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  d.pass();  // the slow one is still busy: not started twice
  d.wait_idle();
  // Had the second pass started the busy webhook again, its events could have gone out twice.
  EXPECT_EQ(store.hook(1).last_event_id, 2);
}

TEST_F(Webhooks, RedirectsAreFollowedTwiceAndEachTargetIsChecked) {
  auto client = std::move(*egress::Client::build(10s));
  // /hop2 leads to /hop1 and then /hop0, two redirects, which is the most allowed; /hop3 needs one
  // more.
  auto two = client->post(url("/hop2"), {}, "{}");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->status, 200);
  auto three = client->post(url("/hop3"), {}, "{}");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "too many redirects");
}

TEST_F(Webhooks, StrictModeChecksTheAddressActuallyConnected) {
  egress::organisations_enabled() = true;
  auto client = std::move(*egress::Client::build(10s));
  // A host name passes the URL check; the connection to its private address does not.
  std::string port = std::to_string(listener->port());
  // localhost is a name, not an address, so the URL check lets it through. Only the lookup shows
  // that it is private.
  auto named = client->post("https://localhost:" + port + "/hook", {}, "{}");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "localhost has no public address");
  // A redirect to a private literal is refused before it is followed (strict wants https too).
  EXPECT_EQ(egress::redirect_check(true, {"https://a.example/"}, "https://10.0.0.1/"),
            "https://10.0.0.1/ is not a public address");
  // The scheme is judged for a redirect as well: the same host over plain http is refused.
  EXPECT_EQ(egress::redirect_check(true, {"https://a.example/"}, "http://a.example/"), "webhook URLs must be https");
  // Refused before anything was sent, so the receiver saw no request.
  EXPECT_TRUE(receiver.take().empty());
}

TEST_F(Webhooks, DatabaseRowsDriveDeliveryOnSqlite) {
  test::TempDir dir;
  auto db = server::open_database(dir.path(), std::nullopt);
  ASSERT_TRUE(db) << db.error();
  // The second event has a user that does not exist and a detail that is not JSON; the third
  // belongs to another project.
  auto setup = sql::run_blocking(*db, sql::StopContext::none(), false, [&](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(c.execute_batch(
        "INSERT INTO users (id, name, is_admin, created_at) VALUES (1, 'ann', 1, '2026-01-01T00:00:00Z');"
        "INSERT INTO events (project_id, user_id, persona_id, kind, detail, created_at) VALUES "
        "(1, 1, 0, 'ref.set', '{\"name\":\"main\",\"at\":3}', '2026-01-01T00:00:01Z'),"
        "(1, 99, 0, 'land', 'not json', '2026-01-01T00:00:02Z'),"
        "(2, 1, 0, 'land', '{}', '2026-01-01T00:00:03Z');"));
    // Both webhooks point at the same receiver and differ only in the filter: one is not a list,
    // the other is an empty list.
    TROV_TRY(c.execute("INSERT INTO webhooks (project_id, url, secret, events, created_by, created_at) "
                       "VALUES (1, ?1, 'k', 'not a list', 1, '2026-01-01T00:00:00Z'), "
                       "(1, ?1, 'k', '[]', 1, '2026-01-01T00:00:00Z')",
                       {url("/hook")}));
    return {};
  });
  ASSERT_TRUE(setup) << setup.error().display();
  server::DbWebhookStore rows(*db);
  api::WebhookDeliverer d(rows, 2, 10s);
  d.pass();
  d.wait_idle();
  auto got = receiver.take();
  // The webhook whose filter does not read gets nothing; the one with the
  // empty filter gets both events of its project and not the other's.
  ASSERT_EQ(got.size(), 2u);
  // The detail is parsed and written again, so its keys are sorted here too, unlike in the stored
  // text.
  EXPECT_EQ(got[0].body,
            R"({"id":1,"kind":"ref.set","user":"ann","persona":"","detail":{"at":3,"name":"main"},"created_at":"2026-01-01T00:00:01Z"})");
  // An unknown user becomes an empty name and an unreadable detail becomes null; the event is
  // still delivered.
  EXPECT_EQ(got[1].body, R"({"id":2,"kind":"land","user":"","persona":"","detail":null,"created_at":"2026-01-01T00:00:02Z"})");
  auto live = rows.live_webhooks();
  ASSERT_TRUE(live);
  // The webhook with the unreadable filter is left out of the live ones.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].id, 2);
  EXPECT_EQ((*live)[0].last_event_id, 2);
  EXPECT_EQ((*live)[0].last_error, std::nullopt);
  // Read straight from the table, since live_webhooks() does not return this one. Its cursor has
  // not moved and the reason is stored where its owner can find it.
  auto skipped = sql::run_blocking(*db, sql::StopContext::none(), true, [](sql::Conn& c) {
    return sql::query_row(c, "SELECT last_event_id, COALESCE(last_error, '') FROM webhooks WHERE id = 1", {},
                          [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, std::string>> {
                            return std::pair{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1))};
                          });
  });
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->first, 0);
  EXPECT_THAT(skipped->second, ::testing::HasSubstr("its event filter does not read"));
}

TEST(Egress, UrlChecks) {
  struct Case {
    const char* url;
    bool strict;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"ftp://example.com/", false, "webhook URLs must be http(s)"},
      {"HTTPS://example.com/", true, nullptr},
      {"http://10.0.0.1/", false, nullptr},
      {"http://10.0.0.1/", true, "webhook URLs must be https"},
      {"https://10.0.0.1/", true, "https://10.0.0.1/ is not a public address"},
      {"https://[::1]/", true, "https://[::1]/ is not a public address"},
      {"https://[2606:4700::1]/", true, nullptr},
      {"https://localhost/", true, nullptr},
      {"https://0x7f.1/", true, "https://0x7f.1/ is not a public address"},
      {"https://8.8.8.8:1/x?y", true, nullptr},
  };
  for (const auto& c : cases) {
    auto r = egress::check_url(c.url, c.strict);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
      // A result that passed has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().status, 400);
  }
  auto bad = egress::check_url("not a url", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("not a url is not a URL: ")) << bad.error().message;
  EXPECT_EQ(egress::check_url("https://10.0.0.1/", true).error().hint,
            "webhooks go to servers on the internet; this one is private, local or reserved");
}

TEST(Egress, PublicAddresses) {
  std::pair<const char*, bool> cases[] = {
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.63.255.255", true},   {"100.128.0.0", true},
      {"172.15.255.255", true},   {"172.32.0.0", true},       {"172.16.0.0", false},      {"224.0.0.1", false},
      {"8.8.8.8", true},          {"2001:db8::1", false},     {"2001:1ff::1", false},     {"2001:200::1", true},
      {"3fff:fff::1", false},     {"3fff:1000::1", true},     {"::ffff:192.168.1.1", false}, {"64:ff9b::a00:1", false},
      {"::ffff:1.2.3.4", true},   {"2002:c0a8:101::1", false}, {"::1", false},            {"fe80::1", false},
      {"fc00::1", false},         {"::", false},              {"localhost", false},
  };
  for (auto [a, want] : cases) EXPECT_EQ(egress::is_public_ip(a), want) << a;
}

TEST(Egress, PlainHttpOnlyForListedHosts) {
  // An empty list allows no host.
  EXPECT_FALSE(egress::allows_plain_http({}, "http://a.example/x.png"));
  // User name and port are left out when the host is compared with the list.
  EXPECT_TRUE(egress::allows_plain_http({"a.example"}, "http://u@a.example:80/x.png"));
  // The scheme has to be in lower case here, although check_url() accepts HTTPS in capitals.
  EXPECT_FALSE(egress::allows_plain_http({"a.example"}, "HTTP://a.example/x.png"));
  // False because the question is only about plain http; it does not mean that https is refused.
  EXPECT_FALSE(egress::allows_plain_http({"a.example"}, "https://a.example/x.png"));
}

}  // namespace
}  // namespace trov
