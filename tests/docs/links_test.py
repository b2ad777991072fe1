#!/usr/bin/env python3
"""The README and the pages in docs/ as a reader follows them: every relative
link names a file that is there, a link to a heading names a heading the page
has (its anchor made as Markdown viewers make it), and every page in docs/ can
be reached from the README by following links.

    links_test.py FOLDER

FOLDER holds README.md (the source tree; an install has none) and docs/.
"""
import re
import sys
from pathlib import Path

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.S | re.M)
CODE_SPAN = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", re.M)


def prose(text):
    """The page without its code: a link or heading inside code is neither."""
    return FENCE.sub("", text)


def anchors(page):
    """Anchors as Markdown viewers make them: lower case, only letters, digits,
    '-', '_' and spaces kept, each space a '-'; a repeated one gets -1, -2..."""
    seen, found = {}, set()
    for title in HEADING.findall(prose(page.read_text(encoding="utf-8"))):
        slug = re.sub(r"[^\w\- ]", "", title.replace("`", "").lower()).replace(" ", "-")
        found.add(slug if slug not in seen else f"{slug}-{seen[slug]}")
        seen[slug] = seen.get(slug, 0) + 1
    return found


def links(page):
    text = CODE_SPAN.sub("", prose(page.read_text(encoding="utf-8")))
    return [target for target in LINK.findall(text) if not re.match(r"[a-z]+:", target)]


def main(folder):
    folder = Path(folder)
    readme = folder / "README.md"
    pages = sorted((folder / "docs").glob("*.md"))
    if not pages:
        return [f"{folder / 'docs'}: no pages"]
    faults, reached = [], set()
    for page in ([readme] if readme.exists() else []) + pages:
        for target in links(page):
            path, _, anchor = target.partition("#")
            to = (page.parent / path).resolve() if path else page.resolve()
            if not to.is_file():
                faults.append(f"{page}: link to {target}: no such file")
            elif anchor and to.suffix == ".md" and anchor not in anchors(to):
                faults.append(f"{page}: link to {target}: {to.name} has no heading #{anchor}")
            elif to.suffix == ".md":
                reached.add((page.resolve(), to))
    if readme.exists():
        seen, todo = {readme.resolve()}, [readme.resolve()]
        while todo:
            here = todo.pop()
            for source, to in reached:
                if source == here and to not in seen:
                    seen.add(to)
                    todo.append(to)
        faults += [f"{page}: no link leads here from the README" for page in pages if page.resolve() not in seen]
    return faults


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: links_test.py FOLDER")
    faults = main(sys.argv[1])
    for fault in faults:
        print(fault, file=sys.stderr)
    sys.exit(1 if faults else 0)
