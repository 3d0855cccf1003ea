/*
 * Pins the byte layout of the metadata header and checks how a drive places, refuses or passes on
 * metadata writes. Header tests read the built struct as raw bytes and recompute its checksums
 * with zlib_crc. Drive tests run on NamespaceDrive, whose journal shows which requests were issued
 * and whose fault hook can make one fail.
 */
#include "kavriserver/storage/physical_drive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <string>

#include "kavriserver/storage/metadata.h"
#include "kavriserver/storage/namespace_drive_test_util.h"

namespace kavri {
namespace {

using testing::NamespaceDrive;

using testing::field_at;
using testing::zlib_crc;

// Both identifiers consist of eight different bytes, so swapped halves or a wrong byte order show
// up. The config text itself is not in the header, which carries just its length and CRC.
TEST(MetaHeader, FieldsSitAtTheirOffsets) {
  const std::string config(1000, 'c');
  KavriMetaHeader header;
  build_meta_header(0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL, config, 1700000000, &header);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));

  ASSERT_EQ(bytes.size(), 4096u);
  // The explicit length keeps the NUL that follows the 15 characters; without it the expected
  // string would be one byte short.
  EXPECT_EQ(bytes.substr(0, 16), std::string("Kavrilabs Magic\0", 16));
  EXPECT_EQ(field_at<uint64_t>(bytes, 16), 0u);
  EXPECT_EQ(field_at<uint64_t>(bytes, 24), 1u);
  EXPECT_EQ(field_at<int64_t>(bytes, 32), 1700000000);
  EXPECT_EQ(bytes.substr(40, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(field_at<uint64_t>(bytes, 48), 0x99AABBCCDDEEFF00ULL);
  EXPECT_EQ(field_at<uint32_t>(bytes, 56), 1000u);
  EXPECT_EQ(field_at<uint32_t>(bytes, 60), zlib_crc(config, config.size()));
  EXPECT_EQ(field_at<uint32_t>(bytes, 64), zlib_crc(bytes, 64));
  EXPECT_EQ(bytes.substr(68), std::string(4096 - 68, '\0'));
}

// The product's header CRC covers bytes 0..63: a change of any field there changes it, and
// what lies after it (the CRC field itself, the zero tail, whatever the caller's memory
// held before) does not.
TEST(MetaHeader, HeaderCrcCoversTheFieldsBeforeItAndNothingAfter) {
  struct Input {
    const char* changes;
    uint64_t uuid_low, uuid_high;
    std::string config;
    int64_t now;
  };
  const Input base{"nothing", 1, 2, "config", 3};
  // Each entry differs from base in one input. 0x101 alters just the second byte of uuid_low, and
  // 0x8000000000000002 just the top bit of uuid_high, so a truncated field is caught. "Config"
  // keeps the length at 6, so only the config CRC moves.
  const Input changed[] = {
      {"uuid_low", 0x101, 2, "config", 3},
      {"uuid_high", 1, 0x8000000000000002ULL, "config", 3},
      {"time", 1, 2, "config", 4},
      {"config length", 1, 2, "config!", 3},
      {"config content", 1, 2, "Config", 3},
  };
  auto build = [](const Input& in, uint8_t fill) {
    KavriMetaHeader header;
    std::memset(&header, fill, sizeof(header));
    build_meta_header(in.uuid_low, in.uuid_high, in.config, in.now, &header);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
  };
  const std::string reference = build(base, 0x00);
  EXPECT_EQ(build(base, 0xFF), reference) << "bytes the caller left behind reach the header";
  EXPECT_EQ(field_at<uint32_t>(reference, 64), zlib_crc(reference, 64));
  for (const Input& in : changed) {
    SCOPED_TRACE(in.changes);
    const std::string bytes = build(in, 0xA5);
    EXPECT_NE(bytes.substr(0, 64), reference.substr(0, 64));
    EXPECT_EQ(field_at<uint32_t>(bytes, 64), zlib_crc(bytes, 64));
    // Different bytes can share a CRC-32 in principle, but these inputs are fixed, so the result
    // is the same on each run.
    EXPECT_NE(field_at<uint32_t>(bytes, 64), field_at<uint32_t>(reference, 64));
  }
}

// Writes of metadata blocks: where they land and which lengths are refused.
TEST(PhysicalDriveMetadata, WriteTable) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t sectors;
    int block;
    uint64_t length;
    int result;
    bool writes;
  };
  // 8192 sectors are 4 MiB, so 0x200001 bytes are refused for exceeding the block's own 2 MiB
  // limit and not for lack of capacity. Rows with result 0 and no write succeed without issuing a
  // request.
  const Case cases[] = {
      {"header", 0, 2048, KAVRI_META_HEADER, 4096, 0, true},
      {"config", 0, 2048, KAVRI_META_CONFIG, 1000, 0, true},
      {"config at its limit", 0, 8192, KAVRI_META_CONFIG, 0x200000, 0, true},
      {"header too long", 0, 2048, KAVRI_META_HEADER, 4097, -132, false},
      {"config too long", 0, 8192, KAVRI_META_CONFIG, 0x200001, -132, false},
      {"zero length", 0, 2048, KAVRI_META_CONFIG, 0, 0, false},
      {"legacy drive", kvapi::PDF_NO_METADATA, 2048, KAVRI_META_HEADER, 4096, 0, false},
      // The bound is the whole capacity: 7 sectors hold fewer than 4096 bytes.
      {"drive smaller than the block", 0, 7, KAVRI_META_HEADER, 4096, -132, false},
      {"no such block", 0, 2048, 2, 16, -22, false},
      {"negative block", 0, 2048, -1, 16, -22, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceDrive drive(NamespaceDrive::record(3, kvapi::PDT_NVME_PCI, c.flags), c.sectors, kvapi::PDS_ONLINE);
    std::string data(c.length, '\0');
    // As 7 is odd, the pattern passes through all 256 byte values before it repeats, so data
    // shifted by a few bytes would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);

    EXPECT_EQ(drive.write_metadata(c.block, data.data(), data.size()), c.result);
    const auto journal = drive.journal();
    ASSERT_EQ(journal.size(), c.writes ? 1u : 0u);
    // This has to precede the kMetaBlocks lookup: blocks 2 and -1 occur only in rows that write
    // nothing.
    if (!c.writes) continue;
    EXPECT_EQ(journal[0].type, KAVRI_INTERNAL_IO_WRITE);
    // Block offsets are relative to the end of the drive's sectors, for example 2048 * 512 =
    // 1048576 plus the block's offset.
    EXPECT_EQ(journal[0].offset, c.sectors * 512 + static_cast<uint64_t>(kMetaBlocks[c.block].offset));
    EXPECT_EQ(journal[0].length, c.length);
    EXPECT_EQ(drive.read_block(c.block, c.length), data);
  }
}

TEST(PhysicalDriveMetadata, DriveFailureAndImpossibleAreaArePassedOn) {
  NamespaceDrive drive(NamespaceDrive::record(1, kvapi::PDT_NVME_PCI), 2048, kvapi::PDS_ONLINE);
  drive.fault = [](const KAVRI_INTERNAL_IO_PARAM& request) {
    EXPECT_EQ(request.pd_id, 1u);
    return -5;
  };
  const std::string data(4096, 'h');
  EXPECT_EQ(drive.write_metadata(KAVRI_META_HEADER, data.data(), data.size()), -5);

  drive.fault = nullptr;
  // That is 2^55 - 1 sectors, or 2^64 - 512 bytes: the capacity still fits in 64 bits, but the
  // metadata area after it does not.
  drive.sector_num = std::numeric_limits<uint64_t>::max() / 512;  // the area would wrap around
  EXPECT_EQ(drive.write_metadata(KAVRI_META_CONFIG, data.data(), data.size()), -22);
  // One entry for both calls: the write that failed with -5 was issued, while the -22 refusal
  // comes before any request.
  EXPECT_EQ(drive.journal().size(), 1u);
}

// Both drives start from the same flags. PDF_DBLFWD is cleared for PDT_SCSI, and PDF_VWC_OFF must
// survive on both.
TEST(PhysicalDriveConstruction, DoorbellForwardingOnlyOnNvmeOverPcie) {
  const uint32_t flags = kvapi::PDF_DBLFWD | kvapi::PDF_VWC_OFF;
  NamespaceDrive nvme(NamespaceDrive::record(0, kvapi::PDT_NVME_PCI, flags), 8, kvapi::PDS_ONLINE);
  NamespaceDrive scsi(NamespaceDrive::record(1, kvapi::PDT_SCSI, flags), 8, kvapi::PDS_ONLINE);
  EXPECT_EQ(nvme.flags, flags);
  EXPECT_EQ(scsi.flags, static_cast<uint32_t>(kvapi::PDF_VWC_OFF));
  EXPECT_EQ(scsi.slot_location, 0xFFFFFFFFu);
  EXPECT_EQ(scsi.slot, -1);
}

}  // namespace
}  // namespace kavri
