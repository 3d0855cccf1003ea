#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The on-disk metadata that every managed drive carries just past its usable capacity:
// a 4096-byte header followed by the serialised configuration. The area starts at byte
// sector_num * 512 of the drive; block i lies at that start + kMetaBlocks[i].offset.
namespace kavri {

static_assert(std::endian::native == std::endian::little,
              "the metadata header is stored little-endian and written as laid out in memory");

// Indexes into kMetaBlocks.
enum MetaBlock : int {
  KAVRI_META_HEADER = 0,
  KAVRI_META_CONFIG = 1,
};

struct MetaBlockInfo {
  const char* name;   // for log lines
  int64_t offset;     // from the start of the metadata area
  uint64_t max_size;  // a block write or read above this is refused
};

inline constexpr MetaBlockInfo kMetaBlocks[] = {
    {"KAVRI_META_HEADER", 0, 4096},
    {"KAVRI_META_CONFIG", 4096, 0x200000},
};
inline constexpr int kMetaBlockCount = static_cast<int>(sizeof(kMetaBlocks) / sizeof(kMetaBlocks[0]));

// The 16 magic bytes: the text and its terminating NUL.
inline constexpr char kMetaMagic[16] = "Kavrilabs Magic";
inline constexpr uint64_t kMetaHeaderVersion = 1;

// Block 0. Little-endian; bytes 68..4095 are zero. A header whose old_config_len is not
// zero was written by an older server: that value is the configuration length and the
// version, UUID and CRC fields mean nothing.
struct KavriMetaHeader {
  char magic[16];
  uint64_t old_config_len;  // 0 in this format
  uint64_t version;         // kMetaHeaderVersion
  int64_t time;             // seconds since 1970-01-01 UTC when written
  uint64_t uuid_low;
  uint64_t uuid_high;
  uint32_t config_len;      // bytes of block 1's content
  uint32_t config_crc;      // zlib crc32 (seed 0) of block 1's content
  uint32_t header_crc;      // zlib crc32 (seed 0) of header bytes 0..63
  uint8_t zero[4028];
};
static_assert(sizeof(KavriMetaHeader) == 4096);
static_assert(offsetof(KavriMetaHeader, magic) == 0);
static_assert(offsetof(KavriMetaHeader, old_config_len) == 16);
static_assert(offsetof(KavriMetaHeader, version) == 24);
static_assert(offsetof(KavriMetaHeader, time) == 32);
static_assert(offsetof(KavriMetaHeader, uuid_low) == 40);
static_assert(offsetof(KavriMetaHeader, uuid_high) == 48);
static_assert(offsetof(KavriMetaHeader, config_len) == 56);
static_assert(offsetof(KavriMetaHeader, config_crc) == 60);
static_assert(offsetof(KavriMetaHeader, header_crc) == 64);
static_assert(offsetof(KavriMetaHeader, zero) == 68);
inline constexpr size_t kMetaHeaderCrcBytes = offsetof(KavriMetaHeader, header_crc);
static_assert(sizeof(KavriMetaHeader) == kMetaBlocks[KAVRI_META_HEADER].max_size);

// zlib's crc32 started from 0.
uint32_t meta_crc32(const void* data, size_t length);

// Fills `header` for the serialised configuration `config` of the configuration
// (uuid_low, uuid_high), written at `now` (seconds since 1970). The caller makes sure
// `config` fits block 1 (kMetaBlocks[KAVRI_META_CONFIG].max_size); the length field
// holds the low 32 bits of its size.
void build_meta_header(uint64_t uuid_low, uint64_t uuid_high, std::string_view config, int64_t now,
                       KavriMetaHeader* header);

}  // namespace kavri
