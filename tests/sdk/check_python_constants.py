"""Checks that the Python package's constants equal those of the C header it wraps.

The package cannot include the header, so each of its ERROR_*, READ, WRITE and
MAX_* values is compared with the header's VELTRO_* value of the same name.
Usage: check_python_constants.py <client.h> <veltro/__init__.py>
"""

import ast
import re
import sys


def header_values(text):
    values = {}
    for name, value in re.findall(r"^\s*(VELTRO_\w+)\s*=\s*(\d+)", text, re.M):
        values[name] = int(value)
    for name, value in re.findall(r"^#define (VELTRO_\w+) (.+)$", text, re.M):
        expression = re.sub(r"(\d+)u\b", r"\1", value)
        if re.fullmatch(r"[\d\s()*+]+", expression):
            values[name] = eval(expression)  # digits and arithmetic only
    return values


def package_values(text):
    values = {}
    for node in ast.parse(text).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
            if re.fullmatch(r"ERROR_\w+|READ|WRITE|MAX_\w+", name):
                # A number, or arithmetic of numbers.
                values[name] = eval(compile(ast.Expression(node.value), name, "eval"), {"__builtins__": {}})
    return values


def header_name(name):
    return "VELTRO_E_" + name[len("ERROR_"):] if name.startswith("ERROR_") else "VELTRO_" + name


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        header = header_values(f.read())
    with open(sys.argv[2], encoding="utf-8") as f:
        package = package_values(f.read())
    faults = []
    if not package:
        faults.append("no constants found in the package")
    for name, value in sorted(package.items()):
        wanted = header.get(header_name(name))
        if wanted != value:
            faults.append(f"{name} = {value}, but {header_name(name)} is {wanted}")
    # Every error code of the header has its Python name.
    for name in sorted(header):
        if name.startswith("VELTRO_E_") and "ERROR_" + name[len("VELTRO_E_"):] not in package:
            faults.append(f"{name} has no ERROR_{name[len('VELTRO_E_'):]} in the package")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
