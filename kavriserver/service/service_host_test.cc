// The service host in-process on a simulated machine: the service lifecycle through the
// simulated service control manager, console mode with Ctrl-C and the device-event
// window, installation, the event log, and the program entry's argument handling.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/device_events.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/program_entry.h"
#include "kavriserver/service/service_host.h"
#include "kavriserver/storage/kavri_version.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/host_events.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: nothing here should come near it

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ready();
}

std::vector<DWORD> states() {
  std::vector<DWORD> out;
  for (const auto& s : sim::win32::reported_statuses()) out.push_back(s.status.dwCurrentState);
  return out;
}

SERVICE_STATUS last_status() { return sim::win32::reported_statuses().back().status; }

bool reported(DWORD state) {
  for (DWORD s : states()) {
    if (s == state) return true;
  }
  return false;
}

void reset_host_globals() {
  api_port.store(0);  // any free port: these tests do not need to find it
  console_mode.store(false);
  service_state.store(SERVICE_STOPPED);
  service_status_handle.store(nullptr);
  disk_notification.store(nullptr);
  driver_notification.store(nullptr);
  console_window.store(nullptr);
  console_thread.store(INVALID_HANDLE_VALUE);
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    service_status = SERVICE_STATUS{};
    checkpoint_counter = 1;
  }
  reset_service_host_calls();
}

// One machine, the process-wide state the program entry would create, a log capture, and
// recorders in place of the storage stack.
class Host {
 public:
  explicit Host(const nlohmann::json& description = sim::default_description()) : machine(description) {
    reset_host_globals();
    service_host_calls().unbind_unused_nvme = [this](const std::vector<std::string>& guids) {
      std::lock_guard<std::mutex> lock(mutex);
      unbind_calls.push_back(guids);
      return 0;
    };
    service_host_calls().probe_disk_path = [this](const std::string& path, std::string* id, int* type) {
      std::lock_guard<std::mutex> lock(mutex);
      probed.push_back(path);
      return -22;
    };
  }
  ~Host() {
    reset_service_host_calls();
    sim::win32::set_status_observer(nullptr);
  }

  std::vector<std::string> probed_paths() {
    std::lock_guard<std::mutex> lock(mutex);
    return probed;
  }

  sim::ScopedMachine machine;
  test_util::LogCapture log;
  ProcessGlobals globals;
  std::mutex mutex;
  std::vector<std::vector<std::string>> unbind_calls;  // guarded by mutex
  std::vector<std::string> probed;                      // guarded by mutex
};

// The process as the service control manager starts it: the service is installed and
// started, and the dispatcher runs on a thread of its own.
class ServiceRun {
 public:
  ServiceRun() {
    InstallService();
    std::string error;
    EXPECT_TRUE(sim::win32::start_service(u"KavriServer", &error)) << error;
    thread_ = std::thread([] { dispatch_service(); });
  }
  ~ServiceRun() {
    if (!thread_.joinable()) return;
    // A test that failed half-way: stop the service so that nothing keeps running.
    sim::win32::send_service_control(SERVICE_CONTROL_STOP, 0, {}, 5s);
    join();
  }
  void join() {
    thread_.join();
    EXPECT_TRUE(sim::win32::wait_service_main_returned(kLimit));
  }

 private:
  std::thread thread_;
};

// "debug": the server run on a thread of its own, stopped by a console event.
class ConsoleRun {
 public:
  ConsoleRun() {
    EXPECT_TRUE(SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE));
    console_mode.store(true);
    service_state.store(SERVICE_START_PENDING);
    thread_ = std::thread([this] { result_.set_value(RunServer(0, nullptr)); });
    done_ = result_.get_future();
  }
  ~ConsoleRun() {
    if (thread_.joinable()) join();
  }
  int join() {
    if (done_.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the server run did not end; sending Ctrl-C";
      sim::win32::raise_console_event(CTRL_C_EVENT);
    }
    thread_.join();
    return done_.get();
  }

 private:
  std::promise<int> result_;
  std::future<int> done_;
  std::thread thread_;
};

