/*
 * Runs the binding calls on a simulated machine and judges them by its journal of system calls,
 * the controllers' binding state and the captured log. steps() shortens the journal to a list of
 * words, so that a test can compare the whole order of commands and installs with one expected
 * sequence. The machine is a fixture member and so is new for each test; within a test, clearing
 * the journal limits the comparison to what follows. Faults set on the machine or on a single
 * controller make chosen calls fail.
 */
#include "kavriserver/platform/nvme_binding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/nvme_defs.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

// The default machine with the first `bound` controllers on the RAID driver.
json machine_bound(size_t bound) {
  json d = sim::default_description();
  for (size_t i = 0; i < bound; ++i) d["nvme_controllers"][i]["binding"] = "raid";
  return d;
}

// `bound` says how many controllers, counted from index 0, start on the RAID driver. With the
// default of 0 they keep the binding of the default description.
class BindingTest : public ::testing::Test {
 protected:
  explicit BindingTest(size_t bound = 0) : m(machine_bound(bound)) {}

  // The commands and driver installs, in order: "N", "taskmgr", "wmiapsrv", "install
  // <driver>" (with "!" when it failed), "Y".
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const sim::JournalEntry& e : m->journal().entries()) {
      // A command outside the four known ones is kept as "? " and its text, so that it breaks the
      // comparison instead of going unnoticed.
      if (e.function == "crt_system") {
        if (e.detail == "diskperf.exe -N >nul 2>&1") out.push_back("N");
        else if (e.detail == "diskperf.exe -Y >nul 2>&1") out.push_back("Y");
        else if (e.detail == "taskkill /F /IM taskmgr* >nul 2>&1") out.push_back("taskmgr");
        else if (e.detail == "taskkill /F /IM wmiapsrv* >nul 2>&1") out.push_back("wmiapsrv");
        else out.push_back("? " + e.detail);
      } else if (e.function == "DiInstallDevice") {
        const bool raid = e.detail.find("Kavri NVMe Controller") != std::string::npos;
        // A failed install is marked and not dropped, which lets a test see that the closing
        // command still followed it.
        out.push_back(std::string("install ") + (raid ? "raid" : "inbox") + (e.error != 0 ? "!" : ""));
      }
    }
    return out;
  }
  std::string desc(size_t i) {
    const auto v = m->devices().property(m->devices().find_device(m->storage().controller_instance_id(i))->devinst,
                                         DEVPKEY_Device_DriverDesc);
    // The property's bytes are a zero-terminated UTF-16 string; a device without the property
    // gives an empty one.
    return v ? sim::narrow(std::u16string(reinterpret_cast<const char16_t*>(v->bytes.data()))) : "";
  }
  std::set<std::string> nvme_disks() {
    std::set<std::string> disks;
    list_disks(&disks, false, true);
    return disks;
  }

  sim::ScopedMachine m;
};

using Seq = std::vector<std::string>;

TEST_F(BindingTest, BindAndUnbindByNqn) {
  const std::string nqn = m->nvme().nqn(1);
  ASSERT_EQ(bind_nvme_by_nqn(nqn), 0);
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install raid", "Y"}));
  EXPECT_TRUE(m->nvme().bound_to_raid(1));
  EXPECT_EQ(desc(1), "Kavri NVMe Controller");
  // The controller left the disks but keeps its interface, and still answers Identify.
  EXPECT_EQ(nvme_disks().size(), m->nvme().size() - 1);
  EXPECT_EQ(nvme_disks().count(sim::narrow(m->storage().nvme_disk_path(1))), 0u);
  std::string path;
  ASSERT_EQ(get_devpath_by_nqn(nqn, &path, true), 0);
  EXPECT_EQ(path, sim::narrow(m->storage().controller_path(1)));

  // Already bound: nothing runs.
  LogCapture log;
  m->journal().clear();
  // The search among inbox controllers misses and the one among bound controllers hits, so
  // bind_nvme_by_nqn returns before change_driver.
  EXPECT_EQ(bind_nvme_by_nqn(nqn), 0);
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(log.has(spdlog::level::debug, "nqn " + nqn + " binded to kavri"));

  ASSERT_EQ(unbind_nvme_by_nqn(nqn), 0);
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install inbox", "Y"}));
  EXPECT_FALSE(m->nvme().bound_to_raid(1));
  EXPECT_EQ(desc(1), "Standard NVM Express Controller");
  EXPECT_EQ(nvme_disks().size(), m->nvme().size());
  EXPECT_TRUE(log.has(spdlog::level::debug, "unbind " + nqn + " done"));

  // By path; a second unbind finds the driver already there and installs nothing.
  m->journal().clear();
  ASSERT_EQ(bind_nvme_by_nqn(nqn), 0);
  // The path was read while the controller was bound earlier; it still names the controller after
  // an unbind and a new bind.
  EXPECT_EQ(unbind_nvme_by_path(nqn, path), 0);
  EXPECT_EQ(unbind_nvme_by_path(nqn, path), 0);
  // Fourteen entries: five for the bind, five for the first unbind and four for the second. The
  // call by path does no search beforehand, so the commands run before bind_nvme_ctrl finds
  // nothing to install.
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install raid", "Y", "N", "taskmgr", "wmiapsrv",
                          "install inbox", "Y", "N", "taskmgr", "wmiapsrv", "Y"}));
}

