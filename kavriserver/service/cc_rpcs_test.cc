// The consistency-check, configuration and event methods over real gRPC, on an initialised
// service of the product's parts (the LED manager a recording stand-in); writes are read
// back from the configuration file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kavriserver/common/api_server.h"
#include "kavriserver/common/kavriapi.grpc.pb.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/gpu/gpu_test_util.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/cc_manager.h"
#include "kavriserver/service/kavri_service.h"
#include "kavriserver/service/process_globals.h"
#include "kavriserver/service/rollback_list.h"
#include "kavriserver/storage/kavri_config.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

// Stands in for the product's LED manager and keeps what the handlers did to it: the last
// configuration and a count of applies and clears. It has no lock of its own. The calls come from
// gRPC handler threads, so a test reads the fields under the service's service_lock.
class RecordingLed : public LedControl {
 public:
  int set_config(const kvapi::LedConfig& config) override {
    applied = config;
    configured_ = true;
    ++sets;
    return 0;
  }
  bool configured() const override { return configured_; }
  // Leaves `applied` as it was, so a test must look at `clears`, not at the old configuration, to
  // see that a clear took place.
  void clear_config() override {
    configured_ = false;
    ++clears;
  }
  void query_led_reg(uint64_t, int) override {}
  // Every lookup fails, and the slot is still written, so a caller that ignores the result reads
  // all ones rather than an uninitialised value.
  int get_slot_by_bdf(uint64_t, uint32_t* slot) override {
    *slot = 0xFFFFFFFFu;
    return -2;
  }
  void set_pd_state_led(const PdLedInfo&) override {}
  void locate_pd(const PdLedInfo&) override {}
  void set_pd_led_pattern(const PdLedInfo&, kvapi::LedPattern) override {}
  void release_pd_led(const PdLedInfo&) override {}

  kvapi::LedConfig applied;
  int sets = 0;
  int clears = 0;

 private:
  bool configured_ = false;
};

// Runs a whole service and gRPC server per test on a simulated machine, with the client stub in
// the same process. Tests therefore see both sides: replies through stub_, and the state behind
// them through service_, config_ and led_, which need service_lock while the server is running.
class CcRpcTest : public ::testing::Test {
 protected:
  CcRpcTest() : machine_(test_util::gpu_machine_description()) {}

