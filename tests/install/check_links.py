#!/usr/bin/env python3
"""check_links.py FOLDER: every relative link of the Markdown files under
FOLDER names a file there, and its #anchor a heading of that file (as the
usual Markdown renderers make anchors of headings). Prints each broken link;
exit code 1 when there is one."""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.MULTILINE)
FENCE = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)


def anchors(path):
    text = FENCE.sub("", path.read_text(encoding="utf-8"))
    result = set()
    for heading in HEADING.findall(text):
        heading = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
        result.add(re.sub(r"[^\w\- ]", "", heading).replace(" ", "-"))
    return result


def main(folder):
    root = pathlib.Path(folder).resolve()
    broken = []
    pages = sorted(root.rglob("*.md"))
    if not pages:
        print(f"no Markdown file under {root}")
        return 1
    for page in pages:
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto:, ...
            file_part, _, anchor = target.partition("#")
            linked = (page.parent / file_part).resolve() if file_part else page
            where = f"{page.relative_to(root)}: {target}"
            if root not in linked.parents and linked != root:
                broken.append(f"{where} (outside the documentation)")
            elif not linked.exists():
                broken.append(f"{where} (no such file)")
            elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
                broken.append(f"{where} (no such heading)")
    for line in broken:
        print(line)
    print(f"{len(pages)} pages, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
