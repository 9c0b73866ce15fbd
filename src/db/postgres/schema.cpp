// The PostgreSQL catalogue's schema: every table, index, trigger and
// upgrade text, and the step that brings a catalogue up to date.

#include "db/postgres/pg.h"

namespace kestrum::db {
namespace {

// Taken (for the schema's transaction only) by every process that brings
// the schema up to date, so that nodes starting together do not race on
// CREATE ... IF NOT EXISTS.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7310421501)";

// The catalogue's tables as the SQLite store has them: the same columns in
// the same order, the same keys, cascades and defaults. Texts compare by
// their bytes (COLLATE "C") as SQLite's do, whatever collation the database
// was made with; integers are 64-bit as SQLite's; times are the same texts
// (the default is SQLite's CURRENT_TIMESTAMP form, UTC).
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id            TEXT COLLATE "C" PRIMARY KEY,
    username      TEXT COLLATE "C" UNIQUE NOT NULL,
    password_hash TEXT COLLATE "C" NOT NULL,
    created_at    TEXT COLLATE "C" DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
);
CREATE TABLE IF NOT EXISTS devices (
    id         TEXT COLLATE "C" PRIMARY KEY,
    user_id    TEXT COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name       TEXT COLLATE "C" NOT NULL,
    platform   TEXT COLLATE "C" NOT NULL,
    created_at TEXT COLLATE "C" DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
);
CREATE TABLE IF NOT EXISTS media (
    id             TEXT COLLATE "C" PRIMARY KEY,
    device_id      TEXT COLLATE "C" NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    external_id    TEXT COLLATE "C" NOT NULL,
    media_type     TEXT COLLATE "C" NOT NULL,
    filename       TEXT COLLATE "C" NOT NULL,
    mime_type      TEXT COLLATE "C" NOT NULL DEFAULT '',
    thumbnail_path TEXT COLLATE "C" NOT NULL DEFAULT '',
    original_path  TEXT COLLATE "C" NOT NULL DEFAULT '',
    file_size      BIGINT NOT NULL DEFAULT 0,
    width          BIGINT NOT NULL DEFAULT 0,
    height         BIGINT NOT NULL DEFAULT 0,
    duration       DOUBLE PRECISION NOT NULL DEFAULT 0,
    captured_at    TEXT COLLATE "C" NOT NULL,
    year           BIGINT NOT NULL,
    month          BIGINT NOT NULL,
    day            BIGINT NOT NULL,
    is_liked       BIGINT NOT NULL DEFAULT 0,
    is_trashed     BIGINT NOT NULL DEFAULT 0,
    has_thumbnail  BIGINT NOT NULL DEFAULT 0,
    has_original   BIGINT NOT NULL DEFAULT 0,
    created_at     TEXT COLLATE "C" DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),
    latitude       DOUBLE PRECISION DEFAULT NULL,
    longitude      DOUBLE PRECISION DEFAULT NULL,
    city           TEXT COLLATE "C" DEFAULT '',
    country        TEXT COLLATE "C" DEFAULT '',
    address        TEXT COLLATE "C" DEFAULT '',
    province       TEXT COLLATE "C" DEFAULT '',
    exif_data      TEXT COLLATE "C" DEFAULT '{}',
    UNIQUE (device_id, external_id)
);
ALTER TABLE media ADD COLUMN IF NOT EXISTS latitude  DOUBLE PRECISION DEFAULT NULL;
ALTER TABLE media ADD COLUMN IF NOT EXISTS longitude DOUBLE PRECISION DEFAULT NULL;
ALTER TABLE media ADD COLUMN IF NOT EXISTS city      TEXT COLLATE "C" DEFAULT '';
ALTER TABLE media ADD COLUMN IF NOT EXISTS country   TEXT COLLATE "C" DEFAULT '';
ALTER TABLE media ADD COLUMN IF NOT EXISTS address   TEXT COLLATE "C" DEFAULT '';
ALTER TABLE media ADD COLUMN IF NOT EXISTS province  TEXT COLLATE "C" DEFAULT '';
ALTER TABLE media ADD COLUMN IF NOT EXISTS exif_data TEXT COLLATE "C" DEFAULT '{}';
CREATE TABLE IF NOT EXISTS upload_sessions (
    id           TEXT COLLATE "C" PRIMARY KEY,
    media_id     TEXT COLLATE "C" NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    total_chunks BIGINT NOT NULL,
    file_size    BIGINT NOT NULL,
    filename     TEXT COLLATE "C" NOT NULL,
    status       TEXT COLLATE "C" NOT NULL DEFAULT 'pending',
    created_at   TEXT COLLATE "C" DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
);
CREATE TABLE IF NOT EXISTS upload_chunks (
    upload_id   TEXT COLLATE "C" NOT NULL REFERENCES upload_sessions(id) ON DELETE CASCADE,
    chunk_index BIGINT NOT NULL,
    sha256      TEXT COLLATE "C" NOT NULL,
    size        BIGINT NOT NULL,
    PRIMARY KEY (upload_id, chunk_index)
);
CREATE TABLE IF NOT EXISTS upload_digests (
    upload_id TEXT COLLATE "C" PRIMARY KEY REFERENCES upload_sessions(id) ON DELETE CASCADE,
    sha256    TEXT COLLATE "C" NOT NULL
);
CREATE TABLE IF NOT EXISTS media_digests (
    media_id      TEXT COLLATE "C" PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
    sha256        TEXT COLLATE "C" NOT NULL,
    original_path TEXT COLLATE "C" NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT COLLATE "C" PRIMARY KEY,
    value TEXT COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_media_captured ON media(captured_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_device ON media(device_id);
CREATE INDEX IF NOT EXISTS idx_media_trashed ON media(is_trashed);
CREATE INDEX IF NOT EXISTS idx_devices_user ON devices(user_id);
CREATE INDEX IF NOT EXISTS idx_media_list ON media(device_id, is_trashed, captured_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_yearmonth ON media(device_id, is_trashed, year DESC, month DESC);
CREATE INDEX IF NOT EXISTS idx_media_city ON media(device_id, is_trashed, city, country);
CREATE INDEX IF NOT EXISTS idx_media_address ON media(device_id, is_trashed, city, address);
CREATE INDEX IF NOT EXISTS idx_media_type ON media(device_id, is_trashed, media_type);
CREATE INDEX IF NOT EXISTS idx_media_liked ON media(device_id, is_trashed, is_liked);
CREATE INDEX IF NOT EXISTS idx_media_list_year ON media(device_id, is_trashed, year, captured_at DESC, month);
CREATE INDEX IF NOT EXISTS idx_media_list_liked ON media(device_id, is_trashed, is_liked, captured_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_digests_path ON media_digests(original_path);
-- The sync check's lookups, answered from the index alone (with the record's
-- id and original flag beside the key). The external id leads: most
-- comparisons on the way down the tree are settled by it alone, where the
-- device id, equal along a device's whole range, would be compared first
-- every time.
CREATE INDEX IF NOT EXISTS idx_media_sync ON media(external_id, device_id) INCLUDE (id, has_original);

-- The order in which records and devices were made, which breaks ties of
-- equal capture (or creation) times as SQLite's row ids do: a record's
-- number is given when it is first filed and kept by every later filing of
-- the same asset. The number is given by the trigger that also lists the
-- record (media_order_insert, the filing trigger).
CREATE TABLE IF NOT EXISTS media_order (
    media_id TEXT COLLATE "C" PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
    seq      BIGINT GENERATED BY DEFAULT AS IDENTITY UNIQUE
);
CREATE TABLE IF NOT EXISTS device_order (
    device_id TEXT COLLATE "C" PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
    seq       BIGINT GENERATED BY DEFAULT AS IDENTITY UNIQUE
);
CREATE OR REPLACE FUNCTION device_order_insert() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO device_order (device_id) VALUES (NEW.id);
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER device_order_insert AFTER INSERT ON devices
  FOR EACH ROW EXECUTE FUNCTION device_order_insert();
-- Every process is told of a device's deletion as it commits (see
-- PostgresDB::WatchDevices); an id too long for a notification is told as
-- '' (some device: forget them all).
CREATE OR REPLACE FUNCTION device_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('kestrum_devices', CASE WHEN octet_length(OLD.id) < 4000 THEN OLD.id ELSE '' END);
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER device_deleted AFTER DELETE ON devices
  FOR EACH ROW EXECUTE FUNCTION device_deleted();
)SQL";

// n = the device's records with that trash and like mark, kept exact by the
// triggers in the transaction of every write to media. writes counts every
// write that may move one of the device's records in, out of or along a
// listing (filing, deletion, the marks, the capture time and every field a
// listing filters on): the sum over a user's devices changes with each, on
// every node, and dates the listing marks. Rows whose n fell to 0 stay;
// readers add them up.
constexpr const char* kTally = R"SQL(
LOCK TABLE media IN SHARE MODE;
CREATE TABLE media_tally (
    device_id  TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    is_liked   BIGINT NOT NULL,
    n          BIGINT NOT NULL,
    PRIMARY KEY (device_id, is_trashed, is_liked)
);
INSERT INTO media_tally (device_id, is_trashed, is_liked, n)
  SELECT device_id, is_trashed, is_liked, COUNT(*) FROM media GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;
ANALYZE media_tally;
)SQL";

