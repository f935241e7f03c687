#include "db/migrations.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace kelvaro::db {

namespace {

// A rebuilt table keeps the AUTOINCREMENT position of the table it replaces, so ids of deleted rows (which name
// screenshot files and may still be known to the server) are never handed out again.
#define KELVARO_CARRY_SEQUENCE(OLD, NEW)                                                                  \
  "INSERT INTO sqlite_sequence (name, seq) SELECT '" NEW "', seq FROM sqlite_sequence WHERE name = '" OLD \
  "' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = '" NEW                                    \
  "');\n"                                                                                                 \
  "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT seq FROM sqlite_sequence WHERE name = '" OLD         \
  "')) WHERE name = '" NEW "' AND EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = '" OLD "');\n"

// The active user as the rebuilds of version 22 and the back-fill of version 23 pick it.
#define KELVARO_ACTIVE_USER "(SELECT id FROM users WHERE is_active = 1 ORDER BY last_used_at DESC, id DESC LIMIT 1)"

constexpr Migration kMigrations[] = {
    {1, "user", R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    remote_id TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    avatar TEXT,
    role TEXT NOT NULL DEFAULT 'USER',
    access_token TEXT NOT NULL,
    refresh_token TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql"},
    {2, "projects", R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id INTEGER PRIMARY KEY,
    remote_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
);
)sql"},
    {3, "time slots", R"sql(
CREATE TABLE IF NOT EXISTS time_slots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    activity_percent INTEGER NOT NULL DEFAULT 0,
    synced INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {4, "screenshots", R"sql(
CREATE TABLE IF NOT EXISTS screenshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_slot_id INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    taken_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (time_slot_id) REFERENCES time_slots(id)
);
)sql"},
    {5, "app usage", R"sql(
CREATE TABLE IF NOT EXISTS app_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_slot_id INTEGER NOT NULL,
    app_name TEXT NOT NULL,
    window_title TEXT NOT NULL,
    url TEXT,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {6, "time slots remote id", R"sql(
ALTER TABLE time_slots ADD COLUMN remote_id TEXT;
)sql"},
    {7, "indexes", R"sql(
CREATE INDEX IF NOT EXISTS idx_time_slots_synced ON time_slots(synced);
CREATE INDEX IF NOT EXISTS idx_time_slots_ended_at ON time_slots(ended_at);
CREATE INDEX IF NOT EXISTS idx_app_usage_synced ON app_usage(synced);
CREATE INDEX IF NOT EXISTS idx_app_usage_slot_id ON app_usage(time_slot_id);
CREATE INDEX IF NOT EXISTS idx_screenshots_synced ON screenshots(synced);
CREATE INDEX IF NOT EXISTS idx_screenshots_slot_id ON screenshots(time_slot_id);
)sql"},
    {8, "user org id", R"sql(
ALTER TABLE users ADD COLUMN org_id TEXT;
)sql"},
    {9, "user org name", R"sql(
ALTER TABLE users ADD COLUMN org_name TEXT;
)sql"},
    {10, "sync attempts", R"sql(
ALTER TABLE time_slots ADD COLUMN sync_attempts INTEGER DEFAULT 0;
ALTER TABLE screenshots ADD COLUMN sync_attempts INTEGER DEFAULT 0;
)sql"},
    // Rows whose slot no longer exists cannot be carried under the cascading key (application usage had no key
    // before); they belong to no slot and could never be uploaded, so they are left behind.
    {11, "cascade fk", R"sql(
CREATE TABLE app_usage_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_slot_id INTEGER NOT NULL,
    app_name TEXT NOT NULL,
    window_title TEXT NOT NULL,
    url TEXT,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0,
    sync_attempts INTEGER DEFAULT 0,
    FOREIGN KEY (time_slot_id) REFERENCES time_slots(id) ON DELETE CASCADE
);
INSERT INTO app_usage_new (id, time_slot_id, app_name, window_title, url, duration_secs, started_at, synced,
                           sync_attempts)
    SELECT id, time_slot_id, app_name, window_title, url, duration_secs, started_at, synced, 0
    FROM app_usage WHERE time_slot_id IN (SELECT id FROM time_slots);
)sql" KELVARO_CARRY_SEQUENCE("app_usage", "app_usage_new") R"sql(
DROP TABLE app_usage;
ALTER TABLE app_usage_new RENAME TO app_usage;
CREATE INDEX IF NOT EXISTS idx_app_usage_synced ON app_usage(synced);
CREATE INDEX IF NOT EXISTS idx_app_usage_slot_id ON app_usage(time_slot_id);

CREATE TABLE screenshots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_slot_id INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    taken_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0,
    sync_attempts INTEGER DEFAULT 0,
    FOREIGN KEY (time_slot_id) REFERENCES time_slots(id) ON DELETE CASCADE
);
INSERT INTO screenshots_new (id, time_slot_id, file_path, taken_at, synced, sync_attempts)
    SELECT id, time_slot_id, file_path, taken_at, synced, sync_attempts
    FROM screenshots WHERE time_slot_id IN (SELECT id FROM time_slots);
)sql" KELVARO_CARRY_SEQUENCE("screenshots", "screenshots_new") R"sql(
DROP TABLE screenshots;
ALTER TABLE screenshots_new RENAME TO screenshots;
CREATE INDEX IF NOT EXISTS idx_screenshots_synced ON screenshots(synced);
CREATE INDEX IF NOT EXISTS idx_screenshots_slot_id ON screenshots(time_slot_id);
)sql"},
    {13, "add client id", R"sql(
ALTER TABLE time_slots ADD COLUMN client_id TEXT;
)sql"},
    {14, "projects org", R"sql(
ALTER TABLE projects ADD COLUMN org_id TEXT;
ALTER TABLE projects ADD COLUMN org_name TEXT;
)sql"},
    {15, "started at local date", R"sql(
ALTER TABLE time_slots ADD COLUMN started_at_local_date TEXT;
UPDATE time_slots SET started_at_local_date = date(started_at, 'localtime') WHERE started_at_local_date IS NULL;
CREATE INDEX IF NOT EXISTS idx_time_slots_local_date ON time_slots(started_at_local_date);
)sql"},
    {16, "token expires at", R"sql(
ALTER TABLE users ADD COLUMN token_expires_at INTEGER;
ALTER TABLE users ADD COLUMN refresh_token_expires_at INTEGER;
)sql"},
    {17, "add is break", R"sql(
ALTER TABLE time_slots ADD COLUMN is_break INTEGER NOT NULL DEFAULT 0;
)sql"},
    {18, "user member id", R"sql(
ALTER TABLE users ADD COLUMN member_id TEXT;
)sql"},
    {19, "idle periods", R"sql(
CREATE TABLE IF NOT EXISTS idle_periods (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_slot_id INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    duration_secs INTEGER NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0,
    sync_attempts INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (time_slot_id) REFERENCES time_slots(id) ON DELETE CASCADE
);
)sql"},
    {20, "preferences", R"sql(
CREATE TABLE IF NOT EXISTS preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql"},
    {21, "time slots user remote id", R"sql(
ALTER TABLE time_slots ADD COLUMN user_remote_id TEXT NOT NULL DEFAULT '';
)sql"},
    // Preferences move to the active user. Keys of the older per-project form fold into 'last_project_id'; when
    // several rows fold into one key, the row written last (highest rowid) wins instead of failing the start.
    {22, "profiles projects preferences cache", R"sql(
ALTER TABLE users ADD COLUMN is_active INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN last_used_at TEXT;
UPDATE users SET is_active = CASE WHEN id = (SELECT MAX(id) FROM users) THEN 1 ELSE 0 END;
UPDATE users SET last_used_at = COALESCE(last_used_at, created_at, CURRENT_TIMESTAMP);

CREATE TABLE projects_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER REFERENCES users(id),
    remote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    org_id TEXT,
    org_name TEXT,
    UNIQUE (user_id, remote_id)
);
INSERT INTO projects_new (id, user_id, remote_id, name, is_active, created_at, org_id, org_name)
    SELECT id, )sql" KELVARO_ACTIVE_USER R"sql(, remote_id, name, is_active, created_at, org_id, org_name
    FROM projects;
DROP TABLE projects;
ALTER TABLE projects_new RENAME TO projects;
CREATE INDEX IF NOT EXISTS idx_projects_user_active ON projects(user_id, is_active);
CREATE INDEX IF NOT EXISTS idx_projects_user_org ON projects(user_id, org_id);

CREATE TABLE preferences_new (
    user_id INTEGER REFERENCES users(id),
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (user_id, key)
);
INSERT INTO preferences_new (user_id, key, value)
    SELECT )sql" KELVARO_ACTIVE_USER R"sql(,
           CASE WHEN key LIKE 'last_project_id:%' THEN 'last_project_id' ELSE key END,
           value
    FROM preferences WHERE true ORDER BY rowid
    ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value;
DROP TABLE preferences;
ALTER TABLE preferences_new RENAME TO preferences;

CREATE TABLE IF NOT EXISTS tracking_settings_cache (
    user_id INTEGER PRIMARY KEY REFERENCES users(id),
    settings_json TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);
)sql"},
    {23, "time slots profile id", R"sql(
ALTER TABLE time_slots ADD COLUMN profile_id INTEGER NOT NULL DEFAULT 0;
UPDATE time_slots SET profile_id = COALESCE()sql" KELVARO_ACTIVE_USER R"sql(, (SELECT MIN(id) FROM users), 0);
CREATE INDEX IF NOT EXISTS idx_time_slots_profile_day ON time_slots(profile_id, started_at_local_date);
CREATE INDEX IF NOT EXISTS idx_time_slots_profile_synced ON time_slots(profile_id, synced);
)sql"},
    {24, "drop time slots user remote id", R"sql(
CREATE TABLE time_slots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    activity_percent INTEGER NOT NULL DEFAULT 0,
    synced INTEGER NOT NULL DEFAULT 0,
    remote_id TEXT,
    sync_attempts INTEGER DEFAULT 0,
    client_id TEXT,
    started_at_local_date TEXT,
    is_break INTEGER NOT NULL DEFAULT 0,
    profile_id INTEGER NOT NULL DEFAULT 0
);
INSERT INTO time_slots_new (id, project_id, started_at, ended_at, duration_secs, activity_percent, synced,
                            remote_id, sync_attempts, client_id, started_at_local_date, is_break, profile_id)
    SELECT id, project_id, started_at, ended_at, duration_secs, activity_percent, synced,
           remote_id, sync_attempts, client_id, started_at_local_date, is_break, profile_id
    FROM time_slots;
)sql" KELVARO_CARRY_SEQUENCE("time_slots", "time_slots_new") R"sql(
DROP TABLE time_slots;
ALTER TABLE time_slots_new RENAME TO time_slots;
CREATE INDEX IF NOT EXISTS idx_time_slots_synced ON time_slots(synced);
CREATE INDEX IF NOT EXISTS idx_time_slots_ended_at ON time_slots(ended_at);
CREATE INDEX IF NOT EXISTS idx_time_slots_local_date ON time_slots(started_at_local_date);
CREATE INDEX IF NOT EXISTS idx_time_slots_profile_day ON time_slots(profile_id, started_at_local_date);
CREATE INDEX IF NOT EXISTS idx_time_slots_profile_synced ON time_slots(profile_id, synced);
)sql",
     true},
    {25, "desktop sync v2 ids", R"sql(
ALTER TABLE idle_periods ADD COLUMN client_idle_id TEXT;
ALTER TABLE screenshots ADD COLUMN client_screenshot_id TEXT;
)sql"},
    {26, "tracking settings cache per org", R"sql(
CREATE TABLE tracking_settings_cache_new (
    user_id INTEGER NOT NULL REFERENCES users(id),
    org_id TEXT NOT NULL,
    settings_json TEXT NOT NULL,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (user_id, org_id)
);
INSERT INTO tracking_settings_cache_new (user_id, org_id, settings_json, fetched_at)
    SELECT c.user_id, u.org_id, c.settings_json, c.fetched_at
    FROM tracking_settings_cache c JOIN users u ON u.id = c.user_id
    WHERE u.org_id IS NOT NULL;
DROP TABLE tracking_settings_cache;
ALTER TABLE tracking_settings_cache_new RENAME TO tracking_settings_cache;
)sql"},
    {27, "time slots time type", R"sql(
ALTER TABLE time_slots ADD COLUMN time_type TEXT NOT NULL DEFAULT 'WORK';
ALTER TABLE time_slots ADD COLUMN tracked_secs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE time_slots ADD COLUMN closed_reason TEXT;
)sql"},
    {28, "notes", R"sql(
CREATE TABLE IF NOT EXISTS notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_note_id TEXT NOT NULL UNIQUE,
    profile_id INTEGER NOT NULL,
    project_id TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0,
    sync_attempts INTEGER NOT NULL DEFAULT 0,
    remote_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_notes_unsynced ON notes(synced) WHERE synced = 0;
CREATE INDEX IF NOT EXISTS idx_notes_profile_created ON notes(profile_id, created_at);
)sql"},
    {29, "time slots kbd mouse percent", R"sql(
ALTER TABLE time_slots ADD COLUMN keyboard_percent INTEGER NOT NULL DEFAULT 0;
ALTER TABLE time_slots ADD COLUMN mouse_percent INTEGER NOT NULL DEFAULT 0;
)sql"},
    {30, "time slots network", R"sql(
ALTER TABLE time_slots ADD COLUMN network_public_ip TEXT;
ALTER TABLE time_slots ADD COLUMN network_gateway_mac TEXT;
ALTER TABLE time_slots ADD COLUMN network_unavailability_reason TEXT;
)sql"},
};

