#!/usr/bin/env python3
"""Writes the C++ records and descriptor tables of the protocol messages.

Input: a FileDescriptorSet written by protoc from proto/*.proto. Output, per .proto file:
<package>.hpp (enums with their name tables, plain record structs) and <package>.cpp (the
field tables the message engine walks). Also unicode_tables.cpp: the code point ranges the
debug text escapes.

usage: gen_messages.py DESCRIPTOR_SET OUT_DIR
"""

import os
import sys
import unicodedata

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto

SCALARS = {
    FDP.TYPE_UINT32: ("UInt32", "uint32_t", "0"),
    FDP.TYPE_INT32: ("Int32", "int32_t", "0"),
    FDP.TYPE_UINT64: ("UInt64", "uint64_t", "0"),
    FDP.TYPE_BOOL: ("Bool", "bool", "false"),
    FDP.TYPE_FLOAT: ("Float", "float", "0.0f"),
    FDP.TYPE_STRING: ("String", "std::string", None),
    FDP.TYPE_BYTES: ("Bytes", "std::vector<uint8_t>", None),
    FDP.TYPE_ENUM: ("Enum", "int32_t", "0"),
}


def camel(snake):
    """snake_case or UPPER_CASE words to CamelCase: each word capitalised, digits kept."""
    return "".join(w[:1].upper() + w[1:].lower() for w in snake.split("_") if w)


def json_name(name):
    out, upper = [], False
    for ch in name:
        if ch == "_":
            upper = True
        else:
            out.append(ch.upper() if upper else ch)
            upper = False
    return "".join(out)


def upper_snake(camel_name):
    out = []
    for i, ch in enumerate(camel_name):
        if ch.isupper() and i > 0:
            out.append("_")
        out.append(ch.upper())
    return "".join(out)


def debug_value_name(enum_name, proto_name):
    """The debug name of an enum value: its protocol name in CamelCase, without a leading
    copy of the enum's own name unless what remains would start with a digit."""
    prefix = upper_snake(enum_name) + "_"
    rest = proto_name
    if proto_name.startswith(prefix) and not proto_name[len(prefix):][:1].isdigit():
        rest = proto_name[len(prefix):]
    return camel(rest)


class Enum:
    def __init__(self, pkg, scope, proto):
        self.name = proto.name
        self.full = f".{pkg}.{scope}{proto.name}"
        self.values = sorted(((v.number, v.name) for v in proto.value), key=lambda x: x[0])
        self.contiguous = [n for n, _ in self.values] == list(range(len(self.values)))


class Message:
    def __init__(self, pkg, scope, proto):
        self.name = proto.name
        self.full = f".{pkg}.{scope}{proto.name}"
        self.cpp = (scope.replace(".", "_") + proto.name)
        self.proto = proto
        self.nested_aliases = []


def collect(fd):
    pkg = fd.package
    enums, messages = [], []

    def walk(m, scope):
        msg = Message(pkg, scope, m)
        messages.append(msg)
        for e in m.enum_type:
            enums.append(Enum(pkg, scope + m.name + ".", e))
        for n in m.nested_type:
            child = walk(n, scope + m.name + ".")
            msg.nested_aliases.append((n.name, child.cpp))
        return msg

    for e in fd.enum_type:
        enums.append(Enum(pkg, "", e))
    for m in fd.message_type:
        walk(m, "")
    names = [e.name for e in enums]
    assert len(names) == len(set(names)), "enum simple names must be unique per package"
    return pkg, enums, messages


def topo_order(messages, by_full):
    done, order = set(), []

    def visit(m):
        if m.full in done:
            return
        done.add(m.full)
        for f in m.proto.field:
            if f.type == FDP.TYPE_MESSAGE:
                visit(by_full[f.type_name])
        order.append(m)

    for m in messages:
        visit(m)
    return order


