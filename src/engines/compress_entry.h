// The engine layer's entry for creating an archive.
//
// Without a volume size the archive is one output file (`compress_archive`: the native ZIP writer
// or 7zz, through a ".part" file committed without replacing anything). With a volume size 7zz
// writes the volumes into a private stage folder beside the output, and the finishing step, run
// while the output path is still reserved, moves them into place through the volume commit. Both
// roads run the request checks first and the path-safety check again right before anything is
// written. Keeps no state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/compress_output.h"
#include "safefs/volume_archives.h"

namespace orvanta {

inline const AppFailure kVolumeNoCommitResultMessage{AppErrorCode::ERR_INTERNAL,
    "Orvanta: 分割ファイルの出力確定結果を取得できませんでした"};

// The volume size text ("512k", "10m", ... "2g") selects the split road.
CompressResult engine_compress(const CompressRequest& request,
                               const std::optional<std::string>& volume_size,
                               const SevenZipCompressRunner& run_7zz);

// After a failure on the split road: removes the volume outputs; the failure, with the clean-up's
// on a second line when that fails too.
CompressFailed fail_with_volume_cleanup(VolumeTempOutputs outputs, AppFailure failure);

}  // namespace orvanta