constexpr const char* kTallyTriggers = R"SQL(
ALTER TABLE media_tally ADD COLUMN IF NOT EXISTS writes BIGINT NOT NULL DEFAULT 0;
CREATE OR REPLACE FUNCTION media_tally_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'UPDATE' AND OLD.device_id = NEW.device_id AND OLD.is_trashed = NEW.is_trashed
     AND OLD.is_liked = NEW.is_liked THEN
    UPDATE media_tally SET writes = writes + 1
    WHERE device_id = NEW.device_id AND is_trashed = NEW.is_trashed AND is_liked = NEW.is_liked;
    RETURN NULL;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    UPDATE media_tally SET n = n - 1, writes = writes + 1
    WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO media_tally (device_id, is_trashed, is_liked, n, writes)
    VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, 1, 1)
    ON CONFLICT (device_id, is_trashed, is_liked)
    DO UPDATE SET n = media_tally.n + 1, writes = media_tally.writes + 1;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_tally_insert_delete AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_tally_change();
CREATE OR REPLACE TRIGGER media_tally_update
  AFTER UPDATE OF device_id, is_trashed, is_liked, captured_at, year, month, day, media_type, city, country,
    address, latitude ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.is_liked IS DISTINCT FROM NEW.is_liked OR OLD.captured_at IS DISTINCT FROM NEW.captured_at
        OR OLD.year IS DISTINCT FROM NEW.year OR OLD.month IS DISTINCT FROM NEW.month
        OR OLD.day IS DISTINCT FROM NEW.day OR OLD.media_type IS DISTINCT FROM NEW.media_type
        OR OLD.city IS DISTINCT FROM NEW.city OR OLD.country IS DISTINCT FROM NEW.country
        OR OLD.address IS DISTINCT FROM NEW.address
        OR (OLD.latitude IS NULL) IS DISTINCT FROM (NEW.latitude IS NULL))
  EXECUTE FUNCTION media_tally_change();
)SQL";

