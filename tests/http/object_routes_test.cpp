// Moving objects between a client and the real `trov serve` on loopback, on
// both back ends: which objects the server lacks, uploads, fetches with and
// without zstd, and the encoding map.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/import_bodies.h"
#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/frame.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "core/json_record.h"
#include "lib/http_client.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/http/fetch_all.h"
#include "tests/http/served_db.h"

namespace trov::test {
namespace {

using sql::testing::Backend;
using sql::testing::PgDatabase;

struct ObjectAnswer {
  int status = 0;
  std::string body;
  // Stays empty when the reply lacks the header, which is how the tests tell a plain reply from a
  // compressed one.
  std::optional<std::string> encoding;  // x-trov-encoding
};

// Serves both as the request body and as the expected answer: objects/missing replies in the same
// JSON shape, so the tests compare its reply byte for byte with what this builds.
std::string hashes_body(const std::vector<Hash>& ids) {
  api::HashList l;
  l.hashes = ids;
  return json::to_json(l);
}

// The frames follow each other in the order given, with nothing between them added here. Each id
// is written as the object carries it and is not recomputed from the bytes.
Bytes frames_of(const std::vector<client::WireObject>& objects) {
  Bytes out;
  for (const auto& o : objects) object::write_frame(out, o.kind, o.id, o.bytes);
  return out;
}

client::WireObject blob(const std::string& text) { return {ObjectKind::Blob, hash::blob_id(text), text}; }

// `trov serve init` (admin ann), ann's project demo holding a blob, a
// genesis change and a graph stored as a delta, one encoding_map row, then
// the server on that database.
class ObjectRoutes : public ServedDbTest {
 protected:
  // The rows go in before the server starts, so each test finds them in place from its first
  // request.
  void SetUp() override {
    init_db();
    // A fatal failure or a skip inside init_db only returns from init_db, so it has to be looked
    // for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      int64_t project = TROV_TRY(db::create_project(c, owner, "demo", ""));
      // Everything from here to the commit is one transaction on this connection: the blob, the
      // change, the graph and the encoding_map row.
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      // The store reports CoreError while this lambda returns an ApiResult, so a store failure is
      // carried over as an internal error that keeps its text.
      auto fail = [](const CoreError& e) { return db::internal(sql::DbError::other(e.display())); };
      auto b = store.put_blob(std::string("held\n"));
      if (!b) return std::unexpected(fail(b.error()));
      held = *b;
      Change first = encoding::genesis_change("a\n");
      auto gid = graph::store_change(store, first);
      if (!gid) return std::unexpected(fail(gid.error()));
      genesis = *gid;
      // Encoded here from the change itself and not read back from the store, so a fetch is
      // compared with the full bytes whatever form the store keeps.
      change_bytes = encoding::encode_change(first);
      Graph g;
      if (auto a = graph::apply_change(g, *gid, first); !a) return std::unexpected(fail(a.error()));
      // The base is made from no id and an empty graph, so the graph of this single change is
      // stored relative to nothing before it.
      auto stored = graph::store_graph(store, graph::delta_base(std::nullopt, Graph{}), g);
      if (!stored) return std::unexpected(fail(stored.error()));
      graph_id = *stored;
      graph_bytes = encoding::encode_graph(g);
      // old_id exists only as the old side of this row; no object is stored under it. held is the
      // new side, so a lookup of old_id answers held.
      TROV_TRY(db::api(c.execute("INSERT INTO encoding_map (project_id, old, new) VALUES (?1, ?2, ?3)",
                                 {project, old_id, held})));
      TROV_TRY(db::api(tx.commit()));
      return {};
    });
    if (HasFatalFailure()) return;
    start_server();
  }