#undef KELVARO_CARRY_SEQUENCE
#undef KELVARO_ACTIVE_USER

constexpr std::string_view kCreateBookkeeping = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);
)sql";

struct Applied {
  std::int64_t version;
  Blob checksum;
};

Result<void> apply_one(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  {
    auto tx = conn.begin();
    if (!tx) return fail(tx.error());
    if (auto r = conn.exec_script(m.sql); !r) {
      return fail(Error(fmt::format("while executing migration {}: {}", m.version, r.error().message), r.error().code));
    }
    auto recorded = conn.execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, TRUE, ?, -1)",
        m.version, m.description, checksum(m.sql));
    if (!recorded) return fail(recorded.error());
    if (auto c = tx->commit(); !c) return c;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  auto timed = conn.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                            static_cast<std::int64_t>(elapsed), m.version);
  if (!timed) return fail(timed.error());
  return {};
}

}  // namespace

std::span<const Migration> migrations() {
  return kMigrations;
}

Blob checksum(std::string_view sql) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  return Blob(digest.begin(), digest.begin() + size);
}

Result<std::vector<std::int64_t>> applied_versions(const Pool& pool) {
  return pool.with_connection([](Connection& conn) {
    return conn.query("SELECT version FROM schema_migrations ORDER BY version",
                      [](const Row& row) -> Result<std::int64_t> { return row.i64("version"); });
  });
}

