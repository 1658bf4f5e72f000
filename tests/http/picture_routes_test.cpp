// Uploaded images and avatars through the real `trov serve` on loopback, on
// both back ends: what is stored, the picture checks and their order, the
// avatar choices, lookups at a stand-in GitHub and X, and `trov image
// upload` against the server.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/identity.h"
#include "api/image.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "server/db/decoders.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "tests/cli/cli_process.h"
#include "tests/db/db_fixture.h"
#include "tests/http/http_server.h"
#include "tests/http/served_db.h"
#include "tests/http/test_pictures.h"

namespace trov::test {
namespace {

using sql::testing::Backend;

const char* kImageHint = "Upload a PNG, JPEG, GIF or WebP picture of up to 10 MB.";
const char* kAvatarHint = "Use a PNG, JPEG, GIF or WebP picture of up to 5 MB, or pick a placeholder.";

// A PNG whose header announces `w` x `h` pixels, followed by a token of
// compressed data: a few dozen bytes that would decode to gigabytes.
std::string png_header_only(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
    return s;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return be32(uint32_t(data.size())) + body + be32(crc);
  };
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
         chunk("IEND", "");
}

class PictureRoutes : public ServedDbTest {
 protected:
  void SetUp() override {
    init_db();
    if (IsSkipped() || HasFatalFailure()) return;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      ann_id = TROV_TRY(db::user_id_by_name(c, "ann"));
      bob_id = TROV_TRY(db::create_user(c, "bob", false));
      bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
      // bob has never chosen an avatar.
      TROV_TRY(db::api(c.execute("DELETE FROM avatars WHERE user_id = ?1", {bob_id})));
      return {};
    });
    if (HasFatalFailure()) return;
    before_start();
    start_server();
  }
  virtual void before_start() {}

  // POST of raw bytes from a file (whatever its content type says).
  Answer post_bytes(const std::string& path, const std::optional<std::string>& token, const std::string& bytes,
                    const std::string& type = "image/png") {
    std::filesystem::path file = dir() / "upload.bin";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", "@" + file.string()};
    if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
    return call_with(std::move(args), path);
  }

  template <class T>
  T read(const Answer& a) {
    auto v = json::from_str<T>(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : T{};
  }

  std::string stored_image(const std::string& hash) {
    std::string data;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      data = TROV_TRY(db::api(sql::query_row(c, "SELECT data FROM images WHERE hash = ?1", {hash},
                                             [](const sql::Row& r) { return r.get_blob(0); })));
      return {};
    });
    return data;
  }

  struct StoredAvatar {
    std::string kind;
    std::optional<std::string> content_type;
    std::optional<std::string> data;
    std::string etag;
  };
  StoredAvatar stored_avatar(int64_t user) {
    StoredAvatar a;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      a = TROV_TRY(db::api(sql::query_row(
          c, "SELECT kind, content_type, data, etag FROM avatars WHERE user_id = ?1", {user},
          [](const sql::Row& r) -> sql::DbResult<StoredAvatar> {
            return StoredAvatar{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_opt_string(1)), TROV_TRY(r.get_opt_blob(2)),
                                TROV_TRY(r.get_string(3))};
          })));
      return {};
    });
    return a;
  }

  int64_t ann_id = 0, bob_id = 0;
  std::string bob;
};

