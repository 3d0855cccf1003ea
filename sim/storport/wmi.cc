// The SCSI WMI library: ScsiPortWmiDispatchFunction finds the data block by GUID, checks
// the WNODE record of the request and hands its data part to the miniport's callback;
// ScsiPortWmiPostProcess completes the record from the callback's answer.

#include <cstring>
#include <map>
#include <mutex>

#include "sim/storport/kernel.h"

namespace {

// What the library remembers of a request between dispatch and post-processing.
struct Dispatch {
  UCHAR minor = 0;
  // The caller's memory, not a copy: it must stay valid until the request has been post-processed.
  PUCHAR buffer = nullptr;
  ULONG buffer_size = 0;
  ULONG data_offset = 0;     // where the callback's data starts in the record
  ULONG instance_count = 0;  // all-data queries
  // One length for each instance, filled in by the callback and read back when the record is
  // completed.
  std::vector<ULONG> instance_lengths;
  PWCHAR mof_name = nullptr;  // registration
  ULONG guid_count = 0;
  const SCSIWMIGUIDREGINFO* guids = nullptr;
};

// Never destroyed: the machine's processors may call in while the exit handlers run.
std::mutex& g_mu = *new std::mutex;
// The key is the address of the request context, so the caller must pass the same context to
// dispatch and to post-processing.
std::map<PSCSIWMI_REQUEST_CONTEXT, Dispatch>& g_dispatch = *new std::map<PSCSIWMI_REQUEST_CONTEXT, Dispatch>;  // guarded by g_mu

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
ULONG align8(ULONG n) { return (n + 7) & ~ULONG{7}; }

void answer(PSCSIWMI_REQUEST_CONTEXT rc, UCHAR status, ULONG size) {
  rc->ReturnStatus = status;
  rc->ReturnSize = size;
}

// The registration record: WMIREGINFOW with one WMIREGGUIDW per data block and the MOF
// resource name as a counted string after them.
constexpr ULONG kRegInfoHeader = 24;  // five ULONGs, the GUID array 8-byte aligned
constexpr ULONG kRegGuidSize = 32;    // GUID, flags, instance count, a pointer-sized union

// Registration is completed at once, inside the dispatch call. The size is worked out first and
// nothing but that size is written unless the whole record fits.
void post_reginfo(PSCSIWMI_REQUEST_CONTEXT rc, const Dispatch& d, UCHAR status) {
  if (status != SRB_STATUS_SUCCESS) {
    answer(rc, status, 0);
    return;
  }
  ULONG name_length = 0;
  if (d.mof_name != nullptr) {
    while (d.mof_name[name_length] != 0) ++name_length;
  }
  const ULONG name_offset = kRegInfoHeader + d.guid_count * kRegGuidSize;
  // The name takes a 2-byte length and its UTF-16 characters without a null. Two data blocks and a
  // name of 3 characters give 24 + 2 * 32 = 88 as the name's offset and 88 + 2 + 6 = 96 bytes in
  // all.
  const ULONG needed = name_offset + (d.mof_name != nullptr ? 2 + 2 * name_length : 0);
  if (d.buffer_size < needed) {
    // A buffer that is too short still gets the needed size if four bytes fit. A null buffer
    // counts as size 0, so nothing is written through it.
    if (d.buffer_size >= 4) std::memcpy(d.buffer, &needed, 4);
    answer(rc, SRB_STATUS_DATA_OVERRUN, d.buffer_size >= 4 ? 4 : 0);
    return;
  }
  // Clears the parts not filled in below, among them the last 8 bytes of each data block's entry.
  std::memset(d.buffer, 0, needed);
  // In record order: total size, two fields left at zero, the offset of the MOF name (0 when there
  // is none) and the number of data blocks.
  const ULONG fields[5] = {needed, 0, 0, d.mof_name != nullptr ? name_offset : 0, d.guid_count};
  std::memcpy(d.buffer, fields, sizeof fields);
  for (ULONG i = 0; i < d.guid_count; ++i) {
    PUCHAR g = d.buffer + kRegInfoHeader + i * kRegGuidSize;
    std::memcpy(g, d.guids[i].Guid, sizeof(GUID));
    std::memcpy(g + 16, &d.guids[i].Flags, 4);
    std::memcpy(g + 20, &d.guids[i].InstanceCount, 4);
  }
  if (d.mof_name != nullptr) {
    const USHORT bytes = static_cast<USHORT>(2 * name_length);
    std::memcpy(d.buffer + name_offset, &bytes, 2);
    std::memcpy(d.buffer + name_offset + 2, d.mof_name, bytes);
  }
  answer(rc, SRB_STATUS_SUCCESS, needed);
}

// A record whose data did not fit becomes WNODE_TOO_SMALL, which the caller reads as
// "retry with SizeNeeded bytes"; the request itself succeeds.
void too_small(PSCSIWMI_REQUEST_CONTEXT rc, const Dispatch& d, ULONG data_needed) {
  // Overwrites the start of the record the request came in. SizeNeeded counts from the start of
  // the record, so it includes the part before the data.
  auto* t = reinterpret_cast<WNODE_TOO_SMALL*>(d.buffer);
  t->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
  t->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
  t->SizeNeeded = d.data_offset + data_needed;
  answer(rc, SRB_STATUS_SUCCESS, sizeof(WNODE_TOO_SMALL));
}

}  // namespace