std::string driver_device_path() {
  for (const auto& n : sim::win32::device_notifications()) {
    if (n.device_type == DBT_DEVTYP_HANDLE) return sim::narrow(n.device_path);
  }
  return {};
}

std::vector<uint8_t> driver_event_data(int32_t code, const std::string& nqn) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i)));
  for (char c : nqn) data.push_back(static_cast<uint8_t>(c));
  data.push_back(0);
  return data;
}

// A custom event of the RAID driver as the system hands it to a handler: the whole
// DEV_BROADCAST_HANDLE record, by its byte offsets.
std::vector<uint8_t> driver_event_record(int32_t code, const std::string& nqn) {
  std::vector<uint8_t> record(56 + nqn.size() + 1, 0);
  const uint32_t size = static_cast<uint32_t>(record.size());
  const uint32_t type = DBT_DEVTYP_HANDLE;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &type, 4);
  std::memcpy(record.data() + 32, &KAVRI_EVENT_GUID, 16);
  std::memcpy(record.data() + 52, &code, 4);
  std::memcpy(record.data() + 56, nqn.data(), nqn.size());
  return record;
}

// Calls `step` over and over on a thread of its own until destroyed: a stream of late
// controls and events racing the run's teardown.
class Hammer {
 public:
  explicit Hammer(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!done_.load()) {
            step();
            ++rounds_;
          }
        }) {}
  ~Hammer() {
    done_.store(true);
    thread_.join();
  }
  int rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// ---- Service mode -----------------------------------------------------------------------

