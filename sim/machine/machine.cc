#include "sim/machine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sim/cuda/gpus.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/paths.h"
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

Machine::Machine(std::string root, bool virtual_time)
    : root_(std::move(root)),
      clock_(virtual_time),
      memory_(std::make_unique<PhysicalMemory>()),
      win32_(std::make_unique<win32::State>(*this)) {}

Machine::~Machine() { shut_down(); }

void Machine::shut_down() {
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
  machine->nvme_ = NvmeBus::create(machine->root(), std::move(description.nvme_controllers), *machine->memory_,
                                   machine->clock_, error);
  if (!machine->nvme_) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }
  machine->storage_ = StorageStack::create(*machine, description.storage, error);
  if (!machine->storage_) {
    *error = file.string() + ": " + *error;
    return nullptr;
  }
  machine->gpus_ = std::make_unique<gpu::Gpus>(std::move(description.gpus));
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

  if (description.product_installed) {
    for (const char* folder : kInstallFolders) {
      const fs::path dir = fs::path(machine->root()) / "C" / "Program Files" / "Brennavault" / folder;
      fs::create_directories(dir, ec);
      if (ec) {
        *error = "cannot create " + dir.string() + ": " + ec.message();
        return nullptr;
      }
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
  return *process_machine;
}

std::shared_ptr<Machine> install(std::shared_ptr<Machine> machine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(g_installed, machine);
  return machine;
}

std::string host_path(std::string_view windows_path) { return current()->host_path(windows_path); }

}  // namespace sim
