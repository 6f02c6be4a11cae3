#!/usr/bin/env python3
"""The real window under Xvfb and openbox, driven through WebKitWebDriver.

  window_test.py <program> <artefact folder> [unittest names...]

run_gui.sh gives it a display, a session bus and a fresh HOME. Every check measures something
the user would see or the page can tell: window geometry, DOM state, sampled colours, requests
that reached a loopback server.
"""
import glob
import http.server
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]
# The desktop program itself, for what must hold of it rather than of the test program.
DESKTOP_PROGRAM = os.environ.get("KOVRIN_LOCAL", "")
# A window that drags files (for the drag-and-drop test).
DRAG_SOURCE = os.environ.get("KOVRIN_DRAG_SOURCE", "")
ORIGIN = "kovrin://localhost"
# The files the program's process may run: the program started, and, where that is a front
# that execs the whole program, the whole program's file (same process).
PROGRAM_FILES = {os.path.realpath(p) for p in (PROGRAM, os.environ.get("KOVRIN_WHOLE_PROGRAM"))
                 if p}
# The name the test program gives its automation session.
BROWSER_NAME = "kovrin-shell-test"


def wait_for(what, check, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - retried until the deadline
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def drag_source_shown():
    """The drag source's window once it is shown and covers the point (60, 60) where the drags
    begin; None before."""
    for wid in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^drag-source$"],
                              capture_output=True, text=True).stdout.split():
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
            text=True).stdout.split())
        x, y = int(geometry.get("X", -1)), int(geometry.get("Y", -1))
        width, height = int(geometry.get("WIDTH", 0)), int(geometry.get("HEIGHT", 0))
        if x <= 60 < x + width and y <= 60 < y + height:
            return wid
    return None


