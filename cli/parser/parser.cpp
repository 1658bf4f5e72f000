/*
 * Turns command-line words into typed values for each command level, or into one error. The scan
 * keeps a stack of levels, root first: a word that names a subcommand pushes a level, and options
 * fill the current level or, if global, the root's. After the last word, finish fills gaps from
 * the environment and then from defaults, copies the result, and checks conflicts and requirements
 * level by level. A failing step stores the error and returns false, which ends the parse;
 * requests for help travel the same way.
 */
#include "cli/parser/parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/parser/names.h"
#include "cli/parser/value_kinds.h"
#include "core/roles.h"
#include "core/utf8.h"
#include "lib/revision.h"
#include "lib/tasks/priority.h"

namespace trov::cli::parser {

// ---- Level accessors -------------------------------------------------------

const std::vector<Value>* Level::get(std::string_view id) const {
  // An id with an empty list counts as absent, because the parse creates empty slots while it
  // looks at arguments. A non-null result therefore has a front().
  auto it = values.find(id);
  return it == values.end() || it->second.empty() ? nullptr : &it->second;
}

bool Level::has(std::string_view id) const { return get(id) != nullptr; }

std::optional<Source> Level::source(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  // The first value speaks for all: fill adds only to an empty slot, so one argument never mixes
  // command line, environment and default.
  return v->front().source;
}

bool Level::flag(std::string_view id) const {
  auto v = get(id);
  return v && v->front().flag;
}

std::optional<std::string> Level::text(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  return v->front().text;
}

std::vector<std::string> Level::texts(std::string_view id) const {
  std::vector<std::string> out;
  if (auto v = get(id))
    for (const auto& x : *v) out.push_back(x.text);
  return out;
}

std::optional<bool> Level::yes_no(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  return v->front().flag;
}

std::optional<int64_t> Level::i64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  return v->front().i;
}

std::optional<uint64_t> Level::u64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  return v->front().u;
}

std::optional<uint32_t> Level::u32(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  // The cast loses nothing for kind U32, whose range ends at 4294967295; for a U64 argument
  // holding 4294967296 it would give 0.
  return static_cast<uint32_t>(v->front().u);
}

std::optional<uint8_t> Level::priority(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(v->front().u);
}

std::vector<std::string_view> ParseResult::path() const {
  std::vector<std::string_view> out;
  // Starts at 1 to leave out the root, unlike the path in a ParseError, which begins with the
  // root's name.
  for (size_t i = 1; i < levels.size(); ++i) out.push_back(levels[i].name());
  return out;
}

std::string ParseError::report() const {
  if (kind == ErrorKind::HelpShort || kind == ErrorKind::HelpLong || kind == ErrorKind::GroupHelp) return help;
  std::string out = fmt::format("error: {}\n", message);
  if (!usage.empty()) out += fmt::format("\nUsage: {}\n", usage);
  out += "\nFor more information, try '--help'.\n";
  return out;
}

// ---- Display forms ---------------------------------------------------------

std::string display_arg(const Arg& a) {
  if (a.positional) {
    std::string s = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
    if (a.shape == Shape::Repeat) s += "...";
    return s;
  }
  std::string s = a.long_name.empty() ? fmt::format("-{}", a.short_name) : fmt::format("--{}", a.long_name);
  if (a.takes_value()) s += fmt::format(" <{}>", a.value_name);
  return s;
}

// ---- Value kinds -----------------------------------------------------------