TEST_F(BindingTest, UnknownNqnsRunNoCommand) {
  LogCapture log;
  EXPECT_EQ(bind_nvme_by_nqn("nqn.2024-01.org.example:none"), -2);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get devpath of nqn nqn.2024-01.org.example:none"));
  // unbind_nvme_by_nqn searches only bound controllers, so one that exists but is on the inbox
  // driver counts as not found.
  EXPECT_EQ(unbind_nvme_by_nqn(m->nvme().nqn(0)), -2);  // on the inbox driver
  EXPECT_TRUE(steps().empty());
  // A path is not checked before the sequence starts: the commands run, and -2 comes from opening
  // the interface between them.
  EXPECT_EQ(unbind_nvme_by_path("x", "\\\\?\\pci#none"), -2);
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "Y"}));
}

TEST_F(BindingTest, FailedChangesKeepTheCommandOrderAndFail) {
  LogCapture log;
  const std::string nqn = m->nvme().nqn(0);
  // ERROR_GEN_FAILURE is 31, the number expected in the log texts below.
  m->faults().fail_nth("DiInstallDevice", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(bind_nvme_by_nqn(nqn), -22);
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install raid!", "Y"}));
  EXPECT_TRUE(log.has(spdlog::level::err, "DiInstallDevice failed: 31"));
  EXPECT_TRUE(log.has(spdlog::level::err, "bind " + nqn + " failed"));
  EXPECT_FALSE(m->nvme().bound_to_raid(0));

  // No compatible driver is the wanted one: nothing is installed, and that is a failure.
  m->journal().clear();
  // The enumeration ends at index 0 with no driver chosen. install_driver has no API error to
  // report then and turns the missing choice into -22.
  m->faults().fail_always("SetupDiEnumDriverInfoW", ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(bind_nvme_by_nqn(nqn), -22);
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "Y"}));
  EXPECT_FALSE(m->nvme().bound_to_raid(0));
  m->faults().clear();

  // Two detail calls are made for a driver: the first asks for the size and may fail, the second
  // reads the data, and its failure ends the search.
  m->faults().fail_nth("SetupDiGetDriverInfoDetailW", 2, ERROR_GEN_FAILURE);  // the sized call
  EXPECT_EQ(bind_nvme_by_nqn(nqn), -22);
  EXPECT_TRUE(log.has(spdlog::level::err, "SetupDiGetDriverInfoDetail failed: 31"));
  // A build that fails leaves no list to destroy. It is the one extra in the count at the end:
  // since the journal was cleared there are three builds and two destroys.
  m->faults().fail_nth("SetupDiBuildDriverInfoList", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(bind_nvme_by_nqn(nqn), -22);
  m->faults().fail_nth("SetupDiCreateDeviceInfoList", 1, ERROR_NOT_ENOUGH_MEMORY);
  // Called directly, so neither the lock nor the system commands are involved; without a device
  // list the result is -2 and not -22.
  EXPECT_EQ(bind_nvme_ctrl(to_wide(sim::narrow(m->storage().controller_path(0)).c_str(), CP_UTF8), true), -2);
  EXPECT_FALSE(m->nvme().bound_to_raid(0));
  // The driver lists were given back every time.
  EXPECT_EQ(m->journal().count("SetupDiBuildDriverInfoList"), m->journal().count("SetupDiDestroyDriverInfoList") + 1);
}

TEST_F(BindingTest, AChangeThatNeedsARebootStillSucceeds) {
  LogCapture log;
  m->storage().set_install_needs_reboot(true);
  EXPECT_EQ(bind_nvme_by_nqn(m->nvme().nqn(3)), 0);
  // The newline belongs to the message itself, and the capture compares the whole text.
  EXPECT_TRUE(log.has(spdlog::level::info, "Please reboot to finish!!!\n"));
  EXPECT_TRUE(m->nvme().bound_to_raid(3));
}

// Starts with controllers 0, 1 and 2 bound, the state in which a pass over unused controllers has
// something to decide.
class StartupUnbindTest : public BindingTest {
 protected:
  StartupUnbindTest() : BindingTest(3) {}
};

