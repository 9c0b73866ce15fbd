"""Debian's chromium, headless, through chromium-driver and selenium, for
the gallery's browser tests: English as the preferred language, a helper to
find elements by their accessible name, and a folder for screenshots."""

import os
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ARTIFACTS = os.environ.get("KESTRUM_ARTIFACTS") or os.path.join(os.getcwd(), "test-artifacts")


def start(width=1280, height=860, lang="en-US"):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", f"--window-size={width},{height}",
              f"--lang={lang}", "--autoplay-policy=no-user-gesture-required", "--hide-scrollbars=false"):
        o.add_argument(a)
    o.add_experimental_option("prefs", {"intl.accept_languages": lang})
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def wait(what, timeout=20, step=0.05, message="condition"):
    end = time.monotonic() + timeout
    while True:
        try:
            v = what()
            if v:
                return v
        except Exception as e:  # a stale element between two looks
            last = e
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(step)


def named(driver, css, name, root=None):
    """The displayed elements matching css whose accessible name is name."""
    out = []
    for el in (root or driver).find_elements(By.CSS_SELECTOR, css):
        try:
            if el.is_displayed() and el.accessible_name == name:
                out.append(el)
        except Exception:
            pass
    return out


def one(driver, css, name, timeout=20, root=None):
    return wait(lambda: (named(driver, css, name, root) or [None])[0], timeout, message=f"{css} named {name!r}")


def screenshot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    driver.save_screenshot(path)
    return path
