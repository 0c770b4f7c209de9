/*
 * Extracts only the named entries of an archive. engine_extract_selected picks the engine from the
 * archive's sniffed kind, and the native and unar engines get the names exactly as given. On the
 * 7zz path it refuses the ask policy and normalises and de-duplicates the names, listing the
 * archive first only when some name holds '\'. A single-stream archive turns into a full
 * extraction. Any other archive goes through extract_with_tilde_guard, whose runs call
 * sevenzip_extract_selected. That call checks the output place, preflights, prepares the road,
 * builds the arguments (inline or through a list file), runs 7zz, and removes an empty new folder.
 */
#include "engines/seven_zip_extract_selected.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "codecs/native_runners.h"
#include "core/app_error.h"
#include "engines/engine_entries.h"
#include "engines/engine_router.h"
#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_listing.h"
#include "engines/seven_zip_new_folder.h"
#include "engines/seven_zip_output.h"
#include "engines/seven_zip_self_links.h"
#include "engines/unar_runner.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/stream_files.h"
#include "safefs/text_units.h"

namespace orvanta {

namespace {

// Every list-file problem becomes ERR_INTERNAL: the fixed list-failure text followed by the OS
// error's own message.
AppFailure list_file_failure(const platform::OsError& error) {
  return AppFailure{AppErrorCode::ERR_INTERNAL, std::string(kListFileFailedText) + error.message()};
}

// The head both argument forms share. It fails only when sevenzip_policy_switch has no switch for
// the policy, and that error is passed on unchanged.
std::expected<SevenZipArgs, AppFailure> selected_args_head(std::string_view output,
                                                            ExtractionConflictPolicy policy) {
  const auto policy_switch = sevenzip_policy_switch(policy);
  if (!policy_switch) return std::unexpected(policy_switch.error());
  return SevenZipArgs{seven_zip::kExtract,
                      std::string(seven_zip::kOutputFolderPrefix) + std::string(output),
                      seven_zip::kConsoleUtf8, seven_zip::kFullPaths, *policy_switch};
}

// One run of a selective extraction under `effective` policy.
ExtractOutcome sevenzip_extract_selected(const ExtractionContext& context,
                                         const std::vector<std::string>& selection,
                                         ExtractionConflictPolicy effective) {
  const std::optional<std::string_view> password =
      context.password ? std::optional<std::string_view>(context.password->text()) : std::nullopt;
  // Before anything is made, so that a refusal or a failing preflight leaves nothing to clean up.
  if (auto named = sevenzip_output_place(context.destination, context.archive); !named) {
    return extract_failed_from(named.error());
  }
  // Preflight works on the original archive and destination, before any road, tar copy or list
  // file exists.
  const auto checked = preflight_inspect_and_test(context.seven_zip, context.archive,
                                                  context.destination, password, context.encoding);
  if (!checked) return extract_failed_from(checked.error());

  // A road that fails returns its own outcome directly. From here on, every failure goes through
  // abandon_extraction_road with this road and destination.
  auto road = prepare_extraction_road(context);
  if (!road) return std::move(road.error());
  // When a tar copy is made, 7zz reads the copy's operand instead of the archive, and the output
  // place below is computed for that operand.
  auto copy = tar_copy_for_run(context, effective, *road);
  if (!copy) {
    return abandon_extraction_road(*road, context.destination, extract_failed_from(copy.error()));
  }
  // The list file's path is absolute: it resolves from the place's working folder too.
  const auto place = sevenzip_output_place(road->output(context.destination),
                                           *copy ? (*copy)->operand() : context.archive);
  if (!place) {
    return abandon_extraction_road(*road, context.destination, extract_failed_from(place.error()));
  }
  const std::string& archive = place->archive;
  const std::string& output = place->output;

  std::optional<SelectionListFile> list;
  std::expected<SevenZipArgs, AppFailure> args;
  // The list file is used only when the measure exceeds 7999 and every name fits a list-file line.
  // For example, 2000 names of 2 characters each measure 10000 and go in a list file. If one of
  // them holds a line feed, all of them stay on the command line.
  if (selection_measure(selection) > kInlineSelectionLimit &&
      std::ranges::all_of(selection, seven_zip::fits_list_file_line)) {
    auto written = write_selection_list_file(selection);
    if (written) {
      list = std::move(*written);
      args = sevenzip_extract_listfile_args(archive, output, effective, list->path.string());
    } else {
      args = std::unexpected(std::move(written.error()));
    }
  } else {
    args = sevenzip_extract_selected_args(archive, output, effective, selection);
  }
  // The charset switch and then the working folder are applied to whichever form was built. Either
  // step can only run on arguments that succeeded.
  if (args) args = apply_charset_switch(*args, context.encoding);
  if (args) args->set_working_folder(place->working_folder);
  if (!args) {
    // Resetting drops the list file and its private folder before abandoning, so none is left
    // behind on failure.
    list.reset();
    return abandon_extraction_road(*road, context.destination,
                                   extract_failed_from(args.error()));
  }
  ExtractOutcome outcome = run_prepared_extraction(context, effective, *road, std::move(*args));
  // The list must exist for the whole run and no longer, so it is released right after 7zz
  // returns.
  list.reset();
  // No name matched (7zz extracted nothing): the selection fails its check, and the new folder
  // made for it goes while it holds nothing.
  if (const auto* done = std::get_if<ExtractCompleted>(&outcome);
      done != nullptr && done->in_place && done->processed_items == 0) {
    remove_created_destination_if_empty(*road, context.destination);
  }
  return outcome;
}

}  // namespace

// Only names absent from `listed` have '\' turned into '/'. De-duplication uses the resulting
// text: an unlisted "a\b" and "a/b" become one "a/b", but a listed "a\b" and "a/b" both stay.
std::vector<std::string> unique_selection(const std::vector<std::string>& selected,
                                          const std::unordered_set<std::string>& listed) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& name : selected) {
    std::string normalised = name;
    if (!listed.contains(name)) std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (seen.insert(normalised).second) unique.push_back(std::move(normalised));
  }
  return unique;
}

