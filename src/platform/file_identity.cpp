#include "platform/file_identity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>


namespace orvanta {

using platform::OsError;

FileIdentity volume_index_identity(uint64_t volume_serial, uint64_t file_index) {
  FileIdentity identity;
  identity.volume_serial = volume_serial;
  identity.mechanism = IdentityMechanism::VolumeIndex64;
  for (int i = 0; i < 8; ++i) {
    identity.file_id[static_cast<size_t>(i)] = static_cast<uint8_t>(file_index >> (8 * (7 - i)));
  }
  return identity;
}

std::optional<IdentityMechanism> VolumeMechanismMap::lookup(uint64_t volume) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(volume);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::pair<IdentityMechanism, bool> VolumeMechanismMap::record(uint64_t volume,
                                                              IdentityMechanism mechanism) {
  std::lock_guard lock(mutex_);
  const auto [it, inserted] = entries_.try_emplace(volume, mechanism);
  return {it->second, inserted};
}

VolumeMechanismMap& process_volume_mechanisms() {
  // Never destroyed: identities may still be read while the process exits.
  static VolumeMechanismMap* const map = new VolumeMechanismMap;
  return *map;
}

FileQueries FileQueries::system() {
  FileQueries queries;
  queries.volume_index = platform::stat_fd;
  queries.file_id = platform::query_file_handle_id;
  queries.file_id_on_device = platform::query_file_handle_id_on;
  queries.standard_info = platform::stat_fd;
  queries.basic_info = platform::stat_fd;
  queries.handles_follow_names = platform::handles_follow_names;
  return queries;
}

std::string identity_fallback_warning(const OsError& error) {
  const std::optional<uint32_t> code = error.system_code();
  const std::string shown = code ? "Some(" + std::to_string(*code) + ")" : "None";
  return "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=" + shown + "\n";
}

namespace {

void write_to_standard_error(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The file-id failures that mean "this volume has no file ids": invalid function, invalid
// handle, not supported (EOPNOTSUPP, ENOSYS), invalid parameter.
bool means_no_file_ids(const OsError& error) {
  const std::optional<uint32_t> code = error.system_code();
  return code && (*code == 1 || *code == 6 || *code == 50 || *code == 87);
}

FileIdentity file_id_identity(const platform::FileHandleId& id) {
  return FileIdentity{id.device, id.id, IdentityMechanism::FileIdInfo};
}

}  // namespace

FileIdentityReader::FileIdentityReader()
    : FileIdentityReader(FileQueries::system(), process_volume_mechanisms(),
                         write_to_standard_error) {}

FileIdentityReader::FileIdentityReader(FileQueries queries, VolumeMechanismMap& volumes,
                                       WarningSink warn)
    : queries_(std::move(queries)), volumes_(&volumes), warn_(std::move(warn)) {}

std::expected<FileIdentity, OsError> FileIdentityReader::identity(int fd) const {
  const auto status = queries_.volume_index(fd);
  if (!status) return std::unexpected(status.error());
  return identity(fd, *status);
}

std::expected<FileIdentity, OsError> FileIdentityReader::identity(
    int fd, const platform::FileStatus& status) const {
  const uint64_t volume = status.device;
  const FileIdentity by_index = volume_index_identity(volume, status.inode);
  const std::optional<IdentityMechanism> known = volumes_->lookup(volume);
  if (known == IdentityMechanism::VolumeIndex64) return by_index;

  // The device is known from the status: the handle needs no second look at it.
  const auto file_id = [&] {
    return queries_.file_id_on_device ? queries_.file_id_on_device(fd, volume) : queries_.file_id(fd);
  };
  auto id = file_id();
  // A handle that names the item's name, not the item, is no file id: asked once per volume.
  if (id && !known && queries_.handles_follow_names && queries_.handles_follow_names(fd)) {
    id = std::unexpected(OsError::from_errno(EOPNOTSUPP));
  }
  if (id) {
    if (volumes_->record(volume, IdentityMechanism::FileIdInfo).first ==
        IdentityMechanism::VolumeIndex64) {
      return by_index;
    }
    return file_id_identity(*id);
  }
  // A volume known to have file ids fails for real; an unknown one falls back only for the
  // errors that say it has none.
  const std::optional<IdentityMechanism> recorded = volumes_->lookup(volume);
  if (recorded == IdentityMechanism::FileIdInfo) return std::unexpected(id.error());
  if (!recorded && !means_no_file_ids(id.error())) return std::unexpected(id.error());

  const auto [held, wrote] = volumes_->record(volume, IdentityMechanism::VolumeIndex64);
  if (wrote && warn_) warn_(identity_fallback_warning(id.error()));
  if (held == IdentityMechanism::VolumeIndex64) return by_index;
  // Another thread recorded file ids for this volume first: use its mechanism.
  const auto again = file_id();
  if (!again) return std::unexpected(again.error());
  return file_id_identity(*again);
}

std::expected<FileSnapshot, OsError> FileIdentityReader::snapshot(int fd) const {
  const auto identity = this->identity(fd);
  if (!identity) return std::unexpected(identity.error());
  const auto standard = queries_.standard_info(fd);
  const auto basic = queries_.basic_info(fd);
  // The error of the first query that failed: a later successful call says nothing about it.
  if (!standard) return std::unexpected(standard.error());
  if (!basic) return std::unexpected(basic.error());
  FileSnapshot snapshot;
  snapshot.identity = *identity;
  snapshot.size = static_cast<uint64_t>(std::max<int64_t>(standard->size, 0));
  snapshot.is_file = !standard->is_directory();
  return snapshot;
}

const FileIdentityReader& default_identity_reader() {
  static const FileIdentityReader* const reader = new FileIdentityReader;
  return *reader;
}

std::expected<FileIdentity, OsError> file_identity(int fd) {
  return default_identity_reader().identity(fd);
}

std::expected<FileIdentity, OsError> file_identity(int fd, const platform::FileStatus& status) {
  return default_identity_reader().identity(fd, status);
}

}  // namespace orvanta
