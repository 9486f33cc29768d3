#!/usr/bin/python3
"""Drives headless Chromium through a running unit's settings forms as a
person would: signs in with a local user, changes the host name, adds and
deletes a user, changes the network settings and the viewer port, and
switches the host off. Called by the forms test with:
  forms_browser.py WEB_URL USER PASSWORD SHOT_DIR
Prints one line per check that failed; exits 0 when all held."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, user, password, shots = sys.argv[1:5]
session = Browser(web, shots)
driver, wait, check, failures = session.driver, session.wait, session.check, session.failures


def open_page(page, element_id):
    driver.get(web + "nph-panel.cgi/" + page)
    wait.until(ec.presence_of_element_located((By.ID, element_id)))


def fill(element_id, value):
    field = driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(value)


def submit(button_id):
    driver.find_element(By.ID, button_id).click()
    wait.until(ec.presence_of_element_located((By.ID, "message")))
    return driver.find_element(By.ID, "message").text


try:
    # Signing in with the form: the session cookie comes back.
    driver.get(web)
    wait.until(ec.presence_of_element_located((By.ID, "login_password")))
    fill("login_username", user)
    fill("login_password", password)
    driver.find_element(By.CSS_SELECTOR, "form.login button").click()
    wait.until(ec.presence_of_element_located((By.ID, "main")))
    check("signed in as", driver.find_element(By.ID, "user").text, user)
    check("session cookie", bool(driver.get_cookie("LoginSession")), True)
    driver.save_screenshot(f"{shots}/forms-frameset.png")

    open_page("ident.html", "host")
    fill("host", "browser-host")
    check("identity", submit("ident-submit"), "Identfication changes committed.")

    open_page("users.html", "name")
    fill("name", "webuser")
    fill("pass1", "webpw")
    fill("pass2", "webpw")
    check("user added", submit("adduser-submit"), "User `webuser' added successfully.")
    open_page("users.html", "users")
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.user")
    names = [r.find_element(By.CLASS_NAME, "name").text for r in rows]
    check("listed", "webuser" in names, True)
    driver.save_screenshot(f"{shots}/forms-users.png")
    for r in rows:
        if r.find_element(By.CLASS_NAME, "name").text == "webuser":
            r.find_element(By.CSS_SELECTOR, "button[name=deluser]").click()
            break
    wait.until(ec.presence_of_element_located((By.ID, "message")))
    check("user deleted", driver.find_element(By.ID, "message").text, "User `webuser' deleted successfully.")

    open_page("network.html", "gateway")
    fill("gateway", "10.77.0.2")
    fill("dns", "10.77.0.2")
    check("network", submit("network-submit"), "Changes committed. They will take effect at next reset.")

    open_page("ports.html", "vncPort")
    fill("vncPort", "5901")
    check("ports", submit("ports-submit"), "Changes committed. They will take effect at next restart.")

    open_page("actions.html", "power")
    driver.find_element(By.CSS_SELECTOR, "#power button[value=off]").click()
    wait.until(ec.presence_of_element_located((By.ID, "message")))
    check("power", driver.find_element(By.ID, "message").text, "Power turned off.")
    driver.save_screenshot(f"{shots}/forms-power.png")
finally:
    driver.quit()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