  void SetUp() override {
    test_util::bind_test_cc_events();
    // Set before start_service so that the hooks list is in place when the service is built.
    // TearDown runs the hooks and then clears the pointer, which would otherwise outlive the
    // fixture member it points to.
    shutdown_cleaner.store(&hooks_);
    start_service();
  }
  void TearDown() override {
    stop_service();
    hooks_.run_all();
    shutdown_cleaner.store(nullptr);
  }
  // Builds service, server and stub in that order. `deps` is taken by value, so a caller can pass
  // a table with parts removed; the LED, worker and LED-loading entries are replaced here in any
  // case. With a non-zero `expected_init` the server is still started, which lets a test call a
  // service whose init failed.
  void start_service(ServiceDeps deps = product_service_deps(), int expected_init = 0) {
    config_ = KavriConfig::instance();
    ASSERT_TRUE(config_);
    led_ = std::make_shared<RecordingLed>();
    // Hands out the fixture's own recorder, so the object the service drives is the one the test
    // reads. The lambda captures `this`, so the service must be gone before the fixture is.
    deps.led_manager = [this]() -> std::shared_ptr<LedControl> { return led_; };
    // No worker: its cycles would run the machine's virtual clock on by a second each.
    deps.worker_thread = nullptr;
    deps.load_led_config = nullptr;  // no LED configuration applied at start-up
    service_ = std::make_unique<KavriService>(open_kernel_interface(), config_, 4, deps);
    ASSERT_EQ(service_->init(), expected_init);
    int port = 0;
    // Port 0 lets the system pick a free port, which comes back in `port` for the channel below;
    // tests running side by side do not collide.
    server_ = start_api_server(service_.get(), "127.0.0.1:0", &port);
    ASSERT_TRUE(server_);
    stub_ = kvapi::KavriAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  // The server goes first: Shutdown waits for calls in progress, so no handler is inside the
  // service when it is stopped and destroyed. The null checks matter because a test may call this
  // itself and TearDown then calls it again.
  void stop_service() {
    if (server_) server_->Shutdown();
    server_.reset();
    if (service_) service_->stop();
    KavriService::destroy(std::move(service_));
    // Drops the fixture's reference too, so that it does not keep the old configuration alive
    // across a restart within a test.
    config_.reset();
  }
  // Translates the machine's path to the real file and reads it whole, in binary. A missing file
  // gives an empty string, so a before-and-after comparison also holds when nothing has been
  // written yet.
  std::string file_bytes() {
    std::ifstream in(machine_.host(kavri_conf_path()), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Parses the file rather than asking config_, so a passing check shows that the change reached
  // the disk and not just the record in memory.
  kvapi::KavriConfig stored() {
    kvapi::KavriConfig record;
    EXPECT_TRUE(record.ParseFromString(file_bytes()));
    return record;
  }

  // Makes one blocking call through a pointer to a stub method. Each call gets a fresh
  // ClientContext because gRPC does not allow one to be reused.
  template <class Req, class Rep>
  grpc::Status call(grpc::Status (kvapi::KavriAPI::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
                    const Req& req, Rep* rep) {
    grpc::ClientContext context;
    return (stub_.get()->*method)(&context, req, rep);
  }
  // The type is a plain int so that tests can send numbers the enum has no name for.
  grpc::Status describe(int type, kvapi::ConfigDescribeReply* rep) {
    kvapi::ConfigDescribeRequest req;
    req.set_type(static_cast<kvapi::ConfigType>(type));
    return call(&kvapi::KavriAPI::Stub::ConfigDescribe, req, rep);
  }
  grpc::Status edit(const kvapi::ConfigEditRequest& req) {
    kvapi::ConfigEditReply rep;
    return call(&kvapi::KavriAPI::Stub::ConfigEdit, req, &rep);
  }
  // Fills the SED part whatever the type is, so an LED deletion carries one as well, with flags 0
  // and an empty GUID.
  grpc::Status remove(int type, uint32_t flags = 0, const std::string& guid = "", uint32_t range = 0) {
    kvapi::ConfigDeleteRequest req;
    req.set_type(static_cast<kvapi::ConfigType>(type));
    req.mutable_sed_req()->set_flags(flags);
    req.mutable_sed_req()->set_guid(guid);
    req.mutable_sed_req()->set_range(range);
    kvapi::ConfigDeleteReply rep;
    return call(&kvapi::KavriAPI::Stub::ConfigDelete, req, &rep);
  }
  grpc::Status edit_sed(const std::map<std::string, std::map<uint32_t, std::string>>& keys) {
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_SED);
    for (const auto& [guid, ranges] : keys) {
      // The map's operator[] creates the entry, so a GUID given with no ranges is still sent, with
      // an empty key map.
      auto& entry = (*req.mutable_sed_conf()->mutable_key_map())[guid];
      for (const auto& [range, key] : ranges) (*entry.mutable_range_key())[range] = key;
    }
    return edit(req);
  }
  std::vector<std::string> sed_guids() {
    kvapi::ConfigDescribeReply rep;
    EXPECT_TRUE(describe(kvapi::CT_SED, &rep).ok());
    std::vector<std::string> guids(rep.sed_reply().guids().begin(), rep.sed_reply().guids().end());
    std::sort(guids.begin(), guids.end());  // the map's own order
    return guids;
  }
  kvapi::CCDescribeReply cc_describe() {
    kvapi::CCDescribeReply rep;
    EXPECT_TRUE(call(&kvapi::KavriAPI::Stub::CCDescribe, kvapi::Void(), &rep).ok());
    return rep;
  }

  // Declared first, so it is built before and destroyed after all the members that work on the
  // simulated machine.
  sim::ScopedMachine machine_;
  RollbackList hooks_;
  // The same object the service uses. Tests change its record directly, under service_lock, to set
  // up states that no call here produces.
  std::shared_ptr<KavriConfig> config_;
  std::shared_ptr<RecordingLed> led_;
  std::unique_ptr<KavriService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kvapi::KavriAPI::Stub> stub_;
};

// Types other than LED and SED are unknown to all three methods, and nothing is written.
TEST_F(CcRpcTest, UnknownConfigTypesAreNotFoundForEveryMethod) {
  // Taken once before the loop: the comparison at the end covers all six calls together.
  const std::string before = file_bytes();
  for (int type : {static_cast<int>(kvapi::CT_KAVRI), 7}) {
    SCOPED_TRACE(type);
    const std::string text = "Unknown config type: " + std::to_string(type);
    kvapi::ConfigDescribeReply rep;
    grpc::Status s = describe(type, &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), text);
    kvapi::ConfigEditRequest req;
    req.set_type(static_cast<kvapi::ConfigType>(type));
    s = edit(req);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), text);
    // Flags 1 deletes every key when the type is SED, so this is the widest deletion there is, and
    // it must still leave the file alone.
    s = remove(type, 1);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), text);
  }
  EXPECT_EQ(file_bytes(), before);
}