  // A POST under the project, the body given as a file so that any bytes pass.
  ObjectAnswer post(const std::string& route, const std::string& body, std::vector<std::string> headers = {},
              bool signed_in = true) {
    // The same path is written anew by each post. The stream is a temporary that ends with the
    // statement on the next line, so the bytes are flushed and the file closed before curl opens
    // it.
    auto file = dir_.path() / "body";
    std::ofstream(file, std::ios::binary) << body;
    // No 100 Continue head before the answer's own.
    std::vector<std::string> args = {"-X", "POST", "-H", "Expect:"};
    if (signed_in) args.insert(args.end(), {"-H", "Authorization: Bearer " + admin});
    // The caller's headers reach curl as they stand. One that names a header curl would set
    // itself, such as Content-Length, takes the place of curl's value.
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    // With --data-binary curl sends the file unchanged, while plain -d would drop line breaks and
    // so damage frames and compressed data.
    args.insert(args.end(), {"--data-binary", "@" + file.string(), server_->url("/api/v1/projects/demo/" + route)});
    auto r = curl(args);
    return ObjectAnswer{status_of(r.out), body_of(r.out), header_of(r.out, "x-trov-encoding")};
  }
  ObjectAnswer post_json(const std::string& route, const std::string& body, std::vector<std::string> headers = {}) {
    // Without this curl would label the body as form data.
    headers.push_back("Content-Type: application/json");
    return post(route, body, std::move(headers));
  }

  std::unique_ptr<client::HttpClient> client() {
    auto c = client::HttpClient::make(server_->url(""), admin, "human", std::nullopt);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }

  // Filled in by SetUp. The two byte strings hold the full encodings of the change and the graph,
  // the form in which a fetch has to return them.
  Hash held, genesis, graph_id;
  Hash old_id = hash::blob_id("an encoding-1 id");
  Bytes change_bytes, graph_bytes;
};

TEST_P(ObjectRoutes, TheClientUploadsWhatIsMissingAndFetchesItBack) {
  auto c = client();
  // Enough bytes that zstd leaves them big: the upload arrives as a streamed
  // body, and the fetch reply goes out in several pieces.
  std::vector<client::WireObject> objects;
  // A xorshift generator with a fixed start, so each run sends the same bytes. It runs on from
  // blob to blob, which makes the 48 texts differ. The start must not be zero, since xorshift
  // never leaves zero.
  uint64_t seed = 88172645463325252ull;
  for (int i = 0; i < 48; ++i) {
    std::string text(32768, '\0');
    for (char& ch : text) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      ch = char(seed);
    }
    objects.push_back(blob(text));
  }
  Change change = encoding::genesis_change("new file\n");
  Bytes cb = encoding::encode_change(change);
  objects.push_back({ObjectKind::Change, object::hash_object(ObjectKind::Change, cb), cb});
  objects.push_back(blob("held\n"));  // the server has it already

  auto sent = client::upload_missing_objects(*c, "demo", objects);
  ASSERT_TRUE(sent) << sent.error().display();
  // 48 random blobs, one change and the held blob make 50 objects. The held one is not sent, so 49
  // are counted.
  EXPECT_EQ(*sent, objects.size() - 1);

  std::vector<Hash> ids;
  for (const auto& o : objects) ids.push_back(o.id);
  // The held blob's id is among these too, so the empty answer covers both what was just sent and
  // what was there before.
  auto missing = c->missing_objects("demo", ids);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_TRUE(missing->empty());

  // Unknown ids come back in request order, a repeat as often as asked.
  Hash u1 = hash::blob_id("unknown one"), u2 = hash::blob_id("unknown two");
  // held drops out of the answer, and u1 is listed twice because this route does not merge
  // repeats. A fetch does merge them.
  missing = c->missing_objects("demo", {u1, held, u2, u1});
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, (std::vector<Hash>{u1, u2, u1}));

  // Back they come, whole and in order; the graph stored as a delta and the
  // change stored in genesis form as their full bytes.
  std::vector<Hash> want = ids;
  // An id the server does not know, placed between known ones. The reply leaves it out without a
  // gap, so position i in the reply still belongs to objects[i]: 53 ids are asked for and 52
  // objects come back.
  want.insert(want.begin() + 3, u2);
  want.push_back(genesis);
  want.push_back(graph_id);
  auto got = test::fetch_all(*c, "demo", want);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), objects.size() + 2);
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ((*got)[i].id, objects[i].id);
    EXPECT_EQ((*got)[i].bytes, objects[i].bytes);
  }
  EXPECT_EQ(got->at(objects.size()).bytes, change_bytes);
  EXPECT_EQ(got->at(objects.size() + 1).kind, ObjectKind::Graph);
  EXPECT_EQ(got->at(objects.size() + 1).bytes, graph_bytes);
}

