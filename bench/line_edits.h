#pragma once

// Edits of a text held as lines, for the benchmarks that need a text and an
// edited form of it.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace trov::bench {

// `count` edits (replace, insert or delete a line) at scattered places chosen
// by `seed`; places are taken among the first `lines` lines, from those whose
// index % 2 == parity, so that two edit sets with different parities do not
// overlap.
inline std::vector<std::string> scattered_edits(std::vector<std::string> ls, int lines, int count, unsigned seed,
                                                int parity) {
  std::mt19937 rng(seed);
  std::vector<int> at;
  for (int i = 0; i < count; ++i) at.push_back(static_cast<int>(rng() % (lines / 2)) * 2 + parity);
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    switch (rng() % 3) {
      case 0: ls[*it] = "changed " + std::to_string(*it) + "\n"; break;
      case 1: ls.insert(ls.begin() + *it, "inserted before " + std::to_string(*it) + "\n"); break;
      case 2: ls.erase(ls.begin() + *it); break;
    }
  }
  return ls;
}

inline std::string join_lines(const std::vector<std::string>& ls) {
  std::string s;
  for (const auto& l : ls) s += l;
  return s;
}

}  // namespace trov::bench
