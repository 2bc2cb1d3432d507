#!/usr/bin/env python3
"""Draws docs/report.svg: ifpeer's coloured report of a small topology, as a terminal shows it.

Runs ifpeer (root needed) in a private network and mount namespace with a tmpfs over /run, on a
pseudo-terminal with TERM=xterm-256color, and turns the escape sequences it writes into SVG text
with a legend of what each colour marks. Nothing outside the sandbox is touched.

    sudo python3 docs/report-picture.py [path/to/ifpeer] [docs/report.svg]
"""

import os
import re
import subprocess
import sys
import tty
from html import escape

# lo up; veth-blue with its peer eth0 in the named namespace blue; veth-hidden, down, whose peer
# sits in a namespace without a name (held by a sleeping process), so the search cannot find it.
SETUP = r"""
exec 3>&1 1>&2
mount --make-rprivate /
mount -t tmpfs -o mode=0755 ifpeer-picture /run
mkdir /run/netns
ip link set lo up
ip netns add blue
ip link add veth-blue address 02:00:00:00:00:01 type veth peer name eth0 address 02:00:00:00:00:02 netns blue
ip addr add 198.51.100.1/24 dev veth-blue
ip link set veth-blue up
ip -n blue link set lo up
ip -n blue addr add 192.0.2.9/24 dev eth0
ip -n blue link set eth0 up
unshare --net sleep 60 </dev/null >/dev/null 2>&1 &
holder=$!
while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
ip link add veth-hidden address 02:00:00:00:00:03 type veth peer name eth1 netns $holder
ip addr add 203.0.113.1/24 dev veth-hidden
env -i TERM=xterm-256color "$0" 1>&3
kill $holder
"""

FONT_SIZE = 14
CELL_WIDTH = FONT_SIZE * 0.6021  # advance of the common monospace fonts
LINE_HEIGHT = 19
PAD = 18
BACKGROUND = "#1c1c1c"
FOREGROUND = "#d0d0d0"
LEGEND_COLUMN = 17
FONTS = "'DejaVu Sans Mono', 'Liberation Mono', Menlo, Consolas, monospace"

BASIC = ["#000000", "#800000", "#008000", "#808000", "#000080", "#800080", "#008080", "#c0c0c0",
         "#808080", "#ff0000", "#00ff00", "#ffff00", "#0000ff", "#ff00ff", "#00ffff", "#ffffff"]


def palette(index):
    """The xterm value of a 256-colour palette index."""
    if index < 16:
        return BASIC[index]
    if index < 232:
        steps = [0, 95, 135, 175, 215, 255]
        n = index - 16
        return "#%02x%02x%02x" % (steps[n // 36], steps[n // 6 % 6], steps[n % 6])
    grey = 8 + 10 * (index - 232)
    return "#%02x%02x%02x" % (grey, grey, grey)


def capture(binary):
    """ifpeer's bytes on a raw pseudo-terminal inside the sandbox."""
    master, slave = os.openpty()
    tty.setraw(slave)
    child = subprocess.Popen(
        ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-ec", SETUP, binary],
        stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer has gone
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    err = child.stderr.read()
    if child.wait() != 0:
        sys.exit("capture failed:\n" + err.decode(errors="replace"))
    return out.decode()


def spans(report):
    """Lines of (column, text, bold, faint, colour) runs from the escape sequences."""
    lines = []
    for raw in report.split("\n"):
        runs, column = [], 0
        bold = faint = False
        colour = None
        for piece in re.split(r"(\x1b\[[0-9;]*m)", raw):
            sgr = re.fullmatch(r"\x1b\[([0-9;]*)m", piece)
            if sgr:
                params = [int(p) if p else 0 for p in sgr.group(1).split(";")]
                i = 0
                while i < len(params):
                    p = params[i]
                    if p == 0:
                        bold = faint = False
                        colour = None
                    elif p == 1:
                        bold = True
                    elif p == 2:
                        faint = True
                    elif p == 38 and i + 2 < len(params) and params[i + 1] == 5:
                        colour = palette(params[i + 2])
                        i += 2
                    elif 30 <= p <= 37:
                        colour = BASIC[p - 30]
                    elif 90 <= p <= 97:
                        colour = BASIC[p - 90 + 8]
                    i += 1
            elif piece:
                if piece.strip():  # spaces only need their width
                    runs.append((column, piece, bold, faint, colour))
                column += len(piece)
        lines.append(runs)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def text(x, y, content, bold=False, faint=False, colour=None):
    attributes = ' fill="%s"' % (colour or FOREGROUND)
    if bold:
        attributes += ' font-weight="bold"'
    if faint:
        attributes += ' fill-opacity="0.55"'
    return '<text x="%.1f" y="%d"%s>%s</text>' % (x, y, attributes, escape(content))


def svg(lines):
    legend = [
        ("veth-blue", True, False, palette(63), "interface name"),
        ("UP", False, False, palette(42), "administratively up"),
        ("DOWN", False, False, palette(196), "administratively down"),
        ("192.0.2.9/24", False, False, palette(203), "IPv4 address"),
        ("Veth interface", False, False, palette(33), "veth note"),
        ("1500", False, True, None, "hardware address, MTU (faint)"),
    ]
    columns = max(max((c + len(t) for c, t, *_ in runs), default=0) for runs in lines)
    columns = max(columns, LEGEND_COLUMN + max(len(entry[-1]) for entry in legend) + 1)
    width = int(2 * PAD + columns * CELL_WIDTH)
    body_top = PAD + LINE_HEIGHT
    legend_top = body_top + (len(lines) + 2) * LINE_HEIGHT
    height = legend_top + len(legend) * LINE_HEIGHT + PAD
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family="%s" font-size="%d" xml:space="preserve">'
           % (width, height, width, height, FONTS, FONT_SIZE),
           '<rect width="100%%" height="100%%" rx="8" fill="%s"/>' % BACKGROUND,
           text(PAD, body_top, "# ifpeer", colour="#8a8a8a")]
    for row, runs in enumerate(lines, start=1):
        y = body_top + row * LINE_HEIGHT
        for column, content, bold, faint, colour in runs:
            out.append(text(PAD + column * CELL_WIDTH, y, content, bold, faint, colour))
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#444444"/>'
               % (PAD, legend_top - LINE_HEIGHT, width - PAD, legend_top - LINE_HEIGHT))
    for row, (sample, bold, faint, colour, meaning) in enumerate(legend):
        y = legend_top + row * LINE_HEIGHT
        out.append(text(PAD, y, sample, bold, faint, colour))
        out.append(text(PAD + LEGEND_COLUMN * CELL_WIDTH, y, meaning))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                             else os.path.join(here, "..", "build", "default", "ifpeer"))
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "report.svg")
    report = capture(binary)
    if "\x1b[" not in report:
        sys.exit("no colour in the report:\n" + report)
    with open(target, "w", encoding="utf-8") as f:
        f.write(svg(spans(report)))


if __name__ == "__main__":
    main()
