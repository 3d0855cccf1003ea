/*
 * Turns the fixed-size records that GPU kernels leave in a device ring into host log lines. A
 * logging call locks the one process-wide ring, fetches the kernels' write position and copies
 * records to the host one at a time; each passes a marker check before its format is expanded from
 * the argument slots. The mutex stays held across the device copies, so detaching a ring waits for
 * a read in progress, and the ring's memory may be freed only after that. The two logging calls
 * share the last read position and the clearing, so a record appears in the output of whichever
 * runs first.
 */
#include "kavriserver/gpu/gpu_printf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/gpu_modules.h"

namespace kavri {

namespace {

constexpr std::string_view kCorrupt = "Corrupt printf buffer data - aborting";
constexpr std::string_view kConversions = "%cdiouxXeEfgGaAnps";
constexpr std::string_view kFlags = "-+ #0";
constexpr std::string_view kLengthModifiers = "hlLqjzt";
constexpr size_t kMaxSlotLength = 256;
constexpr unsigned kMaxWidth = 256;
// "Failed to get assert info" without a ring.
constexpr int kNoRing = 52;

// Assembles the value low byte first, so bytes 34 12 give 0x1234, with no alignment demand on the
// position. None of these readers checks bounds: the caller must know that the whole value lies
// inside the span.
uint16_t get_u16(std::span<const uint8_t> r, size_t at) { return static_cast<uint16_t>(r[at] | r[at + 1] << 8); }
uint32_t get_u32(std::span<const uint8_t> r, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | r[at + i];
  return v;
}
uint64_t get_u64(std::span<const uint8_t> r, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | r[at + i];
  return v;
}

// snprintf with a format this file built; appends to out.
template <class T>
void append_c(std::string& out, const std::string& format, T value) {
  // The first call only measures. The buffer gets one byte more for the terminator, which the
  // resize then drops. An empty result, such as "%s" with an empty string, appends nothing. The
  // value travels as a variadic argument, so its type has to match the conversion in the format
  // exactly.
  const int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n <= 0) return;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), format.c_str(), value);
  buf.resize(static_cast<size_t>(n));
  out += buf;
}

// One parsed conversion: "%" flags width precision, the conversion, where it ends.
struct Conversion {
  std::string head;  // "%" flags width precision, as written
  char conv = 0;     // 0: the format ended first
  size_t end = 0;    // index after the conversion
  bool corrupt = false;
};

// Copies digits to the head while checking the limit after each one, so the value never passes
// 2569 and cannot overflow: "257" goes 2, 25, 257 and fails on the third digit. No digits at all
// is a success that leaves the head unchanged.
bool parse_number(std::string_view f, size_t& i, std::string& head) {
  unsigned value = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    value = value * 10 + static_cast<unsigned>(f[i] - '0');
    if (value > kMaxWidth) return false;
    head += f[i++];
  }
  return true;
}

// For "%-08lx" the head becomes "%-08", the "l" is dropped, the conversion is 'x' and the end lies
// six characters after the percent sign. The caller adds its own length modifier to the head,
// chosen from the slot.
Conversion parse_conversion(std::string_view f, size_t percent) {
  Conversion c;
  size_t i = percent + 1;
  // Not `c.head = "%"`: gcc 12 at -O2 takes that assignment for an overlapping copy
  // (-Wrestrict) once it is inlined here.
  c.head.push_back('%');
  while (i < f.size() && kFlags.find(f[i]) != std::string_view::npos) c.head += f[i++];
  if (!parse_number(f, i, c.head)) c.corrupt = true;
  if (i < f.size() && f[i] == '.') {
    c.head += f[i++];
    if (!parse_number(f, i, c.head)) c.corrupt = true;
  }
  while (i < f.size() && kLengthModifiers.find(f[i]) != std::string_view::npos) ++i;
  // Either character would make snprintf look for arguments that are never passed to it, since
  // each call supplies exactly one value.
  if (i < f.size() && (f[i] == '*' || f[i] == '$')) c.corrupt = true;
  if (i < f.size()) c.conv = f[i++];
  c.end = i;
  return c;
}

}  // namespace

