#pragma once

// Helpers for pack tests: blobs that delta well, and git's own verdict on a
// pack written to disk.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/object.h"
#include "server/store/pack.h"

namespace trov::test {

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = char(rng());
  return b;
}

// Versions of one file: each is the one before with a few bytes changed.
inline std::vector<Bytes> versions(size_t count, size_t size, uint32_t seed) {
  std::vector<Bytes> out;
  Bytes cur = random_bytes(size, seed);
  for (size_t i = 0; i < count; ++i) {
    cur.replace((i * 977) % (size - 8), 8, "v" + std::to_string(1000000 + i).substr(0, 7));
    out.push_back(cur);
  }
  return out;
}

struct Blobs {
  std::vector<pack::PackObject> objects;
  std::vector<Bytes> data;
  void add(Bytes b, uint8_t kind = 1) {
    Hash id = kind == 1 ? object::hash_object(ObjectKind::Blob, b) : object::hash_object(ObjectKind(kind), b);
    objects.push_back({id, kind});
    data.push_back(std::move(b));
  }
  pack::LoadFn loader() const {
    return [this](size_t i) -> CoreResult<Bytes> { return data[i]; };
  }
};

inline void write_file(const std::filesystem::path& p, BytesView b) {
  std::ofstream f(p, std::ios::binary);
  f.write(b.data(), std::streamsize(b.size()));
}

struct GitVerdict {
  int status = -1;
  std::string output;
};

// Writes the pack and its index into `dir` and runs `git verify-pack -v`.
inline GitVerdict verify_pack(const std::filesystem::path& dir, const pack::BuiltPack& p) {
  auto base = dir / ("pack-" + p.name);
  write_file(base.string() + ".pack", p.pack);
  write_file(base.string() + ".idx", p.idx);
  std::string cmd = "git verify-pack -v '" + base.string() + ".idx' 2>&1";
  GitVerdict v;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return v;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.output.append(buf, n);
  v.status = ::pclose(f);
  return v;
}

}  // namespace trov::test
