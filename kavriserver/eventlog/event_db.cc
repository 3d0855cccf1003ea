#include "kavriserver/eventlog/event_db.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "kavriserver/platform/os_util.h"
#include "kavriserver/platform/paths.h"
#include "kavriserver/service/process_globals.h"
#include "port/host_path.h"
#include "port/win32.h"

namespace kavri {
namespace {

using nlohmann::json;

std::shared_ptr<KavriEventDB> g_event_db;  // written under the singleton mutex, see instance()

using RowCallback = int (*)(void*, int, char**, char**);

// Runs `sql`. On failure returns SQLite's result code with its error text in *message.
int exec(sqlite3* db, const std::string& sql, RowCallback callback, void* arg,
         std::string* message) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), callback, arg, &error);
  if (rc != SQLITE_OK) *message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  return rc;
}

// An SQL string literal: in single quotes, each single quote inside doubled.
std::string sql_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Stores the first column of the (single) result row as a decimal integer.
int count_row(void* arg, int argc, char** argv, char** /*names*/) {
  *static_cast<int64_t*>(arg) = argc > 0 && argv[0] != nullptr ? std::strtoll(argv[0], nullptr, 10) : 0;
  return 0;
}

// Numbers of a listed row: "0x" means hexadecimal and a leading 0 octal, as older rows may
// hold either; NULL reads as 0.
uint64_t row_number(const char* text) {
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 0;
}

// The keys column of a listed row. Each member becomes one key; a text member gives its
// text, any other member its compact JSON with the double quotes taken out. Keys that do
// not decode as a JSON object are logged and listed as none: one damaged row must not hide
// every other row of the listing.
void read_event_keys(uint64_t id, const char* text, std::map<std::string, std::string>* keys) {
  if (text == nullptr) {
    spdlog::error("Parse event keys failed: {}", fmt::format("event {}: no keys stored", id));
    return;
  }
  try {
    const json parsed = json::parse(text);
    if (!parsed.is_object()) {
      spdlog::error("Parse event keys failed: {}", fmt::format("event {}: not a JSON object", id));
      return;
    }
    for (const auto& [name, value] : parsed.items()) {
      std::string plain;
      if (value.is_string()) {
        plain = value.get<std::string>();
      } else {
        plain = value.dump();
        std::erase(plain, '"');
      }
      keys->emplace(name, std::move(plain));
    }
  } catch (const json::exception& e) {
    keys->clear();
    spdlog::error("Parse event keys failed: {}", fmt::format("event {}: {}", id, e.what()));
  }
}

int list_row(void* arg, int argc, char** argv, char** /*names*/) {
  // Nothing may escape into SQLite's C frames.
  try {
    auto column = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
    EventRow row;
    row.id = row_number(column(0));
    row.epoch = row_number(column(1));
    row.severity = static_cast<uint32_t>(row_number(column(2)));
    row.message_version = row_number(column(3));
    row.event_type = row_number(column(4));
    read_event_keys(row.id, column(5), &row.event_keys);
    static_cast<std::vector<EventRow>*>(arg)->push_back(std::move(row));
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("Failed to read event: {}", e.what());
    return 1;
  }
}

