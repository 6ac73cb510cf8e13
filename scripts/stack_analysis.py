#!/usr/bin/env python3
"""Worst-case depth of a firmware image's main stack, proven from the image.

    stack_analysis.py IMAGE.elf [--board NAME] [--fail-above PERCENT]
                      [--chain F|F1>F2>... ...] [--interrupts] [--frames]

Where the figures come from:

- Functions, their extent and every call between them come from the linked
  image: its symbol table and a disassembly of it (arm-none-eabi-objdump).
  `bl` is a call, a branch out of the function a tail call, `blx rN`,
  `bx rN` (not lr) and a load into pc from anything but the stack an
  indirect call. A tail call from code compiled here runs once the caller's
  frame is gone (GCC branches only after the epilogue); in library code the
  caller's frame is kept, in case hand-written assembly branches with
  something still pushed.
- A function compiled from this tree takes its frame from the compiler's
  -fstack-usage figure (as -fcallgraph-info=su writes it into the .ci graph
  beside each object the link map names); a frame that is not "static"
  fails. The compiler's call edges are checked against the image both ways.
  The compiler's figure leaves out the argument registers that a variadic
  function saves in its prologue: when the image's prologue pushes more
  than the compiler counted, the extra bytes must be such a save of r0-r3
  (a first `push` of argument registers only, or a first `sub sp`) and are
  added; any other difference fails.
- Run-time library functions (picolibc, libgcc) have no .ci files: their frame
  is the sum of every stack-pointer decrement in their code (push, stmdb
  sp!, sub sp, a store with pre-decrement of sp), read from the disassembly;
  the sum is never less than the deepest path through them. Any other write
  to sp (mov sp, rN; sub sp, rN ...) fails the analysis.
- Indirect calls are resolved from `indirect-calls:` lines kept in the
  sources beside the code that registers the pointers:
      // indirect-calls: CALLER [via ANCESTOR] -> TARGET, TARGET
  An entry covers every indirect call in CALLER (by base name: namespaces,
  parameters and compiler clones such as .part.0 aside); with `via`, only
  where CALLER runs below ANCESTOR. The target @init_array stands for the
  function pointers the image holds in .preinit_array and .init_array.
  An indirect call that no entry covers on some path, an entry whose caller
  has no indirect call or whose target the image lacks, and any recursion
  fail the analysis.
- Nesting: thread mode (below the reset handler) plus one level per distinct
  pre-emption priority that the image enables, taken from the interrupt
  table of BSP/board.h; each level's handler is the one the image's vector
  table holds. A level that pre-empts another adds one exception frame:
  8 words and the alignment word, 36 bytes. A level that the RTT lock holds
  off (BASEPRI at SEGGER_RTT_MAX_INTERRUPT_PRIORITY or above its priority
  byte) can only nest where the code below it is outside the lock: calls
  made while a function holds BASEPRI raised (found by following the
  function's branches from its `msr BASEPRI_MAX` to its `msr BASEPRI`) do
  not count towards the depth at which such a level can enter. NMI, SVCall,
  PendSV, the debug monitor and the fault handlers are not counted: nothing
  in the images raises the first four, and a fault halts.
- Two graphs: the normal paths (calls to assert_failed left out) and the
  failed-parameter-check paths (assert_failed printing at every level).
  The worst case is the larger. A failed check is counted once on a path:
  the report's own checked calls (wagtail's serial send and its DMA calls)
  pass fixed, valid arguments and cannot fail in turn, which the graph alone
  would take for a recursion.
- Only what the roots (reset handler, enabled handlers) reach is analysed;
  code that cannot be bounded fails the analysis once a path reaches it.

The table lists for each level the levels it nests on, its handler's own
depth with its exception frame, the total, and the deepest call chain. The
last line is `worst-case <N> B of <M> B stack`, M being _estack - _sstack.
Exit status: 0 done, 1 the analysis failed or N is above --fail-above
percent of M, 2 usage.
"""

import argparse
import bisect
import os
import re
import struct
import subprocess
import sys

EXCEPTION_FRAME = 32 + 4  # r0-r3, r12, lr, pc, xPSR and the alignment word
ARGUMENT_REGISTERS = {"r0", "r1", "r2", "r3"}
CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"}
# libgcc's helpers for arithmetic: the compiler calls them without a call edge.
RUNTIME_HELPER = re.compile(r"^__(aeabi|gnu)_")
TOOL_PREFIX = os.environ.get("ARM_TOOL_PREFIX", "arm-none-eabi-")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class AnalysisError(Exception):
    pass


# ------------------------------------------------------------------ ELF


