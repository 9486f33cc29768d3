#!/usr/bin/python3
"""Uses a running unit's clock and power-unit pages in headless Chromium as
an administrator: sets the clock (and sees a bad value refused), reads the
power unit's outlets, switches one off and starts an off-on cycle of
another. Called by the forms test with:
  pages_browser.py WEB_URL SHOT_DIR USER PASSWORD SECONDS
Prints one line per check that failed; exits 0 when all held. The test
checks the clock chip, the actions record and the power unit itself."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, shots, user, password, seconds = sys.argv[1:6]
b = Browser(web, shots)


def outlet_states():
    return [r.find_element(By.CLASS_NAME, "state").text for r in b.driver.find_elements(By.CSS_SELECTOR, "tr.outlet")]


try:
    b.check("signed in", b.sign_in(user, password), True)

    b.open_page("date.html", "utcTime")
    b.fill("utcTime", "12x")
    b.check("bad time", b.click_for_message("#date-submit"),
            "Bad time: '12x'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed.")
    b.open_page("date.html", "utcTime")
    b.fill("utcTime", seconds)
    b.check("time set", b.click_for_message("#date-submit"), "Time and date changed.")
    b.shot("clock-set")

    # The menu offers the page while a power unit is configured.
    b.driver.get(web + "nph-panel.cgi/frameset.html")
    b.wait.until(ec.presence_of_element_located((By.ID, "main")))
    b.find("menu-pwrctrl").click()
    b.driver.switch_to.frame("main")
    b.wait.until(ec.presence_of_element_located((By.ID, "outlets")))
    b.check("outlets as the unit reports them", outlet_states(), ["ON", "OFF", "ON", "ON", "ON", "ON", "ON", "ON"])
    b.check("total current", b.find("total").text, "2.7 Amps")
    b.check("no warning", b.find("warning").text, "")
    b.driver.switch_to.default_content()
    b.shot("pwrctrl")

    b.open_page("pwrctrl.html", "outlets")
    b.check("switch button of outlet 3", b.driver.find_element(By.CSS_SELECTOR, "#outlet-3 button.switch").text,
            "Switch OFF")
    b.check("outlet 3 off", b.click_for_message("#outlet-3 button.switch"), "Done.")
    b.driver.find_element(By.LINK_TEXT, "Back").click()
    b.wait.until(ec.presence_of_element_located((By.ID, "outlets")))
    b.check("outlets after the switch", outlet_states(), ["ON", "OFF", "OFF", "ON", "ON", "ON", "ON", "ON"])
    b.check("switch button of outlet 2", b.driver.find_element(By.CSS_SELECTOR, "#outlet-2 button.switch").text,
            "Switch ON")
    b.check("outlet 1 cycled", b.click_for_message("#outlet-1 button.cycle"), "Done.")
    b.shot("pwrctrl-switched")
    b.sign_out()
finally:
    b.finish()