TEST(ServiceModeTest, StartsServesAndStopsInOrder) {
  Host host;
  ServiceRun run;
  ASSERT_TRUE(eventually([] { return reported(SERVICE_RUNNING); }));

  // Running: both notifications go to the service, the API listens.
  const auto notifications = sim::win32::device_notifications();
  ASSERT_EQ(notifications.size(), 2u);
  for (const auto& n : notifications) EXPECT_TRUE(n.to_service);
  EXPECT_TRUE(host.log.has(spdlog::level::info, "Server listening on 127.0.0.1:0"));
  EXPECT_TRUE(host.log.has(spdlog::level::debug, "CCManager initialized"));
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_INTERROGATE), NO_ERROR);

  // At the moment STOPPED is reported the teardown must be complete.
  std::atomic<bool> torn_down_at_stop{false};
  sim::win32::set_status_observer([&](const SERVICE_STATUS& s) {
    if (s.dwCurrentState != SERVICE_STOPPED) return;
    // The reporting thread may hold the status lock here: only try the host lock (nothing
    // holds it once the teardown is done).
    std::unique_lock<std::mutex> lock(host_mutex, std::try_to_lock);
    torn_down_at_stop = lock.owns_lock() && running_service == nullptr && running_server == nullptr &&
                        sim::win32::device_notifications().empty();
  });
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), NO_ERROR);
  run.join();
  EXPECT_TRUE(torn_down_at_stop);

  const auto statuses = sim::win32::reported_statuses();
  ASSERT_EQ(statuses.size(), 5u);
  const SERVICE_STATUS& start = statuses[0].status;
  EXPECT_EQ(start.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(start.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(start.dwControlsAccepted, 0x141u);
  EXPECT_EQ(start.dwCheckPoint, 1u);
  EXPECT_EQ(start.dwWaitHint, 120000u);
  for (int i : {1, 2}) {  // RUNNING, and RUNNING again for the interrogation
    EXPECT_EQ(statuses[i].status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(statuses[i].status.dwControlsAccepted, 0x141u);
    EXPECT_EQ(statuses[i].status.dwCheckPoint, 0u);
    EXPECT_EQ(statuses[i].status.dwWaitHint, 0u);
  }
  EXPECT_EQ(statuses[3].status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(statuses[3].status.dwCheckPoint, 2u);
  EXPECT_EQ(statuses[3].status.dwWaitHint, 120000u);
  EXPECT_EQ(statuses[4].status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(statuses[4].status.dwWin32ExitCode, 0u);
  EXPECT_EQ(statuses[4].status.dwControlsAccepted, 0u);

  EXPECT_TRUE(host.log.has(spdlog::level::info, "Shutting down..."));
  EXPECT_TRUE(host.log.has(spdlog::level::debug, "Service control: 1"));
  EXPECT_TRUE(sim::win32::device_notifications().empty());
  const auto services = sim::win32::installed_services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].preshutdown_timeout_ms, 120000u);
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(host.unbind_calls.size(), 1u);  // with the (empty) list of configured drives
  EXPECT_TRUE(host.unbind_calls[0].empty());
}

TEST(ServiceModeTest, PreshutdownReportsPendingTwentyOneTimesOnTheMachineClockThenStops) {
  Host host;
  ServiceRun run;
  ASSERT_TRUE(eventually([] { return reported(SERVICE_RUNNING); }));
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_PRESHUTDOWN), NO_ERROR);
  run.join();
  EXPECT_GE(GetTickCount64() - before, 20000u);  // the machine's clock: no wall-clock wait

  const auto statuses = sim::win32::reported_statuses();
  ASSERT_EQ(statuses.size(), 2u + 21u + 2u);  // START_PENDING, RUNNING, 21 pending, STOP_PENDING, STOPPED
  for (int i = 0; i < 21; ++i) {
    const SERVICE_STATUS& s = statuses[2 + i].status;
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(s.dwCheckPoint, 2u + i);
    EXPECT_EQ(s.dwWaitHint, 60000u);
    EXPECT_EQ(s.dwControlsAccepted, 0x141u);
  }
  EXPECT_EQ(statuses[23].status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(statuses[23].status.dwCheckPoint, 23u);
  EXPECT_EQ(statuses[24].status.dwCurrentState, SERVICE_STOPPED);
}

TEST(ServiceModeTest, AStopDuringStartUpNeverShowsRunning) {
  // Held before init, the stop goes through at once; held inside init (the service lock
  // taken), the stop waits for init and is honoured right after it.
  for (const bool inside_init : {false, true}) {
    SCOPED_TRACE(inside_init ? "inside init" : "before init");
    Host host;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    service_host_calls().init_service = [&](KavriService& service) {
      std::unique_lock<std::mutex> lock(service.service_lock, std::defer_lock);
      if (inside_init) lock.lock();
      entered.set_value();
      released.wait();
      return service.init(inside_init);
    };
    ServiceRun run;
    ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
    auto stop = std::async(std::launch::async, [] { return sim::win32::send_service_control(SERVICE_CONTROL_STOP); });
    if (inside_init) {
      // The control has reached the handler, which now waits for the service lock.
      ASSERT_TRUE(eventually([&] { return host.log.has(spdlog::level::debug, "Service control: 1"); }));
      EXPECT_EQ(stop.wait_for(10ms), std::future_status::timeout);
    } else {
      EXPECT_EQ(stop.wait_for(kLimit), std::future_status::ready);
    }
    release.set_value();
    EXPECT_EQ(stop.get(), static_cast<DWORD>(NO_ERROR));
    run.join();
    EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(last_status().dwWin32ExitCode, 0u);
  }
}

TEST(ServiceModeTest, FailuresStopTheServiceWithTheirExitCode) {
  struct Case {
    const char* name;
    std::function<nlohmann::json()> description;
    std::function<void(sim::ScopedMachine&)> prepare;
    DWORD exit_code;
    const char* log_line;
  };
  const Case cases[] = {
      {"no RAID driver",
       [] {
         nlohmann::json d = sim::default_description();
         d.erase("raid_driver");
         return d;
       },
       [](sim::ScopedMachine&) {}, 55, "Failed to open kavri kernel interface"},
      {"configuration does not parse", [] { return sim::default_description(); },
       [](sim::ScopedMachine& m) { std::ofstream(m.host(kavri_conf_path())) << "this is not a configuration"; }, 6,
       "Failed to initialize kavri config"},
      {"notifications cannot be registered", [] { return sim::default_description(); },
       [](sim::ScopedMachine& m) { m->faults().fail_nth("RegisterDeviceNotificationW", 2, ERROR_NOT_ENOUGH_MEMORY); },
       6, "Failed to register device interface notify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.description());
    c.prepare(host.machine);
    std::atomic<bool> torn_down_at_stop{false};
    sim::win32::set_status_observer([&](const SERVICE_STATUS& s) {
      if (s.dwCurrentState != SERVICE_STOPPED) return;
      std::unique_lock<std::mutex> lock(host_mutex, std::try_to_lock);
      torn_down_at_stop = lock.owns_lock() && running_service == nullptr && sim::win32::device_notifications().empty();
    });
    {
      ServiceRun run;
      run.join();
    }
    EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(last_status().dwWin32ExitCode, c.exit_code);
    EXPECT_TRUE(host.log.has(spdlog::level::err, c.log_line));
    EXPECT_TRUE(torn_down_at_stop);
  }
}

TEST(ServiceModeTest, APortThatIsTakenEndsTheRunInOrder) {
  Host host;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  api_port.store(port);
  std::atomic<bool> torn_down_at_stop{false};
  sim::win32::set_status_observer([&](const SERVICE_STATUS& s) {
    if (s.dwCurrentState != SERVICE_STOPPED) return;
    // The reporting thread may hold the status lock here: only try the host lock (nothing
    // holds it once the teardown is done).
    std::unique_lock<std::mutex> lock(host_mutex, std::try_to_lock);
    torn_down_at_stop = lock.owns_lock() && running_service == nullptr && sim::win32::device_notifications().empty();
  });
  {
    ServiceRun run;
    run.join();
  }
  ::close(fd);
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(last_status().dwWin32ExitCode, kExitNoApiServer);
  EXPECT_TRUE(torn_down_at_stop);
  EXPECT_TRUE(host.log.has(spdlog::level::err, "Failed to start the API server on 127.0.0.1:" + std::to_string(port) +
                                                  ": the port is taken or not valid"));
}

TEST(ServiceModeTest, DeviceAndPowerEventsReachTheServiceThroughItsHandler) {
  Host host;
  ServiceRun run;
  ASSERT_TRUE(eventually([] { return reported(SERVICE_RUNNING); }));
  const std::string device = driver_device_path();
  ASSERT_FALSE(device.empty());

  EXPECT_EQ(sim::win32::raise_custom_event(sim::widen(device), KAVRI_EVENT_GUID, driver_event_data(0, "nqn.x")), 1);
  EXPECT_TRUE(host.log.has(spdlog::level::info, "KAVRI event 0 nqn nqn.x"));
  // Handled once the handler has the service's lock: an unknown drive's controller goes
  // back to the inbox driver.
  EXPECT_TRUE(host.log.has(spdlog::level::debug, "Got PD added event of unknown NVMe: nqn.x"));
  const std::u16string disk = u"\\\\?\\scsi#disk&ven_nvme&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, disk), 1);
  EXPECT_EQ(host.probed_paths(), std::vector<std::string>{sim::narrow(disk)});
  EXPECT_EQ(sim::win32::broadcast_power_event(PBT_APMSUSPEND), 1);
  EXPECT_TRUE(host.log.has(spdlog::level::debug, "HandlePowerEvent PBT_APMSUSPEND"));

  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), NO_ERROR);
  run.join();
  // Unregistered on the way out: a late event reaches nobody.
  EXPECT_EQ(sim::win32::raise_custom_event(sim::widen(device), KAVRI_EVENT_GUID, driver_event_data(1, "nqn.x")), 0);
}

