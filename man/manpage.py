#!/usr/bin/env python3
"""Writes the manual page Ostrel(8).

The commands and options come from the program's own help, the settings keys from the table
"Keys and their defaults" in README.md, and the folders of each edition from configs/: the page
then says what the program and the README say, and cannot drift from either.

    manpage.py --program Ostrel --readme README.md --configs configs --edition belmora \
               --version 0.1.0 --output Ostrel.8
"""

import argparse
import re
import subprocess
import sys
import tomllib
from pathlib import Path

EDITIONS = ("belmora", "kelvara")
TABLE_HEADING = "Keys and their defaults:"


# --- groff text -------------------------------------------------------------------------------


def escape(text):
    """Plain text as groff text: backslashes, hyphens and anything beyond ASCII made safe."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-":
            out.append("\\-")
        elif ord(ch) > 127:
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def safe_line(line):
    """A text line that groff cannot take for a request: a leading dot or quote is guarded."""
    if line.startswith((".", "'")):
        return "\\&" + line
    return line


class R(str):
    """A request line, written as is; every other line is text."""


def bold(text):
    return "\\fB" + escape(text) + "\\fR"


def italic(text):
    return "\\fI" + escape(text) + "\\fR"


INLINE = re.compile(r"`([^`]*)`|\[([^\]]*)\]\(([^)]*)\)|\*\*([^*]+)\*\*")


def markdown_to_roff(text):
    """One Markdown cell or sentence as groff text: `code` bold, links as their text (a web
    address follows in angle brackets), **strong** bold, the rest escaped."""
    out = []
    pos = 0
    for m in INLINE.finditer(text):
        out.append(escape(text[pos : m.start()]))
        code, link_text, target, strong = m.groups()
        if code is not None:
            out.append(bold(code))
        elif link_text is not None:
            out.append(markdown_to_roff(link_text))
            if re.match(r"https?://", target):
                out.append(" <" + escape(target) + ">")
        else:
            out.append(bold(strong))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


# --- README table ----------------------------------------------------------------------------


def split_row(line):
    """The cells of one Markdown table row; a | inside `code` or escaped as \\| stays in its cell."""
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    cells, cell, in_code, i = [], [], False, 0
    while i < len(line):
        ch = line[i]
        if ch == "\\" and i + 1 < len(line) and line[i + 1] == "|":
            cell.append("|")
            i += 2
            continue
        if ch == "`":
            in_code = not in_code
        if ch == "|" and not in_code:
            cells.append("".join(cell).strip())
            cell = []
        else:
            cell.append(ch)
        i += 1
    cells.append("".join(cell).strip())
    return cells


def key_rows(readme_text):
    """(keys, default, meaning) for each row of the README's key table. A key written `.NAME`
    after a full one is NAME in the table of the key before it."""
    lines = readme_text.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == TABLE_HEADING)
    except StopIteration:
        raise SystemExit("README: no line %r" % TABLE_HEADING)
    table = []
    for line in lines[start + 1 :]:
        if not line.strip() and not table:
            continue
        if not line.lstrip().startswith("|"):
            break
        table.append(line)
    if len(table) < 3 or split_row(table[0])[:3] != ["Key", "Default", "Meaning"]:
        raise SystemExit("README: the key table has no Key | Default | Meaning heading")
    rows = []
    for line in table[2:]:
        cells = split_row(line)
        if len(cells) != 3:
            raise SystemExit("README: key table row without 3 cells: " + line)
        keys = []
        for name in re.findall(r"`([^`]+)`", cells[0]):
            if name.startswith(".") and keys:
                name = keys[-1].rsplit(".", 1)[0] + name
            keys.append(name)
        if not keys:
            raise SystemExit("README: key table row without a key: " + line)
        rows.append((keys, cells[1], cells[2]))
    return rows


# --- the program's help ----------------------------------------------------------------------


def run_help(program, *words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, check=False)
    if done.returncode != 0 or not done.stdout.strip():
        raise SystemExit("%s %s --help: exit %d" % (program, " ".join(words), done.returncode))
    return done.stdout


def help_sections(text):
    """The summary line and the two-column sections ("Options", "Subcommands") of one help."""
    lines = text.splitlines()
    summary = lines[0].strip() if lines else ""
    sections, current = {}, None
    for line in lines[1:]:
        if re.match(r"^\S.*:$", line):
            current = sections.setdefault(line[:-1], [])
        elif current is not None and line.startswith("  ") and line.strip():
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            current.append((parts[0], parts[1] if len(parts) > 1 else ""))
        elif current is not None and line.startswith(" " * 20) and current:
            # A description that ran on to the next line.
            name, desc = current[-1]
            current[-1] = (name, desc + " " + line.strip())
    return summary, sections


def sentence(text):
    """Help text as a sentence: a full stop unless it ends with one."""
    text = text.strip()
    return escape(text if text.endswith(".") else text + ".")


def option_tag(option):
    """"-c,--config TEXT" as groff: the names bold, the value's name italic."""
    names, _, value = option.partition(" ")
    tag = ", ".join(bold(n) for n in names.split(","))
    if value:
        value, _, default = value.partition("=")
        tag += " " + italic(value)
        if default:
            tag += " (default " + escape(default) + ")"
    return tag


