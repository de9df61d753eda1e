#!/usr/bin/python3
"""The copyright file, debian/copyright: machine-readable copyright-format
1.0 that python3-debian parses strictly; every Files pattern matches a path
of the source tree; every licence name is a short name, or one with
Debian's "with KEYWORD exception" form; each licence named has its text, and
each text is named; the table of identifiers, taken from the vendor's
documentation, has a paragraph of its own that names the licence and the
source its header names; the texts of Expat and CC BY 4.0 are the tree's
own, LICENSE and data/CC-BY-4.0.txt; and the file holding the CC BY text is
under the licence its closing notice gives it, CC0. Run by ctest.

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

# The table's header and its paragraph tell the same source and licence.
TABLE = "data/geoids.tsv"
with open(os.path.join(source, TABLE), encoding="utf-8") as file:
    header = "".join(line[1:] for line in file if line.startswith("#"))
address = re.search(r"https://\S+", header)
table = parsed.find_files_paragraph(TABLE)
if not address or "(CC BY 4.0)" not in " ".join(header.split()):
    fail(f"the header of {TABLE} names no source address or not its licence, CC BY 4.0")
elif table is None or table.files == ("*",) or table.license.synopsis != "CC-BY-4.0":
    fail(f"no paragraph of its own gives {TABLE} its licence, CC-BY-4.0")
elif address.group(0) not in (table.comment or ""):
    fail(f"the paragraph of {TABLE} does not name its source, {address.group(0)}")
with open(os.path.join(source, "data/CC-BY-4.0.txt"), encoding="utf-8") as file:
    cc_by = file.read().strip()
given = [paragraph.license.text for paragraph in parsed.all_paragraphs()
         if not isinstance(paragraph, dep5.Header) and paragraph.license.synopsis == "CC-BY-4.0"
         and paragraph.license.text]
if given != [cc_by]:
    fail("the text of CC-BY-4.0 is not the one in data/CC-BY-4.0.txt, once")
with open(os.path.join(source, "LICENSE"), encoding="utf-8") as file:
    expat = file.read().split("\n\n", 2)[2].strip()
if parsed.find_files_paragraph("LICENSE").license.synopsis != "Expat" or [
        paragraph.license.text for paragraph in parsed.all_paragraphs()
        if not isinstance(paragraph, dep5.Header) and paragraph.license.synopsis == "Expat"
        and paragraph.license.text] != [expat]:
    fail("LICENSE is not under Expat, or the text of Expat is not LICENSE's, once")
licence_text = parsed.find_files_paragraph("data/CC-BY-4.0.txt")
if "CC0 Public Domain Dedication" not in " ".join(cc_by.split()) or licence_text is None \
        or licence_text.license.synopsis != "CC0-1.0":
    fail("data/CC-BY-4.0.txt is not under CC0-1.0, as the notice that closes it says")

for name in sorted(named - texts):
    fail(f"the licence {name} is named but its text is not given")
for name in sorted(texts - named):
    fail(f"the text of {name} is given but no paragraph names it")

if failures:
    sys.exit(1)
print(f"ok: {copyright_path} parses, its patterns match the tree, {len(texts)} licences")
