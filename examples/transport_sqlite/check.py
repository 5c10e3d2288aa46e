# Reads the plan back from the SQLite table the example wrote (python3's sqlite3).
import sqlite3

rows = sqlite3.connect("transport.db").execute("select plant, market, amount from plan").fetchall()
expected = {("Lyon", "Paris"): 100, ("Lyon", "Nice"): 250, ("Porto", "Paris"): 300, ("Gdansk", "Lille"): 300}
assert {(p, m): a for p, m, a in rows} == expected, rows
