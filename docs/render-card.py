#!/usr/bin/python3
"""Render Feishu interactive cards as the chat shows them, into one PNG.

    docs/render-card.py CARD.json [CARD.json ...] OUT.png

Each CARD is the webhook body ({"msg_type": "interactive", "card": {...}}) or
the bare card. A file may also be the whole output of tools/localrun: the
first JSON object in it that holds a card is used, so

    build/tools/localrun samples/ec2-bitcoin-dns.json > /tmp/ec2.txt
    build/tools/localrun samples/s3-malicious-ip-caller.json > /tmp/s3.txt
    docs/render-card.py /tmp/ec2.txt /tmp/s3.txt docs/card.png

remakes docs/card.png, and

    build/tools/localrun samples/s3-malicious-ip-caller.json > /tmp/plain.txt
    CARD_DETAILS=on build/tools/localrun samples/s3-malicious-ip-caller.json > /tmp/details.txt
    docs/render-card.py /tmp/plain.txt /tmp/details.txt docs/card-details.png

docs/card-details.png, and the three samples in one batch as the stack's
queue hands it over (an SQS event whose records' bodies are the samples'
notifications)

    python3 -c 'import glob, json; print(json.dumps({"Records": [
        {"messageId": f, "eventSource": "aws:sqs", "body": json.dumps(dict(
            json.load(open(f))["Records"][0]["Sns"], Type="Notification"))}
        for f in sorted(glob.glob("samples/*.json"))]}))' > /tmp/batch.json
    STORM_DIGEST=2 build/tools/localrun --threshold 0 /tmp/batch.json > /tmp/digest.txt
    docs/render-card.py /tmp/digest.txt docs/card-digest.png

docs/card-digest.png; docs/card-updated.png, a finding's first card and
the card an app bot updates it to (docs/app-bot.md), from the sample with
its occurrences' count, times and updatedAt changed, the update's line
inserted after the card's own element

    python3 - <<'MAKE'
    import json
    event = json.load(open("samples/ec2-bitcoin-dns.json"))
    finding = json.loads(event["Records"][0]["Sns"]["Message"])
    for name, count, last, at in [("first", 1, "2027-01-02T18:00:00.000Z", "2027-01-02T18:00:12.000Z"),
                                  ("update", 5, "2027-01-03T05:58:00.000Z", "2027-01-03T06:00:00.000Z")]:
        finding["time"] = finding["detail"]["updatedAt"] = at
        finding["detail"]["service"].update(count=count, eventLastSeen=last,
                                            eventFirstSeen="2027-01-02T18:00:00.000Z")
        event["Records"][0]["Sns"]["Message"] = json.dumps(finding)
        json.dump(event, open(f"/tmp/{name}.json", "w"))
    MAKE
    CARD_TIME_ZONE=UTC CARD_DETAILS=on build/tools/localrun /tmp/first.json > /tmp/first.txt
    CARD_TIME_ZONE=UTC CARD_DETAILS=on build/tools/localrun /tmp/update.json > /tmp/update.txt
    # /tmp/update.txt's card, with {"tag": "div", "text": {"tag": "lark_md",
    # "content": "Updated 2027-01-03 06:00:00 UTC: seen 5 times, first
    # 2027-01-02 18:00:00 UTC, last 2027-01-03 05:58:00 UTC"}} inserted as
    # its second element, saved as /tmp/updated-card.json
    docs/render-card.py /tmp/first.txt /tmp/updated-card.json docs/card-updated.png

and docs/card-languages.png:

    CARD_LANGUAGES=zh_cn,en_us CARD_TIME_ZONE=Asia/Shanghai \\
        build/tools/localrun samples/ec2-bitcoin-dns.json > /tmp/languages.txt
    docs/render-card.py --language zh_cn /tmp/languages.txt \\
        --language en_us /tmp/languages.txt docs/card-languages.png

A card in several languages shows as a reader of the language given before
it sees it (else its first language). Cards are
laid out side by side on a chat-grey
background and screenshotted with headless Chromium (Debian's `chromium`).
The look imitates Feishu's: a white rounded card, a header band in the
template colour with white title text, and the lark_md body underneath.
Only the parts of lark_md this function uses are rendered (bold, line
breaks, literal spaces, the numeric entities that show a character as
itself, links) and buttons; everything else shows as plain text.
"""

import html
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PAGE_WIDTH = 900
PAGE_PADDING = 16
CARD_GAP = 16
# Headless Chromium will not shrink its viewport below a minimum height and
# paints only background past it, so the shot is taken taller and cut down.
SHOT_SLACK = 256

