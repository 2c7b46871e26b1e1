#!/usr/bin/python3
"""Writes licenses/THIRD_PARTY_NOTICES.txt from what the program ships or embeds.

Shipped: the speech library's files (the "lib" rows of scripts/npm-packages.txt)
with the components compiled into them (licenses/sources/compiled-in.txt); the
front end's runtime packages (ui/package.json's dependencies and theirs, from
ui/node_modules) with their own licence files; the fonts in dist/assets, which
must each come from one of those packages.

usage: third-party-notices.py [--check]
--check compares with the file in the repository instead of writing it and
exits 1 when they differ or something shipped has no notice (77 when the front
end's packages are not installed).
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET = ROOT / "licenses" / "THIRD_PARTY_NOTICES.txt"
SOURCES = ROOT / "licenses" / "sources"
APACHE = pathlib.Path("/usr/share/common-licenses/Apache-2.0")
LICENCE_NAMES = ("LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE", "license")


class Missing(Exception):
    pass


def speech_library():
    """(package spec, [shipped files]) of the npm rows unpacked into lib/."""
    rows = []
    for line in (ROOT / "scripts" / "npm-packages.txt").read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        spec, _integrity, pattern, dest = line.split()
        if dest == "lib":
            rows.append((spec, pattern.split(",")))
    return rows


def compiled_in():
    rows = []
    for line in (SOURCES / "compiled-in.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        shipped, component, licence, copyright_line = [part.strip() for part in line.split("|")]
        rows.append((shipped, component, licence, copyright_line))
    return rows


def front_end_packages():
    """name -> (version, licence text), the runtime dependencies and theirs."""
    modules = ROOT / "ui" / "node_modules"
    if not modules.is_dir():
        raise FileNotFoundError(modules)
    wanted = list(json.loads((ROOT / "ui" / "package.json").read_text()).get("dependencies", {}))
    found = {}
    while wanted:
        name = wanted.pop()
        if name in found:
            continue
        folder = modules / name
        manifest = json.loads((folder / "package.json").read_text())
        texts = [folder / n for n in LICENCE_NAMES if (folder / n).is_file()]
        if not texts:
            raise Missing(f"{name} has no licence file")
        found[name] = (manifest["version"], texts[0].read_text().strip())
        wanted.extend(manifest.get("dependencies", {}))
    return found


def squash(text):
    return re.sub(r"[^a-z]", "", text.lower())


def check_fonts(packages):
    for font in sorted((ROOT / "dist" / "assets").glob("*.woff2")):
        family = squash(font.name.split("-")[0])
        if not any(family == squash(name.split("/")[-1]) for name in packages):
            raise Missing(f"{font.name} comes from no listed package")


def licence_text(licence, copyright_line):
    if licence == "apache-2.0":
        return f"{copyright_line}\n\nLicensed under the Apache License, Version 2.0 (full text at the end)."
    return f"{copyright_line}\n\n" + (SOURCES / f"{licence}.txt").read_text().strip()


def notices():
    packages = front_end_packages()
    check_fonts(packages)
    components = compiled_in()
    shipped_files = {"quorvane"}
    out = ["Third-party notices for Quorvane",
           "",
           "Quorvane ships or embeds the software below. Each part keeps its own licence.",
           ""]
    for spec, files in speech_library():
        out += [f"== {spec}: {', '.join(files)} ==", ""]
        for shipped in files:
            shipped_files.add(shipped)
            inside = [row for row in components if row[0] == shipped]
            if not inside:
                raise Missing(f"{shipped} lists nothing compiled into it")
            for _, component, licence, copyright_line in inside:
                out += [f"--- {component} (in {shipped}) ---", licence_text(licence, copyright_line), ""]
    for shipped, *_ in components:
        if shipped not in shipped_files:
            raise Missing(f"compiled-in.txt names {shipped}, which is not shipped")
    out += ["== quorvane: compiled in ==", ""]
    for _, component, licence, copyright_line in (row for row in components if row[0] == "quorvane"):
        out += [f"--- {component} ---", licence_text(licence, copyright_line), ""]
    out += ["== The embedded front end: scripts and fonts ==", ""]
    for name in sorted(packages):
        version, text = packages[name]
        out += [f"--- {name} {version} ---", text, ""]
    out += ["== Apache License, Version 2.0 ==", "", APACHE.read_text().strip(), ""]
    return "\n".join(out)


def main():
    check = "--check" in sys.argv[1:]
    try:
        text = notices()
    except FileNotFoundError as missing:
        print(f"third-party notices: {missing} is missing (build the front end first)", file=sys.stderr)
        return 77 if check else 1
    except Missing as missing:
        print(f"third-party notices: {missing}", file=sys.stderr)
        return 1
    if not check:
        TARGET.write_text(text)
        return 0
    if not TARGET.is_file() or TARGET.read_text() != text:
        print(f"third-party notices: {TARGET} is out of date; run scripts/third-party-notices.py", file=sys.stderr)
        return 1
    print("third-party notices: up to date")
    return 0


if __name__ == "__main__":
    sys.exit(main())
