#!/usr/bin/env python3
"""Writes the H.264 fuzz seeds under fuzz/corpus/ from the bitstream tests' sample
streams (build/ovrin-va/h264-samples-<hash of make_samples.sh>, made by
ovrin-va-stream-tests).

    fuzz/h264_seeds.py build/ovrin-va/h264-samples-*
"""
import pathlib
import re
import sys

samples = pathlib.Path(sys.argv[1])
corpus = pathlib.Path(__file__).resolve().parent / "corpus"
names = ["a", "b", "c", "d", "openh264_1366x768", "openh264_1920x1080",
         "interlaced", "yuv444", "yuv420p10"]


def units(stream):
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", stream)]
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(stream)
        unit = stream[start:end].rstrip(b"\x00")
        if unit:
            yield unit


def write(folder, name, data):
    path = corpus / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)


for name in names:
    stream = (samples / f"{name}.h264").read_bytes()
    write("h264_stream", name, stream[:1500])
    sps = pps = None
    slices = 0
    for unit in units(stream):
        kind = unit[0] & 0x1F
        if kind == 7:
            sps = unit
            write("h264_sps", name, unit)
        elif kind == 8:
            pps = unit
            write("h264_pps", name, unit)
        elif kind in (1, 5) and sps and pps and slices < 3 and len(sps) < 256 and len(pps) < 256:
            head = unit[:96]
            write("h264_rbsp", f"{name}_{slices}", head[1:])
            write("h264_slice", f"{name}_{slices}", bytes([len(sps), len(pps)]) + sps + pps + head)
            slices += 1