TEST_P(PictureRoutes, ImagesAreNormalisedStoredOnceAndListed) {
  // Wider than 4096: scaled to fit, aspect kept.
  Answer wide = post_bytes("/api/v1/images?alt=a%20%5Bb%5D%0Ac", admin, make_picture(8192, 2048, 3));
  ASSERT_EQ(wide.status, 200) << wide.body;
  auto w = read<api::ImageInfo>(wide);
  EXPECT_EQ(w.width, 4096u);
  EXPECT_EQ(w.height, 1024u);
  EXPECT_EQ(w.content_type, "image/png");
  EXPECT_EQ(w.url, "/-/images/" + w.hash + ".png");
  EXPECT_EQ(w.markdown, "![a bc](" + w.url + ")");
  std::string stored = stored_image(w.hash);
  EXPECT_EQ(hash::to_hex(hash::sha256(std::string_view(stored))), w.hash);
  EXPECT_EQ(w.size, stored.size());
  auto seen = read_picture(stored);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->width, 4096);
  EXPECT_EQ(seen->height, 1024);

  // An opaque JPEG stays JPEG; everything else becomes PNG, with alpha kept.
  struct Case {
    std::string bytes;
    const char* type;
    int bands;
  } cases[] = {
      {make_picture(300, 200, 3, PicFormat::Jpeg), "image/jpeg", 3},
      {make_picture(4096, 40, 4), "image/png", 4},
      {make_picture(40, 30, 3, PicFormat::Gif), "image/png", 3},
      {make_picture(40, 30, 3, PicFormat::Webp), "image/png", 3},
  };
  std::vector<api::ImageInfo> uploads;
  for (const auto& c : cases) {
    Answer a = post_bytes("/api/v1/images", admin, c.bytes, "text/plain");
    ASSERT_EQ(a.status, 200) << c.type << ": " << a.body;
    auto info = read<api::ImageInfo>(a);
    EXPECT_EQ(info.content_type, c.type);
    EXPECT_TRUE(info.url.ends_with(std::string(c.type) == "image/jpeg" ? ".jpg" : ".png")) << info.url;
    EXPECT_EQ(info.markdown, "![](" + info.url + ")");
    auto pic = read_picture(stored_image(info.hash));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->bands, c.bands) << c.type;
    uploads.push_back(info);
  }
  EXPECT_EQ(uploads[1].width, 4096u);  // exactly 4096 is not scaled

  // The same bytes again: the same picture and first upload time.
  Answer again = post_bytes("/api/v1/images", admin, cases[0].bytes);
  EXPECT_EQ(read<api::ImageInfo>(again), uploads[0]);
  // Another user's upload of it is theirs; the picture is stored once.
  Answer bobs = post_bytes("/api/v1/images", bob, cases[0].bytes);
  EXPECT_EQ(read<api::ImageInfo>(bobs).hash, uploads[0].hash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 5);

  auto ann_list = read<api::ImageList>(call("GET", "/api/v1/images", admin));
  EXPECT_EQ(ann_list.count, 5u);
  EXPECT_EQ(ann_list.images.size(), 5u);
  uint64_t total = w.size;
  for (const auto& u : uploads) total += u.size;
  EXPECT_EQ(ann_list.bytes, total);
  auto bob_list = read<api::ImageList>(call("GET", "/api/v1/images", bob));
  ASSERT_EQ(bob_list.images.size(), 1u);
  EXPECT_EQ(bob_list.images[0].hash, uploads[0].hash);
  EXPECT_EQ(bob_list.count, 1u);

  for (const auto& [query, listed] : std::vector<std::pair<std::string, size_t>>{{"?limit=0", 1}, {"?limit=5000", 5}, {"?limit=2", 2}}) {
    auto l = read<api::ImageList>(call("GET", "/api/v1/images" + query, admin));
    EXPECT_EQ(l.images.size(), listed) << query;
    EXPECT_EQ(l.count, 5u) << query;
  }
  EXPECT_EQ(call("GET", "/api/v1/images?limit=x", admin).status, 400);
  EXPECT_EQ(call("GET", "/api/v1/images", std::nullopt).status, 401);
}

TEST_P(PictureRoutes, ImageRefusals) {
  std::string png = make_picture(20, 20, 3);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"empty", "", 400, "That file is empty."},
      {"text", "hello, this is not a picture\n", 400, "That file is not a picture trov can read."},
      {"bmp", "BM" + std::string(60, '\0'), 400, "Pictures must be PNG, JPEG, GIF or WebP."},
      {"tiff", std::string("II*\0", 4) + std::string(60, '\0'), 400, "Pictures must be PNG, JPEG, GIF or WebP."},
      {"cut", png.substr(0, png.size() / 2), 400, "That picture could not be read; it may be damaged."},
      {"garbled", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage garbage", 400,
       "That picture could not be read; it may be damaged."},
      {"wide", png_header_only(12001, 1), 400, "That picture is 12001 x 1 pixels, which is too large; scale it down first."},
      {"bomb", png_header_only(6000, 6000), 400,
       "That picture is 6000 x 6000 pixels, which is too large; scale it down first."},
      {"over", std::string(10485761, 'x'), 400, "That picture is 11 MB; the limit is 10 MB."},
      {"last", std::string(10489856, 'x'), 400, "That picture is 11 MB; the limit is 10 MB."},
  };
  for (const auto& c : cases) {
    Answer a = post_bytes("/api/v1/images", admin, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, error_json("bad_request", c.message, kImageHint)) << c.name;
  }
  EXPECT_EQ(post_bytes("/api/v1/images", admin, std::string(10489857, 'x')).status, 413);
  // A refused upload by someone signed out is refused for that first.
  EXPECT_EQ(post_bytes("/api/v1/images", std::nullopt, png).status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_uploads"), 0);
}

