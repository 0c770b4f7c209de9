// CRC-32C (Castagnoli), as the Snappy framing format checks its chunks.
//
// The processor's crc32 instruction is used when it has one (SSE 4.2), a table otherwise; both give
// the same values. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace orvanta {

// The CRC-32C of the bytes (initial value and final inversion as the standard defines; the
// check value of "123456789" is 0xe3069283). `crc` continues an earlier result.
uint32_t crc32c(std::span<const uint8_t> data, uint32_t crc = 0);
// The table form alone, for tests that compare both.
uint32_t crc32c_portable(std::span<const uint8_t> data, uint32_t crc = 0);
// The masked form stored in Snappy frames: ((crc >> 15) | (crc << 17)) + 0xa282ead8.
uint32_t mask_crc32c(uint32_t crc);

}  // namespace orvanta
