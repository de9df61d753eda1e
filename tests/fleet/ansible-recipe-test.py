#!/usr/bin/python3
"""The Ansible plays of docs/fleet.md, taken from that file. Run by ctest.

Checks the syntax of both plays against a Windows host group, then runs the
first one on this machine against varundo.exe under Wine: the play's Windows
modules are replaced by stand-ins that do the same here (win_file by file,
win_copy by copy, win_command by command running the program through Wine,
win_reg_stat by a module of this test that reads the key with wine reg
query and answers as win_reg_stat does), without runas; every vars,
failed_when and changed_when stays as written. Each case must end as
docs/fleet.md says.

Usage: ansible-recipe-test.py FLEET_MD EXE WORKDIR SOURCE_DIR
VARUNDO_WINDOWS_EXE, when set, names the program instead of EXE, and
VARUNDO_WINE_ROOT a root made by tools/make-wine-root whose Wine to use.
Exits 77 (skipped) when ansible-playbook, Wine or the program is missing,
unless VARUNDO_REQUIRE_ALL=1.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import yaml

fleet_md, exe, work, source = sys.argv[1:5]
exe = os.path.abspath(os.environ.get("VARUNDO_WINDOWS_EXE") or exe)
wine_root = os.environ.get("VARUNDO_WINE_ROOT", "")


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(1 if os.environ.get("VARUNDO_REQUIRE_ALL") == "1" else 77)


if not shutil.which("ansible-playbook"):
    skip("ansible-playbook is not installed")
if not os.path.isfile(exe):
    skip(f"no Windows program at {exe} (build it with the windows preset)")
if not (os.path.isfile(os.path.join(wine_root, "usr/bin/wine")) if wine_root
        else shutil.which("wine")):
    skip("Wine is not installed" + (f" in {wine_root}" if wine_root else ""))

failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


with open(fleet_md, encoding="utf-8") as file:
    blocks = re.findall(r"^```yaml\n(.*?)^```$", file.read(), re.M | re.S)
plays = {}
for block in blocks:
    for play in yaml.safe_load(block):
        plays[play["name"]] = (block, play)
SET_PLAY = "Set a user's location with varundo"
LOGON_PLAY = "Set every user's location at logon with varundo"
if set(plays) != {SET_PLAY, LOGON_PLAY}:
    sys.exit(f"FAIL: want the plays '{SET_PLAY}' and '{LOGON_PLAY}' in {fleet_md}, "
             f"found {sorted(plays)}")

work = os.path.abspath(work)
if wine_root:
    work += "-in-root"
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
prefix = os.path.join(work, "wine-prefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", ANSIBLE_STDOUT_CALLBACK="json",
           ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_HOME=os.path.join(work, "ansible"),
           ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1",
           ANSIBLE_LIBRARY=os.path.join(source, "tests/fleet/library"))

# The machine's Wine or the root's, with its output kept in files: Wine's
# background processes inherit descriptors, and a pipe would stay open.
wine = os.path.join(work, "wine")
with open(wine, "w", encoding="utf-8") as file:
    file.write(f"""#!/bin/sh
cd "{work}" || exit 1
out=$(mktemp "{work}/wine-out.XXXXXX")
{f'"{source}/tests/windows/wine-in-root" "{wine_root}" "{work}"' if wine_root else ''} \\
  wine "$@" >"$out" 2>"$out.err" </dev/null
