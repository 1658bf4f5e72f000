#pragma once

// The PostgreSQL connection pool: sessions opened on demand up to a maximum,
// lent last-in first-out, waited for in rounds of 30 s, and taken back rolled
// back and clean.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/sql/conn.h"
#include "server/sql/error.h"

namespace trov::sql {

class Pool;
class PgClient;

// A lent connection; given back to its pool when it ends.
class PooledConn {
 public:
  PooledConn(PooledConn&& o) noexcept = default;
  PooledConn& operator=(PooledConn&&) = delete;
  ~PooledConn();

  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  Conn& operator*() { return *conn_; }

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL (URL or key=value form); connect timeout 10 s, keepalives
  // on and application_name "trov" whatever it said. The verifying sslmodes
  // (verify-ca, verify-full) are kept and, unless the URL names sslrootcert,
  // trust SSL_CERT_FILE or else the system's CA bundle.
  static DbResult<std::shared_ptr<Pool>> create(std::string_view url, size_t max_open, Stores stores);
  // The name the connection Parts use.
  static DbResult<std::shared_ptr<Pool>> new_pool(std::string_view url, size_t max_open, Stores stores) {
    return create(url, max_open, std::move(stores));
  }
  ~Pool();

  DbResult<PooledConn> get();

  // The connection settings after the rewrites above (keyword, value).
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  size_t open_count() const;
  size_t idle_count() const;
  size_t max_open() const { return max_open_; }
  // How long one wait round lasts (30 s; tests make it shorter).
  void set_wait_round(std::chrono::milliseconds d) { wait_round_ = d; }

 private:
  friend class PooledConn;
  Pool() = default;
  void give_back(std::unique_ptr<Conn> conn);

  std::vector<std::pair<std::string, std::string>> settings_;
  Stores stores_;
  size_t max_open_ = 1;
  std::chrono::milliseconds wait_round_{30000};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<PgClient>> idle_;
  size_t open_ = 0;
};

}  // namespace trov::sql
