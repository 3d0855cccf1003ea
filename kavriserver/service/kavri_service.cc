#include "kavriserver/service/kavri_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/common/enum_names.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/dma_space.h"
#include "kavriserver/gpu/gpu_device.h"
#include "kavriserver/gpu/gpu_launch.h"
#include "kavriserver/led/led_config_files.h"
#include "kavriserver/led/led_manager.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/stop_step.h"
#include "kavriserver/service/task_group.h"
#include "kavriserver/storage/drive_group.h"
#include "kavriserver/storage/physical_drive.h"
#include "kavriserver/storage/virtual_drive.h"
#include "port/win32.h"

namespace kavri {

namespace {

// The CUDA device the service uses: the first one.
constexpr int kCudaOrdinal = 0;
// How often a kicker looks at the assertion fields and for members reported missing while
// it waits: neither signals the acknowledgement.
constexpr auto kKickPoll = std::chrono::milliseconds(100);
// The GPU thread's wait after an assertion, step by step for ever.
constexpr auto kAssertPark = std::chrono::seconds(60);

int vd_key(int dg_id, int vd_id) { return dg_id << 16 | vd_id; }

// Releases every drive of `pds`, each on a task of its own (an NVMe drive's release waits
// for its SMART worker), and waits for all of them.
void release_in_parallel(PdMap& pds) {
  TaskGroup releases;
  while (!pds.empty()) {
    std::shared_ptr<KavriPhysicalDrive> pd = std::move(pds.begin()->second);
    pds.erase(pds.begin());
    releases.add([pd = std::move(pd)]() mutable {
      pd.reset();
      return 0;
    });
  }
  releases.wait();
}

}  // namespace

std::vector<int> dg_destroy_list;

namespace {

// Objects kept alive on purpose until the process exits (see KavriService::destroy).
std::mutex kept_mutex;
std::vector<KavriService*>* kept_services = nullptr;  // guarded by kept_mutex; never freed

}  // namespace

ServiceDeps product_service_deps() {
  ServiceDeps deps;
  deps.event_db = [] { return KavriEventDB::instance(); };
  deps.cc_manager = []() -> std::shared_ptr<CCScheduler> { return CCManager::instance(); };
  deps.led_manager = []() -> std::shared_ptr<LedControl> { return KavriLedManager::instance(); };
  deps.load_led_config = [](kvapi::LedConfig* config) { return load_led_config(*config); };
  deps.ensure_gpu_tcc_mode = [](int ordinal, std::atomic<bool>* need_reboot) {
    bool reboot = false;
    const bool known = kavri::ensure_gpu_tcc_mode(ordinal, &reboot);
    if (reboot) need_reboot->store(true);
    return known;
  };
  deps.create_gpu = [](const std::shared_ptr<KavriWinHandle>& handle, int ordinal) {
    return GPUDevice::create(handle, ordinal);
  };
  deps.create_dma = [](const std::shared_ptr<KavriWinHandle>& handle, const std::shared_ptr<GPUDevice>& gpu) {
    return DMASpace::create(handle, gpu);
  };
  deps.init_gpu_resources = [](DMASpace& dma) { return kavri::init_gpu_resources(dma); };
  deps.free_gpu_resources = [] { kavri::free_gpu_resources(); };
  deps.create_physical_drive = [](KavriService& service,
                                  const kvapi::PhysicalDriveConfig& record) -> std::shared_ptr<KavriPhysicalDrive> {
    return create_physical_drive(service.handle, service.dma, service.gpu, service.led_manager, service.ipc, record);
  };
  deps.check_metadata = [](KavriPhysicalDrive& pd, uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low,
                           kvapi::KavriConfig* newer) { pd.check_metadata(epoch, uuid_high, uuid_low, newer); };
  deps.gpu_thread = [](KavriService& service) { service.gpu_thread(); };
  deps.worker_thread = [](KavriService& service) { service.worker_thread(); };
  deps.diag_report = [](KavriService& service) { service.make_diag_report(); };
  return deps;
}

KavriService::KavriService(std::shared_ptr<KavriWinHandle> handle, std::shared_ptr<KavriConfig> config,
                           int cpu_count, ServiceDeps deps)
    : deps(std::move(deps)), handle(std::move(handle)), config(std::move(config)), cpu_count(cpu_count) {
  if (this->deps.led_manager) led_manager = this->deps.led_manager();
}

KavriService::~KavriService() {
  end_threads();
  if (gpu_thread_object.joinable()) {
    // Only reached when the caller bypassed destroy(): the thread cannot be joined and the
    // members it uses go away; detaching at least spares the process std::terminate.
    spdlog::error("KavriService destroyed with a GPU thread that cannot end");
    gpu_thread_object.detach();
  }
  // The undo steps release members declared after the list: run them before those go.
  undo_list.run_all();
  if (worker_wake != nullptr) CloseHandle(worker_wake);
}

bool KavriService::destroy(std::unique_ptr<KavriService> service) {
  if (!service) return true;
  if (service->gpu_thread_object.joinable() && !service->gpu_thread_ended.load() && service->gpu_asserted()) {
    spdlog::error("GPU Asserted: the service and its threads are kept until the process exits");
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_services == nullptr) kept_services = new std::vector<KavriService*>();
    kept_services->push_back(service.release());
    return false;
  }
  service.reset();
  return true;
}