TEST(ServiceModeTest, ControlsAndEventsRacingTheTeardownFindNothingToCallInto) {
  Host host;
  ServiceRun run;
  ASSERT_TRUE(eventually([] { return reported(SERVICE_RUNNING); }));
  std::vector<uint8_t> record = driver_event_record(1, "nqn.late");
  {
    // Controls and events already on their way when the stop begins: called straight
    // into the handlers, as a dispatcher thread would, while the run tears down.
    Hammer hammer([&] {
      ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr);
      ServiceCtrlHandler(SERVICE_CONTROL_DEVICEEVENT, DBT_CUSTOMEVENT, record.data(), nullptr);
      ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    });
    run.join();
    EXPECT_TRUE(eventually([&] { return hammer.rounds() > 0; }));
  }
  // One delivered after the final report.
  const size_t reports = sim::win32::reported_statuses().size();
  ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  ServiceCtrlHandler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr);
  HandleDeviceEvent(DBT_CUSTOMEVENT, record.data());

  // Nothing follows STOPPED, and RUNNING never follows STOP_PENDING.
  const std::vector<DWORD> seen = states();
  EXPECT_EQ(seen.size(), reports);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), SERVICE_STOPPED);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), SERVICE_STOPPED), 1);
  const auto first_stop = std::find(seen.begin(), seen.end(), SERVICE_STOP_PENDING);
  EXPECT_EQ(std::find(first_stop, seen.end(), SERVICE_RUNNING), seen.end());
  EXPECT_EQ(last_status().dwWin32ExitCode, 0u);
}

