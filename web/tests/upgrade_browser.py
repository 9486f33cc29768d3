#!/usr/bin/python3
"""Drives headless Chromium through the firmware page's online upgrade as a
person would: signs in, asks for the newest firmware to download, and posts
the request to the upgrade server from the page the unit answers with.
Called by the upgrade test with:
  upgrade_browser.py WEB_URL USER PASSWORD SERVER_URL SERVER_RECORD
Prints one line per check that failed; exits 0 when all held."""
import os
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, user, password, server_url, record = sys.argv[1:6]
session = Browser(web, None)
driver, wait, check, failures = session.driver, session.wait, session.check, session.failures

try:
    if not session.sign_in(user, password):
        failures.append("sign-in failed")
    else:
        session.open_page("upgrade.html", "online")
        driver.find_element(By.ID, "getlatest").click()
        wait.until(ec.presence_of_element_located((By.ID, "download")))
        form = driver.find_element(By.ID, "download")
        check("the form's address", form.get_attribute("action"), server_url)
        check("the form's method", form.get_attribute("method"), "post")
        check("the page's address carries no query", "?" in driver.current_url, False)
        links = [a.get_attribute("href") or "" for a in driver.find_elements(By.TAG_NAME, "a")]
        check("links to the server", [h for h in links if h.startswith(server_url)], [])
        driver.find_element(By.ID, "download-submit").click()
        # The browser is not closed before its post reached the server.
        try:
            wait.until(lambda d: os.path.exists(record) and os.path.getsize(record) > 0)
        except TimeoutException:
            failures.append("the browser posted nothing to the upgrade server")
finally:
    session.finish()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