# --- the page --------------------------------------------------------------------------------


def edition_settings(configs, edition):
    merged = {}
    for f in (configs / "default/conf/app.toml", configs / edition / "conf/app.toml"):
        with open(f, "rb") as fh:
            for table, values in tomllib.load(fh).items():
                if isinstance(values, dict):
                    merged.setdefault(table, {}).update(values)
    return merged


def files_section(configs, edition):
    out = [R(".SH FILES")]
    out.append(
        "The folders depend on the edition the program was built for (" + bold("Ostrel --version")
        + " names it); this program is of the " + bold(edition) + " edition. Every command that "
        "loads the settings creates the folders of " + bold("[path.linux]") + " that are missing."
    )
    out.append(R(".TP"))
    out.append(bold("/usr/bin/Ostrel"))
    out.append("The program.")
    out.append(R(".TP"))
    out.append(bold("./app.toml"))
    out.append("Settings in the working folder, merged over those of the configuration folder.")
    out.append(R(".TP"))
    out.append(bold("/usr/share/doc/ostrel/examples/app.toml"))
    out.append("An example settings file to copy into the configuration folder.")
    for ed in EDITIONS:
        s = edition_settings(configs, ed)
        paths = s["path"]["linux"]
        log_file = s["log"]["file"]["file_name"]
        stem, dot, ext = log_file.rpartition(".")
        dated = (stem + ".YYYY-MM-DD." + ext) if dot else (log_file + ".YYYY-MM-DD")
        unit = "/lib/systemd/system/%s.service" % s["vendor"]["productName"]
        out.append(R('.SS "The %s edition"' % ed))
        entries = [
            (paths["config"] + "/", "Configuration folder (" + bold("path.linux.config") + ")."),
            (paths["config"] + "/app.toml",
             "Settings merged over the compiled-in ones; rewritten whole by the local API's "
             "network call. A broken one is kept beside it as "
             + bold("app.toml.broken-") + italic("time") + "."),
            (paths["log"] + "/", "Log folder (" + bold("path.linux.log") + ")."),
            (paths["log"] + "/" + log_file,
             "Log file (" + bold("log.file.file_name") + "), written as "
             + bold(paths["log"] + "/" + dated) + " with the local date before its "
             "extension; rotated files are kept beside it."),
            (paths["data"] + "/", "Data folder (" + bold("path.linux.data") + ")."),
            (paths["sslCert"] + "/",
             "Certificate folder (" + bold("path.linux.sslCert") + "): relative " + bold("server.ca_file")
             + " and " + bold("server.client_cert") + " names are inside it."),
            (paths["sslKey"] + "/",
             "Private key folder (" + bold("path.linux.sslKey") + "): a relative "
             + bold("server.client_key") + " name is inside it."),
            (unit, "The systemd unit (" + bold("vendor.productName") + ".service)."),
        ]
        for path, text in entries:
            out.append(R(".TP"))
            out.append(bold(path))
            out.append(text)
    return out


def configuration_section(rows):
    out = [R(".SH CONFIGURATION")]
    out.append(
        "Settings are TOML, merged in layers, each over the ones before it: the defaults compiled "
        "into the program, the edition's compiled-in file, " + bold("app.toml") + " in the "
        "configuration folder, " + bold("app.toml") + " in the working folder, and the file given "
        "with " + bold("--config") + ". Tables merge key by key; "
        "keys match whatever their letter case. " + bold("Ostrel config check") + " reports "
        "unknown keys and values of the wrong type; " + bold("Ostrel config show") + " prints "
        "the merged settings."
    )
    out.append(R(".PP"))
    out.append("The keys, with their defaults:")
    for keys, default, meaning in rows:
        out.append(R(".TP"))
        out.append(", ".join(bold(k) for k in keys))
        out.append("Default: " + markdown_to_roff(default) + ".")
        out.append(markdown_to_roff(meaning) + ("" if meaning.endswith(".") else "."))
    return out


def commands_section(program):
    _, root = help_sections(run_help(program))
    commands, options = [R(".SH COMMANDS")], [R(".SH OPTIONS")]
    options.append("Accepted by every command:")
    for option, desc in root.get("Options", []):
        options += [R(".TP"), option_tag(option), sentence(desc)]
    for option, desc in root.get("Subcommands", []):
        names = [n.strip() for n in option.split(",")]
        name = names[0]
        commands += [R(".TP"), bold("Ostrel " + name)]
        text = sentence(desc)
        if len(names) > 1:
            text += " Also " + " and ".join(bold(n) for n in names[1:]) + "."
        commands.append(text)
        if name in ("help", "completion"):
            continue
        _, sub = help_sections(run_help(program, name))
        # Options a command adds to the common ones.
        own = [o for o in sub.get("Options", []) if o not in root.get("Options", [])]
        for option2, desc2 in own:
            commands += [R(".RS"), R(".TP"), option_tag(option2), sentence(desc2), R(".RE")]
        for option2, desc2 in sub.get("Subcommands", []):
            sub_name = option2.split(",")[0].strip()
            commands += [R(".RS"), R(".TP"), bold("Ostrel %s %s" % (name, sub_name)),
                         sentence(desc2)]
            _, leaf = help_sections(run_help(program, name, sub_name))
            for option3, desc3 in leaf.get("Options", []):
                if option3 not in [s for s, _ in root.get("Options", [])]:
                    commands += [R(".RS"), R(".TP"), option_tag(option3), sentence(desc3), R(".RE")]
            commands.append(R(".RE"))
    return commands, options


