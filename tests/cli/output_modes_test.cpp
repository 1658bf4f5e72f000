// Printing a command's result (Markdown, JSON, filtered values) and its
// errors (Markdown or one JSON object).

#include <gtest/gtest.h>

#include "cli/output.h"

namespace trov::cli {
namespace {

// Renders command results and errors and compares the text, mostly as whole strings, so key order,
// indentation and trailing newlines are checked too. A CommandOutput carries Markdown, a Json
// value and a flag; render_value takes it with a JSON switch and an optional filter. The filter is
// decided before the switch, and Markdown is what remains when neither is given. Errors go through
// render_error, which has only the switch.
Json sample() {
  // The bare 7 among the changesets has no members, so a path going on to id has to pass over it.
  auto r = json::parse(R"({"id":"abc","n":3,"changesets":[{"id":"a1","t":null},{"id":"b2","x":{"k":1}},7],
                          "obj":{"z":1,"a":"s"}})");
  EXPECT_TRUE(r.has_value());
  return *r;
}

// One line is expected for each match and nothing for a path without one. A name applied to an
// array goes to its elements, so changesets.id gives a1 and b2; an index picks one, +1 counting as
// 1, while -1 and 9 match nothing.
TEST(OutputSelect, FilterPaths) {
  struct Case {
    const char* filter;
    const char* printed;
  } cases[] = {
      {"id", "abc\n"},
      {"missing", ""},
      {"changesets.*.id", "a1\nb2\n"},
      {"changesets.id", "a1\nb2\n"},
      {"changesets[].id", "a1\nb2\n"},
      {"changesets.0.id", "a1\n"},
      {"changesets.+1.id", "b2\n"},
      {"changesets.-1", ""},
      {"changesets.9", ""},
      {"changesets.2", "7\n"},
      {"changesets.0.t", "null\n"},
      {"changesets.1.x", "{\"k\":1}\n"},
      {"obj.*", "\"s\"\n1\n"},  // key order: a, then z
      {"n", "3\n"},
      {"..id..", "abc\n"},
      {"id.more", ""},
  };
  Json v = sample();
  for (const auto& c : cases) {
    CommandOutput out{"md", v, false};
    std::string got = output::render_value(out, false, std::string(c.filter));
    // Matched text prints bare, so obj.* gives s, then 1.
    if (std::string(c.filter) == "obj.*") EXPECT_EQ(got, "s\n1\n") << c.filter;
    else EXPECT_EQ(got, c.printed) << c.filter;
  }
}

// Both . and an empty filter name no member and so select the whole value, its keys sorted: b
// comes first in the source and last in the output.
TEST(OutputSelect, WholeValueFilterIsCompactAndWinsOverJson) {
  Json v = *json::parse(R"({"b":[1,2],"a":"x"})");
  CommandOutput out{"md", v, false};
  EXPECT_EQ(output::render_value(out, true, std::string(".")), "{\"a\":\"x\",\"b\":[1,2]}\n");
  EXPECT_EQ(output::render_value(out, false, std::string("")), "{\"a\":\"x\",\"b\":[1,2]}\n");
}

// A member built only when the value is printed: not for Markdown, in its
// place for --json and a filter.
TEST(OutputPrint, AMemberCompletedWhenPrinted) {
  int built = 0;
  CommandOutput out{"Done.\n", *json::parse(R"({"a":1,"files":null,"z":2})"), false};
  out.complete_value = [&built](Json& v) {
    ++built;
    v.set("files", *json::parse(R"([{"path":"f"}])"));
  };
  EXPECT_EQ(output::render_value(out, false, std::nullopt), "Done.\n");
  EXPECT_EQ(built, 0);
  EXPECT_EQ(output::render_value(out, false, std::string("files.*.path")), "f\n");
  EXPECT_EQ(output::render_value(out, false, std::string(".")), "{\"a\":1,\"files\":[{\"path\":\"f\"}],\"z\":2}\n");
  EXPECT_NE(output::render_value(out, true, std::nullopt).find("\"path\": \"f\""), std::string::npos);
  // Three of the four calls print the value, and each runs the callback again: nothing is kept
  // between calls.
  EXPECT_EQ(built, 3);
}

// What print_value writes is what render_value gives, in every mode (the
// Markdown is written without a copy of it).
TEST(OutputPrint, PrintedAsRendered) {
  const Json v = *json::parse(R"({"a":"x"})");
  const CommandOutput outs[] = {
      {"Done.\n\n\n  ", v, false}, {"one line", v, false}, {" \n\t\r\n", v, false}, {"", v, false},
      {"Done.\n", v, true},
  };
  for (const CommandOutput& out : outs)
    for (bool json : {false, true})
      for (const std::optional<std::string>& filter : {std::optional<std::string>(), std::optional<std::string>("a")}) {
        // Capture has to begin before print_value writes; GetCapturedStdout ends it, so each
        // combination is compared alone.
        testing::internal::CaptureStdout();
        output::print_value(out, json, filter);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), output::render_value(out, json, filter))
            << out.markdown << " " << json << " " << filter.has_value();
      }
}