bool KavriService::gpu_asserted() const {
  uint8_t* page = ipc_bytes();
  if (page == nullptr) return false;
  const uint32_t code =
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page + kIpcAssertCode)).load(std::memory_order_acquire);
  const uint8_t flag = std::atomic_ref<uint8_t>(page[kIpcAssertReported]).load(std::memory_order_acquire);
  return code != 0 || flag != 0;
}

int KavriService::kick_gpu_thread(bool shutdown) {
  std::unique_lock<std::mutex> lock(gpu_lock);
  if (!gpu_running.load()) return 0;
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_running.store(false);
  // The run this kick ends returns only once the member commands given up on a hung member
  // are resolved: its controller is disabled first, so that it moves no data for them once
  // their pages are given back. A member reported while the run ends is fenced at the
  // timed re-check below.
  fence_reported_members();
  const uint64_t version = std::atomic_ref<uint64_t>(ipc->requested_version).fetch_add(1) + 1;
  gpu_wake.notify_one();
  // The GPU thread wakes the kickers when it acknowledges, ends or sees an assertion; the
  // timed step is the re-check for an assertion it has not seen yet and for members
  // reported missing meanwhile.
  const auto answered = [&] { return gpu_acked_version >= version || gpu_thread_ended.load() || gpu_asserted(); };
  while (!answered()) {
    gpu_ack.wait_for(lock, kKickPoll);
    if (!answered()) fence_reported_members();
  }
  const bool asserted = gpu_asserted();
  if (asserted) spdlog::warn("kick gpu thread: GPU asserted, no acknowledgement");

  // The kernels that served these drive groups have stopped only when acknowledged.
  if (!asserted) {
    for (int dg_id : dg_destroy_list) ioctl_dg_destroy(handle, static_cast<uint32_t>(dg_id));
    dg_destroy_list.clear();
  }
  for (const auto& [dg_id, dg] : dgs) dg->flush_vwc();
  if (!shutdown && !asserted) {
    for (const auto& [dg_id, dg] : dgs) {
      const bool active = dg_state_is_active(dg->state);
      for (auto& [vd_id, vd] : dg->vds) {
        if (active) {
          if (vd.started) {
            vd.resume();
          } else {
            vd.start();
          }
        } else if (vd.started) {
          vd.stop();
        }
      }
    }
    for (const auto& [key, served] : cache_users) {
      auto cache = vd_caches.find(vd_key(served->dg_id, served->vd_id));
      if (cache != vd_caches.end() && served->started && cache->second->started) {
        served->setup_stripe_cache(false);
      }
    }
  }
  if (asserted) return -5;
  spdlog::debug("kick gpu thread End");
  return 0;
}

