// The service control manager with its database under the root, the service dispatcher,
// the event log and the program's module path.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/machine/utf.h"
#include "sim/win32/call.h"
#include "sim/win32/host_events.h"
#include "sim/win32/host_state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;
using sim::win32::Dispatcher;
using sim::win32::HostState;
using sim::win32::ScHandle;

namespace {

using json = nlohmann::json;

// Three minutes. New services are stored with this value until ChangeServiceConfig2W replaces it.
constexpr DWORD kDefaultPreshutdownTimeoutMs = 180000;

std::u16string text_of(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// The database: {"services": {"<name>": {...}}}. A missing file is an empty database; one
// that does not parse is refused (the call fails) rather than overwritten.
bool load_db(const HostState& host, json* db) {
  std::ifstream in(host.services_file(), std::ios::binary);
  if (!in) {
    *db = json{{"services", json::object()}};
    return true;
  }
  std::stringstream text;
  text << in.rdbuf();
  *db = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // Each test guards the next. Callers index "services" without checking again, so its shape has
  // to be settled here; the entries inside are not checked.
  return !db->is_discarded() && db->is_object() && db->contains("services") && (*db)["services"].is_object();
}

// Writes a temporary file and renames it over the database, so a failed write leaves the old
// contents in place. The callers hold the host mutex, which keeps two threads from using the one
// temporary name together. The inner block closes the stream before the rename.
bool save_db(const HostState& host, const json& db) {
  const std::string tmp = host.services_file() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << db.dump(2) << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, host.services_file(), ec);
  return !ec;
}

// The key under which the database holds `name` (names compare without regard to case).
std::optional<std::string> find_service(const json& db, std::u16string_view name) {
  // Returns the spelling that is stored, not the one asked for: with "Foo" in the database, "foo"
  // finds "Foo". Callers must index with the returned key.
  const std::u16string wanted = sim::win32::fold(name);
  for (const auto& [key, value] : db["services"].items()) {
    if (sim::win32::fold(sim::widen(key)) == wanted) return key;
  }
  return std::nullopt;
}

// The pointer leads into the handle map, so it may be used only while the host mutex is held and
// the entry is not erased.
ScHandle* sc_lookup(HostState& host, SC_HANDLE handle) {
  const auto it = host.sc_handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == host.sc_handles.end() ? nullptr : &it->second;
}

SC_HANDLE new_sc_handle(HostState& host, ScHandle record) {
  const uintptr_t value = host.new_value();
  host.sc_handles.emplace(value, std::move(record));
  return reinterpret_cast<SC_HANDLE>(value);
}

// Accepts 1 to 256 UTF-16 units without a slash or backslash.
bool valid_service_name(const std::u16string& name) {
  if (name.empty() || name.size() > 256) return false;
  return name.find_first_of(u"/\\") == std::u16string::npos;
}

std::string program_name() {
  char buf[4096];
  // readlink does not terminate the text, so one byte of the buffer is kept free for the zero
  // written below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "program";
  buf[n] = '\0';
  std::string name = std::filesystem::path(buf).filename().string();
  return name.empty() ? "program" : name;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access) {
  Call call("OpenSCManagerW", "");
  if (call.faulted()) return nullptr;
  // Null and an empty string both mean the local machine, the one that is modelled.
  if (machine_name && machine_name[0] != u'\0') return call.fail(ERROR_NOT_SUPPORTED, SC_HANDLE{nullptr});
  if (database_name && sim::win32::fold(database_name) != u"servicesactive") {
    return call.fail(ERROR_INVALID_NAME, SC_HANDLE{nullptr});
  }
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  // The right to connect is added whatever the caller asked for. The leading true marks a manager
  // handle; service handles carry false and a name, and each call below checks that it got the
  // right kind.
  return new_sc_handle(*host, ScHandle{true, desired_access | SC_MANAGER_CONNECT, {}});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR load_order_group, LPDWORD tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password) {
  const std::u16string name = text_of(service_name);
  Call call("CreateServiceW", sim::narrow(name));
  if (call.faulted()) return nullptr;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const ScHandle* m = sc_lookup(*host, manager);
  if (!m || !m->manager) return call.fail(ERROR_INVALID_HANDLE, SC_HANDLE{nullptr});
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) return call.fail(ERROR_ACCESS_DENIED, SC_HANDLE{nullptr});
  if (!valid_service_name(name)) return call.fail(ERROR_INVALID_NAME, SC_HANDLE{nullptr});
  if (!binary_path_name || binary_path_name[0] == u'\0') return call.fail(ERROR_INVALID_PARAMETER, SC_HANDLE{nullptr});
  // Own-process services are the one supported type. The numeric tests let start types up to
  // SERVICE_DISABLED and error controls 0 to 3 through.
  if (service_type != SERVICE_WIN32_OWN_PROCESS || start_type > SERVICE_DISABLED || error_control > 3) {
    return call.fail(ERROR_INVALID_PARAMETER, SC_HANDLE{nullptr});
  }
  // Options that are not modelled are refused instead of being silently dropped. Empty strings
  // pass for the group and the dependencies, while a tag pointer, account or password fails by
  // merely being non-null.
  if ((load_order_group && load_order_group[0]) || tag_id || (dependencies && dependencies[0]) ||
      service_start_name || password) {
    return call.fail(ERROR_NOT_SUPPORTED, SC_HANDLE{nullptr});
  }
  json db;
  if (!load_db(*host, &db)) return call.fail(ERROR_GEN_FAILURE, SC_HANDLE{nullptr});
  if (find_service(db, name)) return call.fail(ERROR_SERVICE_EXISTS, SC_HANDLE{nullptr});
  db["services"][sim::narrow(name)] = json{{"display_name", sim::narrow(display_name ? display_name : name.c_str())},
                                           {"binary_path", sim::narrow(binary_path_name)},
                                           {"service_type", service_type},
                                           {"start_type", start_type},
                                           {"error_control", error_control},
                                           {"preshutdown_timeout_ms", kDefaultPreshutdownTimeoutMs}};
  // Saved before a handle is made, so a failed write leaves no handle to a service that does not
  // exist.
  if (!save_db(*host, db)) return call.fail(ERROR_GEN_FAILURE, SC_HANDLE{nullptr});
  // The handle keeps the name and not a reference to the entry. Later calls load the database
  // again and look the name up, so they see changes made through other handles.
  return new_sc_handle(*host, ScHandle{false, desired_access, name});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  const std::u16string name = text_of(service_name);
  Call call("OpenServiceW", sim::narrow(name));
  if (call.faulted()) return nullptr;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const ScHandle* m = sc_lookup(*host, manager);
  if (!m || !m->manager) return call.fail(ERROR_INVALID_HANDLE, SC_HANDLE{nullptr});
  if (!valid_service_name(name)) return call.fail(ERROR_INVALID_NAME, SC_HANDLE{nullptr});
  json db;
  if (!load_db(*host, &db)) return call.fail(ERROR_GEN_FAILURE, SC_HANDLE{nullptr});
  const auto key = find_service(db, name);
  if (!key) return call.fail(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE{nullptr});
  return new_sc_handle(*host, ScHandle{false, desired_access, sim::widen(*key)});
}

