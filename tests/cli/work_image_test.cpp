// Golden texts of `trov image upload` and `trov image list`, and the checks
// made before an upload.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/work/image.h"
#include "lib/api/requests.h"
#include "tests/temp_dir.h"

namespace trov::cli::cmd_image {
namespace {

// Builds an uploaded image in which only the byte count varies. The other fields stay fixed
// because the golden texts below spell out the same dimensions, URL, Markdown and date.
api::ImageInfo image(uint64_t size) {
  api::ImageInfo i;
  i.hash = "ab";
  i.url = "https://t.example/-/images/ab.png";
  i.markdown = "![shot](https://t.example/-/images/ab.png)";
  i.content_type = "image/png";
  i.width = 640;
  i.height = 480;
  i.size = size;
  i.created_at = "2026-12-07T10:00:00Z";
  return i;
}

// The tail of a listing. It is expected after an empty list as well as after one with rows.
const std::string kListNext = "\n**Next:**\n- `trov image upload <file>` to add one\n";

TEST(WorkImage, Uploaded) {
  // Sizes are divided by 1024, so 2048 bytes reads as 2.0 KiB.
  EXPECT_EQ(render_uploaded({{"shot.png", image(2048)}}),
            "Uploaded shot.png (640 x 480, 2.0 KiB):\n\n    ![shot](https://t.example/-/images/ab.png)\n\n"
            "\n**Next:**\n- paste the Markdown into a description (`trov edit <id> -d ...`), a task's writeup or a "
            "blog post: it shows the picture on the web\n- `trov image list` for your uploads and how much space "
            "they take\n");
}

TEST(WorkImage, Lists) {
  // After the rows come the user's total count and total bytes. With no rows and a total of 3, the
  // note says 3 - 0 = 3 more, and 5000 / 1024 rounds to 4.9 KiB.
  EXPECT_EQ(render_list({{}, 0, 0}), "## Your images (0, 0 bytes in all)\n\nNone yet.\n" + kListNext);
  // --limit 0 for a user with images.
  EXPECT_EQ(render_list({{}, 3, 5000}),
            "## Your images (3, 4.9 KiB in all)\n\nNone yet.\n\n3 more; `--limit` shows more.\n" + kListNext);
  // The total equals the one row shown, so the `--limit` note is left out.
  EXPECT_EQ(render_list({{image(100)}, 1, 100}),
            "## Your images (1, 100 bytes in all)\n\n- 2026-12-07T10:00:00Z · 640 x 480 · 100 bytes · "
            "`https://t.example/-/images/ab.png`\n" +
                kListNext);
}

using Dir = test::TempDir;

// The directory matters most here: the tests pass bare file names, and upload_image looks for them
// under it.
ctx::Ctx lib_ctx(const std::filesystem::path& dir) {
  ctx::Ctx c;
  c.dir = dir;
  c.server = "https://t.example";
  return c;
}

TEST(WorkImage, UploadChecksTheFileFirst) {
  Dir d;
  auto missing = automation::upload_image(lib_ctx(d.path()), "nope.png", "");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().user_error(), nullptr);
  EXPECT_EQ(missing.error().user_error()->message.rfind("cannot read nope.png: ", 0), 0u);
  EXPECT_EQ(missing.error().user_error()->hint, "pass the path of a PNG, JPEG, GIF or WebP file");

  {
    std::ofstream big(d.path() / "big.png", std::ios::binary);
    // One byte over the limit is enough to be refused. The message rounds up to 11 MB, so it never
    // claims that a refused file is 10 MB. The enclosing block closes the stream, which flushes
    // the bytes before the upload reads them.
    big << std::string(automation::kImageLimit + 1, 'x');
  }
  auto too_big = automation::upload_image(lib_ctx(d.path()), "big.png", "");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().user_error()->message, "big.png is 11 MB; the limit is 10 MB");
  EXPECT_EQ(too_big.error().user_error()->hint, "crop it or save it smaller");

  // A huge file is refused by its size, without reading it into memory.
  { std::ofstream(d.path() / "huge.png", std::ios::binary); }
  // 64 << 30 bytes is 64 * 1024 = 65536 units of 2^20 bytes, the figure in the message.
  std::filesystem::resize_file(d.path() / "huge.png", uint64_t{64} << 30);
  auto huge = automation::upload_image(lib_ctx(d.path()), "huge.png", "");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().user_error()->message, "huge.png is 65536 MB; the limit is 10 MB");
}

TEST(WorkImage, UploadSendsTheBytesWithTheFileNameAsAltText) {
  Dir d;
  { std::ofstream(d.path() / "shot.png", std::ios::binary) << "PNGDATA"; }
  // Strings rather than views, since the arguments need not outlive the call.
  std::string seen_path, seen_body, seen_type;
  auto saved = automation::raw_request();
  automation::raw_request() = [&](client::Client&, std::string_view method, std::string_view path, BytesView body,
                                  std::string_view type) -> client::Result<client::Response> {
    EXPECT_EQ(method, "POST");
    seen_path = path;
    seen_body = body;
    seen_type = type;
    client::Response r;
    r.body = *json::parse(
        "{\"hash\":\"ab\",\"url\":\"u\",\"markdown\":\"m\",\"content_type\":\"image/png\",\"width\":1,\"height\":2,"
        "\"size\":7,\"created_at\":\"t\"}");
    return r;
  };
  auto info = automation::upload_image(lib_ctx(d.path()), "shot.png", "  ");
  // Restored before the first ASSERT that can leave the test: the replacement captures locals by
  // reference and must not stay installed after they are gone.
  automation::raw_request() = saved;
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(seen_path, "/images?alt=shot.png");
  EXPECT_EQ(seen_body, "PNGDATA");
  EXPECT_EQ(seen_type, "application/octet-stream");
  EXPECT_EQ(info->height, 2u);
}

}  // namespace
}  // namespace trov::cli::cmd_image
