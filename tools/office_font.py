#!/usr/bin/python3
"""Subsets GNU Unifont (Debian's fonts-unifont) into the office view's pixel
font: the characters the page shows, printable ASCII, CJK and full-width
punctuation, and the common Chinese characters (the first level of GB 2312),
written as WOFF2.

    office_font.py --font unifont.otf --text FILE --out FONT.woff2
"""
import argparse
import logging
import sys

from fontTools import subset


def common_characters():
    chars = {chr(c) for c in range(0x20, 0x7F)}
    chars |= {chr(c) for c in range(0x3000, 0x3040)}   # CJK symbols and punctuation
    chars |= {chr(c) for c in range(0xFF01, 0xFF5F)}   # full-width forms
    chars |= set("…—“”‘’·▌")
    for lead in range(0xB0, 0xD8):                     # GB 2312 level 1
        for trail in range(0xA1, 0xFF):
            try:
                chars.add(bytes([lead, trail]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return chars


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--font", required=True)
    parser.add_argument("--text", required=True, help="file with the page's own texts")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    with open(args.text, encoding="utf-8") as f:
        chars = common_characters() | {c for c in f.read() if ord(c) >= 0x20}
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    # Unifont sets an OS/2 range bit above the table's defined ones, which the
    # recalculation refuses; the ranges of the full font are a superset anyway.
    options.prune_unicode_ranges = False
    font = subset.load_font(args.font, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text="".join(sorted(chars)))
    subsetter.subset(font)
    subset.save_font(font, args.out, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