def gen_package(fd, out_dir):
    pkg, enums, messages = collect(fd)
    by_full = {m.full: m for m in messages}
    enum_by_full = {e.full: e for e in enums}
    ns = f"dvr::{pkg}"
    h, c = [], []

    h.append(f"// Records and enums of the {pkg} messages. Generated from {fd.name} by "
             "tools/gen_messages.py; do not edit.")
    h.append("#pragma once\n")
    h.append("#include <cstdint>\n#include <span>\n#include <string>\n#include <vector>\n")
    h.append('#include "messages/schema.hpp"\n')
    h.append(f"namespace {ns} {{\n")

    for e in enums:
        h.append(f"enum class {e.name} : int32_t {{")
        for n, v in e.values:
            h.append(f"  {debug_value_name(e.name, v)} = {n},")
        h.append("};")
        h.append(f"inline constexpr messages::EnumValue k{e.name}Values[] = {{")
        for n, v in e.values:
            h.append(f'    {{{n}, "{debug_value_name(e.name, v)}", "{v}"}},')
        h.append("};")
        contiguous = "true" if e.contiguous else "false"
        h.append(f'inline constexpr messages::EnumDesc k{e.name}Enum{{"{e.name}", k{e.name}Values, '
                 f"{contiguous}}};\n")

    for m in messages:
        h.append(f"struct {m.cpp};")
        h.append(f"extern const messages::MessageDesc k{m.cpp}Desc;")
    h.append("")
    h.append("// Every message of the package, in schema order.")
    h.append("std::span<const messages::MessageDesc* const> all_messages();\n")

    for m in topo_order(messages, by_full):
        h.append(f"struct {m.cpp} {{")
        for alias, target in m.nested_aliases:
            h.append(f"  using {alias} = {target};")
        oneofs = list(m.proto.oneof_decl)
        for i, o in enumerate(oneofs):
            h.append(f"  enum class {camel(o.name)}Case : int32_t {{")
            h.append("    None = 0,")
            for f in m.proto.field:
                if f.HasField("oneof_index") and f.oneof_index == i:
                    h.append(f"    {camel(f.name)} = {f.number},")
            h.append("  };")
            h.append(f"  {camel(o.name)}Case {o.name}_case = {camel(o.name)}Case::None;")
        for f in m.proto.field:
            rep = f.label == FDP.LABEL_REPEATED
            if f.type == FDP.TYPE_MESSAGE:
                t = by_full[f.type_name].cpp
                h.append(f"  std::vector<{t}> {f.name};" if rep else f"  messages::HeapOptional<{t}> {f.name};")
                continue
            _, ctype, init = SCALARS[f.type]
            if rep and f.type == FDP.TYPE_BYTES:
                h.append(f"  messages::BytesList {f.name};")
            elif rep:
                h.append(f"  std::vector<{ctype}> {f.name};")
            elif init is None:
                h.append(f"  {ctype} {f.name};")
            else:
                h.append(f"  {ctype} {f.name} = {init};")
        h.append(f"  static const messages::MessageDesc& descriptor() {{ return k{m.cpp}Desc; }}")
        h.append(f"  bool operator==(const {m.cpp}&) const = default;")
        h.append("};\n")
    h.append(f"}}  // namespace {ns}")

    c.append(f"// Descriptor tables of the {pkg} messages. Generated from {fd.name} by "
             "tools/gen_messages.py; do not edit.")
    c.append(f'#include "proto_gen/{pkg}.hpp"\n')
    c.append("#include <cstddef>\n")
    c.append('#pragma GCC diagnostic ignored "-Winvalid-offsetof"\n')
    c.append(f"namespace {ns} {{\n")
    c.append("using messages::FieldDesc;\nusing messages::FieldKind;\nusing messages::MessageDesc;\n")
    c.append("namespace {\n")
    for m in messages:
        fields = list(m.proto.field)
        c.append(f"constexpr FieldDesc k{m.cpp}Fields[] = {{")
        for f in fields:
            kind = "Message" if f.type == FDP.TYPE_MESSAGE else SCALARS[f.type][0]
            rep = "true" if f.label == FDP.LABEL_REPEATED else "false"
            oneof = f.oneof_index if f.HasField("oneof_index") else -1
            enum = f"&k{enum_by_full[f.type_name].name}Enum" if f.type == FDP.TYPE_ENUM else "nullptr"
            sub = f"&k{by_full[f.type_name].cpp}Desc" if f.type == FDP.TYPE_MESSAGE else "nullptr"
            dbg = "r#type" if f.name == "type" else f.name
            c.append(f'    {{"{f.name}", "{dbg}", "{json_name(f.name)}", {f.number}, FieldKind::{kind}, '
                     f"{rep}, {oneof}, offsetof({m.cpp}, {f.name}), {enum}, {sub}}},")
        c.append("};")
        top = max((f.number for f in fields), default=0)
        idx = {f.number: i for i, f in enumerate(fields)}
        table = ", ".join(str(idx[n]) if n in idx else "0xFF" for n in range(top + 1))
        c.append(f"constexpr uint8_t k{m.cpp}ByNumber[] = {{{table}}};")
        order = sorted(range(len(fields)), key=lambda i: fields[i].number)
        c.append(f"constexpr uint8_t k{m.cpp}EncodeOrder[] = {{{', '.join(map(str, order))}}};")
        if m.proto.oneof_decl:
            c.append(f"constexpr messages::OneofDesc k{m.cpp}Oneofs[] = {{")
            for o in m.proto.oneof_decl:
                c.append(f'    {{"{o.name}", offsetof({m.cpp}, {o.name}_case)}},')
            c.append("};")
    c.append("}  // namespace\n")
    for m in messages:
        oneofs = f"k{m.cpp}Oneofs" if m.proto.oneof_decl else "{}"
        enc = f"k{m.cpp}EncodeOrder" if m.proto.field else "{}"
        c.append(f'extern const MessageDesc k{m.cpp}Desc = {{"{m.name}", "{m.full[1:]}", '
                 f"k{m.cpp}Fields, k{m.cpp}ByNumber, {enc}, {oneofs}, "
                 f"&messages::MessageOpsFor<{m.cpp}>::ops}};")
    c.append("\nnamespace {")
    c.append("const MessageDesc* const kAllMessages[] = {")
    for m in messages:
        c.append(f"    &k{m.cpp}Desc,")
    c.append("};")
    c.append("}  // namespace\n")
    c.append("std::span<const MessageDesc* const> all_messages() { return kAllMessages; }")
    c.append(f"\n}}  // namespace {ns}")

    with open(os.path.join(out_dir, f"{pkg}.hpp"), "w") as fh:
        fh.write("\n".join(h) + "\n")
    with open(os.path.join(out_dir, f"{pkg}.cpp"), "w") as fh:
        fh.write("\n".join(c) + "\n")


