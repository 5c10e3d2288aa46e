# Builds transport.db, the transport example's data as SQLite tables: the costs of the
# routes, the plants' supplies and the markets' demands.
import sqlite3

db = sqlite3.connect("transport.db")
db.executescript("""
create table costs(plant text, market text, cost real);
create table supply(plant text, supply real);
create table demand(market text, demand real);
insert into costs values
  ('Lyon', 'Paris', 4.5), ('Lyon', 'Nice', 3), ('Lyon', 'Lille', 6.5),
  ('Porto', 'Paris', 6), ('Porto', 'Nice', 7), ('Porto', 'Lille', 8),
  ('Gdansk', 'Paris', 8.5), ('Gdansk', 'Nice', 10), ('Gdansk', 'Lille', 5);
insert into supply values ('Lyon', 350), ('Porto', 300), ('Gdansk', 400);
insert into demand values ('Paris', 400), ('Nice', 250), ('Lille', 300);
""")
db.commit()
db.close()
