#!/usr/bin/env python3
"""The link order of the program's functions, from callgrind profiles.

  link_order.py write PROGRAM ORDER-FILE PROFILE... [--per-read ONE MANY]
      Writes ORDER-FILE: the functions of PROGRAM that the profiled commands
      executed, one symbol per line, in the order the linker lays them out.
      First the start-up every command runs; then, with --per-read, the code
      of one history read (what executes more in MANY, a watch that reads
      several times, than in ONE, a watch that reads once), so that a read
      after the pause between two finds its code in few pages; then the
      rest, functions run by more of the commands first, and within that the
      busiest first. So each command's code lies in one stretch near the
      start of the program's text, the commands that do less in a shorter one.

  link_order.py check PROGRAM ORDER-FILE PROFILE... [--ordered]
      Whether ORDER-FILE still names what the project's own code (namespace
      halvo, and main) executes most in the profiles: every function of ours
      with at least 0.5% of the instructions executed in our functions, and
      together at least 95% of them. The libraries linked in (OpenSSL, Boost,
      the C++ runtime) change with each patch release a distribution ships,
      so their functions missing from the order are reported, never failed:
      a stale order costs speed, never correctness. With --ordered, also
      whether PROGRAM was laid out in that order. Prints what it found;
      exits 1 when a check fails.

  link_order.py without-library ORDER-FILE OUT
  link_order.py without-hottest-own ORDER-FILE OUT PROFILE... --program PROGRAM
      Write OUT: ORDER-FILE less every library function, or less the
      function of ours that executes most in the profiles (the check's
      own test: the first must still pass, the second must fail).

The profiles come from valgrind --tool=callgrind --demangle=no
--compress-strings=no --compress-pos=no (see scripts/link-order). Symbols are
the linker's (mangled) names; callgrind names a function it has no symbol for
by its address, and those are left out.
"""

import collections
import os
import subprocess
import sys

MIN_SHARE_EACH = 0.005
MIN_SHARE_NAMED = 0.95
OWN_CODE = ("_ZN5halvo", "_ZNK5halvo")
# Functions written in this project: the namespace halvo (its members,
# lambdas and local classes, the compiler's clones of them) and main. A
# library template instantiated for a type of ours stays the library's.
OWN_PREFIXES = OWN_CODE + ("_ZZN5halvo", "_ZZNK5halvo")


def is_own(name):
    return name.startswith(OWN_PREFIXES) or name == "main" or name.startswith("main.")