TEST_P(ObjectRoutes, FetchCompressesOnlyWhenZstdIsListedExactly) {
  // The id in the middle is unknown, so the three ids asked for give two frames.
  std::string body = hashes_body({held, hash::blob_id("not here"), genesis});
  // Sent without an accept header. This reply is the yardstick for the cases below, whose bodies
  // must equal it directly or after decompression.
  ObjectAnswer plain = post_json("objects/fetch", body);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.encoding, std::nullopt);
  auto frames = object::read_frames(plain.body);
  ASSERT_TRUE(frames) << frames.error().display();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].id, held);
  EXPECT_EQ((*frames)[1].data, change_bytes);

  struct Case {
    std::string header;
    bool zstd;
  };
  // The value is taken as a comma-separated list with blanks and tabs trimmed from each entry, and
  // an entry counts only when it is exactly "zstd" in lower case and without parameters. In the
  // last case zstd is listed, yet the non-ASCII bytes elsewhere in the value make the reply plain.
  const Case cases[] = {
      {"x-trov-accept-encoding: gzip, zstd", true},
      {"x-trov-accept-encoding: \t zstd ", true},
      {"x-trov-accept-encoding: ZSTD", false},
      {"x-trov-accept-encoding: zstd;q=1", false},
      {"x-trov-accept-encoding: xzstd", false},
      {"x-trov-accept-encoding: zstd, caf\xc3\xa9", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.header);
    ObjectAnswer a = post_json("objects/fetch", body, {k.header});
    ASSERT_EQ(a.status, 200) << a.body;
    if (!k.zstd) {
      EXPECT_EQ(a.encoding, std::nullopt);
      EXPECT_EQ(a.body, plain.body);
      continue;
    }
    EXPECT_EQ(a.encoding, std::optional<std::string>("zstd"));
    auto back = codec::zstd_decompress(a.body);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, plain.body);
  }

  // Nothing asked: an empty stream, or a zstd frame of nothing.
  ObjectAnswer none = post_json("objects/fetch", R"({"hashes":[]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  ObjectAnswer none_z = post_json("objects/fetch", R"({"hashes":[]})", {"x-trov-accept-encoding: zstd"});
  EXPECT_EQ(none_z.status, 200);
  EXPECT_FALSE(none_z.body.empty());
  // A failed decompression turns into "?", which differs from the empty string, so it cannot pass
  // for an empty stream.
  EXPECT_EQ(codec::zstd_decompress(none_z.body).value_or("?"), "");
}

TEST_P(ObjectRoutes, ARepeatedIdIsFetchedOnce) {
  // A body naming one object many times must not make the reply (or the
  // server's memory) grow with the repeats.
  std::vector<Hash> ids(20000, held);
  // Unknown ids between them: the reply is read in several pieces.
  for (int i = 0; i < 2500; ++i) ids.push_back(hash::blob_id(fmt::format("absent {}", i)));
  // The list now holds 20000 copies of held, 2500 unknown ids and genesis, and one more held
  // follows. The frames come in the order of first mention, so that last held neither adds a frame
  // nor moves the first one behind genesis.
  ids.push_back(genesis);
  ids.push_back(held);
  for (const char* accept : {"x-trov-accept-encoding: identity", "x-trov-accept-encoding: zstd"}) {
    SCOPED_TRACE(accept);
    ObjectAnswer a = post_json("objects/fetch", hashes_body(ids), {accept});
    ASSERT_EQ(a.status, 200) << a.body;
    // The reply's own header decides whether to decompress, so both accept values run through the
    // same checks.
    Bytes stream = a.encoding ? codec::zstd_decompress(a.body).value_or("?") : a.body;
    auto frames = object::read_frames(stream);
    ASSERT_TRUE(frames) << frames.error().display();
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].id, held);
    EXPECT_EQ((*frames)[1].id, genesis);
  }
}

