/*
 * Builds machines on temporary root folders and checks what creation leaves on disk, which
 * descriptions and paths are accepted, and how the simulated Win32 calls behave. Tests that only
 * need a machine's own objects hold the pointer from Machine::create, while those that call Win32
 * functions use a ScopedMachine, because these functions act on current(). Expected times are
 * exact wherever the clock is virtual, since it then moves only when a call or the test moves it.
 * The heap test is the exception: it watches the real process and has to wait for a background
 * thread.
 */
#include "sim/machine/machine.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/description.h"
#include "sim/machine/paths.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/temp_root_test_util.h"
#include "sim/win32/win32.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_util::TempRoot;

// A file that cannot be opened gives an empty string, which json::parse rejects with an exception,
// so a missing file still fails the test that reads it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MachineTest, FreshRootGetsTheDefaultMachineWithTheProductInstalled) {
  TempRoot root;
  std::string error;
  auto machine = Machine::create(root.path(), Machine::Options{}, &error);
  ASSERT_TRUE(machine) << error;
  const fs::path file = fs::path(root.path()) / "sim" / "machine.json";
  ASSERT_TRUE(fs::exists(file));
  // Both sides are compared as parsed JSON, so the indentation and the final newline that create()
  // writes do not matter.
  EXPECT_EQ(json::parse(slurp(file)), default_description());
  for (const char* folder : {"conf", "led_conf", "logs", "l10n"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(root.path()) / "C" / "Program Files" / "Brennavault" / folder)) << folder;
  }
  // The root complex and its root port, the system disk and the data disk on their SCSI
  // adapter, six slots each with an NVMe controller and its disk, the RAID driver's control
  // device.
  EXPECT_EQ(machine->devices().devices().size(), 24u);
  EXPECT_TRUE(machine->programs().find("C:\\Windows\\System32\\DISKPERF.EXE"));
  EXPECT_FALSE(machine->programs().find("dmsetup"));
  EXPECT_FALSE(machine->clock().virtual_time());
  // This is the last reference, so the destructor runs here and the first machine has shut down
  // before another one starts on the same root.
  machine.reset();

  // The same root is the same machine: an edited description is what the next start sees.
  json edited = default_description();
  edited["programs"].push_back({{"name", "dmsetup"}, {"exit_code", 1}});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before create() reads it.
  std::ofstream(file) << edited.dump();
  machine = Machine::create(root.path(), Machine::Options{}, &error);
  ASSERT_TRUE(machine) << error;
  ASSERT_TRUE(machine->programs().find("dmsetup"));
  EXPECT_EQ(machine->programs().find("dmsetup")->exit_code, 1u);
}

// Reads the resident anonymous memory, which leaves out file-backed pages such as program code.
// The number starts after the 8 characters of "RssAnon:"; strtol skips the blanks before it and
// stops at the unit. The result is -1 when the line is not there.
long resident_anon_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Threads that filled their heaps with small blocks and freed them, each keeping its last
// block (so that no arena's top is free): the free pages go back to the system while the
// machine runs, as they would not on their own. On a sanitizer's allocator, which this does
// not concern, it is skipped.
TEST(MachineTest, FreedHeapPagesGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#endif
  TempRoot root;
  std::string error;
  auto machine = Machine::create(root.path(), Machine::Options{}, &error);
  ASSERT_TRUE(machine) << error;
  constexpr size_t kThreads = 4;
  constexpr size_t kBlocks = 64 * 1024;  // of 512 bytes: 32 MiB a thread
  std::vector<std::unique_ptr<uint8_t[]>> kept(kThreads);
  // Taken once the machine is up, so that its own memory is not counted as growth.
  const long before = resident_anon_kib();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<std::unique_ptr<uint8_t[]>> blocks(kBlocks);
      for (auto& b : blocks) {
        b = std::make_unique<uint8_t[]>(512);
        std::memset(b.get(), 0x5A, 512);
      }
      // Allocated while all the blocks are still held, so it cannot take the place of a freed one.
      // Each thread writes only its own element of kept, which therefore needs no lock.
      kept[t] = std::make_unique<uint8_t[]>(512);
    });
  }
  for (auto& t : threads) t.join();
  const long filled = resident_anon_kib();
  // Blocks of 512 bytes are half a KiB each: 4 threads * 65536 blocks / 2 = 131072 KiB. The test
  // accepts a quarter of that, 32768 KiB, as remaining growth, which leaves room for the
  // allocator's own bookkeeping.
  const long freed_kib = static_cast<long>(kThreads * kBlocks / 2);
  // The blocks were freed when each thread's vector went.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The trimmer runs every 5 seconds of real time, so the 60 seconds cover about a dozen rounds.
  // Polling lets the test end soon after the first round that suffices.
  while (resident_anon_kib() - before > freed_kib / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(resident_anon_kib() - before, freed_kib / 4) << "filled: " << filled - before << " KiB more";
}

