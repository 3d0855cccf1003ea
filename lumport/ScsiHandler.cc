// The SCSI commands of a virtual drive's logical unit: answers that need no drive I/O,
// reads and writes decoded into drive-group blocks, and the firmware interface.

#include <string.h>

#include "lumport/lumport.h"

// Answers the SCSI commands sent to a virtual drive. SrbExecuteScsi checks the pause flag and the
// CDB length, then picks a handler by operation code; the handlers index the CDB without checking
// its length again. Commands about identity, capacity and mode build a big-endian answer, cut it
// at the data buffer and report the bytes written. Reads and writes are turned into a block range
// of the drive group and passed to the write-back cache or the direct path. The firmware handler
// works on the control block in the data buffer and on the adapter's revision counter.
static constexpr char kLogFile[] = "ScsiHandler";

static constexpr ULONG kVpdTag = pool_tag("vpd1");
// Stays within the 2048 tags that SrbHandleReadWrite accepts for a CID.
static constexpr ULONG kUnitQueueDepth = 2047;

static ULONG ReadBe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

static ULONG64 ReadBe64(const UCHAR* p) { return static_cast<ULONG64>(ReadBe32(p)) << 32 | ReadBe32(p + 4); }

static VOID WriteBe16(PUCHAR p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 8);
  p[1] = static_cast<UCHAR>(v);
}

static VOID WriteBe32(PUCHAR p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

static VOID WriteBe64(PUCHAR p, ULONG64 v) {
  WriteBe32(p, static_cast<ULONG>(v >> 32));
  WriteBe32(p + 4, static_cast<ULONG>(v));
}

static ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// The CDB is as long as its operation code's group says, or the request is refused.
static ULONG CdbLengthOf(UCHAR opcode) {
  // The top three bits are the group: 0x28 gives 1 and 10 bytes, 0x88 gives 4 and 16 bytes, 0xA8
  // gives 5 and 12 bytes.
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
  }
}

// A request without a buffer counts as having no room, whatever its data_length says, so callers
// that cut at this length never touch a null pointer.
static ULONG DataLength(const SRB_EXT* ext) { return ext->data == nullptr ? 0 : ext->data_length; }

static VOID ReportLength(SRB_EXT* ext, ULONG length) { SrbSetDataTransferLength(ext->srb, length); }

// --- INQUIRY ------------------------------------------------------------------------------------

