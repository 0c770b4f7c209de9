/*
 * Writes a backup area's record. The text maps each plan file's backup number to its escaped
 * relative path, and write_backup_record stores it as a new file, then flushes the file and the
 * area folder. The file's identity is taken right after creation, so a failed write removes only
 * that same file.
 */
#include "safefs/backup_record.h"

#include <string>

#include "platform/fs.h"
#include "platform/private_files.h"
#include "safefs/file_identity.h"

namespace orvanta {

namespace {

using platform::Reopen;

// The escaping keeps one path per line and the tab as the only field separator; every other byte
// passes through unchanged.
void append_escaped(std::string& out, std::string_view path) {
  for (const char c : path) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string backup_record_text(const CommitPlan& plan) {
  std::string text;
  size_t n = 0;
  for (const CommitPlanItem& item : plan.items) {
    // Folders get no backup and so no number: a plan of folder a, file a/x and file b gives the
    // lines for 0.bak (a/x) and 1.bak (b).
    if (item.is_dir) continue;
    text += std::to_string(n++);
    text += ".bak\t";
    append_escaped(text, item.relative_path.text());
    text.push_back('\n');
  }
  return text;
}

std::expected<FileIdentity, platform::OsError> write_backup_record(const platform::UniqueFd& area,
                                                                   std::string_view text) {
  auto file = platform::create_exclusive_at(area.get(), kBackupRecordName, 0600);
  if (!file) return std::unexpected(file.error());
  auto identity = file_identity(file->get());
  // A record that cannot be identified is left for the removal of the area to find.
  if (!identity) return std::unexpected(identity.error());
  const auto written = [&]() -> std::expected<void, platform::OsError> {
    if (auto ok = platform::write_all(file->get(), text); !ok) return ok;
    if (auto ok = platform::sync_file(file->get()); !ok) return ok;
    // The folder too, so that the record's name outlasts a power cut as its content does.
    auto folder = platform::reopen_fd(area.get(), Reopen::kReadOnly);
    if (!folder) return std::unexpected(folder.error());
    return platform::sync_file(folder->get());
  }();
  if (!written) {
    (void)delete_at_if_identity_matches(area, kBackupRecordName, *identity);
    return std::unexpected(written.error());
  }
  return *identity;
}

}  // namespace orvanta
