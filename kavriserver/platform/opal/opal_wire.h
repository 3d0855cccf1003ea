#pragma once

// Byte layouts of what travels to and from a TCG drive: the ComPacket / Packet / SubPacket
// headers in front of every method, and the Level 0 Discovery header and feature
// descriptors. All multi-byte fields are big-endian on the wire; they are held as byte
// arrays and read and written only with the helpers below, so no field depends on host
// order or alignment.

#include <cstddef>
#include <cstdint>

namespace kavri {

struct OpalComPacketHeader {
  uint8_t reserved[4];
  uint8_t comid[2];
  uint8_t comid_extension[2];
  uint8_t outstanding_data[4];
  uint8_t min_transfer[4];
  uint8_t length[4];  // bytes that follow this header
};
static_assert(sizeof(OpalComPacketHeader) == 20);
static_assert(offsetof(OpalComPacketHeader, comid) == 4);
static_assert(offsetof(OpalComPacketHeader, length) == 16);

struct OpalPacketHeader {
  uint8_t tsn[4];
  uint8_t hsn[4];
  uint8_t seq_number[4];
  uint8_t reserved[2];
  uint8_t ack_type[2];
  uint8_t acknowledgement[4];
  uint8_t length[4];  // bytes that follow this header: SubPacket header, payload, pad
};
static_assert(sizeof(OpalPacketHeader) == 24);
static_assert(offsetof(OpalPacketHeader, tsn) == 0);
static_assert(offsetof(OpalPacketHeader, hsn) == 4);
static_assert(offsetof(OpalPacketHeader, length) == 20);

struct OpalSubPacketHeader {
  uint8_t reserved[6];
  uint8_t kind[2];    // 0: data
  uint8_t length[4];  // payload bytes, without the pad
};
static_assert(sizeof(OpalSubPacketHeader) == 12);
static_assert(offsetof(OpalSubPacketHeader, length) == 8);

// The three headers as they sit in front of a payload.
struct OpalFrameHeader {
  OpalComPacketHeader compacket;
  OpalPacketHeader packet;
  OpalSubPacketHeader subpacket;
};
static_assert(sizeof(OpalFrameHeader) == 56);
static_assert(offsetof(OpalFrameHeader, packet) == 20);
static_assert(offsetof(OpalFrameHeader, subpacket) == 44);
static_assert(offsetof(OpalFrameHeader, packet.length) == 40);
static_assert(offsetof(OpalFrameHeader, subpacket.length) == 52);

inline constexpr uint32_t kOpalFrameHeaderSize = sizeof(OpalFrameHeader);
inline constexpr uint32_t kOpalComPacketHeaderSize = sizeof(OpalComPacketHeader);
// The smallest ComPacket length that holds a Packet and a SubPacket header.
inline constexpr uint32_t kOpalMinComPacketLength =
    sizeof(OpalPacketHeader) + sizeof(OpalSubPacketHeader);

struct OpalLevel0Header {
  uint8_t length[4];  // parameter data that follow this field
  uint8_t revision[4];
  uint8_t reserved[8];
  uint8_t vendor[32];
};
static_assert(sizeof(OpalLevel0Header) == 48);

struct OpalFeatureHeader {
  uint8_t code[2];
  uint8_t version;  // high nibble
  uint8_t length;   // data bytes that follow
};
static_assert(sizeof(OpalFeatureHeader) == 4);

inline uint16_t opal_load_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t opal_load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void opal_store_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void opal_store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace kavri
