"""Prints what openpyxl and unzip see of a report workbook the model wrote into
(argv[1]) beside its template (argv[2]): the formatting, formula, chart, sheets and
names the template had, the written cells, whether the package lists the same parts
(else the parts added and lost) and the cells of a sheet the model added (argv[3])."""
import subprocess
import sys

import openpyxl

written, template = sys.argv[1], sys.argv[2]
wb = openpyxl.load_workbook(written)
ws = wb["Report"]
title = ws["A1"]
print("sheets:", wb.sheetnames)
print("title:", title.value, "bold:", title.font.b, "fill:", title.fill.fgColor.rgb)
print("merged:", [str(r) for r in ws.merged_cells.ranges], "row 1 height:", ws.row_dimensions[1].height)
print("column B width:", ws.column_dimensions["B"].width)
for ref in ("B3", "B4"):
    print(ref, ws[ref].value, ws[ref].number_format)
print("B5:", ws["B5"].value, ws["B5"].number_format)
print("charts:", len(ws._charts), "comment:", ws["A3"].comment.text if ws["A3"].comment else None)
print("validations:", [str(v.sqref) for v in ws.data_validations.dataValidation])
print("orientation:", ws.page_setup.orientation, "print area:", ws.print_area)
print("names:", sorted(wb.defined_names.keys()) if hasattr(wb.defined_names, "keys")
      else sorted(n.name for n in wb.defined_names.definedName))
print("notes:", wb["Notes"]["A1"].value)


def parts(path):
    listing = subprocess.run(["unzip", "-Z1", path], capture_output=True, text=True, check=True)
    return sorted(listing.stdout.split())


now, before = parts(written), parts(template)
if now == before:
    print("package parts: the same")
else:
    print("package parts added:", sorted(set(now) - set(before)), "lost:", sorted(set(before) - set(now)))
if len(sys.argv) > 3:  # a sheet the model added
    added = wb[sys.argv[3]]
    print(sys.argv[3] + ":", [[c.value for c in row] for row in added.iter_rows()])