BOOL DeleteService(SC_HANDLE service) {
  Call call("DeleteService", "");
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const ScHandle* s = sc_lookup(*host, service);
  if (!s || s->manager) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  // The journal detail can be filled in only now, because the service's name is known through the
  // handle.
  call.set_detail(sim::narrow(s->service));
  if (!(s->access & DELETE)) return call.fail(ERROR_ACCESS_DENIED, FALSE);
  json db;
  if (!load_db(*host, &db)) return call.fail(ERROR_GEN_FAILURE, FALSE);
  const auto key = find_service(db, s->service);
  // The handle stays valid after its service is gone, so a second delete through it, or through
  // another handle to the same service, ends here.
  if (!key) return call.fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  db["services"].erase(*key);
  if (!save_db(*host, db)) return call.fail(ERROR_GEN_FAILURE, FALSE);
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  Call call("ChangeServiceConfig2W", std::to_string(info_level));
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const ScHandle* s = sc_lookup(*host, service);
  if (!s || s->manager) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  if (!(s->access & SERVICE_CHANGE_CONFIG)) return call.fail(ERROR_ACCESS_DENIED, FALSE);
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO || info == nullptr) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  json db;
  if (!load_db(*host, &db)) return call.fail(ERROR_GEN_FAILURE, FALSE);
  const auto key = find_service(db, s->service);
  if (!key) return call.fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  // The stored key is needed for the index: another spelling of the name would create a second
  // entry instead of changing this one.
  db["services"][*key]["preshutdown_timeout_ms"] = static_cast<const SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  if (!save_db(*host, db)) return call.fail(ERROR_GEN_FAILURE, FALSE);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE object) {
  Call call("CloseServiceHandle", "");
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  // Works for manager and service handles alike. Closing the same handle twice fails the second
  // time, as the first call removed the record.
  if (host->sc_handles.erase(reinterpret_cast<uintptr_t>(object)) == 0) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// The dispatcher

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_start_table) {
  Call call("StartServiceCtrlDispatcherW", "");
  if (call.faulted()) return FALSE;
  if (!service_start_table || !service_start_table[0].lpServiceName || !service_start_table[0].lpServiceProc) {
    return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  auto host = sim::win32::host_state();
  std::shared_ptr<Dispatcher> d;
  {
    // Checking for a pending start and claiming it happen under one lock, so two threads cannot
    // both become the dispatcher. last_dispatcher is kept when the dispatcher is reset, so that
    // wait_service_main_returned can still find it.
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->dispatcher) return call.fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    if (!host->pending_start) return call.fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
    // An own-process service is started by the manager's name for it; the table's name
    // is not consulted.
    d = std::make_shared<Dispatcher>(*host->pending_start);
    host->pending_start.reset();
    host->dispatcher = d;
    host->last_dispatcher = d;
  }
  call.set_detail(sim::narrow(d->name));

  // Copied out of the table so that the new thread does not depend on the caller's array.
  const LPSERVICE_MAIN_FUNCTIONW service_main = service_start_table[0].lpServiceProc;
  try {
    // Detached: the dispatcher returns once the service reports SERVICE_STOPPED, which
    // may be before its main has returned.
    std::thread([d, service_main] {
      // The captured shared pointer keeps the dispatcher alive if this thread outlasts the call.
      // The name is copied because the arguments must be writable; the list holds one argument and
      // ends with a null.
      std::u16string name = d->name;
      LPWSTR argv[2] = {name.data(), nullptr};
      service_main(1, argv);
      std::lock_guard<std::mutex> lock(d->mutex);
      d->main_returned = true;
      d->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(host->mutex);
    // Without this reset a later start would be refused as already running. The pending start has
    // been used up, so start_service has to be called again.
    host->dispatcher.reset();
    return call.fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }

  std::unique_lock<std::mutex> lock(d->mutex);
  for (;;) {
    // The calling thread now serves controls: SetServiceStatus sets stopped, the service thread
    // sets main_returned, and queued requests wake the loop too.
    d->cv.wait(lock, [&] { return !d->queue.empty() || d->stopped || d->main_returned; });
    // A reported stop ends the loop even with requests waiting, whereas a main that has merely
    // returned lets the queue run empty first.
    if (d->stopped || (d->main_returned && d->queue.empty())) break;
    auto request = d->queue.front();
    d->queue.pop_front();
    const LPHANDLER_FUNCTION_EX handler = d->handler;
    LPVOID context = d->context;
    // The handler runs unlocked because it may call SetServiceStatus, which takes this same mutex
    // and would deadlock. Handler and context are copied beforehand, while the lock still protects
    // them.
    lock.unlock();
    const DWORD result = handler(request->control, request->event_type,
                                 request->data.empty() ? nullptr : request->data.data(), context);
    lock.lock();
    // The result is stored before done is set, and both under the lock, so whoever sees done also
    // finds the result.
    request->result = result;
    request->done = true;
    d->cv.notify_all();
  }
  // Requests left over after a stop are answered with an error, so that nobody keeps waiting for a
  // handler that will not run.
  d->serving = false;
  for (auto& request : d->queue) {
    request->result = ERROR_SERVICE_NOT_ACTIVE;
    request->done = true;
  }
  d->queue.clear();
  d->cv.notify_all();
  // Released before the host mutex is taken: RegisterServiceCtrlHandlerExW locks the host first
  // and the dispatcher second, and the opposite order here could deadlock.
  lock.unlock();
  std::lock_guard<std::mutex> host_lock(host->mutex);
  if (host->dispatcher == d) host->dispatcher.reset();
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  Call call("RegisterServiceCtrlHandlerExW", sim::narrow(text_of(service_name)));
  if (call.faulted()) return nullptr;
  if (!handler) return call.fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{nullptr});
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  // A handler can be registered only while a dispatcher is running, typically from the service's
  // main. The name passed in goes to the journal and is not compared with the running service.
  if (!host->dispatcher) return call.fail(ERROR_SERVICE_NOT_IN_EXE, SERVICE_STATUS_HANDLE{nullptr});
  {
    // The dispatch loop reads both fields under the dispatcher's mutex, so they are set together
    // under it.
    std::lock_guard<std::mutex> d_lock(host->dispatcher->mutex);
    host->dispatcher->handler = handler;
    host->dispatcher->context = context;
  }
  const uintptr_t value = host->new_value();
  // The status handle shares ownership of the dispatcher, so a status can still be reported
  // through it after the host has let the dispatcher go.
  host->status_handles.emplace(value, host->dispatcher);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(value);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status) {
  Call call("SetServiceStatus", status ? std::to_string(status->dwCurrentState) : "");
  if (call.faulted()) return FALSE;
  if (!status) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  // The state constants are consecutive, from 1 for stopped to 7 for paused, so a range test
  // covers them.
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    return call.fail(ERROR_INVALID_DATA, FALSE);
  }
  auto host = sim::win32::host_state();
  std::shared_ptr<Dispatcher> d;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    const auto it = host->status_handles.find(reinterpret_cast<uintptr_t>(status_handle));
    if (it == host->status_handles.end()) return call.fail(ERROR_INVALID_HANDLE, FALSE);
    d = it->second;
  }
  // The controls it accepts take effect before anyone can see the status reported, as the
  // control manager answers with the status it holds; the stop is marked only after.
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->status = *status;
  }
  std::function<void(const SERVICE_STATUS&)> observer;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->statuses.emplace_back(d->name, *status);
    // Copied so that it can be called without the host mutex; an observer may then use functions
    // such as reported_statuses(), which take that mutex.
    observer = host->status_observer;
  }
  // Runs on the reporting thread, before this report can mark the dispatcher as stopped.
  if (observer) observer(*status);
  std::lock_guard<std::mutex> lock(d->mutex);
  if (status->dwCurrentState == SERVICE_STOPPED) d->stopped = true;
  d->cv.notify_all();
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// Event log

HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name) {
  Call call("RegisterEventSourceW", sim::narrow(text_of(source_name)));
  if (call.faulted()) return nullptr;
  if (server_name && server_name[0] != u'\0') return call.fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  if (!source_name || source_name[0] == u'\0') return call.fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const uintptr_t value = host->new_value();
  host->event_sources.emplace(value, source_name);
  return reinterpret_cast<HANDLE>(value);
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid, WORD num_strings,
                  DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
  Call call("ReportEventW", std::to_string(event_id));
  if (call.faulted()) return FALSE;
  if (num_strings > 0 && !strings) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  if (data_size > 0 && !raw_data) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  const auto it = host->event_sources.find(reinterpret_cast<uintptr_t>(event_log));
  if (it == host->event_sources.end()) return call.fail(ERROR_INVALID_HANDLE, FALSE);
  json texts = json::array();
  // A null string is logged as an empty one, so the later strings keep their positions.
  for (WORD i = 0; i < num_strings; ++i) texts.push_back(sim::narrow(text_of(strings[i])));
  // Of the raw data only the size is recorded, and the user SID is not recorded at all.
  const json entry{{"source", sim::narrow(it->second)}, {"type", type},          {"category", category},
                   {"event_id", event_id},             {"strings", texts},        {"data_size", data_size}};
  std::ofstream out(host->event_log_file(), std::ios::binary | std::ios::app);
  // One JSON object per line. dump() without indentation escapes line breaks inside strings, and
  // event_log() relies on that when it reads line by line.
  out << entry.dump() << "\n";
  if (!out.flush()) return call.fail(ERROR_GEN_FAILURE, FALSE);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE event_log) {
  Call call("DeregisterEventSource", "");
  if (call.faulted()) return FALSE;
  auto host = sim::win32::host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  if (host->event_sources.erase(reinterpret_cast<uintptr_t>(event_log)) == 0) {
    return call.fail(ERROR_INVALID_HANDLE, FALSE);
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  Call call("GetModuleFileNameW", "");
  if (call.faulted()) return 0;
  // A null module means the running program, the one module known here.
  if (module != nullptr) return call.fail(ERROR_MOD_NOT_FOUND, DWORD{0});
  if (!file_name || size == 0) return call.fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  std::string name = program_name();
  // The extension is compared without regard to case: "tool" becomes "tool.exe", while "TOOL.EXE"
  // stays as it is. The file name is that of the real executable; the folder is fixed.
  if (name.size() < 4 || sim::ascii_lower(name.substr(name.size() - 4)) != ".exe") name += ".exe";
  const std::u16string path = sim::widen("C:\\Program Files\\Brennavault\\" + name);
  call.set_detail(sim::narrow(path));
  // One unit is reserved for the terminator. With a size of 10, nine units and a zero are written,
  // and the call returns 10 with an error. A path exactly as long as the buffer also counts as
  // cut, because its terminator would not fit.
  const size_t copied = std::min<size_t>(path.size(), size - 1);
  std::copy_n(path.data(), copied, file_name);
  file_name[copied] = u'\0';
  if (path.size() >= size) return call.fail(ERROR_INSUFFICIENT_BUFFER, size);
  return static_cast<DWORD>(path.size());
}

// ---------------------------------------------------------------------------------------
// The system's side

namespace sim::win32 {

bool start_service(const std::u16string& name, std::string* error) {
  auto host = host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  json db;
  if (!load_db(*host, &db)) {
    *error = "the service database does not parse";
    return false;
  }
  const auto key = find_service(db, name);
  if (!key) {
    *error = "service " + sim::narrow(name) + " is not installed";
    return false;
  }
  // One service per process at a time: a start that no dispatcher has picked up blocks a new one
  // just as a running service does.
  if (host->pending_start || host->dispatcher) {
    *error = "a service of this process is already starting or running";
    return false;
  }
  // Nothing runs yet. The start is only noted, and StartServiceCtrlDispatcherW picks it up when
  // the program calls it. The stored spelling is used, and it becomes the first argument of the
  // service's main.
  host->pending_start = sim::widen(*key);
  return true;
}

DWORD send_service_control(DWORD control, DWORD event_type, const std::vector<uint8_t>& event_data,
                           std::chrono::milliseconds timeout) {
  std::shared_ptr<Dispatcher> d;
  {
    // The host mutex is held just long enough to copy the pointer. Keeping it while waiting for
    // the answer would block a handler that calls SetServiceStatus. The pointer is null when no
    // dispatcher is running.
    auto host = host_state();
    std::lock_guard<std::mutex> lock(host->mutex);
    d = host->dispatcher;
  }
  return send_control(d, control, event_type, event_data, timeout);
}

std::vector<ReportedStatus> reported_statuses() {
  auto host = host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  std::vector<ReportedStatus> out;
  for (const auto& [name, status] : host->statuses) out.push_back(ReportedStatus{name, status});
  return out;
}

// An empty function removes the observer, since SetServiceStatus tests it before calling.
void set_status_observer(std::function<void(const SERVICE_STATUS&)> observer) {
  auto host = host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  host->status_observer = std::move(observer);
}

bool wait_service_main_returned(std::chrono::milliseconds timeout) {
  std::shared_ptr<Dispatcher> d;
  {
    auto host = host_state();
    std::lock_guard<std::mutex> lock(host->mutex);
    d = host->last_dispatcher;
  }
  // With no dispatcher so far there is no main to wait for, which counts as returned. Otherwise
  // the result is false when the timeout passes first.
  if (!d) return true;
  std::unique_lock<std::mutex> lock(d->mutex);
  return d->cv.wait_for(lock, timeout, [&] { return d->main_returned; });
}

std::vector<InstalledService> installed_services() {
  auto host = host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  json db;
  std::vector<InstalledService> out;
  // A database that cannot be parsed gives an empty list, which the caller cannot tell from having
  // no services.
  if (!load_db(*host, &db)) return out;
  for (const auto& [key, value] : db["services"].items()) {
    InstalledService s;
    s.name = sim::widen(key);
    // Fields missing from an entry fall back to an empty string or zero, so an incomplete entry is
    // still listed.
    s.display_name = sim::widen(value.value("display_name", ""));
    s.binary_path = sim::widen(value.value("binary_path", ""));
    s.service_type = value.value("service_type", 0u);
    s.start_type = value.value("start_type", 0u);
    s.error_control = value.value("error_control", 0u);
    s.preshutdown_timeout_ms = value.value("preshutdown_timeout_ms", 0u);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<EventLogEntry> event_log() {
  auto host = host_state();
  std::lock_guard<std::mutex> lock(host->mutex);
  std::vector<EventLogEntry> out;
  std::ifstream in(host->event_log_file(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const json e = json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line that is not a JSON object is skipped, so one damaged line does not hide the entries
    // after it.
    if (e.is_discarded() || !e.is_object()) continue;
    EventLogEntry entry;
    entry.source = sim::widen(e.value("source", ""));
    // The type of the default value decides the type that is read, hence the explicit WORD and
    // DWORD zeros.
    entry.type = e.value("type", WORD{0});
    entry.category = e.value("category", WORD{0});
    entry.event_id = e.value("event_id", DWORD{0});
    if (e.contains("strings") && e["strings"].is_array()) {
      // An element that is not a string becomes an empty one, so the positions match those that
      // were logged.
      for (const auto& s : e["strings"]) entry.strings.push_back(sim::widen(s.is_string() ? s.get<std::string>() : ""));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace sim::win32
