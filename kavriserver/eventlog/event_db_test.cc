/*
 * Exercises KavriEventDB on real SQLite files inside a simulated machine whose clock supplies the
 * event times. Tests record, list, count and purge through the process-wide instance, and where
 * the stored form matters they look at the same file through a second connection, RawDb. An old
 * table or a catalogue file has to be in place before the instance() call that is to read it.
 * Because the instance is process-wide state, the fixture releases it after each test, and tests
 * that reopen the database must also let go of their own reference. The restart test does without
 * the fixture: Boot runs two machines in turn over one TempRoot folder.
 */
#include "kavriserver/eventlog/event_db.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "port/host_path.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Keys = std::map<std::string, std::string>;
using Cell = std::optional<std::string>;

// A second connection to the event database file, to set up and inspect what the
// product's connection stores.
class RawDb {
 public:
  // sqlite3_open creates a missing file, so a test can build the old table here before the first
  // instance() call. The folder must already exist.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  // sqlite3_close refuses while a prepared statement is still alive, so query() has to finalize
  // what it prepares.
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() { return db_; }

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    // SQLite allocates the message, so it goes back through sqlite3_free, which accepts the null
    // left by a success.
    sqlite3_free(error);
  }

  // Gives every column as text, whatever its type: an integer 10 comes back as "10", and SQL NULL
  // as an empty optional, distinct from an empty text. A statement that does not compile is
  // reported and gives no rows, because stmt stays null.
  std::vector<std::vector<Cell>> query(const std::string& sql) {
    std::vector<std::vector<Cell>> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The pointer is valid only until the next step or finalize, so the text is copied into
        // the Cell at once.
        const auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? Cell(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // Reads the first cell of the first row as a number. No row, or NULL in that cell, gives -1,
  // which no count(*) can return.
  int64_t count(const std::string& sql) {
    const auto rows = query(sql);
    return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
  }

  // The name is pasted between single quotes, so it must not contain one itself.
  bool has_table(const std::string& name) {
    return count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + name + "';") == 1;
  }

 private:
  sqlite3* db_ = nullptr;
};

class EventDbTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone and before machine_ is destroyed. Without it
  // the next test's instance() would return this test's database.
  void TearDown() override { KavriEventDB::release_instance(); }

  // The path as the host names it, which SQLite and std::filesystem need to reach the file
  // directly.
  static std::string db_file() { return kavri_host_path(event_db_path()); }

  // The clock takes nanoseconds: 1700000000 becomes 1700000000000000000, which fits in int64_t.
  // Seconds above about 9.2e9 would overflow.
  void set_time(int64_t seconds) { machine_->clock().set_unix_time_ns(seconds * 1000000000LL); }

  // Call this before the instance() that should read the file, since the catalogue is constant
  // once loaded. A second call replaces the text. A failing ASSERT leaves just this helper, not
  // the calling test.
  void write_catalogue_file(const std::string& text) {
    std::ofstream out(machine_.host(kEventCatalogueFile), std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
  }

  static std::vector<uint64_t> ids(const std::vector<EventRow>& rows) {
    std::vector<uint64_t> out;
    for (const EventRow& row : rows) out.push_back(row.id);
    return out;
  }

  // Reads the ids over a separate connection, so the purge tests do not depend on list_events().
  // The primary key is never NULL, which makes the dereference valid.
  static std::vector<uint64_t> stored_ids() {
    RawDb raw(db_file());
    std::vector<uint64_t> out;
    for (const auto& row : raw.query("SELECT id FROM events_v2 ORDER BY id;")) out.push_back(std::stoull(*row[0]));
    return out;
  }

  sim::ScopedMachine machine_;
};

