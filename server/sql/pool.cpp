/*
 * Lends PostgreSQL sessions to callers and takes them back, with at most max_open_ in existence.
 * create() turns the URL into connection settings without connecting; get() reuses an idle
 * session, opens a new one or waits for one; the destructor of PooledConn hands it to give_back().
 * The mutex guards the idle list and open_, which counts idle sessions, lent ones and those still
 * being opened. Connecting, rolling back and closing happen outside the lock, so a slow server
 * doesn't block the other callers.
 */
#include "server/sql/pool.h"

#include "server/sql/libpq.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/sql/metrics.h"
#include "server/sql/pg.h"

namespace trov::sql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Replaces the value in place when the key exists, so a keyword appears once in the settings.
void set_setting(std::vector<std::pair<std::string, std::string>>& s, const std::string& key, std::string value) {
  for (auto& [k, v] : s)
    if (k == key) {
      v = std::move(value);
      return;
    }
  s.emplace_back(key, std::move(value));
}

const std::string* find_setting(const std::vector<std::pair<std::string, std::string>>& s, const std::string& key) {
  for (auto& [k, v] : s)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

DbResult<std::shared_ptr<Pool>> Pool::create(std::string_view url, size_t max_open, Stores stores) {
  TROV_TRY(load_libpq());
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* opts = libpq().PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    std::string m = err ? err : "invalid connection string";
    libpq().PQfreemem(err);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return std::unexpected(DbError::other("invalid database URL: " + m));
  }
  std::shared_ptr<Pool> pool(new Pool());
  // The parser lists the keywords it knows, with a null value where nothing is set; those are
  // skipped. The strings are copied, since the list is freed right after.
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val) pool->settings_.emplace_back(o->keyword, o->val);
  libpq().PQconninfoFree(opts);

  // These three override whatever the URL says.
  set_setting(pool->settings_, "connect_timeout", "10");
  set_setting(pool->settings_, "keepalives", "1");
  set_setting(pool->settings_, "application_name", "trov");
  const std::string* mode = find_setting(pool->settings_, "sslmode");
  // Both modes check the server's certificate and need a root file. One named in the URL wins,
  // then SSL_CERT_FILE, then the system bundle. A missing file is reported here and not at the
  // first connection.
  if (mode && (*mode == "verify-ca" || *mode == "verify-full") && !find_setting(pool->settings_, "sslrootcert")) {
    const char* file = std::getenv("SSL_CERT_FILE");
    std::string root = file && *file ? file : SYSTEM_CA_BUNDLE;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
      return std::unexpected(DbError::other("no CA certificates to verify the database server with: " + root));
    set_setting(pool->settings_, "sslrootcert", root);
  }
  pool->stores_ = std::move(stores);
  // With 0 no session could ever be opened and get() would only time out.
  pool->max_open_ = max_open == 0 ? 1 : max_open;
  return pool;
}

Pool::~Pool() {
  std::vector<std::unique_ptr<PgClient>> idle = std::move(idle_);
  if (idle.empty()) return;
  // Sessions are closed on a thread of their own, never on the dropping thread.
  try {
    std::thread([idle = std::move(idle)]() mutable { idle.clear(); }).join();
  } catch (...) {
  }
}

size_t Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

DbResult<PooledConn> Pool::get() {
  const auto start = Clock::now();
  bool waited = false;
  // Only calls that had to wait are counted, once each, with the time since get() began.
  auto count_wait = [&] {
    if (!waited) return;
    auto& m = metrics();
    m.pool_waits.fetch_add(1, std::memory_order_relaxed);
    m.pool_wait_us.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()),
        std::memory_order_relaxed);
  };
  // Must be called without the lock. The lent connection holds a shared pointer to the pool, so
  // the pool outlives every session it has lent.
  auto lend = [&](std::unique_ptr<PgClient> client) {
    count_wait();
    metrics().pool_in_use.fetch_add(1, std::memory_order_relaxed);
    return PooledConn(shared_from_this(), std::make_unique<Conn>(std::move(client), stores_));
  };

  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      // The session returned last is taken first.
      std::unique_ptr<PgClient> client = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // A session that died while idle, or still has a transaction open, is dropped and its slot
      // freed; the loop then looks again.
      if (client->is_closed() || client->depth() != 0) {
        client.reset();  // closed outside the lock
        lock.lock();
        --open_;
        continue;
      }
      return lend(std::move(client));
    }
    if (open_ >= max_open_) {
      waited = true;
      // Each wake-up starts a new full round, so the total wait can be longer than wait_round_.
      // Another caller may have taken the session first, hence the return to the top of the loop.
      if (wake_.wait_for(lock, wait_round_) == std::cv_status::no_timeout) continue;
      // After a timeout the state is checked once more, in case a session or slot became free at
      // the same moment.
      if (!idle_.empty() || open_ < max_open_) continue;
      lock.unlock();
      count_wait();
      return std::unexpected(DbError::other("timed out waiting for a database connection"));
    }
    // The slot is taken before the lock is released; otherwise several callers could connect at
    // once and pass the limit.
    ++open_;
    lock.unlock();
    auto client = PgClient::connect(settings_);
    if (!client) {
      lock.lock();
      // Frees the reserved slot and wakes a waiter, which may now try to connect itself.
      --open_;
      wake_.notify_one();
      lock.unlock();
      count_wait();
      return std::unexpected(std::move(client.error()));
    }
    return lend(std::move(*client));
  }
}

void Pool::give_back(std::unique_ptr<Conn> conn) {
  metrics().pool_in_use.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<PgClient> client = conn->take_pg_client();
  conn.reset();
  // Without a client there is nothing to put back, but its slot must be freed or the pool would
  // shrink for good.
  if (!client) {
    std::lock_guard lock(mu_);
    --open_;
    wake_.notify_one();
    return;
  }
  client->clear_stop();
  // The network round trip happens before the pool's lock is taken.
  client->rollback_if_open();
  // Declared outside the locked block so that a dead session is closed after the mutex is
  // released.
  std::unique_ptr<PgClient> closed;
  {
    std::lock_guard lock(mu_);
    if (client->is_closed()) {
      --open_;
      closed = std::move(client);
    } else {
      idle_.push_back(std::move(client));
    }
    // Either way a waiter can go on: with the idle session or with the freed slot.
    wake_.notify_one();
  }
}

PooledConn::~PooledConn() {
  // A PooledConn that was moved from holds nothing and gives nothing back.
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

}  // namespace trov::sql