TEST_P(PictureRoutes, AvatarChoices) {
  auto info = read<api::AvatarInfo>(call("GET", "/api/v1/user/avatar", bob));
  std::string dflt(db::default_placeholder("bob"));
  EXPECT_EQ(info.kind, "placeholder");
  EXPECT_EQ(info.placeholder, dflt);
  EXPECT_EQ(info.url, "/-/avatar/bob?v=p-" + dflt);
  EXPECT_EQ(info.placeholders, (std::vector<std::string>{"ink", "ginger", "slate", "teal", "lilac", "rose", "noir",
                                                         "sky", "snow", "cocoa", "forest", "coral"}));
  EXPECT_EQ(db::default_placeholder(""), "rose");

  auto teal = read<api::AvatarInfo>(call("PUT", "/api/v1/user/avatar", bob, R"({"placeholder":"teal"})"));
  EXPECT_EQ(teal.kind, "placeholder");
  EXPECT_EQ(teal.placeholder, "teal");
  EXPECT_EQ(teal.source, std::nullopt);
  EXPECT_EQ(teal.url, "/-/avatar/bob?v=p-teal");
  EXPECT_EQ(read<api::AvatarInfo>(call("PUT", "/api/v1/user/avatar", bob, R"({"placeholder":"ink","github":null})")).url,
            "/-/avatar/bob?v=p-ink");

  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"placeholder":"Teal"})", error_json("bad_request", "There is no placeholder named Teal.")},
      {R"({"placeholder":""})", error_json("bad_request", "There is no placeholder named .")},
      {R"({"placeholder":"ink","github":"ann"})", error_json("bad_request", "set exactly one of placeholder, github or x")},
      {R"({})", error_json("bad_request", "set exactly one of placeholder, github or x")},
      {R"({"github":""})",
       error_json("bad_request", "That is not a GitHub user name (letters, digits and hyphens, up to 39).", kAvatarHint)},
      {R"({"x":"a-b"})",
       error_json("bad_request", "That is not an X user name (letters, digits and underscores, up to 15).", kAvatarHint)},
  };
  for (const auto& c : cases) {
    Answer a = call("PUT", "/api/v1/user/avatar", bob, std::string(c.body));
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
  }
  EXPECT_EQ(stored_avatar(bob_id).etag, "p-ink");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'user.avatar'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'user.avatar' AND detail = "
                  "'{\"kind\":\"placeholder\",\"user\":\"bob\"}'"),
            2);

  // Signed out: 401 on every method, but a body that is not JSON is the
  // framework's refusal first.
  EXPECT_EQ(call("GET", "/api/v1/user/avatar", std::nullopt).status, 401);
  EXPECT_EQ(call("PUT", "/api/v1/user/avatar", std::nullopt, R"({"placeholder":"ink"})").status, 401);
  EXPECT_EQ(post_bytes("/api/v1/user/avatar", std::nullopt, "x").status, 401);
  EXPECT_EQ(call("PUT", "/api/v1/user/avatar", std::nullopt, "{nope").status, 400);
}

TEST_P(PictureRoutes, AvatarUploadsAreCutAndScaled) {
  // 1000 x 600 without alpha: a 256 x 256 JPEG.
  Answer a = post_bytes("/api/v1/user/avatar", bob, make_picture(1000, 600, 3), "application/octet-stream");
  ASSERT_EQ(a.status, 200) << a.body;
  auto info = read<api::AvatarInfo>(a);
  EXPECT_EQ(info.kind, "upload");
  EXPECT_EQ(info.source, std::nullopt);
  EXPECT_EQ(info.placeholder, std::nullopt);
  StoredAvatar s = stored_avatar(bob_id);
  ASSERT_TRUE(s.data);
  EXPECT_EQ(s.content_type, "image/jpeg");
  EXPECT_EQ(s.etag, hash::to_hex(hash::sha256(std::string_view(*s.data))).substr(0, 16));
  EXPECT_EQ(info.url, "/-/avatar/bob?v=" + s.etag);
  auto pic = read_picture(*s.data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->loader, "jpegload_buffer");
  EXPECT_EQ(pic->width, 256);
  EXPECT_EQ(pic->height, 256);

  // 100 x 300 with alpha: rows 100 to 199, kept at 100 x 100, as RGBA PNG.
  ASSERT_EQ(post_bytes("/api/v1/user/avatar", bob, make_picture(100, 300, 4)).status, 200);
  s = stored_avatar(bob_id);
  EXPECT_EQ(s.content_type, "image/png");
  pic = read_picture(*s.data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 100);
  EXPECT_EQ(pic->height, 100);
  EXPECT_EQ(pic->bands, 4);
  EXPECT_EQ(pic->top_left_red, 100);
  EXPECT_EQ(pic->bottom_left_red, 199);

  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "That file is empty."},
      {std::string(5242881, 'x'), 400, "That picture is 6 MB; the limit is 5 MB."},
      {png_header_only(8000, 8000), 400, "That picture is 8000 x 8000 pixels, which is too large; scale it down first."},
  };
  for (const auto& c : cases) {
    Answer r = post_bytes("/api/v1/user/avatar", bob, c.body);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, error_json("bad_request", c.message, kAvatarHint));
  }
  EXPECT_EQ(post_bytes("/api/v1/user/avatar", bob, std::string(5246977, 'x')).status, 413);
  EXPECT_EQ(stored_avatar(bob_id).data, s.data);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'user.avatar'"), 2);
}

