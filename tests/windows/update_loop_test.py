#!/usr/bin/env python3
"""update_loop_test.py <wine-run> <prefix> <Setup> <version> <next Setup> <next version>
<exe> <next exe> <devservice> <ca.pem> <work dir> <broken next Setup> <hung next Setup>
<hung exe> <hold_files exe>

The installer and the self-update from one version to the next, whole, under Wine: the test build
of the client (a BCrypt software key kept in the user's app data, as CNG's is; the stand-in engine
as its WebView2Loader.dll) packed as Setups of two versions, the local service offering the next
one with the real next Setup as its installer.

- loop: Setup /S installs the version; the installed client gets access and the app page; the
  feed offers the next version; the page accepts; the client downloads, verifies, starts the Setup
  with /S /R and ends with status 0; the Setup waits for it, replaces it and starts the next
  version, which proves the same key with its own user agent and is offered nothing newer. One
  uninstall entry, at the next version, its size that of the three installed files; the installed
  files are the next version's. Someone else's "corvantis.exe.old" in the folder is still there,
  unchanged.
- revert: the same update to a next version that ends at once (a build that cannot start): the
  Setup puts the previous version back whole (files, uninstall entry) and starts it, which is
  verified by the service again, tells the page once that the update could not start, and is not
  offered that version again, neither then nor at its next start. hung: a next version that
  never gets anywhere is ended once the Setup's wait (5 s in this test Setup) is over, and the
  previous version comes back the same way. Someone else's "corvantis.exe.old" stays through both.
- forged: the next version's Setup replaced and its digest with it, its signature missing or made
  by a key the client does not carry: the installed client gets its app page, reads the feed,
  offers nothing and downloads nothing.
- locked: a client that keeps running past the Setup's wait: the Setup gives up with exit code 3,
  the previous version stays whole, and /R starts it, which (one client per session) brings the
  running client forward and ends.
- killed: Setups killed part-way (waiting on a running client, and at moments of a free run): the
  installed exe is always one whole version, and it starts.
- elsewhere: a copy installed with /D= into another folder is the one the next Setup updates (not
  a second copy in the usual folder), its entry still pointing there. That folder already held
  much else (a 300 MB file, a folder of small files, someone else's "corvantis.exe.old"): the
  entry's size is that of the three installed files, and nothing else is touched, by the install,
  the update or the uninstaller.
- putback: the previous exe cannot be moved back because something holds its copy open, as a
  scanner may: after a loader that refused its place, the Setup ends with 6, not 4 (which says
  the previous version is unchanged), the new exe in place and the previous one's copy kept; with
  the copy free, the same failure puts the exe back and ends with 4. A silent update that did not
  start and whose exe cannot be put back ends with 6, not 5: the version that did not start stays
  with its entry, the refusal is recorded but no way back is claimed, nothing is started. A later
  Setup installs a whole version and removes what was kept.
- texts: no text of the Setup or of its uninstaller tells the user to click a button that Windows
  labels (in its own language, which may not be French), and both hold their two texts for an exe
  that cannot be replaced (the client open, another program).
- uninstall: the silent uninstaller removes the program, its shortcut and its uninstall entry, and
  keeps the user's data (the engine profile, the update record); with /REMOVEDATA it removes them
  too, and nothing else beside them. (The key itself is CNG's, which Wine does not keep.)
"""
import contextlib
import lzma
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

from wine_support import Engine, Service, check, end_wine_after_kill, failures, user_folder, \
    wait_for_wineserver, wait_or_kill, wait_until, windows_path

(WINE_RUN, PREFIX, SETUP, VERSION, NEXT_SETUP, NEXT_VERSION, EXE, NEXT_EXE, SERVICE, CA,
 WORK, BROKEN_SETUP, HUNG_SETUP, HUNG_EXE, HOLD_FILES) = sys.argv[1:16]
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvantis"
UPDATE_KEY = r"HKCU\Software\Corvantis\Update"
EXCHANGE = r"^loaded \d+ (https://127\.0\.0\.1:\d+/\S+)$"
INSTALLED_NAMES = ["corvantis.exe", "WebView2Loader.dll", "uninstall.exe"]
EXE_STAGED = "corvantis.exe.corvantis-setup-new"
EXE_BACKUP = "corvantis.exe.corvantis-setup-old"
TEMP_NAMES = [name + suffix for suffix in [".corvantis-setup-new", ".corvantis-setup-old"]
              for name in INSTALLED_NAMES]
# What a user may keep beside the installed exe; only the Setup's own names are its to remove.
FOREIGN_NAME = "corvantis.exe.old"
FOREIGN = b"A copy someone kept by hand; not the Setup's.\r\n"
REVERT_TEXT = (f"La mise à jour {{version}} n’a pas pu démarrer : la version précédente a été "
               f"rétablie")


