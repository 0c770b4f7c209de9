/*
 * Turns orvanta_cli's argument list into a request, an action listing or an error code. parse_args
 * consumes global options until the first plain word, then hands everything after an action word
 * to parse_action. parse_action picks that action's spec table and lets collect_options gather
 * values by option name. Both walkers share names_option and take_option_value to spot options and
 * read their values. The password_stdin flag is passed by reference, so --password-stdin may
 * appear once, either before or after the action word. All value checks happen during collection,
 * which lets parse_action dereference required values without testing them.
 */
#include "bin/orvanta_cli/cli_parser.h"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include "platform/utf8.h"

namespace orvanta::cli {
namespace {

// Decides what collect_options does with a value: paths are made absolute, max-entries and solid
// values are validated, and text is kept as given.
enum class ValueForm : uint8_t { kPath, kText, kMaxEntries, kSolid };

struct OptionSpec {
  std::string_view name;
  ValueForm form;
  bool required;
  bool repeatable;  // repeatable options are also required at least once
};

// Each spec is name, value form, required, repeatable. kEntry and kInput are the only repeatable
// ones.
constexpr OptionSpec kArchive{"--archive", ValueForm::kPath, true, false};
constexpr OptionSpec kMaxEntries{"--max-entries", ValueForm::kMaxEntries, false, false};
constexpr OptionSpec kDestination{"--destination", ValueForm::kPath, true, false};
constexpr OptionSpec kConflictPolicy{"--conflict-policy", ValueForm::kText, false, false};
constexpr OptionSpec kEntry{"--entry", ValueForm::kText, true, true};
constexpr OptionSpec kInput{"--input", ValueForm::kPath, true, true};
constexpr OptionSpec kOutput{"--output", ValueForm::kPath, true, false};
constexpr OptionSpec kFormat{"--format", ValueForm::kText, true, false};
constexpr OptionSpec kProfile{"--profile", ValueForm::kText, false, false};
constexpr OptionSpec kSolid{"--solid", ValueForm::kSolid, false, false};
constexpr OptionSpec kVolumeSize{"--volume-size", ValueForm::kText, false, false};

// One table per action word; archive.inspect and archive.test share kArchiveOptions.
constexpr std::array kArchiveOptions{kArchive};
constexpr std::array kListOptions{kArchive, kMaxEntries};
constexpr std::array kExtractOptions{kArchive, kDestination, kConflictPolicy};
constexpr std::array kExtractSelectedOptions{kArchive, kDestination, kConflictPolicy, kEntry};
constexpr std::array kCompressOptions{kInput, kOutput, kFormat, kProfile, kSolid, kVolumeSize};

constexpr std::string_view kJson = "--json";
constexpr std::string_view kPasswordStdin = "--password-stdin";
constexpr std::string_view kActions = "actions";

// The values given to an action's options, by option name, in command-line order.
using OptionValues = std::map<std::string_view, std::vector<std::string>>;

bool names_option(std::string_view arg, std::string_view name) {
  // Matches the bare name or the name followed by '='. A longer option sharing the prefix, such as
  // --archive-x against --archive, does not match.
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// Walks an action's arguments; nothing when any of them breaks the grammar.
std::optional<OptionValues> collect_options(std::span<const std::string> args,
                                            std::span<const OptionSpec> specs,
                                            std::string_view current_dir, bool& password_stdin) {
  OptionValues values;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!platform::is_valid_utf8(arg)) return std::nullopt;
    if (arg == kPasswordStdin) {
      if (password_stdin) return std::nullopt;
      password_stdin = true;
      ++i;
      continue;
    }
    const OptionSpec* spec = nullptr;
    // The loop never breaks, so the last match wins. Since matching needs an exact name or '='
    // right after it, distinct names cannot both match.
    for (const OptionSpec& candidate : specs) {
      if (names_option(arg, candidate.name)) spec = &candidate;
    }
    if (spec == nullptr) return std::nullopt;
    // operator[] creates the empty vector on first sight, so this check sees values stored by
    // earlier occurrences.
    std::vector<std::string>& slot = values[spec->name];
    if (!spec->repeatable && !slot.empty()) return std::nullopt;
    auto taken = take_option_value(args, i, spec->name);
    if (!taken || !platform::is_valid_utf8(taken->first)) return std::nullopt;
    std::string value = std::move(taken->first);
    switch (spec->form) {
      case ValueForm::kPath:
        // Example: "out.7z" with current folder "/home/u" becomes "/home/u/out.7z".
        value = absolute_cli_path(value, current_dir);
        break;
      case ValueForm::kMaxEntries:
        // Only validated here; the text is stored and parse_action parses it again.
        if (!parse_max_entries(value)) return std::nullopt;
        break;
      case ValueForm::kSolid:
        if (value != "true" && value != "false") return std::nullopt;
        break;
      case ValueForm::kText:
        break;
    }
    slot.push_back(std::move(value));
    // Moves past 1 argument for --name=value, or 2 for --name value.
    i += taken->second;
  }
  for (const OptionSpec& spec : specs) {
    // Repeatable specs have required set, so this also demands at least one --entry or --input.
    if (spec.required && values[spec.name].empty()) return std::nullopt;
  }
  return values;
}

// Moves the first value out but leaves the vector in place, so each name should be read once.
std::optional<std::string> single(OptionValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return std::move(it->second.front());
}

// The command of an action word, or nothing when its arguments break the grammar.
std::optional<CliCommand> parse_action(std::string_view word, std::span<const std::string> rest,
                                       std::string_view current_dir, bool& password_stdin) {
  auto collect = [&](std::span<const OptionSpec> specs) {
    return collect_options(rest, specs, current_dir, password_stdin);
  };
  if (word == "archive.inspect" || word == "archive.test") {
    auto values = collect(kArchiveOptions);
    if (!values) return std::nullopt;
    // Safe to dereference because collect_options already rejected a missing required option.
    std::string archive = *single(*values, kArchive.name);
    if (word == "archive.inspect") return InspectCommand{std::move(archive)};
    return TestCommand{std::move(archive)};
  }
  if (word == "archive.list") {
    auto values = collect(kListOptions);
    if (!values) return std::nullopt;
    ListCommand command{*single(*values, kArchive.name), std::nullopt};
    // Cannot come back empty: collect_options already accepted this text.
    if (auto max = single(*values, kMaxEntries.name)) command.max_entries = parse_max_entries(*max);
    return command;
  }
  if (word == "archive.extract") {
    auto values = collect(kExtractOptions);
    if (!values) return std::nullopt;
    return ExtractCommand{*single(*values, kArchive.name), *single(*values, kDestination.name),
                          single(*values, kConflictPolicy.name)};
  }
  if (word == "archive.extract_selected") {
    auto values = collect(kExtractSelectedOptions);
    if (!values) return std::nullopt;
    return ExtractSelectedCommand{*single(*values, kArchive.name),
                                  *single(*values, kDestination.name),
                                  std::move((*values)[kEntry.name]),
                                  single(*values, kConflictPolicy.name)};
  }
  // archive.compress
  auto values = collect(kCompressOptions);
  if (!values) return std::nullopt;
  CompressCommand command;
  command.inputs = std::move((*values)[kInput.name]);
  command.output = *single(*values, kOutput.name);
  command.format = *single(*values, kFormat.name);
  command.profile = single(*values, kProfile.name);
  // When --solid is absent, solid keeps CompressCommand's default. Otherwise the value is "true"
  // or "false", already checked.
  if (auto solid = single(*values, kSolid.name)) command.solid = (*solid == "true");
  command.volume_size = single(*values, kVolumeSize.name);
  return command;
}

// Must list exactly the words parse_action handles, since parse_action treats any other word as
// archive.compress.
bool is_request_action_word(std::string_view word) {
  return word == "archive.inspect" || word == "archive.list" || word == "archive.test" ||
         word == "archive.extract" || word == "archive.extract_selected" ||
         word == "archive.compress";
}

}  // namespace

