/*
 * Turns a pending GPU assertion on the IPC page into one compressed, scrambled file in the log
 * folder. write_diag_report checks the page's code and flag, runs build_report and then raises the
 * flag. build_report copies the pools into a buffer, packs and scrambles them, and writes the
 * result behind an 8-byte timestamp. That same timestamp seeds the scrambling and names the file,
 * so the file alone is enough to undo it.
 */
#include "kavriserver/service/diag_report.h"

#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/gpu/gpu_modules.h"
#include "kavriserver/gpu/gpu_printf.h"
#include "kavriserver/gpu/ipc_page.h"
#include "kavriserver/platform/files.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/kavri_service.h"
#include "port/win32.h"

namespace kavri {

namespace {

constexpr size_t kMaxCompressLength = 2000000000;

// Zero maps to zero, so a seed of 0 leaves the data unchanged. A nonzero key has a nonzero
// successor, as each of the three steps can be undone.
uint64_t next_key(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Builds and writes the report; throws what the allocation or the compression throws.
void build_report(const DiagReportSource& source) {
  const int64_t t = unix_now_seconds();
  // The trailing () zero-fills the buffer, so bytes that copy_pools leaves alone are 0 in the
  // report, not stale heap content.
  std::unique_ptr<uint8_t[]> pools(new uint8_t[source.bytes]());
  spdlog::error("GPU assertion occured");
  if (source.dump_printf) source.dump_printf();
  spdlog::info("Generating diagnostic report...");
  if (source.copy_pools(pools.get()) < 0) {
    spdlog::error("Failed to get diag report");
    return;
  }
  std::string packed = source.compress(pools.get(), source.bytes, Z_DEFAULT_COMPRESSION);
  pools.reset();
  xorshift_scramble(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), static_cast<uint64_t>(t));
  std::string content(8, '\0');
  // 1709644029 is 0x65E718FD and is stored as FD 18 E7 65 00 00 00 00.
  for (int i = 0; i < 8; ++i) content[i] = static_cast<char>(static_cast<uint64_t>(t) >> (8 * i));
  content += packed;
  packed.clear();
  packed.shrink_to_fit();
  const std::string path = log_dir_path() + diag_report_name(t);
  if (const int rc = write_whole_file(path, content); rc != 0) {
    spdlog::error("Failed to write diagnostic report {}: {}", path, rc);
    return;
  }
  spdlog::info("Diagnostic report created: {}", path);
}

}  // namespace

std::string gzip_compress(const uint8_t* data, size_t length, int level) {
  if (length > kMaxCompressLength) {
    throw std::runtime_error("size may use more memory than intended when decompressing");
  }
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate init failed");
  }
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  // The length limit keeps step at 1000001024 or less, so both fit zlib's 32-bit counters. An
  // empty input still gets 1024 bytes.
  const size_t step = length / 2 + 1024;
  std::string out;
  try {
    do {
      const size_t used = out.size();
      out.resize(used + step);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(step);
      // With Z_FINISH, output space left over means the stream is complete; a full buffer calls
      // for another round.
      const int rc = deflate(&stream, Z_FINISH);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    } while (stream.avail_out == 0);
  } catch (...) {
    deflateEnd(&stream);
    throw;
  }
  deflateEnd(&stream);
  out.resize(stream.total_out);
  return out;
}

void xorshift_scramble(uint8_t* data, size_t length, uint64_t seed) {
  uint64_t x = seed;
  const size_t words = length / 8;
  for (size_t i = 0; i < words; ++i) {
    x = next_key(x);
    for (int b = 0; b < 8; ++b) data[i * 8 + b] ^= static_cast<uint8_t>(x >> (8 * b));
  }
  const size_t rest = length % 8;
  if (rest == 0) return;
  x = next_key(x);
  // For 13 bytes, bytes 8 to 12 take bits 56-63 down to 24-31 of the second key.
  for (size_t j = 0; j < rest; ++j) data[length - rest + j] ^= static_cast<uint8_t>(x >> (8 * (7 - j)));
}

std::string diag_report_name(int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm local{};
  char text[32] = "";
  // If the conversion fails, text stays empty and the name is the bare prefix.
  if (localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
  return std::string("diagReport-") + text;
}

DiagReportSource::DiagReportSource()
    : bytes(kDiagPoolsBytes), copy_pools(copy_gpu_diag_pools), dump_printf(dump_gpu_printf) {}

void write_diag_report(IPCPage* ipc, const DiagReportSource& source) {
  if (ipc == nullptr) return;
  const uint32_t code = std::atomic_ref<uint32_t>(ipc->assert_code).load(std::memory_order_acquire);
  std::atomic_ref<uint8_t> reported(ipc->assert_reported);
  if (code == 0 || reported.load(std::memory_order_acquire) != 0) return;
  try {
    build_report(source);
  } catch (const std::exception& e) {
    // The report is lost, the evidence stays in the log; the server goes on.
    spdlog::error("Failed to make diagnostic report: {}", e.what());
  }
  // Placed after the try block so that a failure counts too; otherwise each later call would build
  // and fail again.
  reported.store(1, std::memory_order_release);
}

void KavriService::make_diag_report() { write_diag_report(ipc); }

}  // namespace kavri
