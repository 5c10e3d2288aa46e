# Reads back what the transport example wrote: the plan in results.xlsx (openpyxl) and
# results.json (json), with the least cost cbc found; glpsol finds the same in the LP file.
import json
import re
import subprocess

import openpyxl

expected = {("Lyon", "Paris"): 100, ("Lyon", "Nice"): 250, ("Porto", "Paris"): 300, ("Gdansk", "Lille"): 300}

sheet = openpyxl.load_workbook("results.xlsx")["Plan"]
rows = list(sheet.iter_rows(values_only=True))
assert rows[0] == ("plant", "market", "amount"), rows[0]
plan = {(plant, market): amount for plant, market, amount in rows[1:] if plant is not None}
assert plan == expected, plan

with open("results.json") as f:
    result = json.load(f)
assert result["objective"] == 4500, result["objective"]
assert {(r["plant"], r["market"]): r["amount"] for r in result["routes"]} == expected, result["routes"]

subprocess.run(["glpsol", "--lp", "transport.lp", "-o", "glpsol.txt"], check=True, stdout=subprocess.DEVNULL)
with open("glpsol.txt") as f:
    objective = re.search(r"Objective:\s+\S+ = (\S+)", f.read())
assert objective and float(objective.group(1)) == 4500, objective
