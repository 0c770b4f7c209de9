// Split-volume archives: the sizes a set can be created with, the names of its volumes, and the
// discovery of a set from any one of its members.
//
// Creation (7z and zip through the archiver) splits at one of eight fixed sizes and writes volumes
// "<output>.001", "<output>.002", ...; reading also knows the "<base>.part<N>.rar" form. Names are
// matched as the destination file system would on Windows: extensions without regard to ASCII case,
// base names and folders after conversion to lower case. Discovery and the split-request check only
// list folders and read attributes (links are never followed while listing); they write nothing.
// Every refusal is a failure value: its application error code and its Japanese text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"

namespace orvanta {

// A refusal: the failure the user is shown, with its application error code.
using VolumeMessage = AppFailure;

enum class VolumeSize : uint8_t {
  k512k = 0,
  k10m = 1,
  k100m = 2,
  k512m = 3,
  k650m = 4,
  k700m = 5,
  k1g = 6,
  k2g = 7,
};

// "512k", "10m", "100m", "512m", "650m", "700m", "1g", "2g".
std::string_view volume_size_text(VolumeSize size);
uint64_t volume_size_bytes(VolumeSize size);
// Exactly one of the eight texts (case-sensitive: "1G" and "512K" are refused, as is "1024m").
std::expected<VolumeSize, VolumeMessage> parse_volume_size(std::string_view text);
// The archiver's volume switch, "-v" and the size text ("-v512k").
std::string volume_switch(VolumeSize size);

enum class VolumeKind : uint8_t {
  k7z = 0,
  kZip = 1,
  kRar = 2,
};

// The archive format name of the kind: "7z", "zip", "rar".
std::string_view volume_kind_format(VolumeKind kind);
// The kind a split set of this format is created as: "7z" or "zip" exactly; "rar" and every other
// format are refused (ERR_CREATE_NOT_SUPPORTED).
std::expected<VolumeKind, VolumeMessage> split_kind_from_format(std::string_view format);

// Checks the archiver arguments of a split compression and returns them with the volume switch
// inserted right before the first "--": the list must be non-empty, have a "--", carry no "-v..."
// switch of its own before it, and select the format with "-t<format>" (ASCII case ignored).
std::expected<std::vector<std::string>, VolumeMessage> check_split_compress_args(
    const std::vector<std::string>& args, std::string_view format, std::string_view size_text);

struct SplitPlan {
  std::string volume_switch;
  std::string output_path;
  std::string first_volume_path;
  std::string destination_folder;
  uint64_t volume_size_bytes = 0;
  VolumeKind kind = VolumeKind::k7z;
  VolumeSize size = VolumeSize::k512k;
};

// Checks a requested split creation: format and size, an output file name whose extension is the
// format's, an existing destination folder, and no entry in it named like the output or like a
// volume of it (names compared in lower case).
std::expected<SplitPlan, VolumeMessage> validate_split_request(const std::filesystem::path& output,
                                                               std::string_view format,
                                                               std::string_view size_text);

// N in decimal with at least three digits, zero-padded: 1 -> "001", 1000 -> "1000".
std::string format_volume_number(uint32_t number);
// The output path followed by ".001".
std::filesystem::path first_volume_path(const std::filesystem::path& output);
// The output path followed by "." and N with at least three digits.
std::filesystem::path append_volume_number(const std::filesystem::path& output, uint32_t number);
// The file name of volume N of a set: "<base>.7z.<NNN>", "<base>.zip.<NNN>" (at least three
// digits) or "<base>.part<N>.rar".
std::string volume_file_name(VolumeKind kind, std::string_view base, uint32_t number);

// Volumes are numbered from 1 to this.
inline constexpr uint32_t kMaxVolumeNumber = 99999;

// Shown when a split output has no file name (validate_split_request, the volume output).
inline constexpr std::string_view kVolumeOutputNameMissingText =
    "Orvanta: 分割ファイルの出力先が指定されていません";

// A recognised volume name.
struct VolumeName {
  VolumeKind kind = VolumeKind::k7z;
  uint32_t number = 0;      // 1..99999
  size_t digit_count = 0;   // as written in the selected name
  std::filesystem::path first_volume_path;
  std::filesystem::path archive_path;  // folder / base + ".7z", ".zip" or ".rar"
  std::filesystem::path folder;        // the path's folder, "." when it has none
  std::string folder_lower;
  std::string base_lower;
};

// Recognises "<base>.7z.<3-5 digits>", "<base>.zip.<3-5 digits>" and "<base>.part<1-5 digits>.rar"
// with a non-empty base and a number from 1 to 99999; the file name must be valid UTF-8. The first
// volume keeps the selected name's spelling: "001" (rar: "1") unless the selected number begins
// with "0", in which case "1" padded to the selected digit count.
std::optional<VolumeName> parse_volume_name(const std::filesystem::path& path);

// True when `file_name` is `base_name`, ".", and three or more ASCII digits, nothing else (case
// ignored).
bool is_numbered_volume_name(std::string_view file_name, std::string_view base_name);

// True when the two names are equal after conversion to lower case, the comparison the split
// checks use for names in a destination folder.
bool volume_names_equal_ignoring_case(std::string_view a, std::string_view b);

enum class VolumeSetState : uint8_t {
  kCompleteFromFirst = 0,
  kCompleteFromLater = 1,
  kFirstMissing = 2,
  kIncomplete = 3,
};

struct VolumeSet {
  VolumeName selected;
  std::map<uint32_t, std::filesystem::path> members;
  // Every number from 1 to the highest member's without a member, ascending; numbers above the
  // highest member are never missing.
  std::vector<uint32_t> missing;
  std::filesystem::path first_volume_path;  // member 1, or the derived name when it is absent
  bool first_present = false;
  bool complete = false;
  VolumeSetState state = VolumeSetState::kFirstMissing;
};

// The set the selected volume belongs to, from a listing of its folder: every entry that is not a
// folder (a link counts, whatever it points to) and parses as a volume of the same kind, folder and
// base. The selected path must be an existing file; two members with one number refuse the set.
std::expected<VolumeSet, VolumeMessage> discover_volume_set(const std::filesystem::path& selected);

// The path to open for a selected archive: the path itself when it is no volume name, else the
// first volume of its set, which must be present with no gaps before the highest member.
std::expected<std::filesystem::path, VolumeMessage> require_complete_volume_set(
    const std::filesystem::path& selected);

}  // namespace orvanta