// The summary's facets: per device, trash and like mark, type, year and
// month, how many records (n) and how many of them carry a latitude
// (located). They answer the year list, the type, device and location
// counts and the listing's total for every filter but day and place, in a
// few hundred small rows per device whatever the library's size. Rows whose
// counts fell to 0 stay; readers skip them.
constexpr const char* kFacets = R"SQL(
LOCK TABLE media IN SHARE MODE;
CREATE TABLE media_tally_facets (
    device_id  TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    is_liked   BIGINT NOT NULL,
    media_type TEXT COLLATE "C" NOT NULL,
    year       BIGINT NOT NULL,
    month      BIGINT NOT NULL,
    n          BIGINT NOT NULL,
    located    BIGINT NOT NULL,
    PRIMARY KEY (device_id, is_trashed, is_liked, media_type, year, month)
);
INSERT INTO media_tally_facets
  SELECT device_id, is_trashed, is_liked, media_type, year, month, COUNT(*), COUNT(latitude)
  FROM media GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6;
ANALYZE media_tally_facets;
)SQL";

constexpr const char* kFacetsTriggers = R"SQL(
CREATE OR REPLACE FUNCTION media_tally_facets_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    UPDATE media_tally_facets
    SET n = n - 1, located = located - (CASE WHEN OLD.latitude IS NULL THEN 0 ELSE 1 END)
    WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked
      AND media_type = OLD.media_type AND year = OLD.year AND month = OLD.month;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO media_tally_facets AS t
    VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, NEW.media_type, NEW.year, NEW.month, 1,
            CASE WHEN NEW.latitude IS NULL THEN 0 ELSE 1 END)
    ON CONFLICT (device_id, is_trashed, is_liked, media_type, year, month)
    DO UPDATE SET n = t.n + 1, located = t.located + EXCLUDED.located;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_tally_facets_insert_delete AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_tally_facets_change();
CREATE OR REPLACE TRIGGER media_tally_facets_update
  AFTER UPDATE OF device_id, is_trashed, is_liked, media_type, year, month, latitude ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.is_liked IS DISTINCT FROM NEW.is_liked OR OLD.media_type IS DISTINCT FROM NEW.media_type
        OR OLD.year IS DISTINCT FROM NEW.year OR OLD.month IS DISTINCT FROM NEW.month
        OR (OLD.latitude IS NULL) IS DISTINCT FROM (NEW.latitude IS NULL))
  EXECUTE FUNCTION media_tally_facets_change();
)SQL";

