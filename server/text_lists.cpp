/*
 * Three splitters share one cutting loop and differ in which pieces they keep and in what form.
 * The word and comma lists judge a piece by its trimmed text and return owned strings, while the
 * plain split returns views, which must not outlive the caller's text.
 */
#include "server/text_lists.h"

#include "core/names.h"

namespace trov::text {

namespace {

using trov::trim_white_space;

template <class F>
void for_each_piece(std::string_view text, std::string_view seps, F f) {
  size_t start = 0;
  for (;;) {
    size_t at = text.find_first_of(seps, start);
    // When no separator is left, the rest of the text is the last piece. So f runs at least once,
    // with an empty piece for empty text, and dropping empties is up to the callers.
    f(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> split_word_list(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, ", ", [&](std::string_view piece) {
    std::string_view t = trim_white_space(piece);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, ",", [&](std::string_view piece) {
    if (!trim_white_space(piece).empty()) out.emplace_back(piece);
  });
  return out;
}

std::vector<std::string_view> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for_each_piece(text, std::string_view(&sep, 1), [&](std::string_view piece) {
    if (!piece.empty()) out.push_back(piece);
  });
  return out;
}

}  // namespace trov::text
