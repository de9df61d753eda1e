#!/usr/bin/python3
"""A stand-in for ansible.windows.win_reg_stat, for the recipe test: reads a
key of the Wine prefix with wine reg query (through the program that
VARUNDO_WINE names) and answers as win_reg_stat does for a key, with each
string value under properties."""
import os
import re
import subprocess

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "str", "required": True}},
                           supports_check_mode=True)
    key = re.sub(r"^HKCU:\\", r"HKCU\\", module.params["path"])
    done = subprocess.run([os.environ["VARUNDO_WINE"], "reg", "query", key], capture_output=True,
                          text=True, check=False, timeout=300)
    # Whether the key exists, by the key's own line in the output rather than
    # the exit status, which a crash of the emulator under Wine changes.
    if not re.search(r"^HKEY_CURRENT_USER\\" + re.escape(key[len("HKCU\\"):]) + r"\r?$",
                     done.stdout, re.M | re.I):
        module.exit_json(changed=False, exists=False)
    properties = {
        name: {"type": kind, "value": value, "raw_value": value}
        for name, kind, value in re.findall(r"^ +(\S+) +(REG_SZ) +(.*?)\r?$", done.stdout, re.M)
    }
    module.exit_json(changed=False, exists=True, properties=properties, sub_keys=[])


if __name__ == "__main__":
    main()