// Every tally is filled in its key's order, so that the rows of one device
// (and year) lie on few pages when a summary reads them.
//
// The place tallies: per device, trash mark and place (cities: also per
// year; addresses: over all years and per year), how many records (n) and
// how many of them are liked. They answer the city and address lists unless
// a type or a month is asked for. Keyed by the place alone, so that a
// library whose addresses scatter across cities has one row per place, not
// per record. A NULL place (never written by the API; possible in a library
// moved from an older tool's file) is a key of its own (NULLS NOT DISTINCT),
// apart from "". Rows whose counts fell to 0 stay; readers skip them.
constexpr const char* kCities = R"SQL(
LOCK TABLE media IN SHARE MODE;
CREATE TABLE media_tally_cities (
    device_id  TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    year       BIGINT NOT NULL,
    country    TEXT COLLATE "C",
    city       TEXT COLLATE "C",
    n          BIGINT NOT NULL,
    liked      BIGINT NOT NULL,
    CONSTRAINT media_tally_cities_key UNIQUE NULLS NOT DISTINCT (device_id, is_trashed, year, country, city)
);
INSERT INTO media_tally_cities
  SELECT device_id, is_trashed, year, country, city, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1)
  FROM media GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5;
ANALYZE media_tally_cities;
)SQL";

// A NULL place is matched with IS NOT DISTINCT FROM, which no index serves,
// so only that rare case pays for it; every other row is found by its key.
constexpr const char* kCitiesTriggers = R"SQL(
CREATE OR REPLACE FUNCTION media_tally_cities_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    IF OLD.country IS NULL OR OLD.city IS NULL THEN
      UPDATE media_tally_cities SET n = n - 1, liked = liked - (CASE WHEN OLD.is_liked = 1 THEN 1 ELSE 0 END)
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year
        AND country IS NOT DISTINCT FROM OLD.country AND city IS NOT DISTINCT FROM OLD.city;
    ELSE
      UPDATE media_tally_cities SET n = n - 1, liked = liked - (CASE WHEN OLD.is_liked = 1 THEN 1 ELSE 0 END)
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year
        AND country = OLD.country AND city = OLD.city;
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO media_tally_cities AS t
    VALUES (NEW.device_id, NEW.is_trashed, NEW.year, NEW.country, NEW.city, 1,
            CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END)
    ON CONFLICT (device_id, is_trashed, year, country, city)
    DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_tally_cities_insert_delete AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_tally_cities_change();
CREATE OR REPLACE TRIGGER media_tally_cities_update
  AFTER UPDATE OF device_id, is_trashed, year, country, city, is_liked ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.year IS DISTINCT FROM NEW.year OR OLD.country IS DISTINCT FROM NEW.country
        OR OLD.city IS DISTINCT FROM NEW.city OR OLD.is_liked IS DISTINCT FROM NEW.is_liked)
  EXECUTE FUNCTION media_tally_cities_change();
)SQL";

constexpr const char* kAddresses = R"SQL(
LOCK TABLE media IN SHARE MODE;
CREATE TABLE media_tally_addresses (
    device_id  TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    city       TEXT COLLATE "C",
    address    TEXT COLLATE "C",
    n          BIGINT NOT NULL,
    liked      BIGINT NOT NULL,
    CONSTRAINT media_tally_addresses_key UNIQUE NULLS NOT DISTINCT (device_id, is_trashed, city, address)
);
INSERT INTO media_tally_addresses
  SELECT device_id, is_trashed, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1)
  FROM media GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4;
CREATE TABLE media_tally_addresses_year (
    device_id  TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    year       BIGINT NOT NULL,
    city       TEXT COLLATE "C",
    address    TEXT COLLATE "C",
    n          BIGINT NOT NULL,
    liked      BIGINT NOT NULL,
    CONSTRAINT media_tally_addresses_year_key
      UNIQUE NULLS NOT DISTINCT (device_id, is_trashed, year, city, address)
);
INSERT INTO media_tally_addresses_year
  SELECT device_id, is_trashed, year, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1)
  FROM media GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5;
ANALYZE media_tally_addresses;
ANALYZE media_tally_addresses_year;
)SQL";