extern "C" {

// A TRUE return means the request was taken: registration is then already complete, while a
// request handed to a callback still needs ScsiPortWmiPostProcess with the same context. The
// request is checked against the data block list and the buffer size before a callback sees any
// pointer into the buffer.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT wmi_lib_info, UCHAR minor_function, PVOID device_context,
                                    PSCSIWMI_REQUEST_CONTEXT request_context, PVOID data_path, ULONG buffer_size,
                                    PVOID buffer) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::storport::bug_check("ScsiPortWmiDispatchFunction above dispatch level");
  if (request_context == nullptr) sim::storport::bug_check("ScsiPortWmiDispatchFunction without a request context");
  request_context->MinorFunction = minor_function;
  request_context->Buffer = static_cast<PUCHAR>(buffer);
  request_context->BufferSize = buffer_size;
  // Set before the checks, so each early FALSE below leaves an error status and size 0 in the
  // context.
  answer(request_context, SRB_STATUS_ERROR, 0);
  if (wmi_lib_info == nullptr) return FALSE;

  Dispatch d;
  d.minor = minor_function;
  d.buffer = static_cast<PUCHAR>(buffer);
  d.buffer_size = buffer == nullptr ? 0 : buffer_size;
  d.guid_count = wmi_lib_info->GuidCount;
  d.guids = wmi_lib_info->GuidList;
  // Has to run before the callback, which may finish the request and call ScsiPortWmiPostProcess
  // before it returns. It stores a copy of d, so later changes to d do not reach the stored entry.
  auto remember = [&] {
    std::lock_guard<std::mutex> lock(g_mu);
    g_dispatch[request_context] = d;
  };
  // A callback that did not take the request leaves nothing behind.
  auto taken = [&](BOOLEAN handled) {
    if (!handled) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_dispatch.erase(request_context);
    }
    return handled;
  };

  // Handled apart because it names no data block and carries no WNODE record. No entry is stored,
  // so ScsiPortWmiPostProcess must not be called for it.
  if (minor_function == IRP_MN_REGINFO || minor_function == IRP_MN_REGINFO_EX) {
    if (wmi_lib_info->QueryWmiRegInfo == nullptr) return FALSE;
    PWCHAR mof = nullptr;
    const UCHAR status = wmi_lib_info->QueryWmiRegInfo(device_context, request_context, &mof);
    d.mof_name = mof;
    post_reginfo(request_context, d, status);
    return TRUE;
  }

  // Every other request names a data block by GUID and carries a WNODE record.
  ULONG guid_index = 0;
  const auto* guid = static_cast<const GUID*>(data_path);
  if (guid == nullptr) return FALSE;
  while (guid_index < wmi_lib_info->GuidCount && *wmi_lib_info->GuidList[guid_index].Guid != *guid) ++guid_index;
  // Also covers an empty list. The index found here is what the callbacks receive in place of the
  // GUID.
  if (guid_index >= wmi_lib_info->GuidCount) return FALSE;
  const ULONG instances = wmi_lib_info->GuidList[guid_index].InstanceCount;
  if (d.buffer_size < sizeof(WNODE_HEADER)) return FALSE;
  auto* header = reinterpret_cast<WNODE_HEADER*>(d.buffer);
  // The record may not claim more bytes than the caller's buffer has.
  if (header->BufferSize > d.buffer_size) return FALSE;

  switch (minor_function) {
    case IRP_MN_QUERY_ALL_DATA: {
      if (wmi_lib_info->QueryWmiDataBlock == nullptr || d.buffer_size < sizeof(WNODE_ALL_DATA)) return FALSE;
      d.instance_count = instances;
      d.instance_lengths.assign(instances, 0);
      // The data starts after the table of offsets and lengths, 8 bytes for each instance. With a
      // fixed part of 60 bytes, two instances give 60 + 16 = 76, rounded up to 80.
      d.data_offset = align8(offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) + 8 * instances);
      // Not even the table fits, so the callback is not asked and its data size is unknown:
      // SizeNeeded covers only the part before the data. A retry with that size gets as far as the
      // callback, which can then report its own need.
      if (d.data_offset > d.buffer_size) {
        remember();
        too_small(request_context, d, 0);
        std::lock_guard<std::mutex> lock(g_mu);
        g_dispatch.erase(request_context);
        return TRUE;
      }
      remember();
      ULONG* lengths;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        // The callback must write into the stored entry, since d has a separate copy of the
        // vector. The pointer stays good without the lock: other requests do not move map entries,
        // and moving the vector out in post-processing keeps its storage.
        lengths = g_dispatch[request_context].instance_lengths.data();
      }
      return taken(wmi_lib_info->QueryWmiDataBlock(device_context, request_context, guid_index, 0, instances, lengths,
                                                   d.buffer_size - d.data_offset, d.buffer + d.data_offset));
    }
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_INSTANCE: {
      if (d.buffer_size < offsetof(WNODE_SINGLE_INSTANCE, VariableData)) return FALSE;
      auto* w = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(d.buffer);
      // The offset must lie past the fixed part and inside the buffer; this also keeps the
      // subtractions from the buffer size below from wrapping.
      if (w->InstanceIndex >= instances || w->DataBlockOffset < offsetof(WNODE_SINGLE_INSTANCE, VariableData) ||
          w->DataBlockOffset > d.buffer_size) {
        return FALSE;
      }
      d.data_offset = w->DataBlockOffset;
      remember();
      if (minor_function == IRP_MN_QUERY_SINGLE_INSTANCE) {
        if (wmi_lib_info->QueryWmiDataBlock == nullptr) return taken(FALSE);
        ULONG length = 0;
        return taken(wmi_lib_info->QueryWmiDataBlock(device_context, request_context, guid_index, w->InstanceIndex,
                                                     1, &length, d.buffer_size - d.data_offset,
                                                     d.buffer + d.data_offset));
      }
      // Here the data comes from the caller, so its stated size must fit between the offset and
      // the end of the buffer.
      if (wmi_lib_info->SetWmiDataBlock == nullptr || w->SizeDataBlock > d.buffer_size - d.data_offset) {
        return taken(FALSE);
      }
      return taken(wmi_lib_info->SetWmiDataBlock(device_context, request_context, guid_index, w->InstanceIndex,
                                                 w->SizeDataBlock, d.buffer + d.data_offset));
    }
    case IRP_MN_EXECUTE_METHOD: {
      if (wmi_lib_info->ExecuteWmiMethod == nullptr || d.buffer_size < offsetof(WNODE_METHOD_ITEM, VariableData)) {
        return FALSE;
      }
      auto* w = reinterpret_cast<WNODE_METHOD_ITEM*>(d.buffer);
      // The offset is tested before the size, so the last subtraction cannot go below zero.
      if (w->InstanceIndex >= instances || w->DataBlockOffset < offsetof(WNODE_METHOD_ITEM, VariableData) ||
          w->DataBlockOffset > d.buffer_size || w->SizeDataBlock > d.buffer_size - w->DataBlockOffset) {
        return FALSE;
      }
      d.data_offset = w->DataBlockOffset;
      remember();
      // Input and output share one area: the method reads SizeDataBlock bytes there and may write
      // its answer over them, up to the end of the buffer.
      return taken(wmi_lib_info->ExecuteWmiMethod(device_context, request_context, guid_index, w->InstanceIndex,
                                                  w->MethodId, w->SizeDataBlock, d.buffer_size - d.data_offset,
                                                  d.buffer + d.data_offset));
    }
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
      if (wmi_lib_info->WmiFunctionControl == nullptr) return FALSE;
      remember();
      // The four codes come down to two choices: events or data collection, and on or off.
      const bool events = minor_function == IRP_MN_ENABLE_EVENTS || minor_function == IRP_MN_DISABLE_EVENTS;
      const bool enable = minor_function == IRP_MN_ENABLE_EVENTS || minor_function == IRP_MN_ENABLE_COLLECTION;
      return taken(wmi_lib_info->WmiFunctionControl(device_context, request_context, guid_index,
                                                    events ? ScsiWmiEventControl : ScsiWmiDataBlockControl, enable));
    }
    default:
      return FALSE;
  }
}

