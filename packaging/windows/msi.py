#!/usr/bin/env python3
"""Builds the Windows Installer package of an edition from a built Ostrel.exe, with wixl.

  msi.py --exe <Ostrel.exe> --version <program version> --edition <edition> [--out <folder>]

writes <folder>/<productName>-<version>.msi (build/package by default) and prints its path. The
version is the program's ("0.1.0+337.1a2b3c4"); the package's own version is made from it (see
msi_version). Everything else comes from the edition's files under configs/:
  - conf/app.toml [vendor]: the service (name, display name, description), the folders under
    Program Files, the web address shown in the list of programs;
  - conf/app.toml [path.windows]: the folders made under ProgramData, and who may read them;
  - scripts/winres.json: product name and maker, as the program's version resource gives them;
  - images/icon.ico: the icon of the list of programs;
  - packaging/windows/upgrade-codes.toml: the edition's UpgradeCode.

wixl cannot say some things a Windows package needs; they are added to its tables with msibuild
afterwards (see finish)."""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import uuid
from xml.sax.saxutils import quoteattr

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CONFIGS = ROOT / "configs"

# msidbComponentAttributes*: a permanent component is never removed, a 64-bit one is installed
# into the 64-bit folders and registry.
PERMANENT, WIN64 = 0x10, 0x100
# msidbUpgradeAttributes*: settings of the replaced product's features carry over; the upper
# bound counts as a match.
MIGRATE_FEATURES, VERSION_MAX_INCLUSIVE = 0x1, 0x200

# The folders of [path.windows], and whether members of Users may read what is in them. Keys,
# logs and data are for the service and administrators only; where certificates and keys share a
# folder the keys decide.
FOLDER_ROLES = {"config": True, "sslCert": True, "sslKey": False, "log": False, "data": False}
# Owned by SYSTEM, not inheriting from ProgramData (whose entries let any user create files), and
# passed on to everything made inside.
FULL_CONTROL = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
USERS_READ_EXECUTE = "(A;OICI;0x1200a9;;;BU)"


def sddl(users_read):
    return "O:SYG:SYD:PAI" + FULL_CONTROL + (USERS_READ_EXECUTE if users_read else "")


class Error(Exception):
    pass


def msi_version(version):
    """The package version of a program version: Windows Installer compares the first three
    fields only (at most 255.255.65535), so the commit count of "0.1.0+337.1a2b3c4" takes the
    third field's place: 0.1.337. Each commit then makes a newer package; a version without the
    count (built outside a checkout) keeps its own third field."""
    m = re.fullmatch(r"v?(\d+)\.(\d+)\.(\d+)(?:\+(.*))?", version)
    if not m:
        raise Error(f"version {version!r} is not major.minor.patch[+suffix]")
    major, minor, patch, suffix = m.groups()
    build = patch
    if suffix is not None:
        count = re.match(r"(\d+)(?:\.|$)", suffix)
        if count:
            build = count.group(1)
    fields = (int(major), int(minor), int(build))
    for value, limit, name in zip(fields, (255, 255, 65535), ("major", "minor", "build")):
        if value > limit:
            raise Error(f"version {version!r}: the package's {name} field {value} is over {limit}")
    return "%d.%d.%d" % fields


def lookup(table, key, where):
    """table[key], the key's case ignored as the program's settings ignore it."""
    found = [v for k, v in table.items() if k.lower() == key.lower()]
    if not found or not isinstance(found[-1], str) or not found[-1]:
        raise Error(f"{where}: no {key}")
    return found[-1]


def edition_settings(edition):
    """The edition's app.toml over the defaults', one table level deep (as far as is read here)."""
    merged = {}
    for rel in ("default/conf/app.toml", f"{edition}/conf/app.toml"):
        with open(CONFIGS / rel, "rb") as f:
            for name, table in tomllib.load(f).items():
                if isinstance(table, dict):
                    for sub, value in table.items():
                        if isinstance(value, dict):
                            merged.setdefault(f"{name}.{sub}", {}).update(value)
                        else:
                            merged.setdefault(name, {})[sub] = value
    return merged


