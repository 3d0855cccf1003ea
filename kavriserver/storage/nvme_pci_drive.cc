#include "kavriserver/storage/nvme_pci_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/led/led_control.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "kavriserver/platform/nvme_storage.h"
#include "kavriserver/platform/text_conv.h"
#include "kavriserver/storage/nvme_queue_pair.h"
#include "kavriserver/storage/server_config.h"
#include "port/win32.h"

namespace kavri {
namespace {

constexpr uint64_t kDoorbellOffset = 0x1000;  // doorbells start one page into BAR0
constexpr uint64_t kDoorbellBytes = 0x1000;   // the one page mapped for the GPU
constexpr uint32_t kSmartRoundPeriod = 32;    // a log read every 32 one-second rounds
constexpr uint32_t kSmartReadLimitS = 60;     // a read running longer removes the drive

// The performance counter and its frequency; zeros when either cannot be read.
void read_counter(uint64_t* counter, uint64_t* frequency) {
  LARGE_INTEGER c{};
  LARGE_INTEGER f{};
  if (!QueryPerformanceFrequency(&f) || !QueryPerformanceCounter(&c) || f.QuadPart <= 0 || c.QuadPart < 0) {
    *counter = 0;
    *frequency = 0;
    return;
  }
  *counter = static_cast<uint64_t>(c.QuadPart);
  *frequency = static_cast<uint64_t>(f.QuadPart);
}

// Composite temperature of a SMART / health log (bytes 1-2, Kelvin) in degrees Celsius.
int16_t composite_celsius(const uint8_t* log) {
  const int kelvin = log[1] | (log[2] << 8);
  return static_cast<int16_t>(kelvin - 273);
}

// One round's wait: one second of machine time, or until the worker is told to stop. The
// machine's clock is read between waits on the condition variable of growing length (1 ms
// to 64 ms), so a clock that jumps is followed within one step.
void wait_round(SmartWorkerState& s, std::unique_lock<std::mutex>& lock) {
  uint64_t start = 0;
  uint64_t frequency = 0;
  read_counter(&start, &frequency);
  auto step = std::chrono::milliseconds(1);
  while (s.smart_running) {
    if (frequency == 0) {
      // No clock: a plain one-second wait.
      s.smart_cv.wait_for(lock, std::chrono::seconds(1));
      return;
    }
    uint64_t now = 0;
    uint64_t f = 0;
    read_counter(&now, &f);
    if (now - start >= frequency) return;
    s.smart_cv.wait_for(lock, step);
    step = std::min(step * 2, std::chrono::milliseconds(64));
  }
}

// The worker reads the SMART log every 32nd round while not paused. It never touches the
// drive: path, flags and result are in the shared state, which it keeps alive.
void smart_worker(std::shared_ptr<SmartWorkerState> state) {
  SmartWorkerState& s = *state;
  std::unique_lock<std::mutex> lock(s.smart_mutex);
  const int32_t pd_id = s.pd_id;
  spdlog::debug("PD{}: SMART worker thread started", pd_id);
  for (uint64_t round = 0;; ++round) {
    if (!s.smart_running) break;
    if (!s.smart_paused && round % kSmartRoundPeriod == 0) {
      // 0 means "no read": a read begun in the machine's first second still counts.
      s.smart_stamp = std::max<uint32_t>(1, static_cast<uint32_t>(steady_seconds()));
      const std::string path = s.devpath;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id);
      uint8_t log[512] = {};
      const int rc = nvme_get_smart_by_path(path, log);
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id, rc);
      lock.lock();
      s.smart_stamp = 0;
      if (s.smart_running && rc == 0) {
        std::memcpy(s.worker_smart, log, sizeof(log));
        s.worker_temperature = composite_celsius(log);
        s.worker_smart_new = true;
      }
    }
    s.waiting_round = static_cast<int64_t>(round);
    wait_round(s, lock);
    s.waiting_round = -1;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id);
  s.ended = true;
}

}  // namespace

uint64_t steady_seconds() {
  uint64_t counter = 0;
  uint64_t frequency = 0;
  read_counter(&counter, &frequency);
  return frequency == 0 ? 0 : counter / frequency;
}

