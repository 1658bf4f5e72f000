/*
 * Keeps computed projections in memory for the whole process and hashes their keys with SipHash
 * under a random key. find and insert take the same lock, and the first insert makes the map
 * together with its hash key, which then stays the same until the process ends.
 */
#include "server/land/projection_memo.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace trov::projection {

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of 32 bytes under a 128-bit key.
uint64_t siphash13(const std::array<uint64_t, 2>& k, const std::array<uint64_t, 4>& m) {
  uint64_t v0 = k[0] ^ 0x736f6d6570736575ULL, v1 = k[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k[0] ^ 0x6c7967656e657261ULL, v3 = k[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  for (uint64_t w : m) {
    v3 ^= w;
    round();
    v0 ^= w;
  }
  // The closing word carries the message length in its top byte: 4 words are 32 bytes, so it is
  // 0x20 shifted left by 56.
  const uint64_t last = uint64_t(m.size() * 8) << 56;
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::array<uint64_t, 2> random_key() {
  std::array<uint64_t, 2> k{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
    std::random_device rd;
    k = {(uint64_t(rd()) << 32) | rd(), (uint64_t(rd()) << 32) | rd()};
  }
  return k;
}

}  // namespace

// Packs the key into 32 bytes: 16 of id, then the two sequence numbers mixed with the version.
// Keys whose hashes collide are still told apart by MemoKey's equality.
size_t Memo::KeyHash::operator()(const MemoKey& key) const noexcept {
  std::array<uint64_t, 4> m{};
  std::memcpy(m.data(), key.id.bytes.data(), 16);
  m[2] = uint64_t(key.base_seq) ^ (uint64_t(key.version) << 32);
  m[3] = uint64_t(key.stale_seq) ^ key.version;
  return size_t(siphash13(k, m));
}

// The returned pointer keeps the projection alive even if a later insert empties the map.
std::shared_ptr<const Projection> Memo::find(const MemoKey& key) const {
  std::lock_guard g(mu_);
  if (!map_) return nullptr;
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : it->second;
}

void Memo::insert(const MemoKey& key, std::shared_ptr<const Projection> p) {
  std::lock_guard g(mu_);
  if (!map_) map_.emplace(0, KeyHash{random_key()});
  else if (map_->size() >= EMPTY_AT) map_->clear();
  map_->insert_or_assign(key, std::move(p));
}

size_t Memo::size() const {
  std::lock_guard g(mu_);
  return map_ ? map_->size() : 0;
}

Memo& memo() {
  static Memo m;
  return m;
}

}  // namespace trov::projection
