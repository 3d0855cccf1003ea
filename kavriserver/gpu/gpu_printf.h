#pragma once

// The host's side of the kernels' printf ring (the record layout is device_printf.h's).
//
// The launch owns the ring of a run: it attaches it (set_gpu_printf_ring) after allocating
// it and detaches it (take_gpu_printf_ring) before freeing it; the diagnostic report reads
// it with dump_gpu_printf from another thread meanwhile. One mutex covers the host's copy
// of the ring (start, length, last read position) and every read of the ring.
//
// Records are device text: everything a record says is checked against its 256 bytes, and
// no device text becomes a C format of its own: the formatter parses each conversion and
// hands the C library only "%" flags width precision and a conversion it chose itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "port/cuda.h"

namespace kavri {

// Expands the message of one record: the format at `format_offset` (its slot; the text
// follows 8 bytes later) with the argument slots from byte 8 on. Conversions: flags
// "-+ #0", a width and a precision up to 256, length modifiers (ignored: the slot's length
// says whether a number has 4 or 8 bytes), and one of "%cdiouxXeEfgGaAnps"; "%%" is "%",
// "%n" is written as it stands. A format or a text without its end inside the record, a slot
// past the record or with a length above 256, a '*' or a '$' appends
// "Corrupt printf buffer data - aborting" and returns false.
bool format_gpu_printf_record(std::string& out, std::span<const uint8_t> record, size_t format_offset);

// Reads the records from device address `from` up to `to` (wrapping from ring_end to
// ring_start), one record per copy on `stream`, into `lines`: with `prefix` each line starts
// "[block, thread]: "; a record with format offset 0 is "Printf buffer overflow". Stops at a
// record without the marker or with a format offset of 256 or more, after a corrupt record
// and at a failed copy. With `clear` each record read is zeroed on the GPU. The number of
// records read.
size_t read_gpu_printf_records(std::vector<std::string>& lines, bool prefix, bool clear, uint64_t ring_start,
                               uint64_t ring_end, uint64_t from, uint64_t to, cudaStream_t stream);

// The ring of the running kernels (device address and length), its last read position at
// its start. take_gpu_printf_ring detaches it and returns its address (0 when none) for the
// caller to free.
void set_gpu_printf_ring(uint64_t start, uint32_t length);
uint64_t take_gpu_printf_ring();

// Logs (error level) the records written since the last read, each once: the records from
// the kernels' write position to the ring's end (older ones, when it wrapped), then those
// from the last read position to the write position; every record read is cleared, so the
// next dump does not repeat it. Without a ring, or when no stream can be made: "Failed to
// get assert info, {}".
void dump_gpu_printf();

// The same records at warning level, each "GPU: " and its text, for the kernels' reports
// the worker handles (a member put out, and why); nothing without a ring.
void log_gpu_printf();

}  // namespace kavri
