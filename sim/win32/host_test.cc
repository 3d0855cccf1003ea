// The service-host stand-in: service database, dispatcher and controls, threads, console
// handlers, windows and their message loop, device notifications and their byte images.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/machine/utf.h"
#include "sim/win32/host_events.h"
#include "sim/win32/win32.h"

namespace {

using namespace std::chrono_literals;

constexpr GUID kDiskClass = GUID_DEVINTERFACE_DISK;
constexpr GUID kEventGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Copies the value out with memcpy, because an offset inside a byte image need not be aligned for
// T. The caller must make sure that offset + sizeof(T) lies within the image.
template <typename T>
T get(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// ---- Service database ------------------------------------------------------------------

TEST(ServiceDatabaseTest, CreateOpenConfigureDelete) {
  sim::ScopedMachine m;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = CreateServiceW(scm, u"Demo", u"Demo service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\demo.exe", nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  // The name differs from the installed one only in case, so it counts as a duplicate.
  EXPECT_EQ(CreateServiceW(scm, u"DEMO", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  // The timeout is in milliseconds and is read back below through installed_services().
  SERVICE_PRESHUTDOWN_INFO info{120000};
  EXPECT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  auto services = sim::win32::installed_services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, u"Demo");
  EXPECT_EQ(services[0].binary_path, u"C:\\demo.exe");
  EXPECT_EQ(services[0].start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(services[0].preshutdown_timeout_ms, 120000u);
  EXPECT_TRUE(CloseServiceHandle(svc));
  // The first close ends the handle, so the same value is invalid the second time.
  EXPECT_FALSE(CloseServiceHandle(svc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Access is checked against what the handle was opened for; names ignore case.
  SC_HANDLE query = OpenServiceW(scm, u"demo", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  // The manager handle has full access, but that does not pass on to a service handle opened with
  // SERVICE_QUERY_STATUS alone.
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ChangeServiceConfig2W(query, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  SC_HANDLE del = OpenServiceW(scm, u"Demo", DELETE);
  ASSERT_NE(del, nullptr);
  EXPECT_TRUE(DeleteService(del));
  // The handle outlives the deletion, so a second attempt reports the service as marked for
  // deletion rather than the handle as invalid. The database entry goes at once, even though two
  // handles are still open, and a new open by name fails.
  EXPECT_FALSE(DeleteService(del));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(sim::win32::installed_services().empty());
  EXPECT_EQ(OpenServiceW(scm, u"Demo", DELETE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(del);
  CloseServiceHandle(query);
  CloseServiceHandle(scm);
}

TEST(ServiceDatabaseTest, TheManagerNeedsCreateAccessAndTheInstallationIsAFile) {
  sim::ScopedMachine m;
  SC_HANDLE connect = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // SC_MANAGER_CONNECT lacks the right to create services. The SERVICE_ALL_ACCESS in the call
  // describes the wanted service handle and does not make up for that.
  EXPECT_EQ(CreateServiceW(connect, u"Demo", u"Demo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\demo.exe", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Naming another computer gives no manager handle, even with full access requested.
  EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  SC_HANDLE all = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = CreateServiceW(all, u"Demo", u"Demo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\demo.exe", nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  // This is the path that HostState::services_file() builds from the machine's root.
  EXPECT_TRUE(std::ifstream(m.root() + "/sim/services.json").good());
  CloseServiceHandle(svc);
  CloseServiceHandle(connect);
  CloseServiceHandle(all);
}

TEST(EventLogTest, EntriesKeepTheirStrings) {
  sim::ScopedMachine m;
  HANDLE source = RegisterEventSourceW(nullptr, u"Demo");
  ASSERT_NE(source, nullptr);
  LPCWSTR strings[2] = {u"Demo", u"Something failed with 5"};
  // The 2 is the number of strings and the 0 after it the size of the raw data, which is why the
  // last argument may be null.
  EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  // The handle is unknown after deregistration, so this call must add no entry; the log size of 1
  // below confirms it.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  const auto log = sim::win32::event_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, u"Demo");
  EXPECT_EQ(log[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[0].event_id, 0xC0020001u);
  EXPECT_EQ(log[0].strings, (std::vector<std::u16string>{u"Demo", u"Something failed with 5"}));
}

TEST(ModuleFileNameTest, ShowsTheProgramUnderProgramFilesAndCutsShort) {
  sim::ScopedMachine m;
  WCHAR path[MAX_PATH] = {};
  // The returned length leaves out the terminator, so the text can be built from it directly.
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string text(path, n);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(u"C:\\Program Files\\Brennavault\\", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), u".exe");
  WCHAR small[8];
  // Eight characters of room hold seven of text and the terminator, so the path is cut to
  // "C:\Prog". The return value is then the buffer size, which is how a caller tells a cut path
  // from a whole one.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"C:\\Prog");
  // A handle that names no module returns 0, unlike a short buffer, which returns its size.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), path, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// ---- Dispatcher and controls -------------------------------------------------------------

// A small service: reports START_PENDING, then RUNNING once released, and stops on STOP.
class DemoService {
 public:
  // A service main is a plain function pointer without a context argument, so it finds its object
  // here. A test that runs the service sets this before starting the dispatcher and clears it once
  // the main has returned.
  static DemoService* instance;

  std::mutex mutex;
  std::condition_variable cv;
  bool release_running = false;  // guarded by mutex
  bool stop = false;             // guarded by mutex
  std::vector<std::pair<DWORD, DWORD>> controls;  // guarded by mutex: control, event type
  std::vector<std::vector<uint8_t>> event_images;  // guarded by mutex
  // Written and read on the service main's thread alone, so it has no lock.
  SERVICE_STATUS_HANDLE handle = nullptr;

  // Takes the service through three reports and blocks between them: release() lets it go on to
  // RUNNING, and the STOP control lets it go on to STOPPED. Tests count the reports to learn which
  // stage it has reached.
  static void main(DWORD argc, LPWSTR* argv) {
    DemoService& s = *instance;
    // The context argument hands the object to handler, which therefore does not depend on the
    // static pointer.
    s.handle = RegisterServiceCtrlHandlerExW(argv[0], &DemoService::handler, &s);
    s.report(SERVICE_START_PENDING, 0);
    {
      // The lock ends with the block, so the mutex is free for handler while the next status is
      // being reported.
      std::unique_lock<std::mutex> lock(s.mutex);
      s.cv.wait(lock, [&] { return s.release_running; });
    }
    // PRESHUTDOWN is left out of the mask, so that control is still refused while the service
    // runs.
    s.report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT);
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.cv.wait(lock, [&] { return s.stop; });
    }
    s.report(SERVICE_STOPPED, 0);
  }

  // Runs on the dispatcher's thread while main waits on another, hence the mutex around the shared
  // lists and the stop flag. It records the control first, so STOP also appears in the list.
  static DWORD handler(DWORD control, DWORD event_type, LPVOID data, LPVOID context) {
    auto& s = *static_cast<DemoService*>(context);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.controls.emplace_back(control, event_type);
    if (control == SERVICE_CONTROL_DEVICEEVENT && data) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // A device event begins with its own size in bytes, which tells how much to copy. The copy
      // lets a test examine the record after the handler has returned.
      s.event_images.emplace_back(bytes, bytes + get<DWORD>(bytes, 0));
    }
    if (control == SERVICE_CONTROL_STOP) {
      s.stop = true;
      s.cv.notify_all();
    }
    return NO_ERROR;
  }

  void report(DWORD state, DWORD accepted) {
    // The four zeros at the end are the two exit codes, the checkpoint and the wait hint.
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(handle, &st);
  }
  // May be called before main reaches its wait: the flag stays set, and the wait's predicate then
  // sees it at once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    release_running = true;
    cv.notify_all();
  }
};
DemoService* DemoService::instance = nullptr;

// The installation outlives both handles, so they are closed here and tests start the service by
// name.
void install_demo() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = CreateServiceW(scm, u"Demo", u"Demo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\demo.exe", nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

// Tries up to 20000 times with a pause of at least 1 ms, so it gives up after 20 seconds or more.
// False means that the condition was not seen, and callers assert on it.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 20000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(DispatcherTest, FromAConsoleTheDispatcherCannotConnect) {
  sim::ScopedMachine m;
  install_demo();
  WCHAR name[] = u"Demo";
  SERVICE_TABLE_ENTRYW table[] = {{name, &DemoService::main}, {nullptr, nullptr}};
  // The service is installed, but start_service() has not been called, so no start is pending for
  // the dispatcher to connect to.
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::string error;
  EXPECT_FALSE(sim::win32::start_service(u"Missing", &error));
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
  // The database knows the name, but no dispatcher is connected, so this process does not run the
  // service.
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"Demo", &DemoService::handler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

TEST(DispatcherTest, ControlsReachTheHandlerOnTheDispatcherThreadUntilStopped) {
  sim::ScopedMachine m;
  install_demo();
  DemoService service;
  DemoService::instance = &service;
  std::string error;
  // Started in lower case although installed as "Demo"; the reports checked below must carry the
  // installed spelling.
  ASSERT_TRUE(sim::win32::start_service(u"demo", &error)) << error;

  // For a service with a process of its own the table's name is not compared, so one that matches
  // no installed service still connects.
  WCHAR name[] = u"anything";
  SERVICE_TABLE_ENTRYW table[] = {{name, &DemoService::main}, {nullptr, nullptr}};
  std::atomic<BOOL> dispatched{FALSE};
  std::atomic<bool> returned{false};
  // The dispatcher call blocks until the service has stopped, so it gets its own thread while the
  // test plays the controller.
  std::thread dispatcher([&] {
    dispatched = StartServiceCtrlDispatcherW(table);
    returned = true;
  });
  // The first report comes after the handler is registered. A refusal from here on is therefore
  // due to the accepted mask and not to a missing handler.
  ASSERT_TRUE(wait_until([] { return !sim::win32::reported_statuses().empty(); }));
  // START_PENDING accepts nothing yet: STOP is refused, interrogation passes.
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
  service.release();
  // STOP would still be refused before the RUNNING report is recorded, so the test waits for the
  // second entry.
  ASSERT_TRUE(wait_until([] { return sim::win32::reported_statuses().size() == 2; }));
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_PRESHUTDOWN), ERROR_INVALID_SERVICE_CONTROL);
  // The one recipient is the service, which accepts power events; the test has no window.
  EXPECT_EQ(sim::win32::broadcast_power_event(PBT_APMSUSPEND), 1);
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), NO_ERROR);
  // STOP returns as soon as the handler does, whereas main reports STOPPED later on its own
  // thread. Joining the dispatcher waits for that report.
  dispatcher.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(dispatched);
  // The dispatcher can end on the STOPPED report while main is still on its way out, so the main
  // is awaited separately before the local service object goes away.
  EXPECT_TRUE(sim::win32::wait_service_main_returned(10s));

  const auto statuses = sim::win32::reported_statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].service, u"Demo");  // the database's name, not the table's
  EXPECT_EQ(statuses[0].status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(statuses[1].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(statuses[2].status.dwCurrentState, SERVICE_STOPPED);
  // The refused STOP and PRESHUTDOWN are missing here, because a control that fails the mask check
  // is never queued for the handler.
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {SERVICE_CONTROL_INTERROGATE, 0}, {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND}, {SERVICE_CONTROL_STOP, 0}};
  EXPECT_EQ(service.controls, expected);
  // INTERROGATE needs no accepted flag, so this refusal shows that the dispatcher no longer
  // serves.
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
  DemoService::instance = nullptr;
}

TEST(DispatcherTest, AHandlerThatDoesNotReturnTimesOutTheSender) {
  sim::ScopedMachine m;
  install_demo();
  // Static because member functions of a local class cannot use the test's automatic variables.
  static std::atomic<bool> unblock{false};
  struct Slow {
    static DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
      if (control == SERVICE_CONTROL_INTERROGATE) {
        while (!unblock) std::this_thread::sleep_for(1ms);
      }
      return NO_ERROR;
    }
    // Makes no report until unblocked. INTERROGATE gets through nevertheless, as it does not
    // depend on the accepted mask.
    static void main(DWORD, LPWSTR* argv) {
      SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(argv[0], &Slow::handler, nullptr);
      SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
      while (!unblock) std::this_thread::sleep_for(1ms);
      SetServiceStatus(h, &st);
    }
  };
  std::string error;
  ASSERT_TRUE(sim::win32::start_service(u"Demo", &error));
  WCHAR name[] = u"Demo";
  SERVICE_TABLE_ENTRYW table[] = {{name, &Slow::main}, {nullptr, nullptr}};
  std::thread dispatcher([&] { StartServiceCtrlDispatcherW(table); });
  // Early tries may return ERROR_SERVICE_NOT_ACTIVE, while the dispatcher or the handler is not
  // there yet. Once the handler is registered, a try blocks in it, and 50 ms later the sender gets
  // the timeout this loop waits for.
  ASSERT_TRUE(wait_until([] {
    return sim::win32::send_service_control(SERVICE_CONTROL_INTERROGATE, 0, {}, 50ms) == ERROR_SERVICE_REQUEST_TIMEOUT;
  }));
  // Frees both the handler and the main. Without it the join below would wait forever.
  unblock = true;
  dispatcher.join();
  EXPECT_TRUE(sim::win32::wait_service_main_returned(10s));
}

// ---- Threads and console -------------------------------------------------------------------

TEST(ThreadTest, AThreadHandleIsSignalledWhenItsFunctionReturns) {
  sim::ScopedMachine m;
  static std::atomic<int> ran{0};
  // Has no captures, so it converts to the plain function pointer that CreateThread takes; the
  // number to add arrives through the argument.
  auto start = [](LPVOID p) -> DWORD {
    ran += *static_cast<int*>(p);
    return 0;
  };
  int value = 7;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, start, &value, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  // Must come before ran is read, and it also keeps the local value alive for as long as the
  // thread may use it.
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 7);
  EXPECT_TRUE(CloseHandle(t));
  // A suspended start is refused outright instead of running the function at once.
  EXPECT_EQ(CreateThread(nullptr, 0, start, &value, 4 /* CREATE_SUSPENDED */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ConsoleTest, HandlersRunNewestFirstUntilOneTakesTheEvent) {
  sim::ScopedMachine m;
  // Static so that the handlers, which are function pointers without captures, can reach it. It is
  // cleared because its contents would outlive one run of the test.
  static std::vector<int> order;
  order.clear();
  auto declines = [](DWORD) -> BOOL {
    order.push_back(1);
    return FALSE;
  };
  auto takes = [](DWORD) -> BOOL {
    order.push_back(2);
    return TRUE;
  };
  // With no handler registered nobody takes the event, which gives false.
  EXPECT_FALSE(sim::win32::raise_console_event(CTRL_C_EVENT));
  ASSERT_TRUE(SetConsoleCtrlHandler(takes, TRUE));
  // Added last and therefore run first: it records 1 and declines, then the older handler records
  // 2 and takes the event.
  ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(SetConsoleCtrlHandler(takes, FALSE));
  // The handler was registered once, so a second removal finds nothing. Only the declining handler
  // is left, and the event goes untaken.
  EXPECT_FALSE(SetConsoleCtrlHandler(takes, FALSE));
  EXPECT_FALSE(sim::win32::raise_console_event(CTRL_C_EVENT));
  // A null handler with TRUE turns on ignoring of Ctrl+C: that event now counts as taken, although
  // the remaining handler declines. The close event is not covered and still goes untaken.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  EXPECT_TRUE(sim::win32::raise_console_event(CTRL_C_EVENT));
  EXPECT_FALSE(sim::win32::raise_console_event(CTRL_CLOSE_EVENT));
}

// ---- Windows and device notifications ------------------------------------------------------

// A window on a thread of its own, as a console program keeps one for device events.
class WindowThread {
 public:
  struct Seen {
    UINT message;
    WPARAM wparam;
    std::vector<uint8_t> image;
  };
  // A window procedure receives no object pointer, so its records are static. WindowThread objects
  // share them, and tests keep one alive at a time.
  static std::mutex mutex;
  static std::vector<Seen> seen;  // guarded by mutex

  // Runs on the window's thread. Device and power messages are recorded and answered with 0; the
  // rest goes to DefWindowProcW.
  static LRESULT proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DEVICECHANGE || message == WM_POWERBROADCAST) {
      Seen s{message, wparam, {}};
      // Messages such as DBT_DEVNODES_CHANGED carry no record and have a zero lparam. Otherwise it
      // points to a record that starts with its size, copied here because the memory belongs to
      // the sender.
      if (message == WM_DEVICECHANGE && lparam != 0) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(lparam);
        s.image.assign(bytes, bytes + get<DWORD>(bytes, 0));
      }
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(s));
      return 0;
    }
    return DefWindowProcW(w, message, wparam, lparam);
  }

  explicit WindowThread(HANDLE device) {
    {
      // Cleared before the thread starts, so that nothing the new window receives can be lost.
      std::lock_guard<std::mutex> lock(mutex);
      seen.clear();
    }
    // The window is created, registered and served on this one thread, because its messages go to
    // the queue of the thread that created it.
    thread_ = std::thread([this, device] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &WindowThread::proc;
      wc.lpszClassName = u"TestDeviceWindow";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, u"TestDeviceWindow", u"", WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
      DEV_BROADCAST_DEVICEINTERFACE_W disks{};
      disks.dbcc_size = sizeof(disks);
      disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      disks.dbcc_classguid = kDiskClass;
      HDEVNOTIFY n1 = RegisterDeviceNotificationW(w, &disks, DEVICE_NOTIFY_WINDOW_HANDLE);
      HDEVNOTIFY n2 = nullptr;
      // The handle registration is optional, so a window has one notification without a device and
      // two with one.
      if (device) {
        DEV_BROADCAST_HANDLE h{};
        h.dbch_size = sizeof(h);
        h.dbch_devicetype = DBT_DEVTYP_HANDLE;
        h.dbch_handle = device;
        n2 = RegisterDeviceNotificationW(w, &h, DEVICE_NOTIFY_WINDOW_HANDLE);
      }
      // Published after the registrations, so once the constructor sees the window, a broadcast
      // from the test finds them in place.
      window_ = w;
      MSG msg;
      BOOL r;
      // GetMessageW returns 0 for WM_QUIT and -1 on an error. Testing for nonzero alone would loop
      // on the error.
      while ((r = GetMessageW(&msg, w, 0, 0)) != 0 && r != -1) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      quit_code_ = r;
      if (n2) UnregisterDeviceNotification(n2);
      UnregisterDeviceNotification(n1);
    });
    wait_until([this] { return window_.load() != nullptr; });
  }
  ~WindowThread() {
    // Also ends the thread when a failed assertion leaves the test early; destroying a joinable
    // std::thread would terminate the program. After an explicit stop() the thread is no longer
    // joinable.
    if (thread_.joinable()) stop();
  }
  void stop() {
    // Posted to the window, because PostQuitMessage would address the calling thread's queue
    // instead of the window's.
    PostMessageW(window_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }
  BOOL quit_code() const { return quit_code_; }

 private:
  std::atomic<HWND> window_{nullptr};
  // Starts at 1, so a 0 can come only from a loop that ended on WM_QUIT.
  std::atomic<BOOL> quit_code_{1};
  std::thread thread_;
};
std::mutex WindowThread::mutex;
std::vector<WindowThread::Seen> WindowThread::seen;

// Returns a copy, so a test can look through it without holding the mutex.
std::vector<WindowThread::Seen> seen_now() {
  std::lock_guard<std::mutex> lock(WindowThread::mutex);
  return WindowThread::seen;
}

TEST(WindowTest, DiskInterfaceEventsArriveAsTheirByteImageInTheWindowsThread) {
  sim::ScopedMachine m;
  WindowThread window(nullptr);
  ASSERT_NE(window.window(), nullptr);
  ASSERT_EQ(sim::win32::device_notifications().size(), 1u);

  const std::u16string path = u"\\\\?\\scsi#disk&ven_nvme#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // The result counts the recipients. The window registered for the disk class, so this arrival
  // reaches it, while the storage port class below reaches nobody.
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, kDiskClass, path), 1);
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_STORAGEPORT, path), 0);
  // A plain window message needs no registration: it goes to the window itself.
  EXPECT_EQ(sim::win32::broadcast_window_message(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 1);
  EXPECT_EQ(sim::win32::broadcast_power_event(PBT_APMRESUMESUSPEND), 1);

  // There is no wait here: the test relies on a broadcast returning after the window procedure has
  // run.
  const auto seen = seen_now();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, WM_DEVICECHANGE);
  EXPECT_EQ(seen[0].wparam, DBT_DEVICEARRIVAL);
  const std::vector<uint8_t>& image = seen[0].image;
  // The name follows 28 fixed bytes: three DWORDs (size, type, reserved) and the 16-byte class
  // GUID, which starts at offset 12. It is stored with its terminator at two bytes a character, so
  // a 10-character path gives 28 + 11 * 2 = 50.
  ASSERT_EQ(image.size(), 28 + (path.size() + 1) * 2);
  EXPECT_EQ(get<DWORD>(image.data(), 4), DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_TRUE(get<GUID>(image.data(), 12) == kDiskClass);
  std::u16string name((image.size() - 28) / 2, u'\0');
  std::memcpy(name.data(), image.data() + 28, name.size() * 2);
  EXPECT_EQ(name, path + u'\0');
  EXPECT_EQ(seen[1].wparam, DBT_DEVNODES_CHANGED);
  EXPECT_EQ(seen[2].message, static_cast<UINT>(WM_POWERBROADCAST));
  EXPECT_EQ(seen[2].wparam, PBT_APMRESUMESUSPEND);

  // The loop waits for its own window: WM_QUIT posted to it ends the loop with 0, and
  // the thread's registrations are gone with it.
  window.stop();
  EXPECT_EQ(window.quit_code(), 0);
  EXPECT_TRUE(sim::win32::device_notifications().empty());
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEARRIVAL, kDiskClass, path), 0);
  // The window went with its thread: nothing waits for it.
  EXPECT_EQ(sim::win32::broadcast_window_message(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
  // window() still returns the old value, but it names no window any more, so posting fails.
  EXPECT_FALSE(PostMessageW(window.window(), WM_QUIT, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowTest, CustomEventsOfADeviceReachTheRegistrationsOnItsHandles) {
  sim::ScopedMachine m;
  sim::DeviceDesc d;
  d.instance_id = u"ROOT\\DEMO\\0000";
  const std::u16string path = u"\\\\?\\root#demo#0000#{12345678-1111-2222-0102-030405060708}";
  d.interfaces.push_back({kEventGuid, path, true});
  std::string error;
  ASSERT_TRUE(m->devices().add(d, &error)) << error;
  // A handle registration is tied to the device behind an open handle, so the device is opened
  // before the window thread starts.
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);

  WindowThread window(device);
  // One for the disk class and one for the device handle.
  ASSERT_EQ(sim::win32::device_notifications().size(), 2u);
  // Code 0, then text without a terminator: dbch_size counts exactly what is there.
  const std::vector<uint8_t> data = {0, 0, 0, 0, 'n', 'q', 'n', '.', 'x'};
  // Only the handle registration receives the custom event; the disk class registration on the
  // same window does not. The other path below matches no registered handle.
  EXPECT_EQ(sim::win32::raise_custom_event(path, kEventGuid, data), 1);
  EXPECT_EQ(sim::win32::raise_custom_event(u"\\\\?\\other", kEventGuid, data), 0);
  window.stop();

  const auto seen = seen_now();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wparam, DBT_CUSTOMEVENT);
  const std::vector<uint8_t>& image = seen[0].image;
  // The fixed part is 52 bytes: three DWORDs and 4 bytes of padding, two 8-byte handles from
  // offset 16, the event GUID at 32 and the name offset at 48. With 9 bytes of data the image has
  // 61, without rounding up.
  ASSERT_EQ(image.size(), 52 + data.size());
  EXPECT_EQ(get<DWORD>(image.data(), 4), DBT_DEVTYP_HANDLE);
  EXPECT_EQ(get<HANDLE>(image.data(), 16), device);
  EXPECT_TRUE(get<GUID>(image.data(), 32) == kEventGuid);
  // The name offset of -1 says that no name string is marked, even though the data ends in text.
  EXPECT_EQ(get<LONG>(image.data(), 48), -1);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 52, image.end()), data);
  // Closed last, after the window thread has dropped its registration on this handle.
  CloseHandle(device);
}

