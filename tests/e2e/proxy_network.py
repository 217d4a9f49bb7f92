#!/usr/bin/env python3
"""The whole shell on a network that reaches the service only through a proxy, as companies have
them: a network namespace with loopback alone, where a packet filter lets only the proxy's user
(nobody) connect to the local service. The shell and its engine run as another user and must take
the proxy the system names (here the environment's https_proxy, which GIO's resolver reads) for
the handshake and for every page.

  proxy_network.py <corvantis> <devservice> <devservice CA> <connect_proxy.py> <screenshot dir>

Cases: the app page straight (before the filter: the time to beat), with a proxy setting that
names nobody (once direct), and through the proxy; a proxy
that asks for credentials; "ProxyMode": "direct" by policy; a proxy that re-signs TLS, refused and
then taken with "TrustSystemRoots" and its root in the machine's store. Each failure's opening
page is saved as a screenshot. Exit 77 where namespaces or the packet filter are not to be had."""
import json
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
NOBODY = 65534


def main():
    if os.environ.get("CORVANTIS_PROXY_NETWORK_INSIDE") != "1":
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("iptables"):
            print("proxy_network: needs root, unshare and iptables; skipped")
            return SKIP
        env = dict(os.environ, CORVANTIS_PROXY_NETWORK_INSIDE="1")
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            print("proxy_network: no network namespace here; skipped")
            return SKIP
        return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                               "--fork", sys.executable, __file__] + sys.argv[1:],
                              env=env).returncode
    return Inside(*sys.argv[1:6]).run()


