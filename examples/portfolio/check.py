# The shares clp found, read back from its solution file (beside the model's output):
# they sum to 1 and earn the target return.
import re

shares = {}
with open("portfolio.sol") as f:
    assert f.readline().startswith("Optimal")
    for line in f:
        _, name, value, _ = line.split()
        shares[re.fullmatch(r"share\((\w+)\)", name).group(1)] = float(value)
assert abs(sum(shares.values()) - 1) < 1e-6, shares
ret = {"bonds": 0.03, "stocks": 0.08, "gold": 0.05}
assert sum(ret[a] * s for a, s in shares.items()) >= 0.05 - 1e-6, shares
