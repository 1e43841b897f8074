#!/usr/bin/env python3
"""Makes the Windows program's resource script (.rc) and application manifest from an edition's
winres.json, so that the JSON stays the one description of the icon, manifest and version block.

    winres.py <winres.json> <out.rc> <out.manifest> [--depfile <out.d>]

Paths in the JSON are relative to the JSON's folder. The .rc is written for windres reading it as
UTF-8 (#pragma code_page(65001)); the manifest is UTF-8 XML. The depfile names the JSON and every
file the .rc pulls in, so that a changed icon remakes the resources.
"""

import argparse
import json
import os
import re
import sys
from xml.sax.saxutils import escape as xml_escape


class WinresError(Exception):
    """A winres.json the generator cannot turn into resources; the message says where."""


RT_MANIFEST = 24

# supportedOS Ids, oldest first; a minimum OS declares itself and every later one.
SUPPORTED_OS = [
    ("vista", "Windows Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    ("win7", "Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    ("win8", "Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    ("win8.1", "Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    ("win10", "Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
]

EXECUTION_LEVELS = {
    "": "asInvoker",
    "as invoker": "asInvoker",
    "highest": "highestAvailable",
    "administrator": "requireAdministrator",
}

SMI = "http://schemas.microsoft.com/SMI/{}/WindowsSettings"

# dpi-awareness: the legacy <dpiAware> value (Vista on) and the ordered <dpiAwareness> list
# (Windows 10 1607 on, which ignores <dpiAware> when both are there).
DPI_AWARENESS = {
    "": (None, None),
    "unaware": (None, None),
    "system": ("true", None),
    "per monitor": ("true/pm", "PerMonitor"),
    "per monitor v2": ("true/pm", "PerMonitorV2, PerMonitor"),
}

# Boolean switches of <windowsSettings>: key -> (element, schema year, value when true).
WINDOWS_SETTINGS = {
    "auto-elevate": ("autoElevate", 2005, "true"),
    "disable-theming": ("disableTheming", 2005, "true"),
    "disable-window-filtering": ("disableWindowFiltering", 2011, "true"),
    "printer-driver-isolation": ("printerDriverIsolation", 2011, "true"),
    "high-resolution-scrolling-aware": ("highResolutionScrollingAware", 2013, "true"),
    "ultra-high-resolution-scrolling-aware": ("ultraHighResolutionScrollingAware", 2013, "true"),
    "long-path-aware": ("longPathAware", 2016, "true"),
    "gdi-scaling": ("gdiScaling", 2017, "true"),
    "segment-heap": ("heapType", 2020, "SegmentHeap"),
}

MANIFEST_KEYS = {"identity", "description", "minimum-os", "execution-level", "ui-access",
                 "dpi-awareness", "use-common-controls-v6"} | set(WINDOWS_SETTINGS)


def parse_version(text, where):
    """'1.2.3.4' (or fewer parts, padded with zeros) as four 16-bit numbers."""
    if not isinstance(text, str) or not re.fullmatch(r"\d+(\.\d+){0,3}", text):
        raise WinresError(f"{where}: {text!r} is not a version of up to four numbers (1.2.3.4)")
    parts = [int(p) for p in text.split(".")]
    if any(p > 0xFFFF for p in parts):
        raise WinresError(f"{where}: {text!r} has a part above 65535")
    return parts + [0] * (4 - len(parts))


def parse_language(code, where):
    """A language key such as "0409" (hex LANGID) as the (primary, sub) pair of an rc LANGUAGE."""
    if not isinstance(code, str) or not re.fullmatch(r"[0-9A-Fa-f]{4}", code):
        raise WinresError(f"{where}: language {code!r} is not four hex digits (0409, 0000)")
    langid = int(code, 16)
    return langid & 0x3FF, langid >> 10


def parse_name(name, where):
    """A resource name: "#<n>" is the number n, anything else an identifier of letters."""
    m = re.fullmatch(r"#(\d+)", name)
    if m:
        number = int(m.group(1))
        if not 1 <= number <= 0xFFFF:
            raise WinresError(f"{where}: resource number {name!r} is out of 1..65535")
        return str(number)
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        raise WinresError(f"{where}: resource name {name!r} is neither #<number> nor an identifier")
    return name


def rc_string(text, where):
    """A quoted .rc string: quotes doubled, backslashes escaped; the rest stays UTF-8."""
    if not isinstance(text, str):
        raise WinresError(f"{where}: {text!r} is not a string")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise WinresError(f"{where}: {text!r} holds a control character")
    return '"' + text.replace("\\", "\\\\").replace('"', '""') + '"'


def xml_attr(text):
    return xml_escape(text, {'"': "&quot;"})


def entries(section, where):
    """The {name: {language: value}} pairs of one resource type, sorted for a stable output."""
    if not isinstance(section, dict):
        raise WinresError(f"{where}: expected an object of resource names")
    for name in sorted(section):
        langs = section[name]
        if not isinstance(langs, dict) or not langs:
            raise WinresError(f"{where}.{name}: expected an object of languages")
        for lang in sorted(langs):
            yield name, lang, langs[lang], f"{where}.{name}.{lang}"


def expect_bool(value, where):
    if not isinstance(value, bool):
        raise WinresError(f"{where}: {value!r} is not true or false")
    return value


def manifest_xml(m, where):
    """The application manifest of one RT_MANIFEST entry."""
    if not isinstance(m, dict):
        raise WinresError(f"{where}: expected an object")
    unknown = sorted(set(m) - MANIFEST_KEYS)
    if unknown:
        raise WinresError(f"{where}: unknown keys {', '.join(unknown)}")

    identity = m.get("identity", {})
    name = identity.get("name", "")
    if not isinstance(name, str) or not name:
        raise WinresError(f"{where}.identity.name: the assembly needs a name")
    version = ".".join(map(str, parse_version(identity.get("version", "0.0.0.0"),
                                              f"{where}.identity.version")))

    out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
           '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">',
           f'  <assemblyIdentity type="win32" name="{xml_attr(name)}" version="{version}"'
           ' processorArchitecture="amd64"/>']
    description = m.get("description", "")
    if not isinstance(description, str):
        raise WinresError(f"{where}.description: {description!r} is not a string")
    if description:
        out.append(f"  <description>{xml_escape(description)}</description>")

    if expect_bool(m.get("use-common-controls-v6", False), f"{where}.use-common-controls-v6"):
        out += ["  <dependency>",
                "    <dependentAssembly>",
                '      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls"'
                ' version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df"'
                ' language="*"/>',
                "    </dependentAssembly>",
                "  </dependency>"]

    level = m.get("execution-level", "")
    if level not in EXECUTION_LEVELS:
        raise WinresError(f"{where}.execution-level: {level!r} is not one of "
                          + ", ".join(repr(k) for k in EXECUTION_LEVELS if k))
    ui_access = "true" if expect_bool(m.get("ui-access", False), f"{where}.ui-access") else "false"
    out += ['  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">',
            "    <security>",
            "      <requestedPrivileges>",
            f'        <requestedExecutionLevel level="{EXECUTION_LEVELS[level]}"'
            f' uiAccess="{ui_access}"/>',
            "      </requestedPrivileges>",
            "    </security>",
            "  </trustInfo>"]

    minimum = m.get("minimum-os", "")
    keys = [key for key, _, _ in SUPPORTED_OS]
    if minimum:
        if minimum not in keys:
            raise WinresError(f"{where}.minimum-os: {minimum!r} is not one of {', '.join(keys)}")
        out += ['  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">',
                "    <application>"]
        for _, label, guid in SUPPORTED_OS[keys.index(minimum):]:
            out.append(f'      <supportedOS Id="{guid}"/><!-- {label} -->')
        out += ["    </application>", "  </compatibility>"]

    settings = []
    dpi = m.get("dpi-awareness", "")
    if dpi not in DPI_AWARENESS:
        raise WinresError(f"{where}.dpi-awareness: {dpi!r} is not one of "
                          + ", ".join(repr(k) for k in DPI_AWARENESS if k))
    dpi_aware, dpi_awareness = DPI_AWARENESS[dpi]
    if dpi_aware:
        settings.append(f'<dpiAware xmlns="{SMI.format(2005)}">{dpi_aware}</dpiAware>')
    if dpi_awareness:
        settings.append(f'<dpiAwareness xmlns="{SMI.format(2016)}">{dpi_awareness}</dpiAwareness>')
    for key, (element, year, value) in WINDOWS_SETTINGS.items():
        if expect_bool(m.get(key, False), f"{where}.{key}"):
            settings.append(f'<{element} xmlns="{SMI.format(year)}">{value}</{element}>')
    if settings:
        out += ['  <application xmlns="urn:schemas-microsoft-com:asm.v3">',
                "    <windowsSettings>"]
        out += ["      " + s for s in settings]
        out += ["    </windowsSettings>", "  </application>"]
    out.append("</assembly>")
    return "\n".join(out) + "\n"


def version_rc(name, lang, v, where):
    """The VERSIONINFO statement of one RT_VERSION entry."""
    if not isinstance(v, dict):
        raise WinresError(f"{where}: expected an object")
    fixed = v.get("fixed", {})
    file_version = parse_version(fixed.get("file_version", "0.0.0.0"), f"{where}.fixed.file_version")
    product_version = parse_version(fixed.get("product_version", "0.0.0.0"),
                                    f"{where}.fixed.product_version")
    info = v.get("info", {})
    if not isinstance(info, dict):
        raise WinresError(f"{where}.info: expected an object of languages")
    primary, sub = parse_language(lang, where)
    out = [f"LANGUAGE {primary}, {sub}",
           f"{name} VERSIONINFO",
           "FILEVERSION " + ",".join(map(str, file_version)),
           "PRODUCTVERSION " + ",".join(map(str, product_version)),
           "FILEFLAGSMASK 0x3F",
           "FILEFLAGS 0x0",
           "FILEOS 0x40004",  # VOS_NT_WINDOWS32
           "FILETYPE 0x1",  # VFT_APP
           "FILESUBTYPE 0x0",
           "BEGIN"]
    translations = []
    if info:
        out += ['  BLOCK "StringFileInfo"', "  BEGIN"]
        for info_lang in sorted(info):
            parse_language(info_lang, f"{where}.info")
            strings = info[info_lang]
            if not isinstance(strings, dict):
                raise WinresError(f"{where}.info.{info_lang}: expected an object of strings")
            # The block names language and code page: 1200 is UTF-16, which windres writes.
            out += [f'    BLOCK "{info_lang.upper()}04B0"', "    BEGIN"]
            for key in sorted(strings):
                at = f"{where}.info.{info_lang}.{key}"
                out.append(f"      VALUE {rc_string(key, at)}, {rc_string(strings[key], at)}")
            out.append("    END")
            translations.append(f"0x{int(info_lang, 16):X}, 1200")
        out.append("  END")
        out += ['  BLOCK "VarFileInfo"', "  BEGIN",
                '    VALUE "Translation", ' + ", ".join(translations), "  END"]
    out.append("END")
    return out


def generate(json_path, manifest_path):
    """(rc text, manifest text or None, files the .rc reads) for one winres.json."""
    try:
        with open(json_path, encoding="utf-8") as f:
            resources = json.load(f)
    except (OSError, ValueError) as e:
        raise WinresError(f"{json_path}: {e}") from e
    if not isinstance(resources, dict):
        raise WinresError(f"{json_path}: expected an object of resource types")
    unknown = sorted(set(resources) - {"RT_GROUP_ICON", "RT_MANIFEST", "RT_VERSION"})
    if unknown:
        raise WinresError(f"{json_path}: resource types {', '.join(unknown)} are not supported")
    base = os.path.dirname(os.path.abspath(json_path))

    rc = ["// Made by cmake/windows/winres.py from " + os.path.basename(json_path)
          + ": edit that, not this.",
          "#pragma code_page(65001)", ""]
    inputs = []

    for name, lang, files, where in entries(resources.get("RT_GROUP_ICON", {}), "RT_GROUP_ICON"):
        if not isinstance(files, list) or len(files) != 1 or not isinstance(files[0], str):
            raise WinresError(f"{where}: expected a list of one .ico file")
        icon = os.path.normpath(os.path.join(base, files[0]))
        if not os.path.isfile(icon):
            raise WinresError(f"{where}: {icon} does not exist")
        primary, sub = parse_language(lang, where)
        rc += [f"LANGUAGE {primary}, {sub}",
               f"{parse_name(name, where)} ICON {rc_string(icon, where)}", ""]
        inputs.append(icon)

    manifest = None
    manifests = list(entries(resources.get("RT_MANIFEST", {}), "RT_MANIFEST"))
    if len(manifests) > 1:
        raise WinresError("RT_MANIFEST: a program has one manifest")
    for name, lang, m, where in manifests:
        manifest = manifest_xml(m, where)
        primary, sub = parse_language(lang, where)
        rc += [f"LANGUAGE {primary}, {sub}",
               f"{parse_name(name, where)} {RT_MANIFEST} "
               f"{rc_string(os.path.abspath(manifest_path), where)}", ""]

    for name, lang, v, where in entries(resources.get("RT_VERSION", {}), "RT_VERSION"):
        rc += version_rc(parse_name(name, where), lang, v, where) + [""]

    return "\n".join(rc), manifest, inputs


def write(path, text):
    # Always written, even when unchanged: the .rc is what the build sees change when the icon does.
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("json")
    p.add_argument("rc")
    p.add_argument("manifest")
    p.add_argument("--depfile")
    a = p.parse_args(argv)
    try:
        rc, manifest, inputs = generate(a.json, a.manifest)
    except WinresError as e:
        print(f"winres.py: {e}", file=sys.stderr)
        return 1
    # A manifest file exists even when the JSON has none, so the build's outputs are always there.
    write(a.manifest, manifest or "")
    write(a.rc, rc)
    if a.depfile:
        def dep(path):
            return os.path.abspath(path).replace(" ", "\\ ")
        write(a.depfile, f"{dep(a.rc)}: {' '.join(dep(f) for f in [a.json] + inputs)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