uint64_t selection_measure(const std::vector<std::string>& selection) {
  uint64_t measure = 0;
  // Characters are counted as code points, not bytes. For example, {"abc", "日本"} measures
  // (3+3)+(2+3) = 11.
  for (const std::string& name : selection) measure += text_units::code_point_count(name) + 3;
  return measure;
}

std::expected<SevenZipArgs, AppFailure> sevenzip_extract_selected_args(
    std::string_view archive, std::string_view output, ExtractionConflictPolicy policy,
    const std::vector<std::string>& selection) {
  auto args = selected_args_head(output, policy);
  if (!args) return args;
  // "--" comes before the archive and the names, so a name beginning with '-' is not read as a
  // switch.
  args->push_back(std::string(seven_zip::kEndOfSwitches));
  args->push_back(std::string(archive));
  for (const std::string& name : selection) args->push_back(name);
  return args;
}

std::expected<SevenZipArgs, AppFailure> sevenzip_extract_listfile_args(
    std::string_view archive, std::string_view output, ExtractionConflictPolicy policy,
    std::string_view list_path) {
  auto args = selected_args_head(output, policy);
  if (!args) return args;
  // In this form no "--" precedes the archive, and the names reach 7zz only through the "@"
  // operand.
  args->push_back(std::string(seven_zip::kListFileUtf8));
  args->push_back(std::string(archive));
  args->push_back(std::string(seven_zip::kListFilePrefix) + std::string(list_path));
  return args;
}