void KavriService::fence_reported_members() {
  if (ipc == nullptr) return;
  // Whatever the host did with the drive meanwhile (marked it offline or failed, took it
  // out of its group, deleted the group): the kernels' run still holds the commands they
  // gave up on it. A drive the host found missing has no instance any more; it was fenced
  // before it lost it.
  for (const auto& [guid, pd] : pds) {
    if (pd->state == kvapi::PDS_MISSING) continue;
    if (pd->instance < 0 || pd->instance >= kIpcPdInstances) continue;
    const uint32_t reported = std::atomic_ref<uint32_t>(ipc->pd_state[pd->instance]).load(std::memory_order_acquire);
    if (reported == kvapi::PDS_MISSING) fence_member(*pd);
  }
}

bool KavriService::fence_member(KavriPhysicalDrive& pd) {
  if (ipc == nullptr || pd.instance < 0 || pd.instance >= kIpcPdInstances) return false;
  const uint32_t bit = 1u << pd.instance;
  if ((std::atomic_ref<uint32_t>(ipc->pd_fenced).load(std::memory_order_acquire) & bit) != 0) return true;
  if (const int rc = pd.fence(); rc < 0) {
    if ((fence_refused & bit) == 0) {
      spdlog::warn("PD{}(Inst:{}): reported missing by GPU, but its controller cannot be disabled ({}): the "
                    "commands it holds keep their pages until it completes them or is gone",
                    pd.pd_id, pd.instance, rc);
    }
    fence_refused |= bit;
    return false;
  }
  spdlog::warn("PD{}(Inst:{}): controller disabled: reported missing by GPU, it moves no data for the commands it "
               "held, which are given back",
               pd.pd_id, pd.instance);
  return true;
}

void KavriService::acknowledge_kick() {
  gpu_acked_version = std::atomic_ref<uint64_t>(ipc->requested_version).load();
  gpu_ack.notify_all();
}

void KavriService::gpu_thread() {
  spdlog::info("gpu thread: started");
  if (gpu) gpu->select();
  std::unique_lock<std::mutex> lock(gpu_lock);
  // Queue-pair records changed since they were last copied to the GPU; the launch removes
  // those it copied, so a run given up before its copy keeps them for the next.
  std::set<int> changed_records;
  for (;;) {
    if (!gpu_running.load()) {
      acknowledge_kick();
      spdlog::info("gpu thread: exited");
      return;
    }
    const uint64_t requested = std::atomic_ref<uint64_t>(ipc->requested_version).load();
    const uint64_t applied = std::atomic_ref<uint64_t>(ipc->applied_version).load();
    if (requested == applied) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, applied);
      if (gpu) gpu->flush_unmap_queue();
      gpu_wake.wait(lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", applied, requested);
    gpu_run(lock, changed_records);
  }
}