# Characters the debug text writes as \u{...}: control, format, unassigned, private use,
# surrogate and separator characters (the space excepted), and grapheme extenders.
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57), (0x0BBE, 0x0BBE),
    (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6), (0x0D3E, 0x0D3E), (0x0D57, 0x0D57),
    (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF), (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F),
    (0xFF9E, 0xFF9F), (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0),
    (0x114BD, 0x114BD), (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165),
    (0x1D16E, 0x1D172), (0xE0020, 0xE007F),
]
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}


def gen_unicode(out_dir):
    extra = set()
    for lo, hi in OTHER_GRAPHEME_EXTEND:
        extra.update(range(lo, hi + 1))
    ranges, start = [], None
    for cp in range(0x110000):
        esc = cp != 0x20 and (unicodedata.category(chr(cp)) in NOT_PRINTABLE or cp in extra)
        if esc and start is None:
            start = cp
        elif not esc and start is not None:
            ranges.append((start, cp - 1))
            start = None
    if start is not None:
        ranges.append((start, 0x10FFFF))
    lines = ["// Code point ranges the debug text escapes. Generated by tools/gen_messages.py "
             f"(Unicode {unicodedata.unidata_version}); do not edit.",
             "#include <cstddef>\n#include <cstdint>\n",
             "namespace dvr::messages {\n",
             f"extern const uint32_t kDebugEscapeRanges[][2] = {{"]
    for lo, hi in ranges:
        lines.append(f"    {{0x{lo:X}, 0x{hi:X}}},")
    lines.append("};")
    lines.append(f"extern const size_t kDebugEscapeRangeCount = {len(ranges)};")
    lines.append("\n}  // namespace dvr::messages")
    with open(os.path.join(out_dir, "unicode_tables.cpp"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    fds = descriptor_pb2.FileDescriptorSet()
    with open(sys.argv[1], "rb") as fh:
        fds.ParseFromString(fh.read())
    os.makedirs(sys.argv[2], exist_ok=True)
    for fd in fds.file:
        gen_package(fd, sys.argv[2])
    gen_unicode(sys.argv[2])


if __name__ == "__main__":
    main()
