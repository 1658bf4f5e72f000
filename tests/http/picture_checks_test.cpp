// The picture checks and preparation on their own: the stored forms of
// grey, 16-bit and rotated pictures, the bound on concurrent picture work,
// and the web avatar form's field helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/avatar/update.h"
#include "server/images/picture.h"
#include "server/images/slots.h"
#include "tests/http/test_pictures.h"

namespace trov::images {
namespace {

using test::make_picture;
using test::PicFormat;
using test::read_picture;

TEST(PictureChecks, StoredForms) {
  struct Case {
    const char* name;
    std::string bytes;
    bool avatar;
    const char* type;
    int width, height, bands;
  } cases[] = {
      // The orientation is applied: stored upright.
      {"rotated jpeg", make_picture(300, 200, 3, PicFormat::Jpeg, 6), false, "image/jpeg", 200, 300, 3},
      {"grey png", make_picture(30, 20, 1), false, "image/png", 30, 20, 3},
      {"16-bit png", make_picture(30, 20, 3, PicFormat::Png, 0, true), false, "image/png", 30, 20, 3},
      {"grey alpha png", make_picture(30, 20, 2), false, "image/png", 30, 20, 4},
      {"16-bit avatar", make_picture(600, 300, 3, PicFormat::Png, 0, true), true, "image/jpeg", 256, 256, 3},
      {"grey alpha avatar", make_picture(40, 60, 2), true, "image/png", 40, 40, 4},
      {"small jpeg avatar", make_picture(50, 40, 3, PicFormat::Jpeg), true, "image/jpeg", 40, 40, 3},
  };
  // The fixtures are what they say.
  EXPECT_EQ(read_picture(cases[2].bytes)->bits, 16);
  EXPECT_EQ(read_picture(cases[3].bytes)->bands, 2);
  for (const auto& c : cases) {
    std::string type, data;
    if (c.avatar) {
      auto n = normalise_picture(c.bytes);
      ASSERT_TRUE(n) << c.name << ": " << n.error().message;
      type = n->content_type;
      data = n->data;
    } else {
      auto p = prepare_upload(c.bytes);
      ASSERT_TRUE(p) << c.name << ": " << p.error().message;
      EXPECT_EQ(p->width, uint32_t(c.width)) << c.name;
      EXPECT_EQ(p->height, uint32_t(c.height)) << c.name;
      type = p->content_type;
      data = p->data;
    }
    EXPECT_EQ(type, c.type) << c.name;
    auto seen = read_picture(data);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->width, c.width) << c.name;
    EXPECT_EQ(seen->height, c.height) << c.name;
    EXPECT_EQ(seen->bands, c.bands) << c.name;
    EXPECT_EQ(seen->bits, 8) << c.name;
  }
}

TEST(PictureChecks, AtMostThreeAtOnce) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      std::expected<void, ApiError> r = with_picture_slot([&]() -> std::expected<void, ApiError> {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --running;
        return {};
      });
      EXPECT_TRUE(r);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kPictureSlots);
  EXPECT_GE(most.load(), 1);
  // Work that throws gives its permit back and fails as a panicked worker.
  auto thrown = with_picture_slot([]() -> std::expected<void, ApiError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().status, 500);
  EXPECT_NE(thrown.error().message.find("worker panicked: boom"), std::string::npos);
  for (int i = 0; i < kPictureSlots; ++i) EXPECT_TRUE(picture_slots().try_acquire());
  for (int i = 0; i < kPictureSlots; ++i) picture_slots().release();
}

TEST(AvatarForm, Fields) {
  avatar::FormFields form = {{"github", "  ann "}, {"x", " \t "}};
  EXPECT_EQ(avatar::form_field_text(form, "github"), "  ann ");
  EXPECT_EQ(avatar::form_field_text(form, "none"), "");
  EXPECT_EQ(avatar::required_form_field(form, "github", "a GitHub user name").value_or(""), "  ann ");
  for (const char* name : {"x", "none"}) {
    auto r = avatar::required_form_field(form, name, "an X user name");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Enter an X user name.");
    EXPECT_EQ(r.error().hint, kAvatarStyle.hint);
  }
}

}  // namespace
}  // namespace trov::images
