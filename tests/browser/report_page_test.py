#!/usr/bin/env python3
"""The built-in day's report.html in a real browser: headless Chromium,
driven through its WebDriver, loads the page from disk as a user opens it.

Usage: report_page_test.py PHONE_BINARY SCENARIO WORK_FOLDER
"""
import json
import math
import pathlib
import shutil
import subprocess
import sys
import unittest

PHONE, SCENARIO, WORK = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)

# The lanes the page has, top to bottom: each one's title, and the trace
# kinds it shows.
LANES = {
    "screenshot": ("screenshots", {"screenshot"}),
    "battery": ("battery %", {"battery", "charger"}),
    "temperature": ("temperature °C", {"temperature"}),
    "cpu": ("processor load", {"cpu"}),
    "music": ("music playing", {"music"}),
    "keypad": ("keypad locked", {"keypad"}),
    "call": ("call", {"call"}),
    "window": ("window over idle", {"window"}),
    "display-light": ("display light", {"light:display"}),
    "keypad-light": ("keypad light", {"light:keypad"}),
    "vibration": ("vibration", {"vibration"}),
    "prompt": ("prompts", {"sound"}),
    "notice": ("notices", {"notice"}),
    "message": ("idle screen messages", {"message"}),
    "fault": ("module faults", {"fault"}),
    "expect": ("expectations", {"expect"}),
}


def kind_of(event):
    return f"light:{event['unit']}" if event["kind"] == "light" else event["kind"]


class ReportPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No browser is no pass: CI installs one (test.sh), so a missing one is a fault.
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
        if not chromium or not driver:
            raise RuntimeError("chromium and chromedriver are needed: ./install.sh --tests installs them")
        out = pathlib.Path(WORK) / "day"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([PHONE, "run", SCENARIO, "--out", str(out), "--quiet"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.page = (out / "report.html").resolve()
        cls.trace = [json.loads(line) for line in (out / "trace.jsonl").read_text().splitlines()]

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1200",
                     "--autoplay-policy=no-user-gesture-required", "--mute-audio"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.browser = webdriver.Chrome(service=Service(driver), options=options)
        cls.browser.get(cls.page.as_uri())

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def css(self, selector):
        return self.browser.find_elements("css selector", selector)

    def view(self):
        svg = self.css("#lanes")[0]
        return int(svg.get_attribute("data-t0")), int(svg.get_attribute("data-t1"))

    def wait_for_view(self, t0, t1):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.browser, 5).until(lambda _: abs(self.view()[0] - t0) <= 1 and abs(self.view()[1] - t1) <= 1)

    def test_1_loads_without_console_errors(self):
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertEqual(self.browser.title, "day: report")

    def test_2_each_lane_once_in_order_under_its_title(self):
        lanes = self.css("#lanes g.lane")
        self.assertEqual([g.get_attribute("data-lane") for g in lanes], list(LANES))
        self.assertEqual([g.find_element("css selector", "text.name").get_attribute("textContent") for g in lanes],
                         [title for title, _ in LANES.values()])
        # Each module's charts and settings, the summary, and the scenario as written.
        self.assertEqual({m.get_attribute("data-module") for m in self.css(".module")},
                         {"Sornevak", "Quillet", "Tessaly", "Lumbrado"})
        self.assertIn("Scenario ran to its end", self.css("#summary")[0].text)
        self.assertIn('modules = ["Sornevak", "Quillet", "Tessaly", "Lumbrado"]', self.css("#scenario")[0].text)

    def test_3_an_hour_shows_that_hours_marks(self):
        self.css("#zoom-all")[0].click()
        hour = 3600 * 216
        self.css("#zoom-hour")[0].click()  # around the middle of the day
        self.wait_for_view(7.75 * hour, 8.75 * hour)
        self.browser.execute_script("location.hash = '#t=08:30'")  # a link to 08:30
        self.wait_for_view(hour, 2 * hour)  # 08:00 to 09:00; the day starts at 07:00
        t0, t1 = self.view()
        inside = [e for e in self.trace if t0 <= e["tick"] < t1]
        self.assertTrue({"music", "keypad", "light:display", "screenshot", "cpu"} <= {kind_of(e) for e in inside})
        for lane, (_, kinds) in LANES.items():
            expected = [e for e in inside if kind_of(e) in kinds]
            g = self.css(f'#lanes g.lane[data-lane="{lane}"]')[0]
            self.assertEqual(int(g.get_attribute("data-events")), len(expected), lane)
        # The screenshot of 08:20:30 stands at its tick, and opens full size.
        shots = self.css('#lanes .mark[data-lane="screenshot"]')
        self.assertEqual([int(s.get_attribute("data-tick")) for s in shots],
                         [e["tick"] for e in inside if e["kind"] == "screenshot"])
        shots[0].click()
        self.assertTrue(self.css("#viewer.open"))
        self.assertTrue(self.css("#viewer-image")[0].get_attribute("src").endswith("screenshots/commute.png"))
        self.css("#viewer")[0].click()

    def test_4_a_prompt_mark_plays_from_its_place(self):
        self.css("#zoom-all")[0].click()
        self.wait_for_view(0, 16 * 3600 * 216 + 30 * 60 * 216)
        prompts = [p for p in self.trace if p["kind"] == "sound" and p["ok"]]
        marks = self.css('#lanes .mark[data-lane="prompt"]')
        self.assertTrue(marks)
        mark = marks[-1]
        tick = int(mark.get_attribute("data-tick"))
        first = next(p for p in prompts if p["tick"] == tick)
        self.assertEqual(int(mark.get_attribute("data-track-ms")), first["track_ms"])
        self.browser.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", mark)
        current = self.browser.execute_script("return document.getElementById('audio').currentTime")
        self.assertTrue(math.isclose(current, first["track_ms"] / 1000, abs_tol=0.05), (current, first))
        self.assertGreater(first["track_ms"], 0)

    def pointer(self, kind, x, y):
        self.browser.execute_script(
            "const [kind, x, y] = arguments;"
            "const target = kind === 'pointerdown' ? document.getElementById('lanes') : window;"
            "target.dispatchEvent(new PointerEvent(kind, {clientX: x, clientY: y, button: 0, bubbles: true}))",
            kind, x, y)

    def test_4a_merged_marks_add_up_to_the_lanes_events(self):
        # Zoomed out, many events share a pixel: the merged marks' counts
        # still add up to every event of the lane.
        self.css("#zoom-all")[0].click()
        self.wait_for_view(0, 16 * 3600 * 216 + 30 * 60 * 216)
        merged = 0
        for lane in ("prompt", "message", "screenshot"):
            marks = self.css(f'#lanes .mark[data-lane="{lane}"]')
            counts = [int(m.get_attribute("data-count")) for m in marks]
            merged += sum(count for count in counts if count > 1)
            expected = [e for e in self.trace if kind_of(e) in LANES[lane][1]]
            self.assertEqual(sum(counts), len(expected), lane)
        self.assertGreater(merged, 0, "nothing merged at this zoom")

    def test_4b_buttons_wheel_and_drag_move_the_view(self):
        hour, minute = 3600 * 216, 60 * 216
        self.css("#zoom-all")[0].click()
        self.css("#zoom-hour")[0].click()
        self.wait_for_view(7.75 * hour, 8.75 * hour)
        self.css("#zoom-minute")[0].click()  # a minute around the hour's middle
        t0, t1 = self.view()
        self.assertLessEqual(abs((t1 - t0) - minute), 1)
        self.assertLessEqual(abs((t0 + t1) / 2 - 8.25 * hour), 1)
        self.css("#pan-right")[0].click()  # half a view on
        self.wait_for_view(t0 + minute / 2, t1 + minute / 2)
        self.css("#pan-left")[0].click()
        self.wait_for_view(t0, t1)

        # The wheel zooms around the pointer: rolled towards the reader, the
        # view narrows and the tick under the pointer stays where it is.
        svg = self.css("#lanes")[0]
        rect = self.browser.execute_script("return arguments[0].getBoundingClientRect().toJSON()", svg)
        x, y = rect["left"] + rect["width"] * 0.6, rect["top"] + 20
        self.browser.execute_script(
            "arguments[0].dispatchEvent(new WheelEvent('wheel', {clientX: arguments[1], clientY: arguments[2],"
            " deltaY: -200, bubbles: true, cancelable: true}))", svg, x, y)
        w0, w1 = self.view()
        self.assertLess(w1 - w0, t1 - t0)
        self.assertGreater(w0, t0)
        self.assertLess(w1, t1)

        # Dragging pans with the pointer: moved to the right, the view shows
        # what was on the left, earlier in the day.
        self.pointer("pointerdown", x, y)
        self.pointer("pointermove", x + 100, y)
        self.pointer("pointerup", x + 100, y)
        d0, d1 = self.view()
        self.assertLess(d0, w0)
        self.assertLessEqual(abs((d1 - d0) - (w1 - w0)), 1)

    def test_5_text_of_the_run_stays_text(self):
        # A scenario named after the page's placeholder, whose comment would
        # end the data's script element or open an HTML comment.
        work = pathlib.Path(WORK)
        scenario = work / "a@DATA@b.toml"
        comment = "# <!-- <script> </script> ]]> & \u2028 \u2029 @TITLE@"
        scenario.write_text(f'start = 2026-12-12T08:00:00\nduration = "1m"\nmodules = ["Lumbrado"]\n{comment}\n',
                            encoding="utf-8")
        out = work / "hostile"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([PHONE, "run", str(scenario), "--out", str(out), "--quiet"], check=True,
                       stdout=subprocess.DEVNULL)
        self.browser.get_log("browser")  # what the day's page logged
        self.browser.get((out / "report.html").resolve().as_uri())
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertEqual(self.browser.title, "a@DATA@b: report")
        self.assertEqual(len(self.css("#lanes g.lane")), len(LANES))
        self.assertIn(comment, self.css("#scenario")[0].get_attribute("textContent"))
        self.assertIn("Scenario ran to its end", self.css("#summary")[0].text)


if __name__ == "__main__":
    if PHONE is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