void KavriService::gpu_run(std::unique_lock<std::mutex>& lock, std::set<int>& changed_records) {
  for (const auto& [dg_id, dg] : dgs) {
    dg->update_ipc_slot();
    config->save_dg(*dg);
  }
  const int written = config->write(pds);
  if (written != 0) spdlog::warn("gpu thread: failed to write the configuration: {}", written);

  // The slots that go from inactive to active with this run.
  std::vector<int> activated;
  for (int i = 0; i < kIpcDgSlots; ++i) {
    if (ipc->dg_slots[i].member_count == 0 && ipc->dg_slots_staged[i].member_count != 0) activated.push_back(i);
  }
  // No kernel runs now: the current slots are the host's to write. No member command is
  // given up either (a run ends once they are resolved): the fences start afresh, as the
  // drives prepared below are enabled again.
  std::memcpy(ipc->dg_slots, ipc->dg_slots_staged, sizeof(ipc->dg_slots));
  std::atomic_ref<uint32_t>(ipc->pd_fenced).store(0, std::memory_order_release);
  fence_refused = 0;
  std::atomic_ref<uint64_t>(ipc->applied_version).store(std::atomic_ref<uint64_t>(ipc->requested_version).load());

  // The group's queues start over. lumport goes on submitting while this runs (its retry
  // threads send the write-back writes its reset took back at once), so its reset comes
  // last: the queue memory, doorbells and records are set up first, then lumport empties its
  // side under its queue locks. Every entry the kernels find from then on is one lumport
  // placed after its reset, and nothing it placed is wiped afterwards.
  for (int dg_id : activated) {
    auto dg = dgs.find(dg_id);
    if (dg == dgs.end()) continue;
    if (dma) dg->second->setup_qps(*dma, changed_records);
    dg->second->reset();
  }

  {
    std::mutex records_mutex;
    TaskGroup prepare;
    for (const auto& pd : reinit_pds) {
      prepare.add([this, pd, &records_mutex, &changed_records] {
        return pd_prepare_task(*pd, records_mutex, changed_records);
      });
    }
    prepare.wait();
    reinit_pds.clear();
  }

  spdlog::debug("gpu thread: launch gpu kernel");
  GpuLaunchHooks hooks;
  // After an assertion the thread stays here for good, waiting with the lock released so
  // that kicks still get in; the kickers waiting now see the assertion at once.
  hooks.park = [this](std::unique_lock<std::mutex>& gpu_lock_held) {
    gpu_ack.notify_all();
    for (;;) gpu_wake.wait_for(gpu_lock_held, kAssertPark);
  };
  launch_gpu_kernel(*gpu, dma.get(), lock, gpu_wake, [this] { acknowledge_kick(); }, ipc, ipc_buffer.gpu_addr,
                    cpu_count, pd_io_queue_count, changed_records, hooks);
  spdlog::debug("gpu thread: gpu kernel exited");
  for (const auto& pd : unmap_pds) pd->unmap_doorbell();
  unmap_pds.clear();
  if (gpu) gpu->flush_unmap_queue();
}

int KavriService::pd_prepare_task(KavriPhysicalDrive& pd, std::mutex& records_mutex, std::set<int>& records) {
  pd.disable();
  pd.map_doorbell();
  pd.reset();
  std::lock_guard<std::mutex> guard(records_mutex);
  pd.reset_qps(records);
  return 0;
}

int KavriService::init(bool caller_holds_lock) {
  std::unique_lock<std::mutex> lock(service_lock, std::defer_lock);
  if (!caller_holds_lock) lock.lock();
  // Whatever fails below undoes every start-up step registered so far. Declared after the
  // lock, so the undo runs while the lock is still held.
  RollbackList undo_on_failure;
  undo_on_failure.add([this] { undo_list.run_all(); });
  if (initialised.load()) {
    undo_on_failure.commit();
    return -103;
  }
  const int result = init_locked();
  if (result != 0) return result;
  undo_on_failure.commit();
  initialised.store(true);
  return 0;
}