// The keys of a migrated row, in the layout older clients parse:
// {"component_type": "pd", "component_id": "3", "detail": "text"}.
// Old rows may hold text that is not valid UTF-8; it is kept with replacement characters
// rather than failing a migration that every later start would then fail again.
std::string legacy_event_keys(const char* type, const char* id, const char* detail) {
  auto quoted = [](const char* text) {
    return json(std::string(text != nullptr ? text : ""))
        .dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return "{\"component_type\": " + quoted(type) + ", \"component_id\": " + quoted(id) +
         ", \"detail\": " + quoted(detail) + "}";
}

// One row of the old table, copied into events_v2. Its texts are quoted as SQL literals,
// never pasted raw; a NULL time or severity becomes 0.
int migrate_row(void* arg, int argc, char** argv, char** /*names*/) {
  try {
    auto column = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
    const char* epoch = column(0) != nullptr ? column(0) : "0";
    const char* severity = column(1) != nullptr ? column(1) : "0";
    const std::string sql =
        std::string("INSERT INTO ") + kEventTable +
        " (epoch, severity, message_version, event_type, event_keys) VALUES (" + sql_text(epoch) +
        ", " + sql_text(severity) + ", 0, 0, " +
        sql_text(legacy_event_keys(column(2), column(3), column(4))) + ");";
    std::string message;
    if (exec(static_cast<sqlite3*>(arg), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      spdlog::error("Failed to migrate event: {}", message);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("Failed to migrate event: {}", e.what());
    return 1;
  }
}

// The body of create_table, run inside its transaction.
int create_and_migrate(sqlite3* db) {
  std::string message;
  spdlog::info("Creating new {} table ...", kEventTable);
  const std::string create =
      std::string("CREATE TABLE IF NOT EXISTS ") + kEventTable +
      " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT NULL,"
      "  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,"
      "  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
  if (exec(db, create, nullptr, nullptr, &message) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", message.c_str());
    std::fflush(stdout);
    return -1;
  }
  spdlog::info("Created new {} table", kEventTable);

  int64_t legacy = 0;
  if (exec(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events';", count_row,
           &legacy, &message) != SQLITE_OK) {
    spdlog::error("Failed to check the existence of 'events' table: {}", message);
    return -1;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    return 0;
  }
  spdlog::info("Migrating data from table events ...");
  if (exec(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;",
           migrate_row, db, &message) != SQLITE_OK) {
    spdlog::error("Failed to migrate data: {}", message);
    return -1;
  }
  spdlog::info("Migration completed");
  return 0;
}

void log_event_message(int32_t severity, const std::string& message) {
  switch (severity) {
    case kvapi::EVS_INFO: spdlog::info("{}", message); break;
    case kvapi::EVS_WARN: spdlog::warn("{}", message); break;
    case kvapi::EVS_ERROR:
    case kvapi::EVS_CRITICAL:
    case kvapi::EVS_FATAL: spdlog::error("{}", message); break;
    default: spdlog::debug("{}", message); break;
  }
}

}  // namespace

KavriEventDB::KavriEventDB(sqlite3* db, EventTypeMap event_types, EventCatalogue catalogue)
    : db_(db), event_types_(std::move(event_types)), catalogue_(std::move(catalogue)) {}

KavriEventDB::~KavriEventDB() { sqlite3_close(db_); }

std::shared_ptr<KavriEventDB> KavriEventDB::instance() {
  SingletonLock lock;
  if (g_event_db) return g_event_db;

  const std::string path = kavri_host_path(event_db_path());
  sqlite3* db = nullptr;
  // Serialized mode whatever the library's default: events are recorded from parallel
  // per-drive tasks on this one connection.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", rc);
    sqlite3_close(db);  // a failed open still hands back a handle
    return nullptr;
  }

  std::string message;
  int64_t tables = 0;
  const std::string check = std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") +
                            kEventTable + "';";
  if (exec(db, check, count_row, &tables, &message) != SQLITE_OK) {
    spdlog::error("Table check failed: {}", message);
    sqlite3_close(db);
    return nullptr;
  }
  if (tables == 0 && create_table(db) != 0) {
    sqlite3_close(db);
    return nullptr;
  }

  EventTypeMap event_types;
  EventCatalogue catalogue;
  if (load_event_catalogue(&event_types, &catalogue) != 0) {
    sqlite3_close(db);
    return nullptr;
  }

  g_event_db.reset(new KavriEventDB(db, std::move(event_types), std::move(catalogue)));
  add_shutdown_hook([] { KavriEventDB::release_instance(); });
  return g_event_db;
}

std::shared_ptr<KavriEventDB> KavriEventDB::existing() {
  SingletonLock lock;
  return g_event_db;
}

void KavriEventDB::release_instance() {
  std::shared_ptr<KavriEventDB> dropped = std::move(g_event_db);
}

int KavriEventDB::create_table(sqlite3* db) {
  std::string message;
  if (exec(db, "BEGIN;", nullptr, nullptr, &message) != SQLITE_OK) {
    spdlog::error("Failed to begin creating the {} table: {}", kEventTable, message);
    return -1;
  }
  if (create_and_migrate(db) == 0) {
    if (exec(db, "COMMIT;", nullptr, nullptr, &message) == SQLITE_OK) return 0;
    spdlog::error("Failed to commit the {} table: {}", kEventTable, message);
  }
  if (exec(db, "ROLLBACK;", nullptr, nullptr, &message) != SQLITE_OK) {
    spdlog::error("Failed to roll back the {} table: {}", kEventTable, message);
  }
  return -1;
}

int KavriEventDB::insert_event(uint64_t code, const std::map<std::string, std::string>& keys) {
  const auto type = event_types_.find(code);
  if (type == event_types_.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return -2;
  }
  const EventTypeEntry& entry = type->second;
  // Runs inside parallel per-drive tasks, where an escaping exception would end the whole
  // task group: every failure here becomes a result code.
  try {
    log_event_message(entry.severity, render_event_message(entry.template_text, keys));
    const std::string keys_json = json(keys).dump();  // throws on text that is not UTF-8
    const std::string sql = std::string("INSERT INTO ") + kEventTable +
                            " (epoch, severity, message_version, event_type, event_keys)" +
                            fmt::format("VALUES ({}, {}, {}, {}, ", unix_now_seconds(), entry.severity,
                                        entry.message_version, code) +
                            sql_text(keys_json) + ");";
    std::string message;
    const int rc = exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      spdlog::error("Failed to insert event: {}", message);
      return -rc;
    }
    return 0;
  } catch (const json::exception& e) {
    spdlog::error("Failed to insert event: {}", fmt::format("event {}: {}", code, e.what()));
    return -22;
  } catch (const std::exception& e) {
    spdlog::error("Failed to insert event: {}", fmt::format("event {}: {}", code, e.what()));
    return -1;
  }
}

