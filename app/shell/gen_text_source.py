#!/usr/bin/env python3
"""Writes a C++ source that defines one std::string_view constant holding a text file."""
import argparse
import pathlib

parser = argparse.ArgumentParser()
parser.add_argument("--input", required=True)
parser.add_argument("--output", required=True)
parser.add_argument("--namespace", required=True)
parser.add_argument("--name", required=True)
args = parser.parse_args()

text = pathlib.Path(args.input).read_text(encoding="utf-8")
delimiter = "KVTXT"
if f"){delimiter}\"" in text:
    raise SystemExit(f"{args.input} holds the raw-string delimiter")
out = pathlib.Path(args.output)
out.parent.mkdir(parents=True, exist_ok=True)
source = (
    "#include <string_view>\n\n"
    f"namespace {args.namespace} {{\n"
    f"extern const std::string_view {args.name};\n"
    f"const std::string_view {args.name} = R\"{delimiter}({text}){delimiter}\";\n"
    "}\n"
)
if not out.exists() or out.read_text(encoding="utf-8") != source:
    out.write_text(source, encoding="utf-8")