TEST_F(EventDbTest, AFreshFileGetsTheTableAndRecordsAnEvent) {
  set_time(1700000000);
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  EXPECT_EQ(KavriEventDB::instance(), db);
  // No catalogue file was written, so this is the size of the built-in catalogue. Adding or
  // removing a built-in event changes the number.
  EXPECT_EQ(db->catalogue().size(), 72u);

  ASSERT_EQ(db->insert_event(20009, {{"dg_id", "0"}}), 0);

  RawDb raw(db_file());
  // SQLite keeps the text of CREATE TABLE from the table name on as it was written, so this
  // comparison pins the spacing too, not just the columns.
  EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE name='events_v2';")[0][0],
            "CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER "
            "UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT "
            "NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT)");
  const auto rows = raw.query("SELECT id, epoch, severity, message_version, event_type, event_keys FROM events_v2;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<Cell>{"1", "1700000000", "10", "0", "20009", R"({"dg_id":"0"})"}));
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, KeysRoundTripAndUnknownOrUnstorableEventsStoreNothing) {
  set_time(1700000100);
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  // The values hold characters that are special to SQL, to JSON or to the message templates;
  // "${pd_id}" must come back as it is, not filled in. One literal is split before "e" because a
  // hex escape takes all the hex digits that follow, so \x9Fe would be read as one number.
  const Keys keys = {
      {"pd_id", "it's \"quoted\""},
      {"curr_temp", "C:\\dir\\ and \\\" and \\\\"},
      {"threshold_temp", "Gr\xC3\xBC\xC3\x9F" "e \xE6\xB8\xA9\xE5\xBA\xA6 \xE2\x82\xAC"},
      {"error_code", "${pd_id}"},
      {"empty", ""},
      {"new\nline", "tab\there"},
  };
  ASSERT_EQ(db->insert_event(10011, keys), 0);

  EXPECT_EQ(db->insert_event(12345, {{"dg_id", "1"}}), -2);
  // \xC3 opens a two-byte UTF-8 sequence, but \x28 is no continuation byte; \xFF never occurs in
  // UTF-8. One call has the bad bytes in a value and the next in a key, since both end up in the
  // stored text.
  EXPECT_EQ(db->insert_event(20009, {{"dg_id", "bad \xC3\x28 utf-8"}}), -22);
  EXPECT_EQ(db->insert_event(20009, {{"bad \xFF key", "0"}}), -22);

  std::vector<EventRow> rows;
  // SQLite integers are signed 64-bit: UINT64_MAX bound unchanged would turn into -1 and match no
  // event. Finding the row shows that the open-ended window works.
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[0].epoch, 1700000100u);
  EXPECT_EQ(rows[0].severity, 20u);
  EXPECT_EQ(rows[0].message_version, 0u);
  EXPECT_EQ(rows[0].event_type, 10011u);
  EXPECT_EQ(rows[0].event_keys, keys);
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, ListingBoundsAreInclusiveAndSeverityIsAMinimum) {
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  // Two events share the time 300, so those cases are told apart by severity alone.
  const std::pair<int64_t, uint64_t> events[] = {
      {100, 20009},  // id 1, info
      {200, 10010},  // id 2, warning
      {300, 20000},  // id 3, fatal
      {300, 10001},  // id 4, critical
  };
  for (const auto& [epoch, code] : events) {
    // insert_event() takes its time from the machine's clock, so the clock is set before each
    // insert.
    set_time(epoch);
    ASSERT_EQ(db->insert_event(code, {{"dg_id", "1"}, {"pd_id", "2"}}), 0);
  }
  struct Case {
    uint64_t start, end;
    int32_t severity;
    std::vector<uint64_t> want;
  };
  // The window 200..200 still finds the event at 200, while 101..299 loses those at 100 and 300:
  // both ends are inclusive. A reversed window, 300..100, is an empty list and not an error. The
  // minimum 41 shows that severities compare as plain numbers: the critical event falls below it
  // and the fatal one stays.
  const Case cases[] = {
      {0, UINT64_MAX, kvapi::EVS_ALL, {1, 2, 3, 4}},
      {200, 200, kvapi::EVS_ALL, {2}},
      {100, 300, kvapi::EVS_WARN, {2, 3, 4}},
      {101, 299, kvapi::EVS_ALL, {2}},
      {300, UINT64_MAX, kvapi::EVS_ERROR, {3, 4}},
      {0, UINT64_MAX, kvapi::EVS_FATAL, {3}},
      {0, UINT64_MAX, 41, {3}},
      {0, 99, kvapi::EVS_ALL, {}},
      {301, UINT64_MAX, kvapi::EVS_ALL, {}},
      {300, 100, kvapi::EVS_ALL, {}},
  };
  for (const Case& c : cases) {
    std::vector<EventRow> rows = {EventRow{}};  // replaced, not appended to
    ASSERT_EQ(db->list_events(c.start, c.end, c.severity, &rows), 0);
    EXPECT_EQ(ids(rows), c.want) << c.start << ".." << c.end << " >= " << c.severity;
  }
}

