#!/usr/bin/python3
"""Headless Chromium through each settings form as a person edits one
setting: opens the page, changes one field, saves, and checks in the unit's
saved settings that only that setting changed (a secret the page never
shows, a value the page shows as the default, must survive the save).
Called by the forms test with:
  settings_browser.py WEB_URL SHOT_DIR USER PASSWORD UNIT_ROOT
Prints one line per check that failed; exits 0 when all held."""
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from browser_session import Browser  # noqa: E402
from selenium.webdriver.common.by import By

web, shots, user, password, root = sys.argv[1:6]
b = Browser(web, shots)

# page, form field, new value, save button, the answer, the settings it changes
EDITS = [
    ("snmp.html", "loc", "Rack 9", "snmp-submit", "SNMP changes committed and applied.", {"location"}),
    ("ident.html", "desc", "lab unit", "ident-submit", "Identfication changes committed.", {"description"}),
    ("network.html", "domain", "lab.example", "network-submit",
     "Changes committed. They will take effect at next reset.", {"dnsDomain"}),
    ("network.html", "dyndnsUsername", "labacct", "dyndns-submit",
     "Changes committed. They will take effect at next reset.", {"dyndnsUsername"}),
    ("ports.html", "sshdPort", "2222", "ports-submit",
     "Changes committed. They will take effect at next restart.", {"sshdPort"}),
]


def settings():
    keys = {}
    with open(root + "/var/cur-config.txt", encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k] = v
    return keys


def unset(value):
    """A setting not stored reads as empty and as 0: storing that is no change."""
    return "" if value in (None, "", "0") else value


try:
    b.check("signed in", b.sign_in(user, password), True)
    for page, field, value, button, answer, changes in EDITS:
        before = settings()
        b.open_page(page, field)
        b.shot("form-" + page.replace(".html", "") + "-" + field)
        b.fill(field, value)
        b.check(f"{page} {field}: answer", b.click_for_message("#" + button), answer)
        after = settings()
        changed = {k for k in before.keys() | after.keys() if unset(before.get(k)) != unset(after.get(k))}
        # The broadcast address, never stored, is stored as the one it stood for.
        derived = {"bcast"} if not before.get("bcast") else set()
        b.check(f"{page} {field}: settings changed", sorted(changed - derived), sorted(changes))
        for k in sorted(changed - changes - derived):
            b.failures.append(f"  {k}: {before.get(k)!r} -> {after.get(k)!r}")

    # A user's row changes that user's access list alone: class and password stay.
    before = settings()
    b.open_page("users.html", "users")
    row = b.driver.find_element(By.ID, "edit-1")
    acl = row.find_element(By.NAME, "acl")
    acl.clear()
    acl.send_keys("10.77.0.0/24")
    b.shot("form-users-acl")
    b.check("users row: answer", b.click_for_message("#edit-1 button.change"), "User `vera' updated successfully.")
    after = settings()
    changed = {k for k in before.keys() | after.keys() if unset(before.get(k)) != unset(after.get(k))}
    b.check("users row: settings changed", sorted(changed), ["user_1_acl"])

    # Values shown as the unit uses them: a port of 0 is the default.
    b.open_page("ports.html", "httpPort")
    for field, default in (("httpPort", "default (80)"), ("snmpPort", "default (161)")):
        b.check(f"{field} shown", (b.find(field).get_attribute("value"), b.find(field).get_attribute("placeholder")),
                ("", default))
    # A secret that is set says so without showing itself.
    b.open_page("snmp.html", "RO")
    b.check("community shown", (b.find("RO").get_attribute("value"), b.find("RO").get_attribute("placeholder")),
            ("", "set; left empty it stays as it is"))
finally:
    b.finish()