int KavriService::init_locked() {
  event_db = deps.event_db ? deps.event_db() : nullptr;
  if (!event_db) {
    spdlog::error("Failed to initialize event DB");
    return -22;
  }
  undo_list.add([this] { event_db.reset(); });

  cc_manager = deps.cc_manager ? deps.cc_manager() : nullptr;
  if (!cc_manager) {
    spdlog::error("Failed to initialize CC manager");
    return -22;
  }
  undo_list.add([this] { cc_manager.reset(); });

  if (!deps.ensure_gpu_tcc_mode) {
    spdlog::error("Failed to check the GPU driver model: the GPU device is not built yet");
    return -22;
  }
  if (!deps.ensure_gpu_tcc_mode(kCudaOrdinal, &need_reboot) || need_reboot.load()) return -22;

  gpu = deps.create_gpu ? deps.create_gpu(handle, kCudaOrdinal) : nullptr;
  if (!gpu) {
    spdlog::error("Failed to get GPU device");
    return -22;
  }
  undo_list.add([this] { gpu.reset(); });

  dma = deps.create_dma ? deps.create_dma(handle, gpu) : nullptr;
  if (!dma) {
    spdlog::error("Failed to setup host DMA memory");
    return -12;
  }
  undo_list.add([this] {
    ipc = nullptr;
    ipc_buffer = DMABuffer{};
    dma.reset();
  });

  if (!deps.init_gpu_resources || deps.init_gpu_resources(*dma) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -12;
  }
  undo_list.add([this] {
    if (deps.free_gpu_resources) deps.free_gpu_resources();
  });

  ipc_buffer = dma->get_ipc_page();
  ipc = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_buffer.host_addr));
  if (ipc == nullptr) {
    // Not a step with a code of its own: the DMA space without its IPC page is no DMA space.
    spdlog::error("Failed to setup host DMA memory: no IPC page");
    return -12;
  }
  std::memset(ipc_bytes(), 0, kIpcProgressDg);
  std::memset(ipc_bytes() + kIpcProgressDg + 2, 0, kIpcPageSize - kIpcProgressDg - 2);
  const int16_t no_dg = -1;
  std::memcpy(ipc_bytes() + kIpcProgressDg, &no_dg, sizeof(no_dg));

  if (led_manager) {
    const kvapi::KavriConfig& record = config->record();
    if (!record.has_led_conf() || record.led_conf().auto_import()) {
      kvapi::LedConfig loaded;
      if (deps.load_led_config && deps.load_led_config(&loaded) == 0) {
        led_manager->set_config(loaded);
        config->set_led_config(loaded);
      }
    } else {
      led_manager->set_config(record.led_conf());
    }
  }

  Sleep(1000);

  int result = init_pds();
  if (result != 0) return result;
  result = init_dgs();
  if (result != 0) return result;
  result = link_stripe_caches();
  if (result != 0) return result;

  // The members learn that their groups run even when the file cannot: a clean stop they
  // still held would otherwise speak for this run at the next start.
  result = config->write_drives_also_unsaved(pds);
  if (result != 0) spdlog::warn("Failed to write the configuration at init: {}", result);
  hotspares.load(pds, *config);

  start_threads();
  if (!dgs.empty()) kick_gpu_thread(false);
  return 0;
}

int KavriService::init_pds() {
  // A start that fails from here on releases the drives built so far (and with them what
  // they hold of the DMA space and the GPU device) before the earlier steps are undone.
  undo_list.add([this] {
    reinit_pds.clear();
    hotspares.clear();
    release_in_parallel(pds);
  });
  std::mutex task_mutex;
  TaskGroup tasks;
  kvapi::KavriConfig& record = config->record();
  kvapi::KavriConfig loaded = record;
  // What each drive whose metadata was read holds of a save newer than the file (empty when
  // none): a stop that could not write the file tells its clean groups there.
  std::map<std::string, kvapi::KavriConfig> member_saves;
  for (auto& [id, pd_record] : *record.mutable_pd_map_v3()) {
    pd_record.set_sed_key(config->get_sed_key(pd_record.guid(), 0));
    kvapi::PhysicalDriveConfig task_record = pd_record;
    tasks.add([this, &task_mutex, &member_saves, task_record]() -> int {
      std::shared_ptr<KavriPhysicalDrive> pd =
          deps.create_physical_drive ? deps.create_physical_drive(*this, task_record) : nullptr;
      if (!pd) {
        spdlog::error("Failed to initialize PD{}", task_record.pd_id());
        return -5;
      }
      std::lock_guard<std::mutex> lock(task_mutex);
      if (pd->state != kvapi::PDS_MISSING && static_cast<uint32_t>(pd->nrq) < pd_io_queue_count) {
        pd_io_queue_count = static_cast<uint32_t>(pd->nrq);
      }
      if (deps.check_metadata) {
        const kvapi::KavriConfig& cfg = config->record();
        const bool read = pd_state_is_good(pd->state) && pd->pd_type != kvapi::PDT_FAKE &&
                          (pd->flags & kvapi::PDF_NO_METADATA) == 0;
        kvapi::KavriConfig newer;
        deps.check_metadata(*pd, cfg.config_epoch(), cfg.uuid_high(), cfg.uuid_low(), &newer);
        if (read) member_saves[task_record.guid()] = std::move(newer);
      }
      if (pd->state == kvapi::PDS_MISSING && pd->pd_type == kvapi::PDT_NVME_PCI &&
          (pd->slot_location & 0xFFFFFFFFu) != 0xFFFFFFFFu && led_manager) {
        spdlog::info("PD{} is missing during init, light missing LED", pd->pd_id);
        led_manager->set_pd_led_pattern(pd->get_led_target(), kvapi::LP_FAILURE);
      }
      pds[task_record.guid()] = pd;
      return 0;
    });
  }
  const int result = tasks.wait();
  if (result < 0) {
    spdlog::error("Initialize failed: some PD got error: {}", result);
    return result;
  }
  // A member whose leaving the file missed (its save failed) but a later save on the drives
  // holds may have missed writes: rebuilt on its return, as if the file had it, and no voice
  // on how its group stopped.
  for (const std::string& guid : members_out_in_newer_save(loaded, member_saves)) {
    const auto found = pds.find(guid);
    if (found == pds.end()) continue;
    KavriPhysicalDrive& pd = *found->second;
    spdlog::warn("PD{}: out of DG{} in the drives' last save, which the configuration file missed; it is rebuilt "
                 "when present",
                 pd.pd_id, pd.dg_id);
    pd.rebuild_pos = kRebuildMissedWhileOut;
    for (auto& [id, pd_record] : *loaded.mutable_pd_map_v3()) {
      if (pd_record.guid() == guid) pd_record.set_rebuild_pos(kRebuildMissedWhileOut);
    }
  }
  for (const auto& [guid, pd] : pds) config->save_pd(*pd);
  clean_at_stop = groups_clean_at_stop(loaded, member_saves);
  return 0;
}