UCHAR SrbHandleInquiry(SRB_EXT* ext) {
  const UCHAR evpd = ext->cdb[1] & 1;
  const UCHAR page = ext->cdb[2];
  VD_RECORD* vd = ext->vd;
  if (!evpd && page != 0) {
    LOG_ERROR("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
    return kSrbInvalidRequest;
  }
  ULONG size;
  if (!evpd) {
    size = 36;
  } else {
    // The size is settled before the allocation. A new page needs a case here, a case in the
    // second switch and an entry in the page 0x00 list, whose length byte (now 5) must grow with
    // it.
    switch (page) {
      case 0x00: size = 9; break;
      case 0x80: size = 24; break;
      case 0x83: size = static_cast<ULONG>(strnlen(vd->nqn, sizeof vd->nqn)) + 16; break;
      case 0xB0:
      case 0xB1: size = 64; break;
      default:
        LOG_ERROR("SCSIOP_INQUIRY: EVPD bit set; Unknown PageCode\n");
        return kSrbInvalidRequest;
    }
  }
  PVOID pool = nullptr;
  if (StorPortAllocatePool(ext->adapter, size, kVpdTag, &pool) != STOR_STATUS_SUCCESS || pool == nullptr) {
    return kSrbInsufficientResources;
  }
  auto* r = static_cast<PUCHAR>(pool);
  memset(r, 0, size);
  if (!evpd) {
    r[2] = 0x06;
    r[3] = 0x02;
    r[4] = 31;
    r[7] = 0x42;
    memcpy(r + 8, "Kavri   ", 8);
    memcpy(r + 16, "Virtual Drive   ", 16);
    memcpy(r + 32, "0100", 4);
  } else {
    r[1] = page;
    switch (page) {
      case 0x00: {
        static const UCHAR pages[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xB0, 0xB1};
        memcpy(r, pages, sizeof pages);
        break;
      }
      case 0x80:
        // The length byte leaves out the 4-byte header: 24 - 4 = 20, which is 0x14.
        r[3] = 0x14;
        memcpy(r + 4, vd->serial, sizeof vd->serial);
        break;
      case 0x83: {
        const ULONG u = size - 16;
        // Both lengths follow from the name. With 20 characters the answer has 36 bytes, the page
        // length is 32 and the designator length is 28, the 8-byte vendor field plus the name.
        r[3] = static_cast<UCHAR>(u + 12);
        r[4] = 0x02;
        r[5] = 0x01;
        r[6] = 0x00;
        r[7] = static_cast<UCHAR>(u + 8);
        memcpy(r + 8, "Kavri   ", 8);
        memcpy(r + 16, vd->nqn, u);
        break;
      }
      case 0xB0:
        r[3] = 0x3C;
        WriteBe16(r + 6, vd->data_drives);
        // Maximum and optimal transfer length, in blocks. SrbHandleReadWrite refuses a count above
        // this same 1 << xfer_shift, so the two must change together.
        WriteBe32(r + 8, 1u << vd->xfer_shift);
        WriteBe32(r + 12, 1u << vd->xfer_shift);
        break;
      // The first switch has refused every page that is not listed, so only 0xB1 gets here.
      default:  // 0xB1
        r[3] = 0x3C;
        // A rotation rate of 1 tells the host that the medium does not rotate.
        WriteBe16(r + 4, 0x0001);
        break;
    }
  }
  // The answer is built whole in pool memory so that a short buffer needs just this one cut: a
  // 36-byte answer for a 20-byte buffer copies and reports 20.
  const ULONG copied = Min(size, DataLength(ext));
  if (copied != 0) memcpy(ext->data, r, copied);
  ReportLength(ext, copied);
  StorPortFreePool(ext->adapter, pool);
  if (!evpd) {
    if (!StorPortSetDeviceQueueDepth(ext->adapter, 0, ext->target, ext->lun, kUnitQueueDepth)) {
      // A refused queue depth is only logged; the INQUIRY itself still succeeds.
      LOG_WARN("Failed to set DG%d/VD%d queue depth to %u\n", ext->target, ext->lun, kUnitQueueDepth);
    }
  }
  return kSrbSuccess;
}

// --- capacity ---------------------------------------------------------------------------------------

// The first READ CAPACITY of a new drive, or of the unit that holds the unit-start guard,
// gives the adapter's transfer limits back and frees the guard.
static VOID RestoreLimits(SRB_EXT* ext) {
  VD_RECORD* vd = ext->vd;
  ADAPTER_EXTENSION* adapter = ext->adapter;
  const ULONG key = vd->dg_id << 16 | vd->vd_id;
  // The swap lets one of several concurrent calls see the pending flag as set, so the flag
  // triggers the restore once.
  const bool pending = CompareSwap(&vd->limits_pending, static_cast<UCHAR>(1), static_cast<UCHAR>(0));
  // The holder is stored as key + 1, so group 0, drive 0 appears as 1 and not as 0. Group 2, drive
  // 3 has key 0x20003 and appears as 0x20004.
  const bool holder = LoadAcquire(&adapter->unit_start_holder) == static_cast<LONG>(key + 1);
  if (!pending && !holder) return;
  if (adapter->config != nullptr) {
    // The two limits agree: 0x20000 bytes are 32 pages of 4096 bytes.
    adapter->config->MaximumTransferLength = 0x20000;
    adapter->config->NumberOfPhysicalBreaks = 32;
  }
  ReleaseUnitStartGuard(adapter, key);
}

UCHAR SrbHandleReadCapacity10(SRB_EXT* ext) {
  const ULONG length = DataLength(ext);
  // This return comes before RestoreLimits, so a call with too small a buffer leaves the limits
  // and the guard as they are for the next one.
  if (length < 8) {
    ReportLength(ext, 8);
    return kSrbDataOverrun;
  }
  const ULONG64 last = ext->vd->capacity - 1;
  // The buffer size picks the form. From 8 to 11 bytes there is room for a 32-bit last block, and
  // a larger value becomes 0xFFFFFFFF, which tells the host to ask with READ CAPACITY(16). From 12
  // bytes on the last block is written with 64 bits and the block length moves to offset 8.
  if (length < 12) {
    WriteBe32(ext->data, last >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(last));
    WriteBe32(ext->data + 4, kBlockSize);
    ReportLength(ext, 8);
  } else {
    WriteBe64(ext->data, last);
    WriteBe32(ext->data + 8, kBlockSize);
    ReportLength(ext, 12);
  }
  RestoreLimits(ext);
  return kSrbSuccess;
}

// 32 bytes of answer (the last block, the block length, zeros), cut at the buffer.
UCHAR SrbHandleReadCapacity16(SRB_EXT* ext) {
  const ULONG length = DataLength(ext);
  UCHAR answer[32] = {};
  WriteBe64(answer, ext->vd->capacity - 1);
  WriteBe32(answer + 8, kBlockSize);
  if (length != 0) memset(ext->data, 0, length);
  const ULONG written = Min(length, sizeof answer);
  if (written != 0) memcpy(ext->data, answer, written);
  ReportLength(ext, written);
  RestoreLimits(ext);
  return kSrbSuccess;
}

// --- mode pages -------------------------------------------------------------------------------------

struct ModeWriter {
  PUCHAR buffer;
  ULONG length;
  // Never exceeds length, because Put cuts each piece to the room left; its subtraction therefore
  // cannot wrap.
  ULONG written;
  ULONG pages_begun;
};

// Appends as much of the piece as fits. A page counts as begun once one byte of it is written; a
// page that finds no room at all is not counted.
static VOID Put(ModeWriter* w, const UCHAR* piece, ULONG size, BOOLEAN page) {
  const ULONG room = w->length - w->written;
  const ULONG n = Min(room, size);
  if (n == 0) return;
  memcpy(w->buffer + w->written, piece, n);
  w->written += n;
  if (page) ++w->pages_begun;
}

static UCHAR ModeSense(SRB_EXT* ext, BOOLEAN ten) {
  if (ext->data == nullptr) return kSrbError;
  const ULONG length = ext->data_length;
  memset(ext->data, 0, length);
  ModeWriter w{ext->data, length, 0, 0};
  const UCHAR header6[4] = {3, 0, 0, 0};
  // The length fields leave out their own bytes: an 8-byte header with a 2-byte field gives 6, a
  // 4-byte header with a 1-byte field gives 3. ModeSense overwrites them once the pages are known.
  const UCHAR header10[8] = {0, 6, 0, 0, 0, 0, 0, 0};
  if (ten) {
    Put(&w, header10, sizeof header10, false);
  } else {
    Put(&w, header6, sizeof header6, false);
  }
  VD_RECORD* vd = ext->vd;
  UCHAR caching[12] = {0x88, 0x0A};
  // Bit 0x04 reports the write cache as enabled and bit 0x01 reports the read cache as disabled,
  // so the second one is set while rcd_clear is 0.
  caching[2] = static_cast<UCHAR>((LoadAcquire(&vd->wce) ? 0x04 : 0) | (LoadAcquire(&vd->rcd_clear) ? 0 : 0x01));
  const UCHAR control[12] = {0x0A, 0x0A};
  const UCHAR exceptions[12] = {0x1C, 0x0A, 0, 5};
  switch (ext->cdb[2] & 0x3F) {
    case 0x08: Put(&w, caching, 12, true); break;
    case 0x0A: Put(&w, control, 12, true); break;
    case 0x1C: Put(&w, exceptions, 12, true); break;
    case 0x3F:
      Put(&w, caching, 12, true);
      Put(&w, control, 12, true);
      Put(&w, exceptions, 12, true);
      break;
    // An unknown page code still succeeds, with the header alone.
    default: break;
  }
  // The mode data length counts every page begun, whole or not.
  if (ten) {
    UCHAR field[2];
    // All three pages give 6 + 36 = 42. In the 6-byte form with a 20-byte buffer, the header and
    // the caching page take 16 bytes and the control page gets 4, so two pages are begun: the
    // field says 27 while 20 bytes are reported as written.
    WriteBe16(field, 6 + 12 * w.pages_begun);
    memcpy(ext->data, field, Min(length, 2));
  } else if (length != 0) {
    ext->data[0] = static_cast<UCHAR>(3 + 12 * w.pages_begun);
  }
  ReportLength(ext, w.written);
  return kSrbSuccess;
}

UCHAR SrbHandleModeSense6(SRB_EXT* ext) { return ModeSense(ext, false); }
UCHAR SrbHandleModeSense10(SRB_EXT* ext) { return ModeSense(ext, true); }

UCHAR SrbHandleRequestSense(SRB_EXT* ext) {
  UCHAR sense[18] = {};
  ULONG size;
  // The DESC bit picks descriptor format, 0x72, over fixed format, 0x70. Either way the sense key
  // stays 0, which means no sense.
  if (ext->cdb[1] & 1) {
    sense[0] = 0x72;
    size = 16;
  } else {
    sense[0] = 0x70;
    sense[7] = 10;
    size = 18;
  }
  // Cut by the answer, by the allocation length of the CDB and by the buffer: 18 bytes of sense
  // with an allocation length of 8 return 8.
  const ULONG n = Min(Min(size, ext->cdb[4]), DataLength(ext));
  if (n != 0) memcpy(ext->data, sense, n);
  ReportLength(ext, n);
  return kSrbSuccess;
}

// --- reads and writes ---------------------------------------------------------------------------------

UCHAR SrbHandleReadWrite(SRB_EXT* ext) {
  const UCHAR* cdb = ext->cdb;
  const UCHAR op = cdb[0];
  VD_RECORD* vd = ext->vd;
  // Set before any return, since the PRP code and WriteBackApplies choose by this flag.
  ext->is_write = (op == 0x0A || op == 0x2A || op == 0x8A || op == 0xAA) ? 1 : 0;
  if (LoadAcquire(&vd->paused)) {
    LOG_WARN("VD[%d] is paused. skip pSrbExt[%p] \n", static_cast<int>(vd->vd_id), static_cast<void*>(ext));
    return kSrbError;
  }
  if (ext->data == nullptr) {
    LOG_ERROR("CDB off=%llu, len=%lu, SrbDataBufLen=%lu, No Data buffer\n", 0ull, 0ul,
              static_cast<unsigned long>(ext->data_length));
    return kSrbError;
  }
  // The CID carries the queue tag in 11 bits; a larger tag would reach another unit's.
  const ULONG tag = SrbGetQueueTag(ext->srb);
  if (tag >= 2048) return kSrbInvalidRequest;
  // Tag 5 on unit 2 gives 0x1005. The tag check above keeps the low 11 bits from spilling into the
  // unit's.
  ext->cid = static_cast<USHORT>(tag | static_cast<ULONG>(ext->lun) << 11);

  ULONG64 block;
  ULONG64 count;
  switch (op) {
    case 0x08:
    case 0x0A:
      block = static_cast<ULONG64>(cdb[1] & 0x1F) << 16 | static_cast<ULONG64>(cdb[2]) << 8 | cdb[3];
      // In the 6-byte commands a count of 0 means 256 blocks. The longer forms keep 0, which the
      // range check below refuses.
      count = cdb[4] == 0 ? 256 : cdb[4];
      break;
    case 0x28:
    case 0x2A:
      block = ReadBe32(cdb + 2);
      count = static_cast<ULONG64>(cdb[7]) << 8 | cdb[8];
      break;
    case 0xA8:
    case 0xAA:
      block = ReadBe32(cdb + 2);
      count = ReadBe32(cdb + 6);
      break;
    default:  // 0x88, 0x8A
      block = ReadBe64(cdb + 2);
      count = ReadBe32(cdb + 10);
      break;
  }
  // Overflow-safe: the range lies inside the drive and the drive inside its group.
  DG_RECORD* dg = ext->dg;
  // The order matters: count is compared with the capacity before it is subtracted, and start_lba
  // with the group size before that subtraction. With a capacity of 1000 and a count of 8 the last
  // accepted block is 992. The sum block + count cannot wrap, as it is at most the capacity by
  // then.
  if (count == 0 || count > (1ull << vd->xfer_shift) || count > vd->capacity || block > vd->capacity - count ||
      vd->start_lba > dg->block_num || block + count > dg->block_num - vd->start_lba) {
    return kSrbDataOverrun;
  }
  // The buffer must hold the blocks; a larger one moves only them.
  const ULONG bytes = static_cast<ULONG>(count) * kBlockSize;
  if (ext->data_length < bytes) return kSrbDataOverrun;
  // The later stages take the transfer size from this field: the PRP builders derive the page
  // count from it, so it has to match block_count.
  ext->data_length = bytes;
  ReportLength(ext, bytes);
  ext->dg_lba = vd->start_lba + block;
  ext->block_count = static_cast<ULONG>(count);
  // Acknowledged once queued; a write that cannot use the cache goes direct.
  if (WriteBackApplies(ext) && DoWriteBackIo(ext) == kSrbSuccess) return kSrbSuccess;
  // Takes the reads, the writes the cache does not apply to, and those DoWriteBackIo turned down.
  // A write turned down there has already given back its entry, locks and pages, so it is not
  // carried twice.
  return DoDirectIo(ext);
}

// Checks the range only and reads nothing from the drive. The count is compared first so that the
// subtraction cannot wrap; a count of 0 passes up to a block equal to the capacity.
static UCHAR Verify(SRB_EXT* ext) {
  const UCHAR* cdb = ext->cdb;
  ULONG64 block;
  ULONG64 count;
  switch (cdb[0]) {
    case 0x2F:
      block = ReadBe32(cdb + 2);
      count = static_cast<ULONG64>(cdb[7]) << 8 | cdb[8];
      break;
    case 0xAF:
      block = ReadBe32(cdb + 2);
      count = ReadBe32(cdb + 6);
      break;
    default:
      block = ReadBe64(cdb + 2);
      count = ReadBe32(cdb + 10);
      break;
  }
  const ULONG64 capacity = ext->vd->capacity;
  return (count > capacity || block > capacity - count) ? kSrbError : kSrbSuccess;
}

UCHAR SrbExecuteScsi(SRB_EXT* ext) {
  VD_RECORD* vd = ext->vd;
  if (LoadAcquire(&vd->paused)) {
    LOG_WARN("Got scsi request while VD[%d]paused. skip pSrbExt[%p] \n", static_cast<int>(vd->vd_id),
             static_cast<void*>(ext));
    return kSrbAborted;
  }
  if (ext->cdb == nullptr || ext->cdb_length == 0) return kSrbInvalidRequest;
  const UCHAR op = ext->cdb[0];
  // The handlers rely on this check. SrbHandleReadWrite, for instance, reads up to byte 13 of a
  // 16-byte command. A CDB longer than its group needs is accepted.
  if (ext->cdb_length < CdbLengthOf(op)) return kSrbInvalidRequest;
  switch (op) {
    case 0x00:  // TEST UNIT READY
    case 0x04:  // FORMAT UNIT
      return kSrbSuccess;
    case 0x03: return SrbHandleRequestSense(ext);
    case 0x12: return SrbHandleInquiry(ext);
    case 0x1A: return SrbHandleModeSense6(ext);
    case 0x5A: return SrbHandleModeSense10(ext);
    case 0x25: return SrbHandleReadCapacity10(ext);
    case 0x9E: return SrbHandleReadCapacity16(ext);
    case 0x2F:
    case 0xAF:
    case 0x8F: return Verify(ext);
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0xA8:
    case 0xAA:
    case 0x88:
    case 0x8A: return SrbHandleReadWrite(ext);
    case 0x15: return SrbHandleModeSelect(ext);
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x91:  // SYNCHRONIZE CACHE(16)
      return QueueFlush(ext);
    default:
      LOG_WARN("Unhandled OP: opcode=%x buf=%p buflen=%u\n", op, static_cast<void*>(ext->data), ext->data_length);
      return kSrbError;
  }
}

// --- firmware ----------------------------------------------------------------------------------------

// "%09d" of the counter, in a 16-byte field.
static VOID FormatRevision(PUCHAR field, ULONG counter) {
  // The counter is shown as a signed number: 42 becomes 000000042 and -5 becomes -00000005. The
  // magnitude is taken in 64 bits because the lowest LONG has no positive counterpart in 32.
  const LONG value = static_cast<LONG>(counter);
  ULONG64 magnitude = value < 0 ? static_cast<ULONG64>(-static_cast<LONG64>(value)) : static_cast<ULONG64>(value);
  CHAR digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<CHAR>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign takes one of the nine places. Larger numbers are not cut to this width.
  const int width = value < 0 ? 8 : 9;
  while (n < width) digits[n++] = '0';
  int at = 0;
  // Digits were collected lowest first and are written out backwards. Stopping at 15 leaves the
  // sixteenth byte as the caller set it, which is zero in SrbHandleFirmware.
  if (value < 0) field[at++] = '-';
  while (n > 0 && at < 15) field[at++] = static_cast<UCHAR>(digits[--n]);
}

UCHAR SrbHandleFirmware(SRB_EXT* ext) {
  auto* control = reinterpret_cast<PSRB_IO_CONTROL>(ext->data);
  const ULONG length = ext->data_length;
  if (length < sizeof(SRB_IO_CONTROL) + sizeof(FIRMWARE_REQUEST_BLOCK)) {
    control->ReturnCode = FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
    return kSrbBadSrbBlockLength;
  }
  auto* request = reinterpret_cast<PFIRMWARE_REQUEST_BLOCK>(ext->data + sizeof(SRB_IO_CONTROL));
  const ULONG offset = request->DataBufferOffset;
  // What of the data block lies inside the request's buffer.
  const ULONG inside = offset <= length ? length - offset : 0;
  switch (request->Function) {
    case FIRMWARE_FUNCTION_GET_INFO: {
      if (request->DataBufferLength < sizeof(STORAGE_FIRMWARE_INFO_V2)) {
        control->ReturnCode = FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
        request->DataBufferLength = sizeof(STORAGE_FIRMWARE_INFO_V2);
        return kSrbBadSrbBlockLength;
      }
      if (offset > length || inside == 0) {
        control->ReturnCode = FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
        return kSrbBadSrbBlockLength;
      }
      UCHAR info[sizeof(STORAGE_FIRMWARE_INFO_V2)] = {};
      auto* v2 = reinterpret_cast<PSTORAGE_FIRMWARE_INFO_V2>(info);
      v2->Version = STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2;
      v2->Size = 24;
      v2->UpgradeSupport = 1;
      v2->SlotCount = 1;
      v2->ActiveSlot = 0;
      v2->PendingActivateSlot = 0xFF;
      v2->FirmwareShared = 0;
      v2->ImagePayloadAlignment = 1;
      v2->ImagePayloadMaxSize = 4096;
      v2->Slot[0].SlotNumber = 0;
      v2->Slot[0].ReadOnly = 0;
      FormatRevision(v2->Slot[0].Revision, LoadAcquire(&ext->adapter->fw_revision));
      // The requested length was only checked as a minimum, so the copy is cut again at the real
      // end of the buffer, and DataBufferLength returns what was copied.
      const ULONG n = Min(inside, sizeof info);
      memcpy(ext->data + offset, info, n);
      request->DataBufferLength = n;
      control->ReturnCode = FIRMWARE_STATUS_SUCCESS;
      return kSrbSuccess;
    }
    case FIRMWARE_FUNCTION_DOWNLOAD: {
      if (inside < 4) {
        control->ReturnCode = FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
        return kSrbBadSrbBlockLength;
      }
      ULONG version;
      // Copied out because the offset comes from the request and may not be aligned for a ULONG.
      memcpy(&version, ext->data + offset, 4);
      if (version != STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION &&
          version != STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2) {
        control->ReturnCode = FIRMWARE_STATUS_INVALID_PARAMETER;
        return kSrbError;
      }
      // The only effect of a download is this step of the counter: the version field is checked,
      // the image is not read, and the next GET_INFO shows the new number as the revision.
      InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ext->adapter->fw_revision));
      control->ReturnCode = FIRMWARE_STATUS_SUCCESS;
      return kSrbSuccess;
    }
    case FIRMWARE_FUNCTION_ACTIVATE:
      if (request->DataBufferLength < sizeof(STORAGE_FIRMWARE_ACTIVATE)) {
        control->ReturnCode = FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
        request->DataBufferLength = sizeof(STORAGE_FIRMWARE_ACTIVATE);
        return kSrbBadSrbBlockLength;
      }
      control->ReturnCode = FIRMWARE_STATUS_SUCCESS;
      return kSrbSuccess;
    default:
      control->ReturnCode = FIRMWARE_STATUS_ILLEGAL_REQUEST;
      return kSrbInvalidRequest;
  }
}
