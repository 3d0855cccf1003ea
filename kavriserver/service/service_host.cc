#include "kavriserver/service/service_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "kavriserver/common/api_server.h"
#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "kavriserver/platform/nvme_binding.h"
#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/text_conv.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/service/stop_step.h"
#include "kavriserver/storage/kavri_config.h"
#include "kavriserver/storage/kavri_version.h"
#include "kavriserver/storage/nvme_queue_pair.h"

namespace kavri {

std::atomic<int> api_port{kDefaultApiPort};
std::atomic<bool> console_mode{false};
std::atomic<DWORD> service_state{SERVICE_STOPPED};
std::atomic<SERVICE_STATUS_HANDLE> service_status_handle{nullptr};
std::atomic<HDEVNOTIFY> disk_notification{nullptr};
std::atomic<HDEVNOTIFY> driver_notification{nullptr};
std::atomic<HWND> console_window{nullptr};
std::atomic<HANDLE> console_thread{INVALID_HANDLE_VALUE};
std::atomic<HANDLE> console_window_ready{nullptr};

std::mutex status_mutex;
SERVICE_STATUS service_status{};
DWORD checkpoint_counter = 1;

std::mutex host_mutex;
KavriService* running_service = nullptr;
grpc::Server* running_server = nullptr;

namespace {

constexpr DWORD kStartWaitHintMs = 120000;
constexpr DWORD kStopWaitHintMs = 120000;
constexpr DWORD kPendingWaitHintMs = 60000;
constexpr DWORD kPreshutdownTimeoutMs = 120000;
constexpr int kPreshutdownRounds = 20;
constexpr DWORD kServiceErrorEventId = 0xC0020001;
constexpr int kMaxCpus = 128;
constexpr auto kApiShutdownGrace = std::chrono::seconds(1);

ServiceHostCalls default_calls() {
  ServiceHostCalls calls;
  calls.unbind_unused_nvme = [](const std::vector<std::string>& guids) { return unbind_unused_nvme(guids); };
  calls.probe_disk_path = [](const std::string& path, std::string* id, int* drive_type) {
    uint32_t type = 0;
    const int result = probe_disk_path(path, id, &type);
    if (drive_type != nullptr) *drive_type = static_cast<int>(type);
    return result;
  };
  calls.init_service = [](KavriService& service) { return service.init(false); };
  return calls;
}

ServiceHostCalls g_calls = default_calls();

// With status_mutex held.
void report_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
  service_state.store(state);
  SERVICE_STATUS_HANDLE handle = service_status_handle.load();
  if (console_mode.load() || handle == nullptr) return;
  service_status.dwCurrentState = state;
  service_status.dwWin32ExitCode = exit_code;
  service_status.dwWaitHint = state == SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case SERVICE_STOPPED:
      service_status.dwCheckPoint = 0;
      service_status.dwControlsAccepted = 0;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      service_status.dwCheckPoint = checkpoint_counter++;
      service_status.dwControlsAccepted = kControlsAccepted;
      break;
    case SERVICE_RUNNING:
      service_status.dwCheckPoint = 0;
      service_status.dwControlsAccepted = kControlsAccepted;
      break;
    default:
      service_status.dwCheckPoint = checkpoint_counter++;
      service_status.dwControlsAccepted = 0;
      break;
  }
  if (!SetServiceStatus(handle, &service_status)) spdlog::error("SetServiceStatus failed: {}", GetLastError());
}

// Reports STOP_PENDING unless the run has already made its final STOPPED report: a stop
// control that the manager delivered just before that report must not revive the service
// it has been told is gone. The preshutdown reports keep the last exit code, the stop
// control reports 0. False when the run is over.
bool report_stop_pending(bool keep_exit_code, DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(status_mutex);
  if (service_state.load() == SERVICE_STOPPED) return false;
  report_locked(SERVICE_STOP_PENDING, keep_exit_code ? service_status.dwWin32ExitCode : 0, wait_hint);
  return true;
}

// With host_mutex held: new calls are refused at once, the calls in progress get
// kApiShutdownGrace to answer. Without a deadline the shutdown also waits for every client
// still connected to close its connection, which an idle client (a shell, a monitoring
// probe) does only after seconds. A call still running at the deadline is cancelled towards
// its client but runs to its end before the stop goes on: nothing it does is cut short.
void shut_down_api_server() {
  if (running_server == nullptr) return;
  StopStep step("shutting down the API server (waits for the calls in progress)");
  running_server->Shutdown(std::chrono::system_clock::now() + kApiShutdownGrace);
}

// With host_mutex held. The health check says NOT_SERVING from here on, and SERVING again
// when the service refuses to stop. False when it refuses.
bool begin_stop() {
  if (running_server != nullptr) set_api_serving(*running_server, false);
  if (running_service == nullptr || running_service->prepare_shutdown()) return true;
  if (running_server != nullptr) set_api_serving(*running_server, true);
  return false;
}

// The stop control: unless the service refuses, stop pending, notifications off, and the
// API server shut down (it waits for the calls in progress).
void request_stop() {
  std::lock_guard<std::mutex> host(host_mutex);
  if (!begin_stop()) return;
  if (!report_stop_pending(false, kStopWaitHintMs)) return;
  unregister_device_events();
  shut_down_api_server();
}

}  // namespace

