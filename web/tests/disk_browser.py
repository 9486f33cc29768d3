#!/usr/bin/python3
"""Drives headless Chromium through a running unit's virtual-disk pages as a
person would: signs in, puts a fresh floppy in, opens the listing, uploads a
file from the file chooser, sees it listed, and makes a directory. Called by
the disk pages test with:
  disk_browser.py WEB_URL USER PASSWORD FILE
Prints one line per check that failed; exits 0 when all held."""
import os
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, user, password, upload = sys.argv[1:5]
session = Browser(web, None)
driver, wait, check, failures = session.driver, session.wait, session.check, session.failures


def names():
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#listing tr.entry td.name")]


try:
    driver.get(web)
    wait.until(ec.presence_of_element_located((By.ID, "login_password")))
    for field, value in (("login_username", user), ("login_password", password)):
        driver.find_element(By.ID, field).clear()
        driver.find_element(By.ID, field).send_keys(value)
    driver.find_element(By.CSS_SELECTOR, "form.login button").click()
    wait.until(ec.presence_of_element_located((By.ID, "main")))

    driver.get(web + "nph-panel.cgi/disk.html")
    wait.until(ec.presence_of_element_located((By.ID, "diskcmd")))
    driver.find_element(By.CSS_SELECTOR, "#diskcmd button[value=format]").click()
    wait.until(ec.presence_of_element_located((By.ID, "message")))

    driver.get(web + "nph-panel.cgi/disk.html")
    wait.until(ec.presence_of_element_located((By.ID, "browse"))).click()
    wait.until(ec.presence_of_element_located((By.ID, "listing")))
    check("empty disk", names(), [])

    driver.find_element(By.ID, "file").send_keys(os.path.abspath(upload))
    driver.find_element(By.ID, "upload-submit").click()
    name = os.path.basename(upload)
    wait.until(lambda d: name in names())
    check("uploaded file listed", name in names(), True)

    driver.find_element(By.ID, "dirname").send_keys("Made Here")
    driver.find_element(By.CSS_SELECTOR, "#mkdir button").click()
    wait.until(lambda d: "Made Here" in names())
finally:
    driver.quit()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
