#!/usr/bin/env python3
"""Telemetry of the running desktop program reaching a capture service through its upload worker.

  telemetry_upload_test.py <program> <artefact folder> [unittest names...]

Run by in_network_namespace.sh inside run_gui.sh's display and session bus: the fake capture
service listens over TLS on the namespace's public-looking address, which the program's
outbound address guard lets it reach (loopback it refuses), and the namespace has no way out.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import unittest

import window_test
from desktop_start_test import config_dir, start_keyring, store_secret
from desktop_test import CALL
from window_test import alive, wait_for

window_test.BROWSER_NAME = "kovrin-local-test"

API_KEY = "phc_kovrin_window_test_0123456789abcdefghij"


class CaptureServer:
    """The analytics capture service: keeps every batch posted to /batch/, parsed."""

    def __init__(self, address, cert, key):
        batches = self.batches = []
        paths = self.other_paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/batch/":
                    batches.append(json.loads(body))
                    self.send_response(200)
                else:
                    paths.append(self.path)
                    self.send_response(404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://{address}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def events(self):
        return [(e["distinct_id"], e["event"]) for b in list(self.batches) for e in b["batch"]]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TelemetryUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if "KOVRIN_NAMESPACE_ADDRESS" not in os.environ:
            raise unittest.SkipTest("needs the network namespace of in_network_namespace.sh")
        window_test.ShellWindowTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        window_test.ShellWindowTest.tearDownClass.__func__(cls)

    def window(self):
        w = window_test.Window(self.id().rsplit(".", 1)[1])
        self.addCleanup(w.quit)
        return w

    def close_window(self, w):
        w.quit()
        wait_for("the program to end", lambda: not alive(w.pid), timeout=15)

    def test_events_reach_the_capture_service(self):
        capture = CaptureServer(os.environ["KOVRIN_NAMESPACE_ADDRESS"],
                                os.environ["KOVRIN_NAMESPACE_CERT"],
                                os.environ["KOVRIN_NAMESPACE_KEY"])
        self.addCleanup(capture.close)
        os.makedirs(config_dir(), exist_ok=True)
        with open(os.path.join(config_dir(), "telemetry-settings.json"), "w") as f:
            # A trailing "/" on the address is dropped: the batch goes to /batch/ exactly.
            json.dump({"analytics_host": capture.url + "/", "analytics_api_key": API_KEY}, f)
        start_keyring()
        store_secret("telemetry_consent", "true")

        # The interface's start event wakes the worker, which sends what is queued so far.
        w = self.window()
        first = wait_for("the first batch", lambda: capture.events(), timeout=30)
        names = [e for _, e in first]
        self.assertIn("app.start", names, first)
        self.assertIn("perf.startup", names, first)
        ids = {d for d, _ in first}
        self.assertEqual(len(ids), 1, first)
        self.assertTrue(next(iter(ids)), first)
        self.assertEqual({b["api_key"] for b in capture.batches}, {API_KEY})
        self.assertEqual(capture.other_paths, [])

        # Focus and exit are queued in this run and go out with the next start's first upload.
        self.close_window(w)
        sent_before = len(capture.events())
        w = self.window()
        later = wait_for("the next start's batch",
                         lambda: capture.events()[sent_before:], timeout=30)
        names = [e for _, e in later]
        self.assertIn("app.quit", names, later)
        self.assertIn("app.foreground", [e for _, e in capture.events()], capture.events())
        self.assertLess(names.index("app.quit"), names.index("app.start"), later)
        # The consented identity is kept across the restart.
        self.assertEqual({d for d, _ in later}, ids, later)
        self.assertEqual(w.driver.execute_async_script(CALL, "telemetry_get_consent", {}),
                         {"ok": True, "value": True})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