int kernel_cpu_count(int answered) { return answered <= 0 || answered > kMaxCpus ? kMaxCpus : answered; }

const WideString& service_name() {
  static const WideString name = to_wide("KavriServer", CP_UTF8);
  return name;
}

ServiceHostCalls& service_host_calls() { return g_calls; }

void reset_service_host_calls() { g_calls = default_calls(); }

void ReportServiceStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(status_mutex);
  report_locked(state, exit_code, wait_hint);
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = scm ? OpenServiceW(scm, service_name().c_str(), SERVICE_ALL_ACCESS) : nullptr;
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  if (service == nullptr || !ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
  }
  if (service) CloseServiceHandle(service);
  if (scm) CloseServiceHandle(scm);

  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(service_name().c_str(), ServiceCtrlHandler, nullptr);
  if (handle == nullptr) {
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", GetLastError());
    ReportServiceEvent("RegisterServiceCtrlHandlerEx");
    return;
  }
  service_status_handle.store(handle);
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service_status.dwServiceSpecificExitCode = 0;
    report_locked(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  }
  RunServer(static_cast<int>(argc), argv);
}

DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      if (!console_mode.load()) {
        std::lock_guard<std::mutex> lock(status_mutex);
        // After the final report a repeat would replace its exit code with 0.
        const DWORD state = service_state.load();
        if (state != SERVICE_STOPPED) report_locked(state, 0, kPendingWaitHintMs);
      }
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      // The system waits up to the preshutdown time-out; the pending reports keep it
      // waiting while whatever still runs gets its 20 s.
      if (!report_stop_pending(true, kPendingWaitHintMs)) break;
      for (int i = 0; i < kPreshutdownRounds; ++i) {
        sleep_ms(1000);
        if (!report_stop_pending(true, kPendingWaitHintMs)) break;
      }
      request_stop();
      break;
    case SERVICE_CONTROL_STOP:
      request_stop();
      break;
    default:
      break;
  }
  return NO_ERROR;
}

void InstallService() {
  WCHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    spdlog::error("Cannot install service: {}", GetLastError());
    return;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    spdlog::error("OpenSCManager failed: {}", GetLastError());
    return;
  }
  // Quoted: the path has blanks ("Program Files"), and an unquoted one would let the
  // service manager try "C:\Program.exe" first.
  const WideString quote = to_wide("\"", CP_UTF8);
  const WideString binary = quote + path + quote;
  SC_HANDLE service = CreateServiceW(scm, service_name().c_str(), service_name().c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service == nullptr) {
    spdlog::error("CreateService failed: {}", GetLastError());
    CloseServiceHandle(scm);
    return;
  }
  spdlog::info("Service installed successfully");
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

BOOL ReportServiceEvent(const char* function) {
  // The error of the call that failed, before the event-log calls replace it.
  const DWORD error = GetLastError();
  HANDLE source = RegisterEventSourceW(nullptr, service_name().c_str());
  if (source == nullptr) return 0;
  char text[80];
  std::snprintf(text, sizeof(text), "%s failed with %d", function, static_cast<int>(error));
  const WideString wide = to_wide(text, CP_UTF8);
  LPCWSTR strings[2] = {service_name().c_str(), wide.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServiceErrorEventId, nullptr, 2, 0, strings, nullptr);
  return DeregisterEventSource(source);
}

BOOL ConsoleCtrlHandler(DWORD ctrl_type) {
  if (ctrl_type != CTRL_C_EVENT) return TRUE;
  std::lock_guard<std::mutex> host(host_mutex);
  if (begin_stop()) {
    if (running_server != nullptr) {
      shut_down_api_server();
    } else {
      // Still starting: the start must not go on to serve, or this Ctrl-C would be lost and
      // the server would run until the next one. As with a stop control during start-up, the
      // run goes from its start straight to its teardown.
      std::lock_guard<std::mutex> lock(status_mutex);
      if (service_state.load() == SERVICE_START_PENDING) service_state.store(SERVICE_STOP_PENDING);
    }
  } else {
    spdlog::warn("prepare shutdown failed");
  }
  return TRUE;
}

void UnbindUnconfiguredNvme() {
  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  std::vector<std::string> guids;
  if (config) {
    std::vector<int32_t> ids;
    for (const auto& entry : config->record().pd_map_v3()) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids) guids.push_back(config->record().pd_map_v3().find(id)->second.guid());
  }
  g_calls.unbind_unused_nvme(guids);
}