// Follows one LED configuration through its life, checking after the edit and the deletion that
// recorder, file and description agree.
TEST_F(CcRpcTest, TheLedConfigurationIsAppliedStoredDescribedAndCleared) {
  kvapi::ConfigDescribeReply rep;
  grpc::Status s = describe(kvapi::CT_LED, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "LED config does not exist");

  kvapi::ConfigEditRequest req;
  req.set_type(kvapi::CT_LED);
  req.mutable_led_conf()->set_auto_import(true);
  ASSERT_TRUE(edit(req).ok());
  {
    // The counters are written on a gRPC thread; the lock orders this read after the handler's
    // write.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(led_->sets, 1);
    EXPECT_TRUE(led_->applied.auto_import());
  }
  EXPECT_TRUE(stored().led_conf().auto_import());
  ASSERT_TRUE(describe(kvapi::CT_LED, &rep).ok());
  EXPECT_TRUE(rep.led_conf().auto_import());

  ASSERT_TRUE(remove(kvapi::CT_LED).ok());
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(led_->clears, 1);
  }
  // Tests presence, not content: the deletion removes the field, whereas an empty configuration
  // would still be present and would be described.
  EXPECT_FALSE(stored().has_led_conf());
  s = describe(kvapi::CT_LED, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);

  // A request that carries drive keys instead applies and stores an empty LED configuration.
  kvapi::ConfigEditRequest sed_only;
  // The type alone picks the branch. The LED part is unset here, so a default configuration is
  // applied, which turns auto_import from true back to false and brings `sets` to 2.
  sed_only.set_type(kvapi::CT_LED);
  (*sed_only.mutable_sed_conf()->mutable_key_map())["g"];
  ASSERT_TRUE(edit(sed_only).ok());
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    EXPECT_EQ(led_->sets, 2);
    EXPECT_FALSE(led_->applied.auto_import());
  }
  // Both checks are needed: the first tells a stored empty configuration from none at all, the
  // second shows that it is empty.
  EXPECT_TRUE(stored().has_led_conf());
  EXPECT_FALSE(stored().led_conf().auto_import());
}

