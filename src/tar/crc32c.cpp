/*
 * Computes CRC-32C in one of two ways: with the SSE4.2 crc32 instruction, or by table lookup that
 * takes eight bytes per step. Whether the processor has the instruction is checked once, at static
 * initialisation, and crc32c picks the method from that result.
 */
#include "tar/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace tar {

namespace {

constexpr uint32_t POLY = 0x82F63B78u;

struct Tables {
    uint32_t t[8][256];
    // t[0][i] is the reflected CRC of the single byte i; t[s][i] carries t[s-1][i] through one
    // more zero byte, so t[s] accounts for s bytes that follow.
    constexpr Tables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? POLY : 0);
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};

// Built at compile time, so no call can find the tables unfilled.
constexpr Tables TABLES;

bool detect_hw() {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSE4_2) != 0;
#else
    return false;
#endif
}

const bool HAS_HW = detect_hw();

}  // namespace

bool crc32c_hw_available() { return HAS_HW; }

uint32_t crc32c_table(const void* data, size_t n, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = TABLES.t;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);  // little-endian machine
        uint32_t lo = uint32_t(w) ^ crc;
        uint32_t hi = uint32_t(w >> 32);
        // The first byte in memory is followed by seven more bytes, so it is looked up in t[7],
        // and the last byte in t[0].
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_hw(const void* data, size_t n, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        n -= 8;
    }
    // The instruction keeps the CRC in the low 32 bits, so truncating it loses nothing.
    uint32_t c32 = uint32_t(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#else
uint32_t crc32c_hw(const void* data, size_t n, uint32_t crc) { return crc32c_table(data, n, crc); }
#endif

uint32_t crc32c(const void* data, size_t n, uint32_t crc) {
    return HAS_HW ? crc32c_hw(data, n, crc) : crc32c_table(data, n, crc);
}

}  // namespace tar
