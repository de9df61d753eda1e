#!/usr/bin/python3
"""The Ansible plays of fleet/, run from their files. Run by ctest.

Checks the syntax of both plays against a Windows host group, then runs the
first one on this machine against varundo.exe under Wine: the play's Windows
modules are replaced by stand-ins that do the same here (win_file by file,
win_copy by copy, win_command by command running the program through Wine,
win_reg_stat by a module of this test that reads the key with wine reg
query and answers as win_reg_stat does), without runas; every vars,
failed_when and changed_when stays as written. Each case must end as
docs/fleet.md says. The drift check's expressions are then run against the
Geo values that Wine wrote for each identifier of the table, which the
Windows tests' kinds step left in KINDS_DIR/kinds.out; the logon task's
settings are checked, and, under Wine 10, its command is run.

Usage: ansible-recipe-test.py FLEET_DIR EXE WORKDIR SOURCE_DIR KINDS_DIR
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

fleet_dir, exe, work, source, kinds_dir = sys.argv[1:6]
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


work = os.path.abspath(work)
if wine_root:
    work += "-in-root"
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# The plays run from a copy of the folder the zip unzips to, with nothing
# beside them: the program's own folder when fleet\ is there (the zip's,
# which tools/run-tests gives), or one laid out here as the zip lays it,
# with the recipes' lines ended by CR LF.
unzipped = os.path.join(work, "unzipped")
unzipped_fleet = os.path.join(unzipped, "fleet")
if os.path.isdir(os.path.join(os.path.dirname(exe), "fleet")):
    shutil.copytree(os.path.dirname(exe), unzipped)
else:
    os.makedirs(unzipped_fleet)
    shutil.copy(exe, unzipped)
    for recipe in os.listdir(fleet_dir):
        with open(os.path.join(fleet_dir, recipe), "rb") as file:
            text = file.read().replace(b"\r\n", b"\n")
        with open(os.path.join(unzipped_fleet, recipe), "wb") as file:
            file.write(text.replace(b"\n", b"\r\n"))
zip_exe = os.path.join(unzipped, "varundo.exe")

SET_PLAY = "Set a user's location with varundo"
LOGON_PLAY = "Set every user's location at logon with varundo"
plays = {}
for file_name, name in (("set-location.yml", SET_PLAY), ("logon-task.yml", LOGON_PLAY)):
    path = os.path.join(unzipped_fleet, file_name)
    with open(path, encoding="utf-8") as file:
        loaded = yaml.safe_load(file)
    if [play.get("name") for play in loaded] != [name]:
        sys.exit(f"FAIL: want the play '{name}' in {path}, found {loaded}")
    plays[name] = (path, loaded[0])
prefix = os.path.join(work, "wine-prefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", ANSIBLE_STDOUT_CALLBACK="json",
           ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_HOME=os.path.join(work, "ansible"),
           ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1",
           ANSIBLE_LIBRARY=os.path.join(source, "tests/fleet/library"))

# The machine's Wine or the root's, with its output kept in files: Wine's
# background processes inherit descriptors, and a pipe would stay open. A
# reg query that fails is asked again, twice at most: it reads, and under
# load Wine 10's sometimes fails once. The line that qemu's user-mode
# emulator, which runs 32-bit Wine where the kernel runs no 32-bit code,
# prints when it crashes as a Wine process ends is the emulator's, not the
# program's: it is left out of the standard error, and counted. A command
# whose Wine lost its own server ("wine client error:...", under a loaded
# emulator) has an outcome that is Wine's, not the program's: it runs
# again, twice at most, and is counted.
wine = os.path.join(work, "wine")
emulator_crashes = os.path.join(work, "emulator-crashes")
wine_lost = os.path.join(work, "wine-lost")
EMULATOR_CRASH = re.compile(r"qemu: uncaught target signal [0-9]+ \([^)]*\) - core dumped\r?\n?$")
with open(wine, "w", encoding="utf-8") as file:
    file.write(f"""#!/bin/sh
