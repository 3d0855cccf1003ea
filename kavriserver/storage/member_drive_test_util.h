// A physical drive for tests of drive groups and virtual drives: no device behind it, its
// state, flags and answers set by the test.
#pragma once

#include <cstdint>
#include <string>

#include "kavriserver/storage/physical_drive.h"

namespace kavri::test_util {

// A member whose state, flags and answers the test sets.
class MemberDrive : public KavriPhysicalDrive {
 public:
  MemberDrive(int32_t id, int32_t drive_state, uint32_t drive_flags = 0)
      : KavriPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, record(id)) {
    state = drive_state;
    flags = drive_flags;
    instance = id;
  }
  static kvapi::PhysicalDriveConfig record(int32_t id) {
    kvapi::PhysicalDriveConfig cfg;
    cfg.set_pd_id(id);
    cfg.set_dg_id(-1);
    cfg.set_guid("nqn.2024-01.test:member" + std::to_string(id));
    cfg.set_pd_type(kvapi::PDT_FAKE);
    cfg.set_rebuild_pos(~uint64_t{0});
    return cfg;
  }
  DMABuffer get_doorbells() override { return {}; }
  int get_db_stride() override { return 4; }
  bool is_member_flag_set() override { return member_flag; }
  int dealloc() override { return -129; }
  int get_vwc(uint8_t* enabled) override {
    *enabled = vwc;
    return 0;
  }
  int set_vwc(uint8_t) override { return -129; }
  int internal_io(KAVRI_INTERNAL_IO_PARAM&) override { return -5; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }
  int do_reset() override { return reset_answer; }

  bool member_flag = false;
  uint8_t vwc = 0;
  int reset_answer = 0;
};

}  // namespace kavri::test_util
