// Selective extraction through 7zz: only the named entries of an archive.
//
// The names reach 7zz unchanged except for one normalisation: in a name the archive does not list,
// '\' becomes '/', the separator 7zz prints and matches on Linux (a listed name holding '\' is
// kept; the archive is listed only when some name holds one). Repeated names are given once.
// With "-spd" every name selects exactly the entry of that name (no wildcards). Short selections
// go on the command line after "--"; long ones in a UTF-8 list file in a private folder of the
// run's own, removed after it, unless a name holds a line feed or a carriage return, which no
// list-file line can carry (such a selection stays on the command line, however long).
// Everything else (roads, preflight, '~' guard, commit, clean-up, retry) is the extraction's.
// A run into a new destination that extracts nothing (no name matched) removes that folder again
// while it is empty.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_runner.h"
#include "platform/child_process.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

inline AppFailure nothing_selected_failure() {
  return AppFailure{AppErrorCode::ERR_INPUT_EMPTY, "Orvanta: 解凍する項目が選択されていません"};
}
inline AppFailure selection_mismatch_failure() {
  return AppFailure{AppErrorCode::ERR_INPUT_NOT_FOUND, "Orvanta: 選択された項目が圧縮ファイルの内容と一致しません"};
}
inline AppFailure archive_path_unusable_failure() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_UNREADABLE, "Orvanta: 圧縮ファイルのパスを解決できませんでした"};
}
inline constexpr std::string_view kListFileFailedText = "Orvanta: 選択リストの作成に失敗しました: ";

// Above this measure (the sum of each name's characters plus 3) the names go in a list file.
inline constexpr uint64_t kInlineSelectionLimit = 7999;

ExtractOutcome engine_extract_selected(const EngineExtractRequest& request,
                                       const std::vector<std::string>& selected);

// The selection as 7zz gets it: a name in `listed` (the archive's entries) as it is, in any other
// '\' replaced by '/'; then each name once, first occurrence first.
std::vector<std::string> unique_selection(const std::vector<std::string>& selected,
                                          const std::unordered_set<std::string>& listed = {});
// The sum over the names of (characters + 3).
uint64_t selection_measure(const std::vector<std::string>& selection);

// "x", "-o<output>", "-sccUTF-8", "-spd", the policy switch, "--", the archive, the names.
std::expected<SevenZipArgs, AppFailure> sevenzip_extract_selected_args(
    std::string_view archive, std::string_view output, ExtractionConflictPolicy policy,
    const std::vector<std::string>& selection);
// "x", "-o<output>", "-sccUTF-8", "-spd", the policy switch, "-scsUTF-8", the archive, "@list".
std::expected<SevenZipArgs, AppFailure> sevenzip_extract_listfile_args(
    std::string_view archive, std::string_view output, ExtractionConflictPolicy policy,
    std::string_view list_path);

// A selection list file and the private folder that holds it; both go when this goes.
struct SelectionListFile {
  platform::PrivateTempFolder folder;
  std::filesystem::path path;
};

// Writes "orvanta_sel_{pid}_{nanos}.txt" (created new, mode 0600: each name inside double quotes
// and a line feed; every name must fit a list-file line, see seven_zip_interface.h) in a
// fresh private folder (0700, under $XDG_RUNTIME_DIR when it is a private folder of this user,
// else the temporary folder). The file, or the tagged failure message.
std::expected<SelectionListFile, AppFailure> write_selection_list_file(
    const std::vector<std::string>& selection);

}  // namespace orvanta