class Elf:
    """The parts of a 32-bit little-endian ARM ELF file the analysis reads."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise AnalysisError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(shnum):
            name, stype, flags, addr, offset, size, link, info, align, entsize = struct.unpack_from(
                "<IIIIIIIIII", d, shoff + i * shentsize)
            self.sections.append(dict(name_off=name, type=stype, flags=flags, addr=addr, offset=offset,
                                      size=size, link=link, entsize=entsize))
        shstr = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(shstr, s["name_off"])
        self.symbols = []
        for s in self.sections:
            if s["type"] == 2:  # SHT_SYMTAB
                strtab = self.sections[s["link"]]
                for i in range(s["size"] // 16):
                    name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", d, s["offset"] + i * 16)
                    self.symbols.append(dict(name=self._string(strtab, name), value=value, size=size,
                                             type=info & 0xF, bind=info >> 4, shndx=shndx))

    def _string(self, section, offset):
        start = section["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("utf-8", "replace")

    def symbol(self, name):
        for s in self.symbols:
            if s["name"] == name:
                return s["value"]
        raise AnalysisError(f"the image has no symbol {name}")

    def word(self, address):
        for s in self.sections:
            if s["type"] == 1 and s["flags"] & 2 and s["addr"] <= address and address + 4 <= s["addr"] + s["size"]:
                return struct.unpack_from("<I", self.data, s["offset"] + address - s["addr"])[0]
        raise AnalysisError(f"no image bytes at 0x{address:08x}")


# ------------------------------------------------------------------ functions


class Function:
    def __init__(self, address, size, names, local_file):
        self.address = address
        self.size = size
        self.names = names            # every symbol at this address, preferred first
        self.local_file = local_file  # source file of a local symbol, else None
        self.instructions = []        # (address, mnemonic, operands, raw line)
        self.frame = 0
        self.frame_note = ""
        self.sites = []               # Site objects
        self.compiled = None          # the compiler's view, when this tree compiled it
        self.error = None             # why it cannot be bounded, raised when reached
        self.base_names = set()

    @property
    def name(self):
        return self.names[0]

    def contains(self, address):
        return self.address <= address < self.address + self.size


class Site:
    """A call made by a function: direct (targets known) or indirect."""

    def __init__(self, address, kind, target=None):
        self.address = address
        self.kind = kind  # "call", "tail" or "indirect"
        self.target = target
        self.locked = False  # made only while the RTT lock is held


def run_tool(tool, *args, stdin=None):
    try:
        result = subprocess.run([TOOL_PREFIX + tool, *args], input=stdin, capture_output=True, text=True, check=True)
    except FileNotFoundError:
        raise AnalysisError(f"{TOOL_PREFIX}{tool} not found (scripts/setup.sh installs binutils-arm-none-eabi)")
    except subprocess.CalledProcessError as e:
        raise AnalysisError(f"{TOOL_PREFIX}{tool} failed: {e.stderr.strip()}")
    return result.stdout


def load_functions(elf, image):
    # Local symbols follow the FILE symbol of their source; globals come last.
    current_file = None
    by_address = {}
    for s in elf.symbols:
        if s["type"] == 4:  # STT_FILE
            current_file = s["name"]
            continue
        if s["bind"] != 0:
            current_file = None
        if s["type"] != 2 or s["shndx"] == 0:  # STT_FUNC, defined
            continue
        address = s["value"] & ~1
        entry = by_address.setdefault(address, dict(names=[], size=0, local_file=None, weak=[]))
        if s["bind"] == 2:  # weak: an alias, named last
            entry["weak"].append(s["name"])
        else:
            entry["names"].append(s["name"])
        entry["size"] = max(entry["size"], s["size"])
        if s["bind"] == 0:
            entry["local_file"] = current_file
    addresses = sorted(by_address)
    functions = {}
    for i, address in enumerate(addresses):
        e = by_address[address]
        size = e["size"]
        if size == 0:  # assembly without .size: up to the next function
            size = (addresses[i + 1] - address) if i + 1 < len(addresses) else 4
        functions[address] = Function(address, size, e["names"] + e["weak"], e["local_file"])

    listing = run_tool("objdump", "-d", image)
    line_re = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(\S+)(?:\t(.*))?$")
    starts = sorted(functions)
    for line in listing.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        address = int(m.group(1), 16)
        i = bisect.bisect_right(starts, address) - 1
        if i < 0:
            continue
        f = functions[starts[i]]
        if not f.contains(address):
            continue
        operands = (m.group(4) or "").split("\t")[0]
        operands = re.split(r"\s+[@;]", operands)[0].strip()
        f.instructions.append((address, m.group(3), operands, line))

    demangled = run_tool("c++filt", stdin="\n".join(n for f in functions.values() for n in f.names) + "\n").splitlines()
    names = [n for f in functions.values() for n in f.names]
    pretty = dict(zip(names, demangled))
    for f in functions.values():
        f.pretty = pretty.get(f.name, f.name)
        for n in f.names:
            f.base_names.add(base_name(pretty.get(n, n)))
    shown = {}
    for f in functions.values():
        shown.setdefault(base_name(f.pretty), []).append(f)
    for base, same in shown.items():
        for f in same:
            f.shown = base if len(same) == 1 else f"{base}@{f.address:08x}"
    return functions


def relative(location):
    """A source location as the compiler wrote it, relative to the tree."""
    return os.path.relpath(location, SOURCE_ROOT) if location.startswith("/") else location


def base_name(demangled):
    name = re.sub(r"\s*\[clone [^\]]*\]", "", demangled)
    name = re.sub(r"\.(part|constprop|isra|lto_priv)\.\d+|\.cold(\.\d+)?", "", name)
    name = name.replace("(anonymous namespace)", "anon").replace("{anonymous}", "anon")
    name = name.split("(")[0]
    return name.rsplit("::", 1)[-1].strip()


# ------------------------------------------------------------------ instructions


def split_mnemonic(mnemonic):
    """('b', 'ne') for bne.n; ('bl', '') for bl; None for anything else."""
    m = mnemonic.split(".")[0]
    for base in ("blx", "bl", "bx", "b"):
        if m == base:
            return base, ""
    for base in ("b", "bl", "blx", "bx"):
        if m.startswith(base) and m[len(base):] in CONDITIONS:
            return base, m[len(base):]
    return None


def register_list(operands):
    m = re.search(r"\{([^}]*)\}", operands)
    if not m:
        return []
    regs = []
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-")
            regs += [f"r{i}" for i in range(int(lo[1:]), int(hi[1:]) + 1)]
        elif part:
            regs.append(part)
    return regs


def branch_target(operands):
    m = re.match(r"([0-9a-f]+)(\s|$)", operands)
    return int(m.group(1), 16) if m else None


def stack_effect(mnemonic, operands):
    """Bytes an instruction takes from the stack; None when it does not lower
    sp; raises when it writes sp in a way the analysis cannot bound."""
    m = mnemonic.split(".")[0]
    ops = operands.replace(" ", "")
    if m == "push" or (m.startswith("stmdb") and ops.startswith("sp!")) or (m.startswith("stmfd") and ops.startswith("sp!")):
        return 4 * len(register_list(operands))
    if m in ("sub", "subw", "subs"):
        sm = re.fullmatch(r"sp,(?:sp,)?#(\d+)", ops)
        if sm:
            return int(sm.group(1))
    if re.match(r"^str", m):
        sm = re.search(r"\[sp,#-(\d+)\]!$", ops)
        if sm:
            return int(sm.group(1))
    if m == "vpush":
        raise AnalysisError("floating-point pushes are not expected on this core")
    writes_sp = False
    first = ops.split(",")[0]
    if first == "sp" and not m.startswith(("str", "cmp", "cmn", "tst", "teq", "push", "stm")):
        writes_sp = True
    if re.search(r"\[sp[^\]]*\]!", ops) or re.search(r"\[sp\],", ops):
        writes_sp = True
    if re.match(r"^(ldm|pop)", m) or (m.startswith("ldmia") and ops.startswith("sp!")):
        return None  # pops only raise sp
    if writes_sp:
        if m in ("add", "addw", "adds") and re.fullmatch(r"sp,(?:sp,)?#\d+", ops):
            return None
        if re.match(r"^ldr", m) and re.search(r"\[sp\],#\d+$", ops):
            return None
        raise AnalysisError(f"cannot bound this write to sp: {mnemonic} {operands}")
    return None


def is_return(mnemonic, operands):
    base = split_mnemonic(mnemonic)
    if base and base[0] == "bx" and operands.strip() == "lr":
        return True
    m = mnemonic.split(".")[0]
    if re.match(r"^(pop|ldm)", m) and "pc" in register_list(operands):
        return True
    if re.match(r"^ldr", m) and re.match(r"^pc,\s*\[sp\]", operands):
        return True
    return False


def analyse_code(f, functions):
    """Frame from the code, and every call site of f."""
    total = 0
    for address, mnemonic, operands, line in f.instructions:
        if mnemonic == ".word" or mnemonic.startswith("."):
            continue
        try:
            taken = stack_effect(mnemonic, operands)
        except AnalysisError as e:
            raise AnalysisError(f"{f.shown} at 0x{address:08x}: {e}")
        if taken:
            total += taken
        base = split_mnemonic(mnemonic)
        if base:
            kind, _cond = base
            if kind in ("bl", "b"):
                target = branch_target(operands)
                if target is None:
                    raise AnalysisError(f"{f.shown} at 0x{address:08x}: unreadable branch {mnemonic} {operands}")
                if kind == "bl" or not f.contains(target):
                    if target not in functions:
                        raise AnalysisError(f"{f.shown} at 0x{address:08x}: branch into the middle of a function "
                                            f"(0x{target:08x})")
                    f.sites.append(Site(address, "call" if kind == "bl" else "tail", target))
            elif kind == "blx":
                if not re.fullmatch(r"r\d+|ip|sl|fp|sb", operands.strip()):
                    raise AnalysisError(f"{f.shown} at 0x{address:08x}: blx to an immediate switches to ARM state")
                f.sites.append(Site(address, "indirect"))
            elif kind == "bx" and operands.strip() != "lr":
                f.sites.append(Site(address, "indirect"))
            continue
        m = mnemonic.split(".")[0]
        if re.match(r"^(ldr|mov|add|pop|ldm)", m) and (operands.startswith("pc") or "pc}" in operands.replace(" ", "")):
            if is_return(mnemonic, operands):
                continue
            if re.match(r"^ldr", m) and jump_table(f, address) is not None:
                continue  # a switch inside the function
            if re.match(r"^(ldr|mov)", m):
                f.sites.append(Site(address, "indirect"))
                continue
            raise AnalysisError(f"{f.shown} at 0x{address:08x}: cannot follow {mnemonic} {operands}")
    return total


def jump_table(f, address):
    """Targets of `ldr pc, [rN, rM, lsl #2]` followed by a table of words
    inside f; None when it is not such a table."""
    index = next(i for i, ins in enumerate(f.instructions) if ins[0] == address)
    if not re.search(r"lsl\s*#2\]", f.instructions[index][2]):
        return None
    targets = []
    following = f.instructions[index + 1:]
    if following and following[0][1] == "nop":
        following = following[1:]  # the pad that word-aligns the table
    for a, mnemonic, operands, line in following:
        if mnemonic != ".word":
            break
        target = int(operands.split()[0], 16) & ~1
        if not f.contains(target):
            return None
        targets.append(target)
    return targets or None


# ------------------------------------------------------------------ lock regions


def mark_locked_sites(f, lock_value):
    """Follows f's branches from its entry with the lock state; a site
    reached only with the lock held is marked locked. f raises BASEPRI with
    `msr BASEPRI_MAX` and restores it with `msr BASEPRI`."""
    index_of = {ins[0]: i for i, ins in enumerate(f.instructions)}
    sites = {s.address: s for s in f.sites}
    states_at_site = {}
    conditional = set()
    it_left = 0
    for i, (address, mnemonic, operands, line) in enumerate(f.instructions):
        if it_left:
            conditional.add(address)
            it_left -= 1
        if re.fullmatch(r"it[te]{0,3}", mnemonic):
            it_left = len(mnemonic) - 1
    seen = set()
    work = [(f.address, False)]
    while work:
        address, locked = work.pop()
        if (address, locked) in seen:
            continue
        seen.add((address, locked))
        i = index_of.get(address)
        if i is None:
            raise AnalysisError(f"{f.shown}: branch to 0x{address:08x}, not an instruction of it")
        _, mnemonic, operands, line = f.instructions[i]
        nxt = f.instructions[i + 1][0] if i + 1 < len(f.instructions) else None
        cond = address in conditional
        successors = [nxt]
        if mnemonic.startswith("msr"):
            if cond:
                raise AnalysisError(f"{f.shown} at 0x{address:08x}: conditional BASEPRI write")
            if "BASEPRI_MAX" in operands.upper():
                value = lock_raise_value(f, i)
                if value != lock_value:
                    raise AnalysisError(f"{f.shown} at 0x{address:08x}: raises BASEPRI to {value:#x}, "
                                        f"not the RTT lock {lock_value:#x}")
                locked = True
            elif re.match(r"basepri\s*,", operands.lower()):
                locked = False
        if address in sites:
            states_at_site.setdefault(address, set()).add(locked)
            if sites[address].kind in ("tail",) or (sites[address].kind == "indirect" and not mnemonic.startswith("blx")):
                successors = [nxt] if cond else []
        base = split_mnemonic(mnemonic)
        if base and base[0] == "b":
            target = branch_target(operands)
            taken = [target] if f.contains(target) else []
            successors = taken + ([nxt] if base[1] or cond else [])
        elif mnemonic.startswith(("cbz", "cbnz")):
            successors = [nxt, int(operands.split(",")[1].split()[0], 16)]
        elif is_return(mnemonic, operands) or mnemonic.startswith(("udf", "bkpt")):
            successors = [nxt] if cond else []
        elif mnemonic.startswith(("tbb", "tbh")):
            raise AnalysisError(f"{f.shown} at 0x{address:08x}: cannot follow a table branch under the lock")
        elif mnemonic.startswith("ldr") and operands.startswith("pc"):
            successors = jump_table(f, address) or []
        for s in successors:
            if s is not None:
                work.append((s, locked))
    for address, states in states_at_site.items():
        sites[address].locked = states == {True}


def lock_raise_value(f, i):
    register = f.instructions[i][2].split(",")[-1].strip()
    for _, mnemonic, operands, _ in reversed(f.instructions[max(0, i - 4):i]):
        m = re.fullmatch(rf"{register},\s*#(\d+)", operands.strip())
        if mnemonic.split(".")[0] in ("mov", "movs", "movw") and m:
            return int(m.group(1))
    raise AnalysisError(f"{f.shown}: cannot tell what value its msr BASEPRI_MAX writes")


# ------------------------------------------------------------------ compiler output


def linked_objects(image):
    """Objects of the link, from the map file beside the image: plain object
    paths and (archive, member) pairs. Relative paths are the linker's, from
    the build folder it ran in: the map's folder or one above it."""
    map_path = os.path.splitext(image)[0] + ".map"
    if not os.path.exists(map_path):
        raise AnalysisError(f"no link map {map_path}")
    folder = os.path.dirname(os.path.abspath(map_path))
    bases = [folder]
    while os.path.dirname(bases[-1]) != bases[-1]:
        bases.append(os.path.dirname(bases[-1]))

    def located(path):
        if os.path.isabs(path):
            return path  # also the link's temporary ltrans and debug objects, never opened
        for base in bases:
            if os.path.exists(os.path.join(base, path)):
                return os.path.join(base, path)
        raise AnalysisError(f"{map_path}: cannot find {path}")

    objects = []
    with open(map_path) as f:
        text = f.read()
    for m in re.finditer(r"^LOAD (\S+\.(?:obj|o))$", text, re.M):
        objects.append(located(m.group(1)))
    for m in re.finditer(r"^(\S+\.a)\((\S+\.(?:obj|o))\)$", text, re.M):
        if not os.path.isabs(m.group(1)):  # the tree's own libraries; the toolchain's have no .ci
            objects.append((located(m.group(1)), m.group(2)))
    return objects


