/*
 * Turns a receipt, the action descriptor list or a command-line error code into either a JSON line
 * or text, writes it to the given OutputStreams, and returns the exit code. For a receipt,
 * receipt_text picks the stream and wording from the result, adds per-payload lines through
 * append_output_lines, and passes entry names and residual paths through
 * escape_control_characters. The JSON forms hand the record to a write_*_json builder and send the
 * line through write_json_line, which ignores write failures. The text forms go through
 * write_text, which throws InternalFault; run catches it and reports cli.internal_panic.
 */
#include "bin/orvanta_cli/printers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/user_messages.h"
#include "core/verification.h"
#include "orvan/action_descriptors.h"
#include "orvan/output_builders.h"
#include "platform/internal_fault.h"

namespace orvanta::cli {
namespace {

constexpr std::string_view kMessageUnknownAction = "Orvanta: 指定した操作は登録されていません。";
constexpr std::string_view kMessageInvalidArguments = "Orvanta: 起動引数が正しくありません。";
constexpr std::string_view kMessageCapabilityUnavailable =
    "Orvanta: 指定したパスを扱えませんでした。";
constexpr std::string_view kMessageReceiptPersistenceFailed =
    "Orvanta: 実行結果を記録できませんでした。処理自体は完了している可能性があります。";
constexpr std::string_view kMessageInternal = "Orvanta: 内部エラーが発生しました。";
constexpr std::string_view kExtractResidualCode = "archive.extract.residual";
constexpr std::string_view kCancelledSuffix = ": キャンセルされました。";
constexpr std::string_view kActionTableHeader =
    "NAME\tVERSION\tRISK\tLOCALITY\tREVERSIBLE\tPREVIEW\tVERIFY\n";

// Pairs a stable failure code with the category used to build its user message when
// cli_error_message meets that code.
struct FailureMessageRow {
  std::string_view code;
  FailureCategory category;
};
// Codes whose text is the user message of the failure {code, category, not retryable}.
constexpr FailureMessageRow kFailureMessageRows[] = {
    {"archive.destination_unsafe", FailureCategory::kInput},
    {"archive.resource_unavailable", FailureCategory::kInput},
    {"archive.compress_output_unsafe", FailureCategory::kInput},
    {"archive.compress_output_exists", FailureCategory::kConflict},
};

// Returns string literals, so the view stays valid after the call.
std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string hex_escape(unsigned char byte) {
  char text[8];
  // "\\x%02x" yields four characters plus the terminator, well inside the eight-byte buffer; byte
  // 0x1b becomes "\x1b" in lower-case hex.
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

// Joins the pieces of a line.
std::string line_of(std::initializer_list<std::string_view> pieces) {
  // Each piece is copied into the new string, so pieces may view temporaries built in the call's
  // own arguments; those live until the call returns.
  std::string line;
  for (std::string_view piece : pieces) line += piece;
  return line;
}

// Text forms: a write that fails is an internal fault.
void write_text(int fd, std::string_view text) {
  // The run's outer catch turns this into the cli.internal_panic error, written to standard error.
  if (!platform::write_all(fd, text)) throw InternalFault("標準出力に書き込めませんでした");
}

// JSON forms: the line is written whole or not; failures are ignored.
void write_json_line(int fd, std::string line) {
  // The line feed is appended before the single write_all, so the record and its terminator go out
  // in one call.
  line += '\n';
  (void)platform::write_all(fd, line);
}

void append_output_lines(const ActionOutput& output, std::vector<std::string>& lines) {
  // A payload type not named in the chain below matches no branch and adds no lines.
  std::visit(
      [&lines]<typename T>(const T& record) {
        if constexpr (std::is_same_v<T, ArchiveInspectOutput>) {
          // The type comes from the archive, so it is escaped like an entry name; an absent type
          // prints "unknown".
          const std::string type =
              record.archive_type ? escape_control_characters(*record.archive_type) : "unknown";
          lines.push_back(line_of({"  archive_type=", type,
                                   " file_count=", std::to_string(record.file_count),
                                   " directory_count=", std::to_string(record.directory_count),
                                   " encrypted=",
                                   record.encrypted ? bool_text(*record.encrypted) : "unknown"}));
        } else if constexpr (std::is_same_v<T, ArchiveListOutput>) {
          // entries_shown is the number of entries carried, total_count is the number in the
          // archive; they differ when truncated is true.
          lines.push_back(line_of({"  entries_shown=", std::to_string(record.entries.size()),
                                   " total=", std::to_string(record.total_count),
                                   " truncated=", bool_text(record.truncated)}));
          for (const ArchiveListEntry& entry : record.entries) {
            lines.push_back("  " + escape_control_characters(entry.name));
          }
        } else if constexpr (std::is_same_v<T, ArchiveTestOutput>) {
          lines.push_back(line_of({"  status=", archive_test_status_display_name(record.status)}));
        } else if constexpr (std::is_same_v<T, ArchiveExtractOutput>) {
          // A count-only output has no entry list, and its entries_truncated is shown as false.
          const bool truncated =
              record.entry_accounting == EntryAccounting::kPerEntry && record.entries_truncated;
          lines.push_back(line_of({"  applied=", applied_extent_display_name(record.applied),
                                   " extracted_entry_count=",
                                   std::to_string(record.extracted_entry_count),
                                   " entries_truncated=", bool_text(truncated)}));
        } else if constexpr (std::is_same_v<T, ArchiveCompressOutput>) {
          lines.push_back(line_of({"  applied=", applied_extent_display_name(record.applied),
                                   " volume_count=", std::to_string(record.volume_count),
                                   " input_count=", std::to_string(record.input_count)}));
        }
      },
      output.payload);
}

// The exit code of a run that printed `receipt`: its result, but a failed receipt whose failure is
// the cancellation reads as cancelled. Such a receipt is a cancelled run that left something behind
// (a private folder it could not remove), recorded as failed so that what it left is named.
int exit_code_of(const Receipt& receipt) {
  // Example: a receipt with result kFailed whose failure category is kCancelled returns the value
  // of kCancelled, not of kFailed.
  if (receipt.result == ReceiptResult::kFailed && receipt.failure &&
      receipt.failure->category == FailureCategory::kCancelled) {
    return static_cast<int>(ReceiptResult::kCancelled);
  }
  return static_cast<int>(receipt.result);
}

// Where a failed receipt's action left what it extracted, as its output tells.
FailureLanding landing_of(const Receipt& receipt) {
  // No output, or a payload other than an extract output, gives kNotInPlace.
  const auto* extracted =
      receipt.output ? std::get_if<ArchiveExtractOutput>(&receipt.output->payload) : nullptr;
  return extracted != nullptr && extract_output_landed_in_place(*extracted)
             ? FailureLanding::kInPlace
             : FailureLanding::kNotInPlace;
}

}  // namespace

std::string escape_control_characters(std::string_view name) {
  std::string out;
  // Only a lower bound: each escaped byte grows to four characters.
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Example: ESC (0x1B) becomes the four characters \x1b, so it cannot start a terminal
    // sequence.
    if (byte < 0x20 || byte == 0x7F) {
      out += hex_escape(byte);
    } else if (byte == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (CSI among them), encoded as C2 80..C2 9F.
      out += hex_escape(static_cast<unsigned char>(name[i + 1]));
      ++i;
    } else {
      // Every other byte is copied as it is; the text is not checked as UTF-8.
      out += name[i];
    }
  }
  return out;
}

ReceiptText receipt_text(const Receipt& receipt) {
  ReceiptText result;
  switch (receipt.result) {
    case ReceiptResult::kSucceeded: {
      // The result line comes first; the payload lines follow, each indented by two spaces.
      std::vector<std::string> lines{receipt.action + ": succeeded"};
      if (receipt.output) append_output_lines(*receipt.output, lines);
      for (const std::string& line : lines) {
        result.text += line;
        result.text += '\n';
      }
      break;
    }
    case ReceiptResult::kFailed:
      result.to_stderr = true;
      result.text = receipt.action + ": failed\n";
      if (receipt.failure) {
        // The landing read from the extract output is passed along with the failure, so the
        // message can depend on whether extracted entries were left in place.
        result.text += user_message_for_failure(*receipt.failure, landing_of(receipt));
        result.text += '\n';
      }
      // Each item left behind on a line of its own, as the user needs it to clean up: after the
      // line that says so, where the failure's own text did not.
      if (!receipt.residuals.empty() &&
          (!receipt.failure || receipt.failure->code != kExtractResidualCode)) {
        result.text += line_of({residual_items_line(), "\n"});
      }
      // Residual paths are escaped like entry names because they may hold the same control
      // characters.
      for (const ResidualPath& left : receipt.residuals) {
        result.text += line_of({"  ", escape_control_characters(left.path.string()), "\n"});
      }
      break;
    // A cancelled receipt prints only its action and the suffix; its failure and residuals are not
    // shown.
    case ReceiptResult::kCancelled:
      result.to_stderr = true;
      result.text = receipt.action;
      result.text += kCancelledSuffix;
      result.text += '\n';
      break;
  }
  return result;
}

// Writes to out_fd whatever the result, so in JSON form a failed or cancelled receipt also goes to
// standard output.
void print_receipt_json(const Receipt& receipt, int out_fd) {
  std::string line;
  write_receipt_json(receipt, line);
  write_json_line(out_fd, std::move(line));
}

// The exit code depends only on the receipt: a failed JSON write leaves it unchanged, and a failed
// text write throws before it is returned.
int print_receipt(const Receipt& receipt, bool json, const OutputStreams& streams) {
  if (json) {
    print_receipt_json(receipt, streams.out);
  } else {
    ReceiptText text = receipt_text(receipt);
    write_text(text.to_stderr ? streams.err : streams.out, text.text);
  }
  return exit_code_of(receipt);
}

int print_action_list_json(std::span<const ActionDescriptor> descriptors,
                           const OutputStreams& streams) {
  std::string line;
  write_action_descriptor_list_json(descriptors, line);
  write_json_line(streams.out, std::move(line));
  return 0;
}

// Sorts pointers into the caller's span rather than copies. stable_sort keeps descriptors with
// equal names in their registry order. Each descriptor gives one tab-separated row under the
// header.
int print_action_table(std::span<const ActionDescriptor> descriptors, const OutputStreams& streams) {
  std::vector<const ActionDescriptor*> sorted;
  for (const ActionDescriptor& descriptor : descriptors) sorted.push_back(&descriptor);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ActionDescriptor* a, const ActionDescriptor* b) { return a->name < b->name; });
  std::string text(kActionTableHeader);
  for (const ActionDescriptor* d : sorted) {
    text += line_of({d->name, "\t", d->version, "\t", risk_level_text(d->risk), "\t",
                     locality_text(d->locality), "\t", bool_text(d->reversible), "\t",
                     bool_text(d->supports_preview), "\t", bool_text(d->supports_verify), "\n"});
  }
  write_text(streams.out, text);
  return 0;
}