# Feishu's header templates; the bare colour name is the 600 shade of the
# palette, dark enough to carry white text.
HEADER_COLOURS = {
    "blue": "#245bdb",
    "wathet": "#037eaa",
    "turquoise": "#078372",
    "green": "#2ea121",
    "yellow": "#dc9b04",
    "orange": "#de7802",
    "red": "#d83931",
    "carmine": "#c71e6c",
    "violet": "#a328a8",
    "purple": "#7f3bf5",
    "indigo": "#4954e6",
    "grey": "#646a73",
}
DEFAULT_HEADER_COLOUR = HEADER_COLOURS["grey"]

STYLE = """
* { box-sizing: border-box; margin: 0; padding: 0; }
html, body { background: #f2f3f5; }
body {
  width: %(page)dpx; padding: %(pad)dpx;
  display: flex; gap: %(gap)dpx; align-items: flex-start;
  font-family: "Helvetica Neue", Arial, "Liberation Sans", "Noto Sans",
               "DejaVu Sans", sans-serif;
  color: #1f2329; -webkit-font-smoothing: antialiased;
}
.card {
  flex: 1 1 0; min-width: 0; background: #fff; border-radius: 8px;
  overflow: hidden; border: 1px solid #dee0e3;
  box-shadow: 0 2px 8px rgba(31, 35, 41, 0.08);
}
.header {
  padding: 12px 16px; color: #fff; font-size: 16px; font-weight: 600;
  line-height: 24px; overflow-wrap: anywhere;
}
.body {
  padding: 12px 16px 16px; font-size: 14px; line-height: 22px;
  white-space: pre-wrap; overflow-wrap: anywhere;
}
b { font-weight: 600; }
.link { color: #3370ff; text-decoration: none; }
.body + .body { padding-top: 0; }
.actions { padding: 0 16px 16px; }
.button {
  display: inline-block; padding: 4px 12px; border-radius: 6px;
  font-size: 14px; line-height: 22px; text-decoration: none;
  border: 1px solid #d0d3d6; color: #1f2329; background: #fff;
}
.button.primary { background: #3370ff; border-color: #3370ff; color: #fff; }
"""

# Run by Chromium's --dump-dom pass: records how tall the laid-out page is
# so the screenshot can be cropped to exactly the cards.
MEASURE_SCRIPT = """
document.body.setAttribute("data-height",
    Math.ceil(document.body.getBoundingClientRect().height));
"""


def find_card(text):
    """The card in a webhook body, a bare card, or text containing either."""
    decoder = json.JSONDecoder()
    for start in (m.start() for m in re.finditer(r"\{", text)):
        try:
            value, _ = decoder.raw_decode(text, start)
        except json.JSONDecodeError:
            continue
        if isinstance(value, dict) and isinstance(value.get("card"), dict):
            return value["card"]
        if isinstance(value, dict) and "header" in value:
            return value
    raise ValueError("no card JSON found")


# A link as the function writes it, [text](address); brackets from a finding
# are entities, so they never form one.
LINK = re.compile(r"\[([^\[\]]*)\]\(([^()\s]*)\)")


def lark_md_text_to_html(content):
    # A numeric entity (&#60;) shows its character; then everything is
    # escaped so finding texts such as "<enumerate>" or "&" show as written.
    # The ** markers survive escaping untouched.
    shown = re.sub(r"&#(\d+);", lambda m: chr(int(m.group(1))), content)
    escaped = html.escape(shown, quote=False)
    return re.sub(r"\*\*(.+?)\*\*", r"<b>\1</b>", escaped)


def lark_md_to_html(content):
    parts = []
    content = content.rstrip("\n")
    at = 0
    for link in LINK.finditer(content):
        parts.append(lark_md_text_to_html(content[at:link.start()]))
        parts.append('<a class="link">%s</a>' % lark_md_text_to_html(link.group(1)))
        at = link.end()
    parts.append(lark_md_text_to_html(content[at:]))
    return "".join(parts)


def actions_to_html(actions):
    buttons = []
    for action in actions:
        if action.get("tag") != "button":
            continue
        kind = "button primary" if action.get("type") == "primary" else "button"
        buttons.append(
            '<a class="%s">%s</a>' % (kind, text_to_html(action.get("text", {})))
        )
    return '<div class="actions">%s</div>' % " ".join(buttons)


def text_to_html(text):
    content = text.get("content", "")
    if text.get("tag") in ("lark_md", "markdown"):
        return lark_md_to_html(content)
    return html.escape(content, quote=False)


