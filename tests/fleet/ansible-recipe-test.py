#!/usr/bin/python3
"""The Ansible play in README.md, taken from the README itself. Run by ctest.

Checks its syntax against a Windows host group, then runs it on this machine
with the native build: the Windows modules replaced by their Linux
counterparts (win_file by file, win_copy by copy keeping the execute
permission, win_reg_stat by a fact read from the native store, win_command
by command, without runas), everything else as written, the task's vars,
failed_when and changed_when included. Each case must end as the README
says.

Usage: ansible-recipe-test.py README VARUNDO WORKDIR
Exits 77 (skipped) when ansible-playbook is missing, unless
VARUNDO_REQUIRE_ALL=1.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import yaml

readme, varundo, work = sys.argv[1:4]
if not shutil.which("ansible-playbook"):
    print("SKIPPED: ansible-playbook is not installed")
    sys.exit(1 if os.environ.get("VARUNDO_REQUIRE_ALL") == "1" else 77)

failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


with open(readme, encoding="utf-8") as file:
    blocks = re.findall(r"^```yaml\n(.*?)^```$", file.read(), re.M | re.S)
if len(blocks) != 1:
    sys.exit(f"FAIL: want one yaml block in {readme}, found {len(blocks)}")
play_text = blocks[0]
play = yaml.safe_load(play_text)[0]

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
config = os.path.join(work, "config")
store = os.path.join(config, "varundo", "geoid")
env = dict(os.environ, XDG_CONFIG_HOME=config, ANSIBLE_STDOUT_CALLBACK="json",
           ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_HOME=os.path.join(work, "ansible"),
           ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1")


def playbook(path, *args):
    return subprocess.run(["ansible-playbook", path, *args], env=env, capture_output=True,
                          text=True, check=False)


# The play as written, against a Windows host group.
with open(os.path.join(work, "readme-play.yml"), "w", encoding="utf-8") as file:
    file.write(play_text)
with open(os.path.join(work, "windows-hosts"), "w", encoding="utf-8") as file:
    file.write("[windows]\nwin1 ansible_host=192.0.2.1 ansible_connection=winrm\n")
checked = playbook(os.path.join(work, "readme-play.yml"), "--syntax-check", "-i",
                   os.path.join(work, "windows-hosts"))
if checked.returncode != 0:
    fail("--syntax-check: " + checked.stdout + checked.stderr)

# The same play on this machine.
STAND_INS = {
    "ansible.windows.win_file": "ansible.builtin.file",
    "ansible.windows.win_copy": "ansible.builtin.copy",
    "ansible.windows.win_command": "ansible.builtin.command",
}
tasks = []
for task in play["tasks"]:
    task = {key: value for key, value in task.items() if not key.startswith("become")}
    if "ansible.windows.win_reg_stat" in task:
        # What win_reg_stat gives for a key without values, or the store's
        # value as if it were Nation.
        del task["ansible.windows.win_reg_stat"]
        name = task.pop("register")
        task["ansible.builtin.set_fact"] = {
            name: "{{ {'properties': {'Nation': {'value': lookup('ansible.builtin.file', '"
                  + store + "', errors='ignore')}}} }}"
        }
    for windows, linux in STAND_INS.items():
        if windows in task:
            task[linux] = task.pop(windows)
    if "ansible.builtin.copy" in task:
        # Windows has no execute permission to keep; here the copy needs it.
        task["ansible.builtin.copy"] = dict(task["ansible.builtin.copy"], mode="preserve")
    tasks.append(task)
local_play = dict(play, hosts="localhost", connection="local", gather_facts=False, tasks=tasks)
local_play["vars"] = {key: value for key, value in play["vars"].items() if "become" not in key}
local_play["vars"].update(varundo_folder=os.path.join(work, "program"),
                          varundo_exe="{{ varundo_folder }}/varundo",
                          ansible_python_interpreter="/usr/bin/python3")
local_path = os.path.join(work, "local-play.yml")
with open(local_path, "w", encoding="utf-8") as file:
    yaml.safe_dump([local_play], file, sort_keys=False)
os.symlink(os.path.abspath(varundo), os.path.join(work, "varundo.exe"))

SET_TASK = "Set the user's location"


def run(case, *args, want_rc):
    """Runs the local play; returns the result of the task that sets the location."""
    done = playbook(local_path, "-i", "localhost,", *args)
    if done.returncode != want_rc:
        fail(f"{case}: ansible-playbook exited {done.returncode}, want {want_rc}:\n"
             + done.stdout[-2000:] + done.stderr[-1000:])
    try:
        results = json.loads(done.stdout)
    except json.JSONDecodeError:
        fail(f"{case}: no JSON from ansible-playbook:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return {}
    for task in results["plays"][0]["tasks"]:
        if task["task"]["name"] == SET_TASK:
            return task["hosts"]["localhost"]
    fail(f"{case}: the task '{SET_TASK}' did not run")
    return {}


def stored():
    try:
        with open(store, encoding="ascii") as file:
            return file.read()
    except FileNotFoundError:
        return None


def expect(case, result, changed, failed, value):
    got = (bool(result.get("changed")), bool(result.get("failed")), stored())
    if got != (changed, failed, value):
        fail(f"{case}: changed, failed, stored are {got}, want {(changed, failed, value)}: "
             f"{json.dumps(result)[:1500]}")
    # A failure must be the play's own verdict, not an error in its expressions.
    for condition in ("failed_when_result", "changed_when_result"):
        if isinstance(result.get(condition), str):
            fail(f"{case}: {condition} is an error: {result[condition]}")


# The location was another: changed.
expect("a set", run("a set", want_rc=0), changed=True, failed=False, value="176\n")
# The same again: ok.
expect("a rerun", run("a rerun", want_rc=0), changed=False, failed=False, value="176\n")
# Another one: changed again.
result = run("another set", "-e", "varundo_geoid=0xF4", want_rc=0)
expect("another set", result, changed=True, failed=False, value="244\n")
# A refused identifier: failed, the report in the output.
result = run("a refused identifier", "-e", "varundo_geoid=FFFF", want_rc=2)
expect("a refused identifier", result, changed=False, failed=True, value="244\n")
if "Set failed: FFFF (65535) not found." not in result.get("stdout", ""):
    fail(f"a refused identifier: the report is not in the output: {json.dumps(result)[:1000]}")
# Check mode: nothing is set, the task is skipped.
result = run("check mode", "--check", "-e", "varundo_geoid=0xB0", want_rc=0)
if not result.get("skipped"):
    fail(f"check mode: the program ran: {json.dumps(result)[:1000]}")
expect("check mode", result, changed=False, failed=False, value="244\n")
# A program that cannot run: failed, with the reason.
result = run("a missing program", "--start-at-task", "Read the user's location", "-e",
             "varundo_folder=" + os.path.join(work, "nothing-here"), want_rc=2)
expect("a missing program", result, changed=False, failed=True, value="244\n")
if "No such file" not in result.get("msg", ""):
    fail(f"a missing program: the reason is not given: {json.dumps(result)[:1000]}")

if failures:
    sys.exit(1)
print("ok: the README's play, its syntax and six runs")