LTRANS_OBJECT = re.compile(r"\.ltrans(\d+)\.ltrans\.o$")


def is_lto_bytecode(data):
    """True for an object that holds the link-time optimiser's intermediate
    form only: its code is generated in the link, as an ltrans unit."""
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return False
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    if shoff == 0 or shstrndx >= shnum:
        return False
    strtab_offset, = struct.unpack_from("<I", data, shoff + shstrndx * shentsize + 16)
    for i in range(shnum):
        name, = struct.unpack_from("<I", data, shoff + i * shentsize)
        start = strtab_offset + name
        if data[start:data.index(b"\0", start)].startswith(b".gnu.lto_"):
            return True
    return False


def archive_member(archive, member):
    try:
        return subprocess.run([TOOL_PREFIX + "ar", "p", archive, member], capture_output=True, check=True).stdout
    except (FileNotFoundError, subprocess.CalledProcessError) as e:
        raise AnalysisError(f"cannot read {member} of {archive}: {e}")


def call_graph_files(image):
    """The .ci files that describe the image's code: one beside each plain
    object of the tree; for a link-time-optimised link, the ltrans units'
    (written beside the image as <image>.ltransN.ltrans.ci by -dumpdir) in
    place of the objects that carry only the optimiser's intermediate form."""
    files = []
    stem = os.path.splitext(image)[0]
    for obj in linked_objects(image):
        if isinstance(obj, tuple):
            archive, member = obj
            if is_lto_bytecode(archive_member(archive, member)):
                continue
            wanted = os.path.splitext(member)[0] + ".ci"
            found = [os.path.join(d, wanted) for d, _, names in os.walk(os.path.dirname(archive)) if wanted in names]
            if len(found) != 1:
                raise AnalysisError(f"{member} of {archive}: {len(found)} .ci files found")
            files.append(found[0])
            continue
        m = LTRANS_OBJECT.search(obj)
        if m:
            ci = f"{stem}.ltrans{m.group(1)}.ltrans.ci"
            if not os.path.exists(ci):
                raise AnalysisError(f"no {ci}: link with -fcallgraph-info=su and -dumpdir {stem}.")
            # The unit's title names the temporary object of the same link.
            title = parse_call_graph(ci)[0]
            if os.path.basename(title)[:-len(".o")] != os.path.basename(obj)[:-len(".ltrans.o")]:
                raise AnalysisError(f"{ci} is from another link than the image ({title}, not {obj})")
            files.append(ci)
            continue
        if obj.endswith(".debug.temp.o"):
            continue  # the optimiser's early debug information, no code
        with open(obj, "rb") as f:
            if is_lto_bytecode(f.read()):
                continue
        ci = os.path.splitext(obj)[0] + ".ci"
        if not os.path.exists(ci):
            raise AnalysisError(f"no {ci}: build with -fcallgraph-info=su")
        files.append(ci)
    return files


