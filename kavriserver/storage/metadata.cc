/*
 * Computes metadata checksums and fills the header block that describes a serialised
 * configuration.
 */
#include "kavriserver/storage/metadata.h"

#include <zlib.h>

#include <climits>
#include <cstring>

namespace kavri {

uint32_t meta_crc32(const void* data, size_t length) {
  // zlib counts in uInt; feed larger buffers in pieces so no length is cut short.
  const auto* bytes = static_cast<const Bytef*>(data);
  // With a null buffer zlib returns its starting value, 0, which is also the result for empty
  // input.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

void build_meta_header(uint64_t uuid_low, uint64_t uuid_high, std::string_view config, int64_t now,
                       KavriMetaHeader* header) {
  // Clears the tail too, since the whole struct is the on-disk block.
  std::memset(header, 0, sizeof(*header));
  std::memcpy(header->magic, kMetaMagic, sizeof(header->magic));
  header->old_config_len = 0;
  header->version = kMetaHeaderVersion;
  header->time = now;
  header->uuid_low = uuid_low;
  header->uuid_high = uuid_high;
  header->config_len = static_cast<uint32_t>(config.size());
  header->config_crc = meta_crc32(config.data(), config.size());
  // Must stay last: it covers every field before header_crc, config_crc included.
  header->header_crc = meta_crc32(header, kMetaHeaderCrcBytes);
}

}  // namespace kavri