def page(program, rows, configs, edition, version, product):
    commands, options = commands_section(program)
    out = [
        R('.TH OSTREL 8 "" "Ostrel %s" "System Administration"' % escape(version)),
        # Keys and paths read best unbroken.
        R(".nh"),
        R(".SH NAME"),
        "Ostrel \\- %s access\\-control terminal controller" % escape(product),
        R(".SH SYNOPSIS"),
        bold("Ostrel") + " [" + italic("command") + "] [" + bold("-c") + " " + italic("file")
        + "] [" + bold("-t") + "] [" + bold("-l") + " " + italic("level") + "]",
        R(".SH DESCRIPTION"),
        bold("Ostrel") + " is the controller of an access\\-control terminal. It reads codes "
        "from two serial code "
        "readers (entry and exit), asks the events server over HTTP whether each may pass, and "
        "serves a local HTTP API. Without a command it prints its help. It runs in the foreground "
        "with " + bold("Ostrel run") + ", or as the systemd service its package installs.",
    ]
    out += commands + options + configuration_section(rows) + files_section(configs, edition)
    out += [
        R(".SH ENVIRONMENT"),
        R(".TP"),
        bold("JOURNAL_STREAM"),
        "Set by systemd when standard error goes to the journal: console log entries are then "
        "written as journal lines with priorities instead of coloured text.",
        R(".TP"),
        bold("INVOCATION_ID"),
        "Set by systemd for a service it started: the program then takes itself for a service "
        "(as it does when its parent is process 1), and a start that fails on its settings ends "
        "with status 78.",
        R(".TP"),
        bold("NOTIFY_SOCKET"),
        "Where the program tells systemd that it is ready and that it is stopping, and sends its "
        "watchdog pings.",
        R(".TP"),
        bold("WATCHDOG_USEC") + ", " + bold("WATCHDOG_PID"),
        "The watchdog interval systemd expects pings within, for the process whose id is "
        + bold("WATCHDOG_PID") + " (when set).",
        R(".TP"),
        bold("OSTREL_SYSTEMD_UNIT_DIR") + ", " + bold("OSTREL_SYSTEMCTL") + ", "
        + bold("OSTREL_SYSTEMD_RUNTIME"),
        "For packaging checks and tests: the unit folder, the " + bold("systemctl")
        + " program and the systemd runtime folder the " + bold("service") + " commands use "
        "instead of the system's.",
        R(".SH EXIT STATUS"),
        R(".TP"),
        bold("0"),
        "Normal end, help or version; " + bold("config check") + ": the program would start and "
        "nothing was found (warnings alone leave the status at 0).",
        R(".TP"),
        bold("1"),
        "A command-line error; " + bold("config check") + ": the program would not start on these "
        "settings.",
        R(".TP"),
        bold("2"),
        bold("config check") + ": the program starts, but skips a settings file, ignores a key, "
        "replaces a value or logs nothing.",
        R(".TP"),
        bold("78"),
        "A start under systemd that failed on its settings; the unit does not restart the service "
        "for it (" + bold("RestartPreventExitStatus") + "), since only an edit of the settings can "
        "help. Started from a terminal, the same failure ends with 255.",
        R(".TP"),
        bold("255"),
        "A fatal error; its entry is in the log.",
        R(".SH SEE ALSO"),
        R(".BR systemctl (1),"),
        R(".BR journalctl (1),"),
        R(".BR systemd.exec (5),"),
        R(".BR systemd.service (5)"),
        R(".PP"),
        "The README in " + bold("/usr/share/doc/ostrel/") + " describes the local API, logging, "
        "the events server over HTTPS and offline grants.",
    ]
    return "\n".join(l if isinstance(l, R) else safe_line(l) for l in out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--readme", required=True, type=Path)
    ap.add_argument("--configs", required=True, type=Path)
    ap.add_argument("--edition", required=True, choices=EDITIONS)
    ap.add_argument("--version", required=True)
    ap.add_argument("--output", required=True, type=Path)
    a = ap.parse_args(argv)
    rows = key_rows(a.readme.read_text(encoding="utf-8"))
    product = edition_settings(a.configs, a.edition)["vendor"]["productName"]
    text = page(a.program, rows, a.configs, a.edition, a.version, product)
    tmp = a.output.with_name(a.output.name + ".tmp")
    tmp.write_text(text, encoding="ascii")
    tmp.replace(a.output)


if __name__ == "__main__":
    main(sys.argv[1:])