// The server with GitHub and the X proxy played by a stand-in on loopback.
class AvatarLookups : public PictureRoutes {
 protected:
  void before_start() override {
    stand_in = std::make_unique<HttpServer>([](const SeenRequest& r) -> Reply {
      if (r.target == "/ann.png?size=256") return Reply{200, "OK", {}, make_picture(460, 460, 3)};
      if (r.target == "/proxy/ann_x?fallback=false") return Reply{200, "OK", {}, make_picture(50, 80, 4)};
      if (r.target == "/proxy/junk?fallback=false") return Reply{200, "OK", {}, "<html>not a picture</html>"};
      if (r.target == "/busy.png?size=256") return Reply{503, "Service Unavailable", {}, ""};
      return Reply{410, "Gone", {}, ""};
    });
    setenv("TROV_AVATAR_GITHUB_BASE", stand_in->base().c_str(), 1);
    setenv("TROV_AVATAR_X_PROXY", (stand_in->base() + "/proxy/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TROV_AVATAR_GITHUB_BASE");
    unsetenv("TROV_AVATAR_X_PROXY");
  }
  std::unique_ptr<HttpServer> stand_in;
};

TEST_P(AvatarLookups, FromGithubAndX) {
  Answer gh = call("PUT", "/api/v1/user/avatar", bob, R"({"github":"  @ann "})");
  ASSERT_EQ(gh.status, 200) << gh.body;
  auto info = read<api::AvatarInfo>(gh);
  EXPECT_EQ(info.kind, "github");
  EXPECT_EQ(info.source, "ann");
  auto pic = read_picture(*stored_avatar(bob_id).data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 256);

  Answer x = call("PUT", "/api/v1/user/avatar", bob, R"({"x":"https://x.com/ann_x?s=20"})");
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(read<api::AvatarInfo>(x).source, "ann_x");
  EXPECT_EQ(stored_avatar(bob_id).content_type, "image/png");

  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"github":"nobody"})", error_json("not_found", "GitHub has no user named nobody.")},
      {R"({"github":"busy"})",
       error_json("avatar_unavailable", "Could not get the picture from GitHub: it answered 503 Service Unavailable.",
                  "Try again in a moment, upload the picture instead, or pick a placeholder.")},
      {R"({"x":"nobody"})", error_json("not_found", "X has no user named @nobody.")},
      {R"({"x":"junk"})", error_json("bad_request", "That file is not a picture trov can read.", kAvatarHint)},
  };
  for (const auto& c : cases) EXPECT_EQ(call("PUT", "/api/v1/user/avatar", bob, std::string(c.body)).body, c.want) << c.body;
  EXPECT_EQ(stored_avatar(bob_id).kind, "x");
}

TEST_P(PictureRoutes, TrovImageUploadReachesTheServer) {
  TempDir home;
  std::filesystem::path shot = dir() / "shot.png";
  {
    std::ofstream out(shot, std::ios::binary);
    out << make_picture(64, 48, 3);
  }
  Ran r = run_trov({"--server", server().url(""), "image", "upload", shot.string(), "--alt", "The [new] list"}, dir(),
                   {{"TROV_HOME", home.path().string()}, {"TROV_TOKEN", bob}, {"TROV_NO_UPDATE_CHECK", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(64 x 48, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("![The new list](/-/images/"), std::string::npos) << r.out;
  auto list = read<api::ImageList>(call("GET", "/api/v1/images", bob));
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.images[0].width, 64u);
}

INSTANTIATE_TEST_SUITE_P(Both, PictureRoutes, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& i) { return i.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });
INSTANTIATE_TEST_SUITE_P(Both, AvatarLookups, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& i) { return i.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace trov::test
