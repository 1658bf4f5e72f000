// `trov help <words>`, the update notice and the byte sizes of the
// download progress.

#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/update_hint.h"
#include "cli/version.h"

namespace trov::cli {
namespace {

TEST(HelpCommand, AliasKeepsTheWordAsTyped) {
  // "breakdown" is another name for `split`. The "command" value repeats the word as typed, while
  // the usage line shows the command's real name.
  auto out = help::help(Ctx{}, {"task", "breakdown"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out->value.find("command")->as_string(), "trov task breakdown");
  EXPECT_NE(out->markdown.find("Usage: trov task split"), std::string::npos) << out->markdown;
  EXPECT_EQ(*out->value.find("help")->as_string(), out->markdown);
}

TEST(HelpCommand, PathBelowACommandWithoutSubcommands) {
  // A command that has no subcommands gives the same kind of error as a group, naming the path up
  // to the last word that was understood.
  auto out = help::help(Ctx{}, {"status", "foo"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().user_error()->message, "`trov status` has no command foo");
  EXPECT_EQ(out.error().user_error()->hint, "`trov status --help` lists them");
  auto deep = help::help(Ctx{}, {"project", "member", "nosuch"});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().user_error()->message, "`trov project member` has no command nosuch");
}

// The default data directory named in help is this platform's folder.
TEST(HelpCommand, ServeNamesTheLinuxDataFolder) {
  auto out = help::help(Ctx{}, {"serve"});
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->markdown.find("~/.local/share/trov/server"), std::string::npos) << out->markdown;
  EXPECT_EQ(out->markdown.find("Library"), std::string::npos) << out->markdown;
}

// A notice with a control character is dropped, so the second offer is the first one kept and the
// third does not replace it. Taking the notice also clears it; the state is shared by the whole
// process, so a test that offers one should take it again.
TEST(UpdateNotice, FirstVisibleNoticeOnce) {
  update_hint::offer("bad\x01notice");
  update_hint::offer("trov 0.3.0 is out: run `trov update`");
  update_hint::offer("a later one");
  EXPECT_EQ(update_hint::take(), "trov 0.3.0 is out: run `trov update`");
  EXPECT_EQ(update_hint::take(), std::nullopt);
}

TEST(DownloadProgress, ByteSizes) {
  EXPECT_EQ(version::byte_size(0), "0 bytes");
  EXPECT_EQ(version::byte_size(1023), "1023 bytes");
  EXPECT_EQ(version::byte_size(1024), "1.0 KiB");
  EXPECT_EQ(version::byte_size(1536), "1.5 KiB");
  // The unit is chosen before rounding: one byte short of a MiB is still counted in KiB, and
  // 1023.999 rounds to 1024.0.
  EXPECT_EQ(version::byte_size(1048575), "1024.0 KiB");
  EXPECT_EQ(version::byte_size(1048576), "1.0 MiB");
  // 104858 bytes are just over a tenth of a MiB, which gives 5.1.
  EXPECT_EQ(version::byte_size(5 * 1048576 + 104858), "5.1 MiB");
}

}  // namespace
}  // namespace trov::cli

namespace trov::cli {
namespace {

TEST(DownloadProgress, ConsoleLine) {
  std::string empty20;
  for (int i = 0; i < 20; ++i) empty20 += "\u2591";
  // A total of zero must give 0% without dividing by it, and with no time elapsed the speed is
  // left out.
  EXPECT_EQ(version::progress_line("0.2.9", 0, 0, 0.0), "\r\x1b[2KDownloading trov 0.2.9 " + empty20 + " 0 bytes of 0 bytes (0%)");
  std::string half;
  for (int i = 0; i < 20; ++i) half += i < 10 ? "\u2588" : "\u2591";
  // 1024 of 2048 bytes is 50%, so 10 of the 20 cells are filled, and 1024 bytes in one second make
  // 1.0 KiB/s.
  EXPECT_EQ(version::progress_line("0.2.9", 1024, 2048, 1.0),
            "\r\x1b[2KDownloading trov 0.2.9 " + half + " 1.0 KiB of 2.0 KiB (50%), 1.0 KiB/s");
  EXPECT_EQ(version::progress_line("1", 99, 100, 0.1).find("(99%)") != std::string::npos, true);
}

}  // namespace
}  // namespace trov::cli

namespace trov::cli {
namespace {

TEST(UpdateNotice, PrintedUnlessSuppressed) {
  EXPECT_EQ(update_hint::render({}, "new release"), "\nnew release.\n");
  // A variable set to an empty value does not suppress the notice.
  EXPECT_EQ(update_hint::render({{"TROV_NO_UPDATE_HINT", ""}}, "new release"), "\nnew release.\n");
  EXPECT_EQ(update_hint::render({{"TROV_NO_UPDATE_HINT", "1"}}, "new release"), "");
  EXPECT_EQ(update_hint::render({}, std::nullopt), "");
}

}  // namespace
}  // namespace trov::cli