def data_folders(settings, vendor):
    """The folders of [path.windows] below ProgramData\\<vendorMainFolder>\\<vendorInstallDir>,
    as {parts below that folder: whether Users may read}, the product's own folder () included
    (Users pass through it to the readable ones). A folder of several roles is readable only when
    all of them are; one between the product's folder and a deeper one is passed through."""
    paths = settings.get("path.windows", {})
    root = ("ProgramData", lookup(vendor, "vendorMainFolder", "[vendor]"),
            lookup(vendor, "vendorInstallDir", "[vendor]"))
    spelling = {(): ()}  # Windows ignores case: the first spelling of a folder names it

    def canonical(rel):
        for i in range(1, len(rel) + 1):
            key = tuple(p.lower() for p in rel[:i])
            spelling.setdefault(key, spelling[key[:-1]] + (rel[i - 1],))
        return spelling[tuple(p.lower() for p in rel)]

    folders = {(): True}
    for role, readable in FOLDER_ROLES.items():
        path = lookup(paths, role, "[path.windows]")
        parts = pathlib.PureWindowsPath(path).parts
        if (len(parts) <= len(root) + 1 or parts[0].lower() != "c:\\"
                or [p.lower() for p in parts[1:len(root) + 1]] != [p.lower() for p in root]):
            raise Error(f"[path.windows] {role} = {path!r}: the package makes folders below "
                        f"c:/{'/'.join(root)} only")
        rel = canonical(parts[len(root) + 1:])
        for i in range(1, len(rel)):
            folders.setdefault(rel[:i], True)
        folders[rel] = folders.get(rel, True) and readable
    return folders, root


def product(edition):
    """Product name and maker as the program's version resource gives them."""
    with open(CONFIGS / edition / "scripts/winres.json", encoding="utf-8") as f:
        info = json.load(f)["RT_VERSION"]["#1"]["0000"]["info"]["0409"]
    return (lookup(info, "ProductName", "winres.json"), lookup(info, "CompanyName", "winres.json"))


def upgrade_code(edition):
    with open(HERE / "upgrade-codes.toml", "rb") as f:
        codes = tomllib.load(f)
    if edition not in codes:
        raise Error(f"packaging/windows/upgrade-codes.toml: no UpgradeCode for edition {edition}")
    return str(uuid.UUID(codes[edition])).upper()


def folders_fragment(folders, root, code):
    """data-folders.wxs: the folders below CommonAppDataFolder, a component each (wixl makes a
    folder only for a component), and the ids of those components and folders."""
    order = sorted(folders, key=lambda rel: [p.lower() for p in rel])  # parents first
    ids = {rel: f"DataFolder{n}" for n, rel in enumerate(order)}

    def directory(rel):
        # The same GUID from one version to the next: the folder stays one component.
        guid = str(uuid.uuid5(uuid.UUID(code), "data-folder:" + "/".join(rel).lower())).upper()
        out = [f'<Directory Id="{ids[rel]}" Name={quoteattr(rel[-1] if rel else root[2])}>',
               f'<Component Id="{ids[rel]}" Guid="{guid}" Win64="yes"><CreateFolder/></Component>']
        for child in order:
            if len(child) == len(rel) + 1 and child[:len(rel)] == rel:
                out += directory(child)
        return out + ["</Directory>"]

    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>',
             '<DirectoryRef Id="CommonAppDataFolder">',
             f'<Directory Id="DataVendorFolder" Name={quoteattr(root[1])}>',
             *directory(()),
             "</Directory>", "</DirectoryRef>", '<ComponentGroup Id="DataFolders">',
             *[f'<ComponentRef Id="{ids[rel]}"/>' for rel in order],
             "</ComponentGroup>", "</Fragment></Wix>", ""]
    return "\n".join(lines), ids