TEST_F(EventDbTest, PurgeKeepsTheNewestByTimeThenId) {
  // ids 1..6 with these times; newest first: 6, 4, 2 (300), 3 (200), 5, 1 (100).
  const int64_t epochs[] = {100, 300, 200, 300, 100, 300};
  struct Case {
    int64_t epoch;
    int32_t entries;
    std::vector<uint64_t> kept;
  };
  // Traced examples: {0, 2} has three events at 300 to choose from, and the higher ids 6 and 4
  // win. {150, 5} first deletes ids 1 and 5, and the four left are fewer than 5, so they stay.
  // {250, 1} deletes 1, 3 and 5, then keeps 6 out of 2, 4 and 6. {-5, 3} skips the deletion by
  // time, as the epoch is not above 0, and keeps the three at 300.
  const Case cases[] = {
      {0, 2, {4, 6}},
      {0, 4, {2, 3, 4, 6}},
      {0, 100, {1, 2, 3, 4, 5, 6}},
      {0, -1, {1, 2, 3, 4, 5, 6}},
      {0, 0, {}},
      {150, 5, {2, 3, 4, 6}},
      {250, 1, {6}},
      {300, 0, {}},
      {301, -1, {}},
      {-5, 3, {2, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "epoch " << c.epoch << " entries " << c.entries);
    // The release comes before the file is removed; otherwise instance() would hand back the
    // object still open on the deleted file. With a new file the ids start at 1 again, which the
    // expected lists rely on.
    KavriEventDB::release_instance();
    fs::remove(db_file());
    auto db = KavriEventDB::instance();
    ASSERT_TRUE(db);
    for (int64_t epoch : epochs) {
      set_time(epoch);
      ASSERT_EQ(db->insert_event(20009, {{"dg_id", "0"}}), 0);
    }
    ASSERT_EQ(db->purge_events(c.epoch, c.entries), 0);
    EXPECT_EQ(stored_ids(), c.kept);
  }
}

TEST_F(EventDbTest, PurgeByDefaultKeepsTheNewestThousand) {
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  {
    RawDb raw(db_file());
    // One transaction for the 1005 rows spares a commit to disk per row. It has to be committed
    // before the purge, which writes through the other connection.
    raw.exec("BEGIN;");
    for (int i = 0; i < 1005; ++i) {
      // Times run backwards, so the first five ids are the newest and the last five go.
      raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
               std::to_string(100000 - i) + ", 10, 0, 20009, '{}');");
    }
    raw.exec("COMMIT;");
  }
  EXPECT_EQ(db->count_events(), 1005);
  ASSERT_EQ(db->purge_events(0, -1), 0);
  EXPECT_EQ(db->count_events(), 1000);
  // Id 1 has the time 100000 and id 1005 has 98996, so a purge that went by id would keep 6 to
  // 1005. The ids are distinct and ascending, so 1000 of them running from 1 to 1000 leaves no
  // gap.
  const auto kept = stored_ids();
  EXPECT_EQ(kept.front(), 1u);
  EXPECT_EQ(kept.back(), 1000u);
}