Result<void> run_migrations(const Pool& pool, std::span<const Migration> list) {
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  Connection& conn = **lease;

  if (auto r = conn.exec_script(kCreateBookkeeping); !r) return r;

  auto dirty = conn.query_i64("SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
  if (!dirty) return fail(dirty.error());
  if (*dirty) {
    return fail(
        fmt::format("migration {} is partially applied; the database needs repair before it can be used", **dirty));
  }

  auto applied = conn.query("SELECT version, checksum FROM schema_migrations ORDER BY version",
                            [](const Row& row) -> Result<Applied> {
                              Applied a{row.i64("version"), row.blob("checksum")};
                              if (row.error()) return fail(*row.error());
                              return a;
                            });
  if (!applied) return fail(applied.error());

  auto find = [&](std::int64_t version) -> const Migration* {
    for (const Migration& m : list) {
      if (m.version == version) return &m;
    }
    return nullptr;
  };
  for (const Applied& a : *applied) {
    const Migration* m = find(a.version);
    if (m == nullptr) {
      return fail(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", a.version));
    }
    if (checksum(m->sql) != a.checksum) {
      return fail(fmt::format("migration {} was previously applied but has been modified", a.version));
    }
  }

  for (const Migration& m : list) {
    bool done = false;
    for (const Applied& a : *applied) done = done || a.version == m.version;
    if (done) continue;

    if (!m.foreign_keys_off) {
      if (auto r = apply_one(conn, m); !r) return r;
      continue;
    }
    if (auto r = conn.exec_script("PRAGMA foreign_keys = OFF"); !r) return r;
    auto result = apply_one(conn, m);
    auto restored = conn.exec_script("PRAGMA foreign_keys = ON");
    if (!result) return result;
    if (!restored) return restored;
    // Rows that already broke a key before the rebuild are carried as they were; the check only has to run
    // cleanly.
    if (auto check = conn.exec_script("PRAGMA foreign_key_check"); !check) return check;
  }
  return {};
}

}  // namespace kelvaro::db
