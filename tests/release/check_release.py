#!/usr/bin/env python3
"""check_release.py <read_release_feed> <scripts/release-feed> [DIR] [--signed-by CA.pem]
[--wine-run WINE-RUN --prefix PREFIX]

What a release publishes is what the client accepts: the feed answer that scripts/release-feed
writes is read by the client's own release-feed reader, which must take the Setup's name, download
address and the SHA-256 of its bytes, and SHA256SUMS must hold for the files.

Without DIR, a release folder is made here from stand-in files (a .deb listed before the Setup,
as a release that carries both lists them). With DIR, the release that scripts/release built
there is checked; --signed-by also verifies the Authenticode signatures of the Setup and of the
corvantis.exe inside it against CA.pem, and --wine-run installs the Setup silently into PREFIX,
verifies the installed exe and uninstaller the same way, and uninstalls it."""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

SETUP = "Corvantis-Setup.exe"
problems = []


def expect(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        problems.append(what)


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def check_feed(reader, folder, version, public_keys):
    read = subprocess.run([reader, os.path.join(folder, "release.json"),
                           os.path.join(folder, SETUP + ".sig"), public_keys],
                          capture_output=True, text=True, timeout=30)
    lines = read.stdout.splitlines()
    expect(read.returncode == 0 and len(lines) == 4 and lines[3] == "signature verified",
           f"the client's reader takes the feed and verifies its signature "
           f"({read.stdout.strip()!r})")
    if len(lines) != 4:
        return
    lines = lines[:3]
    taken_version, url, digest = lines
    expect(taken_version == version, f"as version {version} ({taken_version})")
    expect(url == f"https://github.com/tesvoka/corvantis/releases/download/v{version}/{SETUP}",
           f"with the Setup's download address ({url})")
    expect(digest == sha256(os.path.join(folder, SETUP)), "and the SHA-256 of the Setup's bytes")
    sums = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                          capture_output=True, text=True, timeout=30)
    expect(sums.returncode == 0, f"SHA256SUMS holds ({sums.stdout.strip()})")
    # The feed is a file of the release too (its copy on the release host is what clients read
    # first): listed with the others, and what the client takes from it is the answer above.
    with open(os.path.join(folder, "SHA256SUMS")) as listed:
        names = [line.split("  ", 1)[1].strip() for line in listed if "  " in line]
    expect("release.json" in names, f"SHA256SUMS lists release.json ({names})")


def verify_signature(path, ca):
    verified = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                              capture_output=True, text=True, timeout=60)
    return verified.returncode == 0 and "Signature verification: ok" in verified.stdout


def check_signatures(folder, ca):
    expect(verify_signature(os.path.join(folder, SETUP), ca), "the Setup's signature verifies")
    # The Setup carries the exe under the name it stages it as.
    carried = "corvantis.exe.corvantis-setup-new"
    with tempfile.TemporaryDirectory() as unpacked:
        subprocess.run(["7zz", "x", "-y", f"-o{unpacked}", os.path.join(folder, SETUP), carried],
                       capture_output=True, timeout=60, check=True)
        expect(verify_signature(os.path.join(unpacked, carried), ca),
               "the corvantis.exe it carries is signed")


def check_installed(folder, wine_run, prefix, ca):
    env = dict(os.environ, WINEDEBUG="-all")
    status = subprocess.run([wine_run, prefix, os.path.join(folder, SETUP), "/S"], env=env,
                            timeout=120).returncode
    expect(status == 0, f"the Setup installs silently ({status})")
    users = [u for u in os.listdir(os.path.join(prefix, "drive_c", "users")) if u != "Public"]
    installed = os.path.join(prefix, "drive_c", "users", users[0], "AppData", "Local",
                             "Programs", "Corvantis")
    if ca:
        for name in ["corvantis.exe", "uninstall.exe"]:
            expect(verify_signature(os.path.join(installed, name), ca),
                   f"the installed {name} is signed")
    subprocess.run([wine_run, prefix, os.path.join(installed, "uninstall.exe"), "/S"], env=env,
                   timeout=120, check=False)
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=dict(env, WINEPREFIX=prefix),
                   timeout=120, check=False)
    expect(not os.path.exists(installed), "and its uninstaller removes it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reader")
    parser.add_argument("release_feed")
    parser.add_argument("dir", nargs="?")
    parser.add_argument("--signed-by")
    parser.add_argument("--public-keys", help="the release public keys the client carries")
    parser.add_argument("--wine-run")
    parser.add_argument("--prefix")
    args = parser.parse_args()
    if args.dir:
        with open(os.path.join(args.dir, "release.json")) as feed:
            version = json.load(feed)["tag_name"].removeprefix("v")
        check_feed(args.reader, args.dir, version, args.public_keys)
        if args.signed_by:
            check_signatures(args.dir, args.signed_by)
        if args.wine_run:
            check_installed(args.dir, args.wine_run, args.prefix, args.signed_by)
    else:
        folder = tempfile.mkdtemp()
        try:
            for name, size in [("corvantis_1.2.3_amd64.deb", 1000), (SETUP, 70000)]:
                with open(os.path.join(folder, name), "wb") as file:
                    file.write(os.urandom(size))
            # A throwaway publisher key kept under a pass phrase, as an operator keeps it, and the
            # public keys a client of it carries: its own beside another one.
            key, keys = os.path.join(folder, "key.pem"), os.path.join(folder, "keys.pem")
            phrase = dict(os.environ, CORVANTIS_RELEASE_KEY_PASSWORD="a throwaway pass phrase")
            for name in ["key.pem", "other.pem"]:
                subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-aes-256-cbc", "-pass",
                                "env:CORVANTIS_RELEASE_KEY_PASSWORD", "-out",
                                os.path.join(folder, name)],
                               check=True, timeout=30, capture_output=True, env=phrase)
            with open(keys, "wb") as out:
                for name in ["other.pem", "key.pem"]:
                    out.write(subprocess.run(["openssl", "pkey", "-pubout", "-passin",
                                              "env:CORVANTIS_RELEASE_KEY_PASSWORD", "-in",
                                              os.path.join(folder, name)], check=True,
                                             timeout=30, capture_output=True, env=phrase).stdout)
            signed = subprocess.run([args.release_feed, folder, "1.2.3",
                                     "corvantis_1.2.3_amd64.deb", SETUP, "--sign", key],
                                    timeout=30, env=phrase)
            expect(signed.returncode == 0, "a key under a pass phrase signs the release")
            check_feed(args.reader, folder, "1.2.3", keys)
            with open(os.path.join(folder, "release.json")) as feed:
                names = [asset["name"] for asset in json.load(feed)["assets"]]
            expect(names == ["corvantis_1.2.3_amd64.deb", SETUP, SETUP + ".sig"],
                   f"the signature is an asset of its own ({names})")
        finally:
            shutil.rmtree(folder)
    print(f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