namespace {

struct KindError {
  ErrorKind kind;
  std::string reason;
};

std::expected<Value, KindError> parse_value(const Arg& a, std::string_view text, Source source) {
  Value v;
  v.kind = a.kind;
  v.source = source;
  if (!is_utf8(text)) return std::unexpected(KindError{ErrorKind::InvalidUtf8, {}});
  // The text is kept for every kind, and beside it a kind fills just the fields its accessor
  // reads: `flag` for Bool, `i` for I64, `u` for the unsigned ones. A new kind must set the field
  // that its accessor uses.
  v.text = std::string(text);
  auto invalid = [](std::string reason) { return std::unexpected(KindError{ErrorKind::InvalidValue, std::move(reason)}); };
  switch (a.kind) {
    case Kind::Text:
    case Kind::SigningKey:
      break;
    case Kind::Role: {
      auto r = parse_role(text);
      if (!r) return invalid(r.error().display());
      v.u = static_cast<uint64_t>(*r);
      break;
    }
    case Kind::Path:
      if (text.empty()) return std::unexpected(KindError{ErrorKind::EmptyValue, {}});
      break;
    case Kind::Switch:
      v.flag = true;
      break;
    case Kind::Bool:
      if (text == "true") v.flag = true;
      else if (text != "false") return invalid("[possible values: true, false]");
      break;
    case Kind::U32: {
      auto r = parse_u32(text);
      if (!r) return invalid(r.error());
      v.u = *r;
      v.i = *r;
      break;
    }
    case Kind::I64: {
      auto r = parse_i64(text);
      if (!r) return invalid(r.error());
      v.i = *r;
      break;
    }
    case Kind::U64:
    case Kind::Usize: {
      auto r = parse_u64(text);
      if (!r) return invalid(r.error());
      v.u = *r;
      break;
    }
    case Kind::SocketAddr: {
      // The address is only checked here; what gets stored is the text.
      auto r = parse_socket_address(text);
      if (!r) return invalid(r.error());
      break;
    }
    case Kind::Priority: {
      auto r = tasks::parse_priority(text);
      if (!r) return invalid(r.error());
      v.u = *r;
      break;
    }
    case Kind::MainlineSeq: {
      auto r = revision::parse_seq(text);
      if (!r) return invalid(r.error());
      v.u = *r;
      break;
    }
  }
  return v;
}

// ---- The parse -------------------------------------------------------------

struct Building {
  // The result keeps these pointers into the command tables, so the tables must outlive it.
  const Command* command;
  Level level;
  size_t words = 0;            // command-line words after this command's name
  size_t next_positional = 0;  // index among the command's positionals
  // Set once a word goes to a positional; from then on no word at this level is tried as a
  // subcommand.
  bool any_positional = false;
};

// Serves one run: the error is moved out and the stack keeps its levels. The root, the words and
// the environment are not copied and must live through the run.
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> args, const Env& env)
      : root_(root), args_(args), env_(env) {
    push(&root);
  }

  std::expected<ParseResult, ParseError> run() {
    bool only_positional = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      // Every open level counts the word before it is handled. A subcommand pushed by this very
      // word therefore starts at 0, which is how finish tells a bare group from one that was
      // followed by something.
      for (auto& b : stack_) ++b.words;
      if (!only_positional && word == "--") {
        // The first "--" ends options for the rest of the line and is itself dropped; a later one
        // is an ordinary word. Subcommand names are still recognised after it.
        only_positional = true;
        continue;
      }
      if (!only_positional && word.size() > 1 && word[0] == '-') {
        bool ok = word[1] == '-' ? long_option(word, i) : short_options(word, i);
        if (!ok) return std::unexpected(std::move(*error_));
        continue;
      }
      if (!positional(word)) return std::unexpected(std::move(*error_));
    }
    return finish();
  }

 private:
  void push(const Command* c) {
    Building b;
    b.command = c;
    b.level.command = c;
    stack_.push_back(std::move(b));
  }

  std::vector<const Command*> chain() const {
    std::vector<const Command*> out;
    for (const auto& b : stack_) out.push_back(b.command);
    return out;
  }

  // Path and usage come from the stack as it stands, so an error has to be made while the failing
  // command is on top.
  ParseError make(ErrorKind kind, std::string word, std::string message) const {
    ParseError e;
    e.kind = kind;
    for (const auto& b : stack_) e.path.emplace_back(b.command->name);
    // Reports may go out as JSON: a word that is not UTF-8 is shown lossily.
    if (!is_utf8(word)) {
      std::string fixed = lossy_utf8(word);
      for (size_t at = message.find(word); at != std::string::npos; at = message.find(word, at + fixed.size()))
        message.replace(at, word.size(), fixed);
      word = std::move(fixed);
    }
    e.word = std::move(word);
    e.message = std::move(message);
    auto c = chain();
    e.usage = usage_line(c);
    return e;
  }

  // run dereferences error_ whenever a step returns false, so the step must come through here or
  // set error_ itself first. The returned reference lets callers add further details.
  ParseError& fail(ErrorKind kind, std::string word, std::string message) {
    error_ = make(kind, std::move(word), std::move(message));
    return *error_;
  }

  // The argument that an option name means at the current level, and the
  // level whose values it fills (globals fill the root's).
  struct Found {
    const Arg* arg = nullptr;
    Level* level = nullptr;
  };

  template <class Match>
  Found lookup(Match&& match) {
    // The command's own options come first, so one of them can hide a global of the same name. The
    // returned pointers reach into stack_ and hold only until the next push, which may move its
    // elements.
    Building& cur = stack_.back();
    for (const Arg& a : cur.command->args)
      if (!a.positional && match(a)) return {&a, &cur.level};
    if (stack_.size() > 1)
      for (const Arg& a : root_.args)
        if (a.global && match(a)) return {&a, &stack_.front().level};
    return {};
  }

  // Help ends the scan as an error would, so later words are not looked at. The text describes the
  // level reached so far: -h before a subcommand gives the outer command's help.
  bool help_requested(bool long_form) {
    auto c = chain();
    ParseError e = make(long_form ? ErrorKind::HelpLong : ErrorKind::HelpShort, long_form ? "--help" : "-h",
                        "help requested");
    e.help = long_form ? long_help(c, env_) : short_help(c, env_);
    error_ = std::move(e);
    return false;
  }

  bool long_option(const std::string& word, size_t& i) {
    std::string_view body = std::string_view(word).substr(2);
    // Only the first '=' splits: --set=a=b gives the name set and the value a=b. With --set= the
    // value is attached but empty, which differs from no value and keeps take from reading the
    // next word.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);
    Found f = lookup([&](const Arg& a) { return long_matches(a, name); });
    if (!f.arg) {
      if (name == "help") {
        if (attached) {
          fail(ErrorKind::UnexpectedValue, std::string(*attached),
               fmt::format("unexpected value '{}' for '--help' found; no more were expected", *attached));
          return false;
        }
        return help_requested(true);
      }
      std::string shown = fmt::format("--{}", name);
      fail(ErrorKind::UnknownArgument, shown, fmt::format("unexpected argument '{}' found", shown));
      return false;
    }
    return take(*f.arg, *f.level, attached, i);
  }

  bool short_options(const std::string& word, size_t& i) {
    // Walks a cluster: switches are taken one by one, and the first option with a value takes the
    // rest of the word. With a switch v and a valued option C, -vCsub=x sets v and gives C the
    // value sub=x, while -vC=sub drops the one '=' and gives sub.
    for (size_t j = 1; j < word.size(); ++j) {
      char c = word[j];
      Found f = lookup([&](const Arg& a) { return short_matches(a, c); });
      if (!f.arg) {
        if (c == 'h') return help_requested(false);
        std::string shown = fmt::format("-{}", c);
        // A byte that starts a multi-byte character: show the whole character.
        if (static_cast<unsigned char>(c) >= 0x80) shown = "-" + word.substr(j);
        fail(ErrorKind::UnknownArgument, shown, fmt::format("unexpected argument '{}' found", shown));
        return false;
      }
      if (!f.arg->takes_value()) {
        // -v=1 has to be caught here, or '=' would be looked up as the next short option.
        if (j + 1 < word.size() && word[j + 1] == '=') {
          std::string rest = word.substr(j + 2);
          fail(ErrorKind::UnexpectedValue, rest,
               fmt::format("unexpected value '{}' for '{}' found; no more were expected", rest, display_arg(*f.arg)));
          return false;
        }
        if (!take(*f.arg, *f.level, std::nullopt, i)) return false;
        continue;
      }
      std::optional<std::string_view> attached;
      if (j + 1 < word.size()) {
        std::string_view rest = std::string_view(word).substr(j + 1);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
      return take(*f.arg, *f.level, attached, i);
    }
    return true;
  }

  // With a value pending, an empty word, "-" and "-5" are taken as the value, while "-x" and "--"
  // are not and leave the option without one.
  static bool looks_like_value(const std::string& w) {
    if (w.empty() || w[0] != '-' || w == "-") return true;
    // A negative number is a value, not an option.
    return w.size() > 1 && w[1] >= '0' && w[1] <= '9';
  }

  bool take(const Arg& a, Level& level, std::optional<std::string_view> attached, size_t& i) {
    std::string shown = display_arg(a);
    auto& slot = level.values[a.id];
    bool given = !slot.empty() && slot.front().source == Source::CommandLine;
    if (given && a.shape != Shape::Repeat) {
      fail(ErrorKind::Repeated, shown, fmt::format("the argument '{}' cannot be used multiple times", shown));
      return false;
    }
    if (!a.takes_value()) {
      if (attached) {
        std::string v(*attached);
        fail(ErrorKind::UnexpectedValue, v,
             fmt::format("unexpected value '{}' for '{}' found; no more were expected", v, shown));
        return false;
      }
      Value v;
      v.kind = a.kind;
      v.flag = true;
      slot.push_back(std::move(v));
      return true;
    }
    std::string_view text;
    // An attached value skips the looks_like_value test, so --rev=-x passes -x on, where -x as a
    // separate word would be refused.
    if (attached) {
      text = *attached;
    } else if (i + 1 < args_.size() && looks_like_value(args_[i + 1])) {
      ++i;
      for (auto& b : stack_) ++b.words;
      text = args_[i];
    } else {
      fail(ErrorKind::MissingValue, shown, fmt::format("a value is required for '{}' but none was supplied", shown));
      error_->argument = shown;
      return false;
    }
    return add_values(a, slot, text, Source::CommandLine);
  }

  bool add_values(const Arg& a, std::vector<Value>& slot, std::string_view text, Source source) {
    auto one = [&](std::string_view part) {
      auto v = parse_value(a, part, source);
      if (!v) {
        std::string shown = display_arg(a);
        std::string word(is_utf8(part) ? part : std::string_view{});
        switch (v.error().kind) {
          case ErrorKind::InvalidUtf8:
            fail(ErrorKind::InvalidUtf8, "", "invalid UTF-8 was detected in one or more arguments");
            break;
          case ErrorKind::EmptyValue:
            fail(ErrorKind::EmptyValue, "", fmt::format("a value is required for '{}' but none was supplied", shown));
            break;
          default:
            fail(ErrorKind::InvalidValue, word,
                 fmt::format("invalid value '{}' for '{}': {}", word, shown, v.error().reason));
            error_->reason = v.error().reason;
        }
        error_->argument = shown;
        return false;
      }
      slot.push_back(std::move(*v));
      return true;
    };
    if (a.delimiter == 0) return one(text);
    // With ',' as delimiter, "a,b," gives a, b and an empty last part, and an empty text gives one
    // empty part. The kind decides what an empty part means: Text keeps it, Path refuses it.
    while (true) {
      size_t cut = text.find(a.delimiter);
      if (!one(text.substr(0, cut))) return false;
      if (cut == std::string_view::npos) return true;
      text.remove_prefix(cut + 1);
    }
  }

  bool positional(const std::string& word) {
    Building& cur = stack_.back();
    auto subs = cur.command->subs();
    // Subcommand names win over positionals until a positional has been reached. If the command
    // has no positionals, an unmatched word can only be an unknown subcommand; otherwise it falls
    // through and fills a positional.
    if (!subs.empty() && !cur.any_positional) {
      for (const Command& c : subs) {
        if (command_matches(c, word)) {
          push(&c);
          return true;
        }
      }
      bool has_positionals = false;
      for (const Arg& a : cur.command->args) has_positionals = has_positionals || a.positional;
      if (!has_positionals) {
        fail(ErrorKind::UnknownCommand, word, fmt::format("unrecognized subcommand '{}'", word));
        return false;
      }
    }
    // The positional this word fills.
    size_t index = 0;
    for (const Arg& a : cur.command->args) {
      if (!a.positional) continue;
      // next_positional counts positionals only, not places in args. A Repeat positional never
      // moves it on, so it takes the remaining words.
      if (index == cur.next_positional) {
        cur.any_positional = true;
        auto& slot = cur.level.values[a.id];
        if (a.shape != Shape::Repeat) ++cur.next_positional;
        return add_values(a, slot, word, Source::CommandLine);
      }
      ++index;
    }
    fail(ErrorKind::UnknownArgument, word, fmt::format("unexpected argument '{}' found", word));
    return false;
  }

  // Environment values and defaults for what the command line left out.
  bool fill(Level& level, std::span<const Arg> args, bool globals_only) {
    for (const Arg& a : args) {
      if (globals_only && !a.global) continue;
      auto& slot = level.values[a.id];
      if (!slot.empty()) continue;
      if (!a.env.empty()) {
        // A variable set to the empty string counts as set: it is parsed, may fail, and keeps the
        // default from being used.
        if (auto it = env_.find(a.env); it != env_.end()) {
          if (a.kind == Kind::Switch) {
            // A switch reads its variable as true or false; false leaves it off.
            Arg as_bool = a;
            as_bool.kind = Kind::Bool;
            std::vector<Value> parsed;
            if (!add_values(as_bool, parsed, it->second, Source::Env)) return false;
            // Pushed only when true, since a switch counts as given by its mere presence; has()
            // would otherwise report one that was turned off.
            if (parsed.front().flag) {
              parsed.front().kind = Kind::Switch;
              slot.push_back(std::move(parsed.front()));
            }
            continue;
          }
          if (!add_values(a, slot, it->second, Source::Env)) return false;
          continue;
        }
      }
      // Defaults go through the same parsing and splitting as typed text. An empty default for
      // Text yields one empty value, not an absent argument.
      if (a.default_value != nullptr && !add_values(a, slot, a.default_value, Source::Default)) return false;
    }
    return true;
  }

  // An environment value counts as given, a default does not. So a default never causes a conflict
  // or triggers a requirement.
  static bool given(const Level& level, std::string_view id) {
    auto s = level.source(id);
    return s && *s != Source::Default;
  }

  static const Arg* arg_by_id(const Command& c, std::string_view id) {
    for (const Arg& a : c.args)
      if (a.id == id) return &a;
    return nullptr;
  }

  // Cuts the stack down to `depth`, so the caller has to save and restore it. Ids in conflicts and
  // requirements are looked up within this one level.
  bool validate(size_t depth) {
    // Errors are reported against the command they belong to.
    stack_.resize(depth + 1);
    const Command& c = *stack_.back().command;
    const Level& level = stack_.back().level;
    for (const Arg& a : c.args) {
      if (!given(level, a.id)) continue;
      bool bad = false;
      // Listing a conflict on one of the two arguments is enough, because the list of every given
      // argument is checked. `bad` keeps the first hit, as the walk itself cannot be stopped.
      for_each_name(a.conflicts, [&](std::string_view other) {
        if (bad || !given(level, other)) return;
        const Arg* o = arg_by_id(c, other);
        std::string mine = display_arg(a), theirs = o ? display_arg(*o) : std::string(other);
        fail(ErrorKind::Conflict, mine, fmt::format("the argument '{}' cannot be used with '{}'", mine, theirs));
        error_->argument = mine;
        error_->other = theirs;
        bad = true;
      });
      if (bad) return false;
    }
    // Unmet needs and missing required arguments go into one list, so they are reported together.
    // An argument found by both routes appears once.
    std::vector<std::string> missing;
    for (const Arg& a : c.args) {
      if (!given(level, a.id)) continue;
      for_each_name(a.requires_, [&](std::string_view need) {
        if (given(level, need)) return;
        const Arg* o = arg_by_id(c, need);
        std::string shown = o ? display_arg(*o) : std::string(need);
        if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
      });
    }
    for (const Arg& a : c.args) {
      // has() rather than given(): a default satisfies `required`, though not another argument's
      // requirement.
      if (!a.required || level.has(a.id)) continue;
      bool freed = false;
      for_each_name(a.required_unless, [&](std::string_view id) { freed = freed || given(level, id); });
      if (freed) continue;
      std::string shown = display_arg(a);
      if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += "\n  " + m;
      std::string word;
      for (const auto& m : missing) word += (word.empty() ? "" : " ") + m;
      fail(ErrorKind::MissingRequired, word, "the following required arguments were not provided:" + list);
      return false;
    }
    return true;
  }

  std::expected<ParseResult, ParseError> finish() {
    // A command group needs a subcommand; given nothing at all, it shows its help.
    Building& last = stack_.back();
    // Decided before the environment is read, so a bad variable cannot hide the group's help. For
    // a group g, "g" alone shows help, while "g --" has counted a word and reports the missing
    // subcommand.
    if (last.command->group) {
      auto c = chain();
      if (last.words == 0) {
        ParseError e = make(ErrorKind::GroupHelp, std::string(last.command->name), "a subcommand is required");
        e.help = short_help(c, env_);
        return std::unexpected(std::move(e));
      }
      std::string path;
      for (const Command* x : c) path += (path.empty() ? "" : " ") + std::string(x->name);
      return std::unexpected(
          fail(ErrorKind::MissingSubcommand, std::string(last.command->name),
               fmt::format("'{}' requires a subcommand but one was not provided", path)));
    }
    // All levels are filled before any is checked, because environment values take part in the
    // checks. The stack is still whole here, so a bad variable is reported with the full command
    // path.
    if (!fill(stack_.front().level, root_.args, false)) return std::unexpected(std::move(*error_));
    for (size_t d = 1; d < stack_.size(); ++d)
      if (!fill(stack_[d].level, stack_[d].command->args, false)) return std::unexpected(std::move(*error_));
    // Drop the empty slots that lookups created.
    for (auto& b : stack_) std::erase_if(b.level.values, [](const auto& kv) { return kv.second.empty(); });
    ParseResult result;
    // Copied after the empty slots are gone and before the checks begin to shorten the stack.
    for (const auto& b : stack_) result.levels.push_back(b.level);
    size_t depth = stack_.size();
    // Runs from the root down, so an outer command's error is reported before an inner one's.
    for (size_t d = 0; d < depth; ++d) {
      auto saved = stack_;
      if (!validate(d)) return std::unexpected(std::move(*error_));
      stack_ = std::move(saved);
    }
    return result;
  }

  const Command& root_;
  std::span<const std::string> args_;
  const Env& env_;
  std::vector<Building> stack_;
  std::optional<ParseError> error_;
};

}  // namespace

std::expected<ParseResult, ParseError> parse(const Command& root, std::span<const std::string> args,
                                              const Env& env) {
  return Parser(root, args, env).run();
}

std::expected<std::vector<const Command*>, ParseError> find(const Command& root,
                                                            std::span<const std::string> words) {
  // Only command names are understood here, aliases included; an option would be reported as an
  // unknown subcommand. No words gives a chain of the root alone, so the chain is never empty, as
  // usage_line needs. On failure the path holds the part that did resolve.
  std::vector<const Command*> chain{&root};
  for (const auto& w : words) {
    const Command* next = nullptr;
    for (const Command& c : chain.back()->subs())
      if (command_matches(c, w)) {
        next = &c;
        break;
      }
    if (!next) {
      ParseError e;
      e.kind = ErrorKind::UnknownCommand;
      for (const Command* c : chain) e.path.emplace_back(c->name);
      e.word = is_utf8(w) ? w : lossy_utf8(w);
      e.message = fmt::format("unrecognized subcommand '{}'", e.word);
      e.usage = usage_line(chain);
      return std::unexpected(std::move(e));
    }
    chain.push_back(next);
  }
  return chain;
}

}  // namespace trov::cli::parser