TEST_F(EventDbTest, LegacyRowsAreMigratedOnceWithTheirTextsQuoted) {
  {
    RawDb raw(db_file());
    raw.exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, "
             "detail TEXT);");
    raw.exec("INSERT INTO events VALUES (1600000000, 20, 'pd', '3', 'it''s \"quoted\" \\ back');");
    raw.exec("INSERT INTO events VALUES (NULL, NULL, 'dg', NULL, NULL);");
    raw.exec("INSERT INTO events VALUES (1600000100, 40, 'vd', '1', 'caf\xC3\xA9 \xFF');");
    // Pasted raw into the statement, this time would end the copy or drop the old table.
    raw.exec("INSERT INTO events VALUES ('1, 0, 0, 0, ''''); DROP TABLE events; --', 10, 'x', 'y', 'z');");
  }
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);

  std::vector<EventRow> rows;
  // The INTEGER column keeps a text that is not a number as text, and SQLite sorts any text after
  // any integer, so epoch <= endtime is false for the fourth row.
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  ASSERT_EQ(rows.size(), 3u);  // the fourth row's time is a text, which no window covers
  EXPECT_EQ(rows[0].epoch, 1600000000u);
  EXPECT_EQ(rows[0].severity, 20u);
  EXPECT_EQ(rows[0].message_version, 0u);
  EXPECT_EQ(rows[0].event_type, 0u);
  EXPECT_EQ(rows[0].event_keys,
            (Keys{{"component_type", "pd"}, {"component_id", "3"}, {"detail", "it's \"quoted\" \\ back"}}));
  EXPECT_EQ(rows[1].epoch, 0u);
  EXPECT_EQ(rows[1].severity, 0u);
  EXPECT_EQ(rows[1].event_keys, (Keys{{"component_type", "dg"}, {"component_id", ""}, {"detail", ""}}));
  // The stray byte \xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD. Migration repairs
  // such text, while insert_event() refuses it with -22.
  EXPECT_EQ(rows[2].event_keys.at("detail"), "caf\xC3\xA9 \xEF\xBF\xBD");

  {
    RawDb raw(db_file());
    EXPECT_TRUE(raw.has_table("events"));
    EXPECT_EQ(raw.count("SELECT count(*) FROM events;"), 4);
    const auto stored = raw.query("SELECT epoch, event_keys FROM events_v2 ORDER BY id;");
    ASSERT_EQ(stored.size(), 4u);
    // Migrated keys have a space after each colon and comma, unlike the compact text
    // insert_event() stores. Both read back as the same kind of map.
    EXPECT_EQ(stored[0][1],
              R"({"component_type": "pd", "component_id": "3", "detail": "it's \"quoted\" \\ back"})");
    EXPECT_EQ(stored[3][0], "1, 0, 0, 0, ''); DROP TABLE events; --");
  }

  // A later start neither creates nor migrates again.
  KavriEventDB::release_instance();
  // Both references must go before the database closes: the process-wide one above and the test's
  // own here. The next instance() then opens the file anew and finds events_v2; a second copy
  // would raise the count from 4 to 8.
  db.reset();
  db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 4);
}

// Fails the table creation, or the nth copied row, through SQLite's statement authorizer.
struct Denial {
  int action;
  // Which matching request to refuse, counted from 1.
  int nth;
  // Matching requests so far. Equality with nth afterwards proves that the refusal happened and
  // that no further matching request followed it.
  int seen = 0;
};