class Inside:
    def __init__(self, shell, devservice, ca, proxy_script, shots):
        self.shell, self.devservice, self.ca = shell, devservice, ca
        self.proxy_script, self.shots = proxy_script, shots
        self.work = tempfile.mkdtemp(prefix="corvantis-proxy-net-")
        os.chmod(self.work, 0o755)
        self.failures = []

    # ---- the network and its parts ----

    def start(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # Loopback alone: a name looked up here (the unknown proxy's) fails at once and no query
        # leaves this machine.
        links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        if [line.split(":")[1].strip() for line in links] != ["lo"]:
            raise RuntimeError("this network is not loopback alone: %r" % links)
        self.service = subprocess.Popen([self.devservice], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.service.stdout.readline().split()[1])
        self.base = "https://127.0.0.1:%d" % self.port
        # A display number far from those xvfb-run (99 up) and Xwayland (0 up) take: the socket
        # path /tmp/.X11-unix/XN is shared with the tests outside this network, and the engine's
        # sandboxed web process reaches the server by that path.
        for _ in range(5):
            number = random.randrange(400, 900)
            if os.path.exists("/tmp/.X%d-lock" % number) or \
                    os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            self.display = ":%d" % number
            # The server writes its number to the pipe once it takes connections.
            read, write = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", self.display, "-displayfd", str(write),
                                          "-screen", "0", "1440x960x24", "-nolisten", "tcp",
                                          "-noreset"],
                                         pass_fds=(write,), stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as ready:
                if ready.readline().strip() == str(number):
                    return
            self.stop(self.xvfb)
        raise RuntimeError("no X server could be started")

    def filter_direct_connections(self):
        # Only the proxy's user may open a connection to the service; others are refused at once.
        subprocess.run(["iptables", "-A", "OUTPUT", "-o", "lo", "-p", "tcp", "--dport",
                        str(self.port), "-m", "owner", "!", "--uid-owner", str(NOBODY), "-j",
                        "REJECT", "--reject-with", "tcp-reset"], check=True)

    def proxy(self, *flags):
        folder = tempfile.mkdtemp(prefix="proxy-", dir=self.work)
        os.chmod(folder, 0o777)
        args = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                sys.executable, self.proxy_script, "--log", os.path.join(folder, "log"),
                "--lifetime", "300"]
        for flag in flags:
            args.append("--intercept=" + os.path.join(folder, "interception")
                        if flag == "--intercept" else flag)
        process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        # "port N" once it listens; nothing within 30 s (or its end) is a failure.
        ready, _, _ = select.select([process.stdout], [], [], 30)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("port "):
            raise RuntimeError("the proxy did not start: %r" % line)
        port = int(line.split()[1])
        return process, "http://127.0.0.1:%d" % port, folder

    @staticmethod
    def proxy_log(folder):
        try:
            with open(os.path.join(folder, "log")) as f:
                return f.read().split("\n")
        except OSError:
            return []

    def record(self):
        """The service's record, read as the proxy's user (the only one let through)."""
        out = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "curl", "-s", "--max-time", "5", "--noproxy", "*",
                              "--cacert", self.ca, self.base + "/__record"],
                             capture_output=True, text=True)
        try:
            return json.loads(out.stdout)
        except ValueError:
            return {}

    def requested(self, path):
        return [r for r in self.record().get("requests", []) if r.get("path") == path]

    # ---- the shell ----

    def launch(self, proxy_url=None, policy=None):
        home = tempfile.mkdtemp(prefix="home-", dir=self.work)
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), CORVANTIS_BASE=self.base,
                   CORVANTIS_STARTUP_DIALOG="0", NO_AT_BRIDGE="1",
                   CORVANTIS_POLICY_FILE=os.path.join(home, "policies.json"))
        env.pop("CORVANTIS_PROXY_NETWORK_INSIDE", None)
        if proxy_url:
            env["https_proxy"] = proxy_url
        if policy is not None:
            with open(env["CORVANTIS_POLICY_FILE"], "w") as f:
                json.dump({"policies": policy}, f)
        self.errors = open(os.path.join(home, "stderr"), "w+")
        return subprocess.Popen([self.shell], env=env, stdout=subprocess.DEVNULL,
                                stderr=self.errors), time.monotonic()

    def shell_said(self, shell):
        """What a shell that failed wrote to standard error, and how it ended."""
        self.errors.flush()
        self.errors.seek(0)
        text = self.errors.read()[-1500:]
        return "exit status %s; stderr: %s" % (shell.poll(), text.strip() or "(empty)")

    @staticmethod
    def stop(process):
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def screenshot(self, name):
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       check=False)
        return path

    def shows_a_button(self):
        """Whether the page on screen shows a dark button in its middle (the opening page's
        "Réessayer", the app's update offer): a row of at least 100 dark pixels, which no text
        or mark of the pages has."""
        shot = subprocess.run(["import", "-display", self.display, "-window", "root", "png:-"],
                              capture_output=True, check=False).stdout
        out = subprocess.run(["convert", "png:-", "-crop", "600x700+420+130", "+repage",
                              "-colorspace", "gray", "-threshold", "12%", "-compress", "none",
                              "pbm:-"],
                             input=shot, capture_output=True, check=False)
        tokens = out.stdout.decode("ascii", "replace").split()
        if len(tokens) < 3 or tokens[0] != "P1":
            return False
        width, height = int(tokens[1]), int(tokens[2])
        bits = "".join(tokens[3:])
        return any("1" * 100 in bits[row * width:(row + 1) * width] for row in range(height))

    def picture_with_button(self, name, seconds=20):
        """The screen's picture once the page shows its button; false when it never did."""
        until = time.monotonic() + seconds
        shown = self.shows_a_button()
        while not shown and time.monotonic() < until:
            time.sleep(0.2)
            shown = self.shows_a_button()
        self.screenshot(name)
        return shown

    def reaches_the_app(self, name, proxy_url=None, policy=None, seconds=40):
        """The app page loaded without a click: the seconds it took from the start."""
        before = len(self.requested("/app"))
        shell, started = self.launch(proxy_url, policy)
        took = None
        while time.monotonic() - started < seconds:
            if len(self.requested("/app")) > before:
                took = time.monotonic() - started
                break
            time.sleep(0.1)
        if took is None:
            self.screenshot(name + "-stuck")
            self.failures.append("%s: the app page did not load within %d s (%s)"
                                 % (name, seconds, self.shell_said(shell)))
        else:
            self.picture_with_button(name)  # the app as drawn, with its update offer
        self.stop(shell)
        return took

    def access_granted(self, name, proxy_url, policy=None, again=False):
        """The handshake went through and the service accepted its proof (twice, `again`: the
        client ran it once more by itself)."""
        before = self.record().get("verifiedProofs", 0)
        shell, started = self.launch(proxy_url, policy)
        wanted = 2 if again else 1
        granted = False
        shot = False
        while not granted and time.monotonic() - started < 30:
            proofs = self.record().get("verifiedProofs", 0) - before
            granted = proofs >= wanted
            if again and proofs == 1 and not shot:
                # The exchange page failed: the opening page, its error and its retry button.
                if not self.picture_with_button(name):
                    self.failures.append(name + ": the opening page never showed its button")
                shot = True
            time.sleep(0.1)
        if not granted:
            self.failures.append(name + ": %d proof(s) did not reach the service (%s)"
                                 % (wanted, self.shell_said(shell)))
        self.stop(shell)
        print("%s: access granted %s" % (name, "yes" if granted else "no"))

    def stays_on_the_opening_page(self, name, proxy_url, policy=None, marker=None, folder=None):
        """A failure the opening page shows: nothing of the handshake reached the service."""
        before = len(self.requested("/api/client/app/challenge"))
        shell, started = self.launch(proxy_url, policy)
        while marker and time.monotonic() - started < 20:
            if marker in self.proxy_log(folder):
                break
            time.sleep(0.1)
        # The run's failure drawn: the error, the hint and the retry button.
        if not self.picture_with_button(name):
            self.failures.append(name + ": the opening page never showed its retry button")
        shot = os.path.join(self.shots, name + ".png")
        if len(self.requested("/api/client/app/challenge")) != before:
            self.failures.append(name + ": the handshake reached the service")
        if shell.poll() is not None:
            self.failures.append(name + ": the shell ended (%s)" % self.shell_said(shell))
        self.stop(shell)
        print("%s: opening page kept (%s)" % (name, shot))

    # ---- the cases ----

    def run(self):
        self.start()
        try:
            self.cases()
            self.intercept_cases()
        finally:
            self.stop(self.xvfb)
            self.service.stdin.close()
            self.stop(self.service)
            shutil.rmtree(self.work, ignore_errors=True)
        for failure in self.failures:
            print("FAILED: " + failure)
        return 1 if self.failures else 0

    def cases(self):
        direct = self.reaches_the_app("network-direct")
        # A proxy setting that names nobody: its name unknown (this network has no resolver: the
        # lookup fails at once and stays here), or nobody at its address. The handshake goes once
        # direct; the engine's own page loads do not (its error page shows what it could not do).
        self.access_granted("network-proxy-unknown", "http://proxy.corvantis.invalid:3128")
        # The exchange page the engine cannot load leads back to the opening page, which says so,
        # and to a new handshake of the client's own.
        self.access_granted("network-proxy-gone", "http://127.0.0.1:9", again=True)
        self.filter_direct_connections()
        tunnel, url, folder = self.proxy()
        through = self.reaches_the_app("network-through-proxy", url)
        log = self.proxy_log(folder)
        connects = [line for line in log if line.startswith("CONNECT ")]
        # The handshake's two requests and the engine's page loads all went through it.
        if len(connects) < 3 or any(c != "CONNECT 127.0.0.1:%d" % self.port
                                    for c in connects):
            self.failures.append("the proxy saw %r" % connects)
        self.stays_on_the_opening_page("network-direct-by-policy", url,
                                       {"ProxyMode": "direct"})
        self.stop(tunnel)
        if direct is not None and through is not None:
            print("app page: %.2f s direct, %.2f s through the proxy (%d CONNECTs)"
                  % (direct, through, len(connects)))

        guarded, url, folder = self.proxy("--auth", "alice:secret")
        self.stays_on_the_opening_page("network-proxy-identification", url, marker="407",
                                       folder=folder)
        self.stop(guarded)

    def intercept_cases(self):

        inspecting, url, folder = self.proxy("--intercept")
        self.stays_on_the_opening_page("network-intercepted", url, marker="INTERCEPTED",
                                       folder=folder)
        # The machine trusts the network's root (its bundle, which the engine reads too).
        bundle = os.path.join(self.work, "machine-roots.pem")
        with open(bundle, "w") as out:
            for part in ("/etc/ssl/certs/ca-certificates.crt",
                         os.path.join(folder, "interception", "root.pem")):
                with open(part) as f:
                    out.write(f.read())
        subprocess.run(["mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt"],
                       check=True)
        try:
            self.access_granted("network-intercepted-trusted", url, {"TrustSystemRoots": 1})
        finally:
            subprocess.run(["umount", "/etc/ssl/certs/ca-certificates.crt"])
        self.stop(inspecting)


if __name__ == "__main__":
    sys.exit(main())
