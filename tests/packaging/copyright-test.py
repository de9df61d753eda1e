#!/usr/bin/python3
"""The .deb's copyright file, as the build makes it: machine-readable
copyright-format 1.0 that python3-debian parses strictly; every Files
pattern matches a path of the source tree; every licence name is a short
name, or one with Debian's "with KEYWORD exception" form; each licence named
has its text, and each text is named. Run by ctest.

Usage: copyright-test.py COPYRIGHT SOURCE_DIR
Exits 77 (skipped) when python3-debian is missing, unless
VARUNDO_REQUIRE_ALL=1.
"""
import os
import re
import sys

copyright_path, source = sys.argv[1:3]
try:
    from debian import copyright as dep5
except ImportError:
    print("SKIPPED: python3-debian is not installed")
    sys.exit(1 if os.environ.get("VARUNDO_REQUIRE_ALL") == "1" else 77)

failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


with open(copyright_path, encoding="utf-8") as file:
    try:
        parsed = dep5.Copyright(file, strict=True)
    except (dep5.Error, ValueError) as error:
        sys.exit(f"FAIL: {copyright_path} does not parse: {error}")

# The source tree's paths, as copyright-format matches them: relative to its
# top, without the version control's files or a build's.
paths = []
for folder, subfolders, files in os.walk(source):
    if folder == source:
        subfolders[:] = [name for name in subfolders if name not in (".git", "build")]
    paths += [os.path.relpath(os.path.join(folder, name), source) for name in files]

SHORT_NAME = r"[A-Za-z0-9][A-Za-z0-9.+-]*"
LICENCE_NAME = re.compile(rf"{SHORT_NAME}( with {SHORT_NAME} exception)?")


def licence_names(synopsis):
    names = [name.strip() for name in re.split(r",? (?:and|or) ", synopsis)]
    for name in names:
        if not LICENCE_NAME.fullmatch(name):
            fail(f"the licence name '{name}' is not a short name or 'NAME with KEYWORD exception'")
    return names


named = set(licence_names(parsed.header.license.synopsis)) if parsed.header.license else set()
texts = set()
for paragraph in parsed.all_paragraphs():
    if isinstance(paragraph, dep5.Header):
        continue
    if isinstance(paragraph, dep5.FilesParagraph):
        for pattern in paragraph.files:
            matcher = dep5.globs_to_re([pattern])
            if not any(matcher.match(path) for path in paths):
                fail(f"Files: {pattern} matches no path of the source tree")
    if paragraph.license.text:
        texts.add(paragraph.license.synopsis)
    else:
        named.update(licence_names(paragraph.license.synopsis))

for name in sorted(named - texts):
    fail(f"the licence {name} is named but its text is not given")
for name in sorted(texts - named):
    fail(f"the text of {name} is given but no paragraph names it")

if failures:
    sys.exit(1)
print(f"ok: {copyright_path} parses, its patterns match the tree, {len(texts)} licences")
