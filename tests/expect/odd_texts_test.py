#!/usr/bin/env python3
"""Every file the phone writes for machines stays readable by a real parser
whatever the names and texts it carries: a scenario whose file name holds
bytes that are not UTF-8 and control characters, with a window title and an
expected text holding U+0001 and ESC. The trace and the summary are read
with Python's json, the JUnit file with xmllint, and the report page (as
the run wrote it and as `phone report` makes it again) with an HTML parser
and its data with json.

Usage: odd_texts_test.py PHONE_BINARY WORK_FOLDER
"""
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

PHONE, WORK = (sys.argv[1], sys.argv[2]) if len(sys.argv) >= 3 else (None, None)
NAME = b"odd-\xff\xfe\x01\x1b name"
# What XML 1.0 forbids in a document, as decoded text.
FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
SCENARIO = """start = 2026-12-12T08:00:00
duration = "2m"
modules = ["Lumbrado"]

[[timeline]]
at = "30s"
event = "window"
open = true
title = "a\\u0001b\\u001b[31mc"

[[expect]]
kind = "window"
title = "x\\u0001y\\u001bz"
"""


class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title, self.data, self._in = "", "", None

    def handle_starttag(self, tag, attrs):
        if tag == "title" or (tag == "script" and ("id", "report-data") in attrs):
            self._in = tag

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "script":
            self.data += data


class OddTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(os.fsencode(WORK))
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.scenario = os.path.join(cls.work, NAME + b".toml")
        with open(cls.scenario, "w") as f:
            f.write(SCENARIO)
        cls.out = os.path.join(cls.work, b"out")
        cls.summary = os.path.join(cls.work, b"summary.json")
        run = subprocess.run([PHONE, b"run", cls.scenario, b"--out", cls.out, b"--quiet", b"--summary-json",
                              cls.summary], capture_output=True)
        # The expectation fails: the title it wants is not the one shown.
        assert run.returncode == 4, run.stderr
        cls.junit = os.path.join(cls.work, b"junit.xml")
        test = subprocess.run([PHONE, b"test", cls.scenario, b"--out", os.path.join(cls.work, b"test-out"),
                               b"--junit", cls.junit], capture_output=True)
        assert test.returncode == 1, test.stderr
        cls.again = os.path.join(cls.work, b"again")
        report = subprocess.run([PHONE, b"report", os.path.join(cls.out, b"trace.jsonl"), cls.again],
                                capture_output=True)
        assert report.returncode == 0, report.stderr

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read().decode("utf-8")  # strictly: a byte that is not UTF-8 fails

    def test_trace_lines_are_json_with_the_texts_kept(self):
        events = [json.loads(line) for line in self.read(self.out, b"trace.jsonl").splitlines()]
        run = events[0]
        self.assertEqual(run["kind"], "run")
        self.assertIn("odd-\ufffd\ufffd\x01\x1b name", run["scenario"])
        titles = [e["title"] for e in events if e["kind"] == "window"]
        self.assertEqual(titles, ["a\x01b\x1b[31mc"])  # JSON escapes control characters, so they stay

    def test_summary_is_json(self):
        summary = json.loads(self.read(self.summary))
        self.assertIn("odd-\ufffd\ufffd\x01\x1b name", summary["scenario"])

    def test_junit_is_well_formed_xml(self):
        lint = subprocess.run(["xmllint", "--noout", self.junit], capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        text = self.read(self.junit)
        self.assertIsNone(FORBIDDEN.search(text))
        self.assertIn("odd-\ufffd\ufffd\ufffd\ufffd name.toml", text)
        self.assertIn("x\ufffdy\ufffdz", text)

    def check_page(self, folder):
        page = self.read(folder, b"report.html")
        parser = PageParser()
        parser.feed(page)
        parser.close()
        self.assertIsNone(FORBIDDEN.search(parser.title), repr(parser.title))
        self.assertIn("odd-\ufffd\ufffd\ufffd\ufffd name", parser.title)
        data = json.loads(parser.data)
        self.assertEqual(data["title"], "odd-\ufffd\ufffd\x01\x1b name")
        self.assertEqual(data["series"]["window"]["marks"][-1][-1], "a\x01b\x1b[31mc")

    def test_report_page_as_the_run_wrote_it(self):
        self.check_page(self.out)

    def test_report_page_made_again_from_the_trace(self):
        self.check_page(self.again)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
