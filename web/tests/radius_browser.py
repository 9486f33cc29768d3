#!/usr/bin/python3
"""Signs in through a running unit's login form in headless Chromium while
the unit checks passwords against a RADIUS server: accepted users land on
their home page with the rights the server granted, refused ones see the
server's message, a challenge is answered on the page it brings. Called by
the forms test with:
  radius_browser.py WEB_URL SHOT_DIR
Prints one line per check that failed; exits 0 when all held."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

web, shots = sys.argv[1:3]
b = Browser(web, shots)


def signed_in_as(who, user, administrator):
    """The frameset after a login: who it names, the administrator's marks,
    and the home page in its frame."""
    b.check(f"{who}: signed in as", b.find("user").text, user)
    b.check(f"{who}: administrator mark", "(administrator)" in b.find("user").find_element(By.XPATH, "..").text,
            administrator)
    b.check(f"{who}: settings in the menu", b.has("nav.menu a[href='users.html']"), administrator)
    b.driver.switch_to.frame("main")
    b.wait.until(ec.presence_of_element_located((By.ID, "firmware")))
    b.driver.switch_to.default_content()


try:
    accepted = [
        # who, user, password, shown as, administrator
        ("RADIUS user", "alice", "wonderland", "alice", False),
        ("RADIUS administrative service", "boss", "topsecret", "admin", True),
        ("RADIUS user named like the administrator", "admin", "radius-admin", "admin", False),
        ("local user by its .local name", "olive.local", "olivepw", "olive", False),
    ]
    for who, user, password, shown, administrator in accepted:
        if not b.sign_in(user, password):
            b.check(f"{who}: signed in", False, True)
            continue
        signed_in_as(who, shown, administrator)
        b.shot("radius-" + user.replace(".", "-"))
        if administrator:
            b.open_page("users.html", "users")
        b.sign_out()

    refused = [
        # who, user, password, the message on the login page
        ("wrong password: the server's own message", "alice", "wrong", "Welcome, alice"),
        ("unknown user", "nobody", "x", "RADIUS username/password rejected."),
        ("local user without .local", "olive", "olivepw", "RADIUS username/password rejected."),
    ]
    for who, user, password, message in refused:
        b.check(f"{who}: signed in", b.sign_in(user, password), False)
        b.check(f"{who}: message", " ".join(b.find("message").text.split()), message)
        cookie = b.driver.get_cookie("LoginSession")
        b.check(f"{who}: no session", cookie is None or cookie["value"] == "none", True)
    b.shot("radius-refused")

    # A challenge: the page asks for the answer and carries the server's state.
    b.check("challenge: signed in", b.sign_in("chal", "anything"), False)
    b.check("challenge: the server's question", " ".join(b.find("message").text.split()), "Enter the code")
    state = b.driver.find_elements(By.CSS_SELECTOR, "form.login input[name=login_state]")
    b.check("challenge: state carried", [s.get_attribute("value") for s in state], ["00ff4142"])
    b.shot("radius-challenge")
    b.fill("login_username", "chal")
    b.fill("login_password", "4321")
    if b.submit_login():
        signed_in_as("challenge answered", "chal", False)
        b.sign_out()
    else:
        b.check("challenge answered: signed in", False, True)
finally:
    b.finish()