// Drive keys: stored scrambled, described by GUID only, a refused key stores nothing, a
// deletion takes the range-0 key (and the clear copy in the drive records), flags 1 takes
// all; schedule and keys survive a restart.
TEST_F(CcRpcTest, DriveKeysAreStoredScrambledAndDeletedFromFileAndDriveRecords) {
  ASSERT_TRUE(edit_sed({{"nqn.a", {{0, "key-a0"}, {1, "key-a1"}}}, {"nqn.b", {{0, "key-b0"}}}}).ok());
  EXPECT_EQ(sed_guids(), (std::vector<std::string>{"nqn.a", "nqn.b"}));
  // Kept in a named variable because `keys` below refers into it; a reference into the temporary
  // that stored() returns would dangle.
  const kvapi::KavriConfig file = stored();
  const auto& keys = file.sed_conf().key_map();
  ASSERT_EQ(keys.count("nqn.a"), 1u);
  EXPECT_EQ(keys.at("nqn.a").range_key().at(0), sed_scramble("key-a0", "nqn.a"));
  EXPECT_EQ(keys.at("nqn.a").range_key().at(1), sed_scramble("key-a1", "nqn.a"));
  // Would catch a scramble that returns its input, which the two comparisons above would let
  // through.
  EXPECT_NE(keys.at("nqn.a").range_key().at(0), "key-a0");

  // A refused key (no GUID) fails the whole request: nothing stored, nothing written.
  const std::string before = file_bytes();
  // The valid nqn.c key travels with the bad one on purpose: it must not be stored either,
  // whichever entry the service looks at first.
  const grpc::Status refused = edit_sed({{"nqn.c", {{0, "key-c0"}}}, {"", {{3, "key"}}}});
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(refused.error_message().find("range 3"), std::string::npos) << refused.error_message();
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(sed_guids(), (std::vector<std::string>{"nqn.a", "nqn.b"}));

  // A drive record holding the clear key of nqn.a, as drive creation leaves it.
  kvapi::PhysicalDriveConfig record;
  record.set_guid("nqn.a");
  record.set_sed_key("key-a0");
  {
    // Changes the record in memory only. It is the deletion below that brings drive record 9 to
    // the file, which is why at(9) can then find it there with its key blanked.
    std::lock_guard<std::mutex> lock(service_->service_lock);
    (*config_->record().mutable_pd_map_v3())[9] = record;
  }
  ASSERT_TRUE(remove(kvapi::CT_SED, 0, "nqn.a", 1).ok()) << "range 0 whatever the request says";
  const kvapi::KavriConfig after = stored();
  EXPECT_EQ(after.sed_conf().key_map().at("nqn.a").range_key().count(0), 0u);
  EXPECT_EQ(after.sed_conf().key_map().at("nqn.a").range_key().count(1), 1u);
  EXPECT_EQ(stored().pd_map_v3().at(9).sed_key(), "");
  // nqn.a still has its range-1 key, yet the answer is NOT_FOUND, because a deletion by GUID looks
  // for the range-0 key and that one is gone.
  const grpc::Status again = remove(kvapi::CT_SED, 0, "nqn.a");
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "nqn.a not found in SED key map");

  // Flags 1: every key, also when none is left; the drive records lose theirs.
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    (*config_->record().mutable_pd_map_v3())[9].set_sed_key("key-b0");
    (*config_->record().mutable_pd_map_v3())[9].set_guid("nqn.b");
  }
  ASSERT_TRUE(remove(kvapi::CT_SED, 1).ok());
  EXPECT_TRUE(stored().sed_conf().key_map().empty());
  EXPECT_EQ(stored().pd_map_v3().at(9).sed_key(), "");
  EXPECT_TRUE(sed_guids().empty());
  // With nothing left to delete this still succeeds, unlike the repeated deletion by GUID above.
  ASSERT_TRUE(remove(kvapi::CT_SED, 1).ok());

  // The schedule and the keys survive the end of the process.
  ASSERT_TRUE(edit_sed({{"nqn.c", {{0, "key-c0"}}}}).ok());
  kvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(kvapi::CCS_WEEKLY);
  // The simulated clock starts at 1,704,067,200, so this base is 95,932,800 seconds ahead, and the
  // next weekly start is the base itself.
  mode.set_base_epoch(1'800'000'000);
  kvapi::Void none;
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::CCSetScheduleMode, mode, &none).ok());
  const kvapi::CCDescribeReply cc = cc_describe();
  EXPECT_EQ(cc.next_schedule_epoch(), 1'800'000'000) << "the base lies ahead";
  // Imitates the end of the process: the service and the fixture's references go first, then the
  // shutdown hooks run. Only after that do the instance() calls below stand for a new process
  // reading the file.
  stop_service();
  hooks_.run_all();
  std::shared_ptr<KavriConfig> reloaded = KavriConfig::instance();
  ASSERT_TRUE(reloaded);
  // Comes back in clear text, so the scrambling is undone on the way out.
  EXPECT_EQ(reloaded->get_sed_key("nqn.c", 0), "key-c0");
  std::shared_ptr<CCManager> scheduler = CCManager::instance();
  ASSERT_TRUE(scheduler);
  EXPECT_EQ(scheduler->schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(scheduler->base_epoch(), 1'800'000'000);
}

// Sets each consistency-check option once and compares the description with the file, then tries a
// start and a stop that have nothing to work on.
TEST_F(CcRpcTest, ConsistencyCheckSettingsAreStoredAndStartsAndStopsAnswerAsTheSchedulerDoes) {
  kvapi::Void none;
  kvapi::CCSetExcludedDGsRequest excluded;
  // Unsorted and with a repeat: 3, 1, 3 must come back as 1, 3, both in the description and in the
  // file.
  for (uint32_t id : {3u, 1u, 3u}) excluded.add_dg_ids(id);
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::CCSetExcludedDGs, excluded, &none).ok());
  // An id no drive group can have refuses the whole list.
  kvapi::CCSetExcludedDGsRequest beyond = excluded;
  // The list now holds 3, 1, 3 and 9. One bad id rejects it whole, and the checks below still find
  // the earlier 1, 3.
  beyond.add_dg_ids(9);
  const grpc::Status refused = call(&kvapi::KavriAPI::Stub::CCSetExcludedDGs, beyond, &none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "DG9 cannot exist: drive-group ids are 0 to 3; nothing was changed");
  kvapi::CCSetPolicyRequest policy;
  policy.set_policy(kvapi::CCP_NONE);
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::CCSetPolicy, policy, &none).ok());
  kvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(kvapi::CCS_CONTINUOUSLY);
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::CCSetScheduleMode, mode, &none).ok());

  const kvapi::CCDescribeReply cc = cc_describe();
  EXPECT_EQ(std::vector<uint32_t>(cc.excluded_dgs().begin(), cc.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(cc.cc_policy(), kvapi::CCP_NONE);
  EXPECT_EQ(cc.schedule_mode(), kvapi::CCS_CONTINUOUSLY);
  // Continuous mode has no predicted start time, so 0 is reported.
  EXPECT_EQ(cc.next_schedule_epoch(), 0);
  const kvapi::CCConfig file = stored().cc_conf();
  EXPECT_EQ(std::vector<uint32_t>(file.excluded_dgs().begin(), file.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(file.policy(), kvapi::CCP_NONE);
  EXPECT_EQ(file.schedule_mode(), kvapi::CCS_CONTINUOUSLY);

  // Installed under the service lock, which the handlers take before they log.
  std::optional<test_util::LogCapture> log;
  {
    std::lock_guard<std::mutex> lock(service_->service_lock);
    log.emplace();
  }
  kvapi::CCStartManualTaskRequest start;
  // This test creates no drive groups, so the request names a group that does not exist and no
  // sub-task can be made.
  start.add_dg_ids(1);
  grpc::Status s = call(&kvapi::KavriAPI::Stub::CCStartManualTask, start, &none);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  s = call(&kvapi::KavriAPI::Stub::CCStopCurrentTask, kvapi::Void(), &none);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to stop current CC: No running CC task.");
  // The log line carries the method's name in front; the status sent to the client does not.
  EXPECT_TRUE(log->has(spdlog::level::err, "CCStopCurrentTask: Failed to stop current CC: No running CC task."));
}

TEST_F(CcRpcTest, EventsAreListedPurgedAndTheCatalogueIsGivenEvenWithoutAService) {
  std::shared_ptr<KavriEventDB> db = KavriEventDB::existing();
  ASSERT_TRUE(db);
  // Empties the database first, so that events recorded during start-up cannot upset the exact
  // count of two below.
  ASSERT_EQ(db->purge_events(0, 0), 0);
  ASSERT_EQ(db->insert_event(20027, {{"dg_id", "1"}}), 0);
  ASSERT_EQ(db->insert_event(20029, {{"dg_id", "1"}, {"dg_offset", "100~101"}}), 0);

  kvapi::EventListRequest list;
  // The start is left at 0, so the range covers every possible time.
  list.set_endtime(UINT64_MAX);
  kvapi::EventListReply events;
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::EventList, list, &events).ok());
  ASSERT_EQ(events.event_list_size(), 2);
  EXPECT_EQ(events.event_list(0).event_type(), 20027u);
  EXPECT_EQ(events.event_list(1).event_type(), 20029u);
  EXPECT_EQ(events.event_list(1).event_keys().at("dg_offset"), "100~101");
  // Ids grow in order of insertion, and the list comes back in that order.
  EXPECT_GT(events.event_list(1).id(), events.event_list(0).id());

  kvapi::EventDeleteRequest purge;  // entries 0: every row
  kvapi::Void none;
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::EventDelete, purge, &none).ok());
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::EventList, list, &events).ok());
  EXPECT_EQ(events.event_list_size(), 0);

  kvapi::EventJsonReply catalogue;
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::EventJson, kvapi::EventJsonRequest(), &catalogue).ok());
  EXPECT_EQ(static_cast<size_t>(catalogue.eventjson_map_size()), db->catalogue().size());
  EXPECT_EQ(catalogue.eventjson_map().at("bv.raid.dg.1_2_x_cc_start").code(), 20027u);

  // A start-up that fails after opening the database drops the service's reference; the
  // catalogue still answers from the process's open database.
  stop_service();
  ServiceDeps failing = product_service_deps();
  // Without this part init fails with -22. The server is started all the same, so the calls below
  // reach a service that is not initialised.
  failing.cc_manager = nullptr;
  start_service(failing, -22);
  kvapi::EventJsonReply after;
  // `db` is still held by this test, so the database object is alive here although the service has
  // let go of its own reference.
  ASSERT_TRUE(call(&kvapi::KavriAPI::Stub::EventJson, kvapi::EventJsonRequest(), &after).ok());
  EXPECT_EQ(after.eventjson_map_size(), catalogue.eventjson_map_size());
  // The contrast to the catalogue call: listing events needs an initialised service and is turned
  // away with UNAVAILABLE.
  const grpc::Status gated = call(&kvapi::KavriAPI::Stub::EventList, list, &events);
  EXPECT_EQ(gated.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kavri
