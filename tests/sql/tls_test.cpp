/*
 * Connects to a live PostgreSQL server and checks that verify-ca and verify-full accept its
 * certificate under the right CA and refuse it under another. For each mode, SSL_CERT_FILE is set
 * before the pool is created, because it decides which CA that pool uses. The variable belongs to
 * the whole process, so it is removed at the end.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>

#include "server/sql/pg.h"
#include "server/sql/pool.h"
#include "tests/sql/backend.h"

namespace trov::sql {
namespace {

// The test server's certificate is signed by a throw-away CA (scripts/test):
// the verifying sslmodes connect with that CA and refuse the server with another.
TEST(PostgresTls, VerifyingModesCheckTheServersCertificate) {
  const char* right_ca = std::getenv("TROV_TEST_PG_CA");
  auto database = testing::PgDatabase::create();
  if (!database || !right_ca) GTEST_SKIP() << "TROV_TEST_PG_URL or TROV_TEST_PG_CA is not set";
  test::TempDir tmp;
  std::string wrong_ca = (tmp.path() / "other-ca.crt").string();
  // The other CA is self-signed and made on the spot, so the refusal below comes from the signer
  // alone.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {}/k.pem -out {} "
      "-days 1 -subj '/CN=another CA' 2>/dev/null",
      tmp.path().string(), wrong_ca);
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  for (const char* mode : {"verify-ca", "verify-full"}) {
    std::string url = database->url() + " sslmode=" + mode;
    ::setenv("SSL_CERT_FILE", right_ca, 1);
    auto pool = Pool::create(url, 1, {});
    ASSERT_TRUE(pool) << pool.error().display();
    bool has_root = false;
    for (auto& [k, v] : (*pool)->settings()) {
      if (k == "sslmode") {
        EXPECT_EQ(v, mode) << "the verifying mode is kept";
      }
      if (k == "sslrootcert") has_root = v == right_ca;
    }
    EXPECT_TRUE(has_root);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn) << mode << ": " << conn.error().display();
    EXPECT_EQ(PQsslInUse((*conn)->pg_client().raw()), 1);

    ::setenv("SSL_CERT_FILE", wrong_ca.c_str(), 1);
    // Creating the pool succeeds even with the wrong CA; the certificate is refused when get asks
    // for a connection.
    auto refused = Pool::create(url, 1, {});
    ASSERT_TRUE(refused);
    auto none = (*refused)->get();
    ASSERT_FALSE(none) << mode << " connected to a server its CA did not sign";
    EXPECT_NE(none.error().display().find("certificate verify failed"), std::string::npos) << none.error().display();
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace trov::sql
