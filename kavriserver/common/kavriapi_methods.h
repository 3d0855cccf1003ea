#pragma once

// The 46 methods of kvapi.KavriAPI in declaration order, as an X-macro:
//   #define ROW(name) ...
//   KAVRI_API_METHODS(ROW)
// Code that must cover every method (handler tables, tests) expands this list instead of
// repeating it.
#define KAVRI_API_METHODS(X) \
  X(Version)                 \
  X(Ping)                    \
  X(ServiceStatus)           \
  X(NVMeDriveList)           \
  X(NVMeDriveListPath)       \
  X(SCSIDriveList)           \
  X(PhysicalDriveCreate)     \
  X(PhysicalDriveList)       \
  X(PhysicalDriveListID)     \
  X(PhysicalDriveDescribe)   \
  X(PhysicalDriveDelete)     \
  X(PhysicalDriveReplace)    \
  X(PhysicalDriveEdit)       \
  X(DriveGroupCreate)        \
  X(DriveGroupEdit)          \
  X(DriveGroupList)          \
  X(DriveGroupListID)        \
  X(DriveGroupDescribe)      \
  X(DriveGroupDelete)        \
  X(VirtualDriveCreate)      \
  X(VirtualDriveEdit)        \
  X(VirtualDriveList)        \
  X(VirtualDriveListID)      \
  X(VirtualDriveDescribe)    \
  X(VirtualDriveDelete)      \
  X(NVMeoFTargetCreate)      \
  X(NVMeoFTargetDelete)      \
  X(RemoteTargetConnect)     \
  X(RemoteTargetDisconnect)  \
  X(RemoteTargetList)        \
  X(NVMeoFTargetExport)      \
  X(NVMeoFTargetUnexport)    \
  X(NVMeoFTargetList)        \
  X(NVMeoFTargetDescribe)    \
  X(ConfigEdit)              \
  X(ConfigDescribe)          \
  X(ConfigDelete)            \
  X(EventList)               \
  X(EventDelete)             \
  X(EventJson)               \
  X(CCSetScheduleMode)       \
  X(CCSetPolicy)             \
  X(CCSetExcludedDGs)        \
  X(CCDescribe)              \
  X(CCStartManualTask)       \
  X(CCStopCurrentTask)
