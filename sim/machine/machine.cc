#include "sim/machine/machine.h"

#include <array>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <malloc.h>
#include <mutex>
#include <sstream>

#include "sim/cuda/gpus.h"
#include "sim/machine/control_server.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/paths.h"
#include "sim/machine/boot.h"
#include "sim/machine/led_files.h"
#include "sim/pci/pci_config.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/win32/state.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// The folders an installation of the product leaves under Program Files.
const char* const kInstallFolders[] = {"conf", "led_conf", "logs", "l10n"};

std::mutex g_mutex;
std::shared_ptr<Machine> g_installed;  // guarded by g_mutex

bool write_text(const fs::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace

// --- drivers loaded at boot (boot.h) ------------------------------------------------------

namespace {

struct BootState {
  std::map<std::string, uint32_t> lumport_parameters;
  bool booted = false;             // guarded by boot_mutex()
  std::shared_ptr<void> lumport;  // guarded by boot_mutex()
};

// Made on first use (current() runs during static initialisation too) and never destroyed,
// like the process-wide machine, whose driver is still loaded while the process exits.
std::mutex& boot_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::map<const Machine*, BootState>& boot_table() {  // guarded by boot_mutex()
  static auto* const table = new std::map<const Machine*, BootState>;
  return *table;
}
// Machines whose drivers wait for their boot; current() looks no further while it is 0.
std::atomic<int> g_boot_pending{0};
std::atomic<LumportLoader> g_lumport_loader{nullptr};

void expect_drivers(const Machine* machine, std::map<std::string, uint32_t> parameters) {
  std::lock_guard<std::mutex> lock(boot_mutex());
  boot_table()[machine].lumport_parameters = std::move(parameters);
  g_boot_pending.fetch_add(1);
}

void unload_drivers(const Machine* machine) {
  std::shared_ptr<void> lumport;
  {
    std::lock_guard<std::mutex> lock(boot_mutex());
    const auto it = boot_table().find(machine);
    if (it == boot_table().end()) return;
    if (!it->second.booted) g_boot_pending.fetch_sub(1);
    it->second.booted = true;  // nothing loads after shut-down
    lumport = std::move(it->second.lumport);
  }
  lumport.reset();
}

void forget_drivers(const Machine* machine) {
  std::lock_guard<std::mutex> lock(boot_mutex());
  boot_table().erase(machine);
}

}  // namespace

void set_lumport_loader(LumportLoader loader) { g_lumport_loader.store(loader); }
LumportLoader lumport_loader() { return g_lumport_loader.load(); }

void boot(Machine& machine) {
  if (g_boot_pending.load(std::memory_order_acquire) == 0) return;
  const LumportLoader loader = lumport_loader();
  if (loader == nullptr) return;  // nothing to load (yet)
  std::map<std::string, uint32_t> parameters;
  {
    std::lock_guard<std::mutex> lock(boot_mutex());
    const auto it = boot_table().find(&machine);
    if (it == boot_table().end() || it->second.booted) return;
    it->second.booted = true;
    g_boot_pending.fetch_sub(1);
    parameters = it->second.lumport_parameters;
  }
  std::shared_ptr<void> loaded = loader(machine, parameters);
  std::lock_guard<std::mutex> lock(boot_mutex());
  if (const auto it = boot_table().find(&machine); it != boot_table().end()) it->second.lumport = std::move(loaded);
}

std::shared_ptr<void> lumport_instance(Machine& machine) {
  std::lock_guard<std::mutex> lock(boot_mutex());
  const auto it = boot_table().find(&machine);
  return it == boot_table().end() ? nullptr : it->second.lumport;
}

namespace {

// The machine's processors, drives and GPU are threads of this process that allocate and
// free in bursts: a drive's write cache fills and is written back, a rebuild's and a copy's
// buffers come and go, a kernel run starts its grid. The C library keeps what each thread's
// arena freed and gives back only the free memory at an arena's top, so the resident size
// would creep up towards the sum of every arena's high-water mark (several GiB after an hour
// of rebuilds). While a machine exists, the free pages of all arenas go back to the system
// every few seconds, from one thread for the process.
constexpr auto kHeapTrimPeriod = std::chrono::seconds(5);

struct HeapTrimmer {
  std::thread thread;
  bool stop = false;  // guarded by TrimState::mutex
};

// Never destroyed: the server's machine lives until the process exits, and its trimmer
// with it.
struct TrimState {
  std::mutex mutex;
  std::condition_variable cv;
  size_t users = 0;                       // machines alive; guarded by mutex
  std::unique_ptr<HeapTrimmer> trimmer;  // guarded by mutex
};

TrimState& trim_state() {
  static TrimState* const state = new TrimState;
  return *state;
}

void trim_heap_until_stopped(HeapTrimmer* self) {
  TrimState& s = trim_state();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.cv.wait_for(lock, kHeapTrimPeriod, [self] { return self->stop; })) {
    lock.unlock();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    lock.lock();
  }
}

void start_heap_trimming() {
  TrimState& s = trim_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.users++ != 0) return;
#ifdef __GLIBC__
  // Fixed thresholds: by default each free of a large buffer raises them (up to 32 MiB for
  // taking buffers from the heap and 64 MiB for giving an arena's free top back), and the
  // trim below leaves the top of the threads' arenas alone, so every arena would keep up to
  // that much free memory resident.
  static std::once_flag thresholds;
  std::call_once(thresholds, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
  });