TEST(MachineTest, GivenDescriptionReplacesTheFileAndMayLeaveTheProductOut) {
  TempRoot root;
  const json description = {{"format", 1}, {"product_installed", false}};
  Machine::Options options;
  options.description = &description;
  std::string error;
  auto machine = Machine::create(root.path(), options, &error);
  ASSERT_TRUE(machine) << error;
  EXPECT_EQ(json::parse(slurp(fs::path(root.path()) / "sim" / "machine.json")), description);
  // Only the installation step of create() makes these folders, so none may exist when
  // product_installed is false.
  EXPECT_FALSE(fs::exists(fs::path(root.path()) / "C" / "Program Files"));
  EXPECT_TRUE(machine->devices().devices().empty());
}

TEST(MachineTest, InvalidDescriptionsAreRefusedWithTheReason) {
  const json device = {{"instance_id", "ROOT\\A\\0"}};
  // The reason is a part of the expected message, because create() puts the file's path in front
  // of it. Some cases rest on less obvious rules: a PCI device number ends at 31, so 32 is
  // refused; interface paths that differ only in case are the same path; and the program names
  // "a.exe" and "A" count as one name.
  struct Case {
    json description;
    const char* reason;
  } cases[] = {
      {json::array(), "not a JSON object"},
      {{{"format", 2}}, "\"format\" must be 1"},
      {{{"format", 1}, {"colour", "blue"}}, "unknown key \"colour\""},
      {{{"format", 1}, {"devices", json::object()}}, "\"devices\" must be a list"},
      {{{"format", 1}, {"devices", {{{"parent", "x"}}}}}, "devices[0]: \"instance_id\" must be a string"},
      {{{"format", 1}, {"devices", {device, device}}}, "instance id already in the tree"},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"parent", "B"}}}}}, "unknown parent \"B\""},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"pci", {{"device", 32}}}}}}}, "PCI location out of range"},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"pci", {{"bus", -1}}}}}}}, "\"bus\" must be an unsigned"},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"setup_class", "{1234}"}}}}}, "\"setup_class\" must be a GUID"},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"properties", {{"Colour", "x"}}}}}}},
       "unknown property \"Colour\""},
      {{{"format", 1}, {"devices", {{{"instance_id", "A"}, {"properties", {{"DriverDesc", 1.5}}}}}}},
       "a string, an unsigned number or a list of strings"},
      {{{"format", 1},
        {"devices",
         {{{"instance_id", "A"},
           {"interfaces",
            {{{"class", "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}"}, {"path", "\\\\?\\x"}},
             {{"class", "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}"}, {"path", "\\\\?\\X"}}}}}}}},
       "interface path given twice"},
      {{{"format", 1}, {"programs", {{{"name", "a.exe"}}, {{"name", "A"}}}}}, "\"A\" is given twice"},
      {{{"format", 1}, {"programs", {{{"name", "a"}, {"exit_code", "1"}}}}}, "\"exit_code\" must be an unsigned"},
  };
  for (const auto& c : cases) {
    // A given description is written to machine.json before it is checked, so even a refused one
    // leaves a file behind; a new root keeps the cases apart.
    TempRoot root;
    Machine::Options options;
    options.description = &c.description;
    std::string error;
    EXPECT_FALSE(Machine::create(root.path(), options, &error)) << c.description.dump();
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.description.dump() << " -> " << error;
  }

  // The syntax error can only come from a file on disk, as a description passed in the options is
  // already parsed. The file has to be there before create() runs, which would otherwise write the
  // default one.
  TempRoot root;
  fs::create_directories(fs::path(root.path()) / "sim");
  std::ofstream(fs::path(root.path()) / "sim" / "machine.json") << "{ not json";
  std::string error;
  EXPECT_FALSE(Machine::create(root.path(), Machine::Options{}, &error));
  EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
}