constexpr const char* kAddressesTriggers = R"SQL(
CREATE OR REPLACE FUNCTION media_tally_addresses_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  was_liked BIGINT;
BEGIN
  IF TG_OP <> 'INSERT' THEN
    was_liked := CASE WHEN OLD.is_liked = 1 THEN 1 ELSE 0 END;
    IF OLD.city IS NULL OR OLD.address IS NULL THEN
      UPDATE media_tally_addresses SET n = n - 1, liked = liked - was_liked
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed
        AND city IS NOT DISTINCT FROM OLD.city AND address IS NOT DISTINCT FROM OLD.address;
      UPDATE media_tally_addresses_year SET n = n - 1, liked = liked - was_liked
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year
        AND city IS NOT DISTINCT FROM OLD.city AND address IS NOT DISTINCT FROM OLD.address;
    ELSE
      UPDATE media_tally_addresses SET n = n - 1, liked = liked - was_liked
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed
        AND city = OLD.city AND address = OLD.address;
      UPDATE media_tally_addresses_year SET n = n - 1, liked = liked - was_liked
      WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year
        AND city = OLD.city AND address = OLD.address;
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO media_tally_addresses AS t
    VALUES (NEW.device_id, NEW.is_trashed, NEW.city, NEW.address, 1, CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END)
    ON CONFLICT (device_id, is_trashed, city, address)
    DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
    INSERT INTO media_tally_addresses_year AS t
    VALUES (NEW.device_id, NEW.is_trashed, NEW.year, NEW.city, NEW.address, 1,
            CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END)
    ON CONFLICT (device_id, is_trashed, year, city, address)
    DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_tally_addresses_insert_delete AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_tally_addresses_change();
CREATE OR REPLACE TRIGGER media_tally_addresses_update
  AFTER UPDATE OF device_id, is_trashed, year, city, address, is_liked ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.year IS DISTINCT FROM NEW.year OR OLD.city IS DISTINCT FROM NEW.city
        OR OLD.address IS DISTINCT FROM NEW.address OR OLD.is_liked IS DISTINCT FROM NEW.is_liked)
  EXECUTE FUNCTION media_tally_addresses_change();
)SQL";

// The address tallies once more per user (over all years and per year),
// for the summary of all the user's devices: one row per place, read
// without grouping. A record's user is its device's; a device being deleted
// takes its records off its user's counts first (from its own address
// tallies), since its records' deletions that follow no longer find it.
constexpr const char* kUserAddresses = R"SQL(
LOCK TABLE media IN SHARE MODE;
LOCK TABLE devices IN SHARE MODE;
CREATE TABLE media_tally_user_addresses (
    user_id    TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    city       TEXT COLLATE "C",
    address    TEXT COLLATE "C",
    n          BIGINT NOT NULL,
    liked      BIGINT NOT NULL,
    CONSTRAINT media_tally_user_addresses_key UNIQUE NULLS NOT DISTINCT (user_id, is_trashed, city, address)
);
INSERT INTO media_tally_user_addresses
  SELECT d.user_id, m.is_trashed, m.city, m.address, COUNT(*), COUNT(*) FILTER (WHERE m.is_liked = 1)
  FROM media m JOIN devices d ON d.id = m.device_id GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4;
CREATE TABLE media_tally_user_addresses_year (
    user_id    TEXT COLLATE "C" NOT NULL,
    is_trashed BIGINT NOT NULL,
    year       BIGINT NOT NULL,
    city       TEXT COLLATE "C",
    address    TEXT COLLATE "C",
    n          BIGINT NOT NULL,
    liked      BIGINT NOT NULL,
    CONSTRAINT media_tally_user_addresses_year_key
      UNIQUE NULLS NOT DISTINCT (user_id, is_trashed, year, city, address)
);
INSERT INTO media_tally_user_addresses_year
  SELECT d.user_id, m.is_trashed, m.year, m.city, m.address, COUNT(*), COUNT(*) FILTER (WHERE m.is_liked = 1)
  FROM media m JOIN devices d ON d.id = m.device_id GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5;
ANALYZE media_tally_user_addresses;
ANALYZE media_tally_user_addresses_year;
)SQL";

constexpr const char* kUserAddressesTriggers = R"SQL(
CREATE OR REPLACE FUNCTION media_tally_user_addresses_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  owner TEXT;
  was_liked BIGINT;
