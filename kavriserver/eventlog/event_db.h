#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavriserver/eventlog/event_catalogue.h"

struct sqlite3;

namespace kavri {

// The table every statement names. Rows of older servers sit in the table "events", which
// is read once, when this table is first created, and never written.
inline constexpr char kEventTable[] = "events_v2";

// One stored event as listed.
struct EventRow {
  uint64_t id = 0;
  uint64_t epoch = 0;  // seconds since 1970-01-01 UTC
  uint32_t severity = 0;
  uint64_t message_version = 0;
  uint64_t event_type = 0;  // the event code; 0 for rows migrated from the old table
  std::map<std::string, std::string> event_keys;
};

// The server's event log: the SQLite table events_v2 in the event database file, and the
// event catalogue that names, grades and words every event recorded into it.
//
// States of the process-wide instance: empty until the first instance() that succeeds
// (a failed one leaves it empty, and the next call tries again from the start); then
// open until release_instance(), which drops the process-wide reference. The object
// itself lives on while other holders keep theirs; its destruction closes the database.
//
// Locking: instance() runs under the singleton mutex. The object has no lock of its own:
// the catalogue maps are constant after construction, and the one connection is opened
// in SQLite's serialized mode, so the operations below may run from several threads at
// once (the per-drive tasks record events in parallel).
class KavriEventDB {
 public:
  ~KavriEventDB();
  KavriEventDB(const KavriEventDB&) = delete;
  KavriEventDB& operator=(const KavriEventDB&) = delete;

  // The process-wide instance; on the first call opens (creating when missing) the file
  // that event_db_path() names, creates the table when it is not there (migrating the old
  // table) and loads the catalogue. Empty when any of that fails; each failure is logged.
  // A catalogue file that does not parse leaves the server without an event database.
  static std::shared_ptr<KavriEventDB> instance();
  // The process-wide instance when one is open; empty otherwise. Never opens one.
  static std::shared_ptr<KavriEventDB> existing();
  // Drops the process-wide reference. Takes no lock: it runs among the shutdown hooks,
  // possibly after the singleton mutex is gone.
  static void release_instance();

  // Creates events_v2 on an open connection and, when the old table "events" exists,
  // copies its rows in. Creation and copy are one transaction: on any failure neither the
  // table nor any copied row remains, so the next start tries the whole step again.
  // 0, or -1 (logged).
  static int create_table(sqlite3* db);

  // Records one event now, with the severity and the newest template of its type; logs
  // the rendered message at the level of its severity.
  // 0; -2 when the code is not in the catalogue (nothing stored); -22 when the keys cannot
  // be stored (text that is not valid UTF-8); the negated SQLite result code when the
  // insert fails; -1 for any other failure. Nothing is thrown; every failure is logged.
  int insert_event(uint64_t code, const std::map<std::string, std::string>& keys);

  // Replaces *rows with the events of severity >= min_severity and starttime <= epoch <=
  // endtime, in ascending id. A row whose stored keys cannot be read is listed with no
  // keys (and logged). 0, or the negated SQLite result code (the rows read before the
  // failure stay in *rows).
  int list_events(uint64_t starttime, uint64_t endtime, int32_t min_severity,
                  std::vector<EventRow>* rows);

  // The number of stored events (>= 0), or the negated SQLite result code.
  int count_events();

  // With epoch > 0 first deletes the events older than epoch. Then keeps the `entries`
  // newest events (by epoch, ties by id): entries < 0 keeps 1000, entries == 0 deletes
  // every event. 0, or the negated SQLite result code (a failed first step skips the
  // second).
  int purge_events(int64_t epoch, int32_t entries);

  const EventTypeMap& event_types() const { return event_types_; }
  const EventCatalogue& catalogue() const { return catalogue_; }

 private:
  KavriEventDB(sqlite3* db, EventTypeMap event_types, EventCatalogue catalogue);

  // Constant after construction.
  sqlite3* const db_;  // owned
  const EventTypeMap event_types_;
  const EventCatalogue catalogue_;
};

}  // namespace kavri
