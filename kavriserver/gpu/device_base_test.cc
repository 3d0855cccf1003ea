// The device-code base on the CPU: the printf writer against the host's formatter, records
// the formatter must refuse, the assertion, the event-list writer and the DMA counters.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/device_signals.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/gpu/ipc_page.h"

namespace kavri {
namespace {

// The tests run the device functions directly on rings and pages in host memory, then check the
// bytes left there and, for printf, the text format_gpu_printf_record makes of them. HostRing owns
// the ring variables that device_printf advances, and RecordFixture keeps one finished record for
// a case to damage. Within a test the calls share one ring or page, so their order matters: later
// expectations depend on what earlier calls left behind.
constexpr std::string_view kCorrupt = "Corrupt printf buffer data - aborting";

// A ring of `records` records in host memory, as a writer sees it.
struct HostRing {
  explicit HostRing(size_t records) : bytes(records * kPrintfRecordSize) {
    start = reinterpret_cast<uintptr_t>(bytes.data());
    pos = start;
    length = static_cast<uint32_t>(bytes.size());
  }
  // The pointers lead to this object's own members, so every claim moves pos here and the HostRing
  // must outlive the writers.
  PrintfRing ring() { return PrintfRing{&start, &pos, &length}; }
  std::span<const uint8_t> record(size_t i) const {
    return std::span<const uint8_t>(bytes.data() + i * kPrintfRecordSize, kPrintfRecordSize);
  }
  uint16_t u16(size_t i, size_t at) const { return static_cast<uint16_t>(record(i)[at] | record(i)[at + 1] << 8); }
  std::string text(size_t i) const {
    std::string out;
    EXPECT_TRUE(format_gpu_printf_record(out, record(i), u16(i, 2)));
    return out;
  }