std::expected<SelectionListFile, AppFailure> write_selection_list_file(
    const std::vector<std::string>& selection) {
  const PrivateDirNaming naming = PrivateDirNaming::system();
  const platform::Uint128 nanos = naming.unix_nanos();
  std::string digits;
  platform::Uint128 rest = nanos;
  // Uint128 has no to_string, so digits are peeled off from the right. The do-while writes "0" for
  // zero; 120 gives "0", then "20", then "120".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  // The pid and nanosecond digits make the name, e.g. pid 42 at 120 ns gives the selection prefix
  // followed by "42_120.txt".
  const std::string name = std::string(seven_zip::kSelectionListPrefix) +
                           std::to_string(naming.process_id()) + "_" + digits + ".txt";
  // A private folder of this run's own: nobody else can plant, read or swap the list there.
  auto folder = platform::PrivateTempFolder::create();
  if (!folder) return std::unexpected(list_file_failure(folder.error()));
  std::string content;
  for (const std::string& entry : selection) content += seven_zip::list_file_line(entry);
  auto written = folder->write_new_file(name, content);
  if (!written) return std::unexpected(list_file_failure(written.error()));
  std::filesystem::path path = std::move(*written);
  // The returned value owns both the folder and the path. The caller keeps it alive for as long as
  // 7zz must read the file.
  return SelectionListFile{std::move(*folder), std::move(path)};
}

ExtractOutcome engine_extract_selected(const EngineExtractRequest& request,
                                       const std::vector<std::string>& selected) {
  const std::string& archive = request.archive;
  // Native and unar get `selected` unchanged: no '\' normalisation and no de-duplication happen
  // for them.
  switch (sniff_engine_kind(archive)) {
    case EngineKind::kNative:
      return native_extract_selected(archive, request.destination, request.policy, selected,
                                     request.progress, request.zone);
    case EngineKind::kUnar:
      return unar_extract_selected(
          {.unar = engine_path_beside(request.seven_zip, platform::kEngineUnarName),
           .archive = archive,
           .destination = request.destination,
           .policy = request.policy,
           .password = password_secret(request.password),
           .progress = request.progress,
           .zone = request.zone,
           .options = {}},
          selected);
    case EngineKind::kSevenZip:
      break;
  }
  // Only the 7zz path refuses the ask policy, before any listing or run.
  if (request.policy == ExtractionConflictPolicy::kAsk) {
    return extract_failed_from(ask_policy_failure());
  }
  // A name holding '\' is the entry's own name when the archive lists it (7zz prints '/' between
  // folders, so a tar or zip entry may hold '\' in its name); only otherwise is '\' a separator.
  std::unordered_set<std::string> listed;
  // The archive is listed, with its password and encoding, only when a name holds '\'. Otherwise
  // `listed` stays empty and every '\' becomes '/'.
  if (std::ranges::any_of(selected, [](const std::string& name) {
        return name.find('\\') != std::string::npos;
      })) {
    const auto entries = list_archive_entries(request.seven_zip, archive, request.password,
                                              request.encoding);
    if (!entries) return extract_failed_from(entries.error());
    for (const ListingRecord& entry : *entries) listed.insert(entry.path);
  }
  std::vector<std::string> selection = unique_selection(selected, listed);
  // unique_selection drops only repeats, so this is empty only when `selected` was empty.
  if (selection.empty()) return extract_failed_from(nothing_selected_failure());
  // A bzip2 or xz stream has one entry named by the archive's stem; for "notes.txt.xz" that is
  // "notes.txt". The selection must be exactly that one name, and then the whole archive is
  // extracted.
  if (const auto record = single_stream_listing_record(archive)) {
    if (selection.size() != 1 || selection.front() != record->path) {
      return extract_failed_from(selection_mismatch_failure());
    }
    return engine_extract(request);
  }
  // An archive path beginning with '-' or '@' is refused before any preflight, road or run.
  if (archive.starts_with('-') || archive.starts_with('@')) {
    return extract_failed_from(archive_path_unusable_failure());
  }
  // The lambda captures `selection` by reference and hands it, unchanged, to every run the guard
  // makes, each with that run's effective policy.
  return extract_with_tilde_guard(
      request, selection,
      [&](const ExtractionContext& context, ExtractionConflictPolicy effective) {
        return sevenzip_extract_selected(context, selection, effective);
      });
}

}  // namespace orvanta
