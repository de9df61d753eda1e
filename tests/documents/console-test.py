#!/usr/bin/python3
"""Runs the examples of a document as a reader would, from the document's
own text: each console block's "$ " lines are commands, and the lines that
follow one are what it must print, standard output and error together; a
lone "…" stands for any output. Every command must exit with status 0.
The blocks run in order, each in one bash, in a home of their own that the
next block finds as the last one left it, with the tool on the PATH.

A block right after the comment "<!-- run by tools/run-tests ... -->" needs
the packages and root: it runs only with --packages FOLDER, in FOLDER, with
nothing of the build on the PATH; the others run only without it. With
--root ROOT as well, those blocks run in a chroot of ROOT, another Debian,
and FOLDER is a path inside it.

Usage: console-test.py DOC BUILD_DIR [--packages FOLDER [--root ROOT]]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

doc, build = sys.argv[1:3]
options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
packages = options.get("--packages")
root = options.get("--root")

with open(doc, encoding="utf-8") as file:
    text = file.read()
blocks = [body for marked, body in re.findall(
    r"^(<!-- run by tools/run-tests[^\n]*-->\n)?```console\n(.*?)^```$", text, re.M | re.S)
          if bool(marked) == bool(packages)]
if not blocks:
    sys.exit(f"FAIL: no console blocks to run in {doc}")

# The home is made as a user's is, whatever umask this test was started
# with: the tool refuses a directory on its way that others may write in.
os.umask(0o022)
# Paths as the blocks see them, inside the root they run in.
sandbox = tempfile.mkdtemp(prefix="varundo-console.", dir=root and os.path.join(root, "tmp"))
inside = sandbox[len(root):] if root else sandbox
home = os.path.join(inside, "home")
tools = os.path.join(inside, "bin")
os.makedirs(os.path.join(sandbox, "home"))
os.makedirs(os.path.join(sandbox, "bin"))
if packages:
    # As the README says: as root, with no sudo.
    if os.geteuid() != 0:
        sys.exit("FAIL: the blocks for the packages run as root")
    cwd = packages
else:
    os.symlink(os.path.abspath(os.path.join(build, "varundo")), os.path.join(tools, "varundo"))
    cwd = home
env = {"HOME": home, "PATH": tools + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}

MARK = "\x1e-- command "
failures = 0
for number, body in enumerate(blocks, 1):
    commands, wanted = [], []
    for line in body.splitlines():
        if line.startswith("$ "):
            commands.append(line[2:])
            wanted.append([])
        elif commands:
            wanted[-1].append(line)
    statuses = os.path.join(sandbox, "statuses")
    script = "".join(f"printf '%s\\n' '{MARK}{i}'\n{command}\n"
                     f"echo $? >>{os.path.join(inside, 'statuses')}\n"
                     for i, command in enumerate(commands))
    shell = ["bash", "-c", script]
    if root:
        shell = ["chroot", root, "env", "-C", cwd] + shell
    # A block that has not ended in ten minutes waits for ever (a prompt).
    done = subprocess.run(shell, cwd=None if root else cwd, env=env, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=600,
                          stderr=subprocess.STDOUT, text=True, check=False)
    printed = re.split(rf"^{re.escape(MARK)}\d+\n", done.stdout, flags=re.M)[1:]
    with open(statuses, encoding="ascii") as file:
        status = file.read().split()
    os.remove(statuses)
    for command, want, got, exited in zip(commands, wanted, printed + [""] * len(commands),
                                          status + ["none"] * len(commands)):
        if exited != "0":
            failures += 1
            print(f"FAIL: {os.path.basename(doc)}, block {number}: $ {command}\n"
                  f"  exits with status {exited}:\n    " + "\n    ".join(got.splitlines()))
        elif want != ["…"] and got.splitlines() != want:
            failures += 1
            print(f"FAIL: {os.path.basename(doc)}, block {number}: $ {command}\n"
                  f"  prints:\n    " + "\n    ".join(got.splitlines()) +
                  "\n  not:\n    " + "\n    ".join(want))

shutil.rmtree(sandbox, ignore_errors=True)
if failures:
    sys.exit(1)
print(f"ok: {len(blocks)} console blocks of {doc}"
      + (" with the packages" if packages else "") + (f" in {root}" if root else ""))