int KavriService::init_dgs() {
  // In id order: the record's map has no order of its own.
  const auto& dg_map = config->record().dg_map();
  std::vector<int32_t> ids;
  for (const auto& entry : dg_map) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  std::set<std::string> grouped;  // the guids of the members seen so far
  for (int32_t id : ids) {
    const int result = init_dg(dg_map.find(id)->second, grouped);
    if (result != 0) return result;
  }
  return 0;
}

int KavriService::init_dg(const kvapi::DriveGroupConfig& record, std::set<std::string>& grouped) {
  const int dg_id = record.dg_id();
  if (dg_id < 0 || dg_id >= kIpcDgSlots) {
    spdlog::error("DG{}: a drive-group id outside 0-{}; correct the stored record", dg_id, kIpcDgSlots - 1);
    return -22;
  }
  const size_t member_count = record.physical_drives_map().size();
  std::vector<std::shared_ptr<KavriPhysicalDrive>> members(member_count);
  for (const auto& [index, guid] : record.physical_drives_map()) {
    auto found = pds.find(guid);
    if (found == pds.end()) {
      spdlog::error("Device not found: guid = {}", guid);
      return -5;
    }
    if (index < 0 || static_cast<size_t>(index) >= member_count) {
      spdlog::error("DG{}: member index {} outside the drive group of {} members", dg_id, index, member_count);
      return -22;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
    members[static_cast<size_t>(index)] = found->second;
  }
  // One drive holds one member's blocks: twice in a group, or in two groups, the groups
  // would overwrite each other.
  for (const auto& [index, guid] : record.physical_drives_map()) {
    if (!grouped.insert(guid).second) {
      spdlog::error("DG{}: drive {} is stored as a member twice (in this or another drive group); correct the "
                    "stored record",
                    dg_id, guid);
      return -22;
    }
  }

  uint32_t flags = record.flags();
  if (clean_at_stop.count(dg_id) != 0) {
    spdlog::warn("DG{}: the configuration file has it running, but every member read holds a newer save of a "
                 "clean stop (its file write failed): started as stopped cleanly",
                 dg_id);
    flags &= ~static_cast<uint32_t>(kvapi::DGF_DIRTY);
  }
  mark_returned_members(members);
  std::shared_ptr<KavriDriveGroup> dg = KavriDriveGroup::create(
      dg_id, record.mode(), record.block_num(), std::move(members), ipc, handle, flags, record.uuid(),
      record.sync_pos(), record.init_type(), record.rebuild_speed(), false, cc_manager.get());
  if (!dg) {
    spdlog::error("DG{}: the stored drive group could not be built", dg_id);
    return -22;
  }
  dg->rebuild_speed = record.rebuild_speed();
  const int started = dg->start();
  if (started < 0) {
    spdlog::error("Failed to create DG{}: {}", dg_id, started);
    return started;
  }
  // A start that fails later destroys this group in the driver again. At a stop the group
  // has already been destroyed and dropped: nothing.
  dgs.emplace(dg_id, dg);
  undo_list.add([this, dg_id, weak = std::weak_ptr<KavriDriveGroup>(dg)] {
    auto entry = dgs.find(dg_id);
    if (entry == dgs.end() || entry->second != weak.lock()) return;
    entry->second->stop();
    dgs.erase(entry);
  });
  for (const auto& member : dg->members) {
    if (pd_state_is_active(member->state)) reinit_pds.push_back(member);
  }

  const auto& vds = record.virtual_drives_map();
  for (int vd_id = 0; vd_id < static_cast<int>(vds.size()); ++vd_id) {
    auto entry = vds.find(vd_id);
    if (entry == vds.end()) {
      spdlog::error("DG{}: virtual drive {} missing from its {} stored records", dg_id, vd_id, vds.size());
      return -22;
    }
    KavriVirtualDrive* vd = dg->create_vd(entry->second);
    if (vd == nullptr) {
      spdlog::error("DG{}: the stored virtual drive {} could not be built", dg_id, vd_id);
      return -22;
    }
    const int cache_key = entry->second.cache_dg_vd_id();
    if (cache_key < 0) continue;
    if (cache_key == vd_key(dg_id, vd_id) || cache_users.count(cache_key) != 0) {
      spdlog::error("DG{}/VD{}: its stripe cache DG{}/VD{} is {}; correct the stored record", dg_id, vd_id,
                    cache_key >> 16, cache_key & 0xFFFF,
                    cache_key == vd_key(dg_id, vd_id) ? "the drive itself" : "the cache of another drive");
      return -22;
    }
    cache_users[cache_key] = vd;
  }
  config->save_dg(*dg);
  return 0;
}

int KavriService::link_stripe_caches() {
  for (const auto& [key, served] : cache_users) {
    auto dg = dgs.find(key >> 16);
    KavriVirtualDrive* cache = dg == dgs.end() ? nullptr : dg->second->find_vd(key & 0xFFFF);
    if (cache == nullptr) {
      spdlog::error("DG{}/VD{}: its stripe cache DG{}/VD{} does not exist", served->dg_id, served->vd_id,
                    key >> 16, key & 0xFFFF);
      return -22;
    }
    // A drive is either a cache or served by one: a chain or a loop of caches has no end.
    if (cache_users.count(static_cast<int>(served->vd_key)) != 0) {
      spdlog::error("DG{}/VD{}: it is the stripe cache of another drive and cannot have one (DG{}/VD{}); correct "
                    "the stored record",
                    served->dg_id, served->vd_id, key >> 16, key & 0xFFFF);
      return -22;
    }
    served->cache_vd = cache;
    cache->cache_user = served;
    vd_caches[vd_key(served->dg_id, served->vd_id)] = cache;
  }
  return 0;
}

void KavriService::start_threads() {
  gpu_running.store(true);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ipc_bytes() + kIpcAssertCode)).store(0);
  std::atomic_ref<uint8_t>(ipc_bytes()[kIpcAssertReported]).store(0);
  gpu_thread_ended.store(false);
  gpu_thread_object = std::thread([this] {
    if (deps.gpu_thread) deps.gpu_thread(*this);
    std::lock_guard<std::mutex> lock(gpu_lock);
    gpu_thread_ended.store(true);
    gpu_ack.notify_all();
  });
  worker_running.store(true);
  // A new event for each start: the one of an earlier stop stays set.
  if (worker_wake != nullptr) CloseHandle(worker_wake);
  worker_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  worker_thread_object = std::thread([this] {
    if (deps.worker_thread) deps.worker_thread(*this);
  });
}