cd "${{VARUNDO_WINE_FOLDER:-{work}}}" || exit 1
out=$(mktemp "{work}/wine-out.XXXXXX")
tries=3
crash='^qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped$'
while :; do
  {f'"{source}/tests/windows/wine-in-root" "{wine_root}" "{work}"' if wine_root else ''} \\
    wine "$@" >"$out" 2>"$out.err" </dev/null
  status=$?
  grep -E "$crash" "$out.err" >>"{emulator_crashes}"
  sed -i -E "/$crash/d" "$out.err"
  tries=$((tries - 1))
  if grep -qs '^wine client error:' "$out" "$out.err"; then
    echo "$*" >>"{wine_lost}"
  elif [ $status = 0 ] || [ "$1 $2" != "reg query" ]; then
    break
  fi
  [ $tries -gt 0 ] || break
done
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


def wine_in(folder, *command):
    """Runs a Wine command in folder, through the wrapper the plays use."""
    return subprocess.run([wine] + list(command), env=dict(env, VARUNDO_WINE_FOLDER=folder),
                          capture_output=True, text=True, check=False, timeout=300)


wine_tool("wineboot", "-i")
# One wineserver for the whole test, rather than one started at each call
# while the last one may still be ending. It goes to the background itself;
# it must not hold this test's pipes.
wine_tool("wineserver", "-k")
subprocess.run(([f"{source}/tests/windows/wine-in-root", wine_root, work] if wine_root else [])
               + ["wineserver", "-p"], env=env, cwd=work, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
wine_version = wine_in(work, "--version").stdout.strip()
print("Wine:", wine_version)
profile = wine_in(work, "cmd", "/c", "echo %USERPROFILE%").stdout.strip()
kept = wine_tool("winepath", "-u", profile + "\\varundo-before.txt").stdout.strip()


def playbook(path, *args):
    return subprocess.run(["ansible-playbook", path, *args], env=env, capture_output=True,
                          text=True, check=False, timeout=900)


# Both plays as written, where they were unzipped, against a Windows host
# group.
with open(os.path.join(work, "windows-hosts"), "w", encoding="utf-8") as file:
    file.write("[windows]\nwin1 ansible_host=192.0.2.1 ansible_connection=winrm\n")
for name, (play_path, _) in plays.items():
    checked = playbook(play_path, "--syntax-check", "-i", os.path.join(work, "windows-hosts"))
    if checked.returncode != 0:
        fail(f"{name}: --syntax-check: {checked.stdout}{checked.stderr}")

STAND_INS = {
    "ansible.windows.win_file": "ansible.builtin.file",
    "ansible.windows.win_copy": "ansible.builtin.copy",
    "ansible.windows.win_command": "ansible.builtin.command",
    "ansible.windows.win_reg_stat": "varundo_wine_reg_stat",
}


# No stand-ins: the folder's ACL, which Wine does not enforce.
LEFT_OUT = ("ansible.windows.win_acl", "ansible.windows.win_acl_inheritance")


def local_play(name, folder):
    """Writes the play beside the one it is made from, for this machine: its
    Windows modules replaced by their stand-ins, without becoming the user
    and without the folder's ACL, the program's folder `folder`, the kept
    file the Wine profile's; the scheduled task becomes a line that shows
    its state. Returns its path."""
    play = plays[name][1]
    tasks = []
    for task in play["tasks"]:
        task = {key: value for key, value in task.items() if not key.startswith("become")}
        if any(module in task for module in LEFT_OUT):
            continue
        if "community.windows.win_scheduled_task" in task:
            state = task.pop("community.windows.win_scheduled_task")["state"]
            task["ansible.builtin.debug"] = {"msg": f"the task's state: {state}"}
        for windows, linux in STAND_INS.items():
            if windows in task:
                task[linux] = task.pop(windows)
        if "ansible.builtin.command" in task:
            task["ansible.builtin.command"] = f'"{wine}" ' + task["ansible.builtin.command"]
        tasks.append(task)
    local = dict(play, hosts="localhost", connection="local", gather_facts=False, tasks=tasks)
    local["vars"] = {key: value for key, value in play["vars"].items() if "become" not in key}
    local["vars"].update(varundo_folder=folder, varundo_exe="{{ varundo_folder }}/varundo.exe",
                         ansible_python_interpreter="/usr/bin/python3")
    if "varundo_kept" in local["vars"]:
        local["vars"]["varundo_kept"] = kept
    if "varundo_script" in local["vars"]:
        local["vars"]["varundo_script"] = "{{ varundo_folder }}/varundo-set.cmd"
    path = os.path.join(unzipped_fleet, "local-" + os.path.basename(plays[name][0]))
    with open(path, "w", encoding="utf-8") as file:
        yaml.safe_dump([local], file, sort_keys=False)
    return path


# fleet.md's command, as written, where the zip was unzipped, with a vault
# made as it says (the password typed at the prompt), and --syntax-check: the
# hosts it names are not here.
vault_password = os.path.join(work, "vault-password")
with open(vault_password, "w", encoding="utf-8") as file:
    file.write("not-a-secret\n")
with open(os.path.join(unzipped, "vault.yml"), "w", encoding="utf-8") as file:
    file.write("varundo_password: alices-password\n")
made = subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", vault_password,
                       "vault.yml"], cwd=unzipped, env=env, capture_output=True, text=True,
                      check=False, timeout=300)