TEST_F(StartupUnbindTest, OnlyUnconfiguredReadableControllersGoBack) {
  // Controller 2 does not answer Identify at the moment: it may be a configured drive.
  sim::NvmeFault fault;
  fault.admin = true;
  fault.opcode = 0x06;
  fault.status = sim::nvme::make_status(0, 0x06);  // internal error
  m->nvme().controller(2).add_fault(fault);
  LogCapture log;
  // Controller 0 stays because it is configured and 2 because it cannot be read, so only 1 goes
  // back. The second identifier matches no controller and changes nothing.
  EXPECT_EQ(unbind_unused_nvme({m->nvme().nqn(0), "nqn.2024-01.org.example:gone"}), 0);
  EXPECT_TRUE(m->nvme().bound_to_raid(0));
  EXPECT_FALSE(m->nvme().bound_to_raid(1));
  EXPECT_TRUE(m->nvme().bound_to_raid(2));
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install inbox", "Y"}));

  m->nvme().controller(2).clear_faults();
  m->journal().clear();
  // With an empty list no bound controller is configured. Controller 1 is already on the inbox
  // driver and is not visited again.
  EXPECT_EQ(unbind_unused_nvme({}), 0);
  EXPECT_FALSE(m->nvme().bound_to_raid(0));
  EXPECT_FALSE(m->nvme().bound_to_raid(2));
  // Two changes, for controllers 0 and 2, of five steps each.
  EXPECT_EQ(steps().size(), 10u);
}

TEST_F(StartupUnbindTest, DecidesOnTheIdentityReadInItsOwnPass) {
  // Controller 0 is configured and fails only its next Identify Controller; controller 2
  // fails every one; controller 1 is unconfigured and answers.
  sim::NvmeFault once;
  once.admin = true;
  once.opcode = 0x06;
  once.nth = 1;
  once.status = sim::nvme::make_status(0, 0x06);
  m->nvme().controller(0).add_fault(once);
  // The copy keeps the opcode and status; nth = 0 turns the single failure into a lasting one.
  sim::NvmeFault always = once;
  always.nth = 0;
  m->nvme().controller(2).add_fault(always);
  LogCapture log;
  // Controller 0's only failure falls in this pass, so it is kept as unreadable, before its NQN
  // could be compared with the list.
  EXPECT_EQ(unbind_unused_nvme({m->nvme().nqn(0)}), 0);
  EXPECT_TRUE(m->nvme().bound_to_raid(0)) << "a configured controller is never handed back";
  EXPECT_FALSE(m->nvme().bound_to_raid(1));
  EXPECT_TRUE(m->nvme().bound_to_raid(2)) << "an unreadable controller may be a configured drive";
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install inbox", "Y"}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Leave " + sim::narrow(m->storage().controller_path(2)) +
                                               " bound: its identity cannot be read (-22)"));

  // Once they answer, the decision is the NQN read then: the configured one (given with
  // trailing blanks) stays, the other goes.
  m->nvme().controller(2).clear_faults();
  m->journal().clear();
  // The two added blanks are trimmed before the comparison, and the NQN read from the controller
  // is trimmed as well, so the two are equal.
  EXPECT_EQ(unbind_unused_nvme({m->nvme().nqn(0) + "  "}), 0);
  EXPECT_TRUE(m->nvme().bound_to_raid(0));
  EXPECT_FALSE(m->nvme().bound_to_raid(2));
  EXPECT_EQ(steps(), (Seq{"N", "taskmgr", "wmiapsrv", "install inbox", "Y"}));
}

TEST_F(BindingTest, ConcurrentChangesNeverOverlap) {
  constexpr int kThreads = 8;
  std::vector<std::string> nqns;
  for (size_t i = 0; i < 4; ++i) nqns.push_back(m->nvme().nqn(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&nqns, t] {
      // Eight threads share four controllers: threads 0 and 4 both take controller 0, so changes
      // compete for one controller as well as for the lock.
      const std::string& nqn = nqns[t % 4];
      for (int round = 0; round < 3; ++round) {
        // The results are not checked: the path is looked up before the lock is taken, so another
        // thread may have moved the controller by the time the change runs.
        bind_nvme_by_nqn(nqn);
        unbind_nvme_by_nqn(nqn);
      }
    });
  }
  // With nothing configured this pass unbinds whatever it finds bound, and it holds the lock
  // across several changes.
  std::thread startup([] { unbind_unused_nvme({}); });
  for (std::thread& t : threads) t.join();
  startup.join();
  // Every change sits whole inside its own command sequence.
  const Seq s = steps();
  ASSERT_FALSE(s.empty());
  size_t i = 0;
  while (i < s.size()) {
    // The shortest sequence is four entries: three commands and the closing "Y".
    ASSERT_LE(i + 4, s.size());
    EXPECT_EQ(Seq(s.begin() + i, s.begin() + i + 3), (Seq{"N", "taskmgr", "wmiapsrv"})) << i;
    i += 3;
    // The install is optional, because a change that finds the wanted driver already there runs
    // the commands only.
    if (s[i].rfind("install", 0) == 0) ++i;
    ASSERT_LT(i, s.size());
    EXPECT_EQ(s[i], "Y") << i;
    ++i;
  }
  // Puts back whatever the threads may have left bound, so that the final check does not depend on
  // their timing.
  unbind_unused_nvme({});
  for (size_t c = 0; c < 4; ++c) EXPECT_FALSE(m->nvme().bound_to_raid(c)) << c;
}

}  // namespace
}  // namespace kavri