  alignas(8) std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t pos = 0;
  uint32_t length = 0;
};

TEST(DevicePrintf, WhatTheKernelsWriteIsWhatTheHostPrints) {
  HostRing r(8);
  // Four arguments take 16 bytes each, "slot" included (8 + 5 rounded up), so the format slot
  // starts at 8 + 64 = 72.
  device_printf(r.ring(), 3, 65, "DG%d: %u members, v%llu, %s!", -2, 33u, uint64_t{1} << 40, "slot");
  // The slot length carries the width: 2.5f is stored in 4 bytes, -1.25 in 8, and the 64-bit -1
  // prints as sixteen F digits. %% takes no slot.
  device_printf(r.ring(), 0, 1, "%5.2f|%e|%-4d|%04x|%c|%%|%X", 2.5f, -1.25, 7, 0xABu, 'k', int64_t{-1});
  // Neither %n nor %hhn may consume an argument, or the two 255s would not reach %lx and %x.
  device_printf(r.ring(), 0, 2, "%n and %hhn stay text; %lx is %x", 255, 255);
  device_printf(r.ring(), 0, 3, "%p", reinterpret_cast<void*>(0x1234));
  device_printf(r.ring(), 0, 4, "no arguments");

  EXPECT_EQ(r.u16(0, 0), kPrintfMarker);
  EXPECT_EQ(r.u16(0, 4), 3);
  EXPECT_EQ(r.u16(0, 6), 65);
  EXPECT_EQ(r.text(0), "DG-2: 33 members, v1099511627776, slot!");
  EXPECT_EQ(r.text(1), " 2.50|-1.250000e+00|7   |00ab|k|%|FFFFFFFFFFFFFFFF");
  EXPECT_EQ(r.text(2), "%n and %hhn stay text; ff is ff");
  EXPECT_EQ(r.text(3), "0x1234");
  EXPECT_EQ(r.text(4), "no arguments");
  // A message without arguments has its format right at the header's end, offset 8, so equality is
  // allowed; 0 is kept for overflow.
  for (size_t i = 0; i < 5; ++i) EXPECT_GE(r.u16(i, 2), kPrintfHeaderSize) << i;
}

TEST(DevicePrintf, AMessageThatDoesNotFitIsAnOverflowRecordAndTheRingWraps) {
  HostRing r(2);
  // With its NUL the text is 241 bytes; its slot is 249 rounded up to 256, which no longer fits
  // behind the 8-byte header.
  const std::string long_text(240, 'x');
  device_printf(r.ring(), 1, 2, "%s", long_text.c_str());
  EXPECT_EQ(r.u16(0, 0), kPrintfMarker);
  EXPECT_EQ(r.u16(0, 2), 0);  // the overflow mark
  // The record is claimed before the message is built, so an overflow still uses one up.
  EXPECT_EQ(r.pos, r.start + kPrintfRecordSize);

  device_printf(r.ring(), 1, 2, "second");
  EXPECT_EQ(r.pos, r.start);  // wrapped
  // The position is back at the start, so this replaces the overflow record.
  device_printf(r.ring(), 1, 2, "third");
  EXPECT_EQ(r.text(0), "third");
  EXPECT_EQ(r.text(1), "second");

  // No ring: nothing is written anywhere.
  uint64_t none = 0, pos = 0;
  uint32_t len = 0;
  // A zero start makes claim_record return null before it touches the write position.
  device_printf(PrintfRing{&none, &pos, &len}, 0, 0, "lost");
  EXPECT_EQ(pos, 0u);
}

// A valid record to break one way per case: "a=%d s=%s" with 5 and "hi".
struct RecordFixture {
  RecordFixture() {
    HostRing r(1);
    device_printf(r.ring(), 0, 0, "a=%d s=%s", 5, "hi");
    // The ring dies with the constructor, so the record is copied out.
    std::memcpy(rec, r.bytes.data(), sizeof(rec));
    // The number slot lies at 8 and the "hi" slot at 24 (8 + 3 rounded up to 16), so the format
    // slot is at 40. The cases below patch lengths at these fixed offsets.
    format_offset = static_cast<size_t>(rec[2] | rec[3] << 8);
  }
  void set_u32(size_t at, uint32_t v) { std::memcpy(rec + at, &v, 4); }
  // Replaces only the text and leaves the slot's length field alone. The text must be shorter than
  // the 208 bytes behind the slot header, so that a NUL remains.
  void set_format(const char* text) {
    std::memset(rec + format_offset + 8, 0, kPrintfRecordSize - format_offset - 8);
    std::memcpy(rec + format_offset + 8, text, std::strlen(text));
  }
  uint8_t rec[kPrintfRecordSize];
  size_t format_offset = 0;
};

TEST(DevicePrintf, RecordsThatLieAboutThemselvesAreRefused) {
  {
    // The undamaged record must pass first, so that a refusal below can be put down to the damage.
    RecordFixture f;
    std::string out;
    ASSERT_TRUE(format_gpu_printf_record(out, f.rec, f.format_offset));
    EXPECT_EQ(out, "a=5 s=hi");
  }
  struct Case {
    const char* name;
    void (*breaks)(RecordFixture& f, size_t* offset);
  };
  // Length 250 is within the 256 limit, but from offset 24 the slot would end at 24 + 8 + 250 =
  // 282, past the record.
  const Case cases[] = {
      {"format offset inside the header", [](RecordFixture&, size_t* off) { *off = 4; }},
      {"format slot at the record's end", [](RecordFixture&, size_t* off) { *off = kPrintfRecordSize - 8; }},
      {"format without its end",
       [](RecordFixture& f, size_t*) { std::memset(f.rec + f.format_offset + 8, 'z', kPrintfRecordSize - f.format_offset - 8); }},
      {"number slot length above 256", [](RecordFixture& f, size_t*) { f.set_u32(8, 257); }},
      {"text slot length above 256", [](RecordFixture& f, size_t*) { f.set_u32(24, 300); }},
      {"text slot past the record", [](RecordFixture& f, size_t*) { f.set_u32(24, 250); }},
      {"more conversions than slots", [](RecordFixture& f, size_t*) { f.set_format("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"); }},
      {"a star width", [](RecordFixture& f, size_t*) { f.set_format("%*d"); }},
      {"a positional argument", [](RecordFixture& f, size_t*) { f.set_format("%1$d"); }},
      {"a width beyond 256", [](RecordFixture& f, size_t*) { f.set_format("%100000d"); }},
      {"a precision beyond 256", [](RecordFixture& f, size_t*) { f.set_format("%.999f"); }},
  };
  for (const Case& c : cases) {
    RecordFixture f;
    size_t offset = f.format_offset;
    c.breaks(f, &offset);
    std::string out;
    EXPECT_FALSE(format_gpu_printf_record(out, f.rec, offset)) << c.name;
    EXPECT_NE(out.find(kCorrupt), std::string::npos) << c.name << ": " << out;
  }
}

TEST(DeviceSignals, TheFirstAssertionStaysAndIsPrinted) {
  alignas(8) static IPCPage page;
  std::memset(&page, 0, sizeof(page));
  HostRing r(4);
  const WarpAt at{2, 3, 20, 192, 0, 1};
  EXPECT_FALSE(kernels_asserted(&page));
  device_assert_fail(&page, r.ring(), at, 7, "first %u", 7u);
  // The message is logged before the exchange on assert_code, so it reaches the ring although the
  // code 7 already there stays.
  device_assert_fail(&page, r.ring(), at, 9, "second %u", 9u);
  EXPECT_TRUE(kernels_asserted(&page));
  EXPECT_EQ(page.assert_code, 7u);
  EXPECT_EQ(r.text(0), "first 7");
  EXPECT_EQ(r.text(1), "second 9");
  EXPECT_EQ(r.u16(0, 6), 3 * 32);  // the warp's first thread
}

TEST(DeviceSignals, EventRecordsArePublishedWholeAndNeverOverABatchTheHostHolds) {
  alignas(8) static IPCPage page;
  std::memset(&page, 0, sizeof(page));
  static uint32_t count = 0;
  static uint64_t list[kCcEventCapacity] = {};
  const CcEventList events{&count, list};
  const uint64_t batch[3] = {1, 2, uint64_t{3} << 56 | 77};

  EXPECT_FALSE(post_cc_events(&page, events, batch, 0));
  EXPECT_EQ(page.cc_events_ready, 0);
  EXPECT_TRUE(post_cc_events(&page, events, batch, 3));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[2], batch[2]);
  EXPECT_NE(page.cc_events_ready, 0);