// The four fixed codes are checked first, then the table rows; any other code, cli.internal_panic
// included, falls through to the generic internal message.
std::string cli_error_message(std::string_view code) {
  if (code == "cli.unknown_action") return std::string(kMessageUnknownAction);
  if (code == "cli.invalid_arguments") return std::string(kMessageInvalidArguments);
  if (code == "cli.capability_unavailable") return std::string(kMessageCapabilityUnavailable);
  if (code == runtime_error_code(RuntimeErrorKind::kReceiptPersistenceFailed)) {
    return std::string(kMessageReceiptPersistenceFailed);
  }
  for (const FailureMessageRow& row : kFailureMessageRows) {
    // A row's code is used only if is_stable_code also accepts it; otherwise the loop goes on and
    // the internal message is returned.
    if (code == row.code && is_stable_code(code)) {
      // The record is built as not retryable whatever the caller passed; its only role is to get
      // the user message for the code.
      return user_message_for_failure(FailureRecord{std::string(code), row.category, false});
    }
  }
  return std::string(kMessageInternal);
}

// Always returns 1, whatever the category. category and retryable appear only in the JSON form,
// and both forms go to standard error.
int print_cli_error(std::string_view code, CliErrorCategory category, bool retryable, bool json,
                    const OutputStreams& streams) {
  if (json) {
    std::string line;
    write_cli_error_json(CliError{std::string(code), category, retryable}, line);
    write_json_line(streams.err, std::move(line));
  } else {
    write_text(streams.err, cli_error_message(code) + "\n");
  }
  return 1;
}

}  // namespace orvanta::cli