BEGIN
  IF TG_OP <> 'INSERT' THEN
    SELECT user_id INTO owner FROM devices WHERE id = OLD.device_id;
    -- Not found: the device is being deleted and took its records off.
    IF FOUND THEN
      was_liked := CASE WHEN OLD.is_liked = 1 THEN 1 ELSE 0 END;
      IF OLD.city IS NULL OR OLD.address IS NULL THEN
        UPDATE media_tally_user_addresses SET n = n - 1, liked = liked - was_liked
        WHERE user_id = owner AND is_trashed = OLD.is_trashed
          AND city IS NOT DISTINCT FROM OLD.city AND address IS NOT DISTINCT FROM OLD.address;
        UPDATE media_tally_user_addresses_year SET n = n - 1, liked = liked - was_liked
        WHERE user_id = owner AND is_trashed = OLD.is_trashed AND year = OLD.year
          AND city IS NOT DISTINCT FROM OLD.city AND address IS NOT DISTINCT FROM OLD.address;
      ELSE
        UPDATE media_tally_user_addresses SET n = n - 1, liked = liked - was_liked
        WHERE user_id = owner AND is_trashed = OLD.is_trashed AND city = OLD.city AND address = OLD.address;
        UPDATE media_tally_user_addresses_year SET n = n - 1, liked = liked - was_liked
        WHERE user_id = owner AND is_trashed = OLD.is_trashed AND year = OLD.year
          AND city = OLD.city AND address = OLD.address;
      END IF;
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    SELECT user_id INTO owner FROM devices WHERE id = NEW.device_id;
    INSERT INTO media_tally_user_addresses AS t
    VALUES (owner, NEW.is_trashed, NEW.city, NEW.address, 1, CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END)
    ON CONFLICT (user_id, is_trashed, city, address)
    DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
    INSERT INTO media_tally_user_addresses_year AS t
    VALUES (owner, NEW.is_trashed, NEW.year, NEW.city, NEW.address, 1, CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END)
    ON CONFLICT (user_id, is_trashed, year, city, address)
    DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_tally_user_addresses_insert_delete AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_tally_user_addresses_change();
CREATE OR REPLACE TRIGGER media_tally_user_addresses_update
  AFTER UPDATE OF device_id, is_trashed, year, city, address, is_liked ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.year IS DISTINCT FROM NEW.year OR OLD.city IS DISTINCT FROM NEW.city
        OR OLD.address IS DISTINCT FROM NEW.address OR OLD.is_liked IS DISTINCT FROM NEW.is_liked)
  EXECUTE FUNCTION media_tally_user_addresses_change();
-- Places are matched by = where both texts are present (so that the key
-- is used) and by IS NOT DISTINCT FROM for the rare NULL ones.
CREATE OR REPLACE FUNCTION devices_user_addresses_delete() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE media_tally_user_addresses u SET n = u.n - t.n, liked = u.liked - t.liked
  FROM media_tally_addresses t
  WHERE t.device_id = OLD.id AND t.city IS NOT NULL AND t.address IS NOT NULL
    AND u.user_id = OLD.user_id AND u.is_trashed = t.is_trashed AND u.city = t.city AND u.address = t.address;
  UPDATE media_tally_user_addresses u SET n = u.n - t.n, liked = u.liked - t.liked
  FROM media_tally_addresses t
  WHERE t.device_id = OLD.id AND (t.city IS NULL OR t.address IS NULL)
    AND u.user_id = OLD.user_id AND u.is_trashed = t.is_trashed
    AND u.city IS NOT DISTINCT FROM t.city AND u.address IS NOT DISTINCT FROM t.address;
  UPDATE media_tally_user_addresses_year u SET n = u.n - t.n, liked = u.liked - t.liked
  FROM media_tally_addresses_year t
  WHERE t.device_id = OLD.id AND t.city IS NOT NULL AND t.address IS NOT NULL
    AND u.user_id = OLD.user_id AND u.is_trashed = t.is_trashed AND u.year = t.year
    AND u.city = t.city AND u.address = t.address;
  UPDATE media_tally_user_addresses_year u SET n = u.n - t.n, liked = u.liked - t.liked
  FROM media_tally_addresses_year t
  WHERE t.device_id = OLD.id AND (t.city IS NULL OR t.address IS NULL)
    AND u.user_id = OLD.user_id AND u.is_trashed = t.is_trashed AND u.year = t.year
    AND u.city IS NOT DISTINCT FROM t.city AND u.address IS NOT DISTINCT FROM t.address;
  RETURN OLD;
END $$;
CREATE OR REPLACE TRIGGER devices_user_addresses_delete BEFORE DELETE ON devices
  FOR EACH ROW EXECUTE FUNCTION devices_user_addresses_delete();
)SQL";

// The listing's order of every record, kept beside the records: the user
// of its device, its trash mark, capture time and device, and its filing
// number (media_order.seq), under one index in the order of a user's
// listing. Page 1 of a listing filtered by nothing but the trash mark reads
// its first entries and then only the records it shows, where per-device
// arms read a page's worth of every device and the filing number of each.
// A device keeps its user, so the user is read once, when a record is filed.
constexpr const char* kListing = R"SQL(
LOCK TABLE media IN SHARE MODE;
CREATE TABLE media_listing (
    media_id    TEXT COLLATE "C" PRIMARY KEY,
    user_id     TEXT COLLATE "C" NOT NULL,
    is_trashed  BIGINT NOT NULL,
    captured_at TEXT COLLATE "C" NOT NULL,
    device_id   TEXT COLLATE "C" NOT NULL,
    seq         BIGINT NOT NULL
);
INSERT INTO media_listing
  SELECT m.id, d.user_id, m.is_trashed, m.captured_at, m.device_id, o.seq
  FROM media m JOIN devices d ON d.id = m.device_id JOIN media_order o ON o.media_id = m.id
  ORDER BY 2, 3, 4 DESC, 5, 6;