TEST_P(ObjectRoutes, RefusedUploadsStoreNothing) {
  client::WireObject one = blob("one"), two = blob("two");
  // The two valid blobs come before the tree, so if objects were kept as they were read, the check
  // of missing ids after the loop would show it.
  Bytes tree_third = frames_of({one, two});
  object::write_frame(tree_third, ObjectKind::Tree, object::hash_object(ObjectKind::Tree, "t"), "t");
  Bytes good = frames_of({one, two});
  Change change = encoding::genesis_change("x\n");
  // The id below is computed from these same JSON bytes, so id and data agree and the encoding
  // alone is the ground for refusal.
  Bytes json_form = encoding::encode_change_json(change);
  Bytes json_change;
  object::write_frame(json_change, ObjectKind::Change, object::hash_object(ObjectKind::Change, json_form), json_form);
  Bytes cut = good.substr(0, good.size() - 1);
  const std::string octets = "Content-Type: application/octet-stream";
  // A status of 0 accepts anything from 401 to 404, and an empty message is not compared.
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::string> headers;
    bool signed_in;
    int status;
    std::string message;
  };
  // The 40 in two messages is 0x28, the first byte of a zstd frame: without an accepted encoding
  // header the compressed bytes are read as frames, and that byte lands where an object kind
  // belongs. In the last case the declared length is 2^30 + 1, while the file holds only the two
  // small frames.
  const Case cases[] = {
      {"a tree among the frames", tree_third, {octets}, true, 400, "clients may only upload blobs and graph changes"},
      {"a change in its JSON form", json_change, {octets}, true, 400,
       "a graph change must be in the canonical encoding (object encoding 2)"},
      {"a cut frame", cut, {octets}, true, 400, "truncated object data"},
      {"zstd without its header", *codec::compress_zstd(good), {octets}, true, 400, "unknown object kind 40"},
      {"zstd that is not", good, {octets, "x-trov-encoding: zstd"}, true, 400, "corrupt zstd data: "},
      {"zstd with a parameter is not zstd", *codec::compress_zstd(good), {octets, "x-trov-encoding: zstd;v=1"}, true,
       400, "unknown object kind 40"},
      {"no token", good, {octets}, false, 0, ""},
      {"a body declared one byte past 1 GiB", good, {octets, "Content-Length: 1073741825"}, true, 413, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ObjectAnswer a = post("objects", k.body, k.headers, k.signed_in);
    if (k.status) {
      EXPECT_EQ(a.status, k.status) << a.body;
    } else {
      EXPECT_GE(a.status, 401) << a.body;
      EXPECT_LE(a.status, 404) << a.body;
    }
    // The text searched for has no closing quote after the message, so it matches as a beginning.
    // That is how "corrupt zstd data: " can stand for any detail after it.
    if (!k.message.empty()) EXPECT_NE(a.body.find(R"("message":")" + k.message), std::string::npos) << a.body;
  }
  // Asked once after all the refusals. Each body was built around the same two blobs, apart from
  // the JSON change, so a single one that had been kept would shorten this list.
  ObjectAnswer missing = post_json("objects/missing", hashes_body({one.id, two.id}));
  EXPECT_EQ(missing.body, hashes_body({one.id, two.id}));

  // zstd with spaces around it is zstd; an empty upload stores nothing.
  ObjectAnswer ok = post("objects", *codec::compress_zstd(good), {octets, "x-trov-encoding:  zstd "});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"stored":2})");
  // The count tells how many objects the upload carried, not how many were new: the same two blobs
  // answer 2 again.
  ObjectAnswer again = post("objects", good, {octets});
  EXPECT_EQ(again.body, R"({"stored":2})");
  ObjectAnswer empty = post("objects", "", {octets});
  EXPECT_EQ(empty.body, R"({"stored":0})");
  missing = post_json("objects/missing", hashes_body({one.id, two.id}));
  EXPECT_EQ(missing.body, R"({"hashes":[]})");
}

