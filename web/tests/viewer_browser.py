#!/usr/bin/python3
"""Headless Chromium beside a connected viewer, on a unit without an
administrator password: opens the unit (signed in at once), browses the
status and sessions pages and signs out. Called by the server test with:
  viewer_browser.py WEB_URL SHOT_DIR
Prints one line per check that failed; exits 0 when all held. The test
checks that the viewer's session was left alone."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, shots = sys.argv[1:3]
b = Browser(web, shots)
try:
    b.driver.get(web)
    b.wait.until(ec.presence_of_element_located((By.ID, "main")))
    b.open_page("status.html", "video")
    b.open_page("sessions.html", "sessions")
    types = [t.text for t in b.driver.find_elements(By.CSS_SELECTOR, "tr.session td.type")]
    b.check("a viewer among the sessions", any("VNC" in t for t in types), True)
    b.shot("viewer-beside-browser")
    b.sign_out()
finally:
    b.finish()
