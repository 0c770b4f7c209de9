// The UTF-8 toolkit (platform/utf8.h) under the names it had in the JSON layer, for the callers
// that still use them.
#pragma once

#include "platform/utf8.h"

namespace orvanta::json {

using platform::append_valid_utf8;
using platform::is_valid_utf8;
using platform::to_valid_utf8;

}  // namespace orvanta::json