// The bytes of the i-th blob of a large push: 1 MiB that zstd cannot shrink.
Bytes pushed_blob(size_t i) {
  Bytes b(1 << 20, '\0');
  // The + 1 keeps the start of blob 0 from being zero, where xorshift would stay. The multiplier
  // is odd, so different i give different starts modulo 2^64.
  uint64_t seed = 0x9E3779B97F4A7C15ull * (i + 1);
  // The size is a multiple of 8, so the last eight-byte copy ends exactly at the end of the
  // buffer.
  for (size_t k = 0; k < b.size(); k += 8) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    std::memcpy(b.data() + k, &seed, 8);
  }
  return b;
}

TEST_P(ObjectRoutes, APushReadAsItIsSentArrivesWholeAcrossBatches) {
  auto c = client();
  // 70 MiB of new blobs (three batches), a blob the server holds, and a
  // change the local side turns out not to have (not sent, not counted).
  const size_t n = 70;
  std::vector<client::ObjectRef> refs;
  for (size_t i = 0; i < n; ++i) refs.push_back({ObjectKind::Blob, object::hash_object(ObjectKind::Blob, pushed_blob(i))});
  refs.insert(refs.begin() + 10, {ObjectKind::Blob, held});
  Hash not_here = object::hash_object(ObjectKind::Change, "not here");
  // This position counts in the list that already holds the blob put in at 10. The finished list
  // has 72 entries, with held at 10 and not_here at 20.
  refs.insert(refs.begin() + 20, {ObjectKind::Change, not_here});
  std::vector<size_t> reads;
  // The upload calls this with a position in refs when it wants that object's bytes. An empty
  // optional means the object is not there after all, and the push goes on without it.
  auto sent = client::upload_missing_objects(*c, "demo", refs, [&](size_t i) -> client::Result<std::optional<Bytes>> {
    reads.push_back(i);
    if (refs[i].id == not_here) return std::optional<Bytes>();
    // Turns a position back into a blob number by taking off the inserted entries before it: 35
    // gives 33 and 71 gives 69. Position 10 is not asked for, and 20 has returned above.
    size_t k = i - (i > 10) - (i > 20);
    return std::optional<Bytes>(pushed_blob(k));
  });
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, n);
  // The 70 blobs and not_here are read, 71 in all. The held blob is never read, because the server
  // reported it as present.
  EXPECT_EQ(reads.size(), n + 1);  // everything missing, read once each, in order
  EXPECT_TRUE(std::is_sorted(reads.begin(), reads.end()));

  std::vector<Hash> ids;
  for (const auto& r : refs) ids.push_back(r.id);
  auto missing = c->missing_objects("demo", ids);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, std::vector<Hash>{not_here});
  // Positions 0, 35 and 71: one before both insertions and two after them, which should hold blobs
  // 0, 33 and 69.
  auto got = test::fetch_all(*c, "demo", {refs.front().id, refs[35].id, refs.back().id});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].bytes, pushed_blob(0));
  EXPECT_EQ((*got)[1].bytes, pushed_blob(33));
  EXPECT_EQ((*got)[2].bytes, pushed_blob(n - 1));
}