shutil.copy(os.path.join(work, "windows-hosts"), os.path.join(unzipped, "hosts"))
command = subprocess.run([os.path.join(source, "tools/doc-block"),
                          os.path.join(source, "docs/fleet.md"), "the play's command"],
                         capture_output=True, text=True, check=False).stdout
checked = subprocess.run(["sh", "-c", command.strip() + " --syntax-check"], cwd=unzipped, env=env,
                         input="not-a-secret\n", capture_output=True, text=True, check=False,
                         timeout=900)
if made.returncode != 0 or not command or checked.returncode != 0:
    fail(f"fleet.md's command: {command!r}: {made.stderr}{checked.stdout}{checked.stderr}")

# The first play on this machine, as the user and the password it names.
play = plays[SET_PLAY][1]
local_path = local_play(SET_PLAY, os.path.join(work, "program"))
ACCOUNT = ("-e", "varundo_user=alice", "-e", "varundo_password=not-a-secret")

CHECK, ACCOUNT_CHECK, FOUND, SET, READ_AGAIN = (
    "Check the identifier", "Check the user and the password",
    "Show the location found, and the drift in check mode", "Set the user's location",
    "Read the user's location again")


def run(case, *args, want_rc, account=ACCOUNT):
    """Runs the local play; returns each task's result by name."""
    done = playbook(local_path, "-i", "localhost,", *account, *args)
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


def set_directly(*geoids):
    """Sets each identifier in turn with the program, outside the play."""
    for geoid in geoids:
        wine_in(work, zip_exe, geoid)


first = geo()
if first.get("Nation") in ("", None, "176") or "Region" in first:
    fail(f"a new prefix holds another nation than the Netherlands and no region: not {first}")
if os.path.exists(kept):
    os.remove(kept)


def read_text(path):
    """The file's text, its line ends as they are, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as file:
            return file.read()
    except OSError:
        return None


def kept_lines(values):
    """The kept file's text for these Geo values, as every recipe writes it."""
    return "".join(f"{name} {values.get(name, 'none')}\r\n" for name in ("Nation", "Region", "Name"))


# A wrong password stops the play at its first task as the user: nothing is
# made on the host before it.
as_user = [task.get("become", False) for task in play["tasks"]]
makes = [any(module in task for module in ("ansible.windows.win_file", "ansible.windows.win_copy",
                                             *LEFT_OUT)) and not task.get("become")
         for task in play["tasks"]]
if True not in as_user or True in makes[:as_user.index(True)]:
    fail("set-location.yml makes something on the host before its first task as the user")