NVMePCIDrive::NVMePCIDrive(std::shared_ptr<KavriWinHandle> handle_in, std::shared_ptr<DMASpace> dma_in,
                           std::shared_ptr<GPUDevice> gpu_in, std::shared_ptr<LedControl> led_in, IPCPage* ipc_in,
                           const kvapi::PhysicalDriveConfig& cfg)
    : KavriPhysicalDrive(std::move(handle_in), std::move(dma_in), std::move(gpu_in), std::move(led_in), ipc_in,
                         cfg) {
  smart_state->pd_id = pd_id;
  setup_forwarding();

  std::string path;
  get_devpath_by_nqn(guid, &path, false);
  devpath = path;
  if (bind_nvme_by_nqn(guid) < 0) {
    update_state(-1);
    return;
  }
  if (dblfw_forced) ioctl_forcekmem_set(handle, guid);

  nsid = 0xFFFFFFFF;
  if (init_drive(0) < 0) spdlog::error("{}: init_drive failed", guid);

  // A drive init_drive left missing has no instance to unlock; its worker still starts
  // and reads once a hot plug brings the drive back.
  if (state != kvapi::PDS_MISSING && sed_unlock() < 0) {
    spdlog::error("{}: SED unlock failed", guid);
    update_state(-1);
    return;
  }

  {
    std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
    smart_state->devpath = devpath;
    smart_state->smart_paused = true;
    smart_state->smart_running = true;
    smart_thread = std::thread(smart_worker, smart_state);
  }
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid, pd_state_name(state), nrq,
               qlen, lba_shift, timeout_ms);
}

void NVMePCIDrive::setup_forwarding() {
  if (flags & kvapi::PDF_DBLFWD) {
    dblfw = true;
    dblfw_forced = true;
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id);
    return;
  }
  // Read afresh for every drive: the settings file may have changed since the last one.
  KavriServerConfig settings;
  if (settings.get_bool("all_auto_dblfwd")) {
    dblfw = true;
    spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id);
  } else if (cpu_brand_string().find("Xeon(R)") != std::string::npos && settings.get_bool("intel_auto_dblfwd")) {
    dblfw = true;
    spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
  }
}