TEST(OutputPrint, Modes) {
  Json v = *json::parse(R"({"b":{"y":1,"x":[]},"a":"x"})");
  CommandOutput out{"Done.\n\n\n  ", v, false};
  EXPECT_EQ(output::render_value(out, false, std::nullopt), "Done.\n");
  EXPECT_EQ(output::render_value(out, true, std::nullopt),
            "{\n  \"a\": \"x\",\n  \"b\": {\n    \"x\": [],\n    \"y\": 1\n  }\n}\n");
  // Empty Markdown prints nothing, not even a newline, but the JSON form still prints the value.
  CommandOutput empty{"", v, false};
  EXPECT_EQ(output::render_value(empty, false, std::nullopt), "");
  EXPECT_NE(output::render_value(empty, true, std::nullopt), "");
  // A true third field silences all modes, even a filter that would match.
  CommandOutput printed{"x", v, true};
  EXPECT_EQ(output::render_value(printed, false, std::nullopt), "");
  EXPECT_EQ(output::render_value(printed, true, std::nullopt), "");
  EXPECT_EQ(output::render_value(printed, false, std::string("a")), "");
}

TEST(OutputPrint, NextSteps) {
  EXPECT_EQ(output::next_steps({}), "");
  EXPECT_EQ(output::next_steps({"`trov a` to a", "`trov b` to b"}), "\n**Next:**\n- `trov a` to a\n- `trov b` to b\n");
}

TEST(ErrorOutput, PlainErrorWithContext) {
  // The expected text is built with display() because the system's wording for an error code
  // differs between platforms.
  CommandError e = CommandError::io(std::make_error_code(std::errc::no_such_file_or_directory)).context("reading x");
  std::string md = output::render_error(e, false);
  EXPECT_EQ(md, "**Error:** " + e.display() + "\n");
  EXPECT_EQ(md.rfind("**Error:** reading x: ", 0), 0u);
  EXPECT_EQ(output::render_error(e, true),
            "{\n  \"detail\": null,\n  \"error\": \"error\",\n  \"hint\": null,\n  \"message\": \"" + e.display() +
                "\"\n}\n");
}

TEST(ErrorOutput, DetailLines) {
  UserError u = UserError::make("it failed", "`trov status`");
  u.code = "conflict";
  // The object with neither member and the number 3 give no line; the path 5 is not text, so its
  // backticks stay empty.
  u.detail = *json::parse(R"([{"path":"a.txt","reason":"both changed"},"plain line",{"nopath":1},
                              {"path":5,"reason":"numeric path"},3])");
  EXPECT_EQ(output::render_error(u, false),
            "**Error:** it failed\n- `a.txt`: both changed\n- plain line\n- ``: numeric path\n\n**Next:** `trov status`\n");
}

// An object is not a list of lines, so Markdown omits it.
TEST(ErrorOutput, NonArrayDetailOnlyInJsonAndNoHint) {
  UserError u = UserError::make("bad");
  u.detail = *json::parse(R"({"server_version":3})");
  EXPECT_EQ(output::render_error(u, false), "**Error:** bad\n");
  EXPECT_EQ(output::render_error(u, true),
            "{\n  \"detail\": {\n    \"server_version\": 3\n  },\n  \"error\": \"error\",\n  \"hint\": null,\n  "
            "\"message\": \"bad\"\n}\n");
}

}  // namespace
}  // namespace trov::cli