// ---- Console mode -----------------------------------------------------------------------

TEST(ConsoleModeTest, CtrlCStopsTheServerAndTheDeviceEventWindow) {
  Host host;
  ConsoleRun run;
  ASSERT_TRUE(eventually([&] { return host.log.has(spdlog::level::info, "Server listening on 127.0.0.1:0"); }));
  ASSERT_TRUE(eventually([] { return sim::win32::device_notifications().size() == 2; }));
  for (const auto& n : sim::win32::device_notifications()) EXPECT_FALSE(n.to_service);
  EXPECT_EQ(sim::win32::live_windows(u"ConsoleRegisterDeviceEvents"), 1);

  const std::u16string disk = u"\\\\?\\scsi#disk&ven_kavri&prod_virtual_drive#2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, disk), 1);
  EXPECT_EQ(host.probed_paths(), std::vector<std::string>{sim::narrow(disk)});
  EXPECT_TRUE(host.log.has(spdlog::level::debug, "KavriService::handle_disk_added: " + sim::narrow(disk)));
  // A change of the device tree as a whole is none of the service's business.
  const size_t lines = host.log.lines().size();
  EXPECT_EQ(sim::win32::broadcast_window_message(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 1);
  EXPECT_EQ(host.log.lines().size(), lines);

  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
  EXPECT_EQ(run.join(), 0);
  EXPECT_EQ(sim::win32::live_windows(u"ConsoleRegisterDeviceEvents"), 0);
  EXPECT_TRUE(sim::win32::device_notifications().empty());
  EXPECT_TRUE(host.log.has(spdlog::level::info, "Shutting down..."));
  EXPECT_TRUE(sim::win32::reported_statuses().empty());  // console mode reports nothing
  // A late Ctrl-C finds neither service nor server.
  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
}

TEST(ConsoleModeTest, CtrlCAndEventsRacingTheTeardownFindNothingToCallInto) {
  Host host;
  ConsoleRun run;
  ASSERT_TRUE(eventually([&] { return host.log.has(spdlog::level::info, "Server listening on 127.0.0.1:0"); }));
  std::vector<uint8_t> record = driver_event_record(0, "nqn.late");
  {
    // The first Ctrl-C stops the server; the later ones and the events in flight race the
    // teardown.
    Hammer hammer([&] {
      sim::win32::raise_console_event(CTRL_C_EVENT);
      HandleDeviceEvent(DBT_CUSTOMEVENT, record.data());
    });
    EXPECT_EQ(run.join(), 0);
  }
  EXPECT_TRUE(host.log.has(spdlog::level::info, "Shutting down..."));
  EXPECT_EQ(sim::win32::live_windows(u"ConsoleRegisterDeviceEvents"), 0);
}

TEST(ConsoleModeTest, TheStorageStackGivesBackUnusedControllersAndClassifiesArrivingDisks) {
  // Controller 0 is on the RAID driver and no configured drive uses it.
  nlohmann::json d = sim::default_description();
  d["nvme_controllers"][0]["binding"] = "raid";
  Host host(d);
  reset_service_host_calls();  // the storage stack's own calls instead of the recorders
  ASSERT_TRUE(host.machine->nvme().bound_to_raid(0));

  ConsoleRun run;
  ASSERT_TRUE(eventually([&] { return host.log.has(spdlog::level::info, "Server listening on 127.0.0.1:0"); }));
  EXPECT_FALSE(host.machine->nvme().bound_to_raid(0));

  std::set<std::string> disks;
  list_disks(&disks, false, true);
  ASSERT_FALSE(disks.empty()) << "the default machine has NVMe disks on the inbox driver";
  const std::string disk = *disks.begin();
  std::string nqn;
  uint32_t type = 0;
  ASSERT_EQ(probe_disk_path(disk, &nqn, &type), 0);
  host.log.clear();
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, sim::widen(disk)), 1);
  // The NVMe subsystem (by its NQN) first, then the disk.
  const auto lines = host.log.lines();
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const test_util::LogLine& l) { return l.text == text; });
  };
  const auto subsystem = at("KavriService::handle_nvme_subsys_added: " + nqn);
  const auto added = at("KavriService::handle_disk_added: " + disk);
  EXPECT_NE(subsystem, lines.end());
  EXPECT_NE(added, lines.end());
  EXPECT_LT(subsystem, added);
  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
  EXPECT_EQ(run.join(), 0);
}

