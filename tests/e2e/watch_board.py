"""The web watch as a sysop of a board of many nodes sees it, in headless
Chromium at 1920x1080 driven over WebDriver:

    watch_board.py BUILD WATCH_DIR DEMO_DIRS... -- SHOT_DIR

Starts a headless local door in each demo directory (node 1, 2, ...) and
mchurch-watch --web; checks that the eight nodes' cards are all on the
screen at once, equal in size and each showing its node's screen; that a
click on a heading shows that node alone at full size and "All nodes" goes
back; that a node killed outright is shown as stopped, with its caller
and the hint to look at its node log; that a restart of the server with a
new token makes the open page say so (and not "No node is running."); and
that with a kept token (--token-file) the open page goes on by itself
after a restart. Prints a FAIL line per failed check; exits 1 when there
was one.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import browser
from selenium.webdriver.common.by import By

failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL: " + what, flush=True)


def wait_until(what, check, seconds=20):
    return browser.wait_until(what, check, seconds, fail)


def start_server(build, watch_dir, out, extra=(), port=0):
    log = open(out, "w")
    server = subprocess.Popen([os.path.join(build, "mchurch-watch"), "--web", "--port", str(port),
                               *extra, watch_dir], stdout=log, stderr=subprocess.STDOUT)
    url = None
    end = time.time() + 10
    while url is None and time.time() < end:
        with open(out) as f:
            m = re.search(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+", f.read())
        if m:
            url = m.group(0)
        else:
            time.sleep(0.05)
    if url is None:
        fail("the server printed no address")
    return server, url


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    server.wait(10)


def main():
    args = sys.argv[1:]
    split = args.index("--")
    build, watch_dir, demos = args[0], args[1], args[2:split]
    shot_dir = args[split + 1]
    env = dict(os.environ, MCHURCH_WATCH=watch_dir)
    doors = []
    for node, demo in enumerate(demos, start=1):
        doors.append(subprocess.Popen([os.path.join(build, "mchurch"), str(node), demo], cwd=demo,
                                      env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
    servers = []
    options, profile = browser.chromium_options("1920,1080", "--hide-scrollbars")
    driver = None
    try:
        server, url = start_server(build, watch_dir, os.path.join(shot_dir, "web1.out"))
        servers.append(server)
        driver = browser.start_chromium(options)
        # The page's own area is 1920x1080, as on a full-screen browser.
        inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        driver.set_window_size(1920 + 1920 - inner[0], 1080 + 1080 - inner[1])
        driver.get(url)

        def card(node):
            return driver.find_element(By.CSS_SELECTOR, f'section.node[data-node="{node}"]')

        def rows(node):
            return [r.text for r in card(node).find_elements(By.CSS_SELECTOR, ".xterm-rows > div")]

        def heading(node):
            return card(node).find_element(By.CSS_SELECTOR, "h2").text

        count = len(demos)
        for node in range(1, count + 1):
            wait_until(f"node {node} at the entrance",
                       lambda: any("What will it be Sir Galen ?" in r for r in rows(node)))
        time.sleep(0.5)
        size = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        if size != [1920, 1080]:
            fail(f"the page's area is {size}, not 1920x1080")
        boxes = [card(n).rect for n in range(1, count + 1)]
        for n, r in enumerate(boxes, start=1):
            if r["x"] < 0 or r["y"] < 0 or r["x"] + r["width"] > 1920 or \
                    r["y"] + r["height"] > 1080:
                fail(f"node {n}'s card is not on the 1920x1080 screen: {r}")
        widths = {round(r["width"]) for r in boxes}
        heights = {round(r["height"]) for r in boxes}
        if len(widths) != 1 or len(heights) != 1:
            fail(f"the cards differ in size: widths {widths}, heights {heights}")
        for n in range(1, count + 1):
            h = heading(n)
            if "Galen Ashford" not in h or "the entrance" not in h or "idle " not in h:
                fail(f"node {n}'s heading reads {h!r}")
        driver.save_screenshot(os.path.join(shot_dir, "board.png"))
        print(f"{count} cards of {widths} x {heights} px", flush=True)

        # One node alone at full size, and back to the board.
        small = card(3).find_element(By.CSS_SELECTOR, ".screen").rect
        card(3).find_element(By.CSS_SELECTOR, "h2").click()
        wait_until("node 3 alone", lambda: not card(1).is_displayed())
        big = card(3).find_element(By.CSS_SELECTOR, ".screen").rect
        if big["width"] < 1.5 * small["width"]:
            fail(f"node 3 alone is {big['width']} px wide, on the board {small['width']}")
        driver.save_screenshot(os.path.join(shot_dir, "alone.png"))
        card(3).find_element(By.CSS_SELECTOR, "button.back").click()
        wait_until("the board again", lambda: card(1).is_displayed() and card(8).is_displayed())

        # A node killed outright: shown as stopped, with its caller and the
        # node log to look at.
        doors[1].kill()
        doors[1].wait()
        wait_until("node 2 shown as stopped",
                   lambda: "stopped" in card(2).get_attribute("class") and
                   "stopped (last seen" in heading(2))
        note = card(2).text
        if "Galen Ashford" not in note or "see its node log" not in note:
            fail(f"node 2's stopped card reads {note!r}")
        driver.save_screenshot(os.path.join(shot_dir, "stopped.png"))

        # The server restarted under the open page, with a new token.
        port = int(re.search(r":(\d+)/", url).group(1))
        stop_server(servers.pop())
        server, url2 = start_server(build, watch_dir, os.path.join(shot_dir, "web2.out"),
                                    port=port)
        servers.append(server)
        if url2 == url:
            fail("the restarted server kept its token without being asked to")
        notice = driver.find_element(By.ID, "notice")
        wait_until("the page to say the watch was restarted", lambda: notice.is_displayed())
        if "restarted" not in notice.text or "new token" not in notice.text:
            fail(f"the notice reads {notice.text!r}")
        if driver.find_element(By.ID, "empty").is_displayed():
            fail("the page says no node is running after the restart")

        # With a kept token the open page goes on after a restart.
        token_file = os.path.join(shot_dir, "token-dir", "web-token")
        stop_server(servers.pop())
        server, url3 = start_server(build, watch_dir, os.path.join(shot_dir, "web3.out"),
                                    ["--token-file", token_file], port=port)
        servers.append(server)
        mode = os.stat(token_file).st_mode & 0o777
        if mode != 0o600:
            fail(f"the token file's mode is {mode:o}")
        driver.get(url3)
        wait_until("node 1 with the kept token",
                   lambda: any("What will it be" in r for r in rows(1)))
        stop_server(servers.pop())
        server, url4 = start_server(build, watch_dir, os.path.join(shot_dir, "web4.out"),
                                    ["--token-file", token_file], port=port)
        servers.append(server)
        if url4 != url3:
            fail(f"the kept token changed: {url3} then {url4}")
        wait_until("the page live again by itself",
                   lambda: driver.find_element(By.ID, "status").text == "live" and
                   any("What will it be" in r for r in rows(1)))
        if driver.find_element(By.ID, "notice").is_displayed():
            fail("the page says the watch was restarted though its token is kept")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        for s in servers:
            stop_server(s)
        for d in doors:
            if d.poll() is None:
                d.send_signal(signal.SIGTERM)
                d.wait(10)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