CREATE INDEX media_listing_order ON media_listing (user_id, is_trashed, captured_at DESC, device_id, seq)
  INCLUDE (media_id);
ANALYZE media_listing;
)SQL";

// Later changes of a record and its deletion reach its listing entry by a
// trigger of their own; its filing, by the filing trigger below.
constexpr const char* kListingTriggers = R"SQL(
CREATE OR REPLACE FUNCTION media_listing_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'UPDATE' THEN
    UPDATE media_listing
    SET user_id = (SELECT user_id FROM devices WHERE id = NEW.device_id), is_trashed = NEW.is_trashed,
        captured_at = NEW.captured_at, device_id = NEW.device_id
    WHERE media_id = NEW.id;
  ELSE
    DELETE FROM media_listing WHERE media_id = OLD.id;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_order_listing AFTER DELETE ON media
  FOR EACH ROW EXECUTE FUNCTION media_listing_change();
CREATE OR REPLACE TRIGGER media_order_listing_update AFTER UPDATE OF device_id, is_trashed, captured_at ON media
  FOR EACH ROW
  WHEN (OLD.device_id IS DISTINCT FROM NEW.device_id OR OLD.is_trashed IS DISTINCT FROM NEW.is_trashed
        OR OLD.captured_at IS DISTINCT FROM NEW.captured_at)
  EXECUTE FUNCTION media_listing_change();
)SQL";

// The filing of a record, in one trigger call: its number in the filing
// order, its listing entry, and its count in every tally, with the device's
// user read once. A trigger per tally cost a call each and read the user
// twice; the triggers are about half of PostgreSQL's work per registration.
// The tallies' own triggers follow deletions and changes.
//
// The rows are written in the order in which the triggers of a change or a
// deletion write them (the order of their names: addresses, cities, facets,
// media_tally, user addresses), so that a registration and a concurrent
// like, trash or deletion on the same rows wait for one another and never
// deadlock. Separate statements keep that order; the parts of one WITH
// statement would run in an order the database does not promise.
//
// The trigger keeps the name it had when it gave the filing number alone,
// and the tallies' triggers theirs (*_insert_delete, now on deletions
// only): an older build starting on this catalogue replaces each of them by
// name with its own form (a filing counted by every tally's trigger), and
// this build replaces them back, so whichever started last, every filing is
// counted once.
constexpr const char* kFilingTrigger = R"SQL(
CREATE OR REPLACE FUNCTION media_order_insert() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  filed BIGINT;
  owner TEXT;
  liked_n BIGINT := CASE WHEN NEW.is_liked = 1 THEN 1 ELSE 0 END;
BEGIN
  SELECT user_id INTO owner FROM devices WHERE id = NEW.device_id;
  INSERT INTO media_order (media_id) VALUES (NEW.id) RETURNING seq INTO filed;
  INSERT INTO media_listing VALUES (NEW.id, owner, NEW.is_trashed, NEW.captured_at, NEW.device_id, filed);
  INSERT INTO media_tally_addresses AS t
  VALUES (NEW.device_id, NEW.is_trashed, NEW.city, NEW.address, 1, liked_n)
  ON CONFLICT (device_id, is_trashed, city, address)
  DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  INSERT INTO media_tally_addresses_year AS t
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, NEW.city, NEW.address, 1, liked_n)
  ON CONFLICT (device_id, is_trashed, year, city, address)
  DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  INSERT INTO media_tally_cities AS t
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, NEW.country, NEW.city, 1, liked_n)
  ON CONFLICT (device_id, is_trashed, year, country, city)
  DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  INSERT INTO media_tally_facets AS t
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, NEW.media_type, NEW.year, NEW.month, 1,
          CASE WHEN NEW.latitude IS NULL THEN 0 ELSE 1 END)
  ON CONFLICT (device_id, is_trashed, is_liked, media_type, year, month)
  DO UPDATE SET n = t.n + 1, located = t.located + EXCLUDED.located;
  INSERT INTO media_tally AS t (device_id, is_trashed, is_liked, n, writes)
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, 1, 1)
  ON CONFLICT (device_id, is_trashed, is_liked)
  DO UPDATE SET n = t.n + 1, writes = t.writes + 1;
  INSERT INTO media_tally_user_addresses AS t
  VALUES (owner, NEW.is_trashed, NEW.city, NEW.address, 1, liked_n)
  ON CONFLICT (user_id, is_trashed, city, address)
  DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  INSERT INTO media_tally_user_addresses_year AS t
  VALUES (owner, NEW.is_trashed, NEW.year, NEW.city, NEW.address, 1, liked_n)
  ON CONFLICT (user_id, is_trashed, year, city, address)
  DO UPDATE SET n = t.n + 1, liked = t.liked + EXCLUDED.liked;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER media_order_insert AFTER INSERT ON media
  FOR EACH ROW EXECUTE FUNCTION media_order_insert();
)SQL";


}  // namespace

