#!/usr/bin/python3
"""Writes the workbook fixtures of the Excel reader tests with real producers.

Run with Debian's python3 (python3-openpyxl) and LibreOffice headless (libreoffice-calc-nogui)
from this folder: /usr/bin/python3 make_fixtures.py
"""
import csv
import datetime
import os
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def openpyxl_values():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "题目"
    # The used rectangle starts at C5.
    ws["C5"] = "  题干 "
    ws["D5"] = "日期"
    ws["E5"] = "数"
    ws["F5"] = "真假"
    ws["G5"] = "错误"
    ws["C6"] = "1+1=?"
    ws["D6"] = datetime.datetime(2024, 1, 1)
    ws["E6"] = 3.0
    ws["F6"] = True
    ws["G6"] = "#N/A"
    ws["C7"] = "中午"
    ws["D7"] = datetime.datetime(2024, 1, 1, 12, 0)
    ws["E7"] = 45292.5
    ws["F7"] = False
    ws["G7"] = "#DIV/0!"
    ws["C8"] = -7
    ws["E8"] = 0.1
    ws["G8"] = 1234567.25
    wb.create_sheet("空表")
    hidden = wb.create_sheet("隐藏")
    hidden["A1"] = "题干"
    hidden.sheet_state = "hidden"
    chart = wb.create_chartsheet("图表")
    data = wb.create_sheet("数据")
    for i in range(1, 4):
        data.cell(row=i, column=1, value=i)
    ref = openpyxl.chart.Reference(data, min_col=1, min_row=1, max_row=3)
    bar = openpyxl.chart.BarChart()
    bar.add_data(ref)
    chart.add_chart(bar)
    wb.save(out("openpyxl_values.xlsx"))


def openpyxl_boxes():
    # Cells far apart: the bounding box counts, not the cells written.
    for name, cells in [
        ("box_a1_z1000.xlsx", ["A1", "Z1000"]),
        ("box_2000x1000.xlsx", ["A1", "ALL2000"]),
        ("box_2001x1000.xlsx", ["A1", "ALL2001"]),
    ]:
        wb = openpyxl.Workbook()
        for ref in cells:
            wb.active[ref] = "x"
        wb.save(out(name))
    wb = openpyxl.Workbook()
    for i in range(3):
        ws = wb.active if i == 0 else wb.create_sheet()
        ws.title = f"S{i + 1}"
        ws["A1"] = "x"
        ws["ALL2000"] = "y"
    wb.save(out("box_three_sheets.xlsx"))


def soffice_convert(src, fmt, filt, dst):
    with tempfile.TemporaryDirectory() as tmp:
        profile = "file://" + os.path.join(tmp, "profile")
        subprocess.run(
            ["soffice", "-env:UserInstallation=" + profile, "--headless", "--infilter=" + filt,
             "--convert-to", fmt, "--outdir", tmp, src],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = os.path.splitext(os.path.basename(src))[0]
        shutil.move(os.path.join(tmp, base + "." + fmt.split(":")[0]), dst)


def libreoffice_from_csv():
    with tempfile.TemporaryDirectory() as tmp:
        # Three questions of every kind; the fourth row's formula gives a cached string.
        q = os.path.join(tmp, "questions.csv")
        with open(q, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["题干", "选项A", "选项B", "选项C", "选项D", "答案", "解析", "科目", "难度"])
            w.writerow(["1+1=?", "1", "2", "3", "4", "B", "加法", "数学", "+5"])
            w.writerow(["选出偶数", "2", "3", "4", "5", "a、c", "", "数学", "30"])
            w.writerow(["证明勾股定理", "", "", "", "", "略", "由面积相等", "", ""])
        soffice_convert(q, "xlsx", "CSV:44,34,76,1", out("lo_questions.xlsx"))
        soffice_convert(q, "xls", "CSV:44,34,76,1", out("lo_questions.xls"))

        r = os.path.join(tmp, "rows500.csv")
        with open(r, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["题目", "答案", "公式"])
            for i in range(1, 501):
                w.writerow([f"第{i}题", 3.0 if i == 1 else i / 4, f'="q"&{i}'])
        soffice_convert(r, "xlsx", "CSV:44,34,76,1", out("lo_rows500.xlsx"))


def handmade_parts():
    # Forms no producer above writes: inline strings, ISO date cells, cells and rows without
    # `r`, rich runs with a phonetic run, a relative workbook relationship.
    files = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="book/wb.xml"/></Relationships>',
        "book/wb.xml": '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="A&amp;B" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "book/_rels/wb.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="../sheets/one.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/></Relationships>',
        "book/strings.xml": '<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>漢</t></r><r><rPr><b/></rPr><t xml:space="preserve">字 </t></r><rPh sb="0" eb="1"><t>かん</t></rPh></si><si><t>a&lt;b</t></si></sst>',
        "sheets/one.xml": '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="2"><c r="B2" t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="inlineStr"><is><r><t>内</t></r><r><t>联</t></r></is></c></row><row><c r="B3" t="d"><v>2024-01-01T12:00:00</v></c><c t="str"><f>A1</f><v>公式</v></c><c t="b"><v>0</v></c><c t="e"><v>#REF!</v></c></row><row r="4"><c r="B4" s="1"/><c r="C4"><v>1E-3</v></c></row></sheetData></worksheet>',
    }
    with zipfile.ZipFile(out("handmade_parts.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)


openpyxl_values()
openpyxl_boxes()
libreoffice_from_csv()
handmade_parts()