# Check mode predicts the real run: from each state, the drift it shows and
# what the real run's last task then reports agree, and are as given. The
# first state is the new profile itself.
for case, before, geoid, verdict in (
        ("a new profile", (), "0xB0", "changed"),
        ("the one wanted already", (), "0xB0", "ok"),
        ("a nation last", ("0x5E",), "0xB0", "changed"),
        ("a region last, after the nation wanted", ("0xB0", "0x989E"), "0xB0", "ok"),
        ("a region last, after another nation", ("0x5E", "0x989E"), "0xB0", "changed"),
        ("a region, then a nation", ("0x989E", "0x5E"), "0xB0", "changed"),
        ("a nation last, after the region wanted", ("0x989E", "0x5E"), "0x989E", "ok"),
        ("another region last", ("0x292D",), "0x989E", "changed")):
    set_directly(*before)
    held = geo()
    checked = run(f"{case}, check mode", "--check", "-e", f"varundo_geoid={geoid}", want_rc=0)
    expect(f"{case}, check mode", checked, {FOUND: verdict, SET: "skipped", READ_AGAIN: "ok"}, held)
    done = run(f"{case}, the real run", "-e", f"varundo_geoid={geoid}", want_rc=0)
    kind = "Region" if geoid == "0x989E" else "Nation"
    expect(f"{case}, the real run", done, {FOUND: "ok", SET: "ok", READ_AGAIN: verdict},
           dict(held, **{kind: str(int(geoid, 16))}, Name="001" if geoid == "0x989E" else "NL"))
    # The output names the location the play found, to set it back.
    found = (f"Found: Nation {held.get('Nation', 'none')}, Region {held.get('Region', 'none')}, "
             f"Name {held.get('Name', 'none')}; {int(geoid, 16)} wanted")
    if done.get(FOUND, {}).get("msg") != found:
        fail(f"{case}: the play shows {done.get(FOUND, {}).get('msg')!r}, want {found!r}")
# The first real run kept what it found, and none after it replaced it.
if read_text(kept) != kept_lines(first):
    fail(f"the play's kept file holds {read_text(kept)!r}, want {kept_lines(first)!r}")
