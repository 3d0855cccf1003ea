// How a request completes: its SRB status, SCSI status and sense data.

#include <string.h>

#include "lumport/lumport.h"
#include "sim/machine/cost_probe.h"

static constexpr char kLogFile[] = "SrbCompletion";

UCHAR NvmeStatusToSrbStatus(USHORT status) {
  if ((status & 0x0FFE) == 0) return kSrbSuccess;
  if ((status & 0x8000) == 0) {
    LOG_ERROR("Got nvme status error code = 0x%04X, Retry! \n", status);
    return kSrbBusy;
  }
  LOG_ERROR("Got nvme status error code = 0x%04X \n", status);
  return kSrbError;
}

// The SCSI status and sense of a SCSI command's answer; the SRB status with the sense flag.
static UCHAR SetScsiStatus(PVOID srb, UCHAR status) {
  if (status == kSrbSuccess) {
    SrbSetScsiStatus(srb, SCSISTAT_GOOD);
    return status;
  }
  if (status == kSrbBusy) {
    SrbSetScsiStatus(srb, SCSISTAT_BUSY);
    return status;
  }
  auto* sense = static_cast<PUCHAR>(SrbGetSenseInfoBuffer(srb));
  const ULONG length = SrbGetSenseInfoBufferLength(srb);
  if (sense == nullptr || length == 0) {
    SrbSetScsiStatus(srb, SCSISTAT_CONDITION_MET);
    return status;
  }
  // Fixed-format sense, illegal request, ASC 0x20; only the bytes the buffer has.
  memset(sense, 0, length);
  sense[0] = 0x70;
  if (length > 2) sense[2] = 0x05;
  if (length > 7) sense[7] = static_cast<UCHAR>(length - 7 > 0xFF ? 0xFF : length - 7);
  if (length > 12) sense[12] = 0x20;
  SrbSetScsiStatus(srb, SCSISTAT_CHECK_CONDITION);
  return static_cast<UCHAR>(status | kSrbAutosenseValid);
}

VOID CompleteSrbBySrbStatus(SRB_EXT* ext, UCHAR status) {
  PVOID srb = ext->srb;
  if (status != kSrbSuccess) LOG_WARN("Srb completed with error: status=%d\n", status);
  // The other request forms have no SCSI status or sense.
  const UCHAR srb_status = SrbGetSrbFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI ? SetScsiStatus(srb, status) : status;
  ReturnPoolPages(ext);
  ext->completion = KeQueryPerformanceCounter(nullptr).QuadPart;
  SrbSetSrbStatus(srb, srb_status);
  KAVRI_COST_PROBE(kStandIn);
  StorPortNotification(RequestComplete, ext->adapter, srb);
}