NVMePCIDrive::~NVMePCIDrive() {
  if (state != kvapi::PDS_MISSING) {
    if (dblfw) ioctl_dblfw_clear(handle, static_cast<uint32_t>(instance));
    if (doorbells_mapped() && gpu) gpu->queue_unmap(db_map.phys_addr, kDoorbellBytes);
  }
  if (led) led->release_pd_led(get_led_target());

  bool reading = false;
  {
    std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
    smart_state->smart_running = false;
    reading = smart_state->smart_stamp != 0;
  }
  smart_state->smart_cv.notify_all();
  if (smart_thread.joinable()) {
    if (reading) {
      // The read may never return (what check_smart removes a drive for): the worker
      // ends by itself when it does, holding its own state.
      spdlog::warn("PD{}: SMART read still running; its worker ends when the read returns", pd_id);
      smart_thread.detach();
    } else {
      smart_thread.join();
    }
  }
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

int NVMePCIDrive::init_failed(int rc) {
  std::memset(&query, 0, sizeof(query));
  unbind_nvme_by_path(guid, devpath);
  update_state(-1);
  return rc;
}

int NVMePCIDrive::init_drive(int32_t hint) {
  std::memset(&query, 0, sizeof(query));
  const size_t nqn_len = std::min(guid.size(), sizeof(query.nqn) - 1);
  std::memcpy(query.nqn, guid.data(), nqn_len);

  const uint32_t attempts = std::max<uint32_t>(20, timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0));
  int rc = -1;
  for (uint32_t i = 0; i < attempts; ++i) {
    rc = ioctl_pci_nvme_query(handle, &query);
    if (rc == 0) break;
    Sleep(1000);
  }
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid);
    return init_failed(rc);
  }

  // The controller's limits; the first one it misses gives it back.
  const bool forwarding = dblfw || query.dblfw_forced != 0;
  // The kernels ring at most the queue-pair table's 65 queues of an instance: a controller
  // that offers more is bounded by what is used, not by what it offers.
  const uint64_t used_queues = std::min<uint64_t>(query.nr_io_queues, kPdQpsPerInstance);
  const uint64_t last_head_doorbell = (2 * used_queues + 1) * query.db_stride;
  if (query.mdts_pages < 32) {
    spdlog::error("nvme {} has too small MDTS: {} pages", guid, query.mdts_pages);
    return init_failed(0);
  }
  if (query.mpsmin != 0) {
    spdlog::error("nvme {} MPSMIN is not zero({})", guid, query.mpsmin);
    return init_failed(0);
  }
  if (query.qlen_shift < 8) {
    spdlog::error("nvme {} has too small queue len: {}", guid, query.qlen_shift);
    return init_failed(0);
  }
  if (query.nr_io_queues < 4) {
    spdlog::error("nvme {} supports too few I/O queues: {}", guid, query.nr_io_queues);
    return init_failed(0);
  }
  if (query.lba_shift != 9 && query.lba_shift != 12) {
    spdlog::error("nvme {} LBA shift not supported: {}", guid, query.lba_shift);
    return init_failed(0);
  }
  // The instance indexes the IPC page's and the queue-pair table's per-instance arrays.
  if (!instance_fits(query.instance)) return init_failed(0);
  // Without forwarding the GPU rings the registers through the one page mapped at
  // BAR0 + 0x1000: the doorbells of every queue it uses must lie in it.
  if (!forwarding && last_head_doorbell + 4 > kDoorbellBytes) {
    spdlog::error("nvme {} doorbell stride {} too large", guid, query.db_stride);
    return init_failed(0);
  }

  PciBdf slot_bdf = 0;
  rc = get_slot_bdf_by_nqn(guid, &slot_bdf, true);
  if (rc < 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
  } else {
    slot_location = slot_bdf;
    if (led) {
      led->query_led_reg(slot_location, -1);
      uint32_t found = 0xFFFFFFFF;
      led->get_slot_by_bdf(slot_location, &found);
      slot = static_cast<int32_t>(found);
    }
  }
  std::string path;
  get_devpath_by_nqn(guid, &path, true);
  {
    // The SMART worker may be between reads: it copies the path under the mutex.
    std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
    devpath = path;
    smart_state->devpath = path;
  }
  PciBdf ctrl_bdf = 0;
  get_bdf_by_nqn(guid, &ctrl_bdf, true);
  ctrl_location = ctrl_bdf;

  instance = static_cast<int32_t>(query.instance);
  model = valid_utf8(std::string_view(query.model, sizeof(query.model)));
  const uint64_t ns_sectors = query.sector_num;
  const uint64_t usable =
      restricted_nr_sects != 0 && restricted_nr_sects <= ns_sectors ? restricted_nr_sects : ns_sectors;
  sector_num = usable & ~uint64_t{7};
  nrq = static_cast<int32_t>(query.nr_io_queues);
  qlen = std::min<int32_t>(query.qlen_shift, 15);
  lba_shift = query.lba_shift;
  timeout_ms = query.timeout_ms;
  nsid = query.nsid;
  if (query.dblfw_forced != 0) {
    dblfw = true;
    dblfw_forced = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id);
  }
  update_state(hint);

  support = 0;
  nvme_get_support_by_path(devpath, &support, nsid);
  uint8_t log[512] = {};
  rc = nvme_get_smart_by_path(devpath, log);
  if (rc == 0) {
    std::memcpy(smart, log, sizeof(log));
    smart_valid = true;
    temperature = composite_celsius(log);
    spdlog::trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
                  pd_id, temperature, log[0], log[3], log[4], log[5]);
  } else if (rc < 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  }
  if (flags & kvapi::PDF_VWC_OFF) set_vwc(0);
  resume_smart();
  return 0;
}

void NVMePCIDrive::resume_smart() {
  std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
  smart_state->smart_paused = false;
}

DMABuffer NVMePCIDrive::get_doorbells() {
  if (dblfw) return dma ? dma->get_pd_page(static_cast<uint32_t>(instance)) : DMABuffer{};
  return db_map;
}

int NVMePCIDrive::get_db_stride() { return dblfw ? 4 : query.db_stride; }

void NVMePCIDrive::map_doorbell() {
  if (dblfw) {
    if (dg_id < 0 || dg_id > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id, dg_id);
      update_state(-1);
      return;
    }
    const KAVRI_DBLFW_SETUP_PARAM param{static_cast<uint32_t>(instance), static_cast<uint32_t>(nrq),
                                        static_cast<uint32_t>(dg_id)};
    if (const int rc = ioctl_dblfw_setup(handle, param); rc != 0) {
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id, rc);
      update_state(-1);
    }
    return;
  }
  if (doorbells_mapped() || query.bar0_paddr == 0) return;
  spdlog::debug("PD{}: mapping doorbell address", pd_id);
  db_map = gpu ? gpu->map_host_memory(query.bar0_paddr + kDoorbellOffset, kDoorbellBytes, true) : DMABuffer{};
  if (db_map.phys_addr == 0) {
    db_map = {};
    update_state(-1);
    return;
  }
  spdlog::debug("PD{}: mapped doorbell address", pd_id);
}

