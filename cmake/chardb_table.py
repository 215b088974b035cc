"""Writes the run time's white space and decimal digits as C++ tables.

The shell reads VERSION files exactly as the embedded interpreter reads
text; the tables come from that interpreter's own character database.
"""

import sys

runs = []  # [first code point, count, value of the first]
for cp in range(0x110000):
    c = chr(cp)
    if c.isdecimal():
        value = int(c)
        if runs and runs[-1][0] + runs[-1][1] == cp and runs[-1][2] + runs[-1][1] == value:
            runs[-1][1] += 1
        else:
            runs.append([cp, 1, value])
spaces = [cp for cp in range(0x110000) if chr(cp).isspace()]

with open(sys.argv[1], "w", encoding="ascii") as out:
    out.write(f"// Generated from Python {sys.version.split()[0]}'s character database.\n")
    out.write("constexpr DecimalRun kDecimalRuns[] = {\n")
    out.writelines(f"    {{0x{a:X}, {n}, {v}}},\n" for a, n, v in runs)
    out.write("};\nconstexpr char32_t kSpaces[] = {\n")
    out.writelines(f"    0x{cp:X},\n" for cp in spaces)
    out.write("};\n")
