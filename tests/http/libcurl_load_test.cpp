/*
 * Checks that loading the curl shared library gives either one shared value or a readable error,
 * and that the URL wrapper can parse once the library is loaded.
 */
#include "lib/libcurl.h"

#include <gtest/gtest.h>

#include "server/http/curl_url.h"

namespace trov::transport {
namespace {

TEST(LibCurlLoad, AMissingLibraryIsAClearError) {
  auto r = open_libcurl("libcurl-missing.so.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "libcurl-missing.so.4 could not be loaded: cannot open shared object file: No such file or directory");
}

TEST(LibCurlLoad, OpensOnceForUrlsAndHandles) {
  auto a = load_libcurl();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *load_libcurl());
  http::CurlUrl u;
  ASSERT_EQ(u.set("https://Example.org:8443/a/b?c"), CURLUE_OK);
  EXPECT_EQ(u.get(CURLUPART_HOST), "Example.org");
  EXPECT_EQ(u.get(CURLUPART_PORT), "8443");
  // The bracket of the IPv6 address is never closed, so the parser has to refuse it.
  EXPECT_NE(u.set("http://[::1"), CURLUE_OK);
  EXPECT_FALSE(http::CurlUrl::error_text(CURLUE_BAD_IPV6).empty());
}

}  // namespace
}  // namespace trov::transport
