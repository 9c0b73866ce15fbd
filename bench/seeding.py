"""The seeded library: records through our own store code (bench/seed),
thumbnail files on disk (bench/seed_files), an original to upload, and the
server's configuration."""

import json
import os
import shutil
import time

from common import CHUNK, FILE_MB, LIBRARY, MIB, RECORDS, THUMBS, USERS, log, run
from peers import sql_rows


def seed(bench):
    t0 = time.monotonic()
    if LIBRARY:
        # A library seeded before (with BENCH_RECORDS records), copied so
        # that the run changes nothing in it.
        shutil.copyfile(LIBRARY, bench.db)
        log(f"copied the library {LIBRARY} in {time.monotonic() - t0:.1f} s")
        # A catalogue that a server has opened names its volume: the new
        # storage root gets that volume's marker, or the server refuses it.
        volume = dict(sql_rows(bench.db, "SELECT key, value FROM settings")).get("volume_id", "")
        if volume:
            os.makedirs(os.path.join(bench.storage, ".kestrum"), exist_ok=True)
            with open(os.path.join(bench.storage, ".kestrum", "volume"), "w") as f:
                json.dump({"created_at": "2024-01-01T00:00:00Z", "volume_id": volume}, f)
    else:
        run([bench.binary("seed"), bench.db, str(RECORDS)])
        log(f"seeded {RECORDS} records in {time.monotonic() - t0:.1f} s")
    jpeg = os.path.join(bench.work, "thumb.jpg")
    # A real JPEG of about 20 KB: a 640x480 test picture.
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480",
         "-frames:v", "1", "-q:v", "4", jpeg])
    bench.thumb_size = os.path.getsize(jpeg)
    bench.links = os.path.join(bench.work, "thumbs.txt")
    run([bench.binary("seed_files"), bench.db, bench.storage, bench.upload_tmp, jpeg, "alice",
         str(THUMBS), bench.links])
    with open(bench.links) as f:
        bench.thumb_links = [line.strip() for line in f if line.strip()]

    bench.source = os.path.join(bench.work, "original.bin")
    with open(bench.source, "wb") as f:
        block = os.urandom(16 * MIB)
        for i in range(FILE_MB // 16):
            f.write(block[i % 7:] + block[:i % 7])
        f.write(os.urandom((FILE_MB % 16) * MIB))
    bench.file_size = os.path.getsize(bench.source)

    rows = sql_rows(bench.db, "SELECT username, id FROM users")
    bench.uid = dict(rows)["alice"]


def write_config(bench, port, users, name="config.yaml", backup_hours=0):
    """A server's configuration. The catalogue copy is off unless asked for,
    so that no figure is taken while one runs by chance."""
    path = os.path.join(bench.work, name)
    with open(path, "w") as f:
        f.write(f"listen: 127.0.0.1\nport: {port}\nstorage_root: {bench.storage}\n"
                f"upload_tmp_dir: {bench.upload_tmp}\ndb_file: {bench.db}\n"
                f"jwt_secret: bench-secret-{os.urandom(16).hex()}\n"
                f"catalogue_backup_hours: {backup_hours}\n"
                f"max_chunk_size: {CHUNK}\nusers:\n")
        for u in users:
            f.write(f"  - username: {u}\n    password: {USERS[u]}\n")
    return path