TEST(MachineTest, WindowsPathsMapUnderTheRoot) {
  TempRoot root;
  // The folder exists in this spelling, so the lower and upper case variants below have to resolve
  // to it. The file x.conf does not exist and keeps the spelling it was given.
  fs::create_directories(fs::path(root.path()) / "C" / "Program Files" / "Brennavault");
  const std::string r = root.path();
  // In "C:\a\..\..\..\b\.\c" the first ".." leaves a, the next two stay at the drive's root and
  // "." adds nothing, which gives /C/b/c. Dots and spaces at the end of a component are dropped,
  // so "a.. " becomes a. A path without a drive letter lands on C.
  struct Case {
    const char* windows;
    uint32_t error;
    std::string host;
  } cases[] = {
      {"C:\\Program Files\\Brennavault\\x.conf", 0, r + "/C/Program Files/Brennavault/x.conf"},
      {"c:/program files/BRENNAVAULT/x.conf", 0, r + "/C/Program Files/Brennavault/x.conf"},
      {"\\\\?\\C:\\Program Files\\x", 0, r + "/C/Program Files/x"},
      {"C:\\a\\..\\..\\..\\b\\.\\c", 0, r + "/C/b/c"},
      {"C:\\a.. \\b.", 0, r + "/C/a/b"},
      {"D:\\data", 0, r + "/D/data"},
      {"C:", 0, r + "/C"},
      {"\\Windows", 0, r + "/C/Windows"},
      {"relative\\x", 0, r + "/C/relative/x"},
      {"", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\server\\share\\x", ERROR_BAD_NETPATH, ""},
      {"C:\\a?b", ERROR_INVALID_NAME, ""},
      {"C:\\a\\b:stream", ERROR_INVALID_NAME, ""},
      {"\\\\?\\pci#ven_1b36#x", ERROR_INVALID_NAME, ""},
  };
  for (const auto& c : cases) {
    std::string host;
    EXPECT_EQ(map_windows_path(root.path(), c.windows, &host), c.error) << c.windows;
    // The host path is compared only for paths that map; what a refused path leaves in the output
    // is not part of the test.
    if (c.error == 0) {
      EXPECT_EQ(host, c.host) << c.windows;
    }
  }
  // The prefix alone does not make a device path: with a drive letter after it, as in the third
  // check, the path names an ordinary file.
  EXPECT_TRUE(is_device_path("\\\\?\\pci#ven_1b36#x"));
  EXPECT_TRUE(is_device_path("\\\\.\\PHYSICALDRIVE0"));
  EXPECT_FALSE(is_device_path("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_device_path("C:\\x"));
}

TEST(MachineTest, FaultRulesCountCallsFromWhenTheyAreAdded) {
  ScopedMachine m;
  const char* path = "C:\\x.txt";
  // Gives 0 for a successful open and the error code otherwise. The last error is read before
  // CloseHandle can change it, and ignored on success because OPEN_ALWAYS sets
  // ERROR_ALREADY_EXISTS when the file was already there.
  auto open = [&] {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return h == INVALID_HANDLE_VALUE ? error : 0;
  };
  ASSERT_EQ(open(), 0u);
  // The open above came before the rule and does not count, so the second of the next three opens
  // fails. The third succeeds again, as the rule covers that one call only.
  m->faults().fail_nth("CreateFileA", 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(open(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(), 0u);

  int ran = 0;
  // The callback is tied to the first call after this line, so it runs once although two opens
  // follow, and it runs even though the other rule makes that same call fail.
  m->faults().on_call("CreateFileA", 1, [&] { ++ran; });
  m->faults().fail_always("CreateFileA", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(open(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(open(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ran, 1);
  m->faults().clear();
  EXPECT_EQ(open(), 0u);

  // A failed call has no effect on the machine.
  m->faults().fail_nth("CreateFileA", 1, ERROR_DISK_FULL);
  EXPECT_EQ(CreateFileA("C:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(fs::exists(m.host("C:\\new.txt")));

  // Failed calls are in the journal too, with their errors. The eight entries are the first open,
  // three under the counting rule, two under fail_always, one after clear() and the failed
  // creation of new.txt.
  std::vector<uint32_t> errors;
  for (const auto& e : m->journal().calls("CreateFileA")) errors.push_back(e.error);
  EXPECT_EQ(errors, (std::vector<uint32_t>{0, 0, ERROR_ACCESS_DENIED, 0, ERROR_SHARING_VIOLATION,
                                           ERROR_SHARING_VIOLATION, 0, ERROR_DISK_FULL}));
  EXPECT_EQ(m->journal().calls("CreateFileA").back().detail, "C:\\new.txt");
  // The helper closes only valid handles, and four of its opens succeeded.
  EXPECT_EQ(m->journal().count("CloseHandle"), 4u);
}

TEST(MachineTest, VirtualTimeRunsRetryLoopsAtOnce) {
  ScopedMachine m;
  ASSERT_TRUE(m->clock().virtual_time());
  const ULONGLONG ticks = GetTickCount64();
  LARGE_INTEGER qpc0, qpc1, freq;
  ASSERT_TRUE(QueryPerformanceCounter(&qpc0));
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  FILETIME ft0, ft1;
  GetSystemTimeAsFileTime(&ft0);

  // Each Sleep moves the virtual clock by its 1000 ms and returns, so the clocks read below must
  // show exactly 20 seconds more.
  for (int i = 0; i < 20; ++i) Sleep(1000);

  EXPECT_EQ(GetTickCount64() - ticks, 20000u);
  ASSERT_TRUE(QueryPerformanceCounter(&qpc1));
  EXPECT_EQ(qpc1.QuadPart - qpc0.QuadPart, 20 * freq.QuadPart);
  GetSystemTimeAsFileTime(&ft1);
  const auto to64 = [](const FILETIME& f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
  // A FILETIME counts units of 100 ns, 10000000 to the second, so 20 seconds are 200000000 units.
  EXPECT_EQ(to64(ft1) - to64(ft0), 20u * 10000000u);
  EXPECT_EQ(m->journal().count("Sleep"), 20u);

  // A timed wait that would time out moves the clock to its deadline.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 1500), WAIT_TIMEOUT);
  // The 20000 ms slept plus the 1500 ms of the wait.
  EXPECT_EQ(GetTickCount64() - ticks, 21500u);
  m->clock().advance(std::chrono::seconds(60));
  // GetTickCount has only 32 bits. Cutting the start value to the same width keeps the unsigned
  // difference right even if the counter wrapped. The sum is 21500 ms plus the 60000 ms just
  // added.
  EXPECT_EQ(GetTickCount() - static_cast<DWORD>(ticks), 81500u);
  CloseHandle(event);

  m->clock().set_unix_time_ns(int64_t{1718454896} * 1000000000 + 250000000);  // 2024-06-15 12:34:56.25 UTC
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 6);
  EXPECT_EQ(st.wDay, 15);
  // Days of the week count from Sunday as 0, so 6 is Saturday.
  EXPECT_EQ(st.wDayOfWeek, 6);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wMinute, 34);
  EXPECT_EQ(st.wSecond, 56);
  EXPECT_EQ(st.wMilliseconds, 250);

  // Switching to real time and back keeps the tick count from going backwards.
  const ULONGLONG before = GetTickCount64();
  m->clock().set_virtual_time(false);
  EXPECT_GE(GetTickCount64(), before);
  m->clock().set_virtual_time(true);
  EXPECT_GE(GetTickCount64(), before);
}

TEST(MachineTest, DeviceTreeKeepsParentsBeforeChildrenAndRemovesSubtrees) {
  // This description lists no devices, so the tree starts empty and the count at the end covers
  // only what is added here.
  ScopedMachine m(json{{"format", 1}});
  DeviceTree& tree = m->devices();
  std::string error;
  DeviceDesc root;
  root.instance_id = u"ROOT\\0";
  ASSERT_TRUE(tree.add(root, &error)) << error;
  DeviceDesc port;
  port.instance_id = u"PORT\\0";
  // The parent is found whatever the case of its id, and the Parent property later gives the
  // parent's own spelling, ROOT\0.
  port.parent = u"root\\0";
  port.pci = PciLocation{0, 3, 2, 1};
  port.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, u"\\\\?\\port#0", true});
  ASSERT_TRUE(tree.add(port, &error)) << error;
  DeviceDesc leaf;
  leaf.instance_id = u"LEAF\\0";
  leaf.parent = u"PORT\\0";
  ASSERT_TRUE(tree.add(leaf, &error)) << error;

  // The twin has an instance id of its own but reuses the port's interface path in another case,
  // which is enough to refuse it.
  DeviceDesc twin = leaf;
  twin.instance_id = u"LEAF\\1";
  twin.interfaces.push_back({GUID_DEVINTERFACE_DISK, u"\\\\?\\PORT#0", true});
  EXPECT_FALSE(tree.add(twin, &error));
  EXPECT_NE(error.find("already in the tree"), std::string::npos) << error;
  DeviceDesc named = leaf;
  named.instance_id = u"LEAF\\2";
  // The tree works out the parent property from the node's place, so a device that brings its own
  // value is refused.
  named.properties.emplace_back(DEVPKEY_Device_Parent, PropertyValue::string(u"x"));
  EXPECT_FALSE(tree.add(named, &error));

  const auto p = tree.find_device(u"port\\0");
  ASSERT_TRUE(p);
  // Reads the bytes as UTF-16 text up to its terminating null, and shows an absent property as
  // "(none)" so that a mismatch is readable.
  auto text = [](const std::optional<PropertyValue>& v) {
    return v ? std::u16string(reinterpret_cast<const char16_t*>(v->bytes.data())) : u"(none)";
  };
  EXPECT_EQ(text(tree.property(p->devinst, DEVPKEY_Device_LocationInfo)), u"PCI bus 3, device 2, function 1");
  EXPECT_EQ(text(tree.property(p->devinst, DEVPKEY_Device_Parent)), u"ROOT\\0");
  EXPECT_EQ(text(tree.property(p->devinst, DEVPKEY_Device_InstanceId)), u"PORT\\0");
  EXPECT_FALSE(tree.property(tree.find_device(u"ROOT\\0")->devinst, DEVPKEY_Device_Parent));
  // The segment is named only when it is not 0, unlike in the location text checked above.
  EXPECT_EQ(pci_location_text({2, 0, 0, 0}), u"PCI segment 2 bus 0, device 0, function 0");

  // Removing the port takes its leaf along, so of the three nodes added only the root is left. The
  // refused devices never entered the tree, the port's interface can no longer be found, and
  // removing the leaf again fails.
  ASSERT_TRUE(tree.remove(u"PORT\\0"));
  EXPECT_EQ(tree.devices().size(), 1u);
  EXPECT_FALSE(tree.find_interface(u"\\\\?\\port#0"));
  EXPECT_FALSE(tree.remove(u"LEAF\\0"));
}

TEST(MachineTest, ScopedMachinesNestAndPutThePreviousOneBack) {
  ScopedMachine outer;
  EXPECT_EQ(current().get(), &outer.machine());
  std::string inner_root;
  {
    ScopedMachine inner;
    // Copied, because the inner machine is gone by the time the test checks that its folder was
    // deleted.
    inner_root = inner.root();
    EXPECT_EQ(current().get(), &inner.machine());
    EXPECT_NE(inner.root(), outer.root());
  }
  EXPECT_EQ(current().get(), &outer.machine());
  EXPECT_FALSE(fs::exists(inner_root));
  EXPECT_EQ(host_path("C:\\x"), outer.root() + "/C/x");
  // A network path maps to no file of the machine, so it gets the placeholder under the current
  // root instead of an error.
  EXPECT_EQ(host_path("\\\\server\\x"), outer.root() + "/.unmappable/path");
}

}  // namespace
}  // namespace sim