def in_language(card, language):
    """A card of several languages as a reader of `language` sees it: that
    language's title and elements, else the card's first language's."""
    localized = card.get("i18n_elements")
    if not localized:
        return card
    if language not in localized:
        language = next(iter(localized))
    header = dict(card.get("header", {}))
    title = dict(header.get("title", {}))
    title["content"] = title.get("i18n", {}).get(language, title.get("content", ""))
    header["title"] = title
    return dict(card, header=header, elements=localized[language])


def card_to_html(card):
    header = card.get("header", {})
    colour = HEADER_COLOURS.get(header.get("template"), DEFAULT_HEADER_COLOUR)
    parts = ['<div class="card">']
    parts.append(
        '<div class="header" style="background:%s">%s</div>'
        % (colour, text_to_html(header.get("title", {})))
    )
    for element in card.get("elements", []):
        if element.get("tag") == "div" and "text" in element:
            parts.append('<div class="body">%s</div>' % text_to_html(element["text"]))
        elif element.get("tag") == "action":
            parts.append(actions_to_html(element.get("actions", [])))
    parts.append("</div>")
    return "".join(parts)


def page_html(cards):
    style = STYLE % {"page": PAGE_WIDTH, "pad": PAGE_PADDING, "gap": CARD_GAP}
    return (
        '<!DOCTYPE html><html><head><meta charset="utf-8"><style>%s</style>'
        "</head><body>%s<script>%s</script></body></html>"
        % (style, "".join(card_to_html(c) for c in cards), MEASURE_SCRIPT)
    )


def chromium(profile, *args):
    command = [
        "chromium",
        "--headless",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        "--user-data-dir=" + profile,
    ]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to sandbox as root
    return subprocess.run(
        command + list(args),
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    ).stdout


def page_height(profile, url):
    dom = chromium(profile, "--window-size=%d,2000" % PAGE_WIDTH, "--dump-dom", url)
    match = re.search(r'data-height="(\d+)"', dom)
    if not match:
        raise RuntimeError("chromium did not report the page height")
    return int(match.group(1))


def png_chunks(data):
    offset = 8
    while offset < len(data):
        (length,) = struct.unpack(">I", data[offset : offset + 4])
        kind = data[offset + 4 : offset + 8]
        yield kind, data[offset + 8 : offset + 8 + length]
        offset += 12 + length


def png_chunk(kind, body):
    crc = zlib.crc32(kind + body) & 0xFFFFFFFF
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def crop_png_height(png, height):
    """The top `height` rows of a non-interlaced 8-bit PNG.

    A scanline's filter refers only to the lines above it, so the first rows
    of the decompressed stream are a valid image on their own: no unfiltering
    is needed, only cutting the stream and fixing the header.
    """
    chunks = list(png_chunks(png))
    header = chunks[0][1]
    width, _, depth, colour_type = struct.unpack(">IIBB", header[:10])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    if depth != 8 or header[12] != 0:
        raise RuntimeError("unexpected PNG layout from chromium")
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    kept = pixels[: height * (1 + width * channels)]
    out = [png[:8], png_chunk(b"IHDR", struct.pack(">II", width, height) + header[8:])]
    for kind, body in chunks[1:]:
        if kind == b"IDAT":
            if kept is not None:
                out.append(png_chunk(b"IDAT", zlib.compress(kept, 9)))
                kept = None
        else:
            out.append(png_chunk(kind, body))
    return b"".join(out)


def render(cards, out_png):
    with tempfile.TemporaryDirectory() as work:
        page = os.path.join(work, "card.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(page_html(cards))
        url = "file://" + page
        profile = os.path.join(work, "profile")
        height = page_height(profile, url)
        shot = os.path.join(work, "shot.png")
        chromium(
            profile,
            "--window-size=%d,%d" % (PAGE_WIDTH, height + SHOT_SLACK),
            "--screenshot=" + shot,
            url,
        )
        with open(shot, "rb") as f:
            png = crop_png_height(f.read(), height)
    with open(out_png, "wb") as f:
        f.write(png)
    if shutil.which("optipng"):
        # Lossless, and it roughly halves the size of a mostly flat image.
        subprocess.run(["optipng", "-quiet", "-o5", out_png], check=True, timeout=120)


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: render-card.py [--language LOCALE] CARD.json [...] OUT.png")
    cards = []
    language = None
    paths = iter(argv[1:-1])
    for path in paths:
        if path == "--language":
            language = next(paths, None)
            continue
        with open(path, encoding="utf-8") as f:
            cards.append(in_language(find_card(f.read()), language))
    render(cards, argv[-1])


if __name__ == "__main__":
    main(sys.argv)