namespace pg {

Error RefillTallies(Conn& conn) {
  return conn.Exec(
      "DELETE FROM media_tally; "
      "INSERT INTO media_tally (device_id, is_trashed, is_liked, n) "
      "  SELECT device_id, is_trashed, is_liked, COUNT(*) FROM media GROUP BY 1, 2, 3 ORDER BY 1, 2, 3; "
      "DELETE FROM media_tally_facets; "
      "INSERT INTO media_tally_facets "
      "  SELECT device_id, is_trashed, is_liked, media_type, year, month, COUNT(*), COUNT(latitude) "
      "  FROM media GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6; "
      "DELETE FROM media_tally_cities; "
      "INSERT INTO media_tally_cities "
      "  SELECT device_id, is_trashed, year, country, city, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
      "  FROM media GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5; "
      "DELETE FROM media_tally_addresses; "
      "INSERT INTO media_tally_addresses "
      "  SELECT device_id, is_trashed, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
      "  FROM media GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4; "
      "DELETE FROM media_tally_addresses_year; "
      "INSERT INTO media_tally_addresses_year "
      "  SELECT device_id, is_trashed, year, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
      "  FROM media GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5; "
      "DELETE FROM media_tally_user_addresses; "
      "INSERT INTO media_tally_user_addresses "
      "  SELECT d.user_id, m.is_trashed, m.city, m.address, COUNT(*), COUNT(*) FILTER (WHERE m.is_liked = 1) "
      "  FROM media m JOIN devices d ON d.id = m.device_id GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4; "
      "DELETE FROM media_tally_user_addresses_year; "
      "INSERT INTO media_tally_user_addresses_year "
      "  SELECT d.user_id, m.is_trashed, m.year, m.city, m.address, COUNT(*), "
      "  COUNT(*) FILTER (WHERE m.is_liked = 1) "
      "  FROM media m JOIN devices d ON d.id = m.device_id GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5; "
      "DELETE FROM media_listing; "
      "INSERT INTO media_listing "
      "  SELECT m.id, d.user_id, m.is_trashed, m.captured_at, m.device_id, o.seq "
      "  FROM media m JOIN devices d ON d.id = m.device_id JOIN media_order o ON o.media_id = m.id "
      "  ORDER BY 2, 3, 4 DESC, 5, 6");
}

Error InitSchema(Conn& conn) {
  if (Error err = conn.Exec(kSchemaLock)) return err;
  if (Error err = conn.Exec(kSchema)) return err;
  // A new tally is filled from the records already filed, in the
  // transaction that makes its triggers, with writes to the records held
  // off (other nodes may be running) until it commits, so none falls
  // between the fill and the triggers.
  auto exists = [&](const char* table) -> Result<bool> {
    Query q(conn, "SELECT to_regclass($1) IS NOT NULL", false);
    q.Bind(table);
    const bool found = q.Next() && q.TextView(0) == "t";
    return {found, q.error()};
  };
  struct Tally {
    const char* name;
    const char* create_and_fill;
    const char* triggers;
  };
  for (const Tally& t : {Tally{"media_tally", kTally, kTallyTriggers},
                         Tally{"media_tally_facets", kFacets, kFacetsTriggers},
                         Tally{"media_tally_cities", kCities, kCitiesTriggers},
                         Tally{"media_tally_addresses", kAddresses, kAddressesTriggers},
                         Tally{"media_tally_user_addresses", kUserAddresses, kUserAddressesTriggers},
                         Tally{"media_listing", kListing, kListingTriggers}}) {
    Result<bool> had = exists(t.name);
    if (had.error) return had.error;
    if (!had.value) {
      if (Error err = conn.Exec(t.create_and_fill)) return err;
    }
    if (Error err = conn.Exec(t.triggers)) return err;
  }
  return conn.Exec(kFilingTrigger);
}

}  // namespace pg

}  // namespace kestrum::db