status=$?
cat "$out"; cat "$out.err" >&2; rm -f "$out" "$out.err"
exit $status
""")
os.chmod(wine, 0o755)
env["VARUNDO_WINE"] = wine


def wine_tool(*command):
    """Runs wineboot or wineserver of the Wine in use."""
    runner = [f"{source}/tests/windows/wine-in-root", wine_root, work] if wine_root else []
    return subprocess.run(runner + list(command), env=env, cwd=work, capture_output=True,
                          text=True, check=False, timeout=300)


wine_tool("wineboot", "-i")
print("Wine:", wine_tool("wine", "--version").stdout.strip())


def playbook(path, *args):
    return subprocess.run(["ansible-playbook", path, *args], env=env, capture_output=True,
                          text=True, check=False, timeout=900)


# Both plays as written, against a Windows host group, with the vault file
# the first one loads.
with open(os.path.join(work, "vault.yml"), "w", encoding="utf-8") as file:
    file.write("vault_alice_password: not-a-secret\n")
with open(os.path.join(work, "windows-hosts"), "w", encoding="utf-8") as file:
    file.write("[windows]\nwin1 ansible_host=192.0.2.1 ansible_connection=winrm\n")
for name, (block, _) in plays.items():
    path = os.path.join(work, "play-as-written.yml")
    with open(path, "w", encoding="utf-8") as file:
        file.write(block)
    checked = playbook(path, "--syntax-check", "-i", os.path.join(work, "windows-hosts"))
    if checked.returncode != 0:
        fail(f"{name}: --syntax-check: {checked.stdout}{checked.stderr}")

# The first play on this machine.
play = plays[SET_PLAY][1]
STAND_INS = {
    "ansible.windows.win_file": "ansible.builtin.file",
    "ansible.windows.win_copy": "ansible.builtin.copy",
    "ansible.windows.win_command": "ansible.builtin.command",
    "ansible.windows.win_reg_stat": "varundo_wine_reg_stat",
}
tasks = []
for task in play["tasks"]:
    task = {key: value for key, value in task.items() if not key.startswith("become")}
    for windows, linux in STAND_INS.items():
        if windows in task:
            task[linux] = task.pop(windows)
    if "ansible.builtin.command" in task:
        task["ansible.builtin.command"] = f'"{wine}" ' + task["ansible.builtin.command"]
    tasks.append(task)
local_play = dict(play, hosts="localhost", connection="local", gather_facts=False, tasks=tasks)
del local_play["vars_files"]
local_play["vars"] = {key: value for key, value in play["vars"].items() if "become" not in key}
local_play["vars"].update(varundo_folder=os.path.join(work, "program"),
                          varundo_exe="{{ varundo_folder }}/varundo.exe",
                          ansible_python_interpreter="/usr/bin/python3")
local_path = os.path.join(work, "local-play.yml")
with open(local_path, "w", encoding="utf-8") as file:
    yaml.safe_dump([local_play], file, sort_keys=False)
shutil.copy(exe, os.path.join(work, "varundo.exe"))

DRIFT, SET, READ_AGAIN = ("Show the drift (check mode)", "Set the user's location",
                          "Read the user's location again")


def run(case, *args, want_rc):
    """Runs the local play; returns each task's result by name."""
    done = playbook(local_path, "-i", "localhost,", *args)
    if done.returncode != want_rc:
        fail(f"{case}: ansible-playbook exited {done.returncode}, want {want_rc}:\n"
             + done.stdout[-3000:] + done.stderr[-1000:])
    try:
        results = json.loads(done.stdout)
    except json.JSONDecodeError:
        fail(f"{case}: no JSON from ansible-playbook:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return {}
    return {task["task"]["name"]: task["hosts"]["localhost"]
            for task in results["plays"][0]["tasks"]}


def geo():
    """The Geo key's values, read without the play."""
    done = subprocess.run([wine, "reg", "query", r"HKCU\Control Panel\International\Geo"],
                          env=env, capture_output=True, text=True, check=False, timeout=300)
    values = re.findall(r"^ +(\S+) +REG_SZ +(.*?)\r?$", done.stdout, re.M)
    return dict(values)


def expect(case, results, want, geo_after):
    """want: for each task named, 'changed', 'ok', 'failed' or 'skipped'."""
    for name, verdict in want.items():
        result = results.get(name)
        if result is None:
            fail(f"{case}: the task '{name}' did not run")
            continue
        got = ("skipped" if result.get("skipped") else "failed" if result.get("failed")
               else "changed" if result.get("changed") else "ok")
        if got != verdict:
            fail(f"{case}: '{name}' is {got}, want {verdict}: {json.dumps(result)[:1500]}")
        # A verdict must be the play's own, not an error in its expressions.
        for condition in ("failed_when_result", "changed_when_result"):
            if isinstance(result.get(condition), str):
                fail(f"{case}: '{name}' {condition} is an error: {result[condition]}")
    held = geo()
    if held != geo_after:
        fail(f"{case}: the Geo key holds {held}, want {geo_after}")


NL = {"Name": "NL", "Nation": "176"}
WORLD = {"Name": "001", "Nation": "176", "Region": "39070"}
WORLD_THEN_NL = {"Name": "NL", "Nation": "176", "Region": "39070"}
first = geo()
if first.get("Nation") in ("", None, "176"):
    fail(f"a new prefix holds no other nation than the Netherlands: {first}")
# A location that was another, a region, the country again, and a rerun.
expect("a set", run("a set", want_rc=0), {SET: "ok", READ_AGAIN: "changed"}, NL)
expect("a region", run("a region", "-e", "varundo_geoid=0x989E", want_rc=0),
       {SET: "ok", READ_AGAIN: "changed"}, WORLD)
expect("the country again", run("the country again", want_rc=0),
       {SET: "ok", READ_AGAIN: "changed"}, WORLD_THEN_NL)
expect("a rerun", run("a rerun", want_rc=0), {SET: "ok", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# A refused identifier: failed, the report in the output.
results = run("a refused identifier", "-e", "varundo_geoid=FFFF", want_rc=2)
expect("a refused identifier", results, {SET: "failed"}, WORLD_THEN_NL)
if "Set failed: FFFF (65535) not found." not in results.get(SET, {}).get("stdout", ""):
    fail(f"a refused identifier: the report is not in the output: {results.get(SET)}")
# Check mode: the drift to a region is shown, none to the country set now,
# and the program is not run.
expect("check mode, drift", run("check mode, drift", "--check", "-e", "varundo_geoid=0x989E",
                                want_rc=0),
       {DRIFT: "changed", SET: "skipped", READ_AGAIN: "ok"}, WORLD_THEN_NL)
expect("check mode, none", run("check mode, none", "--check", want_rc=0),
       {DRIFT: "ok", SET: "skipped", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# A program that cannot run: failed, with Wine's reason.
results = run("a missing program", "--start-at-task", "Read the user's location", "-e",
              "varundo_folder=" + os.path.join(work, "nothing-here"), want_rc=2)
expect("a missing program", results, {SET: "failed"}, WORLD_THEN_NL)
if "failed to open" not in results.get(SET, {}).get("stderr", ""):
    fail(f"a missing program: the reason is not given: {results.get(SET)}")

wine_tool("wineserver", "-k")
if failures:
    sys.exit(1)
print(f"ok: the plays of {os.path.basename(fleet_md)}: their syntax, and eight runs of the first")
