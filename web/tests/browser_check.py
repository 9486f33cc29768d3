#!/usr/bin/python3
"""Drives headless Chromium through a running unit's web pages and checks
what a person would see. Called by the browser test with:
  browser_check.py WEB_URL SESSION_KEY SHOT_DIR HOSTNAME FIRMWARE VIDEO_MODE HOSTILE_USER
Exits 0 when every check holds; prints what failed otherwise."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, key, shots, hostname, firmware, video, hostile_user = sys.argv[1:8]
session = Browser(web, shots, height=850)
driver, wait, check, failures = session.driver, session.wait, session.check, session.failures
try:
    # Without a session: the sign-in page.
    driver.get(web)
    wait.until(ec.presence_of_element_located((By.ID, "login_password")))
    check("sign-in page title", "sign in" in driver.title, True)
    check("sign-in user field", driver.find_element(By.ID, "login_username").get_attribute("value"), "admin")
    driver.save_screenshot(f"{shots}/login.png")

    # With the session the test made: the frameset and its pages.
    driver.add_cookie({"name": "LoginSession", "value": key, "path": "/"})
    driver.get(web + "nph-panel.cgi/frameset.html")
    wait.until(ec.presence_of_element_located((By.ID, "main")))
    check("frameset host name", driver.find_element(By.ID, "hostname").text, hostname)
    check("frameset user", driver.find_element(By.ID, "user").text, "admin")
    driver.switch_to.frame("main")
    wait.until(ec.presence_of_element_located((By.ID, "video")))
    check("home video mode", driver.find_element(By.ID, "video").text, video)
    check("home firmware", driver.find_element(By.ID, "firmware").text, firmware)
    driver.switch_to.default_content()
    driver.save_screenshot(f"{shots}/frameset.png")

    driver.get(web + "nph-panel.cgi/status.html")
    wait.until(ec.presence_of_element_located((By.ID, "video")))
    check("status video mode", driver.find_element(By.ID, "video").text, video)
    check("status host name", driver.find_element(By.ID, "hostname").text, hostname)
    check("status firmware", driver.find_element(By.ID, "firmware").text, firmware)
    check("status power", driver.find_element(By.ID, "power").text, "ON")
    driver.save_screenshot(f"{shots}/status.png")

    driver.get(web + "nph-panel.cgi/sessions.html")
    wait.until(ec.presence_of_element_located((By.ID, "sessions")))
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.session")
    seen = sorted((r.find_element(By.CLASS_NAME, "name").text, r.find_element(By.CLASS_NAME, "type").text) for r in rows)
    check("signed-in administrator on the web", ("admin", "Web") in seen, True)
    check("signed-in viewer", ("admin", "VNC") in seen, True)
    check("a user name of mark-up shown as text", (hostile_user, "Web") in seen, True)
    check("no element made from a user name", len(driver.find_elements(By.CSS_SELECTOR, "td.name *")), 0)
    driver.save_screenshot(f"{shots}/sessions.png")

    driver.get(web + "nph-panel.cgi/log.html")
    wait.until(ec.presence_of_element_located((By.ID, "log")))
    log = driver.find_element(By.ID, "log")
    check("log line of mark-up shown as text", "<img src=x onerror=" in log.text, True)
    check("no element made from a log line", len(log.find_elements(By.CSS_SELECTOR, "*")), 0)
    check("no script ran", driver.title, "Log")
    driver.save_screenshot(f"{shots}/log.png")
finally:
    driver.quit()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
