/*
 * A process-wide cache that holds a single 7zz listing output. watch() stamps both files and reads
 * the wall clock before a run. keep() stamps them again after the run and stores the output,
 * replacing anything held, only when both files were settled before the start, are unchanged
 * since, and the archive block names no volumes. find() copies the kept entry under the lock and
 * checks the stamps outside it, then serves the output only for matching paths and encoding.
 */
#include "engines/listing_cache.h"

#include "platform/clock.h"
#include "platform/fs.h"

namespace orvanta {

namespace {

constexpr uint64_t kProcessSettleNs = 3'000'000'000;
constexpr std::string_view kEntriesSeparator = "----------";

std::optional<ListingCache::Watch::Stamp> stamp_of(const std::string& path) {
  const auto status = platform::stat_path(path, platform::Symlinks::kFollow);
  if (!status) return std::nullopt;
  return ListingCache::Watch::Stamp{status->device, status->inode, status->size,
                                    status->write_time_ns, status->change_time_ns};
}

bool settled(const std::optional<ListingCache::Watch::Stamp>& stamp, uint64_t started_ns,
             uint64_t settle_ns) {
  // A missing stamp or a negative change time is never settled, so the casts below never see a
  // negative value. A change after the start also fails. For example, a change at 8 s, a start at
  // 10 s and a settle of 3 s leave only 2 s, so the output is not kept.
  if (!stamp || stamp->change_ns < 0) return false;
  return static_cast<uint64_t>(stamp->change_ns) <= started_ns &&
         started_ns - static_cast<uint64_t>(stamp->change_ns) >= settle_ns;
}

bool still_same(const std::string& path, const std::optional<ListingCache::Watch::Stamp>& stamp) {
  // A file that was unreadable when stamped never matches, even if it can be read now.
  return stamp && stamp_of(path) == stamp;
}

}  // namespace

ListingCache& ListingCache::process() {
  static ListingCache cache(kProcessSettleNs);
  return cache;
}

ListingCache::Watch ListingCache::watch(const std::string& seven_zip, const std::string& archive) {
  Watch watch{seven_zip, archive, platform::unix_time_ns(), {}, {}};
  watch.seven_zip_stamp = stamp_of(seven_zip);
  watch.archive_stamp = stamp_of(archive);
  return watch;
}

bool ListingCache::names_volumes(std::string_view output) {
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(pos, end - pos);
    // The search stops at the first ten-dash line, so a volume key in an entry's block is not
    // taken for the archive's.
    if (line.starts_with(kEntriesSeparator)) return false;
    if (line.starts_with("Volumes =") || line.starts_with("Multivolume =")) return true;
    pos = end + 1;
  }
  return false;
}

void ListingCache::keep(const Watch& watch, std::optional<std::string_view> encoding,
                        std::shared_ptr<const std::string> output) {
  const bool keepable = settled(watch.seven_zip_stamp, watch.started_ns, settle_ns_) &&
                        settled(watch.archive_stamp, watch.started_ns, settle_ns_) &&
                        still_same(watch.seven_zip, watch.seven_zip_stamp) &&
                        still_same(watch.archive, watch.archive_stamp) && output &&
                        !names_volumes(*output);
  std::optional<Kept> kept;
  if (keepable) {
    kept = Kept{watch, encoding ? std::optional<std::string>(*encoding) : std::nullopt,
                std::move(output)};
  }
  // The assignment is made under the lock even when nothing is keepable, so an unfit run drops the
  // earlier listing instead of leaving it to be served.
  const std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
}

std::shared_ptr<const std::string> ListingCache::find(
    const std::string& seven_zip, const std::string& archive,
    std::optional<std::string_view> encoding) const {
  std::optional<Kept> kept;
  {
    const std::lock_guard lock(mutex_);
    // The encodings are compared as optionals, so no encoding and an empty encoding text do not
    // match.
    if (!kept_ || kept_->watch.seven_zip != seven_zip || kept_->watch.archive != archive ||
        kept_->encoding != encoding) {
      return nullptr;
    }
    // The entry is copied so the stat calls below run without the lock, and the shared output
    // stays alive even if keep() replaces kept_ meanwhile.
    kept = kept_;
  }
  if (!still_same(seven_zip, kept->watch.seven_zip_stamp) ||
      !still_same(archive, kept->watch.archive_stamp)) {
    return nullptr;
  }
  return kept->output;
}

}  // namespace orvanta
