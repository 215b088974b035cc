"""The updater against a hub that nginx serves: what an unchanged manifest
costs, and downloads that stop part-way."""

import json
import os
import threading
import time
import unittest

import hub_keys
import make_bundle
from connector.core import hub, hub_records, storage, trust, trust_store, updater, versions
from connector.core.updater_config import UpdaterConfig
from nginx_hub import new_etag, serve_hub
from test_updater import HubCase

CHUNK = 1 << 16  # what the fetcher reads at a time
BUNDLE_BYTES = 400_000
RATE = "128k"  # bytes a second: 40 % of the bundle in about a second
WAIT_SECONDS = 60


class NginxHubCase(HubCase):
    def setUp(self):
        super().setUp()
        self.server = serve_hub(self)
        self.config = UpdaterConfig(connect_timeout=5, read_timeout=5)
        self.published = 0

    def publish(self, version, edit=None, **kwargs):
        manifest = super().publish(version, edit, **kwargs)
        self.published += 1
        new_etag(self.hub, self.published)
        return manifest

    def publish_large(self, version):
        """A bundle of about BUNDLE_BYTES that does not compress."""
        def add_data(tree):
            with open(os.path.join(tree, "data.bin"), "wb") as f:
                f.write(os.urandom(BUNDLE_BYTES))
        return self.publish(version, add_data)

    def trust_files(self):
        top = os.path.join(self.loose, "trust")
        out = {}
        for name in os.listdir(top):
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[name] = (f.read(), os.stat(path).st_mtime_ns)
        return out

    def requested(self):
        """(path, status) of each request nginx answered since forget()."""
        return [(e["uri"], e["status"]) for e in self.server.entries()]


class ConditionalTest(NginxHubCase):
    def test_an_unchanged_manifest_is_answered_304_and_nothing_else_is_fetched(self):
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)
        before, trusted = self.snapshot(), self.trust_files()
        for check in ("update", "runtime's check"):
            with self.subTest(check):
                self.server.forget()
                self.lines.clear()
                if check == "update":
                    result = self.apply()
                    self.assertEqual((result.ok, self.lines[-1]), (True, "up to date (1.1.0)"), self.lines)
                else:
                    self.assertIsNone(updater.available(config=self.config))
                entries = self.server.entries()
                self.assertEqual([(e["uri"], e["status"], e["sent"]) for e in entries],
                                 [("/2.root.json", "404", entries[0]["sent"]), ("/manifest.json", "304", "0")])
                self.assertTrue(entries[1]["if_none_match"].startswith('"'), entries[1])
                self.assertTrue(entries[1]["if_modified_since"].endswith(" GMT"), entries[1])
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(self.trust_files(), trusted)

    def test_a_kept_copy_that_is_missing_or_not_the_one_believed_is_fetched_whole(self):
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)
        state_path = os.path.join(self.loose, "trust", trust_store.pin_id(self.pinned()) + ".json")
        kept_path = state_path[:-len(".json")] + trust_store.KEPT_SUFFIX

        def state_without_manifest():
            with open(state_path, encoding="utf-8") as f:
                record = json.load(f)
            del record["manifest"]  # as a state written before manifests were kept
            with open(state_path, "w", encoding="utf-8") as f:
                json.dump(record, f)

        def changed_copy():
            with open(kept_path, "ab") as f:
                f.write(b" ")

        cases = [("kept copy removed", lambda: os.unlink(kept_path)), ("kept copy changed", changed_copy),
                 ("state from before manifests were kept", state_without_manifest)]
        for name, damage in cases:
            with self.subTest(name):
                damage()
                self.server.forget()
                self.assertTrue(self.apply().ok, self.lines)
                manifest = [e for e in self.server.entries() if e["uri"] == "/manifest.json"]
                self.assertEqual([(e["status"], e["if_none_match"]) for e in manifest], [("200", "")])
                # Kept again: the next check is a 304.
                self.server.forget()
                self.assertTrue(self.apply().ok, self.lines)
                self.assertIn(("/manifest.json", "304"), self.requested())

    def pinned(self):
        return hub_records.read_pinned(os.path.join(self.prefix, "root.json"), self.config.max_root_bytes)

    def test_a_kept_manifest_is_checked_again_when_the_hub_answers_304(self):
        self.publish("1.1.0")
        self.assertTrue(self.apply().ok, self.lines)
        installed = self.snapshot()
        url = self.server.url()
        cases = [
            ("expired", dict(expires="2020-01-01T00:00:00Z"), ("manifest",),
             f"hub {url} manifest: expired at 2020-01-01T00:00:00Z"),
            ("signed by a key the root does not name", {}, ("stranger",),
             f"hub {url} manifest: signed by key {trust.key_id(hub_keys.key('stranger').public)[:16]}, which root 1 "
             f"does not give the manifest role"),
        ]
        for name, fields, keys, reason in cases:
            with self.subTest(name):
                state = trust_store.load(self.loose, self.pinned(), self.config.max_state_bytes)
                with open(os.path.join(self.hub, "manifest.json"), "rb") as f:
                    signed = dict(json.load(f)["signed"], **fields)
                data = json.dumps(make_bundle.sign(signed, [hub_keys.key(k) for k in keys])).encode()
                validators = hub.Validators(state.kept["etag"], state.kept["last_modified"])
                state.keep(state.kept["source"], hub.Copy(data, validators), signed["serial"])
                trust_store.save(state, self.config.max_state_bytes)
                self.server.forget()
                self.lines.clear()
                result = self.apply()
                self.assertEqual((result.ok, result.message), (False, reason))
                self.assertEqual(self.requested(), [("/2.root.json", "404"), ("/manifest.json", "304")])
                self.assertEqual(self.snapshot(), installed)