// The storage stack's changes reach the registered windows after the call that made them,
// in order: disks as interface arrivals and removals, bound controllers as the RAID
// driver's custom events 0 (arrived or bound) and 1 (left), none for an unbinding.
TEST(WindowTest, StorageChangesAreAnnouncedInOrderAfterTheCall) {
  sim::ScopedMachine m;
  sim::StorageStack& storage = m->storage();
  const std::u16string driver = m->raid_driver()->desc().interface_path;
  HANDLE device = CreateFileW(driver.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // The window listens for both kinds of notice, disk interfaces and the driver's custom events,
  // so their relative order can be checked in one list.
  WindowThread window(device);
  const std::u16string disk0 = storage.nvme_disk_path(0);
  const std::u16string scsi0 = storage.scsi_disk_path(0);
  const std::string nqn0 = m->nvme().nqn(0);
  std::string error;

  ASSERT_TRUE(storage.set_controller_present(0, false));  // on the inbox driver: its disk goes
  ASSERT_TRUE(storage.set_controller_present(0, false));  // already away: nothing
  ASSERT_TRUE(storage.set_controller_present(0, true));
  ASSERT_TRUE(storage.set_bound(0, true, &error)) << error;  // the disk goes, event 0
  // The same call removed a disk while the controller was on the inbox driver; now that it is
  // bound, the RAID driver's event takes the disk's place.
  ASSERT_TRUE(storage.set_controller_present(0, false));    // event 1
  ASSERT_TRUE(storage.set_controller_present(0, true));     // event 0
  ASSERT_TRUE(storage.set_controller_present(0, false));
  // Returning on the inbox driver also ends the binding, as the next check confirms, so the disk
  // arrives and no event is raised.
  ASSERT_TRUE(storage.set_controller_present(0, true, /*on_inbox=*/true));  // its disk only
  EXPECT_FALSE(m->nvme().bound_to_raid(0));
  ASSERT_TRUE(storage.set_bound(0, true, &error)) << error;
  ASSERT_TRUE(storage.set_bound(0, false, &error)) << error;  // the disk comes back, no event
  ASSERT_TRUE(storage.set_disk_present(scsi0, false));
  ASSERT_TRUE(storage.set_disk_present(scsi0, true));
  // The notices are delivered after the calls return. Stopping the window without this wait could
  // lose the last ones.
  ASSERT_TRUE(storage.device_notices().wait_delivered(std::chrono::seconds(30)));
  window.stop();

  std::vector<std::string> got;
  for (const auto& s : seen_now()) {
    if (s.wparam == DBT_CUSTOMEVENT) {
      // The 52 fixed bytes are followed by a 4-byte code and then text from offset 56, so 57
      // leaves room for at least its terminator. The text is read up to that terminator.
      ASSERT_GE(s.image.size(), 57u);
      EXPECT_TRUE(get<GUID>(s.image.data(), 32) == sim::StorageStack::kRaidEventGuid);
      const std::string nqn(reinterpret_cast<const char*>(s.image.data()) + 56);
      got.push_back("event " + std::to_string(get<int32_t>(s.image.data(), 52)) + " " + nqn);
      continue;
    }
    // Undoes the interface layout: a 50-byte image gives (50 - 28) / 2 - 1 = 10 characters,
    // without the terminator.
    std::u16string path((s.image.size() - 28) / 2 - 1, u'\0');
    std::memcpy(path.data(), s.image.data() + 28, path.size() * 2);
    got.push_back((s.wparam == DBT_DEVICEARRIVAL ? "arrival " : "removal ") + sim::narrow(path));
  }
  const std::string d0 = sim::narrow(disk0), s0 = sim::narrow(scsi0);
  // Twelve changes give thirteen entries: the repeated removal adds none, and both bindings add
  // two, the disk's removal and then event 0.
  EXPECT_EQ(got, (std::vector<std::string>{"removal " + d0, "arrival " + d0, "removal " + d0, "event 0 " + nqn0,
                                           "event 1 " + nqn0, "event 0 " + nqn0, "event 1 " + nqn0, "arrival " + d0,
                                           "removal " + d0, "event 0 " + nqn0, "arrival " + d0, "removal " + s0,
                                           "arrival " + s0}));
  CloseHandle(device);
}

TEST(WindowTest, RegistrationsCheckTheirFilterAndRecipient) {
  sim::ScopedMachine m;
  DEV_BROADCAST_DEVICEINTERFACE_W disks{};
  disks.dbcc_size = sizeof(disks);
  disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // The filter is valid here, so the refusal is due to the recipient, which is not a window.
  EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HWND>(0x99), &disks, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  WNDCLASSW wc{};
  wc.lpfnWndProc = &WindowThread::proc;
  wc.lpszClassName = u"Checks";
  // RegisterClassW returns 0 on failure, as the second registration of the same name shows.
  ASSERT_NE(RegisterClassW(&wc), 0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // Found in spite of the different case, because the class names are kept folded to lower case.
  HWND w = CreateWindowExW(0, u"checks", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  // Twenty bytes cannot hold the 28 that come before the name, so the filter is refused although
  // the window is valid.
  disks.dbcc_size = 20;
  EXPECT_EQ(RegisterDeviceNotificationW(w, &disks, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  DEV_BROADCAST_HANDLE h{};
  h.dbch_size = sizeof(h);
  h.dbch_devicetype = DBT_DEVTYP_HANDLE;
  h.dbch_handle = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(RegisterDeviceNotificationW(w, &h, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The flag asks for a service status handle, which a window is not, and the device handle in the
  // filter is still invalid as well.
  EXPECT_EQ(RegisterDeviceNotificationW(w, &h, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
  EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(0x4321)));

  // A message posted to the thread is not taken by a loop that waits for one window;
  // the window's own messages are.
  PostQuitMessage(3);
  PostMessageW(w, WM_USER, 1, 2);
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, w, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(WindowTest, ServicesReceiveDeviceEventsThroughTheirHandler) {
  sim::ScopedMachine m;
  install_demo();
  DemoService service;
  DemoService::instance = &service;
  struct Registering {
    static void main(DWORD argc, LPWSTR* argv) {
      DemoService& s = *DemoService::instance;
      // The registration below needs a status handle, so the handler is registered here first.
      // DemoService::main registers it once more and then makes its usual reports.
      s.handle = RegisterServiceCtrlHandlerExW(argv[0], &DemoService::handler, &s);
      DEV_BROADCAST_DEVICEINTERFACE_W disks{};
      disks.dbcc_size = sizeof(disks);
      disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      disks.dbcc_classguid = kDiskClass;
      RegisterDeviceNotificationW(s.handle, &disks, DEVICE_NOTIFY_SERVICE_HANDLE);
      DemoService::main(argc, argv);
    }
  };
  std::string error;
  ASSERT_TRUE(sim::win32::start_service(u"Demo", &error));
  WCHAR name[] = u"Demo";
  SERVICE_TABLE_ENTRYW table[] = {{name, &Registering::main}, {nullptr, nullptr}};
  std::thread dispatcher([&] { StartServiceCtrlDispatcherW(table); });
  ASSERT_TRUE(wait_until([] { return sim::win32::device_notifications().size() == 1; }));
  EXPECT_TRUE(sim::win32::device_notifications()[0].to_service);
  // Sent before release(), while the service accepts no controls. Device events need no accepted
  // flag, so it still arrives, and the service is the one recipient.
  EXPECT_EQ(sim::win32::broadcast_device_interface(DBT_DEVICEREMOVECOMPLETE, kDiskClass, u"\\\\?\\disk1"), 1);
  service.release();
  ASSERT_TRUE(wait_until([] { return sim::win32::reported_statuses().size() == 2; }));
  EXPECT_EQ(sim::win32::send_service_control(SERVICE_CONTROL_STOP), NO_ERROR);
  dispatcher.join();
  EXPECT_TRUE(sim::win32::wait_service_main_returned(10s));
  // Read without the mutex, because the dispatcher thread and the service main have both finished.
  ASSERT_EQ(service.event_images.size(), 1u);
  // The device event comes first, as no other control was sent before it; its event type is the
  // code given to the broadcast.
  EXPECT_EQ(service.controls[0], std::make_pair(SERVICE_CONTROL_DEVICEEVENT, static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE)));
  EXPECT_EQ(get<DWORD>(service.event_images[0].data(), 4), DBT_DEVTYP_DEVICEINTERFACE);
  DemoService::instance = nullptr;
}

}  // namespace
