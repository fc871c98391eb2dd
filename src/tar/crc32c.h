#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as the tar index file
// stores it: initial value 0 and no final inversion, so "123456789" gives
// 0x58E3FA20 and any run of zero bytes gives 0. Safe from any thread.

#include <cstddef>
#include <cstdint>

namespace tar {

// Continues `crc` over n bytes with the processor's instruction when it has
// one (chosen once at start-up), else with the table method.
uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

// Both methods, for tests and for machines that lack the instruction.
uint32_t crc32c_table(const void* data, size_t n, uint32_t crc = 0);
uint32_t crc32c_hw(const void* data, size_t n, uint32_t crc = 0);  // requires crc32c_hw_available()
bool crc32c_hw_available();

}  // namespace tar
