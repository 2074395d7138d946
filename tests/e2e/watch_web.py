"""The sysop's watch in a real browser: headless Chromium, driven over
WebDriver, on the page mchurch-watch --web serves.

    watch_web.py URL START_NODE_2 SHOT_DIR

URL is the address mchurch-watch printed (token and all); START_NODE_2 a
command that starts node 2's door once node 1 is on the page; SHOT_DIR
where the screenshots go. Prints a FAIL line per failed check and exits 1
when there was one.
"""
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

import browser
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL: " + what, flush=True)


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width = int.from_bytes(body[0:4], "big")
            height = int.from_bytes(body[4:8], "big")
            depth, colour, interlace = body[8], body[9], body[12]
            assert depth == 8 and colour in (2, 6) and interlace == 0
            step = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


def count_colour(rows, rgb, tolerance=24):
    return sum(1 for row in rows for p in row
               if all(abs(p[i] - rgb[i]) <= tolerance for i in range(3)))


def wait_until(what, check, seconds=15):
    return browser.wait_until(what, check, seconds, fail)


def main():
    url, start_node_2, shot_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    parts = urllib.parse.urlsplit(url)
    base = f"{parts.scheme}://{parts.netloc}"
    token = urllib.parse.parse_qs(parts.query)["token"][0]

    # Without the token, nothing: the page, its files, the WebSocket.
    for path in ["/", "/xterm.js", "/watch.js", "/ws", "/?token=", "/?token=" + "0" * len(token)]:
        code = status_of(base + path)
        if code != 403:
            fail(f"{path} without the token gave {code}, not 403")
    if status_of(base + "/xterm.js?token=" + token) != 200:
        fail("xterm.js with the token is not served")
    if status_of(base + "/node_modules/@xterm/xterm/package.json?token=" + token) != 404:
        fail("a file that is not the page's is served")

    options, profile = browser.chromium_options("1500,1000")
    driver = browser.start_chromium(options)
    try:
        driver.get(url)

        def card(node):
            return driver.find_element(By.CSS_SELECTOR, f'section.node[data-node="{node}"]')

        def rows(node):
            found = card(node).find_elements(By.CSS_SELECTOR, ".xterm-rows > div")
            return [r.text for r in found]

        def shows(node, text):
            return any(text in r for r in rows(node))

        def gone(node):
            return not driver.find_elements(By.CSS_SELECTOR, f'section.node[data-node="{node}"]')

        wait_until("node 1 on the page", lambda: shows(1, "What will it be Sir Galen ?"))
        # A node that starts while the page is open appears on it.
        subprocess.run(start_node_2, shell=True, check=True)
        wait_until("node 2 on the page", lambda: shows(2, "What will it be Sir Galen ?"))
        if not failures:
            # Code page 437 as its characters: the status line's triangles.
            status = rows(1)[24]
            if "Galen Ashford \u25baMurkVale Church 1.0 \u25baNode 1" not in status:
                fail("node 1's status line reads: " + repr(status))
            if not rows(1)[1].startswith("-=-=-=-="):
                fail("node 1's rule line reads: " + repr(rows(1)[1]))
            heading = card(1).find_element(By.CSS_SELECTOR, "h2").text
            if "Galen Ashford" not in heading or "the entrance" not in heading:
                fail("node 1's heading reads: " + repr(heading))

        # The colours of the entrance, in a screenshot of node 1's screen
        # shown alone (at least at its own size): the status line's
        # magenta, the clock's yellow, the red title and the bright green
        # text.
        card(1).find_element(By.CSS_SELECTOR, "h2").click()
        wait_until("node 1 alone", lambda: not card(2).is_displayed())
        time.sleep(0.3)
        # (The box the scaled terminal is drawn in.)
        screen = card(1).find_element(By.CSS_SELECTOR, ".screen")
        _, _, pixels = png_pixels(screen.screenshot_as_png)
        for name, rgb, least in [("magenta status line", (0xAA, 0x00, 0xAA), 5000),
                                 ("yellow clock", (0xFF, 0xFF, 0x55), 40),
                                 ("red title", (0xAA, 0x00, 0x00), 40),
                                 ("bright green text", (0x55, 0xFF, 0x55), 400)]:
            n = count_colour(pixels, rgb)
            if n < least:
                fail(f"the screenshot has {n} pixels of the {name}, fewer than {least}")
        card(1).find_element(By.CSS_SELECTOR, "button.back").click()
        wait_until("both nodes again", lambda: card(2).is_displayed())
        driver.save_screenshot(os.path.join(shot_dir, "page.png"))

        # Keys from the page's keyboard reach node 2 as local keys: F1 from
        # the keyboard, E typed.
        card(2).find_element(By.CSS_SELECTOR, ".xterm").click()
        card(2).find_element(By.CSS_SELECTOR, "textarea").send_keys(Keys.F1)
        wait_until("F1 from the keyboard", lambda: "F1 Help \u25baF2 Chat" in rows(2)[24])
        card(2).find_element(By.CSS_SELECTOR, "textarea").send_keys("E")
        wait_until("E typed in node 2", lambda: shows(2, "You step inside the church"))
        wait_until("node 2 in the hall", lambda: "the hall" in card(2).find_element(
            By.CSS_SELECTOR, "h2").text)

        # A line for node 2's caller from the page: on row 24, the visit
        # going on.
        form = card(2).find_element(By.CSS_SELECTOR, "form.message")
        form.find_element(By.CSS_SELECTOR, "input").send_keys("The board closes at midnight")
        form.find_element(By.CSS_SELECTOR, "button").click()
        wait_until("the message on node 2's row 24",
                   lambda: "The board closes at midnight" in rows(2)[23])
        if not shows(2, "You step inside the church"):
            fail("the message took node 2's screen over")

        # F10 as a button ends node 1's visit, and node 1 leaves the page.
        card(1).find_element(By.CSS_SELECTOR, 'button[data-key="F10"]').click()
        wait_until("node 1 to leave the page", lambda: gone(1))
        if gone(2):
            fail("node 2 left the page with node 1")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