TEST_P(ObjectRoutes, ARefusedObjectStoresNothingOfItsUpload) {
  auto c = client();
  // Through the client: the first batch (32 blobs) is stored; the second
  // holds a tree among blobs and is refused whole.
  std::vector<client::ObjectRef> refs;
  for (size_t i = 0; i < 40; ++i) refs.push_back({ObjectKind::Blob, object::hash_object(ObjectKind::Blob, pushed_blob(100 + i))});
  Hash tree = object::hash_object(ObjectKind::Tree, "t");
  // The list has 41 entries, so the second batch is positions 32 to 40 and the tree is the fifth
  // of its nine objects.
  refs.insert(refs.begin() + 36, {ObjectKind::Tree, tree});
  auto sent = client::upload_missing_objects(*c, "demo", refs, [&](size_t i) -> client::Result<std::optional<Bytes>> {
    if (refs[i].kind == ObjectKind::Tree) return std::optional<Bytes>("t");
    // Blobs behind the tree sit one place later than their number says: position 40 is blob 139.
    return std::optional<Bytes>(pushed_blob(100 + i - (i > 36)));
  });
  ASSERT_FALSE(sent);
  // The pointer is null when the error is of another sort. The server's refusal has to arrive as a
  // UserError with its message intact.
  const client::UserError* refused = error::user_error(sent.error());
  ASSERT_NE(refused, nullptr) << sent.error().display();
  EXPECT_EQ(refused->message, "clients may only upload blobs and graph changes");
  std::vector<Hash> ids;
  for (const auto& r : refs) ids.push_back(r.id);
  auto missing = c->missing_objects("demo", ids);
  ASSERT_TRUE(missing) << missing.error().display();
  // The nine ids of the second batch are missing, among them the four blobs that came before the
  // tree, while the 32 of the first batch stay stored.
  EXPECT_EQ(*missing, std::vector<Hash>(ids.begin() + 32, ids.end()));

  // One body past the 64 MiB a transaction keeps before writing a pack,
  // refused at its last frame: none of it is stored either.
  Bytes frames;
  std::vector<Hash> big;
  for (size_t i = 0; i < 70; ++i) {
    // One repeated letter compresses to very little, so the request is small although it unpacks
    // to more than 70 MiB. Blobs 0 and 26 share a letter, and the number added next keeps their
    // ids apart.
    Bytes data(1 << 20, char('a' + i % 26));
    data += std::to_string(i);
    big.push_back(object::hash_object(ObjectKind::Blob, data));
    object::write_frame(frames, ObjectKind::Blob, big.back(), data);
  }
  // The tree comes last, after more than 64 MiB of valid blobs have been taken in.
  object::write_frame(frames, ObjectKind::Tree, tree, "t");
  ObjectAnswer a = post("objects", *codec::compress_zstd(frames),
                        {"Content-Type: application/octet-stream", "x-trov-encoding: zstd"});
  EXPECT_EQ(a.status, 400) << a.body;
  ObjectAnswer still = post_json("objects/missing", hashes_body(big));
  EXPECT_EQ(still.body, hashes_body(big));
}

TEST_P(ObjectRoutes, EncodingMapAnswersKnownIdsOnceAndCapsItsBatch) {
  EXPECT_EQ(post_json("encoding/map", R"({"hashes":[]})").body, R"({"map":[]})");
  Hash never = hash::blob_id("never stored");
  // never has no row, and held appears only on the new side of one, so neither gets an answer.
  // old_id is asked for twice and answered with one pair.
  ObjectAnswer a = post_json("encoding/map", hashes_body({never, old_id, held, old_id}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, fmt::format(R"({{"map":[["{}","{}"]]}})", hash::to_hex(old_id), hash::to_hex(held)));

  // The limit counts ids as sent, not distinct ones: 2000 copies of one id pass and one copy more
  // is refused.
  std::vector<Hash> many(2000, never);
  EXPECT_EQ(post_json("encoding/map", hashes_body(many)).status, 200);
  many.push_back(never);
  ObjectAnswer over = post_json("encoding/map", hashes_body(many));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"bad_request","message":"at most 2000 ids per request, not 2001",)"
                       R"("hint":"ask for the ids in batches of 2000"})");
}

// Each test above runs once per back end, with the back end's name as its suffix.
INSTANTIATE_TEST_SUITE_P(Both, ObjectRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