// SQLite asks the authorizer while it compiles a statement, not while it runs one. SQLITE_DENY
// makes that compilation fail, so the caller sees an ordinary SQLite error. For both actions used
// here the first text argument is the table name.
int deny(void* arg, int action, const char* table, const char*, const char*, const char*) {
  auto* denial = static_cast<Denial*>(arg);
  // Some actions, such as SQLITE_SELECT, come without a name, so the null check must precede the
  // std::string. The counter stands last in the condition so that requests for other tables or
  // actions do not advance it.
  if (action == denial->action && table != nullptr && std::string(table) == "events_v2" &&
      ++denial->seen == denial->nth) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(EventDbTest, AnInterruptedMigrationLeavesNothingAndRunsWholeAtTheNextStart) {
  RawDb raw(db_file());
  raw.exec("CREATE TABLE events (epoch, severity, component_type, component_id, detail);");
  for (int i = 0; i < 5; ++i) {
    raw.exec("INSERT INTO events VALUES (" + std::to_string(1000 + i) + ", 10, 'pd', '" + std::to_string(i) +
             "', 'd');");
  }
  // The first fault hits before the table exists. The second refuses the third of five inserts,
  // when two rows have already been copied and must be rolled back along with the table.
  const Denial faults[] = {{SQLITE_CREATE_TABLE, 1}, {SQLITE_INSERT, 3}};
  // Taken by value because deny() counts in the object it is given.
  for (Denial fault : faults) {
    sqlite3_set_authorizer(raw.get(), deny, &fault);
    EXPECT_EQ(KavriEventDB::create_table(raw.get()), -1);
    // Removed before the checks below, so that they run without the hook, and before fault goes
    // out of scope, since SQLite holds a pointer to it.
    sqlite3_set_authorizer(raw.get(), nullptr, nullptr);
    EXPECT_EQ(fault.seen, fault.nth);
    EXPECT_FALSE(raw.has_table("events_v2"));
    EXPECT_EQ(raw.count("SELECT count(*) FROM events;"), 5);
    EXPECT_EQ(sqlite3_get_autocommit(raw.get()), 1);  // no transaction left open
  }

  // The old table is still whole after both failures, so an ordinary start migrates the five rows
  // from the beginning.
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  ASSERT_EQ(rows.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].epoch, 1000 + i);
    EXPECT_EQ(rows[i].event_keys.at("component_id"), std::to_string(i));
  }
}