// Example with name --format: ["--format=zip"] gives ("zip",1) and ["--format","zip"] gives
// ("zip",2). ["--format","-z"], a trailing ["--format"] and ["--format="] give nothing.
// ["--format",""] gives ("",2).
std::optional<std::pair<std::string, size_t>> take_option_value(std::span<const std::string> args,
                                                               size_t index, std::string_view name) {
  const std::string& arg = args[index];
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    std::string value = arg.substr(name.size() + 1);
    if (value.empty()) return std::nullopt;
    return std::pair{std::move(value), size_t{1}};
  }
  if (arg == name && index + 1 < args.size()) {
    const std::string& next = args[index + 1];
    if (next.empty() || next.front() != '-') return std::pair{next, size_t{2}};
  }
  return std::nullopt;
}

std::string absolute_cli_path(std::string_view value, std::string_view current_dir) {
  // An empty value (a script's unset variable) names no item; joined to the current folder it
  // would stand for that folder.
  if (value.empty() || value.starts_with('/')) return std::string(value);
  // The join is purely textual: "a/../b" under "/x" becomes "/x/a/../b".
  std::string path(current_dir);
  path += '/';
  path += value;
  return path;
}

std::optional<uint64_t> parse_max_entries(std::string_view text) {
  // Only one leading '+' is stripped, and the digit scan rejects any other sign or space. Overflow
  // past 2^64-1 makes from_chars report an error, and "0" or "+0" fail the zero test. Example:
  // "+25" gives 25.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

ParseResult parse_args(std::span<const std::string> args, std::string_view current_dir) {
  bool json = false;
  bool password_stdin = false;
  std::optional<std::string> request_id;
  std::optional<std::string> locale;
  std::optional<std::string> filename_encoding;
  // Captures json by reference, so an error reports whether --json had been seen up to the failing
  // argument.
  const auto invalid = [&] { return ParseError{kCodeInvalidArguments, json}; };

  struct GlobalText {
    std::string_view name;
    std::optional<std::string>* slot;
  };
  // Each global text option may appear once. A slot that already holds a value marks a repeat.
  const std::array<GlobalText, 3> texts{GlobalText{"--request-id", &request_id},
                                        GlobalText{"--locale", &locale},
                                        GlobalText{"--filename-encoding", &filename_encoding}};

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!platform::is_valid_utf8(arg)) return invalid();
    if (arg == kJson) {
      json = true;
      ++i;
      continue;
    }
    if (arg == kPasswordStdin) {
      if (password_stdin) return invalid();
      password_stdin = true;
      ++i;
      continue;
    }
    const GlobalText* text = nullptr;
    for (const GlobalText& candidate : texts) {
      if (names_option(arg, candidate.name)) text = &candidate;
    }
    if (text != nullptr) {
      if (text->slot->has_value()) return invalid();
      auto taken = take_option_value(args, i, text->name);
      if (!taken || !platform::is_valid_utf8(taken->first)) return invalid();
      *text->slot = std::move(taken->first);
      i += taken->second;
      continue;
    }
    // Any other dash-word before the action word is an unknown global option.
    if (!arg.empty() && arg.front() == '-') return invalid();
    // An empty word is reported as an unknown action rather than as invalid arguments.
    if (arg.empty()) return ParseError{kCodeUnknownAction, json};
    if (arg == kActions) {
      // actions must be the last argument.
      if (i + 1 != args.size()) return invalid();
      return ListActions{json};
    }
    if (!is_request_action_word(arg)) return ParseError{kCodeUnknownAction, json};
    // Everything after the action word belongs to the action. There, --json and the global text
    // options are rejected, while --password-stdin is still accepted.
    auto command = parse_action(arg, args.subspan(i + 1), current_dir, password_stdin);
    if (!command) return invalid();
    // --filename-encoding is refused when the action is archive.compress.
    if (std::holds_alternative<CompressCommand>(*command) && filename_encoding) return invalid();
    return ParsedRequest{CliRequest{std::move(request_id), std::move(locale),
                                    std::move(filename_encoding), password_stdin,
                                    std::move(*command)},
                         json};
  }
  // Reached when no action word follows the global options, including when the argument list is
  // empty.
  return invalid();
}

}  // namespace orvanta::cli
