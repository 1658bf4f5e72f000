#pragma once

// A file history over a memory store, for the rendering and text tests.

#include <gtest/gtest.h>

#include <string>

#include "core/change_cache.h"
#include "core/graph.h"
#include "core/graph_store.h"
#include "core/live_text.h"
#include "core/store.h"
#include "core/text_graph.h"

namespace trov::text_fixture {

struct History {
  MemoryStore store;
  ChangeCache cache{store};

  // Stores and applies a change; gives its id.
  Hash add(Graph& g, const Change& c) {
    Hash id = *graph::store_change(store, c);
    auto r = graph::apply_change(g, id, c);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return id;
  }

  // The change that turns g's text into `text` (must exist), applied.
  Hash edit(Graph& g, BytesView text, bool binary = false) {
    auto c = graph::diff_text(g, cache, text, binary);
    EXPECT_TRUE(c.has_value()) << c.error().display();
    EXPECT_TRUE(c->has_value()) << "no change for " << text;
    return add(g, **c);
  }

  RenderedText render(const Graph& g, bool markers = true, bool all_sides = false,
                      std::function<std::string(const Hash&)> name_of = nullptr) {
    if (!name_of) name_of = [](const Hash& h) { return hash::short_hex(h); };
    auto r = graph::render_text(g, cache, RenderOptions{name_of, markers, all_sides});
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : RenderedText{};
  }
};

inline std::string short_id(const Hash& h) { return hash::short_hex(h); }

}  // namespace trov::text_fixture
