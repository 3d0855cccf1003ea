/*
 * Builds the machine's NVMe controllers from their descriptions and keeps each one's driver
 * binding in a JSON file under the root. create() loads the saved bindings first, then for each
 * description makes the image folders, starts a controller on the machine's clock and attaches an
 * Opal drive if one is described. Later binding changes go through set_bound_to_raid(), which
 * rewrites the file while holding the lock. nvme_command_error() stands apart from the bus and
 * turns a command's outcome into a Windows error.
 */
#include "sim/machine/nvme_bus.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/nvme/nvme_defs.h"
#include "sim/opal/opal_nvme.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// Bus 5 with the other parts 0 gives "00000:05:00.0". The state file is keyed by this text, so
// another format would no longer match bindings already saved.
std::string location_text(const PciLocation& p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%05x:%02x:%02x.%x", p.segment, p.bus, p.device, p.function);
  return buf;
}

// The saved bindings, by location; an absent file is no saved binding.
bool load_bindings(const std::string& file, nlohmann::json* out, std::string* error) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    *out = nlohmann::json::object();
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // A file that exists but cannot be opened leaves `in` failed. With exceptions off, malformed or
  // empty text comes back as a discarded value.
  if (!in || json.is_discarded() || !json.is_object()) return *error = file + ": not a JSON object", false;
  for (const auto& [location, binding] : json.items()) {
    // A value that is not a string differs from both names, so a number or null is refused as
    // well.
    if (binding != "raid" && binding != "inbox") {
      return *error = file + ": the binding of " + location + " must be \"raid\" or \"inbox\"", false;
    }
  }
  *out = std::move(json);
  return true;
}

}  // namespace

std::unique_ptr<NvmeBus> NvmeBus::create(const std::string& root, std::vector<NvmeControllerDesc> descs,
                                         PhysicalMemory& memory, Clock& clock, std::string* error,
                                         std::function<void()> after_pass) {
  std::unique_ptr<NvmeBus> bus(new NvmeBus((fs::path(root) / "sim" / "nvme_bindings.json").string()));
  nlohmann::json saved;
  if (!load_bindings(bus->state_file_, &saved, error)) return nullptr;
  for (NvmeControllerDesc& desc : descs) {
    for (NvmeNamespaceConfig& ns : desc.config.namespaces) {
      // A namespace without an image lives in memory and needs no folder.
      if (ns.image_path.empty()) continue;
      const fs::path image = fs::path(root) / ns.image_path;
      std::error_code ec;
      fs::create_directories(image.parent_path(), ec);
      if (ec) return *error = "cannot create " + image.parent_path().string() + ": " + ec.message(), nullptr;
      ns.image_path = image.string();
    }
    // The copy takes the clock hooks, and `desc` stays plain data. It is made after the image
    // paths are rewritten, so both hold the full path.
    NvmeControllerConfig config = desc.config;
    // The hooks keep a reference to the clock, so it must outlive the controllers.
    config.now = [&clock] { return clock.uptime(); };
    config.sleep = [&clock](std::chrono::nanoseconds d) {
      // In virtual time a delay moves the clock forward and costs no real waiting.
      if (clock.virtual_time()) {
        clock.advance(d);
      } else {
        std::this_thread::sleep_for(d);
      }
    };
    config.start_thread = true;
    config.after_pass = after_pass;
    auto controller = NvmeController::create(std::move(config), memory, error);
    if (!controller) return nullptr;
    Entry entry;
    entry.nqn = controller_nqn(desc.config);
    entry.location = location_text(desc.pci);
    const auto it = saved.find(entry.location);
    // A saved binding wins over the description. bound_ grows in step with controllers_, so one
    // index serves both.
    bus->bound_.push_back(it != saved.end() ? *it == "raid" : desc.bound_to_raid);
    if (desc.opal) {
      OpalDriveConfig opal;
      const OpalDesc& o = *desc.opal;
      opal.read_locked = o.locked;
      opal.write_locked = o.locked;
      opal.try_limit = o.try_limit;
      opal.admin1_credential = OpalDrive::credential_from_password(
          o.password, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(o.salt.data()), o.salt.size()));
      entry.opal = attach_opal_drive(*controller, opal);
    }
    // Moved last, because the NQN, the location and the Opal settings above are read from it.
    entry.desc = std::move(desc);
    entry.controller = std::move(controller);
    bus->controllers_.push_back(std::move(entry));
  }
  return bus;
}

NvmeBus::~NvmeBus() = default;

std::optional<size_t> NvmeBus::find(std::string_view nqn) const {
  for (size_t i = 0; i < controllers_.size(); ++i) {
    if (controllers_[i].nqn == nqn) return i;
  }
  return std::nullopt;
}

bool NvmeBus::bound_to_raid(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_[index];
}

bool NvmeBus::set_bound_to_raid(size_t index, bool bound, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_[index] = bound;
  return save_locked(error);
}

// The caller holds mutex_: bound_ is read here, and two saves at once would write the same
// temporary file.
bool NvmeBus::save_locked(std::string* error) const {
  nlohmann::json saved;
  std::string ignored;
  // Keep what other descriptions of this root saved for controllers this one lacks.
  if (!load_bindings(state_file_, &saved, &ignored)) saved = nlohmann::json::object();
  for (size_t i = 0; i < controllers_.size(); ++i) saved[controllers_[i].location] = bound_[i] ? "raid" : "inbox";
  const std::string temp = state_file_ + ".tmp";
  {
    // The new text goes to a file beside the old one and is renamed over it, so a failed write
    // leaves the old bindings intact. The block closes the stream before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << saved.dump(2) << "\n";
    // Without the flush, an error on buffered data would show up only after the check below.
    out.flush();
    if (!out) return *error = "cannot write " + temp, false;
  }
  std::error_code ec;
  fs::rename(temp, state_file_, ec);
  if (ec) return *error = "cannot replace " + state_file_ + ": " + ec.message(), false;
  return true;
}

DWORD nvme_command_error(int rc, const NvmeCompletion& done) {
  if (rc == -ENODEV) return ERROR_DEVICE_NOT_CONNECTED;
  if (rc != 0) return ERROR_IO_DEVICE;
  if (nvme::status_ok(done.status)) return 0;
  // The code counts only together with its type: the same number under another status type falls
  // through to ERROR_IO_DEVICE.
  if (nvme::status_sct(done.status) == nvme::kSctGeneric && nvme::status_sc(done.status) == nvme::kScInvalidOpcode) {
    return ERROR_NOT_SUPPORTED;
  }
  return ERROR_IO_DEVICE;
}

}  // namespace sim
