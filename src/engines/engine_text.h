// Small text rules the engine drivers share when they read what an engine printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// `text` without the ASCII white space (space, tab, CR, LF, FF, VT) at its ends.
std::string_view trim_white_space(std::string_view text);
// ASCII letters A-Z folded to lower case; every other byte kept.
std::string ascii_lower(std::string_view text);
// Whether `text` equals `lower` (already lower case) once its ASCII letters are folded.
bool equals_ascii_folded(std::string_view text, std::string_view lower);
// An unsigned decimal number: one optional leading '+', then digits only, not empty, at most
// 2^64-1. Anything else (spaces, another sign, a lone '+') is none.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace orvanta