#endif
  s.trimmer = std::make_unique<HeapTrimmer>();
  HeapTrimmer* t = s.trimmer.get();
  t->thread = std::thread([t] { trim_heap_until_stopped(t); });
}

void stop_heap_trimming() {
  TrimState& s = trim_state();
  std::unique_ptr<HeapTrimmer> gone;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.users != 0) return;
    gone = std::move(s.trimmer);
    gone->stop = true;
  }
  s.cv.notify_all();
  gone->thread.join();
}

}  // namespace

Machine::Machine(std::string root, bool virtual_time)
    : root_(std::move(root)),
      clock_(virtual_time),
      memory_(std::make_unique<PhysicalMemory>()),
      win32_(std::make_unique<win32::State>(*this)) {
  start_heap_trimming();
}

Machine::~Machine() {
  stop_heap_trimming();
  shut_down();
  forget_drivers(this);
}

void Machine::shut_down() {
  // No announcement reaches a recipient once the machine goes.
  if (storage_) storage_->device_notices().stop();
  unload_drivers(this);  // the miniport goes before the RAID driver and the devices it uses
  if (gpus_) gpus_->shut_down();
  if (raid_driver_) raid_driver_->shut_down();
  device_registry_.shut_down();
  win32_->shut_down();
}

std::shared_ptr<Machine> Machine::create(const std::string& root, const Options& options, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::error_code ec;
  const fs::path sim_dir = fs::path(root) / "sim";
  fs::create_directories(sim_dir, ec);
  if (ec) {
    *error = "cannot create " + sim_dir.string() + ": " + ec.message();
    return nullptr;
  }
  const fs::path file = sim_dir / "machine.json";
  nlohmann::json json;
  if (options.description) {
    json = *options.description;
    if (!write_text(file, json.dump(2) + "\n", error)) return nullptr;
  } else {
    if (!fs::exists(file, ec) && !write_text(file, default_description().dump(2) + "\n", error)) {
      return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      *error = "cannot read " + file.string();
      return nullptr;
    }
    json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
      *error = file.string() + ": not valid JSON";
      return nullptr;
    }
  }

  Description description;
  if (!parse_description(json, &description, error)) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }

  // Absolute, so that libraries handed a host path find the file wherever they run.
  std::string canonical_root = fs::absolute(root, ec).lexically_normal().string();
  while (canonical_root.size() > 1 && canonical_root.back() == '/') canonical_root.pop_back();
  std::shared_ptr<Machine> machine(new Machine(canonical_root, options.virtual_time));
  for (const auto& desc : description.devices) {
    if (!machine->devices().add(desc, error)) {
      *error = file.string() + ": " + *error;
      return nullptr;
    }
  }
  for (auto& [name, program] : description.programs) machine->programs().add(name, std::move(program));
  machine->set_cpu_brand(description.cpu_brand);
  // The GPUs and the NVMe controllers poll each other's queues; each wakes the other when
  // it wrote what the other polls (a controller's completions ring the grid runner, whose
  // rounds make the controllers look at the doorbells the kernels wrote).
  auto bell = std::make_shared<gpu::RunnerBell>();
  machine->nvme_ = NvmeBus::create(machine->root(), std::move(description.nvme_controllers), *machine->memory_,
                                   machine->clock_, error, [bell] { bell->ring(); });
  if (!machine->nvme_) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }
  machine->storage_ = StorageStack::create(*machine, description.storage, error);
  if (!machine->storage_) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }
  machine->gpus_ = std::make_unique<gpu::Gpus>(std::move(description.gpus), bell, &machine->clock_);
  // The slot ports are the storage stack's: the parent of each NVMe controller.
  std::vector<PciSlotPort> slot_ports;
  for (size_t i = 0; i < machine->storage_->controller_count(); ++i) {
    const auto slot = machine->devices().find_device(machine->storage_->slot_instance_id(i));
    const PciLocation at = slot && slot->pci ? *slot->pci : PciLocation{};
    slot_ports.push_back({{at.segment, at.bus, at.device, at.function}, machine->nvme_->desc(i).pci.bus});
  }
  machine->pci_ = PciConfigSpaces::create((fs::path(machine->root()) / "sim" / "pci").string(), description.pci,
                                          std::move(slot_ports), error);
  if (!machine->pci_) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }
  if (description.raid_driver) {
    machine->raid_driver_ = RaidDriver::create(*machine, *description.raid_driver, error);
    if (!machine->raid_driver_) {
      *error = file.string() + ": " + *error;
      return nullptr;
    }
  }

  // After each round of the grid runner the controllers look at the doorbells the kernels
  // wrote, and the RAID driver's library at the drive-group completions they posted.
  raiddrv::KavriDriverDll* dll = machine->raid_driver_ ? &machine->raid_driver_->dll() : nullptr;
  machine->gpus_->set_round_hook([nvme = machine->nvme_.get(), dll] {
    for (size_t i = 0; i < nvme->size(); ++i) nvme->controller(i).notice_doorbells();
    if (dll != nullptr) dll->notify_if_auto();
  });

  if (description.lumport && machine->raid_driver_) expect_drivers(machine.get(), std::move(*description.lumport));

  if (description.product_installed) {
    for (const char* folder : kInstallFolders) {
      const fs::path dir = fs::path(machine->root()) / "C" / "Program Files" / "Brennavault" / folder;
      fs::create_directories(dir, ec);
      if (ec) {
        *error = "cannot create " + dir.string() + ": " + ec.message();
        return nullptr;
      }
    }
    std::vector<PciAddress> slots;
    for (size_t i = 0; i < machine->pci_->slot_count(); ++i) slots.push_back(machine->pci_->slot_address(i));
    if (!write_led_files(machine->host_path("C:\\Program Files\\Brennavault\\led_conf"),
                         machine->storage_->system_info(), slots, error)) {
      return nullptr;
    }
  }
  return machine;
}

