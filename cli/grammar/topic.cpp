// Topic and image commands.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

constexpr Arg show_args[] = {pos("topic", "TOPIC").need()};

// Landing together is the default, so the switch is worded the other way round: --separately turns
// it off. set_args uses a true/false option for the same property.
constexpr Arg new_args[] = {
    pos("name", "NAME").need(),
    opt("description", "description", "DESCRIPTION").sh('d').dflt(""),
    sw("separately", "separately").h("Let its changesets land one at a time instead"),
};

// --together takes a value instead of being a switch because an edit has three cases: true, false,
// or not given, which leaves the topic as it is. The description has no default for the same
// reason. --after and --not-after add and remove single topics and can be repeated, so the order
// on other topics is not replaced as a whole.
constexpr Arg set_args[] = {
    pos("topic", "TOPIC").need().h("Its id, a prefix of the id, or its name (a new name starts a topic)"),
    opt("name", "name", "NAME").h("A new name"),
    opt("description", "description", "DESCRIPTION").sh('d'),
    opt("together", "together", "TOGETHER").k(Kind::Bool).h("true/false"),
    opt("after", "after", "TOPIC")
        .many()
        .h("Land after this topic: every changeset in flight in it lands first (or in the same land). Give it more "
           "than once"),
    opt("not_after", "not-after", "TOPIC").many().h("Stop landing after this topic"),
};

// list has no record because it takes no arguments. The other three commands have their own, since
// they accept different things.
constexpr Command topic_table[] = {
    {.name = "list", .about = "Topics with changesets in flight"},
    {.name = "show",
     .about = "A topic and its changesets. TOPIC is its id, a prefix of the id, or its name",
     .record = "Show",
     .args = show_args},
    {.name = "new",
     .about = "Start a topic: a group of changesets (dependent or not) that land together. It gets an id; the name is "
              "a label you can change",
     .record = "New",
     .args = new_args},
    {.name = "set",
     .about = "Rename a topic, change its description or whether its changesets land together, or make it land after "
              "other topics",
     .record = "Set",
     .args = set_args},
};

std::span<const Command> topic_subcommands() { return topic_table; }

// need() together with many() asks for one file or more. There is a single --alt for the whole
// call, so it is not matched to a particular file.
constexpr Arg upload_args[] = {
    pos("files", "FILES").need().many().k(Kind::Path),
    opt("alt", "alt", "ALT").h("Alt text (what the picture shows); defaults to the file's name"),
};

// The default is written as text and has to be valid for its Kind, here a whole number.
constexpr Arg image_list_args[] = {
    opt("limit", "limit", "LIMIT").k(Kind::Usize).dflt("30"),
};

constexpr Command image_table[] = {
    {.name = "upload",
     .about = "Upload PNG, JPEG, GIF or WebP files (up to 10 MB each); prints the Markdown for each",
     .record = "Upload",
     .args = upload_args},
    {.name = "list",
     .about = "The images you uploaded, newest first, and how much space they take",
     .record = "List",
     .args = image_list_args},
};

std::span<const Command> image_subcommands() { return image_table; }

// Both entries are groups without a record, so the work is done by their subcommands. The short
// summary of image is cut at its first colon in the overview, to Images for Markdown, so the words
// before the colon have to make sense alone.
constexpr Command commands[] = {
    {.name = "topic", .about = "Topics: named groups of changesets", .subcommands = &topic_subcommands, .group = true},
    {.name = "image",
     .about = "Images for Markdown: upload a screenshot and paste the Markdown it prints into a changeset "
              "description, a task's writeup or a blog post",
     .long_about = "Images for Markdown: upload a screenshot and paste the Markdown it prints into a changeset "
                   "description, a task's writeup or a blog post.\n\n```text trov image upload after.png --alt \"The "
                   "new changeset list\" trov image list                  # your uploads and the space they take "
                   "```\n\nPictures go to the server you are signed in to (the worktree's, or `--server`), are "
                   "re-encoded (PNG, or JPEG for a JPEG) and served at `/-/images/<sha256>.<ext>` to anyone with that "
                   "address.",
     .subcommands = &image_subcommands,
     .group = true},
};

}  // namespace

std::span<const Command> topic_commands() { return commands; }

}  // namespace trov::cli::grammar
