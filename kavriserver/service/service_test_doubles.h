#pragma once

// Stand-ins the service tests share: a physical drive with no device behind it, and a
// consistency-check scheduler with no task.

#include <cstdint>

#include "kavriserver/common/kavriapi.pb.h"
#include "kavriserver/service/service_deps.h"
#include "kavriserver/storage/physical_drive.h"

namespace kavri {
namespace test_util {

// A physical drive of the given record with no device: no doorbells, every command it
// would send to a device refused (-129, the read/write path -5). Tests set the fields they
// look at and override what they script.
class StubDrive : public KavriPhysicalDrive {
 public:
  explicit StubDrive(const kvapi::PhysicalDriveConfig& cfg = {}, IPCPage* page = nullptr)
      : KavriPhysicalDrive(nullptr, nullptr, nullptr, nullptr, page, cfg) {}
  DMABuffer get_doorbells() override { return {}; }
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return false; }
  int dealloc() override { return -129; }
  int get_vwc(uint8_t*) override { return -129; }
  int set_vwc(uint8_t) override { return -129; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM&) override { return -5; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }
};

// A consistency-check scheduler that never holds a task and records no errors.
class IdleCC : public CCScheduler {
 public:
  void save_task() override {}
  const kvapi::CCTask& task() const override { return task_; }
  bool get_dg_cc_error(int) const override { return false; }
  void clear_dg_cc_error(int) override {}
  void dg_deleted(int) override {}

 private:
  kvapi::CCTask task_;
};

}  // namespace test_util
}  // namespace kavri