void NVMePCIDrive::unmap_doorbell() {
  if (dblfw) {
    ioctl_dblfw_clear(handle, static_cast<uint32_t>(instance));
    return;
  }
  if (!doorbells_mapped()) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu) gpu->queue_unmap(db_map.phys_addr, kDoorbellBytes);
  db_map = {};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id);
}

void NVMePCIDrive::update_led() {
  if (!led) return;
  if (flags & kvapi::PDF_LOCATING) {
    led->locate_pd(get_led_target());
  } else {
    led->set_pd_state_led(get_led_target());
  }
}

int NVMePCIDrive::do_reset() {
  {
    std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
    smart_state->smart_paused = true;
  }
  if (dblfw) ioctl_dblfw_clear(handle, static_cast<uint32_t>(instance));
  if (const int rc = ioctl_pci_nvme_reset(handle, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(instance));
      rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id);
    return rc;
  }
  if (!doorbells_mapped() && dblfw) {
    const KAVRI_DBLFW_SETUP_PARAM param{static_cast<uint32_t>(instance), static_cast<uint32_t>(nrq),
                                        static_cast<uint32_t>(dg_id)};
    ioctl_dblfw_setup(handle, param);
  }
  resume_smart();
  return 0;
}

int NVMePCIDrive::do_disable() {
  if (dblfw) ioctl_dblfw_clear(handle, static_cast<uint32_t>(instance));
  if (const int rc = ioctl_pci_nvme_ctrler_disable(handle, static_cast<uint32_t>(instance)); rc < 0) {
    spdlog::error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  if (state == kvapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return -19;
  }
  // Deallocated blocks must read as zeros afterwards: a drive group skips initialising
  // what it deallocated.
  if (!(support & NVME_SUPPORT_DEALLOC_ZEROES)) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -129;
  }
  if (const int rc = ioctl_pci_nvme_dealloc(handle, static_cast<uint32_t>(instance)); rc != 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id);
  if (!pd_state_is_good(state)) return false;
  {
    std::lock_guard<std::mutex> lock(smart_state->smart_mutex);
    SmartWorkerState& s = *smart_state;
    if (s.smart_stamp == 0) {
      if (s.worker_smart_new) {
        std::memcpy(smart, s.worker_smart, sizeof(smart));
        smart_valid = true;
        temperature = s.worker_temperature;
      }
      return false;
    }
    // In 32 bits, as stamped. A read begun in second 0 carries stamp 1, one second
    // ahead of the clock: not yet running counts as 0 s.
    uint32_t running_s = static_cast<uint32_t>(steady_seconds()) - s.smart_stamp;
    if (static_cast<int32_t>(running_s) < 0) running_s = 0;
    if (running_s <= kSmartReadLimitS) return false;
  }
  spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  // A device that hangs may still hold member commands: disabled before it is taken out,
  // so that it moves no data for those the kernels then give back.
  fence();
  hot_remove();
  return true;
}

int NVMePCIDrive::get_vwc(uint8_t* enabled) { return path_get_vwc(support, enabled); }

int NVMePCIDrive::set_vwc(uint8_t enabled) { return path_set_vwc(support, enabled); }

int NVMePCIDrive::internal_io(KAVRI_INTERNAL_IO_PARAM& request) {
  request.pd_id = static_cast<uint32_t>(pd_id);
  request.instance = static_cast<uint32_t>(instance);
  if (const int rc = ioctl_pci_internal_io(handle, &request); rc != 0) {
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id, rc);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::hot_plug() {
  if (state != kvapi::PDS_MISSING) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id, pd_state_name(state));
    return -103;
  }
  if (const int rc = init_drive(1); rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  spdlog::info("PD{} hotplugged, state {}", pd_id, pd_state_name(state));
  return 0;
}

int NVMePCIDrive::hot_remove() {
  if (state == kvapi::PDS_MISSING) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id, pd_state_name(state));
    return -103;
  }
  update_state(-1);
  instance = -1;
  return 0;
}

}  // namespace kavri
