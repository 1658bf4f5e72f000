/*
 * Turns the static command tables into help text and usage lines. Each entry point takes a chain
 * of commands, root first and the described command last, so the chain must hold at least one.
 * Short and long help share render, which collects rows for subcommands, positionals and options
 * and lets table lay them out. The usage line is built apart, since error reports use it without
 * the rest.
 */
#include <fmt/format.h>

#include "cli/parser/names.h"
#include "cli/parser/parser.h"

namespace trov::cli::parser {

namespace {

// Dots go outside the brackets, so an optional repeated option reads [--rev <REV>]... in the usage
// line. Positionals get their brackets here because display_arg looks at `required` alone and
// would add the dots itself.
std::string usage_piece(const Arg& a) {
  std::string inner;
  // An argument that another one can free from being required shows as optional.
  bool required = a.required && a.required_unless.empty();
  if (a.positional) {
    inner = required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  } else {
    inner = display_arg(a);
    if (!required) inner = "[" + inner + "]";
  }
  if (a.shape == Shape::Repeat) inner += "...";
  return inner;
}

// The left column of an option in help: "-c, --changeset <ID>", "    --view <VIEW>", "-C <DIR>".
std::string option_left(const Arg& a) {
  // A long-only option is indented by four spaces, the width of "-c, ", so that long names line up
  // whether or not a short one stands before them.
  std::string s;
  if (a.short_name != 0 && !a.long_name.empty()) s = fmt::format("-{}, --{}", a.short_name, a.long_name);
  else if (a.short_name != 0) s = fmt::format("-{}", a.short_name);
  else s = fmt::format("    --{}", a.long_name);
  if (a.takes_value()) s += fmt::format(" <{}>", a.value_name);
  if (a.shape == Shape::Repeat && a.positional) s += "...";
  return s;
}

std::string arg_left(const Arg& a) {
  if (a.positional) {
    std::string s = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
    if (a.shape == Shape::Repeat) s += "...";
    return s;
  }
  return option_left(a);
}

// The bracketed notes after an argument's help: env, default, values, aliases.
std::string arg_notes(const Arg& a, const Env& env) {
  std::string notes;
  auto add = [&](const std::string& n) {
    if (!notes.empty()) notes += ' ';
    notes += n;
  };
  if (!a.env.empty()) {
    auto it = env.find(a.env);
    // A secret variable shows only its name even when it is set, in the same form as an unset one.
    if (it != env.end() && !is_secret_env(a.env)) add(fmt::format("[env: {}={}]", a.env, it->second));
    else add(fmt::format("[env: {}]", a.env));
  }
  // An empty default is left out, since "[default: ]" would tell the reader nothing.
  if (a.default_value != nullptr && *a.default_value != '\0') add(fmt::format("[default: {}]", a.default_value));
  if (a.kind == Kind::Bool) add("[possible values: true, false]");
  std::string aliases;
  for_each_name(a.aliases, [&](std::string_view n) { aliases += (aliases.empty() ? "--" : ", --") + std::string(n); });
  if (!aliases.empty()) add(fmt::format("[aliases: {}]", aliases));
  std::string shorts;
  for_each_name(a.short_aliases, [&](std::string_view n) { shorts += (shorts.empty() ? "-" : ", -") + std::string(n); });
  if (!shorts.empty()) add(fmt::format("[short aliases: {}]", shorts));
  return notes;
}

struct Row {
  std::string left;
  std::string right;
};

void table(std::string& out, std::string_view title, const std::vector<Row>& rows, bool long_form) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  // The widest left cell sets the column: with cells of 4 and 9 characters, help starts after 2 +
  // 9 + 2 = 13 characters on both rows. The long form puts help on its own line and ignores the
  // width.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (long_form) {
      out += "  " + r.left + "\n";
      if (!r.right.empty()) out += "          " + r.right + "\n";
      if (i + 1 < rows.size()) out += "\n";
    } else if (r.right.empty()) {
      out += "  " + r.left + "\n";
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
    }
  }
}

std::string render(std::span<const Command* const> chain, const Env& env, bool long_form) {
  const Command& c = *chain.back();
  const Command& root = *chain.front();
  std::string out;
  std::string_view about = long_form && !c.long_about.empty() ? c.long_about : c.about;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  std::vector<Row> commands;
  for (const Command& s : c.subs()) {
    std::string right(s.about);
    std::string aliases;
    for_each_name(s.aliases, [&](std::string_view n) { aliases += (aliases.empty() ? "" : ", ") + std::string(n); });
    if (!aliases.empty()) right += (right.empty() ? "" : " ") + fmt::format("[aliases: {}]", aliases);
    commands.push_back({std::string(s.name), right});
  }
  table(out, "Commands", commands, false);

  auto row = [&](const Arg& a) {
    std::string right(a.help);
    std::string notes = arg_notes(a, env);
    if (!notes.empty()) right += (right.empty() ? "" : " ") + notes;
    return Row{arg_left(a), right};
  };
  std::vector<Row> positionals, options;
  for (const Arg& a : c.args) (a.positional ? positionals : options).push_back(row(a));
  // At the root these options are already in c.args and would be listed twice.
  if (chain.size() > 1)
    for (const Arg& a : root.args) {
      // A command's own option of the same name hides the global one.
      bool shadowed = false;
      // The parser also tries a command's own options before the globals, so listing both would
      // promise a global which that name does not reach.
      for (const Arg& own : c.args)
        shadowed = shadowed || (!own.positional && ((!a.long_name.empty() && own.long_name == a.long_name) ||
                                                    (a.short_name != 0 && own.short_name == a.short_name)));
      if (a.global && !shadowed) options.push_back(row(a));
    }
  // The parser answers -h and --help itself, without a table entry, so their row is added here.
  // The Options section is therefore never empty.
  options.push_back({"-h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')"});
  table(out, "Arguments", positionals, long_form);
  table(out, "Options", options, long_form);
  if (long_form && !c.after_long_help.empty()) out += "\n" + std::string(c.after_long_help) + "\n";
  return out;
}

}  // namespace

std::string usage_line(std::span<const Command* const> chain) {
  std::string out;
  for (const Command* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  const Command& c = *chain.back();
  for (const Arg& a : c.args) out += " " + usage_piece(a);
  auto subs = c.subs();
  if (!subs.empty()) {
    // Angle brackets mark the subcommand as required, which the parser enforces for groups.
    // Otherwise it is optional: the root, or a command with more than four, shows [COMMAND], while
    // three named a, b and c show as [a | b | c].
    if (c.group) {
      out += " <COMMAND>";
    } else if (chain.size() == 1 || subs.size() > 4) {
      out += " [COMMAND]";
    } else {
      std::string names;
      for (const Command& s : subs) names += (names.empty() ? "" : " | ") + std::string(s.name);
      out += " [" + names + "]";
    }
  }
  return out;
}

std::string short_help(std::span<const Command* const> chain, const Env& env) { return render(chain, env, false); }

std::string long_help(std::span<const Command* const> chain, const Env& env) { return render(chain, env, true); }

}  // namespace trov::cli::parser
