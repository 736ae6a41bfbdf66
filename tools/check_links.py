#!/usr/bin/env python3
"""Checks that every relative link and anchor in README.md and docs/*.md resolves.

    tools/check_links.py [ROOT]      (default: the source root)

A link is `[text](target)` or an image `![text](target)`; a target of a
scheme (https:, mailto:) is left alone. Its file must exist, and its anchor,
if any, must be one that GitHub makes for a heading of that file: the
heading's text in lower case, its punctuation dropped, spaces as '-', and a
repeated one suffixed -1, -2, ... Prints every broken link and exits
non-zero when there is any.
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif fence == match.group(1):
                fence = None
            continue
        if fence is None:
            yield number, line


def paragraphs(text):
    """The prose's paragraphs, each joined into one line (a link may be
    wrapped), with the number of its first line."""
    start, lines = None, []
    for number, line in prose_lines(text):
        if line.strip():
            start = start or number
            lines.append(line.strip())
            continue
        if lines:
            yield start, " ".join(lines)
        start, lines = None, []
    if lines:
        yield start, " ".join(lines)


def slug(heading):
    """GitHub's anchor of a heading's text, before duplicates are counted."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML tags
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)  # punctuation, backticks among it
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def broken_links(root):
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    cache = {}
    for page in pages:
        for number, paragraph in paragraphs(page.read_text(encoding="utf-8")):
            paragraph = re.sub(r"`[^`]*`", "", paragraph)  # code spans hold no links
            for target in LINK.findall(paragraph):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                linked = (page.parent / file_part).resolve() if file_part else page
                where = f"{page.relative_to(root)}:{number}: {target}"
                if not linked.exists():
                    yield f"{where}: no such file"
                    continue
                if anchor and linked.suffix == ".md":
                    if linked not in cache:
                        cache[linked] = anchors(linked)
                    if anchor not in cache[linked]:
                        yield f"{where}: no heading with that anchor"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    broken = list(broken_links(root.resolve()))
    for line in broken:
        print(line)
    print(f"links: {'clean' if not broken else f'{len(broken)} BROKEN'}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
