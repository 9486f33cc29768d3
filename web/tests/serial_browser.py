#!/usr/bin/python3
"""Drives headless Chromium through a running unit's serial-unit and IPMI
pages as a person would. Called by the serial web test with:
  serial_browser.py WEB_URL SESSION_KEY SERIAL NEW_NAME
Renames the unit with that serial through the units page's form, then checks
the message page and the sensors page. Exits 0 when every check holds."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, key, serial, new_name = sys.argv[1:5]
session = Browser(web, None, height=850)
driver, wait, check, failures = session.driver, session.wait, session.check, session.failures
try:
    driver.get(web)
    driver.add_cookie({"name": "LoginSession", "value": key, "path": "/"})
    driver.get(web + "nph-panel.cgi/tavlo.html")
    wait.until(ec.presence_of_element_located((By.ID, "u" + serial)))
    check("units listed", len(driver.find_elements(By.CSS_SELECTOR, "tr.unit")), 3)
    name = driver.find_element(By.NAME, f"s{serial}.name")
    name.clear()
    name.send_keys(new_name)
    driver.find_element(By.ID, "tavlo-submit").click()
    wait.until(ec.presence_of_element_located((By.ID, "message")))
    check("message", driver.find_element(By.ID, "message").text, "Serial port changes committed.")

    driver.get(web + "nph-panel.cgi/ipmi.html")
    wait.until(ec.presence_of_element_located((By.ID, "sensors")))
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.sensor")
    check("sensor rows", len(rows), 8)
    if rows:
        check("first sensor", rows[0].find_element(By.CSS_SELECTOR, "td.name").text, "CPU Temp")
except Exception as e:  # a page that never came is a failure like any other
    failures.append(f"{type(e).__name__}: {e}")
finally:
    driver.quit()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