def local_storage_on_disk(key):
    """The value of `key` in the page's local storage as WebKit has written it to its database
    on disk, where it outlives the process; None while it has not."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ["HOME"], ".local", "share")
    for path in glob.glob(os.path.join(data, "*", "webview", "localstorage", "*.localstorage")):
        try:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (key,)).fetchone()
        except sqlite3.Error:
            continue
        if row:
            return bytes(row[0]).decode("utf-16-le")
    return None


def wait_stored_on_disk(w, key, timeout=20):
    """Waits until WebKit has written the page's value of local storage's `key` to disk."""
    want = w.js("return localStorage.getItem(arguments[0])", key)
    wait_for(f"{key} in local storage on disk", lambda: local_storage_on_disk(key) == want,
             timeout=timeout)


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=30).stdout


def visible_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                          capture_output=True, text=True).stdout.split()


def read_clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                          text=True, timeout=10).stdout


def set_clipboard(text):
    """Puts `text` on the clipboard and waits until it is served there (xclip stays to serve
    the selection until another owner takes it)."""
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, text=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)
    wait_for("the clipboard", lambda: read_clipboard() == text)


def paste_into_dialog(wid, text, keys=()):
    """Answers the GTK file dialog `wid` with `text` in its focused field and Return.

    The text is pasted in one piece: typed keys are lost under load or raced by the field's
    completion. `keys` come first (ctrl+l opens an open dialog's location field). Until the
    dialog has gone, the whole answer is given again, which replaces what the field held.
    """
    set_clipboard(text)
    for _ in range(4):
        try:
            run("xdotool", "windowactivate", "--sync", wid)
            for key in (*keys, "ctrl+a", "ctrl+v", "Return"):
                run("xdotool", "key", "--clearmodifiers", key)
        except subprocess.CalledProcessError:
            pass  # gone between the check and the keys
        try:
            wait_for("the dialog answered", lambda: wid not in visible_windows(), timeout=15)
            return
        except AssertionError:
            print(f"the dialog {wid} is still open: answered again", file=sys.stderr)
    raise AssertionError(f"the dialog {wid} did not take {text!r}")


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def program_files(program):
    """The files a start of `program` may run: those of PROGRAM and, for a copy of the program
    elsewhere, the copy and the whole program beside it."""
    files = {os.path.realpath(program)}
    whole = os.environ.get("KOVRIN_WHOLE_PROGRAM")
    if whole:
        files.add(os.path.realpath(os.path.join(os.path.dirname(program),
                                                os.path.basename(whole))))
    return PROGRAM_FILES | files


class Window:
    """One start of the program through a WebDriver session; `program` is PROGRAM or a copy of
    it in another folder (whose neighbours the program reads as its resources)."""

    def __init__(self, name, program=PROGRAM):
        # The WebDriver log, which holds the program's output too: ARTIFACTS/<name>-webdriver.log.
        self.name = name
        files = program_files(program)
        opts = Options()
        opts.binary_location = program
        opts.set_capability("browserName", BROWSER_NAME)
        self.driver = webdriver.WebKitGTK(
            executable_path=shutil.which("WebKitWebDriver"), options=opts,
            service_log_path=os.path.join(ARTIFACTS, f"{name}-webdriver.log"))
        self.service = self.driver.service
        self.driver.set_script_timeout(10)
        self.pid = wait_for("the program's process", lambda: [
            p for p in children_of(self.service.process.pid)
            if os.path.realpath(f"/proc/{p}/exe") in files])[0]
        self.wait_loaded()

    def wait_loaded(self):
        wait_for("the page", lambda: self.js("return document.readyState") == "complete")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, path):
        self.driver.get(ORIGIN + path)
        self.wait_loaded()

    def quit(self):
        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001 - the program may already be gone
            pass


def programs_of_this_test():
    """The test program's processes that run with this test's HOME (tests run side by side)."""
    found = []
    home = f"HOME={os.environ['HOME']}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") not in PROGRAM_FILES:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if home in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def x_window():
    ids = wait_for("one window named Kovrin",
                   lambda: subprocess.run(["xdotool", "search", "--name", "^Kovrin$"],
                                          capture_output=True, text=True).stdout.split())
    return ids


def inner_size(wid):
    info = run("xwininfo", "-id", wid)
    size = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Width", "Height"):
            size[key] = int(value)
    return size["Width"], size["Height"]


def sample(png, x, y):
    text = run("convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
               f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:")
    return tuple(int(v) for v in text.split(","))


class LoopbackServer:
    """Counts every request that reaches it."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"reached")

            do_POST = do_GET  # noqa: N815

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        log = open(os.path.join(ARTIFACTS, f"openbox-{os.getpid()}.log"), "ab")
        cls.openbox = subprocess.Popen(["openbox"], stdout=log, stderr=log)

        # A machine busy with the rest of the suite can take a while to bring the display up;
        # a window manager that gave up before the display was ready is started again.
        def managed():
            if cls.openbox.poll() is not None:
                cls.openbox = subprocess.Popen(["openbox"], stdout=log, stderr=log)
                return False
            return subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0

        wait_for("openbox", managed, timeout=90)

    @classmethod
    def tearDownClass(cls):
        cls.openbox.terminate()
        cls.openbox.wait(10)

    def test_window_geometry_title_and_look(self):
        w = Window("window")
        try:
            ids = x_window()
            self.assertEqual(len(ids), 1, ids)
            wid = ids[0]
            wait_for("the configured size", lambda: inner_size(wid) == (1280, 820), timeout=5)
            self.assertEqual(w.driver.title, "Kovrin")
            # The interface marks its first frame and, once started, its ready point; the
            # screen follows shortly after. Both marks mean the main script ran under the
            # header policy; the style sheet's variables mean the style sheet loaded too.
            # The first page load compiles the interface's scripts; on a machine busy with
            # other builds that alone can take more than ten seconds.
            wait_for("the first paint", lambda: w.js(
                "return performance.getEntriesByName('kv-first-paint').length") > 0, timeout=30)
            wait_for("the interface ready", lambda: w.js(
                "return performance.getEntriesByName('kv-ready').length") > 0, timeout=30)
            self.assertEqual(w.js("return getComputedStyle(document.documentElement)"
                                  ".getPropertyValue('--window-bg').trim()"), "#fafaf8db")
            # The entry page says Chinese; the language provider then sets the resolved
            # language of the default preference.
            self.assertEqual(w.js("return document.documentElement.lang"), "zh-CN")
            self.assertEqual(w.js("return document.querySelector('h1').textContent"), "Kovrin")
            self.assertEqual(w.js("return !!document.getElementById('root')"), True)
            # No native material on this platform: the page is never marked.
            self.assertFalse(w.js("return document.documentElement.classList.contains("
                                  "'native-vibrancy')"))
            # The default icon decoded from the embedded PNG.
            self.assertEqual(run("xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c",
                                 " = $0x$1\n", "_NET_WM_ICON").strip(), "_NET_WM_ICON = 256x256")
            box = w.js("const r = document.querySelector('h1').getBoundingClientRect();"
                       " return [r.x, r.y, r.width, r.height].map(Math.round)")
            shot = os.path.join(os.environ["XDG_RUNTIME_DIR"], "window.png")

            def heading_darkness():
                run("import", "-window", wid, shot)
                return float(run("convert", shot, "-crop",
                                 f"{box[2]}x{box[3]}+{box[0]}+{box[1]}", "-colorspace", "gray",
                                 "-format", "%[fx:minima]", "info:"))

            # The heading is painted: dark pixels where the page puts it.
            wait_for("the heading on screen", lambda: heading_darkness() < 0.3)
            shutil.copy(shot, os.path.join(ARTIFACTS, "window.png"))
            # The light window background, on an opaque window (an RGBA one shows black).
            r, g, b = sample(shot, 40, 700)
            self.assertTrue(min(r, g, b) >= 235 and max(r, g, b) - min(r, g, b) <= 8, (r, g, b))

            run("xdotool", "windowsize", wid, "400", "300")
            wait_for("the minimum size", lambda: inner_size(wid) == (900, 600), timeout=5)
            time.sleep(0.3)
            self.assertEqual(inner_size(wid), (900, 600))
        finally:
            w.quit()
        # The program answers the web view's close signal and ends.
        wait_for("the program to end", lambda: not alive(w.pid), timeout=10)

    def test_policy_modules_and_navigation(self):
        w = Window("policy")
        server = LoopbackServer()
        try:
            w.open("/__test/csp.html")
            violations = wait_for("the inline script's violation", lambda: [
                v for v in w.js("return window.violations") if v.endswith(" inline")])
            self.assertTrue(violations[0].startswith("script-src"), violations)
            self.assertIsNone(w.js("return window.injectedRan === undefined ? null : true"))
            # The page's own inline script is covered by its hash in the header policy.
            self.assertTrue(w.js("return window.inlineRan"))
            self.assertTrue(w.js("return window.evalThrew"))
            self.assertIn("script-src eval", w.js("return window.violations"))

            w.open("/__test/module.html")
            self.assertEqual(wait_for("the module worker", lambda: w.js(
                "return window.workerAnswer")), 62)
            self.assertEqual(w.js("return window.moduleAnswer"), 42)

            w.open("/")
            attempts = [
                "location.href = arguments[0] + '/location'",
                "const a = document.createElement('a'); a.href = arguments[0] + '/link';"
                " document.body.appendChild(a); a.click()",
                "const f = document.createElement('form'); f.action = arguments[0] + '/form';"
                " f.method = 'post'; document.body.appendChild(f); f.submit()",
                "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                " m.content = '0;url=' + arguments[0] + '/refresh'; document.head.appendChild(m)",
                "window.open(arguments[0] + '/open')",
            ]
            for script in attempts:
                w.js(script, server.url)
                time.sleep(0.4)
            time.sleep(1.5)
            self.assertTrue(w.driver.current_url.startswith(ORIGIN + "/"), w.driver.current_url)
            self.assertEqual(w.driver.title, "Kovrin")
            self.assertEqual(len(w.driver.window_handles), 1)
            self.assertEqual(server.hits, [])
        finally:
            server.close()
            w.quit()

    def test_language_follows_the_system(self):
        # A stored language the interface does not have counts as "system", which follows the
        # browser's first language: WebKit takes it from the process's locale, compiled here
        # into a folder of the test's own (LOCPATH) so the machine's locales stay as they are.
        locales = os.path.join(os.environ["XDG_RUNTIME_DIR"], "locales")
        os.makedirs(locales, exist_ok=True)
        results = {}
        for system in ("zh_TW", "de_DE"):
            run("localedef", "-i", system, "-f", "UTF-8", os.path.join(locales, f"{system}.UTF-8"))
            saved = {k: os.environ.get(k) for k in ("LC_ALL", "LOCPATH")}
            os.environ.update(LC_ALL=f"{system}.UTF-8", LOCPATH=locales)
            try:
                w = Window(f"language-{system}")
            finally:
                for k, v in saved.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v
            try:
                w.js("localStorage.setItem('kv-locale', JSON.stringify('fr'))")
                w.open("/")
                wait_for("the interface ready", lambda: w.js(
                    "return performance.getEntriesByName('kv-ready').length") > 0)
                # Inside the shell without a library the start screen shows; the test program
                # answers no library command, so the page stays there.
                results[system] = (w.js("return navigator.language"),
                                   w.js("return document.documentElement.lang"),
                                   wait_for("the start screen", lambda: w.js(
                                       "const b = document.querySelector('.kv-start button');"
                                       " return b && b.textContent")))
            finally:
                w.quit()
            wait_for("the program to end", lambda: not alive(w.pid), timeout=10)
        self.assertEqual(results["zh_TW"][1:], ("zh-CN", "打开题库"), results)
        self.assertEqual(results["de_DE"][1:], ("en", "Open library"), results)

    def test_desktop_program_opens_no_inspector_port(self):
        self.assertTrue(DESKTOP_PROGRAM, "KOVRIN_LOCAL names the desktop program")
        # WebKit serves one of the two, so each is tried alone.
        for variable in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"):
            port = free_port()
            env = dict(os.environ, **{variable: f"127.0.0.1:{port}"})
            # The control: the test program, which keeps the variable for WebDriver, listens.
            control = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                wait_for(f"the test program's port ({variable})", lambda: port_open(port))
            finally:
                control.kill()
                control.wait(10)
            wait_for("the port to close", lambda: not port_open(port))

            desktop = subprocess.Popen([DESKTOP_PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(len(x_window()), 1)
                time.sleep(1)
                self.assertFalse(port_open(port), variable)
            finally:
                desktop.terminate()
                desktop.wait(10)
            wait_for("the window to go", lambda: subprocess.run(
                ["xdotool", "search", "--name", "^Kovrin$"], capture_output=True).returncode != 0)

    # ---- The command bridge -------------------------------------------------------------

    def call(self, w, cmd, args=None):
        """One invoke from the page, settled as {ok, value}."""
        return w.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            " kv.settle(kv.invoke(arguments[0], arguments[1])).then(done)", cmd, args or {})

    def test_bridge_replies_rejections_and_order(self):
        w = Window("bridge")
        try:
            w.open("/__test/bridge.html")
            # The interface's own page, shown first, may have called commands at its start.
            before = self.call(w, "test_calls")["value"]["calls"]
            # The relay marks the document; the page's own world sees no channel.
            self.assertEqual(w.js("return document.documentElement.dataset.kovrinShell"), "1")
            self.assertIsNone(w.js("return (window.webkit && window.webkit.messageHandlers &&"
                                   " window.webkit.messageHandlers.kovrinIpc) || null"))
            args = {"text": "题库 \u2028 \"q\"", "n": 9007199254740991, "list": [1, None]}
            self.assertEqual(self.call(w, "test_echo", args), {"ok": True, "value": args})
            self.assertEqual(self.call(w, "test_async_echo", args), {"ok": True, "value": args})
            self.assertEqual(self.call(w, "test_need_key", {"id": "q-1"}), {
                "ok": False, "value": "invalid args `libPath` for command `test_need_key`:"
                " command test_need_key missing required key libPath"})
            for name in ["nonexistent", "Test_echo", "test_echo ", "", "x" * 33]:
                self.assertEqual(self.call(w, name), {
                    "ok": False, "value": f"Command {name} not found"}, name)
            # An asynchronous argument error arrives after the call returned: a later
            # synchronous call is answered first.
            order = w.driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; const seen = [];"
                " const a = kv.settle(kv.invoke('test_async_need_key', {})).then(r => seen.push(r));"
                " const b = kv.settle(kv.invoke('test_echo', {x: 1})).then(r => seen.push(r));"
                " Promise.all([a, b]).then(() => done(seen))")
            self.assertEqual(order, [{"ok": True, "value": {"x": 1}}, {
                "ok": False, "value": "invalid args `libPath` for command `test_async_need_key`:"
                " command test_async_need_key missing required key libPath"}])
            # Only JSON text crosses: arguments that are not text are answered by the relay.
            raw = w.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                " window.addEventListener('message', (e) => {"
                "  if (e.data && e.data.type === 'reply' && e.data.id === 777) done(e.data); });"
                " window.postMessage({kovrinIpc: 1, type: 'invoke', id: 777, cmd: 'test_echo',"
                "  args: {a: 1}}, '*')")
            self.assertEqual((raw["ok"], raw["value"]),
                             (False, '"malformed call: cmd and args must be strings"'))
            # Five calls of known commands so far; the malformed one never reached the dispatcher.
            self.assertEqual(self.call(w, "test_calls")["value"]["calls"] - before, 5)
            # Shell commands pass the access check first.
            self.assertEqual(self.call(w, "plugin:window|close"), {
                "ok": False, "value": "Command plugin:window|close not allowed by ACL"})
            # A granted one this shell does not provide is answered as a command without a row.
            self.assertEqual(self.call(w, "plugin:window|is_maximized"), {
                "ok": False, "value": "Command plugin:window|is_maximized not found"})
            self.assertEqual(self.call(w, "plugin:app|version"), {"ok": True, "value": "0.7.0-594"})
            self.assertEqual(self.call(w, "plugin:opener|open_url", {"url": "https://example.com"}),
                             {"ok": False, "value": "Not allowed to open url https://example.com"})
            # The bytes answer: fetched once as an ArrayBuffer.
            got = w.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                " kv.invoke('test_bytes', {size: 3000000}).then(async (v) => {"
                "  const buf = await (await fetch(v.__kovrinBytes)).arrayBuffer();"
                "  const b = new Uint8Array(buf); let bad = 0;"
                "  for (let i = 0; i < b.length; i++) if (b[i] !== i % 251) bad++;"
                "  const again = await fetch(v.__kovrinBytes);"
                "  done({url: v.__kovrinBytes, size: buf.byteLength, bad, again: again.status,"
                "        isBuffer: buf instanceof ArrayBuffer});"
                " }, (e) => done({error: e}))")
            self.assertTrue(got["url"].startswith(ORIGIN + "/__ipc/bytes/"), got)
            self.assertEqual((got["size"], got["bad"], got["again"], got["isBuffer"]),
                             (3000000, 0, 404, True))

            # Restart: this process ends and the same program starts again.
            try:
                w.js("setTimeout(() => kv.invoke('plugin:process|restart'), 100)")
            except Exception:  # noqa: BLE001 - the program may end before WebDriver answers
                pass
            wait_for("the program to end", lambda: not alive(w.pid), timeout=10)
            again = wait_for("the program to start again", lambda: [
                p for p in programs_of_this_test() if p != w.pid and alive(p)])
            self.assertEqual(len(again), 1, again)
            wait_for("its window", lambda: len(x_window()) == 1)
            os.kill(again[0], signal.SIGTERM)
            wait_for("the second program to end", lambda: not alive(again[0]), timeout=10)
        finally:
            w.quit()

    def test_bridge_large_answers_outlive_webkits_idle_script_context(self):
        # WebKit drops the shared script context it builds message values in after ten idle
        # seconds; answers made in any other context broke the window process's heap then.
        w = Window("idle")
        try:
            w.open("/__test/bridge.html")
            w.driver.set_script_timeout(60)
            batch = (
                "const [n, done] = [arguments[0], arguments[arguments.length - 1]];"
                " const big = {ids: Array.from({length: 40000}, (_, i) => 'q' + i + '-题目')};"
                " const text = JSON.stringify(big); let bad = 0;"
                " const calls = [];"
                " for (let i = 0; i < n; i++) for (const c of ['test_echo', 'test_async_echo'])"
                "   calls.push(kv.invoke(c, big).then(v => { if (JSON.stringify(v) !== text) bad++; }));"
                " Promise.all(calls).then(() => done({bad, size: text.length}), e => done({error: String(e)}))")
            for _ in range(2):
                got = w.driver.execute_async_script(batch, 15)
                self.assertEqual(got.get("bad"), 0, got)
                self.assertGreater(got["size"], 400000)
                time.sleep(12)
                self.assertTrue(alive(w.pid), "the program ended while idle")
            got = w.driver.execute_async_script(batch, 3)
            self.assertEqual(got.get("bad"), 0, got)
            self.assertTrue(alive(w.pid))

            # An answer that comes after its document went is not taken by the next document's
            # call of the same number.
            # A fresh document numbers its calls from 1, as the next one does.
            w.open("/__test/bridge.html")
            w.js("for (let i = 0; i < 5; i++)"
                 " kv.invoke('test_async_echo', {delayMs: 1500, tag: 'old'})")
            w.open("/__test/bridge.html")
            late = w.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                " const calls = [];"
                " for (let i = 0; i < 5; i++)"
                "   calls.push(kv.invoke('test_async_echo', {delayMs: 3500, tag: 'new' + i}));"
                " Promise.all(calls).then(v => done({tags: v.map(x => x.tag),"
                "                                    replies: window.kvReplies.slice()}))")
            self.assertEqual(late["tags"], [f"new{i}" for i in range(5)], late)
            self.assertEqual(sorted(late["replies"]), [1, 2, 3, 4, 5], late)
        finally:
            w.quit()

    def test_bridge_refuses_sub_frames_and_delivers_worker_events(self):
        w = Window("frames")
        try:
            # The interface's own page, shown first, may have called commands at its start: count
            # from a page that calls nothing, before the frames exist.
            w.open("/__test/bridge.html")
            before = self.call(w, "test_calls")["value"]
            w.open("/__test/frames.html")
            # The same-origin frame and the sandboxed one (opaque origin) run their scripts;
            # the frame of another scheme is refused by the navigation policy and never loads.
            wait_for("two frame reports", lambda: len(w.js("return window.frameReports")) == 2)
            time.sleep(1)
            reports = w.js("return window.frameReports")
            self.assertEqual(sorted(r["origin"] for r in reports), sorted([ORIGIN, "null"]),
                             reports)
            for r in reports:
                self.assertFalse(r["handler"], r)
                self.assertEqual(r["replies"], 0, r)
            time.sleep(0.5)
            self.assertEqual(w.js("return window.kvReplies.filter(id => id >= 1000000)"), [])
            # Nothing reached the dispatcher, nor even the shell's channel; the one call handed
            # over is this count itself.
            after = self.call(w, "test_calls")
            self.assertTrue(after["ok"], after)
            self.assertEqual({k: after["value"][k] - before[k] for k in before},
                             {"calls": 0, "dispatched": 1, "refused": 0})

            # An event from a worker thread reaches the listening page, stamped with the nonce.
            nonce = self.call(w, "event_nonce")["value"]
            self.assertRegex(nonce, "^[0-9a-f]{64}$")
            self.assertEqual(self.call(w, "test_emit", {"n": 1}), {"ok": True, "value": None})
            time.sleep(0.5)
            self.assertEqual(w.js("return window.kvEvents"), [])  # nobody listens yet
            listener = self.call(w, "plugin:event|listen", {"event": "test://worker"})
            self.assertTrue(listener["ok"], listener)
            self.call(w, "test_emit", {"n": 2})
            events = wait_for("the worker's event", lambda: w.js("return window.kvEvents"))
            self.assertEqual(events, [{"event": "test://worker", "payload": {
                "from": "worker", "n": 2, "__nonce": nonce}}])
            self.assertEqual(self.call(w, "plugin:event|unlisten", {
                "event": "test://worker", "eventId": listener["value"]})["ok"], True)
            self.call(w, "test_emit", {"n": 3})
            time.sleep(0.5)
            self.assertEqual(len(w.js("return window.kvEvents")), 1)
            # The page's own emit reaches its listener too.
            self.call(w, "plugin:event|listen", {"event": "page-said"})
            self.call(w, "plugin:event|emit", {"event": "page-said", "payload": {"a": 1}})
            wait_for("the page's event", lambda: len(w.js("return window.kvEvents")) == 2)
            self.assertEqual(w.js("return window.kvEvents[1]"),
                             {"event": "page-said", "payload": {"a": 1}})
        finally:
            w.quit()

    def test_bridge_dialogs_images_notices_and_exit(self):
        w = Window("facilities")
        try:
            w.open("/__test/bridge.html")

            def answer_after(key, cmd, args, title):
                w.js("window.answers = window.answers || {};"
                     " kv.settle(kv.invoke(arguments[1], arguments[2]))"
                     ".then(r => { window.answers[arguments[0]] = r; })", key, cmd, args)
                wid = wait_for(f"the dialog {title}", lambda: subprocess.run(
                    ["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                    text=True).stdout.split())[0]
                time.sleep(0.3)
                self.assertIsNone(w.js("return window.answers[arguments[0]] || null", key))
                run("xdotool", "windowactivate", "--sync", wid)
                run("xdotool", "key", "Escape")
                return wait_for(f"the answer of {title}",
                                lambda: w.js("return window.answers[arguments[0]]", key))

            # A closed message box answers its last button; a cancelled picker answers null.
            self.assertEqual(answer_after("message", "plugin:dialog|message", {
                "message": "删除这道题？", "title": "确认删除",
                "buttons": {"OkCancelCustom": ["删除", "保留"]}}, "确认删除"),
                {"ok": True, "value": "保留"})
            self.assertEqual(answer_after("open", "plugin:dialog|open", {"options": {
                "directory": True, "multiple": False, "title": "选择题库文件夹"}},
                "选择题库文件夹"), {"ok": True, "value": None})

            # A PNG (1 × 1) as a list and as a typed array's object form.
            png = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0,
                   0, 0, 1, 8, 6, 0, 0, 0, 31, 21, 196, 137, 0, 0, 0, 13, 73, 68, 65, 84, 120,
                   156, 99, 248, 207, 192, 240, 31, 0, 5, 0, 1, 255, 137, 153, 61, 29, 0, 0, 0,
                   0, 73, 69, 78, 68, 174, 66, 96, 130]
            rid = self.call(w, "plugin:image|from_bytes", {"bytes": png})
            self.assertTrue(rid["ok"], rid)
            as_object = self.call(w, "plugin:image|from_bytes", {
                "bytes": {str(i): b for i, b in enumerate(png)}})
            self.assertTrue(as_object["ok"], as_object)
            self.assertNotEqual(rid["value"], as_object["value"])
            self.assertEqual(self.call(w, "plugin:clipboard-manager|write_image",
                                       {"image": rid["value"]}), {"ok": True, "value": None})
            self.assertEqual(self.call(w, "plugin:resources|close", {"rid": rid["value"]}),
                             {"ok": True, "value": None})
            self.assertEqual(self.call(w, "plugin:clipboard-manager|write_image",
                                       {"image": rid["value"]}),
                             {"ok": False, "value": "图像资源不存在或已关闭"})
            bad = self.call(w, "plugin:image|from_bytes", {"bytes": [1, 2, 3]})
            self.assertFalse(bad["ok"])
            self.assertTrue(bad["value"].startswith("无法读取图像："), bad)

            # A notice goes to the session's notification service (watched on the bus).
            monitor = subprocess.Popen(
                ["dbus-monitor", "--session",
                 "interface='org.freedesktop.Notifications',member='Notify'"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                seen = []
                reader = threading.Thread(target=lambda: seen.extend(
                    line for line, _ in zip(monitor.stdout, range(60))), daemon=True)
                reader.start()
                # The monitor gives up its own name on the bus once it watches.
                wait_for("the bus monitor", lambda: any("member=NameLost" in l for l in seen))
                self.assertEqual(self.call(w, "plugin:notification|notify", {
                    "options": {"title": "导入完成", "body": "共 12 道题"}}),
                    {"ok": True, "value": None})
                wait_for("the notice on the bus", lambda: any("共 12 道题" in l for l in seen))
                self.assertTrue(any('string "导入完成"' in l for l in seen), seen)
            finally:
                monitor.terminate()
                monitor.wait(10)

            # The page may end the program.
            try:
                w.js("setTimeout(() => kv.invoke('plugin:process|exit', {code: 0}), 100)")
            except Exception:  # noqa: BLE001 - the program may end before WebDriver answers
                pass
            wait_for("the program to end", lambda: not alive(w.pid), timeout=10)
        finally:
            w.quit()

    def test_a_pages_alert_and_confirm_are_the_shells_boxes(self):
        w = Window("script-dialogs")
        try:
            w.open("/__test/bridge.html")
            main = x_window()[0]

            def box():
                """The shell's box over the main window: titled as the window (WebKit's own
                is titled "JavaScript - <address>") and transient for it."""
                ids = [i for i in subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^Kovrin$"],
                    capture_output=True, text=True).stdout.split() if i != main]
                for i in ids:
                    owner = run("xprop", "-id", i, "WM_TRANSIENT_FOR").strip()
                    if owner.endswith(hex(int(main))):
                        return i
                return None

            def answered_with(script, key, result):
                # The page's script waits inside alert()/confirm() until the box is answered,
                # so nothing may ask the page anything before that.
                w.js("window.kvAnswers = window.kvAnswers || [];"
                     f" setTimeout(() => window.kvAnswers.push({script}), 0)")
                wid = wait_for("the shell's box", box, timeout=20)
                run("xdotool", "windowactivate", "--sync", wid)
                run("xdotool", "key", key)
                wait_for("the box answered", lambda: wid not in visible_windows(), timeout=15)
                self.assertEqual(w.js("return window.kvAnswers.pop()"), result)

            # Return takes 确定, Escape closes the box: confirm() then says no.
            answered_with("confirm('删除这道题？')", "Return", True)
            answered_with("confirm('删除这道题？')", "Escape", False)
            answered_with("(alert('已保存'), 'after the alert')", "Escape", "after the alert")

            # The shell's own confirmation box answers the choice, not a label.
            def confirm_command(key, args):
                w.js("window.kvConfirm = undefined;"
                     " kv.settle(kv.invoke('plugin:dialog|confirm', arguments[0]))"
                     ".then(r => { window.kvConfirm = r; })", args)
                wid = wait_for("the confirmation box", lambda: subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^确认导入$"],
                    capture_output=True, text=True).stdout.split(), timeout=20)[0]
                self.assertIsNone(w.js("return window.kvConfirm ?? null"))
                run("xdotool", "windowactivate", "--sync", wid)
                run("xdotool", "key", key)
                return wait_for("the confirmation's answer",
                                lambda: w.js("return window.kvConfirm"))

            args = {"message": "导入 12 道题？", "title": "确认导入", "okButtonLabel": "导入"}
            self.assertEqual(confirm_command("Return", args), {"ok": True, "value": True})
            self.assertEqual(confirm_command("Escape", args), {"ok": True, "value": False})
        finally:
            w.quit()

    def test_files_dragged_onto_the_window_reach_the_page(self):
        w = Window("drag")
        files = [os.path.join(os.environ["HOME"], name) for name in ("题目一.kvq", "b c.txt")]
        for f in files:
            with open(f, "w") as out:
                out.write("x")
        source = subprocess.Popen([DRAG_SOURCE, *files])
        try:
            w.open("/__test/bridge.html")
            self.assertTrue(self.call(w, "plugin:event|listen",
                                      {"event": "kovrin://drag-drop"})["ok"])
            wid = x_window()[0]
            run("xdotool", "windowmove", "--sync", wid, "400", "100")
            # Shown where the drags begin, however long the machine takes to show it.
            wait_for("the drag source", drag_source_shown)

            def types():
                return [e["payload"]["type"] for e in w.js("return window.kvEvents")
                        if e["event"] == "kovrin://drag-drop"]

            def drag(to_x, to_y, back=False):
                run("xdotool", "mousemove", "--sync", "60", "60")
                run("xdotool", "mousedown", "1")
                for x, y in ((80, 80), (150, 150), (500, 300), (to_x - 20, to_y), (to_x, to_y)):
                    run("xdotool", "mousemove", "--sync", str(x), str(y))
                    time.sleep(0.15)
                # The files are over the window before they are let go or taken back out.
                wait_for("the drag over the window", lambda: "enter" in types())
                if back:
                    for x, y in ((300, 200), (60, 60)):
                        run("xdotool", "mousemove", "--sync", str(x), str(y))
                        time.sleep(0.15)
                run("xdotool", "mouseup", "1")

            drag(700, 400)
            wait_for("the drop", lambda: "drop" in types())
            events = [e for e in w.js("return window.kvEvents")
                      if e["event"] == "kovrin://drag-drop"]
            seen = types()
            self.assertEqual(seen[0], "enter", seen)
            self.assertEqual(seen[-1], "drop", seen)
            self.assertNotIn("leave", seen)
            drop = events[-1]["payload"]
            self.assertEqual(drop["paths"], files)
            self.assertEqual(events[0]["payload"]["paths"], files)
            self.assertEqual(set(drop["position"]), {"x", "y"})
            self.assertNotIn("__nonce", drop)
            # The page did not open the file itself.
            self.assertTrue(w.driver.current_url.endswith("/__test/bridge.html"))

            # Dragged in and out again: the page is told the files left.
            w.js("window.kvEvents = []")
            drag(700, 400, back=True)
            wait_for("the leave", lambda: "leave" in types())
            self.assertNotIn("drop", types())
        finally:
            source.terminate()
            source.wait(10)
            w.quit()

    def test_local_storage_survives_restart_and_kill(self):
        w = Window("storage-1")
        w.js("localStorage.setItem('kv-gui-check', JSON.stringify('题库'))")
        w.quit()
        wait_for("the program to end", lambda: not alive(w.pid), timeout=10)

        w = Window("storage-2")
        try:
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-check')"), '"题库"')
            w.js("localStorage.setItem('kv-gui-killed', '1')")
            # Killed once WebKit has committed the value (it does within about a second).
            wait_stored_on_disk(w, "kv-gui-killed")
            os.kill(w.pid, signal.SIGKILL)
            wait_for("the killed program", lambda: not alive(w.pid), timeout=5)
        finally:
            w.quit()

        w = Window("storage-3")
        try:
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-killed')"), "1")
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-check')"), '"题库"')
        finally:
            w.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
