/*
 * Refuses an existing folder destination only when listing its names fails with EACCES or EPERM;
 * every other outcome passes here.
 */
#include "safefs/listable_destination.h"

#include <cerrno>
#include <string>

#include "core/user_messages.h"
#include "platform/fs.h"

namespace orvanta {

std::expected<void, AppFailure> check_destination_listable(std::string_view destination) {
  const std::string path(destination);
  const auto status = platform::stat_path(path, platform::Symlinks::kNoFollow);
  // Links are not followed, so a link to a folder passes here.
  if (!status || !status->is_directory()) return {};
  const auto may = platform::check_may_list_names(path);
  if (may) return {};
  const int number = may.error().errno_value();
  if (number != EACCES && number != EPERM) return {};
  return std::unexpected(
      AppFailure{AppErrorCode::ERR_ACCESS_DENIED, std::string(kAccessDeniedText)});
}

}  // namespace orvanta