def wine(*args, timeout=120, env=None):
    """Runs a Windows program to its end; its exit status."""
    return subprocess.run([WINE_RUN, PREFIX, *args], env=env or dict(os.environ, WINEDEBUG="-all"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def read_bytes(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def write_bytes(path, data):
    with open(path, "wb") as file:
        file.write(data)


def installed_size(folder):
    """The uninstall entry's size of what the Setup installed in `folder`: its three files, in
    KiB rounded up."""
    total = sum(os.path.getsize(os.path.join(folder, name)) for name in INSTALLED_NAMES)
    return (total + 1023) // 1024


def entry_size(entry):
    return int(entry.get("EstimatedSize", "-1"), 0)


class Installation:
    """Where the Setup puts things in the prefix, seen from Linux."""

    def __init__(self):
        wine("cmd", "/c", "exit")  # makes the prefix and its user profile on first use
        self.user = user_folder(PREFIX)
        self.local = os.path.join(self.user, "AppData", "Local")
        self.folder = os.path.join(self.local, "Programs", "Corvantis")
        self.exe = os.path.join(self.folder, "corvantis.exe")
        self.folder_windows = "C:\\users\\" + os.path.basename(self.user) + \
            "\\AppData\\Local\\Programs\\Corvantis"
        self.exe_windows = self.folder_windows + "\\corvantis.exe"
        self.shortcut = os.path.join(self.user, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Corvantis.lnk")
        self.key = os.path.join(self.local, "CorvantisTestKeys", "Corvantis.Client.Installation.v1")
        self.profile = os.path.join(self.local, "Corvantis", "WebView2")

    def clear(self):
        """No installation, no key, no profile: a user who never had the client."""
        wine("reg", "delete", UNINSTALL_KEY, "/f")
        wine("reg", "delete", UPDATE_KEY, "/f")  # a refused update recorded by an earlier case
        for path in [self.folder, os.path.dirname(self.key), os.path.dirname(self.profile)]:
            shutil.rmtree(path, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.shortcut)

    def entry(self):
        """The uninstall entry's values, or {} when there is none."""
        return self.values(UNINSTALL_KEY)

    def values(self, key):
        """A registry key's values, or {} when there is none."""
        out = subprocess.run([WINE_RUN, PREFIX, "reg", "query", key],
                             env=dict(os.environ, WINEDEBUG="-all"), capture_output=True,
                             timeout=60).stdout.decode("utf-8", "replace")
        values = {}
        for line in out.splitlines():
            found = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if found:
                values[found.group(1)] = found.group(3)
        return values

    def entries_named_corvantis(self):
        out = subprocess.run([WINE_RUN, PREFIX, "reg", "query", UNINSTALL_KEY.rsplit("\\", 1)[0],
                              "/s"], env=dict(os.environ, WINEDEBUG="-all"), capture_output=True,
                             timeout=60).stdout.decode("utf-8", "replace")
        return len(re.findall(r"DisplayName\s+REG_SZ\s+Corvantis\s*$", out, re.M))

    def leftovers(self):
        return [name for name in TEMP_NAMES if os.path.exists(os.path.join(self.folder, name))]

    def keep_foreign_file(self):
        """Someone else's file under the name a Setup once used for its own copy."""
        write_bytes(os.path.join(self.folder, FOREIGN_NAME), FOREIGN)

    def foreign_file_kept(self):
        return read_bytes(os.path.join(self.folder, FOREIGN_NAME)) == FOREIGN

    def which_version(self):
        """The installed exe's version if it is one whole build of ours, else None."""
        installed = read_bytes(self.exe)
        for version, exe in [(VERSION, EXE), (NEXT_VERSION, NEXT_EXE)]:
            if installed is not None and installed == read_bytes(exe):
                return version
        return None


class Client:
    """A client started as a user would, from its installed path, against the service."""

    def __init__(self, installation, service, engine, exe=None):
        self.process = subprocess.Popen([WINE_RUN, PREFIX, exe or installation.exe_windows],
                                        env=service_env(service, engine),
                                        stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=60):
        return wait_or_kill(self.process, timeout)


def service_env(service, engine):
    return dict(os.environ, CORVANTIS_BASE=service.base, WINEDEBUG="-all",
                CORVANTIS_FAKE_ENGINE_DIR=windows_path(engine.folder))


def proofs_with(service, user_agent, count):
    """Whether the service has verified `count` proofs, the last from `user_agent`."""
    record = service.record()
    return record["verifiedProofs"] >= count and record["lastUserAgent"] == user_agent


OVERLAY_OPEN = r'^window "Corvantis Overlay" '


def after_the_release_check(engine, service):
    """The later signal a check that nothing was offered waits for: the overlay that the app page
    asks for now. The command reaches the client's UI thread through the same queue as the release
    check's offer, which the check posts as soon as it has read the service's last answer; so once
    the overlay is open, an offer would have been pushed to the page before it."""
    opened = len([line for line in engine.log() if re.search(OVERLAY_OPEN, line)])
    engine.command(f"message 1 {service.base}/app corvantis:open-overlay")
    return engine.wait_for(OVERLAY_OPEN, count=opened + 1) is not None


def close_all(engine):
    """Closes every client of the engine folder and waits until no Windows program runs."""
    engine.command("close 1")
    wait_for_wineserver(PREFIX, timeout=90)


def install(case, installation, setup, version):
    status = wine(setup, "/S")
    check(case, status == 0, f"Setup {version} /S ends with status 0 ({status})")
    check(case, installation.which_version() == version and installation.leftovers() == [],
          f"{version} is installed whole ({installation.which_version()}, leftovers "
          f"{installation.leftovers()})")


def loop_case(installation):
    case = "loop"
    installation.clear()
    install(case, installation, SETUP, VERSION)
    entry = installation.entry()
    size = installed_size(installation.folder)
    check(case, entry.get("DisplayVersion") == VERSION and entry.get("DisplayName") == "Corvantis"
          and entry.get("QuietUninstallString", "").endswith('uninstall.exe" /S')
          and entry_size(entry) == size,
          f"its uninstall entry names it, its version, its quiet uninstall and its size, "
          f"{size} KiB ({entry})")
    check(case, os.path.exists(installation.shortcut), "a Start menu shortcut")
    installation.keep_foreign_file()

    work = os.path.join(WORK, case)
    shutil.rmtree(work, ignore_errors=True)
    engine = Engine(os.path.join(work, "engine"))
    service = Service(work, SERVICE, CA, "--installer-file", NEXT_SETUP,
                      "--release-tag", "v" + NEXT_VERSION)
    try:
        old = Client(installation, service, engine)
        exchange = engine.wait_for(EXCHANGE, alive=old.alive)
        if not check(case, exchange is not None, "the installed client gets access and its app "
                     "page", engine):
            return
        first = service.record()
        check(case, first["lastUserAgent"] == f"Corvantis/{VERSION}" and
              first["verifiedProofs"] == 1,
              f"the service verified its proof, from Corvantis/{VERSION} ({first['lastUserAgent']})")
        offer = engine.wait_for(rf'^execute .*version: "{re.escape(NEXT_VERSION)}", '
                                r'status: "available"', alive=old.alive)
        check(case, offer is not None, f"the page is offered {NEXT_VERSION}", engine)
        started = time.monotonic()
        engine.command(f"message 1 {exchange.group(1)} corvantis:install-update")
        size = os.path.getsize(NEXT_SETUP)
        check(case, engine.wait_for(rf'^execute .*status: "downloading", downloaded: {size}, '
                                    rf'total: {size},', alive=old.alive) is not None,
              f"the page follows the download up to the Setup's {size} bytes", engine)
        status = old.wait_exit()
        check(case, status == 0, f"{VERSION} ends with status 0 once the Setup runs ({status})")
        # The Setup replaces the exe once the old client has let go of it, then starts the new one.
        relaunched = wait_until(lambda: proofs_with(service, f"Corvantis/{NEXT_VERSION}", 2), 120,
                                step=0.5)
        elapsed = time.monotonic() - started
        record = service.record()
        check(case, relaunched, f"/R started {NEXT_VERSION}: the service verified its proof from "
              f"Corvantis/{NEXT_VERSION} ({record['lastUserAgent']}, "
              f"{record['verifiedProofs']} proofs), {elapsed:.1f} s after the page accepted")
        check(case, record["lastPublicKeyX"] == first["lastPublicKeyX"],
              "with the same installation key")
        check(case, engine.wait_for(EXCHANGE, count=2) is not None,
              f"{NEXT_VERSION} shows the app page", engine)
        check(case, wait_until(lambda: service.record("/__release-record")["feedRequests"] >= 2,
                               30), f"{NEXT_VERSION} asked the feed")
        check(case, after_the_release_check(engine, service),
              f"{NEXT_VERSION}'s page then opens the overlay", engine)
        offers = [line for line in engine.log() if re.search(r'status: "available"', line)]
        check(case, len(offers) == 1, f"and was offered nothing newer ({len(offers)} offers in all)")
        close_all(engine)
    finally:
        service.stop()

    entry = installation.entry()
    check(case, entry.get("DisplayVersion") == NEXT_VERSION and
          installation.entries_named_corvantis() == 1,
          f"one uninstall entry, at {NEXT_VERSION} ({entry.get('DisplayVersion')})")
    check(case, installation.which_version() == NEXT_VERSION and installation.leftovers() == [],
          f"the installed files are {NEXT_VERSION}'s, nothing else left "
          f"({installation.which_version()}, {installation.leftovers()})")
    size = installed_size(installation.folder)
    check(case, entry_size(entry) == size,
          f"the entry's size is theirs, {size} KiB ({entry.get('EstimatedSize')})")
    check(case, installation.foreign_file_kept(), f"someone else's {FOREIGN_NAME} is still there")


def offers(engine, version):
    return [line for line in engine.log()
            if re.search(rf'version: "{re.escape(version)}", status: "available"', line)]


def revert_case(installation, case, broken_setup):
    installation.clear()
    install(case, installation, SETUP, VERSION)
    installation.keep_foreign_file()
    work = os.path.join(WORK, case)
    shutil.rmtree(work, ignore_errors=True)
    engine = Engine(os.path.join(work, "engine"))
    service = Service(work, SERVICE, CA, "--installer-file", broken_setup,
                      "--release-tag", "v" + NEXT_VERSION)
    elapsed = float("nan")
    notice = REVERT_TEXT.format(version=NEXT_VERSION)
    try:
        old = Client(installation, service, engine)
        exchange = engine.wait_for(EXCHANGE, alive=old.alive)
        if not check(case, exchange is not None, f"{VERSION} gets access and its app page",
                     engine):
            return
        if not check(case, engine.wait_for(rf'^execute .*version: "{re.escape(NEXT_VERSION)}", '
                                           r'status: "available"', alive=old.alive) is not None,
                     f"the page is offered {NEXT_VERSION}", engine):
            return
        started = time.monotonic()
        engine.command(f"message 1 {exchange.group(1)} corvantis:install-update")
        status = old.wait_exit()
        check(case, status == 0, f"{VERSION} ends with status 0 once the Setup runs ({status})")
        back = wait_until(lambda: proofs_with(service, f"Corvantis/{VERSION}", 2), 180, step=0.5)
        elapsed = time.monotonic() - started
        check(case, back, f"the Setup put {VERSION} back and started it: the service verified its "
              f"proof again, {elapsed:.1f} s after the page accepted")
        check(case, installation.which_version() == VERSION and installation.leftovers() == [],
              f"{VERSION}'s files are back whole, nothing else left "
              f"({installation.which_version()}, {installation.leftovers()})")
        entry = installation.entry()
        check(case, entry.get("DisplayVersion") == VERSION and
              installation.entries_named_corvantis() == 1,
              f"one uninstall entry, at {VERSION} ({entry.get('DisplayVersion')})")
        check(case, installation.foreign_file_kept(),
              f"someone else's {FOREIGN_NAME} is still there")
        told = engine.wait_for(rf'^execute .*status: "error", message: "{re.escape(notice)}"',
                               timeout=60)
        check(case, told is not None, f"the page is told \"{notice}\"", engine)
        check(case, wait_until(lambda: service.record("/__release-record")["feedRequests"] >= 2,
                               30), f"the restored {VERSION} asked the feed")
        check(case, after_the_release_check(engine, service),
              "its page then opens the overlay", engine)
        check(case, len(offers(engine, NEXT_VERSION)) == 1,
              f"and was not offered {NEXT_VERSION} again ({len(offers(engine, NEXT_VERSION))} "
              f"offers in all)")
        close_all(engine)

        # Its next start: still not offered, and not told again.
        again = Client(installation, service, engine)
        check(case, wait_until(lambda: proofs_with(service, f"Corvantis/{VERSION}", 3), 60) and
              wait_until(lambda: service.record("/__release-record")["feedRequests"] >= 3, 30),
              f"the next start of {VERSION} gets access and asks the feed")
        check(case, after_the_release_check(engine, service),
              "its page then opens the overlay", engine)
        notices = [line for line in engine.log() if notice in line]
        check(case, len(offers(engine, NEXT_VERSION)) == 1 and len(notices) == 1,
              f"{NEXT_VERSION} is not offered again and the page is not told again "
              f"({len(offers(engine, NEXT_VERSION))} offers, {len(notices)} notices)")
        check(case, again.alive(), "the client runs on")
        close_all(engine)
    finally:
        service.stop()
    print(f"     {case}: accepted -> {VERSION} back and verified in {elapsed:.1f} s")


def forged_case(installation):
    case = "forged"
    installation.clear()
    install(case, installation, SETUP, VERSION)
    for mode in ["other-digest", "missing", "unknown-key"]:
        work = os.path.join(WORK, case, mode)
        shutil.rmtree(work, ignore_errors=True)
        engine = Engine(os.path.join(work, "engine"))
        service = Service(work, SERVICE, CA, "--installer-file", NEXT_SETUP,
                          "--release-tag", "v" + NEXT_VERSION, "--release-signature", mode)
        try:
            client = Client(installation, service, engine)
            check(case, engine.wait_for(EXCHANGE, alive=client.alive) is not None,
                  f"{mode}: {VERSION} gets its app page", engine)
            # Newer and not refused here: the signature decides (fetched unless there is none),
            # once for the feed's copy, which is passed over, and once for the API's answer.
            fetched = 0 if mode == "missing" else 2
            check(case, wait_until(lambda: service.record("/__release-record")["feedRequests"] >= 1
                                   and service.record("/__release-record")["signatureRequests"]
                                   >= fetched, 30),
                  f"{mode}: it reads the feed and checks the signature")
            check(case, after_the_release_check(engine, service),
                  f"{mode}: its page then opens the overlay", engine)
            record = service.record("/__release-record")
            check(case, record["signatureRequests"] == fetched,
                  f"{mode}: the signature was fetched {fetched} time(s) "
                  f"({record['signatureRequests']})")
            check(case, offers(engine, NEXT_VERSION) == [] and record["downloadRequests"] == 0,
                  f"{mode}: nothing is offered and nothing downloaded "
                  f"({len(offers(engine, NEXT_VERSION))} offers, "
                  f"{record['downloadRequests']} downloads)")
            close_all(engine)
        finally:
            service.stop()


def installed_and_served(case, installation):
    """The version installed afresh, and a service of the case's own that offers nothing newer."""
    install(case, installation, SETUP, VERSION)
    work = os.path.join(WORK, case)
    shutil.rmtree(work, ignore_errors=True)
    engine = Engine(os.path.join(work, "engine"))
    return engine, Service(work, SERVICE, CA, "--release-tag", "v" + VERSION)


def locked_case(installation):
    case = "locked"
    engine, service = installed_and_served(case, installation)
    try:
        client = Client(installation, service, engine)
        if not check(case, engine.wait_for(EXCHANGE, alive=client.alive) is not None,
                     f"{VERSION} runs from its installed folder", engine):
            return
        # Minimised, so that being brought forward shows: it gets the keyboard focus again.
        engine.command("minimize_main 0")
        engine.command("main_state 0")
        check(case, engine.wait_for(r"^main minimized ", alive=client.alive) is not None,
              "the running client is minimised", engine)
        focused = len([line for line in engine.log() if line == "focus"])
        started = time.monotonic()
        status = wine(NEXT_SETUP, "/S", "/R", timeout=180, env=service_env(service, engine))
        waited = time.monotonic() - started
        check(case, status == 3, f"the Setup gives up with status 3 after {waited:.0f} s "
              f"({status})")
        check(case, installation.which_version() == VERSION and installation.leftovers() == [] and
              installation.entry().get("DisplayVersion") == VERSION,
              f"{VERSION} stays installed whole, its entry unchanged "
              f"({installation.which_version()}, {installation.leftovers()})")
        check(case, engine.wait_for(r"^focus$", count=focused + 1, timeout=60) is not None,
              f"/R started the installed {VERSION} all the same, which brought the running "
              f"client forward", engine)
        engine.command("main_state 0")
        check(case, engine.wait_for(r"^main restored visible foreground$") is not None,
              "restored and in front", engine)
        check(case, client.alive(), "the running client was left alone")
        engine.command("close 1")
        check(case, client.wait_exit() == 0, "and closes with status 0")
        wait_for_wineserver(PREFIX, timeout=90)
        check(case, service.record()["verifiedProofs"] == 1,
              "the client /R started proved nothing: it ended, leaving the running one")
    finally:
        service.stop()


def killed_case(installation):
    case = "killed"
    engine, service = installed_and_served(case, installation)
    try:
        # Killed while it waits on a running client, its new files already staged.
        client = Client(installation, service, engine)
        check(case, engine.wait_for(EXCHANGE, alive=client.alive) is not None,
              f"{VERSION} runs", engine)
        setup = subprocess.Popen([WINE_RUN, PREFIX, NEXT_SETUP, "/S"],
                                 env=dict(os.environ, WINEDEBUG="-all"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        staged = wait_until(lambda: EXE_STAGED in installation.leftovers(), 30)
        time.sleep(0.5)
        setup.send_signal(signal.SIGKILL)
        setup.wait()
        check(case, staged, "the Setup staged its files and waits on the running client")
        engine.command("close 1")
        check(case, client.wait_exit() == 0, "the client closes with status 0")
        wait_for_wineserver(PREFIX, timeout=90)
        check(case, installation.which_version() == VERSION,
              f"killed then: {VERSION} is still installed whole ({installation.which_version()})")
        # Killed at moments of a run that waits on nothing: whatever the moment, one whole
        # version is in place.
        seen = set()
        for delay in [0.3, 0.8, 1.5, 2.5]:
            setup = subprocess.Popen([WINE_RUN, PREFIX, NEXT_SETUP, "/S"],
                                     env=dict(os.environ, WINEDEBUG="-all"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            setup.send_signal(signal.SIGKILL)
            setup.wait()
            end_wine_after_kill(PREFIX)
            version = installation.which_version()
            seen.add(version)
            check(case, version in (VERSION, NEXT_VERSION) and
                  os.path.exists(os.path.join(installation.folder, "WebView2Loader.dll")),
                  f"killed {delay} s in: a whole version installed ({version}, leftovers "
                  f"{installation.leftovers()})")
        print(f"     versions found after the kills: {sorted(v or 'none' for v in seen)}")
        proofs = service.record()["verifiedProofs"]
        version = installation.which_version()
        client = Client(installation, service, engine)
        check(case, wait_until(lambda: proofs_with(service, f"Corvantis/{version}", proofs + 1),
                               60), f"and it starts: the service verified Corvantis/{version}")
        close_all(engine)
    finally:
        service.stop()
    install(case, installation, NEXT_SETUP, NEXT_VERSION)
    check(case, installation.leftovers() == [], "a later install removes what a killed one left")


def nsis_texts(path):
    """The texts an NSIS Setup or uninstaller holds in its header (its message boxes', its pages',
    its language table's): each run of text between NSIS's codes for variables and strings."""
    data = read_bytes(path)
    offset = next((at for at in range(0, len(data) - 28, 512)
                   if data[at + 4:at + 20] == b"\xef\xbe\xad\xdeNullsoftInst"), None)
    if offset is None:
        return []
    header_size = struct.unpack_from("<I", data, offset + 20)[0]
    body = data[offset + 28:]
    # One LZMA stream for everything (solid), or the header's own block with its length first.
    for block, skip in [(body, 4), (body[4:], 0)]:
        if block[:1] != b"\x5d":
            continue
        decompressor = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "dict_size": struct.unpack_from("<I", block, 1)[0],
            "lc": 3, "lp": 0, "pb": 2}])
        try:
            header = decompressor.decompress(block[5:], max_length=header_size + skip)[skip:]
        except lzma.LZMAError:
            continue
        text = header.decode("utf-16-le", "replace")
        return [part for part in re.split(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ue000-\uf8ff\ufffd]+",
                                          text) if len(part) >= 3]
    return []


# Labels Windows gives message box buttons, in French and in English: the Setup's own buttons
# (Installer, Suivant, Annuler, Fermer…) are its own and French, these are not.
SYSTEM_LABELS = r"(ok|oui|non|réessayer|recommencer|abandonner|ignorer|yes|no|retry|abort|ignore)"
NAMES_A_BUTTON = re.compile(rf"\b(cliquez|appuyez|choisissez)\s+(sur\s+)?(le\s+bouton\s+)?[«\"]?"
                            rf"\s*{SYSTEM_LABELS}\b", re.I)


def texts_case(installation):
    case = "texts"
    for name, path in [("the Setup", SETUP),
                       ("the uninstaller", os.path.join(installation.folder, "uninstall.exe"))]:
        texts = nsis_texts(path)
        holds = [text for text in texts
                 if "encore ouvert" in text or "Un programme utilise" in text]
        check(case, len(holds) >= 2, f"{name}'s texts are read ({len(texts)}), both of its texts "
              f"for a held exe among them ({len(holds)})")
        named = [text for text in texts if NAMES_A_BUTTON.search(text)]
        check(case, named == [], f"none of {name}'s texts names a button Windows labels ({named})")


def uninstall_case(installation):
    case = "uninstall"
    # The user's data, as the installed client left it, and what else is beside it.
    check(case, os.path.exists(installation.key) and os.path.isdir(installation.profile),
          "the client left its key and its engine profile")
    beside = os.path.join(os.path.dirname(installation.profile), "notes.txt")
    write_bytes(beside, FOREIGN)
    wine("reg", "add", UPDATE_KEY, "/v", "RefusedVersion", "/d", "9.9.9", "/f")
    # Something of the user's that a link inside the profile leads to: not the profile's.
    linked = os.path.join(WORK, case, "linked")
    shutil.rmtree(os.path.dirname(linked), ignore_errors=True)
    os.makedirs(linked)
    write_bytes(os.path.join(linked, "precious.txt"), FOREIGN)
    link = os.path.join(installation.profile, "linked")
    os.symlink(linked, link)
    for row, options, removes in [("kept", ["/S"], False),
                                  ("removed", ["/S", "/REMOVEDATA"], True)]:
        if row != "kept":
            install(case, installation, SETUP, VERSION)
        status = wine(os.path.join(installation.folder, "uninstall.exe"), *options)
        # The uninstaller goes on from a copy of itself, so that it can remove its own file.
        wait_for_wineserver(PREFIX, timeout=90)
        check(case, status == 0, f"{row}: {' '.join(options)} ends with status 0 ({status})")
        check(case, not os.path.exists(installation.folder) and
              not os.path.exists(installation.shortcut) and installation.entry() == {},
              f"{row}: the program's folder, its shortcut and its uninstall entry are gone")
        profile = os.path.isdir(installation.profile)
        record = installation.values(UPDATE_KEY)
        if removes:
            # Wine cannot remove a link to a folder (Windows removes the link itself).
            left = [os.path.join(root, name) for root, folders, files in
                    os.walk(installation.profile) for name in folders + files]
            check(case, left in ([], [link]) and record == {},
                  f"{row}: the engine profile and the update record are gone ({left}, {record})")
            check(case, read_bytes(os.path.join(linked, "precious.txt")) == FOREIGN,
                  f"{row}: what a link in the profile leads to is kept")
        else:
            check(case, profile and record.get("RefusedVersion") == "9.9.9",
                  f"{row}: the engine profile and the update record are kept ({profile}, {record})")
        check(case, read_bytes(beside) == FOREIGN,
              f"{row}: another file beside the profile is kept")
    os.remove(beside)
    shutil.rmtree(os.path.dirname(installation.profile), ignore_errors=True)


def others_in(folder):
    """What a folder holds besides the Setup's own files: each path with its size and time."""
    ours = set(INSTALLED_NAMES + TEMP_NAMES)
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if root == folder and name in ours:
                continue
            info = os.stat(path)
            found[os.path.relpath(path, folder)] = (info.st_size, info.st_mtime_ns)
    return found


def elsewhere_case(installation):
    case = "elsewhere"
    installation.clear()
    # No space in it: /D= takes the rest of the command line, and Wine quotes an argument with one.
    folder_windows = "C:\\CorvantisElsewhere"
    folder = os.path.join(PREFIX, "drive_c", "CorvantisElsewhere")
    shutil.rmtree(folder, ignore_errors=True)
    # A folder that already holds much else: a large file (sparse, so it costs no disk), a folder
    # of small files, and a copy of an exe someone kept there under the name a Setup once used.
    os.makedirs(os.path.join(folder, "data"))
    with open(os.path.join(folder, "archive.bin"), "wb") as large:
        large.truncate(300 * 1024 * 1024)
    for number in range(2000):
        write_bytes(os.path.join(folder, "data", f"{number}.txt"), b"x" * 4096)
    write_bytes(os.path.join(folder, FOREIGN_NAME), FOREIGN)
    before = others_in(folder)
    exe = os.path.join(folder, "corvantis.exe")
    started = time.monotonic()
    status = wine(SETUP, "/S", "/D=" + folder_windows)
    took = time.monotonic() - started
    check(case, status == 0 and read_bytes(exe) == read_bytes(EXE),
          f"Setup {VERSION} /S /D= installs into {folder_windows}, which holds 308 MiB in 2,002 "
          f"other files, in {took:.1f} s ({status})")
    entry = installation.entry()
    size = installed_size(folder)
    check(case, entry_size(entry) == size,
          f"the entry's size is that of the three installed files, {size} KiB "
          f"({entry.get('EstimatedSize')})")
    check(case, others_in(folder) == before and read_bytes(os.path.join(folder, FOREIGN_NAME)) ==
          FOREIGN, f"the folder's other files are untouched, someone else's {FOREIGN_NAME} too")
    status = wine(NEXT_SETUP, "/S")
    entry = installation.entry()
    check(case, status == 0 and read_bytes(exe) == read_bytes(NEXT_EXE),
          f"Setup {NEXT_VERSION} /S, given no folder, updates that copy ({status})")
    check(case, not os.path.exists(installation.folder),
          f"and makes no second copy in the usual folder")
    check(case, entry.get("InstallLocation") == folder_windows and
          entry.get("DisplayVersion") == NEXT_VERSION and
          installation.entries_named_corvantis() == 1,
          f"one entry, at {NEXT_VERSION}, pointing there ({entry.get('InstallLocation')})")
    size = installed_size(folder)
    check(case, entry_size(entry) == size and others_in(folder) == before and
          read_bytes(os.path.join(folder, FOREIGN_NAME)) == FOREIGN,
          f"its size is the update's files', {size} KiB ({entry.get('EstimatedSize')}), and the "
          f"other files are untouched")
    wine(os.path.join(folder, "uninstall.exe"), "/S")
    wait_for_wineserver(PREFIX, timeout=90)
    check(case, not os.path.exists(exe) and installation.entry() == {},
          "its uninstaller removes it")
    left = [name for name in INSTALLED_NAMES + TEMP_NAMES
            if os.path.exists(os.path.join(folder, name))]
    check(case, left == [] and others_in(folder) == before,
          f"all of its files, and none of the others ({left})")
    shutil.rmtree(folder, ignore_errors=True)


class Holder:
    """hold_files.exe holding files of the install folder open, as a scanner may, until stopped.
    Its steps are (verb, file of the install folder), or ("note", name): a signal it gives."""

    def __init__(self, installation, *steps):
        self.work = os.path.join(WORK, "putback")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.stop_file = os.path.join(self.work, "stop")
        actions = [f"{verb}:{windows_path(os.path.join(self.work, target))}" if verb == "note"
                   else f"{verb}:{installation.folder_windows}\\{target}"
                   for verb, target in steps]
        self.process = subprocess.Popen(
            [WINE_RUN, PREFIX, HOLD_FILES, windows_path(self.stop_file), *actions],
            env=dict(os.environ, WINEDEBUG="-all"), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def noted(self, name, timeout=30):
        """Whether the holder gave the signal `name` within the timeout (it ends on a failure)."""
        path = os.path.join(self.work, name)
        wait_until(lambda: os.path.exists(path) or self.process.poll() is not None, timeout)
        return os.path.exists(path)

    def stop(self):
        """The holder's exit status once it let go of everything (0: each step was done)."""
        write_bytes(self.stop_file, b"")
        return wait_or_kill(self.process, 60)


def nothing_left_running():
    """Whether the prefix's programs all end (none was started and left running)."""
    try:
        wait_for_wineserver(PREFIX, timeout=30)
        return True
    except subprocess.TimeoutExpired:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=PREFIX),
                       timeout=60, check=False)
        wait_for_wineserver(PREFIX)
        return False


def putback_case(installation):
    case = "putback"
    installation.clear()
    backup = os.path.join(installation.folder, EXE_BACKUP)

    # The loader refuses its place (held), and so does the previous exe's copy: not unchanged.
    # The exe is held until the Setup has made its copy, so that the copy is held before the
    # Setup needs it.
    install(case, installation, SETUP, VERSION)
    holder = Holder(installation, ("hold", "corvantis.exe"), ("hold", "WebView2Loader.dll"),
                    ("note", "held"), ("await", EXE_BACKUP), ("release", "corvantis.exe"),
                    ("note", "done"))
    if not check(case, holder.noted("held"), "the exe and the loader are held"):
        holder.stop()
        return
    status = wine(NEXT_SETUP, "/S")
    check(case, holder.noted("done", timeout=1) and status == 6,
          f"the loader held, and the exe's copy once made: the Setup ends with 6, not 4 "
          f"({status})")
    check(case, installation.which_version() == NEXT_VERSION and
          read_bytes(backup) == read_bytes(EXE) and installation.leftovers() == [EXE_BACKUP],
          f"{NEXT_VERSION}'s exe is in place, {VERSION}'s copy is kept, nothing else is left "
          f"({installation.which_version()}, {installation.leftovers()})")
    print(f"     {case}: the entry then says {installation.entry().get('DisplayVersion')}")
    check(case, holder.stop() == 0, "the holder did each of its steps")
    install(case, installation, SETUP, VERSION)

    # The same with the copy free: the exe goes back, and the version is unchanged indeed.
    holder = Holder(installation, ("hold", "corvantis.exe"), ("hold", "WebView2Loader.dll"),
                    ("note", "held"), ("await", EXE_BACKUP), ("release", EXE_BACKUP),
                    ("release", "corvantis.exe"), ("note", "done"))
    check(case, holder.noted("held"), "the exe and the loader are held")
    status = wine(NEXT_SETUP, "/S")
    check(case, holder.noted("done", timeout=1) and status == 4,
          f"the loader held only: the Setup ends with 4 ({status})")
    check(case, installation.which_version() == VERSION and installation.leftovers() == [] and
          installation.entry().get("DisplayVersion") == VERSION,
          f"{VERSION} is installed as it was ({installation.which_version()}, "
          f"{installation.leftovers()})")
    check(case, holder.stop() == 0, "the holder did each of its steps")

    # A silent update whose version does not start (it hangs: ended after the Setup's 5 s), and
    # whose previous exe cannot be put back.
    holder = Holder(installation, ("note", "held"), ("await", EXE_BACKUP), ("note", "done"))
    check(case, holder.noted("held"), "the holder runs")
    started = time.monotonic()
    status = wine(HUNG_SETUP, "/S", "/R", timeout=180)
    took = time.monotonic() - started
    check(case, holder.noted("done", timeout=1) and status == 6,
          f"a silent update that did not start, the exe's copy held: 6 after {took:.1f} s "
          f"({status})")
    entry = installation.entry()
    refusal = installation.values(UPDATE_KEY)
    check(case, read_bytes(installation.exe) == read_bytes(HUNG_EXE) and
          entry.get("DisplayVersion") == NEXT_VERSION and
          entry_size(entry) == installed_size(installation.folder),
          f"the version that did not start stays, with its entry ({entry.get('DisplayVersion')})")
    check(case, read_bytes(backup) == read_bytes(EXE) and
          sorted(installation.leftovers()) == sorted(n for n in TEMP_NAMES if n.endswith("-old")),
          f"{VERSION}'s files are kept beside it ({installation.leftovers()})")
    check(case, refusal.get("RefusedVersion") == NEXT_VERSION and "RevertNotice" not in refusal,
          f"{NEXT_VERSION}'s refusal is recorded, no way back is claimed ({refusal})")
    check(case, holder.stop() == 0, "the holder did each of its steps")
    check(case, nothing_left_running(), "nothing was started")

    # A later Setup installs a whole version and removes what was kept.
    install(case, installation, SETUP, VERSION)
    installation.clear()


def main():
    for path in [SETUP, NEXT_SETUP, BROKEN_SETUP, HUNG_SETUP, HUNG_EXE, HOLD_FILES, SERVICE, CA]:
        if not os.path.exists(path):
            print(f"{path} is missing (build the dev preset and the test Setups first): skipped")
            return 77
    os.makedirs(WORK, exist_ok=True)
    wait_for_wineserver(PREFIX)
    installation = Installation()
    loop_case(installation)
    revert_case(installation, "revert", BROKEN_SETUP)
    revert_case(installation, "hung", HUNG_SETUP)
    forged_case(installation)
    locked_case(installation)
    killed_case(installation)
    texts_case(installation)
    uninstall_case(installation)
    elsewhere_case(installation)
    putback_case(installation)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
