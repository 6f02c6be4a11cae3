#!/usr/bin/env python3
"""A question's picture that is a link to the library's own index, saved from the desktop's back
end (kovrin_command_host) while it holds the index, and another program that reads the index
and closes it: what used to damage the index.

The back end's save checks the pictures its text names. Had it read `db.png` (the index under a
picture's name) through a descriptor of its own and closed it, the process would have lost the
record locks its SQLite connection holds on `lib.db` and on `lib.db-shm`; the other program,
seeing no other user, would then have checkpointed and deleted `lib.db-wal` under the back
end's connection, and the next writes would have damaged the index ("wrong # of entries in
index ..."). Here the save names the picture as a database, the back end's locks stay (another
process's F_GETLK sees them), the log stays, two more saves and a scan pass, and the index is
whole.

    picture_link_to_index.py KOVRIN COMMAND_HOST

Exit status 0 when every check passed.
"""

import fcntl
import json
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

QID = "kdb00001"


def question(body):
    return ("%%KOVRIN-META v=0.1\n%% id: " + QID + "\n%% type: 解答题\n%% subject: 数学\n"
            "%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n")


class Host:
    """The desktop's back end, one command a line."""

    def __init__(self, program, env, stderr):
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1)

    def call(self, command, args):
        self.proc.stdin.write(command + " " + json.dumps(args, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the command host ended at %s" % command)
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=120)


# SQLite's lock bytes: the shared range above the pending byte of the database, and the byte of
# the shared memory every connection holds a read lock on while it has the file.
SHARED_FIRST, SHARED_SIZE, SHM_DMS = 0x40000000 + 2, 510, 128


def locked_by(path, start, length):
    """The process whose lock stands in the way of a write lock on [start, start+length) of
    `path`, asked with F_GETLK from this process (which holds none), or 0."""
    fd = os.open(path, os.O_RDONLY)
    try:
        # struct flock on Linux x86-64 and arm64: short type, short whence, off_t start,
        # off_t len, pid_t pid.
        request = struct.pack("hh4xqqi4x", fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, request)
        kind, _, _, _, pid = struct.unpack("hh4xqqi4x", answer)
        return 0 if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


def main():
    kovrin, command_host = sys.argv[1], sys.argv[2]
    problems = []

    def check(ok, what):
        if not ok:
            problems.append(what)
            print("FAILED: " + what, file=sys.stderr)
        return ok

    with tempfile.TemporaryDirectory(prefix="kovrin-picture-link-") as work:
        home = os.path.join(work, "home")
        for sub in (".config", ".local/share", ".local/state", ".cache"):
            os.makedirs(os.path.join(home, sub))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KOVRIN")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_STATE_HOME=os.path.join(home, ".local/state"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        with open(os.path.join(work, "host.stderr"), "w") as stderr:
            host = Host(command_host, env, stderr)
            try:
                made = host.call("create_library", {"location": work, "name": "L",
                                                    "subject": "数学", "stage": "高中",
                                                    "force": False})
                if not made.get("ok"):
                    raise RuntimeError("create_library: %s" % made)
                lib = made["value"]["path"]
                check(os.path.isfile(os.path.join(lib, ".kovrinlib")), "the library's marker")
                folder = os.path.join(lib, "items", QID + ".q")
                os.makedirs(os.path.join(folder, "assets"))
                with open(os.path.join(folder, "source.kvq"), "w") as f:
                    f.write(question("初始"))
                scanned = subprocess.run([kovrin, "scan", lib], env=env, capture_output=True)
                if scanned.returncode != 0:
                    raise RuntimeError("kovrin scan: %s" % scanned.stderr.decode()[-300:])
                index = os.path.join(lib, ".index", "lib.db")
                os.symlink("../../../.index/lib.db", os.path.join(folder, "assets", "db.png"))

                check(host.call("scan_library", {"path": lib}).get("ok"), "scan_library")
                # The scan loads the index on a thread of its own: the save is taken once the
                # index is there.
                deadline = time.monotonic() + 120
                while True:
                    saved = host.call("save_question", {"id": QID, "libPath": lib,
                                                        "content": question(
                                                            "如图 \\includegraphics{db.png}")})
                    if saved.get("ok") or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                if not check(saved.get("ok"), "the save with the picture: %s" % saved):
                    raise RuntimeError("the desktop's index did not load")
                warnings = json.dumps(saved["value"].get("lintWarnings", []), ensure_ascii=False)
                check("是数据库文件或数据库的日志文件" in warnings,
                      "the save's warnings name the picture as a database: %s" % warnings)
                check("SQLite format 3" not in json.dumps(saved, ensure_ascii=False),
                      "nothing of the index in the save's reply")

                host_pid = host.proc.pid
                check(locked_by(index, SHARED_FIRST, SHARED_SIZE) == host_pid,
                      "the back end's shared lock on lib.db, seen by another process")
                check(locked_by(index + "-shm", SHM_DMS, 1) == host_pid,
                      "the back end's lock on lib.db-shm, seen by another process")

                # Another program reads a row and closes: it must not take itself for the last.
                other = sqlite3.connect(index)
                other.execute("SELECT count(*) FROM docs").fetchone()
                other.close()
                check(os.path.exists(index + "-wal"), "lib.db-wal still there after the reader")

                for n in (2, 3):
                    again = host.call("save_question", {"id": QID, "libPath": lib,
                                                        "content": question(
                                                            "第 %d 版 \\includegraphics{db.png}" % n)})
                    check(again.get("ok"), "save %d: %s" % (n, again))
                scanned = subprocess.run([kovrin, "scan", lib], env=env, capture_output=True)
                check(scanned.returncode == 0,
                      "the last kovrin scan: %s" % scanned.stderr.decode()[-300:])
                whole = sqlite3.connect(index)
                verdict = whole.execute("PRAGMA integrity_check").fetchall()
                rows = whole.execute("SELECT count(*) FROM docs WHERE qid = ?", (QID,)).fetchone()
                whole.close()
                check(verdict == [("ok",)], "integrity_check: %s" % verdict)
                check(rows == (1,), "the question's row: %s" % (rows,))
            finally:
                status = host.close()
        check(status == 0, "the command host's exit status %s" % status)
    if problems:
        print("%d check(s) failed" % len(problems), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