TEST_F(EventDbTest, ADatabaseThatCannotBeOpenedGivesNoInstanceUntilItCan) {
  const fs::path file = db_file();
  const fs::path conf = file.parent_path();
  struct Case {
    const char* what;
    std::function<void()> break_it;
  };
  // The cases fail at different points. A missing folder or a folder in the file's place stops
  // SQLite from opening a file, whereas the 4096 bytes of text are noticed when SQLite first reads
  // the header, which it does at first use and not at open.
  const Case cases[] = {
      {"no conf folder", [&] { fs::remove_all(conf); }},
      {"a folder in the file's place", [&] { fs::create_directories(file); }},
      {"not a database", [&] {
         std::ofstream out(file, std::ios::binary);
         out << std::string(4096, 'x');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(conf);
    fs::create_directories(conf);
    c.break_it();
    EXPECT_FALSE(KavriEventDB::instance());
    EXPECT_FALSE(KavriEventDB::instance());  // each call tries again, and fails again

    fs::remove_all(conf);
    fs::create_directories(conf);
    // Once the folder is usable again the same process gets its database: a failed attempt leaves
    // nothing behind that blocks a later one.
    auto db = KavriEventDB::instance();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count_events(), 0);
    // Lets the next case start with no process-wide instance; otherwise its instance() would
    // return this one instead of failing. The local db goes at the end of the loop body, before
    // the folder is removed again.
    KavriEventDB::release_instance();
  }
}

TEST_F(EventDbTest, ARowWithUnreadableKeysIsListedWithoutThem) {
  set_time(500);
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
  {
    RawDb raw(db_file());
    // These are SQL literals, quotes included, so the bare NULL is a real SQL NULL. An array and a
    // lone string are valid JSON but hold no named members, so they give no keys, as the broken
    // text does. The last one is an object and is read member by member.
    const char* stored_keys[] = {"'not json'", "NULL", "'[1,2]'", "'\"text\"'",
                                 R"('{"n":1,"o":{"p":"q"},"s":"a\"b","t":true}')"};
    for (const char* keys : stored_keys) {
      raw.exec(std::string("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                           "VALUES (500, 10, 0, 20009, ") + keys + ");");
    }
  }
  // A good event after the damaged rows shows that the listing carries on past them.
  ASSERT_EQ(db->insert_event(20010, {{"dg_id", "2"}}), 0);

  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  ASSERT_EQ(ids(rows), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rows[0].event_keys, (Keys{{"dg_id", "1"}}));
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(rows[i].event_keys.empty()) << rows[i].id;
  // Members that are not texts give their JSON without double quotes.
  EXPECT_EQ(rows[5].event_keys, (Keys{{"n", "1"}, {"o", "{p:q}"}, {"s", "a\"b"}, {"t", "true"}}));
  EXPECT_EQ(rows[6].event_keys, (Keys{{"dg_id", "2"}}));
}

TEST_F(EventDbTest, ACatalogueFileDecidesWhichEventsAreRecorded) {
  write_catalogue_file(R"({"x.custom":{"code":777,"severity":"error","messages":{"0":"old ${k}","2":"new ${k}"}}})");
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  // The file takes the place of the built-in catalogue instead of adding to it, so one entry is
  // left of the usual 72.
  ASSERT_EQ(db->catalogue().size(), 1u);
  EXPECT_EQ(db->catalogue().at("x.custom").messages().size(), 2u);

  ASSERT_EQ(db->insert_event(777, {{"k", "v"}}), 0);
  EXPECT_EQ(db->insert_event(20009, {{"dg_id", "0"}}), -2);  // only in the built-in catalogue
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].severity, 30u);
  // The newest template is the one with the highest number. The versions need not be consecutive:
  // 0 and 2 are defined, and 2 is recorded with the event.
  EXPECT_EQ(rows[0].message_version, 2u);
  EXPECT_EQ(rows[0].event_type, 777u);
}

TEST_F(EventDbTest, AMalformedCatalogueFileLeavesNoEventDatabase) {
  write_catalogue_file("{\"x.custom\": {\"code\": 777,");
  EXPECT_FALSE(KavriEventDB::instance());
  // This file parses, although its entry has no messages, and the database opens. No release is
  // needed in between, because the failed call left the instance empty.
  write_catalogue_file(R"({"x.custom":{"code":777,"severity":"error","messages":{}}})");
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->catalogue().size(), 1u);
}

TEST_F(EventDbTest, TheShutdownHookDropsOnlyTheProcessWideReference) {
  RollbackList hooks;
  std::recursive_mutex mutex;
  // Both globals point at locals of this test, so they are set just around the instance() call
  // that registers the hook, and are null again before those locals end.
  shutdown_cleaner.store(&hooks);
  singleton_mutex.store(&mutex);
  auto db = KavriEventDB::instance();
  shutdown_cleaner.store(nullptr);
  singleton_mutex.store(nullptr);
  ASSERT_TRUE(db);
  std::weak_ptr<KavriEventDB> weak = db;

  // Runs what instance() registered, which drops the process-wide reference. From here on db is
  // the last owner, so the reset below destroys the object.
  hooks.run_all();
  ASSERT_FALSE(weak.expired());  // the holder's copy keeps the database open
  EXPECT_EQ(db->insert_event(20009, {{"dg_id", "0"}}), 0);
  db.reset();
  EXPECT_TRUE(weak.expired());

  db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  // The event recorded after the hook ran is in the file, so the late holder's write was not lost.
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, ParallelTasksRecordEventsWhileOthersRead) {
  auto db = KavriEventDB::instance();
  ASSERT_TRUE(db);
  constexpr int kTasks = 4;
  constexpr int kEach = 10;
  // The threads count failures here and the main thread checks the total after the joins.
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while the tasks run. The rest is captured
    // by reference, which holds because the threads are joined before those locals end.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t * kEach + i gives each insert its own pd_id, from 0 up to 3 * 10 + 9 = 39, so a lost
        // or doubled event shows up below.
        const int rc = db->insert_event(10004, {{"pd_id", std::to_string(t * kEach + i)}, {"st_old", "offline"}});
        if (rc != 0) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<EventRow> rows;
      if (db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows) != 0 || db->count_events() < 0) ++failures;
    }
  });
  // The writers are joined before done is set, so the reader keeps reading for as long as they
  // write. Joining the reader first would wait forever.
  for (auto& task : tasks) task.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &rows), 0);
  std::set<std::string> drives;
  for (const EventRow& row : rows) drives.insert(row.event_keys.at("pd_id"));
  EXPECT_EQ(rows.size(), static_cast<size_t>(kTasks * kEach));
  EXPECT_EQ(drives.size(), static_cast<size_t>(kTasks * kEach));
}