std::string Machine::cpu_brand() const {
  std::lock_guard<std::mutex> lock(cpu_mutex_);
  return cpu_brand_;
}

void Machine::set_cpu_brand(std::string brand) {
  std::lock_guard<std::mutex> lock(cpu_mutex_);
  cpu_brand_ = std::move(brand);
}

std::string Machine::host_path(std::string_view windows_path) const {
  std::string host;
  if (map_windows_path(root_, windows_path, &host) != 0) return root_ + "/.unmappable/path";
  return host;
}

std::string default_root() {
  if (const char* r = std::getenv("KAVRI_SIM_ROOT"); r && *r) return r;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/state/kavri-sim";
  }
  return "/tmp/kavri-sim";
}

namespace {

// A Flush of every namespace of every controller still present.
void write_back_nvme_caches(Machine& machine) {
  NvmeBus& bus = machine.nvme();
  for (size_t i = 0; i < bus.size(); ++i) {
    NvmeController& controller = bus.controller(i);
    if (controller.vanished()) continue;
    for (size_t ns = 0; ns < controller.config().namespaces.size(); ++ns) {
      std::array<uint8_t, 64> sqe{};
      sqe[nvme::kSqeOpcode] = nvme::kIoFlush;
      nvme::put32(sqe.data() + nvme::kSqeNsid, static_cast<uint32_t>(ns + 1));
      NvmeCompletion done;
      controller.io(sqe, {}, &done);
    }
  }
}

}  // namespace

std::shared_ptr<Machine> current() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) return g_installed;
  }
  // Built once and never destroyed: static objects of the program (the stdout log file
  // among them) still call stand-ins while the process exits.
  static std::shared_ptr<Machine>* const process_machine = [] {
    std::string error;
    auto machine = Machine::create(default_root(), Machine::Options{}, &error);
    if (!machine) {
      std::fprintf(stderr, "simulated machine: %s\n", error.c_str());
      std::abort();
    }
    return new std::shared_ptr<Machine>(std::move(machine));
  }();
  // The next run on this root is a reboot of this machine, and a reboot is orderly: what
  // the NVMe controllers' write caches hold reaches the images when the process ends.
  static const bool write_back_at_exit = [] {
    std::atexit([] { write_back_nvme_caches(**process_machine); });
    return true;
  }();
  (void)write_back_at_exit;
  // The door for tests and users in other processes: the control socket, served while the
  // process lives. At exit it takes no more requests and lets those in hand finish (for a
  // few seconds at most) before the write-back above.
  static ControlServer* const control = [] {
    std::string error;
    const std::string path = (*process_machine)->root() + "/" + kControlSocketName;
    std::unique_ptr<ControlServer> server = ControlServer::start(**process_machine, path, &error);
    if (!server) {
      std::fprintf(stderr, "simulated machine: no control socket: %s\n", error.c_str());
      return static_cast<ControlServer*>(nullptr);
    }
    std::atexit([] { control->stop_for_exit(std::chrono::seconds(5)); });
    return server.release();
  }();
  (void)control;
  boot(**process_machine);
  return *process_machine;
}

std::shared_ptr<Machine> install(std::shared_ptr<Machine> machine) {
  std::shared_ptr<Machine> installed = machine;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(g_installed, machine);
  }
  if (installed) boot(*installed);
  return machine;
}

std::string host_path(std::string_view windows_path) { return current()->host_path(windows_path); }

}  // namespace sim