bool format_gpu_printf_record(std::string& out, std::span<const uint8_t> record, size_t format_offset) {
  auto corrupt = [&out] {
    out += kCorrupt;
    return false;
  };
  if (record.size() != kPrintfRecordSize || format_offset < kPrintfHeaderSize ||
      format_offset + kPrintfSlotHeader >= record.size()) {
    return corrupt();
  }
  const size_t text_at = format_offset + kPrintfSlotHeader;
  const auto* text = reinterpret_cast<const char*>(record.data() + text_at);
  // The search is bounded by the record, so a format without a terminator is rejected instead of
  // being read past the buffer.
  const void* nul = std::memchr(text, 0, record.size() - text_at);
  if (nul == nullptr) return corrupt();
  const std::string_view f(text, static_cast<size_t>(static_cast<const char*>(nul) - text));

  size_t slot = kPrintfHeaderSize;
  size_t i = 0;
  while (i < f.size()) {
    const size_t percent = f.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, percent - i));
    const Conversion c = parse_conversion(f, percent);
    i = c.end;
    if (c.corrupt) return corrupt();
    // A format ending inside a conversion is kept as text: "50%" yields "50" and then "%".
    if (c.conv == 0) {
      out.append(f.substr(percent));
      break;
    }
    if (c.conv == '%') {
      out += '%';
      continue;
    }
    // Text that is not a supported conversion is copied unchanged and consumes no slot, so the
    // following conversions still meet their own arguments. Keeping 'n' out also matters because
    // snprintf would write through its argument.
    if (kConversions.find(c.conv) == std::string_view::npos || c.conv == 'n') {
      out.append(f.substr(percent, c.end - percent));
      continue;
    }
    // The smallest slot must fit before its length and value are read; a string slot is checked
    // again below with its real size.
    if (slot + kPrintfNumberSlot > record.size()) return corrupt();
    const uint32_t length = get_u32(record, slot);
    if (length > kMaxSlotLength) return corrupt();
    if (c.conv == 's') {
      // The step to the next argument depends on the stored length, not on where the text's
      // terminator is found. The strnlen below stops at whichever comes first, so a text without a
      // terminator stays within its slot.
      const size_t size = printf_detail::round16(kPrintfSlotHeader + length);
      if (length == 0 || slot + size > record.size()) return corrupt();
      const auto* s = reinterpret_cast<const char*>(record.data() + slot + kPrintfSlotHeader);
      const std::string arg(s, strnlen(s, length));
      append_c(out, c.head + 's', arg.c_str());
      slot += size;
      continue;
    }
    const uint64_t value = get_u64(record, slot + kPrintfSlotHeader);
    slot += kPrintfNumberSlot;
    switch (c.conv) {
      case 'e': case 'E': case 'f': case 'g': case 'G': case 'a': case 'A': {
        // A 4-byte slot holds the bits of a float in its low half: 0x3F800000 becomes 1.0f and is
        // then widened, as variadic calls take doubles. Any other length is read as a double.
        double d;
        if (length == 4) {
          float fl;
          const uint32_t bits = static_cast<uint32_t>(value);
          std::memcpy(&fl, &bits, sizeof(fl));
          d = fl;
        } else {
          std::memcpy(&d, &value, sizeof(d));
        }
        append_c(out, c.head + c.conv, d);
        break;
      }
      case 'c':
        append_c(out, c.head + 'c', static_cast<int>(static_cast<uint8_t>(value)));
        break;
      case 'd': case 'i':
        // The slot's length decides the width: 0xFFFFFFFF prints as -1 from a 4-byte slot and as
        // 4294967295 from an 8-byte one.
        if (length == 8) {
          append_c(out, c.head + "ll" + c.conv, static_cast<long long>(value));
        } else {
          append_c(out, c.head + c.conv, static_cast<int>(static_cast<uint32_t>(value)));
        }
        break;
      case 'p':
        // Flags and width are ignored here; zero prints as "0x0".
        out += fmt::format("{:#x}", value);
        break;
      default:  // o u x X
        if (length == 8) {
          append_c(out, c.head + "ll" + c.conv, static_cast<unsigned long long>(value));
        } else {
          append_c(out, c.head + c.conv, static_cast<unsigned>(value));
        }
        break;
    }
  }
  return true;
}