def self_costs(profile, program):
    """Instructions executed in each function of program, calls excluded."""
    program = os.path.realpath(program)
    costs = collections.Counter()
    ob = fn = None
    in_program = skip = False
    resolved = {}
    with open(profile, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn = line[3:].strip()
                if ob not in resolved:
                    resolved[ob] = ob not in (None, "???") and os.path.realpath(ob) == program
                in_program = resolved[ob]
            elif line.startswith("calls="):
                skip = True  # the next cost line is the call's inclusive cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if in_program and len(parts) >= 2 and not fn.startswith("0x"):
                    costs[fn] += int(parts[1])
    return costs


def profile_costs(program, profiles):
    return [self_costs(p, program) for p in profiles]


def read_order(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def per_read_growth(once, often):
    """Instructions each function executes more in the costs often than in
    once: the code of the reads the watch behind often makes beyond one."""
    # Start-up work varies a little between runs (the key exchange draws
    # random numbers); a function counts as per read when it grows clearly.
    return {n: ir - once[n] for n, ir in often.items() if ir - once[n] > max(200, 0.3 * once[n])}


def write(program, order_file, profiles, per_read=None):
    if per_read:
        profiles = profiles + [p for p in per_read if p not in profiles]
    per_profile = profile_costs(program, profiles)
    growth = {}
    if per_read:
        growth = per_read_growth(*(per_profile[profiles.index(p)] for p in per_read))
    runs_in = collections.Counter()
    total = collections.Counter()
    for costs in per_profile:
        for name, ir in costs.items():
            if ir > 0:
                runs_in[name] += 1
                total[name] += ir
    if not total:
        sys.exit("link_order.py: the profiles hold no function of " + program)
    everywhere = len(profiles)

    def place(n):
        if runs_in[n] == everywhere:
            return (0, -total[n], n)
        if n in growth:
            return (1, -growth[n], n)
        return (2, -runs_in[n], -total[n], n)

    names = sorted(total, key=place)
    with open(order_file, "w", encoding="utf-8") as f:
        f.write("# The link order of halvo-cua's functions (cmake/Locality.cmake), written by\n")
        f.write("# scripts/link-order from callgrind profiles of the usage answer, status,\n")
        f.write("# devices, a whole run and watches. Regenerate it, do not edit it.\n")
        for n in names:
            f.write(n + "\n")
    print("link_order.py: %d functions from %d profiles (%d per history read) into %s"
          % (len(names), len(profiles), len(growth), order_file))


def symbol_addresses(program):
    """Address of each function symbol of program (nm) whose name is unique."""
    out = subprocess.run(["nm", "--defined-only", program], check=True, capture_output=True, text=True).stdout
    addresses = {}
    seen = collections.Counter()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            addresses[parts[2]] = int(parts[0], 16)
            seen[parts[2]] += 1
    return {n: a for n, a in addresses.items() if seen[n] == 1}


def check(program, order_file, profiles, ordered):
    named = set(read_order(order_file))
    failed = False
    for profile, costs in zip(profiles, profile_costs(program, profiles)):
        total = sum(costs.values())
        own = {n: ir for n, ir in costs.items() if is_own(n)}
        own_total = sum(own.values())
        if total == 0 or own_total == 0:
            print("%s: no instructions in the code of ours in %s" % (profile, program))
            failed = True
            continue
        own_covered = sum(ir for n, ir in own.items() if n in named)
        covered = sum(ir for n, ir in costs.items() if n in named)
        print("%s: %.1f%% of the %d instructions in our own code are in named functions"
              " (%.1f%% of all %d in the program, libraries included)"
              % (os.path.basename(profile), 100.0 * own_covered / own_total, own_total,
                 100.0 * covered / total, total))
        if own_covered < MIN_SHARE_NAMED * own_total:
            print("  below %.0f%%" % (100 * MIN_SHARE_NAMED))
            failed = True
        missing_own = [(ir, n) for n, ir in own.items() if n not in named and ir >= MIN_SHARE_EACH * own_total]
        for ir, n in sorted(missing_own, reverse=True):
            print("  not named: %s (%.1f%% of our code)" % (n, 100.0 * ir / own_total))
            failed = True
        missing_lib = [(ir, n) for n, ir in costs.items()
                       if not is_own(n) and n not in named and ir >= MIN_SHARE_EACH * total]
        for ir, n in sorted(missing_lib, reverse=True):
            print("  library function not named (not failed): %s (%.1f%%)" % (n, 100.0 * ir / total))
    if ordered:
        # The linker places the named functions first, in the file's order.
        # The program's own code has a section per function, so the first of
        # its functions named lie at rising addresses. (The libraries' objects
        # may hold many functions in one section, which moves as a whole.)
        addresses = symbol_addresses(program)
        own = [n for n in read_order(order_file) if n.startswith(OWN_CODE) and n in addresses]
        placed = [(n, addresses[n]) for n in own][:200]
        out_of_order = [(a, b) for a, b in zip(placed, placed[1:]) if b[1] < a[1]]
        print("layout: %d of the first named functions checked, %d out of order" % (len(placed), len(out_of_order)))
        if len(placed) < 50 or out_of_order:
            for a, b in out_of_order[:5]:
                print("  %s (%#x) before %s (%#x)" % (b[0], b[1], a[0], a[1]))
            failed = True
    if failed:
        print("the link order is stale: run scripts/link-order and commit src/link.order")
        return 1
    return 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "write":
        per_read = None
        if "--per-read" in argv:
            at = argv.index("--per-read")
            per_read = argv[at + 1:at + 3]
            argv = argv[:at] + argv[at + 3:]
            if len(per_read) != 2:
                sys.stderr.write(__doc__)
                return 2
        write(argv[1], argv[2], argv[3:], per_read)
        return 0
    if len(argv) >= 4 and argv[0] == "check":
        ordered = "--ordered" in argv
        args = [a for a in argv[1:] if a != "--ordered"]
        return check(args[0], args[1], args[2:], ordered)
    if len(argv) == 3 and argv[0] == "without-library":
        write_filtered(argv[1], argv[2], lambda n: is_own(n))
        return 0
    if len(argv) >= 6 and argv[0] == "without-hottest-own" and argv[-2] == "--program":
        totals = collections.Counter()
        for costs in profile_costs(argv[-1], argv[3:-2]):
            totals.update({n: ir for n, ir in costs.items() if is_own(n)})
        if not totals:
            sys.exit("link_order.py: the profiles hold no function of ours")
        hottest = totals.most_common(1)[0][0]
        print("link_order.py: leaving out %s" % hottest)
        write_filtered(argv[1], argv[2], lambda n: n != hottest)
        return 0
    sys.stderr.write(__doc__)
    return 2


def write_filtered(order_file, out, keep):
    with open(order_file, encoding="utf-8") as f, open(out, "w", encoding="utf-8") as o:
        for line in f:
            name = line.split("#", 1)[0].strip()
            if not name or keep(name):
                o.write(line)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