// A folder of the host's temporary folder, removed with everything in it at the end.
struct TempRoot {
  // mkdtemp writes the final name over the XXXXXX, hence the writable string. On failure path
  // stays empty, which the test checks and the destructor skips.
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "kavri-eventdb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// One boot of the simulated machine on a given root, in virtual time from `now`; its end
// drops the event database and puts the previous machine back.
class Boot {
 public:
  // A constructor cannot return a failure, so a machine that was not created leaves machine_ null,
  // and callers must check ok(). The clock is set before the machine is installed, so nothing runs
  // on it at another time.
  Boot(const std::string& root, int64_t now) {
    sim::Machine::Options options;
    options.virtual_time = true;
    std::string error;
    machine_ = sim::Machine::create(root, options, &error);
    EXPECT_TRUE(machine_) << error;
    if (!machine_) return;
    machine_->clock().set_unix_time_ns(now * 1000000000LL);
    previous_ = sim::install(machine_);
  }
  // The event database is released while its machine is still installed and running; then the
  // machine shuts down and the previous one returns. A caller's own reference must be gone by
  // then, so declare it after the Boot.
  ~Boot() {
    if (!machine_) return;
    KavriEventDB::release_instance();
    machine_->shut_down();
    sim::install(std::move(previous_));
  }
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;

  bool ok() const { return machine_ != nullptr; }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::shared_ptr<sim::Machine> previous_;
};

// A restart of the server on the same simulated root: a new machine over the same folder.
TEST(EventDbRestart, EventsSurviveARestartOnTheSameRoot) {
  // Declared before both boots, so the folder outlives them and is removed last.
  const TempRoot temp;
  ASSERT_FALSE(temp.path.empty());

  std::vector<EventRow> before;
  {
    const Boot boot(temp.path, 1700000000);
    ASSERT_TRUE(boot.ok());
    auto db = KavriEventDB::instance();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "0"}}), 0);
    EXPECT_EQ(db->insert_event(10001, {{"pd_id", "3"}, {"st_old", "online"}}), 0);
    EXPECT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &before), 0);
  }
  ASSERT_EQ(before.size(), 2u);
  {
    // The second boot starts 500 seconds later, so a stored time that was taken again at the
    // restart would differ from the first boot's.
    const Boot boot(temp.path, 1700000500);
    ASSERT_TRUE(boot.ok());
    auto db = KavriEventDB::instance();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->insert_event(20010, {{"dg_id", "0"}}), 0);
    std::vector<EventRow> after;
    EXPECT_EQ(db->list_events(0, UINT64_MAX, kvapi::EVS_ALL, &after), 0);
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].epoch, 1700000000u);
      EXPECT_EQ(after[i].severity, before[i].severity);
      EXPECT_EQ(after[i].message_version, before[i].message_version);
      EXPECT_EQ(after[i].event_type, before[i].event_type);
      EXPECT_EQ(after[i].event_keys, before[i].event_keys);
    }
    // Numbering goes on from the two stored events instead of starting again at 1.
    EXPECT_EQ(after[2].id, 3u);
    EXPECT_EQ(after[2].epoch, 1700000500u);
  }
}

}  // namespace
}  // namespace kavri