set_directly("0x989E", "0xB0")
WORLD_THEN_NL = {"Name": "NL", "Nation": "176", "Region": "39070"}
# A rerun, with the password from the vault, as fleet.md gives it.
expect("a rerun", run("a rerun", want_rc=0,
                      account=("-e", "varundo_user=alice", "-e",
                               "@" + os.path.join(unzipped, "vault.yml"),
                               "--vault-password-file", vault_password)),
       {ACCOUNT_CHECK: "ok", SET: "ok", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# A refused identifier: failed, the report in the output.
results = run("a refused identifier", "-e", "varundo_geoid=0xFFFF", want_rc=2)
expect("a refused identifier", results, {SET: "failed"}, WORLD_THEN_NL)
if "Set failed: 0xFFFF (65535) not found." not in results.get(SET, {}).get("stdout", ""):
    fail(f"a refused identifier: the report is not in the output: {results.get(SET)}")
# Check mode: the drift to a region that is not the one set (Europe) and to
# a country that is not (Germany) is shown, none to the country set now or
# to the region set before it, which the country left as it was; and the
# program is not run.
for case, geoid, drift in (("a region not set", "0x292D", "changed"),
                           ("a country not set", "0x5E", "changed"),
                           ("the country set", "0xB0", "ok"),
                           ("the region set before", "0x989E", "ok")):
    expect(f"check mode, {case}",
           run(f"check mode, {case}", "--check", "-e", f"varundo_geoid={geoid}", want_rc=0),
           {FOUND: drift, SET: "skipped", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# Anything but a quoted 0x and 1 to 8 hexadecimal digits is refused before
# anything changes: a decimal, a code, hexadecimal without 0x, 0x alone or
# too many digits would each be read as another location, or none.
for given in ("94", "1234", "DE", "B0", "0x", "0x123456789", "0xB0zz"):
    results = run(f"varundo_geoid={given}", "-e", f"varundo_geoid={given}", want_rc=2)
    expect(f"varundo_geoid={given}", results, {CHECK: "failed"}, WORLD_THEN_NL)
    if SET in results:
        fail(f"varundo_geoid={given}: the program ran: {results[SET]}")
    if "write 0x and the hexadecimal" not in results.get(CHECK, {}).get("msg", ""):
        fail(f"varundo_geoid={given}: the message does not say what to type: {results.get(CHECK)}")
# Without the user, or without the password, the play stops before anything
# changes, and names the setting that is missing.
for missing, account in (("varundo_user", ACCOUNT[2:]), ("varundo_password", ACCOUNT[:2]),
                         ("varundo_user", ())):
    case = f"without {' and '.join(account[1::2]) or 'either'}"
    shutil.rmtree(os.path.join(work, "program"), ignore_errors=True)
    results = run(case, "-e", "varundo_geoid=0x5E", want_rc=2, account=account)
    expect(case, results, {CHECK: "ok", ACCOUNT_CHECK: "failed"}, WORLD_THEN_NL)
    if not results.get(ACCOUNT_CHECK, {}).get("msg", "").startswith(f"{missing} is not set"):
        fail(f"{case}: the message does not name {missing}: {results.get(ACCOUNT_CHECK)}")
    if os.path.exists(os.path.join(work, "program")):
        fail(f"{case}: the program's folder was made")
# The same location in either case of its digits: set once, then ok.
expect("0xb0 after 0xB0", run("0xb0 after 0xB0", "-e", "varundo_geoid=0xb0", want_rc=0),
       {CHECK: "ok", SET: "ok", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# An identifier written without quotes is YAML's number: refused before
# anything changes. Past that check, the number given sets another location
# (94 is read as 0x94), and the set fails with the report that says which.
results = run("an unquoted 0x5E", "-e", '{"varundo_geoid": 94}', want_rc=2)
expect("an unquoted 0x5E", results, {CHECK: "failed"}, WORLD_THEN_NL)
if SET in results:
    fail(f"an unquoted 0x5E: the program ran: {results[SET]}")
results = run("an unquoted 0x5E, unchecked", "--start-at-task", "Read the user's location", "-e",
              '{"varundo_geoid": 94}', want_rc=2)
LIBYA = dict(WORLD_THEN_NL, Name="LY", Nation="148")
expect("an unquoted 0x5E, unchecked", results, {SET: "failed"}, LIBYA)
if "GeoLocation is set to 94 (148)." not in results.get(SET, {}).get("stdout", ""):
    fail(f"an unquoted 0x5E, unchecked: the report is not in the output: {results.get(SET)}")
GERMANY = dict(WORLD_THEN_NL, Name="DE", Nation="94")
expect("a quoted 0x5E", run("a quoted 0x5E", "-e", "varundo_geoid=0x5E", want_rc=0),
       {CHECK: "ok", SET: "ok", READ_AGAIN: "changed"}, GERMANY)
WORLD_THEN_NL = GERMANY
# A program that cannot run: failed, with Wine's reason.
results = run("a missing program", "--start-at-task", SET, "-e",
              "varundo_folder=" + os.path.join(work, "nothing-here"), "-e",
              json.dumps({"geo_before": {"properties": {
                  name: {"type": "REG_SZ", "value": value} for name, value in geo().items()}}}),
              want_rc=2)
expect("a missing program", results, {SET: "failed"}, WORLD_THEN_NL)
if "failed to open" not in results.get(SET, {}).get("stderr", ""):
    fail(f"a missing program: the reason is not given: {results.get(SET)}")

# The drift check, as written, against what Wine wrote for each identifier
# of the table set one after another: right after each set it sees no
# drift; for the one set before it, it sees drift when that one was of the
# same kind, whose value the set replaced, and none when it was of the
# other kind, which the set left as it was.
kinds = os.path.join(os.path.abspath(kinds_dir) + ("-in-root" if wine_root else ""), "kinds.out")
states = []
with open(kinds, encoding="utf-8", errors="replace") as file:
    for line in file.read().replace("\r", "").splitlines():
        words = line.split()
        if words[:1] == ["id"]:
            states.append({"id": int(words[1]), "kind": words[2], "geo": {}})
        elif len(words) == 3 and words[1] == "REG_SZ" and states:
            states[-1]["geo"][words[0]] = {"type": "REG_SZ", "value": words[2]}
drift_task = next(task for task in play["tasks"] if task["name"] == FOUND)
cases = []
for number, state in enumerate(states):
    cases.append({"wanted": f"0x{state['id']:X}", "geo": state["geo"], "drift": False})
    if number:
        before = states[number - 1]
        cases.append({"wanted": f"0x{before['id']:X}", "geo": state["geo"],
                      "drift": before["kind"] == state["kind"]})
drift_play = [{
    "name": "The drift check for every identifier", "hosts": "localhost", "connection": "local",
    "gather_facts": False,
    "vars": {"cases": cases, "ansible_python_interpreter": "/usr/bin/python3"},
    "tasks": [{
        "name": FOUND, "ansible.builtin.debug": drift_task["ansible.builtin.debug"],
        "changed_when": drift_task["changed_when"],
        "loop": "{{ cases }}",
        "vars": dict(drift_task["vars"], varundo_geoid="{{ item.wanted }}",
                     geo_before={"properties": "{{ item.geo }}"}),
    }],
}]
drift_path = os.path.join(work, "drift-play.yml")
with open(drift_path, "w", encoding="utf-8") as file:
    yaml.safe_dump(drift_play, file, sort_keys=False)
done = playbook(drift_path, "-i", "localhost,", "--check")
try:
    looped = json.loads(done.stdout)["plays"][0]["tasks"][0]["hosts"]["localhost"]["results"]
except (json.JSONDecodeError, KeyError, IndexError):
    looped = []
    fail(f"the drift check for every identifier did not run:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
wrong = [f"{case['wanted']} with {case['geo']}: {'no drift' if case['drift'] else 'drift'}"
         for case, result in zip(cases, looped) if bool(result.get("changed")) != case["drift"]]
if len(states) != 300 or len(looped) != len(cases) or wrong:
    fail(f"the drift check, for {len(states)} identifiers read from {kinds}: {len(wrong)} wrong: "
         + "; ".join(wrong[:10]))
if not any(case["wanted"] == "0x14D" and not case["drift"] for case in cases):
    fail("the drift check was not checked for 0x14D")
# (The cases of the one set before are every second one from the third.)
if {case["drift"] for case in cases[2::2]} != {True, False}:
    fail("the drift check was not checked for an earlier set of each kind")

# The logon task starts and goes on on battery power, and starts a run for
# each logon while another runs (Parallel), as on a multi-session host.
logon_task = next(task for task in plays[LOGON_PLAY][1]["tasks"]
                  if "community.windows.win_scheduled_task" in task)
scheduled = logon_task["community.windows.win_scheduled_task"]
for setting in ("disallow_start_if_on_batteries", "stop_if_going_on_batteries"):
    if scheduled.get(setting) is not False:
        fail(f"the logon task's {setting} is {scheduled.get(setting)}, want false")
if scheduled.get("multiple_instances") != 0:
    fail(f"the logon task's multiple_instances is {scheduled.get('multiple_instances')}, want 0")

# The play as written, but the task, from where the zip was unzipped: it
# copies the zip's program and script to the program's folder.
logon_folder = os.path.join(work, "logon-program")
done = playbook(local_play(LOGON_PLAY, logon_folder), "-i", "localhost,", "-e",
                "varundo_geoid=0xB0")
for copied in ("varundo.exe", "fleet/varundo-set.cmd"):
    try:
        with open(os.path.join(unzipped, copied), "rb") as shipped, \
                open(os.path.join(logon_folder, os.path.basename(copied)), "rb") as installed:
            same = shipped.read() == installed.read()
    except OSError:
        same = False
    if done.returncode != 0 or not same:
        fail(f"the logon play did not copy the zip's {copied}:\n{done.stdout[-2000:]}")


def task_state(result):
    """The state the scheduled task would be given, from the play's output."""
    try:
        tasks = json.loads(result.stdout)["plays"][0]["tasks"]
        return next(task["hosts"]["localhost"]["msg"] for task in tasks
                    if task["task"]["name"] == "Run varundo at each user's logon")
    except (json.JSONDecodeError, KeyError, IndexError, StopIteration):
        return None


if task_state(done) != "the task's state: present":
    fail(f"the logon play gives the task {task_state(done)}, want present")

# The task's command, as Task Scheduler gives cmd.exe its arguments, for a
# location set from Germany, one the program refuses, a mistyped
# identifier, no program, and a log left read-only after a success with
# the location changed since.
arguments = scheduled["actions"][0]["arguments"]
windows_script = wine_tool("winepath", "-w",
                           os.path.join(logon_folder, "varundo-set.cmd")).stdout.strip()
temp = wine_in(work, "cmd", "/c", "echo %TEMP%").stdout.strip()
log = wine_tool("winepath", "-u", temp + "\\varundo.log").stdout.strip()
NOT_SET = "The location was not set.\r\n"
BANNER = wine_in(work, zip_exe).stdout.splitlines()[0]  # the usage text's first line
program = os.path.join(logon_folder, "varundo.exe")
windows_program = wine_tool("winepath", "-w", program).stdout.strip()
set_directly("0x5E")
germany = geo()


def run_task(geoid):
    """Runs the task's command for geoid; returns its status and the log."""
    command = arguments.replace("{{ varundo_script }}", windows_script)
    command = command.replace("{{ varundo_geoid }}", geoid)
    with open(os.path.join(work, "logon-task.cmd"), "w", encoding="utf-8", newline="") as file:
        file.write(f"@cmd {command}\r\n@echo %errorlevel% >status\r\n")
    status = os.path.join(work, "status")
    if os.path.exists(status):
        os.remove(status)
    wine_in(work, "cmd", "/c", "logon-task.cmd")
    code = (read_text(status) or "").strip()
    # The log but the emulator's lines, which a program that cmd started
    # may add there as it ends.
    logged = "".join(line for line in (read_text(log) or "").splitlines(keepends=True)
                     if not EMULATOR_CRASH.match(line))
    return code, logged


for case, geoid, want_status, want_log, nation in (
        ("0xB0 from Germany", "0xB0", "0",
         kept_lines(germany) + f"{BANNER}\r\n\r\nGeoLocation is set to 0xB0 (176).\r\n", "176"),
        ("0xFFFF", "0xFFFF", "1", "Set failed: 0xFFFF (65535) not found.\r\n" + NOT_SET, "176"),
        ("a mistyped identifier", "Belgium", "2",
         'GEOID is "Belgium": write 0x and the hexadecimal number, such as 0xB0.\r\n', "176"),
        ("no program", "0x5E", "1",
         f'"{windows_program}" is not there: the location was not set.\r\n', "176")):
    if case == "no program":
        os.rename(program, program + ".away")
    code, logged = run_task(geoid)
    if case == "no program":
        os.rename(program + ".away", program)
    if code != want_status or not (logged == want_log if want_status != "1" else
                                   logged.endswith(want_log)):
        fail(f"the logon task for {case} exits {code} and logs {logged!r}, want {want_log!r}")
    if geo().get("Nation") != nation:
        fail(f"the logon task for {case} leaves Nation {geo().get('Nation')}, want {nation}")
os.chmod(log, 0o444)
set_directly("0x5E")
code, logged = run_task("0xB0")
os.chmod(log, 0o644)
if code != "1" or geo().get("Nation") != "94":
    fail(f"with a read-only log, the logon task exits {code} and leaves Nation "
         f"{geo().get('Nation')}, want 1 and 94")

# varundo_remove: the task is removed, and the folder the play made.
done = playbook(local_play(LOGON_PLAY, logon_folder), "-i", "localhost,", "-e",
                "varundo_remove=true")
if done.returncode != 0 or os.path.exists(logon_folder) or \
        task_state(done) != "the task's state: absent":
    fail(f"varundo_remove=true leaves {os.listdir(logon_folder) if os.path.exists(logon_folder) else 'no folder'}"
         f" and gives the task {task_state(done)}:\n{done.stdout[-2000:]}")

wine_tool("wineserver", "-k")
if os.path.exists(emulator_crashes):
    with open(emulator_crashes, encoding="utf-8") as file:
        crashes = len(file.readlines())
    if crashes:
        print(f"the emulator crashed {crashes} times as a Wine process ended: "
              "its message was left out of what the test reads")
if os.path.exists(wine_lost):
    with open(wine_lost, encoding="utf-8") as file:
        print(f"Wine lost its server {len(file.readlines())} times: those commands ran again")
if failures:
    sys.exit(1)
print("ok: the plays of fleet/: their syntax, check mode and the real run "
      "of the first from eight states, and eighteen more runs, the location it keeps, "
      f"the drift check for {len(states)} identifiers, and the logon task and its removal")