int KavriEventDB::list_events(uint64_t starttime, uint64_t endtime, int32_t min_severity,
                              std::vector<EventRow>* rows) {
  rows->clear();
  const std::string sql = fmt::format("SELECT * FROM {} WHERE severity >= {} AND epoch BETWEEN {} AND {};",
                                      kEventTable, min_severity, starttime, endtime);
  std::string message;
  const int rc = exec(db_, sql, list_row, rows, &message);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to list events: {}", message);
    return -rc;
  }
  return 0;
}

int KavriEventDB::count_events() {
  int64_t count = 0;
  std::string message;
  const int rc = exec(db_, fmt::format("SELECT COUNT(*) FROM {};", kEventTable), count_row, &count, &message);
  if (rc != SQLITE_OK) {
    spdlog::error("{}", message);
    return -rc;
  }
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

int KavriEventDB::purge_events(int64_t epoch, int32_t entries) {
  std::string message;
  if (epoch > 0) {
    const int rc = exec(db_, fmt::format("DELETE FROM {} WHERE epoch < {};", kEventTable, epoch), nullptr,
                        nullptr, &message);
    if (rc != SQLITE_OK) {
      spdlog::error("Failed to purge events: {}", message);
      return -rc;
    }
  }
  std::string sql;
  if (entries == 0) {
    sql = fmt::format("DELETE FROM {};", kEventTable);
  } else {
    const int32_t keep = entries > 0 ? entries : 1000;
    sql = fmt::format("DELETE FROM {0} WHERE id NOT IN (SELECT id FROM {0} ORDER BY epoch DESC, id DESC LIMIT {1});",
                      kEventTable, keep);
  }
  const int rc = exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to purge events: {}", message);
    return -rc;
  }
  return 0;
}

}  // namespace kavri