  const uint64_t next[1] = {99};
  EXPECT_FALSE(post_cc_events(&page, events, next, 1));  // the host has not taken the batch
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[0], 1u);

  // The test plays the host here; clearing the flag also leaves the size check as the only reason
  // for the next refusal.
  page.cc_events_ready = 0;  // taken
  std::vector<uint64_t> too_many(kCcEventCapacity + 1, 5);
  EXPECT_FALSE(post_cc_events(&page, events, too_many.data(), kCcEventCapacity + 1));
  EXPECT_TRUE(post_cc_events(&page, events, next, 1));
  // A post replaces the count rather than adding to it; older entries beyond it stay in the list.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 99u);
}

TEST(DeviceSignals, DmaErrorsCountPerInstanceAndOnlyForInstances) {
  alignas(8) static IPCPage page;
  std::memset(&page, 0, sizeof(page));
  count_dma_error(&page, 5);
  count_dma_error(&page, 5);
  count_dma_error(&page, 31);
  // An increment past the counters would land in assert_code, where any non-zero value makes every
  // warp return.
  count_dma_error(&page, 32);
  for (int i = 0; i < kIpcPdInstances; ++i) EXPECT_EQ(page.dma_errors[i], i == 5 ? 2u : i == 31 ? 1u : 0u) << i;
  EXPECT_EQ(page.assert_code, 0u);  // the next field
}

}  // namespace
}  // namespace kavri