class ResumedDownloadTest(NginxHubCase):
    def partial_path(self, manifest):
        return os.path.join(self.loose, storage.partial_names(manifest["sha256"])[0])

    def cut_off(self, manifest, fraction=0.4):
        """An update whose download nginx stops once `fraction` of the bundle
        has come; nginx serves again at full speed afterwards. Returns the
        bytes the update kept."""
        self.server.stop()
        self.server.start(rate=RATE)
        partial = self.partial_path(manifest)
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(self.apply()))
        worker.start()
        try:
            deadline = time.monotonic() + WAIT_SECONDS
            while not (os.path.exists(partial) and os.path.getsize(partial) >= fraction * manifest["size"]):
                self.assertLess(time.monotonic(), deadline, "the download never reached 40 %")
                self.assertTrue(worker.is_alive() or not outcome, outcome)
                time.sleep(0.01)
        finally:
            self.server.stop()
            worker.join(WAIT_SECONDS)
        self.assertFalse(outcome[0].ok, self.lines)
        self.assertIn(manifest["bundle"], outcome[0].message)
        have = os.path.getsize(partial)
        self.assertLess(have, manifest["size"])
        self.assertEqual(os.stat(partial).st_mode & 0o777, 0o600)
        self.server.start()
        self.server.forget()
        self.lines.clear()
        return have

    def bundle_requests(self, manifest):
        return [e for e in self.server.entries() if e["uri"] == "/" + manifest["bundle"]]

    def test_cut_off_at_40_percent_is_resumed_and_installed(self):
        manifest = self.publish_large("1.1.0")
        have = self.cut_off(manifest)
        result = self.apply()
        self.assertTrue(result.ok, self.lines)
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")
        self.assertIn(f"resuming at {have // 1000} of {manifest['size'] // 1000} kB", self.lines)
        [request] = self.bundle_requests(manifest)
        self.assertEqual((request["status"], request["range"]), ("206", f"bytes={have}-"))
        self.assertTrue(request["if_range"].startswith('"'), request)
        self.assertLessEqual(have + int(request["sent"]), manifest["size"] + CHUNK)
        self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_a_bundle_slower_than_the_lowest_rate_ends_the_update_and_is_resumed_by_the_next(self):
        manifest = self.publish_large("1.1.0")
        self.server.stop()
        self.server.start(rate="16k")
        # 2 s, then 64 kB a second: 16 kB a second falls behind within a second more.
        config = UpdaterConfig(connect_timeout=5, read_timeout=5, fetch_timeout=2, min_rate=64_000)
        result = self.apply(config=config)
        self.assertEqual((result.ok, result.message),
                         (False, f"hub {self.server.url()}: {manifest['bundle']} arrived at under 64000 bytes/s"))
        have = os.path.getsize(self.partial_path(manifest))
        self.assertTrue(0 < have < manifest["size"] // 2, have)
        self.server.stop()
        self.server.start()
        self.server.forget()
        self.lines.clear()
        self.assertTrue(self.apply(config=config).ok, self.lines)
        self.assertIn(f"resuming at {have // 1000} of {manifest['size'] // 1000} kB", self.lines)
        [request] = self.bundle_requests(manifest)
        self.assertEqual((request["status"], request["range"]), ("206", f"bytes={have}-"))
        self.assertEqual(versions.read_version(self.user_tree), "1.1.0")

    def test_a_bundle_changed_on_the_hub_is_fetched_whole_and_checked(self):
        def touched(path):
            os.utime(path, (time.time() + 100, time.time() + 100))

        def rewritten(path):
            with open(path, "r+b") as f:
                f.seek(-100, os.SEEK_END)
                f.write(os.urandom(100))
            touched(path)

        # The file's bytes under a new validator: If-Range no longer matches.
        cases = [("the same bytes written again", "1.1.1", touched, "installed 1.1.1"),
                 ("other bytes than the manifest's", "1.1.2", rewritten, "digest mismatch")]
        for name, version, change, outcome in cases:
            with self.subTest(name):
                manifest = self.publish_large(version)
                have = self.cut_off(manifest)
                change(os.path.join(self.hub, manifest["bundle"]))
                result = self.apply()
                self.assertIn(outcome, self.lines[-1])
                self.assertEqual(result.ok, outcome.startswith("installed"))
                requests = self.bundle_requests(manifest)
                self.assertEqual([(r["status"], r["range"]) for r in requests], [("200", f"bytes={have}-")])
                self.assertEqual(int(requests[0]["sent"]), manifest["size"])
                self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])

    def test_a_partial_download_of_a_bundle_no_longer_offered_is_swept(self):
        first = self.publish_large("1.1.0")
        self.cut_off(first)
        second = self.publish("1.2.0")
        self.assertTrue(self.apply().ok, self.lines)
        self.assertFalse(os.path.exists(self.partial_path(first)))
        self.assertEqual([r["range"] for r in self.bundle_requests(second)], [""])
        self.assertEqual(sorted(os.listdir(self.loose)), ["connector", "connector.lock", "last-check.json", "trust"])


if __name__ == "__main__":
    unittest.main()
