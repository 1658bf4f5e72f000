/*
 * Runs the HTTP client against small local servers and checks both what the caller gets back and
 * what went over the wire. Each server answers through a lambda and records the requests it saw,
 * so headers, bodies, counts and order can be compared afterwards. The lambdas capture locals of
 * the test by reference, and several tests change those locals between calls to steer the next
 * replies. The cases go from headers, errors and streaming through object batches in both
 * directions to file upload, export download and the parsing of typed answers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "core/compress.h"
#include "core/frame.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/http_client.h"
#include "lib/local/store.h"
#include "lib/raw_upload.h"
#include "lib/update_hint.h"
#include "lib/work/fetch.h"
#include "tests/http/fetch_all.h"
#include "tests/http/http_server.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

using test::HttpServer;
using test::Reply;
using test::SeenRequest;

// The persona is fixed to "bot" for all clients, with or without a token, so a test can tell when
// the client leaves it out.
std::unique_ptr<client::HttpClient> make_client(const std::string& base, std::optional<std::string> token = {}) {
  auto c = client::HttpClient::make(base, std::move(token), "bot", std::nullopt);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Gives the user error inside `e`, as a reference that is valid only as long as `e` is. For
// another kind of error it records a failure and returns an empty static one, so the caller's next
// checks fail plainly instead of reading through null.
const client::UserError& user(const client::Error& e) {
  const client::UserError* u = e.user_error();
  EXPECT_NE(u, nullptr) << e.display();
  static const client::UserError none;
  return u ? *u : none;
}

TEST(HttpClient, StandardHeadersAndTheTokenOnlyWhenThereIsOne) {
  HttpServer server([](const SeenRequest&) { return Reply{200, "OK", {}, "{}"}; });
  ASSERT_TRUE(make_client(server.base(), "tok-1")->get("/whoami"));
  ASSERT_TRUE(make_client(server.base())->get("/whoami"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/whoami");
  ASSERT_NE(seen[0].header("user-agent"), nullptr);
  EXPECT_EQ(*seen[0].header("user-agent"), "trov/0.2.8");
  std::vector<std::string> ours;
  // Only the program's own headers and the authorization are picked out, so those added by the
  // transport do not disturb the comparison.
  for (const auto& [k, v] : seen[0].headers)
    if (k.starts_with("trov-") || k == "authorization") ours.push_back(k + "=" + v);
  // The vector comparison also fixes the order in which the headers are sent.
  EXPECT_EQ(ours, (std::vector<std::string>{"trov-object-encoding=2", "trov-version=0.2.8",
                                            "authorization=Bearer tok-1", "trov-persona=bot"}));
  EXPECT_EQ(seen[1].header("authorization"), nullptr);
  // The persona was given to this client too, but without a token it is not sent.
  EXPECT_EQ(seen[1].header("trov-persona"), nullptr);
  EXPECT_NE(seen[1].header("trov-version"), nullptr);
}

TEST(HttpClient, RedirectIsAnErrorAndIsNotFollowed) {
  // This second server is the redirect's target. Its empty request list at the end proves that
  // neither the request nor the bearer token reached it.
  HttpServer elsewhere([](const SeenRequest&) { return Reply{200, "OK", {}, "{}"}; });
  HttpServer server([&](const SeenRequest&) {
    return Reply{302, "Found", {{"Location", elsewhere.base() + "/steal"}}, ""};
  });
  auto r = make_client(server.base(), "secret")->get("/whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(user(r.error()).code, "http");
  EXPECT_EQ(user(r.error()).message, "server returned 302 Found");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, ErrorAnswersThroughTheGate) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    std::optional<std::string> hint;
  };
  // The quoted line is cut after 200 characters, not bytes: 199 letters and the two-byte \xC3\xA9
  // are kept, 201 bytes in all, and "tail" is dropped. A cut at 200 bytes would split the last
  // character.
  std::string long_line = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // A body counts as the server's own error only if it is wholly JSON with both `error` and
  // `message`; a missing message or trailing junk turns it into a plain "http" error. That one
  // quotes the first line that is not blank, trimmed, so "\n\n  busy now  \r\nmore\n" gives "busy
  // now", and leaves an HTML page out. The 502 and 503 rows add the note about a restart.
  std::vector<Case> cases = {
      {404, R"({"error":"not_found","message":"no project x"})", "not_found", "no project x", std::nullopt},
      {409, R"({"error":"tip_moved","message":"m","hint":"run `trov sync` \u00e9"})", "tip_moved", "m",
       "run `trov sync` \xC3\xA9"},
      {404, R"({"error":"x"})", "http", R"(server returned 404 Not Found: {"error":"x"})", std::nullopt},
      {400, R"({"error":"a","message":"b"} junk)", "http", R"(server returned 400 Bad Request: {"error":"a","message":"b"} junk)", std::nullopt},
      {502, "<html><body>Bad gateway</body></html>", "http",
       "server returned 502 Bad Gateway (the server may be restarting or overloaded)", std::nullopt},
      {500, "", "http", "server returned 500 Internal Server Error", std::nullopt},
      {503, "\n\n  busy now  \r\nmore\n", "http",
       "server returned 503 Service Unavailable: busy now (the server may be restarting or overloaded)",
       std::nullopt},
      {599, "", "http", "server returned 599 <unknown status code>", std::nullopt},
      {500, long_line, "http", "server returned 500 Internal Server Error: " + std::string(199, 'a') + "\xC3\xA9",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The reply's reason is "X" throughout, so the texts expected above, such as "Not Found", must
    // come from the status number.
    HttpServer server([&](const SeenRequest&) { return Reply{c.status, "X", {}, c.body}; });
    auto r = make_client(server.base())->get("/x");
    ASSERT_FALSE(r) << c.body;
    const auto& u = user(r.error());
    EXPECT_EQ(u.code, c.code) << c.body;
    EXPECT_EQ(u.message, c.message) << c.body;
    EXPECT_EQ(u.hint, c.hint) << c.body;
    if (c.code == "http") {
      ASSERT_TRUE(u.detail);
      // The status is also kept as a number in the detail, where code can read it without parsing
      // the message. The doubled braces are the format string's escapes, so 404 gives
      // {"status":404}.
      EXPECT_EQ(json::to_string(*u.detail), fmt::format(R"({{"status":{}}})", c.status));
    }
  }
}

TEST(HttpClient, TransientErrors) {
  // Builds an error of the shape the client makes for a plain status: code "http" with the number
  // in the detail. No server is needed to test how it is classified.
  auto http_status = [](uint64_t status) {
    client::UserError u;
    u.code = "http";
    json::Value d = json::Value::object();
    d.set("status", json::Value(status));
    u.detail = std::move(d);
    return client::Error(std::move(u));
  };
  EXPECT_TRUE(error::is_transient(http_status(502)));
  EXPECT_TRUE(error::is_transient(http_status(504)));
  EXPECT_FALSE(error::is_transient(http_status(500)));
  EXPECT_TRUE(error::is_transient(client::Error::http("decoding")));
  // The same error counts as transient when bare but not once context is wrapped around it, so
  // code that decides on a retry must ask before adding context.
  EXPECT_FALSE(error::is_transient(client::Error::http("decoding").context("reading x")));
  EXPECT_FALSE(error::is_transient(client::Error::user("busy")));
  EXPECT_TRUE(error::is_transient(client::Error(client::offline_error("s", "r"))));
  EXPECT_EQ(error::code(client::Error::store("x")), "error");
}

TEST(HttpClient, NoServerIsTheOfflineError) {
  // The port comes from a server that is destroyed before the request is made, so nothing is
  // listening there and the connection is refused.
  uint16_t port;
  { HttpServer gone([](const SeenRequest&) { return Reply{}; }); port = gone.port(); }
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto r = make_client(base)->get("/whoami");
  ASSERT_FALSE(r);
  const auto& u = user(r.error());
  EXPECT_EQ(u.code, "offline");
  // Only the start of the message is compared, since the reason after it comes from the system or
  // the transport.
  EXPECT_TRUE(u.message.starts_with("cannot reach " + base + ": ")) << u.message;
  EXPECT_EQ(u.hint, "check the server is running; local work is kept and syncs later");
  EXPECT_TRUE(error::is_offline(r.error()));
}

TEST(HttpClient, RequestTimeOutIsOffline) {
  // The last field holds the answer back for longer than the 200 ms the request below allows.
  HttpServer server([](const SeenRequest&) { return Reply{200, "OK", {}, "{}", 1500}; });
  auto c = make_client(server.base());
  transport::Request req = c->request("GET", "/slow");
  req.timeout = std::chrono::milliseconds(200);
  auto r = c->send_checked(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(user(r.error()).code, "offline");
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(user(r.error()).message.find("imed out"), std::string::npos) << user(r.error()).message;
}

TEST(HttpClient, BodiesAreStreamedBothWays) {
  // The three extra bytes keep the size from being a multiple of a usual buffer size, so the last
  // piece is a short one.
  constexpr size_t kSize = 5 * 1024 * 1024 + 3;
  std::string big(kSize, '\0');
  // The pattern repeats every 23 bytes. No power of two is a multiple of 23, so a buffer of such a
  // size that is lost or sent twice would shift the pattern and show in the comparison.
  for (size_t i = 0; i < kSize; ++i) big[i] = static_cast<char>('a' + i % 23);
  HttpServer server([&](const SeenRequest& r) { return Reply{200, "OK", {}, r.method == "PUT" ? "" : big}; });
  auto c = make_client(server.base());

  transport::Request up = c->request("PUT", "/upload");
  size_t offset = 0;
  size_t max_piece = 0;
  up.body_size = kSize;
  // Copies the next piece into the transport's buffer and returns its length. It takes the smaller
  // of the room and what is left, so once all is sent it copies nothing and returns 0.
  up.body_reader = [&](char* buf, size_t room) -> int64_t {
    size_t n = std::min(room, kSize - offset);
    max_piece = std::max(max_piece, n);
    std::memcpy(buf, big.data() + offset, n);
    offset += n;
    return static_cast<int64_t>(n);
  };
  ASSERT_TRUE(c->send_checked(up));
  EXPECT_EQ(server.requests().back().body, big);
  // No single read covered the whole body, so it was asked for in several pieces.
  EXPECT_LT(max_piece, kSize);

  transport::Request down = c->request("GET", "/download");
  std::string got;
  size_t pieces = 0;
  // Returning true lets the transfer go on.
  down.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    ++pieces;
    return true;
  };
  auto r = c->send_checked(down);
  ASSERT_TRUE(r);
  // The chunks went to the callback, so the response must not hold a second copy of the body.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);
}

TEST(HttpClient, FirstUsableUpdateHintIsKept) {
  // One hint is served per request. The first has a control character and is passed over, the
  // second is kept, and the third comes too late to replace it.
  std::vector<std::string> hints = {"bad\x01hint", "trov 0.3.0 is out", "later"};
  size_t n = 0;
  HttpServer server([&](const SeenRequest&) { return Reply{200, "OK", {{"trov-update-hint", hints[n++]}}, "{}"}; });
  auto c = make_client(server.base());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->get("/x"));
  EXPECT_EQ(client::take_update_hint(), "trov 0.3.0 is out");
  // Taking the hint also clears it. It is held outside the client, as the call takes no argument,
  // so a hint left behind would reach a later test.
  EXPECT_EQ(client::take_update_hint(), std::nullopt);
}

TEST(HttpClient, TotalCountHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<uint64_t> total;
  };
  // A leading plus is allowed, but a minus, a space between digits, or a bare plus is not.
  // 18446744073709551616 is one past the largest uint64_t and gives no total instead of a wrapped
  // one.
  for (const auto& c : std::vector<Case>{{"42", 42}, {"+7", 7}, {"1 2", {}}, {"-1", {}}, {"+", {}}, {"", {}},
                                         {"18446744073709551616", {}}, {std::nullopt, {}}}) {
    // A missing header is passed as a null pointer, which is a different input from an empty
    // value.
    EXPECT_EQ(client::total_count(c.header ? &*c.header : nullptr), c.total) << c.header.value_or("(none)");
  }
}

// ---------------------------------------------------------------- object transfer

Hash blob_id(std::string_view data) { return object::hash_object(ObjectKind::Blob, data); }

TEST(HttpClientObjects, FetchInBatchesChecksEveryFrame) {
  std::vector<Hash> ids;
  std::map<Hash, std::string> blobs;
  // With 2000 ids to a request, 4001 of them make two full batches and a third with a single id.
  for (int i = 0; i < 4001; ++i) {
    std::string data = fmt::format("blob {}", i);
    Hash id = blob_id(data);
    ids.push_back(id);
    // The even numbers from 0 to 4000 make 2001 blobs. Those the server lacks are simply absent
    // from the result; the fetch still succeeds.
    if (i % 2 == 0) blobs[id] = data;  // the server has every other one
  }
  std::vector<size_t> asked;
  bool corrupt = false;
  HttpServer server([&](const SeenRequest& r) {
    auto list = json::from_str<client::HashList>(r.body);
    asked.push_back(list ? list->hashes.size() : 0);
    Bytes frames;
    // A corrupt frame carries the id of the good data with one byte added to its content, so only
    // hashing the content again can find it out.
    for (const Hash& id : list->hashes)
      if (auto it = blobs.find(id); it != blobs.end())
        object::write_frame(frames, ObjectKind::Blob, id, corrupt ? it->second + "!" : it->second);
    // The request is already counted in `asked`, so the first and third replies are compressed and
    // the second is plain. The client must go by the header of each reply, not by what it offered.
    bool zstd = r.header("x-trov-accept-encoding") && asked.size() % 2 == 1;
    if (zstd) return Reply{200, "OK", {{"x-trov-encoding", "zstd"}}, *codec::compress_zstd(frames)};
    return Reply{200, "OK", {{"x-trov-encoding", "ZSTD"}}, frames};  // capitals: not compressed
  });
  auto c = make_client(server.base());
  auto got = test::fetch_all(*c, "p", ids);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(asked, (std::vector<size_t>{2000, 2000, 1}));
  EXPECT_EQ(got->size(), blobs.size());
  for (const auto& o : *got) EXPECT_EQ(blob_id(o.bytes), o.id);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/projects/p/objects/fetch");

  corrupt = true;
  // The id at 0 is one the server has, so a frame does come back and is checked.
  auto bad = test::fetch_all(*c, "p", {ids[0]});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client::Error::Kind::Core);
  EXPECT_NE(bad.error().display().find("does not match its hash"), std::string::npos) << bad.error().display();

  asked.clear();
  // An empty list succeeds without a request.
  ASSERT_TRUE(test::fetch_all(*c, "p", {}));
  EXPECT_TRUE(asked.empty());
}

// Each reply is handed on before the next request is made, so a fetch into
// the local store holds one batch at a time; a bad object in a later batch
// fails the fetch, keeps out its whole batch and leaves the earlier batches
// stored whole, so the next fetch asks only for the rest.
TEST(HttpClientObjects, FetchHandsOnEachBatchAsItArrives) {
  std::vector<Hash> ids;
  std::map<Hash, std::string> blobs;
  for (int i = 0; i < 4001; ++i) {
    std::string data = fmt::format("stored blob {}", i);
    ids.push_back(blob_id(data));
    blobs[ids.back()] = data;
  }
  std::vector<size_t> asked;
  size_t bad_request = 0;  // 1-based; 0: none
  HttpServer server([&](const SeenRequest& r) {
    auto list = json::from_str<client::HashList>(r.body);
    asked.push_back(list->hashes.size());
    Bytes frames;
    for (size_t i = 0; i < list->hashes.size(); ++i) {
      const std::string& data = blobs.at(list->hashes[i]);
      // Only the last object of the chosen request is spoiled, so the 1999 good ones before it
      // show whether the batch is kept out as a whole.
      bool tamper = asked.size() == bad_request && i == list->hashes.size() - 1;
      object::write_frame(frames, ObjectKind::Blob, list->hashes[i], tamper ? data + "!" : data);
    }
    return Reply{200, "OK", {{"x-trov-encoding", "zstd"}}, *codec::compress_zstd(frames)};
  });
  auto c = make_client(server.base());

  std::vector<std::pair<size_t, size_t>> taken;  // (requests made so far, objects) per batch
  auto streamed = c->fetch_objects("p", ids, [&](std::vector<client::WireObject>&& batch) -> client::Result<void> {
    // The request count is noted when the batch arrives. The pair {1, 2000} shows that the first
    // batch was handed on before a second request was made.
    taken.emplace_back(asked.size(), batch.size());
    return {};
  });
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(taken, (std::vector<std::pair<size_t, size_t>>{{1, 2000}, {2, 2000}, {3, 1}}));

  test::TempDir dir;
  auto store = local::open_store(dir.path() / "store");
  ASSERT_TRUE(store) << store.error().display();
  // The requests of the streaming part must be forgotten first, because `bad_request` is compared
  // with the length of this list.
  asked.clear();
  bad_request = 2;
  auto bad = fetch::fetch_missing(*c, *store, "p", ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client::Error::Kind::Core);
  EXPECT_NE(bad.error().display().find("does not match its hash"), std::string::npos) << bad.error().display();
  EXPECT_EQ(asked, (std::vector<size_t>{2000, 2000}));  // nothing asked after the bad batch
  // These are the first and last objects of the good batch.
  for (size_t i : {size_t{0}, size_t{1999}}) {
    auto raw = store->get_raw(ids[i]);
    ASSERT_TRUE(raw && *raw) << i;
    EXPECT_EQ(**raw, blobs.at(ids[i]));
  }
  // 2000 and 3998 are sound objects from the spoiled batch, whose bad one is 3999; 4000 belongs to
  // the batch that was not requested.
  for (size_t i : {size_t{2000}, size_t{3998}, size_t{4000}}) EXPECT_FALSE(*local::has_object(*store, ids[i])) << i;

  asked.clear();
  bad_request = 0;
  auto again = fetch::fetch_missing(*c, *store, "p", ids);
  ASSERT_TRUE(again) << again.error().display();
  // The first 2000 ids are in the store already, so 2001 are left, asked for as 2000 and 1.
  EXPECT_EQ(asked, (std::vector<size_t>{2000, 1}));
  for (const Hash& id : ids) ASSERT_TRUE(*local::has_object(*store, id));
}

TEST(HttpClientObjects, UploadsOnlyWhatIsMissingInBatches) {
  std::vector<std::string> uploads;
  std::set<Hash> have;
  // The server plays both steps of an upload: it first names the hashes it lacks, then takes the
  // frames. Each upload is unpacked and kept so that its frames can be counted.
  HttpServer server([&](const SeenRequest& r) {
    if (r.target.ends_with("/objects/missing")) {
      auto list = json::from_str<client::HashList>(r.body);
      client::HashList out;
      for (const Hash& h : list->hashes)
        if (!have.contains(h)) out.hashes.push_back(h);
      return Reply{200, "OK", {}, json::to_json(out)};
    }
    EXPECT_EQ(*r.header("x-trov-encoding"), "zstd");
    auto frames = codec::zstd_decompress(r.body);
    uploads.push_back(frames ? *frames : std::string());
    return Reply{200, "OK", {}, R"({"stored":1})"};
  });
  auto c = make_client(server.base());
  std::vector<client::WireObject> objects;
  std::string mib(1 << 20, 'x');
  for (int i = 0; i < 40; ++i) {
    // The number at the end makes each blob differ, and so gives each its own hash; it also takes
    // each just over 1 MiB.
    std::string data = mib + std::to_string(i);
    objects.push_back({ObjectKind::Blob, blob_id(data), data});
  }
  // With one of the 40 objects on the server already, 39 are left to send.
  have.insert(objects[0].id);
  auto sent = client::upload_missing_objects(*c, "p", objects);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, 39u);
  ASSERT_EQ(uploads.size(), 2u);  // past 32 MiB, then the rest
  auto first = object::read_frames(uploads[0]);
  ASSERT_TRUE(first);
  // After 31 objects the batch is still under 32 MiB, and the 32nd takes it past that, which
  // closes it. The other seven go in the second upload.
  EXPECT_EQ(first->size(), 32u);

  // Now the server has them all, so the client asks what is missing and stops there, without
  // sending an empty upload.
  for (const auto& o : objects) have.insert(o.id);
  uploads.clear();
  auto none = client::upload_missing_objects(*c, "p", objects);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(uploads.empty());
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

TEST(RawUpload, FileIsStreamedWithItsLengthAndProgress) {
  HttpServer server([](const SeenRequest& r) {
    // The body itself chooses the answer, so the file holding "refuse" further down gets the error
    // reply.
    if (r.body == "refuse") return Reply{413, "X", {}, R"({"error":"too_large","message":"too big"})"};
    return Reply{200, "OK", {}, fmt::format(R"({{"got":{}}})", r.body.size())};
  });
  auto c = make_client(server.base());
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("trov-upload-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string data(3 << 20, 'z');
  { std::ofstream(dir / "export.zst", std::ios::binary) << data; }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto r = client::upload_file<json::Value>(*c, "/projects/p/import", dir / "export.zst",
                                            [&](uint64_t s, uint64_t t) { calls.emplace_back(s, t); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json::to_string(*r), R"({"got":3145728})");
  auto seen = server.requests().back();
  EXPECT_EQ(*seen.header("content-type"), "application/zstd");
  EXPECT_EQ(*seen.header("content-length"), "3145728");
  ASSERT_FALSE(calls.empty());
  // Progress starts with a call at 0 that already carries the full size, 3 << 20 = 3145728, taken
  // from the file.
  EXPECT_EQ(calls.front(), (std::pair<uint64_t, uint64_t>{0, 3145728}));

  { std::ofstream(dir / "empty.zst"); }
  calls.clear();
  ASSERT_TRUE(client::upload_file<json::Value>(*c, "/x", dir / "empty.zst", [&](uint64_t s, uint64_t t) {
    calls.emplace_back(s, t);
  }));
  // An empty file still reports once, as 0 of 0, and is sent with a length of 0.
  EXPECT_EQ(calls.front(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(*server.requests().back().header("content-length"), "0");

  { std::ofstream(dir / "refuse.zst") << "refuse"; }
  // The progress callback may be left empty.
  auto refused = client::upload_file<json::Value>(*c, "/x", dir / "refuse.zst", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_error()->code, "too_large");

  size_t before = server.requests().size();
  auto missing = client::upload_file<json::Value>(*c, "/x", dir / "nope.zst", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), client::Error::Kind::Io);
  // The request count has not changed, so the file is opened before anything is sent and a missing
  // one costs no request.
  EXPECT_EQ(server.requests().size(), before);

  // Bytes from memory are sent under the general binary type, whereas the export file went as
  // zstd.
  auto bytes = client::put_bytes<json::Value>(*c, "/bundle?at=0", "abc");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*server.requests().back().header("content-type"), "application/octet-stream");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

TEST(Download, StreamsTheExportWithItsTotal) {
  std::string body(2 << 20, 'e');
  HttpServer server([&](const SeenRequest& r) {
    return r.target.ends_with("/empty/export") ? Reply{200, "OK", {}, ""} : Reply{200, "OK", {}, body};
  });
  auto c = make_client(server.base());
  std::string got;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> calls;
  auto n = client::download(*c, "p", [&](std::string_view s) { got.append(s); return true; },
                            [&](uint64_t d, std::optional<uint64_t> t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, body.size());
  EXPECT_EQ(got, body);
  ASSERT_FALSE(calls.empty());
  // The last progress call has the full size both as done and as total.
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, std::optional<uint64_t>>{body.size(), body.size()}));
  EXPECT_EQ(server.requests().back().target, "/api/v1/projects/p/export");

  calls.clear();
  auto zero = client::download(*c, "empty", [&](std::string_view) { return true; },
                               [&](uint64_t d, std::optional<uint64_t> t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  // An empty export makes no progress call at all, unlike the upload of an empty file, which makes
  // one.
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

TEST(HttpClientAnswers, TipLogAndBlameReadTheWireRecords) {
  // A tree is written as 64 hex digits, so this stands for a well-formed hash.
  std::string tree(64, 'a');
  // The end or middle of the path picks the answer, and whatever is neither tip nor log gets the
  // blame lines. The log is searched for inside the target because a query follows it. Braces are
  // doubled only in the texts that go through the formatter.
  HttpServer server([&](const SeenRequest& r) {
    if (r.target.ends_with("/tip"))
      return Reply{200, "OK", {}, fmt::format(R"({{"seq":7,"tree":"{}","created_at":"t"}})", tree)};
    if (r.target.find("/log") != std::string::npos)
      return Reply{200, "OK", {{"x-total-count", "+9"}},
                   fmt::format(R"([{{"seq":7,"tree":"{}","created_at":"t","user":"ada","persona":null,"changesets":[],)"
                               R"("files_changed":2,"git":null,"abandoned_by":null,"reset_to":null,"unlanded_by":null,)"
                               R"("unlands":[]}}])",
                               tree)};
    return Reply{200, "OK", {},
                 R"([{"line":1,"seq":7,"user":"ada","changeset":null,"changeset_id":null,"text":"x"}])"};
  });
  auto c = make_client(server.base());
  auto tip = c->tip("p");
  ASSERT_TRUE(tip) << tip.error().display();
  EXPECT_EQ(tip->seq, 7u);
  auto log = c->log("/projects/p/log?limit=1");
  ASSERT_TRUE(log) << log.error().display();
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].user, "ada");
  EXPECT_EQ(log->entries[0].files_changed, 2u);
  // The total comes from the header "+9", not from the list, which has one entry because a log is
  // read page by page.
  EXPECT_EQ(log->total, 9u);
  auto blame = c->blame("/projects/p/blame?path=x");
  ASSERT_TRUE(blame) << blame.error().display();
  EXPECT_EQ(blame->at(0).text, "x");
}

}  // namespace
}  // namespace trov