TEST(ConsoleModeTest, TheDriversProcessorCountIsCappedAt128) {
  struct Case {
    uint32_t processors;
    bool fail_request;
    const char* logged;
    int given;
  };
  const Case cases[] = {
      {64, false, "System have 64 cpus", 64},
      {128, false, "System have 128 cpus", 128},
      {256, false, "System have 256 cpus", 128},
      {16, true, "System have -5 cpus", 128},  // a failed request also gives 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    nlohmann::json d = sim::default_description();
    d["raid_driver"]["processors"] = c.processors;
    Host host(d);
    // The version request is the first control request, the processor count the second.
    if (c.fail_request) host.machine->faults().fail_nth("DeviceIoControl", 2, ERROR_GEN_FAILURE);
    std::atomic<int> given{-1};
    service_host_calls().init_service = [&](KavriService& service) {
      given = service.cpu_count;
      return service.init(false);
    };
    ConsoleRun run;
    ASSERT_TRUE(eventually([&] { return host.log.has(spdlog::level::info, "Server listening on 127.0.0.1:0"); }));
    EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
    EXPECT_EQ(run.join(), 0);
    EXPECT_TRUE(host.log.has(spdlog::level::info, c.logged));
    EXPECT_TRUE(host.log.has(spdlog::level::info, "kavri kernel driver version: 3.2.0.0-sim"));
    EXPECT_EQ(given, c.given);
  }
}

// No count is no answer either: with 0 the kernels would serve no group queue (a machine
// cannot be described without processors, so the answer is taken here).
TEST(ConsoleModeTest, NoProcessorCountServesEveryQueue) {
  const std::pair<int, int> cases[] = {{0, 128}, {-5, 128}, {1, 1}, {128, 128}, {129, 128}};
  for (const auto& [answered, given] : cases) EXPECT_EQ(kernel_cpu_count(answered), given) << answered;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A Ctrl-C while the run is still starting is kept: start-up finishes and the run ends in
// order without a second Ctrl-C.
TEST(ConsoleModeTest, ACtrlCBeforeTheServerExistsEndsTheRunOnceStarted) {
  Host host;
  const int port = free_port();
  api_port.store(port);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service_host_calls().init_service = [&](KavriService& service) {
    entered.set_value();
    released.wait();
    return service.init(false);
  };
  ConsoleRun run;
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));  // no server yet
  release.set_value();
  EXPECT_EQ(run.join(), 0);
}

TEST(ConsoleModeTest, WithoutTheRaidDriverTheRunReturnsMinus19) {
  nlohmann::json d = sim::default_description();
  d.erase("raid_driver");
  Host host(d);
  ConsoleRun run;
  EXPECT_EQ(run.join(), -19);
  EXPECT_TRUE(sim::win32::reported_statuses().empty());
}

