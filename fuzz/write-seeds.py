#!/usr/bin/python3
"""Writes the small seed corpus of each fuzz target: write-seeds.py OUT_DIR
makes OUT_DIR/<target>/ with a few valid inputs and near misses."""
import io
import os
import struct
import sys
import tarfile


def wav(rate, channels, bits, samples, fmt_tag=1, extensible=False):
    block = channels * bits // 8
    if extensible:
        fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0,
                          fmt_tag, b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    else:
        fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    if fmt_tag == 3:
        data = b"".join(struct.pack("<f", s) for s in samples)
    else:
        scale = (1 << (bits - 1)) - 1
        width = bits // 8
        data = b""
        for s in samples:
            v = int(s * scale)
            data += (v + 128 if bits == 8 else v).to_bytes(width, "little", signed=bits != 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + struct.pack("<I", 4) + b"INFO"
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tar_bz2(entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:bz2", format=tarfile.USTAR_FORMAT) as tar:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = payload
                tar.addfile(info)
    return out.getvalue()


def seeds():
    ramp = [i / 40.0 - 0.5 for i in range(40)]
    yield "wav", {
        "pcm16-16k.wav": wav(16000, 1, 16, ramp),
        "pcm8-8k-stereo.wav": wav(8000, 2, 8, ramp),
        "pcm24-44101.wav": wav(44101, 1, 24, ramp),
        "pcm32-48k.wav": wav(48000, 2, 32, ramp),
        "float-22050.wav": wav(22050, 1, 32, ramp, fmt_tag=3),
        "extensible-96k.wav": wav(96000, 1, 16, ramp, extensible=True),
        "truncated.wav": wav(16000, 1, 16, ramp)[:50],
    }
    yield "strict-json", {
        "object.json": b'{"a":[1,-2.5e3,true,false,null],"b":{"c":"\\u00e9\\ud83d\\ude00\\n"},"a":"dup"}',
        "nested.json": b"[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]",
        "bad-comma.json": b'{"a":1,}',
        "utf8.json": '"caf\u00e9 \u2603"'.encode(),
    }
    yield "voice-fingerprint", {
        "profile.json": b'{"version":1,"model_id":"speaker-campplus-zh-en","enrolled_secs":12.0,'
                        b'"embeddings":[[0.01,-0.02,0.5],[0.3,1e-7,-0.25]]}',
        "array.json": b'[1,"m",8.5,[[1.0,0.0]]]',
        "extra-keys.json": b'{"version":1,"x":[1],"model_id":"m","enrolled_secs":3.4e38,"embeddings":[]}',
    }
    yield "word-fixes", {
        "fixes.txt": "# comment\nclawed code => Claude Code\n  teh=>the  \n\nno arrow\n=> empty\nna\u00efve => naive\n"
                     .encode(),
        "spoken.txt": b"um so clawed code, uh, is teh best. Don't stop\n",
    }
    yield "settings", {
        "defaults.json": b"{}",
        "some.json": b'{"shortcut":"Ctrl+Alt+Space","mode":"hold","overlay_position":"top-right",'
                     b'"word_fixes":"clawed => Claude","history_keep":null,"install_id":"x","unknown":[1,{"a":null}]}',
        "duplicate.json": b'{"history_keep":1,"history_keep":2}',
        "wrong-type.json": b'{"history_keep":"20"}',
    }
    history_lines = [
        b'{"id":"a","started_at_ms":5,"duration_ms":1500,"text":"hello","words":1,"target_client":null,'
        b'"undelivered":false}',
        b'{"id":"","started_at_ms":5,"duration_ms":1,"text":"x","words":1,"target_client":"gtk3-im:gedit",'
        b'"undelivered":true,"spoken":"eks"}',
        b'{"id":"a","started_at_ms":5,"duration_ms":1,"text":"\u00e9\n","words":2,"target_client":null,'
        b'"undelivered":false}',
        b'{"id":"5-1","started_at_ms":7,"duration_ms":1,"text":"","words":0,"target_client":null,"undelivered":false}',
        b'not json',
        b'',
    ]
    yield "history", {
        "keep-3.jsonl": b"\x03" + b"\n".join(history_lines) + b"\n",
        "no-limit.jsonl": b"\xff" + b"\r\n".join(history_lines),
        "keep-0.jsonl": b"\x00" + history_lines[0] + b"\n",
    }
    yield "archive", {
        "model.tar.bz2": tar_bz2([
            ("model-x/", "dir", b""),
            ("model-x/model.onnx", "file", b"onnx"),
            ("model-x/tokens.txt", "file", b"a 1\nb 2\n"),
            ("model-x/test_wavs/0.wav", "file", wav(16000, 1, 16, [0.0] * 8)),
            ("model-x/README.md", "file", b"skipped"),
        ]),
        "hostile.tar.bz2": tar_bz2([
            ("model-x/../../escape", "file", b"x"),
            ("/model-x/tokens.txt", "file", b"x"),
            ("model-x/model.onnx", "symlink", "/etc/passwd"),
            ("model-x/tokens.txt", "hardlink", "model-x/model.onnx"),
            ("model-x/test_wavs/./a.wav", "file", b"x"),
        ]),
    }


def main():
    out = sys.argv[1]
    for target, files in seeds():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main()