void KavriService::stop_worker() {
  worker_running.store(false);
  if (worker_wake != nullptr) SetEvent(worker_wake);
}

void KavriService::end_threads() {
  stop_worker();
  if (worker_thread_object.joinable()) worker_thread_object.join();
  if (!gpu_thread_object.joinable()) return;
  // A thread that acknowledged the shutdown kick ends without further help; one that
  // met a GPU assertion never does.
  bool ending = gpu_thread_ended.load();
  if (gpu_running.load()) {
    std::lock_guard<std::mutex> lock(service_lock);
    ending = kick_gpu_thread(true) == 0;
  }
  if (ending || gpu_thread_ended.load()) gpu_thread_object.join();
}

bool KavriService::prepare_shutdown() {
  std::lock_guard<std::mutex> lock(service_lock);
  if (!initialised.load()) return true;
  if (gpu_asserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  for (const auto& [dg_id, dg] : dgs) {
    for (const auto& [vd_id, vd] : dg->vds) {
      if (dg->check_vd(vd_id) < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

int KavriService::stop() {
  std::unique_lock<std::mutex> lock(service_lock);
  if (!initialised.load()) return 0;
  if (gpu_asserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return 0;
  }
  stop_worker();
  lock.unlock();
  if (worker_thread_object.joinable()) {
    StopStep step("waiting for the worker's pass to end");
    worker_thread_object.join();
  }
  lock.lock();

  for (const auto& [key, served] : cache_users) {
    if (served->remove_stripe_cache(false) < 0) {
      spdlog::warn("Failed to remove cache of DG{}/VD{}", served->dg_id, served->vd_id);
    }
  }
  // The started virtual drives go while the kernels still serve their groups: the
  // miniport can then finish the writes it has acknowledged before it lets them go.
  // A drive the miniport keeps still holds acknowledged writes: its group is not known to
  // be in sync and stays marked dirty, so that the next start resynchronises it.
  std::set<int32_t> kept_dirty;
  {
    StopStep step("stopping the virtual drives (their acknowledged writes are finished)");
    for (const auto& [dg_id, dg] : dgs) {
      for (const auto& [vd_id, vd] : dg->vds) {
        if (dg->stop_vd(vd_id) == 0) continue;
        spdlog::error("DG{}/VD{} could not be stopped; DG{} stays dirty and resyncs at the next start", dg_id,
                      vd_id, dg_id);
        kept_dirty.insert(dg_id);
      }
    }
  }
  {
    StopStep step("stopping the GPU kernels");
    if (kick_gpu_thread(true) != 0) {
      // The GPU asserted between the check above and the kick: its thread never ends.
      spdlog::warn("GPU Asserted: Force shutdown required.");
      return 0;
    }
    if (gpu_thread_object.joinable()) gpu_thread_object.join();
  }

  {
    StopStep step("stopping the drive groups");
    for (const auto& [dg_id, dg] : dgs) dg->stop();
  }
  for (const auto& [dg_id, dg] : dgs) {
    if ((dg->flags & kvapi::DGF_INCONSISTENT) == 0 && kept_dirty.count(dg_id) == 0) {
      dg->flags &= ~static_cast<uint32_t>(kvapi::DGF_DIRTY);
    }
    if (config) config->save_dg(*dg);
  }
  if (cc_manager) cc_manager->save_task();
  int written = 0;
  if (config) {
    StopStep step("writing the configuration");
    written = config->write_drives_also_unsaved(pds);
  }
  if (written != 0) {
    spdlog::error("The configuration could not be written to {} at the stop (error {}): the file still has the "
                  "drive groups running. The next start takes a group for stopped cleanly where its members' "
                  "metadata holds this stop, otherwise for crashed (it resynchronises, a degraded parity group "
                  "fails). Free room on the server's root before the next start",
                  kavri_conf_path(), -written);
  }
  cache_users.clear();
  vd_caches.clear();
  dgs.clear();

  {
    StopStep step("releasing the physical drives");
    release_in_parallel(pds);
  }
  reinit_pds.clear();
  unmap_pds.clear();

  initialised.store(false);
  undo_list.run_all();
  return written;
}

}  // namespace kavri