// ---- The service object ---------------------------------------------------------------------

TEST(KavriServiceTest, AFailedInitUndoesItsStepsUnderTheServiceLock) {
  test_util::LogCapture log;
  KavriService service(nullptr, nullptr, 4, ServiceDeps{});
  int undone = 0;
  bool lock_held = false;
  service.undo_list.add([&] {
    ++undone;
    // Another thread must not get the lock while the undo runs.
    std::thread([&] {
      const bool got = service.service_lock.try_lock();
      if (got) service.service_lock.unlock();
      lock_held = !got;
    }).join();
  });
  EXPECT_EQ(service.init(false), -22);
  EXPECT_EQ(undone, 1);
  EXPECT_TRUE(lock_held);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to initialize event DB"));
  EXPECT_TRUE(service.prepare_shutdown());  // not initialised: it may stop

  // Already initialised: refused, and nothing is undone.
  service.undo_list.add([&] { ++undone; });
  {
    std::lock_guard<std::mutex> lock(service.service_lock);
    service.initialised = true;
  }
  EXPECT_EQ(service.init(false), -103);
  EXPECT_EQ(undone, 1);
  service.stop();  // runs the undo list
  EXPECT_EQ(undone, 2);
}

// ---- Installation, event log, program entry ------------------------------------------------

