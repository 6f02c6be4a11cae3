#!/usr/bin/python3
"""crafted_workbook.py KIND OUT ARGS...: writes a small .xlsx whose parts cost far more to read
than its size suggests, by writing the XML parts directly (standard library only).

  one-long-string ROWS LENGTH [SHEETS]
                                one sheet "S" (or SHEETS sheets "S1".."SSHEETS" naming its one
                                part): A1 holds 题干, A2 to A(ROWS+1) each show the one shared
                                string of LENGTH random letters
  big-numbers ROWS              one sheet "S": A1 to AROWS each hold the number 1e300, whose
                                text is a 1 and 300 zeros
  sheets-on-one-part COUNT PAD  COUNT sheets "S1".."SCOUNT" whose relationships all name one
                                worksheet part: 题干 in A1, 1+1=? in A2, then about PAD bytes of
                                empty cells (no value, random references) that every read of the
                                part must parse
"""
import random
import sys
import zipfile

kind, out = sys.argv[1], sys.argv[2]
rng = random.Random(60)

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R_NS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    "</Types>"
)
ROOT_RELS = (
    f'<?xml version="1.0" encoding="UTF-8"?><Relationships {PKG_REL}>'
    f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/>'
    "</Relationships>"
)


def workbook(names):
    sheets = "".join(
        f'<sheet name="{n}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i, n in enumerate(names)
    )
    return f'<?xml version="1.0" encoding="UTF-8"?><workbook {NS} {R_NS}><sheets>{sheets}</sheets></workbook>'


def workbook_rels(targets, shared):
    rels = "".join(
        f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" Target="{t}"/>'
        for i, t in enumerate(targets)
    )
    if shared:
        rels += f'<Relationship Id="rIdS" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
    return f'<?xml version="1.0" encoding="UTF-8"?><Relationships {PKG_REL}>{rels}</Relationships>'


def letters(n):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(n))


with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", CONTENT_TYPES)
    z.writestr("_rels/.rels", ROOT_RELS)
    if kind == "one-long-string":
        rows, length = int(sys.argv[3]), int(sys.argv[4])
        sheets = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        names = [f"S{i + 1}" for i in range(sheets)] if sheets else ["S"]
        z.writestr("xl/workbook.xml", workbook(names))
        z.writestr(
            "xl/_rels/workbook.xml.rels", workbook_rels(["worksheets/sheet1.xml"] * len(names), True)
        )
        z.writestr(
            "xl/sharedStrings.xml",
            f'<?xml version="1.0" encoding="UTF-8"?><sst {NS} count="{rows + 1}" uniqueCount="2">'
            f"<si><t>题干</t></si><si><t>{letters(length)}</t></si></sst>",
        )
        cells = "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>1</v></c></row>' for r in range(2, rows + 2))
        z.writestr(
            "xl/worksheets/sheet1.xml",
            f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>'
            f'<row r="1"><c r="A1" t="s"><v>0</v></c></row>{cells}</sheetData></worksheet>',
        )
    elif kind == "big-numbers":
        rows = int(sys.argv[3])
        z.writestr("xl/workbook.xml", workbook(["S"]))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels(["worksheets/sheet1.xml"], False))
        cells = "".join(f'<row r="{r}"><c r="A{r}"><v>1e300</v></c></row>' for r in range(1, rows + 1))
        z.writestr(
            "xl/worksheets/sheet1.xml",
            f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>{cells}</sheetData></worksheet>',
        )
    elif kind == "sheets-on-one-part":
        count, pad = int(sys.argv[3]), int(sys.argv[4])
        z.writestr("xl/workbook.xml", workbook([f"S{i + 1}" for i in range(count)]))
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels(["worksheets/sheet1.xml"] * count, False))
        empties = []
        size = 0
        while size < pad:
            col = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(2))
            cell = f'<c r="{col}{rng.randrange(3, 1000000)}"/>'
            empties.append(cell)
            size += len(cell)
        z.writestr(
            "xl/worksheets/sheet1.xml",
            f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>'
            '<row r="1"><c r="A1" t="inlineStr"><is><t>题干</t></is></c></row>'
            '<row r="2"><c r="A2" t="inlineStr"><is><t>1+1=?</t></is></c>'
            f'{"".join(empties)}</row></sheetData></worksheet>',
        )
    else:
        sys.exit(f"unknown kind {kind}")
