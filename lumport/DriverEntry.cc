// The driver's entry: registers the virtual miniport with StorPort.

#include <string.h>

#include "lumport/lumport.h"

// Fills a VIRTUAL_HW_INITIALIZATION_DATA with the miniport's callbacks, extension sizes and
// feature flags, then hands it to StorPortInitialize, whose status becomes the driver's own load
// result.
static constexpr char kLogFile[] = "DriverEntry";

VOID LumportCompleteServiceIrp(PVOID device_extension) {}

extern "C" ULONG DriverEntry(PVOID driver_object, PVOID registry_path) {
  VIRTUAL_HW_INITIALIZATION_DATA init;
  // Zeroing first leaves each callback and flag that is not set below null or zero instead of
  // stack garbage.
  memset(&init, 0, sizeof init);
  init.HwInitializationDataSize = sizeof init;
  init.AdapterInterfaceType = Internal;
  init.HwInitialize = LumportInitialize;
  init.HwStartIo = LumportStartIo;
  init.HwFindAdapter = LumportFindAdapter;
  init.HwResetBus = LumportResetBus;
  // StorPort allocates both extensions from these sizes, one per adapter and one per request, so
  // per-request state such as the flush link needs no allocation here.
  init.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
  init.SrbExtensionSize = sizeof(SRB_EXT);
  init.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
  init.NeedPhysicalAddresses = true;
  init.TaggedQueuing = true;
  init.AutoRequestSense = true;
  init.MultipleRequestPerLu = true;
  init.HwAdapterControl = LumportAdapterControl;
  init.HwFreeAdapterResources = LumportFreeAdapterResources;
  init.HwProcessServiceRequest = LumportProcessServiceRequest;
  init.HwCompleteServiceIrp = LumportCompleteServiceIrp;
  init.FeatureSupport = STOR_FEATURE_VIRTUAL_MINIPORT;
  init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  init.HwUnitControl = LumportUnitControl;
  const ULONG status = StorPortInitialize(driver_object, registry_path, reinterpret_cast<PHW_INITIALIZATION_DATA>(&init), nullptr);
  if (status != 0) LOG_ERROR("Lumport initialization failed: 0x%X\n", status);
  return status;
}
