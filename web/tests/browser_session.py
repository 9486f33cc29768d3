"""Headless Chromium for the browser scripts of the web tests: the driver,
the waits a person's eyes stand for, and the list of checks that failed."""
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait


class Browser:
    def __init__(self, web, shots=None, height=900):
        self.web = web
        self.shots = shots
        self.failures = []
        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    f"--window-size=1200,{height}"):
            options.add_argument(arg)
        options.binary_location = "/usr/bin/chromium"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.wait = WebDriverWait(self.driver, 30)

    def check(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def has(self, css):
        return len(self.driver.find_elements(By.CSS_SELECTOR, css)) > 0

    def open_page(self, page, element_id):
        self.driver.get(self.web + "nph-panel.cgi/" + page)
        self.wait.until(ec.presence_of_element_located((By.ID, element_id)))

    def fill(self, element_id, value):
        field = self.find(element_id)
        field.clear()
        field.send_keys(value)

    def click_for_message(self, css):
        """Clicks a button and returns the message of the page it leads to."""
        self.driver.find_element(By.CSS_SELECTOR, css).click()
        self.wait.until(ec.presence_of_element_located((By.ID, "message")))
        return " ".join(self.find("message").text.split())

    def sign_in(self, user, password):
        """Signs in through the login form as a person does; True when the
        frameset came, False when the login page came back."""
        self.driver.delete_all_cookies()
        self.driver.get(self.web)
        self.wait.until(ec.presence_of_element_located((By.ID, "login_password")))
        self.fill("login_username", user)
        self.fill("login_password", password)
        return self.submit_login()

    def submit_login(self):
        old = self.driver.find_element(By.TAG_NAME, "html")
        self.driver.find_element(By.CSS_SELECTOR, "form.login button").click()
        self.wait.until(ec.staleness_of(old))
        try:
            self.wait.until(lambda d: d.find_elements(By.ID, "main") or d.find_elements(By.ID, "login_password"))
        except TimeoutException:
            return False
        return self.has("#main")

    def sign_out(self):
        """Ends the session as the frameset's link does, freeing its slot."""
        self.driver.get(self.web + "nph-panel.cgi/logout.html")
        self.wait.until(ec.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Signed out"))

    def shot(self, name):
        self.driver.save_screenshot(f"{self.shots}/{name}.png")

    def finish(self):
        self.driver.quit()
        for f in self.failures:
            print(f)
        sys.exit(1 if self.failures else 0)
