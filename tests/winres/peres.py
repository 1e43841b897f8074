"""Reading Windows resources back: from a PE program's resource directory or from a compiled .res
file, the .ico files they were made from, and the version block. Standard library only, so the
tests need no Windows tool.

Resources come as {(type, name, language): bytes}; a type or name is an int (an ID) or an upper
case str (a named resource)."""

import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class FormatError(Exception):
    pass


def _u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def _u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


class PE:
    """The sections of a PE32+ file, for its resources and its .gnu_debuglink."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise FormatError("no MZ header")
        pe = _u32(data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise FormatError("no PE signature")
        coff = pe + 4
        nsections = _u16(data, coff + 2)
        symtab, nsyms = _u32(data, coff + 8), _u32(data, coff + 12)
        opt_size = _u16(data, coff + 16)
        opt = coff + 20
        if _u16(data, opt) != 0x20B:
            raise FormatError("not a PE32+ (64-bit) program")
        ndirs = _u32(data, opt + 108)
        self.directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = {}
        for i in range(nsections):
            at = opt + opt_size + 40 * i
            raw_name = data[at:at + 8].rstrip(b"\0").decode("ascii")
            if raw_name.startswith("/"):  # a long name: an offset into the COFF string table
                strings = symtab + 18 * nsyms
                start = strings + int(raw_name[1:])
                raw_name = data[start:data.index(b"\0", start)].decode("ascii")
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections[raw_name] = (vaddr, vsize, rawptr, rawsize)

    def section(self, name):
        vaddr, vsize, rawptr, rawsize = self.sections[name]
        return self.data[rawptr:rawptr + min(vsize, rawsize)]

    def offset(self, rva):
        for vaddr, vsize, rawptr, rawsize in self.sections.values():
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise FormatError(f"RVA 0x{rva:x} is in no section")

    def resources(self):
        if len(self.directories) <= 2 or self.directories[2][0] == 0:
            return {}
        base = self.offset(self.directories[2][0])
        data = self.data

        def key(name_field):
            if name_field & 0x80000000:
                at = base + (name_field & 0x7FFFFFFF)
                return data[at + 2:at + 2 + 2 * _u16(data, at)].decode("utf-16-le")
            return name_field

        def directory(at):
            named, ids = _u16(data, at + 12), _u16(data, at + 14)
            for i in range(named + ids):
                name_field, target = struct.unpack_from("<II", data, at + 16 + 8 * i)
                yield key(name_field), target

        out = {}
        for rtype, t in directory(base):
            for rname, n in directory(base + (t & 0x7FFFFFFF)):
                for lang, leaf in directory(base + (n & 0x7FFFFFFF)):
                    if leaf & 0x80000000:
                        raise FormatError("a fourth level in the resource directory")
                    rva, size = struct.unpack_from("<II", data, base + leaf)
                    at = self.offset(rva)
                    out[(rtype, rname, lang)] = bytes(data[at:at + size])
        return out


def pe_resources(path):
    with open(path, "rb") as f:
        return PE(f.read()).resources()


def res_resources(path):
    """The resources of a .res file (windres -O res)."""
    with open(path, "rb") as f:
        data = f.read()

    def ident(at):
        if _u16(data, at) == 0xFFFF:
            return _u16(data, at + 2), at + 4
        end = at
        while _u16(data, end) != 0:
            end += 2
        return data[at:end].decode("utf-16-le"), end + 2

    out = {}
    at = 0
    while at + 8 <= len(data):
        size, header = _u32(data, at), _u32(data, at + 4)
        rtype, p = ident(at + 8)
        rname, p = ident(p)
        p = (p + 3) & ~3
        lang = _u16(data, p + 6)
        if rtype != 0:  # the empty first entry marks a 32-bit .res
            out[(rtype, rname, lang)] = data[at + header:at + header + size]
        at = (at + header + size + 3) & ~3
    return out


def ico_images(path):
    """[(12-byte directory entry head, image bytes)] of a .ico file: width, height, colours,
    planes, bit count and size, then the PNG or DIB image."""
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise FormatError(f"{path} is not an icon file")
    images = []
    for i in range(count):
        entry = data[6 + 16 * i:6 + 16 * i + 16]
        size, offset = struct.unpack_from("<II", entry, 8)
        images.append((entry[:12], data[offset:offset + size]))
    return images


def icon_group_images(resources, name, lang):
    """The same list for an icon group resource, with its RT_ICON images (of the group's
    language) in the group's order."""
    group = resources[(RT_GROUP_ICON, name, lang)]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if reserved != 0 or kind != 1:
        raise FormatError("the icon group's header is not an icon directory")
    images = []
    for i in range(count):
        entry = group[6 + 14 * i:6 + 14 * i + 14]
        icon_id = _u16(entry, 12)
        images.append((entry[:12], resources[(RT_ICON, icon_id, lang)]))
    return images


def version_info(block):
    """A VS_VERSIONINFO resource as {"file_version": (a, b, c, d), "product_version": ...,
    "file_type": n, "strings": {table: {key: value}}, "translations": [(lang, codepage)]}."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + length
        p = at + 6
        key_end = p
        while _u16(block, key_end) != 0:
            key_end += 2
        key = block[p:key_end].decode("utf-16-le")
        p = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[p:p + value_size]
        p = (p + value_size + 3) & ~3
        children = []
        while p < end:
            child, p = node(p)
            children.append(child)
            p = (p + 3) & ~3
        return (key, kind, value, children), end

    (key, _, fixed, children), _ = node(0)
    if key != "VS_VERSION_INFO":
        raise FormatError(f"version block key {key!r}")
    fields = struct.unpack("<13I", fixed)
    if fields[0] != 0xFEEF04BD:
        raise FormatError("VS_FIXEDFILEINFO signature missing")

    def four(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    out = {"file_version": four(fields[2], fields[3]),
           "product_version": four(fields[4], fields[5]),
           "file_type": fields[9], "strings": {}, "translations": []}
    for ckey, _, _, grandchildren in children:
        if ckey == "StringFileInfo":
            for table, _, _, strings in grandchildren:
                out["strings"][table] = {
                    k: v.decode("utf-16-le").rstrip("\0") for k, _, v, _ in strings}
        elif ckey == "VarFileInfo":
            for vkey, _, value, _ in grandchildren:
                if vkey == "Translation":
                    out["translations"] += [struct.unpack_from("<HH", value, i)
                                            for i in range(0, len(value), 4)]
    return out


def debuglink(pe):
    """(file name, CRC-32) of a PE's .gnu_debuglink, or None."""
    if ".gnu_debuglink" not in pe.sections:
        return None
    data = pe.section(".gnu_debuglink")
    name = data[:data.index(b"\0")].decode()
    crc_at = (len(name) + 1 + 3) & ~3
    return name, _u32(data, crc_at)