// Completes a request that a callback took. For a query or a method, buffer_used is the number of
// data bytes written or, on an overrun, the number needed.
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT request_context, UCHAR srb_status, ULONG buffer_used) {
  Dispatch d;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_dispatch.find(request_context);
    if (it == g_dispatch.end()) sim::storport::bug_check("ScsiPortWmiPostProcess of a request the library did not dispatch");
    // The entry is taken out under the lock and used without it. As it is gone from the map, a
    // second call for the same dispatch ends in the bug check.
    d = std::move(it->second);
    g_dispatch.erase(it);
  }
  const bool overrun = srb_status == SRB_STATUS_DATA_OVERRUN;
  // An overrun is let through, because for queries and methods it becomes a successful answer that
  // tells the needed size.
  if (srb_status != SRB_STATUS_SUCCESS && !overrun) {
    answer(request_context, srb_status, 0);
    return;
  }
  switch (d.minor) {
    case IRP_MN_QUERY_ALL_DATA: {
      // A count larger than the space left is handled like an overrun even if the callback
      // reported success.
      if (overrun || buffer_used > d.buffer_size - d.data_offset) {
        too_small(request_context, d, buffer_used);
        return;
      }
      auto* w = reinterpret_cast<WNODE_ALL_DATA*>(d.buffer);
      w->DataBlockOffset = d.data_offset;
      w->InstanceCount = d.instance_count;
      w->WnodeHeader.Flags |= WNODE_FLAG_ALL_DATA;
      ULONG offset = d.data_offset;
      for (ULONG i = 0; i < d.instance_count; ++i) {
        w->OffsetInstanceDataAndLength[i].OffsetInstanceData = offset;
        w->OffsetInstanceDataAndLength[i].LengthInstanceData = d.instance_lengths[i];
        // Each instance starts on an 8-byte boundary, and the callback has to lay its data out the
        // same way. From offset 80, lengths 5 and 12 put the instances at 80 and 88.
        offset += align8(d.instance_lengths[i]);
      }
      // The record's size is the part before the data plus the data itself, and the same number is
      // returned to the caller.
      w->WnodeHeader.BufferSize = d.data_offset + buffer_used;
      answer(request_context, SRB_STATUS_SUCCESS, d.data_offset + buffer_used);
      return;
    }
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (overrun || buffer_used > d.buffer_size - d.data_offset) {
        too_small(request_context, d, buffer_used);
        return;
      }
      auto* w = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(d.buffer);
      // The data is already in place behind the header; only the sizes are still to be filled in.
      w->SizeDataBlock = buffer_used;
      w->WnodeHeader.BufferSize = d.data_offset + buffer_used;
      answer(request_context, SRB_STATUS_SUCCESS, d.data_offset + buffer_used);
      return;
    }
    case IRP_MN_EXECUTE_METHOD: {
      if (overrun || buffer_used > d.buffer_size - d.data_offset) {
        too_small(request_context, d, buffer_used);
        return;
      }
      auto* w = reinterpret_cast<WNODE_METHOD_ITEM*>(d.buffer);
      // Replaces the input size the caller put here with the size of the method's output.
      w->SizeDataBlock = buffer_used;
      w->WnodeHeader.BufferSize = d.data_offset + buffer_used;
      answer(request_context, SRB_STATUS_SUCCESS, d.data_offset + buffer_used);
      return;
    }
    default:
      // Changes and enable or disable requests return no data, so the size is 0 and an overrun is
      // passed on as it is.
      answer(request_context, overrun ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS, 0);
      return;
  }
}

}  // extern "C"
