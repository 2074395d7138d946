"""Headless Chromium over WebDriver for the web watch's tests, and the
bounded wait they share."""
import os
import shutil
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def chromium_options(window_size, *flags):
    """Options for a headless Chromium with a profile of its own (returned
    with them, for the caller to remove) and a window of WIDTH,HEIGHT."""
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", *flags, "--window-size=" + window_size]:
        options.add_argument(flag)
    profile = tempfile.mkdtemp(prefix="mchurch-chromium-")
    options.add_argument("--user-data-dir=" + profile)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium")
    return options, profile


def start_chromium(options):
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait_until(what, check, seconds, fail):
    """Until check() is true (an exception counts as not yet), for at most
    SECONDS; else fail("timed out waiting for WHAT")."""
    end = time.time() + seconds
    while time.time() < end:
        try:
            if check():
                return True
        except Exception:
            pass
        time.sleep(0.1)
    fail("timed out waiting for " + what)
    return False