int RunServer(int argc, WCHAR* argv[]) {
  const bool service_mode = !console_mode.load() && service_status_handle.load() != nullptr;
  auto hooks = std::make_unique<RollbackList>();
  std::memset(nvme_qps, 0xFF, sizeof(nvme_qps));

  std::shared_ptr<KavriWinHandle> handle = open_kernel_interface();
  if (!handle) {
    spdlog::error("Failed to open kavri kernel interface");
    hooks.reset();
    ReportServiceStatus(SERVICE_STOPPED, kExitNoDriver, 0);
    return -19;
  }
  hooks->add([&handle] { handle.reset(); });  // 1

  spdlog::info("Kavri Server starting v{}... (PID: {})", kavri_version_text(), GetCurrentProcessId());
  std::string driver_version;
  if (ioctl_version_get(handle, &driver_version) == 0) spdlog::info("kavri kernel driver version: {}", driver_version);

  std::shared_ptr<KavriConfig> config = KavriConfig::instance();
  if (!config) {
    spdlog::error("Failed to initialize kavri config");
    hooks.reset();
    ReportServiceStatus(SERVICE_STOPPED, kExitNoConfig, 0);
    return -9;
  }

  const int answered = ioctl_cpunr_get(handle);
  spdlog::info("System have {} cpus", answered);
  const int cpu_count = kernel_cpu_count(answered);

  std::unique_ptr<KavriService> service = std::make_unique<KavriService>(handle, config, cpu_count);
  {
    std::lock_guard<std::mutex> host(host_mutex);
    running_service = service.get();
  }
  // Clearing the pointer waits for any handler still using the service.
  auto unpublish_service = [] {
    std::lock_guard<std::mutex> host(host_mutex);
    running_service = nullptr;
  };
  hooks->add([&service, unpublish_service] {  // 2
    unpublish_service();
    KavriService::destroy(std::move(service));
  });

  // Console mode: device events come through a hidden window on a thread of its own.
  // Without it the server still runs, only without device events.
  HANDLE ready = nullptr;
  if (!service_mode) {
    ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (ready != nullptr) {
      console_window_ready.store(ready);
      thread = CreateThread(nullptr, 0, ConsoleDeviceEventThread, handle->get_handle(), 0, nullptr);
    }
    if (thread == nullptr) {
      spdlog::error("Failed to start the device event thread: {}", GetLastError());
      console_window_ready.store(nullptr);
      if (ready != nullptr) CloseHandle(ready);
      ready = nullptr;
    }
    console_thread.store(thread ? thread : INVALID_HANDLE_VALUE);
  }

  const int init_result = g_calls.init_service(*service);
  // The API comes up all the same and answers for an uninitialised service.
  if (init_result != 0) spdlog::warn("KavriService init returned {}", init_result);

  // The stop's configuration write; its failure is the run's result.
  auto stop_saved = std::make_shared<int>(0);
  hooks->add([&service, unpublish_service, stop_saved] {  // 3
    unpublish_service();
    if (service) {
      {
        StopStep step("stopping the service");
        *stop_saved = service->stop();
      }
      StopStep step("releasing the service's resources");
      KavriService::destroy(std::move(service));
    }
  });

  int result = 0;
  DWORD exit_code = 0;
  std::unique_ptr<grpc::Server> server;
  if (service_mode && !RegisterDeviceEvents(handle->get_handle())) {
    spdlog::error("Failed to register device interface notify");
    unregister_device_events();  // the disk notification may have been registered
    result = -22;
    exit_code = kExitNoNotifications;
  } else {
    hooks->add([] { unregister_device_events(); });  // 4
    UnbindUnconfiguredNvme();

    const std::string address = "127.0.0.1:" + std::to_string(api_port.load());
    server = start_api_server(service.get(), address);
    if (!server) {
      spdlog::error("Failed to start the API server on {}: the port is taken or not valid", address);
      result = -16;
      exit_code = kExitNoApiServer;
    } else {
      {
        std::lock_guard<std::mutex> host(host_mutex);
        running_server = server.get();
      }
      hooks->add([&server] {  // 5
        {
          std::lock_guard<std::mutex> host(host_mutex);
          running_server = nullptr;
        }
        StopStep step("closing the API server");
        server.reset();
      });
      spdlog::info("Server listening on {}", address);

      bool wait = false;
      {
        std::lock_guard<std::mutex> lock(status_mutex);
        if (service_state.load() == SERVICE_START_PENDING) {
          report_locked(SERVICE_RUNNING, 0, 0);
          wait = true;
        }
      }
      if (wait) server->Wait();
    }
  }

  if (!service_mode) {
    // The window exists (or could not be made) once the thread says it is ready; only then
    // can the quit message reach its loop.
    if (ready) {
      WaitForSingleObject(ready, INFINITE);
      console_window_ready.store(nullptr);
      CloseHandle(ready);
    }
    if (HWND window = console_window.load()) PostMessageW(window, WM_QUIT, 0, 0);
    HANDLE thread = console_thread.exchange(INVALID_HANDLE_VALUE);
    if (thread != nullptr && thread != INVALID_HANDLE_VALUE) {
      StopStep step("ending the device event thread");
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    console_window.store(nullptr);
  }

  spdlog::info("Shutting down...");
  hooks->run_all();
  hooks.reset();
  config.reset();
  if (*stop_saved != 0 && result == 0) {
    result = kResultStopNotSaved;
    exit_code = kExitStopNotSaved;
  }
  ReportServiceStatus(SERVICE_STOPPED, exit_code, 0);
  return result;
}

}  // namespace kavri
