// Fuzz target: the rows of the event database as the server reads them back. The input
// fills an event database file on the simulated machine, then the server's event database
// opens it and lists every event.
//
// Input: one byte whose low bit puts the rows into the table of older servers ("events",
// copied into the current table when the database opens) instead of the current one;
// then rows of five fields each: for the current table epoch, severity, message_version,
// event_type and event_keys, for the old one epoch, severity, component_type,
// component_id and detail. A field is a kind byte (text, NULL, a 64-bit integer, a blob)
// and its value (two length bytes and the bytes; eight bytes for an integer). A row the
// table refuses (NULL in a NOT NULL column) is left out.

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "kavriserver/eventlog/event_db.h"
#include "kavriserver/platform/paths.h"

namespace {

constexpr int kMaxRows = 16;

using kavri::fuzz::expect;

void bind_field(sqlite3_stmt* statement, int column, kavri::fuzz::FuzzInput& in) {
  switch (in.u8() % 4) {
    case 0: {
      const std::string text = in.text_chunk();
      sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      break;
    }
    case 1: sqlite3_bind_null(statement, column); break;
    case 2: {
      const uint64_t low = in.u32();
      const uint64_t value = low | (static_cast<uint64_t>(in.u32()) << 32);
      sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(value));
      break;
    }
    default: {
      const std::vector<uint8_t> blob = in.chunk();
      sqlite3_bind_blob(statement, column, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      break;
    }
  }
}

// Writes the database the input describes. The number of rows stored.
int write_database(const std::string& path, kavri::fuzz::FuzzInput& in) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) __builtin_trap();
  // The file is thrown away after the input: no waiting for the disk.
  expect(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;", nullptr, nullptr, nullptr) ==
         SQLITE_OK);
  const bool legacy = (in.u8() & 1) != 0;
  std::string insert;
  if (legacy) {
    expect(sqlite3_exec(db,
                        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
                        "component_id TEXT, detail TEXT);",
                        nullptr, nullptr, nullptr) == SQLITE_OK);
    insert = "INSERT INTO events VALUES (?, ?, ?, ?, ?);";
  } else {
    expect(kavri::KavriEventDB::create_table(db) == 0);
    insert = std::string("INSERT INTO ") + kavri::kEventTable +
             " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);";
  }
  expect(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  expect(sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) == SQLITE_OK);
  int rows = 0;
  for (int i = 0; i < kMaxRows && !in.empty(); ++i) {
    for (int column = 1; column <= 5; ++column) bind_field(statement, column, in);
    if (sqlite3_step(statement) == SQLITE_DONE) ++rows;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  sqlite3_finalize(statement);
  expect(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_close(db);
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavri::fuzz::MachineInput input;
  sim::ScopedMachine& machine = input.machine();
  const std::string path = machine.host(kavri::event_db_path());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  kavri::fuzz::FuzzInput in(data, size);
  const int stored = write_database(path, in);

  const std::shared_ptr<kavri::KavriEventDB> db = kavri::KavriEventDB::instance();
  expect(db != nullptr);
  std::vector<kavri::EventRow> rows;
  expect(db->list_events(0, UINT64_MAX, INT32_MIN, &rows) == 0);
  expect(static_cast<int>(rows.size()) <= stored && db->count_events() == stored);
  for (size_t i = 1; i < rows.size(); ++i) expect(rows[i - 1].id < rows[i].id);
  kavri::KavriEventDB::release_instance();
  return 0;
}