def parse_call_graph(path):
    text = open(path).read()
    title = re.search(r'^graph: \{ title: "([^"]*)"', text, re.M).group(1)
    nodes, edges = {}, []
    for m in re.finditer(r'^node: \{ title: "([^"]*)" label: "([^"]*)"', text, re.M):
        nodes[m.group(1)] = m.group(2)
    for m in re.finditer(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"(?: label: "([^"]*)")?', text, re.M):
        edges.append((m.group(1), m.group(2), m.group(3) or ""))
    return title, nodes, edges


class Compiled:
    def __init__(self, unit, frame, qualifier, location):
        self.unit = unit
        self.frame = frame
        self.qualifier = qualifier
        self.location = location
        self.calls = []       # (target title, is_builtin)
        self.indirect = []    # source locations


def attach_compiler_view(functions, image):
    locals_by_file = {}
    globals_by_name = {}
    for f in functions.values():
        for n in f.names:
            if f.local_file is not None:
                locals_by_file.setdefault((f.local_file, n), f)
            else:
                globals_by_name.setdefault(n, f)
    units = {}
    for path in call_graph_files(image):
        unit, nodes, edges = parse_call_graph(path)
        # An ltrans unit's local symbols follow a FILE symbol without a name.
        base = "" if LTRANS_OBJECT.search(path[:-len(".ci")] + ".o") else os.path.basename(unit)
        if base in units and units[base] != unit:
            raise AnalysisError(f"two linked sources named {base}: local functions cannot be told apart")
        units[base] = unit

        def resolve(title):
            if title.startswith(unit + ":"):
                return locals_by_file.get((base, title[len(unit) + 1:]))
            return globals_by_name.get(title)

        for title, label in nodes.items():
            m = re.search(r"\\n(\d+) bytes \(([^)]*)\)", label)
            if not m:
                continue  # a declaration
            f = resolve(title)
            if f is None:
                continue  # not linked (collected as unused)
            c = Compiled(unit, int(m.group(1)), m.group(2), label.split("\\n")[1] if "\\n" in label else unit)
            for source, target, where in edges:
                if source != title:
                    continue
                if target == "__indirect_call":
                    c.indirect.append(where)
                else:
                    c.calls.append((target, "<built-in>" in nodes.get(target, ""), resolve(target)))
            if f.compiled is None or c.frame > f.compiled.frame:
                f.compiled = c
    for f in functions.values():
        if f.local_file in units and f.compiled is None:
            raise AnalysisError(f"{f.shown} ({f.local_file}): in the image but not in the compiler's call graph")


def settle_frame(f, code_frame):
    c = f.compiled
    if c is None:
        f.frame = code_frame
        f.frame_note = "from the code"
        return
    if c.qualifier != "static":
        raise AnalysisError(f"{f.shown} ({relative(c.location)}): the compiler's frame is {c.qualifier}, not static")
    extra = code_frame - c.frame
    if extra == 0:
        f.frame = c.frame
        f.frame_note = "compiler"
        return
    first = next((ins for ins in f.instructions if not ins[1].startswith(".")), None)
    saved = 0
    if first:
        mnemonic, operands = first[1], first[2]
        if mnemonic.split(".")[0] == "push" and set(register_list(operands)) <= ARGUMENT_REGISTERS:
            saved = 4 * len(register_list(operands))
        elif re.fullmatch(r"sub(\.w)?", mnemonic) and re.fullmatch(r"sp,\s*(sp,\s*)?#\d+", operands):
            saved = int(operands.split("#")[1])
    if extra > 0 and saved == extra:
        f.frame = c.frame + extra
        f.frame_note = f"compiler + {extra} saved arguments"
        return
    raise AnalysisError(f"{f.shown} ({relative(c.location)}): the code pushes {code_frame} B, the compiler counted {c.frame} B")


def check_edges(f, functions):
    c = f.compiled
    if c is None:
        return
    image_targets = {s.target for s in f.sites if s.kind != "indirect"}
    compiler_targets = set()
    for title, builtin, target in c.calls:
        if target is not None:
            compiler_targets.add(target.address)
        elif not builtin:
            raise AnalysisError(f"{f.shown} ({relative(c.location)}): the compiler reports a call to {title}, "
                                f"which the image does not have")
    for t in image_targets - compiler_targets:
        if not any(RUNTIME_HELPER.match(n) for n in functions[t].names):
            raise AnalysisError(f"{f.shown} ({relative(c.location)}): calls {functions[t].shown} at run time, "
                                f"which the compiler did not report")
    for title, builtin, target in c.calls:
        if target is not None and target.address not in image_targets and not builtin:
            raise AnalysisError(f"{f.shown} ({relative(c.location)}): the compiler reports a call to {target.shown} "
                                f"that the code does not make")
    has_indirect = any(s.kind == "indirect" for s in f.sites)
    if has_indirect != bool(c.indirect):
        raise AnalysisError(f"{f.shown} ({relative(c.location)}): the compiler and the code disagree on its indirect calls")


# ------------------------------------------------------------------ sources


def read_indirect_table(roots):
    entries = []
    pattern = re.compile(r"//\s*indirect-calls:\s*(\S+)(?:\s+via\s+(\S+))?\s*->\s*(.+?)\s*$")
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                if not name.endswith((".c", ".cpp", ".h", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = pattern.search(line)
                        if m:
                            targets = [t.strip() for t in m.group(3).split(",") if t.strip()]
                            entries.append(dict(caller=m.group(1), via=m.group(2), targets=targets,
                                                where=f"{os.path.relpath(path)}:{number}"))
    return entries


def read_irq_numbers(device_header):
    """The core's numbers stand in the header; the device interrupts count
    from 0 in the order of the vector list beside it, as IRQn_Type does."""
    text = open(device_header).read()
    numbers = {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(\w+_IRQn)\s*=\s*(-?\d+)", text)}
    vectors = os.path.join(os.path.dirname(device_header), "vectors.def")
    stems = re.findall(r"^IRQ\((\w+)\)", open(vectors).read(), re.M)
    for number, stem in enumerate(stems):
        numbers[f"{stem}_IRQn"] = number
    bits = re.search(r"__NVIC_PRIO_BITS\s*=\s*(\d+)", text)
    if not stems or not bits:
        raise AnalysisError(f"{device_header}: no device interrupts in vectors.def, or no __NVIC_PRIO_BITS")
    return numbers, int(bits.group(1))


def read_irq_lines(board_header, board):
    text = open(board_header).read()
    values = {}
    enum = re.search(r"enum\s+Images\s*:\s*\w+\s*\{([^}]*)\}", text)
    if not enum:
        raise AnalysisError(f"{board_header}: no enum Images")
    for m in re.finditer(r"(\w+)\s*=\s*([^,]+)", enum.group(1)):
        expression = re.sub(r"\b(k\w+)\b", lambda n: str(values[n.group(1)]), m.group(2))
        if not re.fullmatch(r"[\d\s|x]+", expression):
            raise AnalysisError(f"{board_header}: cannot read {m.group(0)}")
        values[m.group(1)] = eval(expression)  # digits and | only
    bit = values.get("k" + board.capitalize())
    if bit is None:
        raise AnalysisError(f"{board_header}: no image named {board} in enum Images")
    lines = []
    for m in re.finditer(r"IrqLine\s+(\w+)\s*\{\s*(\w+)\s*,\s*(\d+)\s*,\s*(\w+)\s*\}", text):
        if m.group(4) not in values:
            raise AnalysisError(f"{board_header}: {m.group(1)} names no image set")
        if values[m.group(4)] & bit:
            lines.append(dict(name=m.group(1), irq=m.group(2), priority=int(m.group(3))))
    if not lines:
        raise AnalysisError(f"{board_header}: no interrupt line enabled in {board}")
    return lines


def read_rtt_lock(conf_header):
    if not os.path.exists(conf_header):
        return 0
    m = re.search(r"#define\s+SEGGER_RTT_MAX_INTERRUPT_PRIORITY\s+\(?(0x[0-9a-fA-F]+|\d+)", open(conf_header).read())
    return int(m.group(1), 0) if m else 0


# ------------------------------------------------------------------ graph


class Graph:
    def __init__(self, functions, rules, elf):
        self.functions = functions
        self.by_base = {}
        for f in functions.values():
            for b in f.base_names:
                self.by_base.setdefault(b, []).append(f)
        self.rules = {}   # caller address -> [(via address set or None, [target addresses], where)]
        self.via = set()  # ancestors that some rule depends on
        for r in rules:
            callers = self.by_base.get(r["caller"], [])
            if not callers:
                continue  # not in this image
            indirect_callers = [f for f in callers if any(s.kind == "indirect" for s in f.sites)]
            if not indirect_callers:
                raise AnalysisError(f"{r['where']}: {r['caller']} makes no indirect call in this image")
            via = None
            if r["via"]:
                via_functions = self.by_base.get(r["via"], [])
                if not via_functions:
                    raise AnalysisError(f"{r['where']}: the image has no {r['via']}")
                via = {f.address for f in via_functions}
                self.via |= via
            targets = []
            for t in r["targets"]:
                if t == "@init_array":
                    targets += init_array(elf, functions)
                    continue
                found = self.by_base.get(t, [])
                if not found:
                    raise AnalysisError(f"{r['where']}: the image has no {t}")
                targets += [f.address for f in found]
            for f in indirect_callers:
                self.rules.setdefault(f.address, []).append((via, targets, r["where"]))

    def targets(self, f, site, context, path):
        if site.kind != "indirect":
            return [site.target]
        found = set()
        for via, targets, where in self.rules.get(f.address, []):
            if via is None or via & context:
                found.update(targets)
        if not found and not any(via is None or via & context for via, _, _ in self.rules.get(f.address, [])):
            where = ""
            if f.compiled and f.compiled.indirect:
                where = " (" + ", ".join(sorted({relative(w) for w in f.compiled.indirect})) + ")"
            chain = " > ".join(self.functions[a].shown for a in path)
            raise AnalysisError(f"indirect call at 0x{site.address:08x} in {f.shown}{where}, reached through "
                                f"{chain}, is covered by no indirect-calls entry")
        return sorted(found)


def init_array(elf, functions):
    start, end = elf.symbol("__preinit_array_start"), elf.symbol("__init_array_end")
    targets = []
    for address in range(start, end, 4):
        target = elf.word(address) & ~1
        if target not in functions:
            raise AnalysisError(f"init array entry 0x{target:08x} is no function")
        targets.append(target)
    return targets


def frame_gone(f, site, functions):
    """A tail call from code compiled here runs once the caller's frame is
    gone: GCC branches to it only after the epilogue. Library assembly might
    branch with something still pushed, so there the frame is kept, as it is
    for a jump into a part the compiler split off (.cold), which runs inside
    the caller's frame."""
    return (site.kind == "tail" and f.compiled is not None
            and not any(".cold" in n for n in functions[site.target].names))


class Depths:
    """Deepest stack below each function, over all paths, for one graph
    variant: D counts every call, Dp only calls made outside the RTT lock."""

    def __init__(self, graph, skip, once=frozenset()):
        self.graph = graph
        self.skip = skip  # function addresses whose calls are left out
        self.once = once  # entered at most once on a path
        self.memo = {}

    def _left_out(self, target, path):
        return target in self.skip or (target in self.once and any(a in self.once for a in path))

    def of(self, address, path=(), context=frozenset()):
        f = self.graph.functions[address]
        if f.error:
            raise f.error
        if address in path:
            cycle = list(path[path.index(address):]) + [address]
            raise AnalysisError("recursion: " + " > ".join(self.graph.functions[a].shown for a in cycle))
        if address in self.graph.via or address in self.once:
            context = context | {address}
        key = (address, context)
        if key in self.memo:
            return self.memo[key]
        path = path + (address,)
        best, best_chain = f.frame, (address,)
        best_p, best_p_chain = f.frame, (address,)
        for site in f.sites:
            below = 0 if frame_gone(f, site, self.graph.functions) else f.frame
            for t in self.graph.targets(f, site, context, path):
                if self._left_out(t, path):
                    continue
                d, chain, dp, chain_p = self.of(t, path, context)
                if below + d > best:
                    best, best_chain = below + d, (address,) + chain
                if not site.locked and below + dp > best_p:
                    best_p, best_p_chain = below + dp, (address,) + chain_p
        result = (best, best_chain, best_p, best_p_chain)
        self.memo[key] = result
        return result

    def prefix(self, root, wanted, path=(), context=frozenset()):
        """Deepest stack in use where `root`'s subtree calls `wanted` (frames
        of the callers only); None when it never does."""
        if root == wanted:
            return 0, ()
        f = self.graph.functions[root]
        if f.error:
            raise f.error
        if root in self.graph.via or root in self.once:
            context = context | {root}
        key = ("prefix", root, wanted, context)
        if key in self.memo:
            return self.memo[key]
        path = path + (root,)
        best = None
        for site in f.sites:
            for t in self.graph.targets(f, site, context, path):
                if self._left_out(t, path) or t in path:
                    continue
                below = self.prefix(t, wanted, path, context)
                own = 0 if frame_gone(f, site, self.graph.functions) else f.frame
                if below is not None and (best is None or own + below[0] > best[0]):
                    best = (own + below[0], (root,) + below[1])
        self.memo[key] = best
        return best


# ------------------------------------------------------------------ report


def chain_depth(elements, graph, levels, reset, assert_failed, masked):
    """Stack in use, on the normal paths, when the given levels nest: a
    thread-mode function, then the handlers of ever more urgent levels.
    An element that is one function stands for its deepest paths (where the
    next level can enter, for all but the last); F1>F2>... is one call path,
    the stack being the frames along it, the next level entering in its last
    function. The thread element gets the deepest way to it from reset."""
    depths = Depths(graph, assert_failed, once=frozenset(assert_failed))
    priority_of = {line["handler"]: p for p, ls in levels.items() for line in ls}

    def resolve(name):
        found = graph.by_base.get(name, [])
        if len(found) != 1:
            raise AnalysisError(f"--chain: {name} names {len(found)} functions")
        return found[0].address

    paths = [[resolve(n.strip()) for n in e.split(">")] for e in elements]
    total, previous = 0, None
    for i, path in enumerate(paths):
        head = path[0]
        if i == 0:
            reached = depths.prefix(reset, head)
            if reached is None:
                raise AnalysisError(f"--chain: {graph.functions[head].shown} is not reached from the reset handler")
            total += reached[0]
        else:
            priority = priority_of.get(head)
            if priority is None:
                raise AnalysisError(f"--chain: {graph.functions[head].shown} is no handler of an enabled line")
            if previous is not None and priority >= previous:
                raise AnalysisError(f"--chain: {graph.functions[head].shown} cannot pre-empt the level before it")
            previous = priority
            total += EXCEPTION_FRAME
        next_masked = i + 1 < len(paths) and paths[i + 1][0] in priority_of and masked(priority_of[paths[i + 1][0]])
        if len(path) == 1:
            d, _, dp, _ = depths.of(head, context=frozenset({head}) & graph.via)
            total += dp if next_masked else d
            continue
        context = frozenset()
        for j, address in enumerate(path):
            f = graph.functions[address]
            total += f.frame
            if address in graph.via:
                context |= {address}
            if j + 1 == len(path):
                break
            sites = [site for site in f.sites if path[j + 1] in graph.targets(f, site, context, tuple(path[:j + 1]))]
            if not sites:
                raise AnalysisError(f"--chain: {f.shown} does not call {graph.functions[path[j + 1]].shown}")
            if all(frame_gone(f, site, graph.functions) for site in sites):
                total -= f.frame
            if next_masked and all(site.locked for site in sites):
                raise AnalysisError(f"--chain: {f.shown} calls {graph.functions[path[j + 1]].shown} under the "
                                    f"RTT lock, where the next level cannot enter")
    return total


def analyse(args):
    root = os.path.abspath(args.source_root)
    image = args.image
    board = args.board or os.path.splitext(os.path.basename(image))[0]
    elf = Elf(image)
    functions = load_functions(elf, image)
    attach_compiler_view(functions, image)
    numbers, prio_bits = read_irq_numbers(os.path.join(root, "Platform/device/stm32f10x.h"))
    lock = read_rtt_lock(os.path.join(root, "Platform/rtt/SEGGER_RTT_Conf.h"))
    lock_functions = [f for f in functions.values()
                      if any(m.startswith("msr") and "BASEPRI_MAX" in o.upper() for _, m, o, _ in f.instructions)]
    if lock_functions and lock == 0:
        raise AnalysisError("the image raises BASEPRI but SEGGER_RTT_MAX_INTERRUPT_PRIORITY is not set")
    if not lock_functions:
        lock = 0
    # What cannot be bounded matters only where the analysis goes: kept
    # with the function and raised when a path reaches it.
    for f in functions.values():
        try:
            if f.compiled and f.compiled.qualifier != "static":
                raise AnalysisError(f"{f.shown} ({relative(f.compiled.location)}): the compiler's frame is "
                                    f"{f.compiled.qualifier}, not static")
            settle_frame(f, analyse_code(f, functions))
            check_edges(f, functions)
            if f in lock_functions:
                mark_locked_sites(f, lock)
        except AnalysisError as e:
            f.error = e

    tables = args.tables or [os.path.join(root, d) for d in ("User", "BSP", "Utility", "Platform")]
    rules = read_indirect_table(tables)
    graph = Graph(functions, rules, elf)

    vectors = elf.symbol("g_pfnVectors")
    reset = elf.word(vectors + 4) & ~1
    levels = {}
    board_header = args.board_header or os.path.join(root, "BSP/board.h")
    for line in read_irq_lines(board_header, board):
        if line["irq"] not in numbers:
            raise AnalysisError(f"{board_header}: {line['name']} names an unknown {line['irq']}")
        handler = elf.word(vectors + 4 * (16 + numbers[line["irq"]])) & ~1
        if handler not in functions:
            raise AnalysisError(f"vector of {line['irq']} points to no function")
        line["number"] = numbers[line["irq"]]
        line["handler"] = handler
        levels.setdefault(line["priority"], []).append(line)

    def masked(priority):
        return lock != 0 and (priority << (8 - prio_bits)) >= lock

    if args.interrupts:
        for priority in sorted(levels):
            for line in levels[priority]:
                print(f"irq {line['number']} priority {priority} handler {functions[line['handler']].shown}")
        return 0

    stack_top, stack_bottom = elf.symbol("_estack"), elf.symbol("_sstack")
    stack_size = stack_top - stack_bottom
    assert_failed = {f.address for f in functions.values() if "assert_failed" in f.names}

    if args.frames:
        for f in sorted(functions.values(), key=lambda f: f.address):
            if f.error:
                print(f"0x{f.address:08x} {f.shown}: {f.error}")
            elif f.frame or f.sites:
                calls = ", ".join(("locked " if site.locked else "") + (functions[site.target].shown if site.target
                                  else "(indirect)") + (" (tail)" if site.kind == "tail" else "") for site in f.sites)
                print(f"0x{f.address:08x} {f.shown}: {f.frame} B ({f.frame_note})" + (f"; calls {calls}" if calls else ""))
        return 0

    if args.chain:
        print(f"chain {' | '.join(args.chain)}: {chain_depth(args.chain, graph, levels, reset, assert_failed, masked)} B")
        return 0

    print(f"{os.path.basename(image)}: main stack {stack_size} B (0x{stack_bottom:08x}..0x{stack_top:08x}); "
          + (f"the RTT lock (BASEPRI 0x{lock:02x}) holds off levels {min(p for p in range(16) if masked(p))}-15"
             if lock else "no lock masks interrupts"))
    worst = 0
    for title, skip in (("normal paths", assert_failed), ("with a failed parameter check at every level", set())):
        depths = Depths(graph, skip, once=frozenset(assert_failed))
        rows = []
        thread = depths.of(reset)
        entry = {None: 0}       # stack in use when a level's handler starts
        below = {None: ()}      # levels it nests on
        own = {None: (thread[0], thread[1], thread[2])}
        order = [None] + sorted(levels, reverse=True)
        for priority in order[1:]:
            handlers = [depths.of(line["handler"], context=frozenset({line["handler"]}) & graph.via)
                        for line in levels[priority]]
            d = max(handlers, key=lambda h: h[0])
            dp = max(h[2] for h in handlers)
            own[priority] = (d[0], d[1], dp)
            best, best_below = -1, None
            for lower in order[:order.index(priority)]:
                used = own[lower][2] if masked(priority) else own[lower][0]
                if entry[lower] + used > best:
                    best, best_below = entry[lower] + used, lower
            entry[priority] = best + EXCEPTION_FRAME
            below[priority] = below[best_below] + (best_below,)
        for level in order:
            total = entry[level] + own[level][0]
            worst = max(worst, total)
            label = "thread" if level is None else str(level)
            nests = " > ".join("thread" if l is None else str(l) for l in below[level]) or "-"
            handler_bytes = own[level][0] + (0 if level is None else EXCEPTION_FRAME)
            chain = " > ".join(functions[a].shown for a in own[level][1])
            rows.append((label, nests, handler_bytes, total, chain))
        print(f"\n{title}:")
        print(f"  {'level':<7}{'nests on':<28}{'own B':>6}{'total B':>9}  deepest chain")
        for label, nests, handler_bytes, total, chain in rows:
            print(f"  {label:<7}{nests:<28}{handler_bytes:>6}{total:>9}  {chain}")
    print()
    print(f"worst-case {worst} B of {stack_size} B stack")
    if args.fail_above is not None and worst * 100 > args.fail_above * stack_size:
        print(f"stack-analysis: {worst} B is above {args.fail_above}% of the {stack_size} B stack", file=sys.stderr)
        return 1
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Worst-case main-stack depth of a firmware image.")
    parser.add_argument("image", help="the linked image (its .map must lie beside it)")
    parser.add_argument("--board", help="image name in BSP/board.h (default: the image's file name)")
    parser.add_argument("--source-root", default=os.path.dirname(here), help=argparse.SUPPRESS)
    parser.add_argument("--board-header", help="interrupt table to read (default: BSP/board.h)")
    parser.add_argument("--tables", nargs="+", metavar="DIR",
                        help="folders whose sources hold the indirect-calls entries "
                             "(default: User BSP Utility Platform)")
    parser.add_argument("--fail-above", type=float, metavar="PERCENT",
                        help="exit 1 when the worst case is above this share of the stack")
    parser.add_argument("--chain", action="append", metavar="F|F1>F2>...",
                        help="stack in use when these levels nest, on the normal paths: a thread-mode function, "
                             "then one handler per more urgent level (repeat the option), each a function "
                             "(its deepest paths) or a call path")
    parser.add_argument("--interrupts", action="store_true", help="list the enabled interrupt lines and stop")
    parser.add_argument("--frames", action="store_true",
                        help="list each function's frame, where it comes from and its calls, and stop")
    args = parser.parse_args()
    try:
        return analyse(args)
    except (AnalysisError, OSError) as e:
        print(f"stack-analysis: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