size_t read_gpu_printf_records(std::vector<std::string>& lines, bool prefix, bool clear, uint64_t ring_start,
                               uint64_t ring_end, uint64_t from, uint64_t to, cudaStream_t stream) {
  if (ring_start == 0 || ring_end <= ring_start || (ring_end - ring_start) % kPrintfRecordSize != 0) return 0;
  // The end address itself is accepted, since a range may stop there or start there and wrap at
  // once. Other positions must fall on a record boundary.
  auto inside = [&](uint64_t a) {
    return a >= ring_start && a <= ring_end && (a - ring_start) % kPrintfRecordSize == 0;
  };
  if (!inside(from) || !inside(to)) return 0;
  size_t count = 0;
  uint64_t pos = from;
  // At most one lap.
  for (uint64_t left = (ring_end - ring_start) / kPrintfRecordSize; left > 0 && pos != to; --left) {
    if (pos == ring_end) {
      pos = ring_start;
      if (pos == to) break;
    }
    uint8_t rec[kPrintfRecordSize];
    void* device = reinterpret_cast<void*>(static_cast<uintptr_t>(pos));
    // The wait is needed before the bytes in rec are parsed.
    if (cudaMemcpyAsync(rec, device, sizeof(rec), cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess) {
      break;
    }
    const std::span<const uint8_t> r(rec, sizeof(rec));
    const uint16_t offset = get_u16(r, 2);
    if (get_u16(r, 0) != kPrintfMarker || offset >= kPrintfRecordSize) break;
    std::string line = prefix ? fmt::format("[{}, {}]: ", get_u16(r, 4), get_u16(r, 6)) : std::string();
    bool ok = true;
    // Offsets that are nonzero but still inside the header pass this test and are rejected as
    // corrupt by the formatter.
    if (offset == 0) {
      line += "Printf buffer overflow";
    } else {
      ok = format_gpu_printf_record(line, r, offset);
    }
    lines.push_back(std::move(line));
    ++count;
    if (clear && cudaMemsetAsync(device, 0, sizeof(rec), stream) == cudaSuccess) cudaStreamSynchronize(stream);
    // A corrupt record still yields its line, is counted and, if asked, cleared before reading
    // stops.
    if (!ok) break;
    pos += kPrintfRecordSize;
  }
  return count;
}

namespace {

// A start of 0 means that no ring is attached.
struct HostRing {
  std::mutex mutex;
  uint64_t start = 0;      // guarded by mutex
  uint32_t length = 0;     // guarded by mutex
  uint64_t last_read = 0;  // guarded by mutex
};

HostRing& host_ring() {
  static HostRing ring;
  return ring;
}

}  // namespace

void set_gpu_printf_ring(uint64_t start, uint32_t length) {
  HostRing& ring = host_ring();
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.start = start;
  ring.length = length;
  // A new ring must not inherit the position of the previous one, which would lie outside its
  // range.
  ring.last_read = start;
}

uint64_t take_gpu_printf_ring() {
  HostRing& ring = host_ring();
  std::lock_guard<std::mutex> lock(ring.mutex);
  const uint64_t start = ring.start;
  ring.start = 0;
  ring.length = 0;
  ring.last_read = 0;
  return start;
}

namespace {

// The records written since the last read, read and cleared (the ring's mutex held); false
// without a ring, with the reason in `error`.
bool read_new_records(HostRing& ring, bool prefix, std::vector<std::string>& lines, std::string& error) {
  if (ring.start == 0) {
    error = std::to_string(kNoRing);
    return false;
  }
  cudaStream_t stream = nullptr;
  const cudaError_t err = cudaStreamCreate(&stream);
  if (err != cudaSuccess) {
    error = std::to_string(static_cast<int>(err));
    return false;
  }
  // Records read are cleared, so the ring's first record says nothing about later ones:
  // the reads themselves stop at the first record without the marker.
  const uint64_t end = ring.start + ring.length;
  uint64_t write_pos = 0;
  if (cudaMemcpyFromSymbolAsync(&write_pos, gpu_queue_symbols().printfBufferPtr, sizeof(write_pos), 0,
                                cudaMemcpyDeviceToHost, stream) == cudaSuccess &&
      cudaStreamSynchronize(stream) == cudaSuccess) {
    // With ten records, a last read at 5 and a write position of 2, this pass stops at once on
    // record 2, cleared by an earlier read, and the next one takes 5 to 9, wraps and takes 0 and
    // 1. If the write position cannot be fetched, the last read position stays and the next call
    // tries again.
    read_gpu_printf_records(lines, prefix, true, ring.start, end, write_pos, end, stream);
    read_gpu_printf_records(lines, prefix, true, ring.start, end, ring.last_read, write_pos, stream);
    ring.last_read = write_pos;
  }
  cudaStreamDestroy(stream);
  return true;
}

}  // namespace

void dump_gpu_printf() {
  HostRing& ring = host_ring();
  std::lock_guard<std::mutex> lock(ring.mutex);
  std::vector<std::string> lines;
  std::string error;
  // The error text is a bare number: the CUDA error of the stream creation, or 52 without a ring.
  if (!read_new_records(ring, true, lines, error)) {
    spdlog::error("Failed to get assert info, {}", error);
    return;
  }
  for (const std::string& line : lines) spdlog::error("{}", line);
}

void log_gpu_printf() {
  HostRing& ring = host_ring();
  std::lock_guard<std::mutex> lock(ring.mutex);
  std::vector<std::string> lines;
  std::string error;
  if (!read_new_records(ring, false, lines, error)) return;
  for (const std::string& line : lines) spdlog::warn("GPU: {}", line);
}

}  // namespace kavri