def idt(path, columns, types, keys, rows):
    """A table file for msibuild -i: names, types, then the table's name and key columns."""
    with open(path, "w", encoding="cp1252", newline="\r\n") as f:
        f.write("\t".join(columns) + "\n" + "\t".join(types) + "\n")
        f.write("\t".join(keys) + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def sql(text):
    return "'" + text.replace("'", "''") + "'"


def finish(msi, work, code, version, service, folders, ids):
    """What wixl 0.101 cannot express, written into the built package's tables."""
    queries = [
        # MajorUpgrade without AllowSameVersionUpgrades: a rebuilt package of the same version
        # would be a second product beside the first. The row's bound is part of its key, so it
        # is replaced rather than changed.
        "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        f"VALUES ({sql('{' + code + '}')}, {sql(version)}, "
        f"{MIGRATE_FEATURES | VERSION_MAX_INCLUSIVE}, 'WIX_UPGRADE_DETECTED')",
        # The event-log source goes with the service, as `service remove` deletes it: "-" with
        # no value deletes the key when its component is removed (wixl has no
        # ForceDeleteOnUninstall).
        "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES "
        "('EventSourceKey', 2, "
        + sql("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + service)
        + ", '-', 'Program')",
    ]
    # Settings, keys, logs and data outlive the program (wixl has no Permanent attribute).
    queries += [f"UPDATE `Component` SET `Attributes` = {PERMANENT | WIN64} "
                f"WHERE `Component` = {sql(ids[rel])}" for rel in folders]
    # Protected access lists on the folders as they are made (wixl has no PermissionEx).
    table = os.path.join(work, "MsiLockPermissionsEx.idt")
    idt(table, ["MsiLockPermissionsEx", "LockObject", "Table", "SDDLText", "Condition"],
        ["s72", "s72", "s32", "s0", "S255"], ["MsiLockPermissionsEx", "MsiLockPermissionsEx"],
        [[f"Lock{ids[rel]}", ids[rel], "CreateFolder", sddl(readable), ""]
         for rel, readable in sorted(folders.items(), key=lambda i: ids[i[0]])])
    args = ["msibuild", msi]
    for q in queries:
        args += ["-q", q]
    args += ["-i", table]
    run(args, work)


def run(args, cwd):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    # wixl and msibuild report some failures on standard error only, ending with status 0.
    if r.returncode != 0 or "failed" in r.stderr.lower() or "critical" in r.stderr.lower():
        raise Error(f"{args[0]} failed (status {r.returncode}):\n{r.stdout}{r.stderr}")


def build(exe, version, edition, out):
    settings = edition_settings(edition)
    vendor = settings.get("vendor", {})
    service = lookup(vendor, "productName", "[vendor]")
    name, maker = product(edition)
    code = upgrade_code(edition)
    package_version = msi_version(version)
    folders, root = data_folders(settings, vendor)
    values = {
        "ProductName": name,
        "Manufacturer": maker,
        "Version": package_version,
        "UpgradeCode": code,
        "Icon": "product.ico",
        "ProductLink": lookup(vendor, "productLink", "[vendor]"),
        "VendorMainFolder": lookup(vendor, "vendorMainFolder", "[vendor]"),
        "VendorInstallDir": lookup(vendor, "vendorInstallDir", "[vendor]"),
        "ServiceName": service,
        "ServiceDisplayName": lookup(vendor, "productDisplayName", "[vendor]"),
        "ServiceDescription": lookup(vendor, "productDescription", "[vendor]"),
    }
    for key, value in values.items():
        try:
            value.encode("cp1252")  # the package's code page
        except UnicodeEncodeError:
            raise Error(f"{key} {value!r} has characters outside code page 1252") from None
        if any(c in value for c in "\r\n\t$"):
            raise Error(f"{key} {value!r}: no line breaks, tabs or $ in package values")

    out = os.path.abspath(out)  # the tools below run in a folder of their own
    os.makedirs(out, exist_ok=True)
    msi = os.path.join(out, f"{service}-{version}.msi")
    with tempfile.TemporaryDirectory(dir=out, prefix=".msi-") as work:
        # wixl takes sources relative to its working folder: the package's files are exactly
        # these (no debug file beside the program goes in).
        os.symlink(os.path.abspath(exe), os.path.join(work, "Ostrel.exe"))
        shutil.copyfile(CONFIGS / edition / "images/icon.ico", os.path.join(work, "product.ico"))
        fragment, ids = folders_fragment(folders, root, code)
        with open(os.path.join(work, "data-folders.wxs"), "w", encoding="utf-8") as f:
            f.write(fragment)
        target = os.path.join(work, "package.msi")
        args = ["wixl", "-a", "x64", "-o", target]
        for key, value in values.items():
            args += ["-D", f"{key}={value}"]
        run(args + [str(HERE / "ostrel.wxs"), "data-folders.wxs"], work)
        finish(target, work, code, package_version, service, folders, ids)
        os.replace(target, msi)
    return msi


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True, help="the built Ostrel.exe")
    p.add_argument("--version", required=True, help="the program's version (0.1.0+337.1a2b3c4)")
    p.add_argument("--edition", required=True, help="the edition folder under configs/")
    p.add_argument("--out", default=str(ROOT / "build/package"), help="where the MSI goes")
    a = p.parse_args()
    try:
        print(build(a.exe, a.version, a.edition, a.out))
    except (Error, OSError) as e:
        sys.exit(f"msi.py: {e}")


if __name__ == "__main__":
    main()