TEST(InstallTest, InstallAndUninstallThroughTheServiceManager) {
  Host host;
  InstallService();
  EXPECT_TRUE(host.log.has(spdlog::level::info, "Service installed successfully"));
  const auto services = sim::win32::installed_services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, u"KavriServer");
  EXPECT_EQ(services[0].display_name, u"KavriServer");
  EXPECT_EQ(services[0].service_type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(services[0].start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(services[0].error_control, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(services[0].binary_path.rfind(u"\"C:\\Program Files\\Brennavault\\", 0), 0u);
  EXPECT_EQ(services[0].binary_path.back(), u'"');

  InstallService();
  EXPECT_TRUE(host.log.has(spdlog::level::err, "CreateService failed: 1073"));

  ::testing::internal::CaptureStdout();
  uninstall_service();
  uninstall_service();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service deleted successfully\nOpenService failed (1060)\n");
  EXPECT_TRUE(sim::win32::installed_services().empty());
}

TEST(InstallTest, AFailedDispatchIsLoggedAndWrittenToTheEventLog) {
  Host host;
  dispatch_service();  // not started by the service manager: as from a console
  EXPECT_TRUE(host.log.has(spdlog::level::err, "StartServiceCtrlDispatcher failed: 1063"));
  const auto log = sim::win32::event_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, u"KavriServer");
  EXPECT_EQ(log[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[0].event_id, 0xC0020001u);
  EXPECT_EQ(log[0].strings, (std::vector<std::u16string>{u"KavriServer", u"StartServiceCtrlDispatcher failed with 1063"}));

  host.machine->faults().fail_always("RegisterEventSourceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReportServiceEvent("Anything"), 0);
}

TEST(ProgramArgsTest, Table) {
  using A = ProgramArgs::Action;
  struct Case {
    std::vector<std::u16string> args;
    A action;
    int port;
  };
  const Case cases[] = {
      {{}, A::kDispatch, 50056},
      {{u"install"}, A::kInstall, 50056},
      {{u"INSTALL"}, A::kInstall, 50056},
      {{u"UnInstall"}, A::kUninstall, 50056},
      {{u"-v"}, A::kVersion, 50056},
      {{u"-V"}, A::kVersion, 50056},
      {{u"debug"}, A::kDebug, 50056},
      {{u"Debug", u"-p", u"6000"}, A::kDebug, 50056},
      {{u"-p", u"6000"}, A::kDispatch, 6000},
      {{u"-P", u"65535"}, A::kDispatch, 65535},
      {{u"-p", u"1"}, A::kDispatch, 1},
      {{u"-p"}, A::kDispatch, 50056},
      {{u"-p", u"abc"}, A::kBadPort, 50056},
      {{u"-p", u"0"}, A::kBadPort, 50056},
      {{u"-p", u"65536"}, A::kBadPort, 50056},
      {{u"-p", u"6000x"}, A::kBadPort, 50056},
      {{u"-p", u"-1"}, A::kBadPort, 50056},
      {{u"-p", u" 6000"}, A::kBadPort, 50056},
      {{u"-p", u""}, A::kBadPort, 50056},
      {{u"-p", u"000006000"}, A::kBadPort, 50056},
      {{u"serve"}, A::kDispatch, 50056},
      {{u"installer"}, A::kDispatch, 50056},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> storage = {u"kavri_server"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<const WCHAR*> argv;
    for (const auto& s : storage) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    const ProgramArgs parsed = parse_arguments(static_cast<int>(storage.size()), argv.data());
    std::string name;
    for (const auto& a : c.args) name += sim::narrow(a) + " ";
    EXPECT_EQ(parsed.action, c.action) << name;
    if (c.action == A::kDispatch) {
      EXPECT_EQ(parsed.port, c.port) << name;
    }
    if (c.action == A::kBadPort) {
      EXPECT_EQ(parsed.port_text, sim::narrow(c.args[1])) << name;
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The whole program entry in-process. It shuts the logging library down when it returns,
// so the test's default logger is put back after each run.
class ProgramMainTest : public ::testing::Test {
 protected:
  ProgramMainTest() : previous_logger_(spdlog::default_logger()) { reset_host_globals(); }
  ~ProgramMainTest() override { spdlog::set_default_logger(previous_logger_); }

  int run(std::vector<std::u16string> args) {
    args.insert(args.begin(), u"kavri_server");
    std::vector<WCHAR*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return program_main(static_cast<int>(args.size()), argv.data());
  }
  std::string service_log() { return read_file(machine_.host(server_log_path())); }

  sim::ScopedMachine machine_;
  std::shared_ptr<spdlog::logger> previous_logger_;
};

TEST_F(ProgramMainTest, VersionInstallAndUninstall) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run({u"-v"}), 0);
  EXPECT_EQ(run({u"Install"}), 0);
  EXPECT_EQ(run({u"uninstall"}), 0);
  EXPECT_EQ(run({u"uninstall"}), 0);
  // Standard output also carries the logger's console sink here.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, std::string(kavri_version_text()) + "\n"), 1u);
  EXPECT_EQ(count_of(out, "Service deleted successfully\n"), 1u);
  EXPECT_EQ(count_of(out, "OpenService failed (1060)\n"), 1u);

  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "========KavriServer startup!========"), 4u);  // one per start
  EXPECT_EQ(count_of(log, "Kavri service installed"), 1u);
  EXPECT_EQ(count_of(log, "Kavri service uninstalled"), 2u);
  EXPECT_EQ(shutdown_cleaner.load(), nullptr);
  EXPECT_EQ(singleton_mutex.load(), nullptr);
}

TEST_F(ProgramMainTest, RefusedPortAndMissingCtrlCHandler) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({u"-p", u"abc"}), -22);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid API port 'abc': give a number from 1 to 65535\n");
  EXPECT_EQ(count_of(service_log(), "Invalid API port 'abc'"), 1u);

  machine_->faults().fail_nth("SetConsoleCtrlHandler", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(run({u"debug"}), 1);
  EXPECT_EQ(count_of(service_log(), "Failed to set control handler"), 1u);
  EXPECT_EQ(count_of(service_log(), "Kavri Server starting"), 0u);  // the server never ran
}

TEST_F(ProgramMainTest, WithoutTheServiceManagerTheDispatcherFailsAndTheExitCodeIsZero) {
  EXPECT_EQ(run({u"-p", u"6000"}), 0);
  EXPECT_EQ(api_port.load(), 6000);
  EXPECT_EQ(count_of(service_log(), "StartServiceCtrlDispatcher failed: 1063"), 1u);
  EXPECT_EQ(sim::win32::event_log().size(), 1u);
}

}  // namespace
}  // namespace kavri
