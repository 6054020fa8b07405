#!/usr/bin/python3
"""Writes from-to-reference.json: the single-precision shortest-arc rotations that the from-to
rotation's table test compares with, bit for bit.

usage: from-to-reference.py > from-to-reference.json

An independent computation of the written steps with NumPy float32 scalars: every operation on
two float32 values gives a float32 (checked below), so each intermediate value is rounded as the
steps require. The cases are eight vector pairs drawn from a seeded generator, and a few built
ones for the branches that random pairs seldom reach (parallel, opposite, opposite along an axis,
too short). The test reads the committed output; it does not run this script.
"""

import json
import sys

import numpy as np

F = np.float32
SEED = 20260089


def r(value):
    """Refuses anything that is not a finite float32 scalar."""
    assert isinstance(value, np.float32), type(value)
    assert np.isfinite(value), value
    return value


def dot3(p, q):
    # (p.y q.y + p.x q.x) + p.z q.z
    return r(r(r(p[1] * q[1]) + r(p[0] * q[0])) + r(p[2] * q[2]))


def norm3(p):
    # sqrt((x^2 + y^2) + z^2)
    return r(np.sqrt(r(r(r(p[0] * p[0]) + r(p[1] * p[1])) + r(p[2] * p[2]))))


def cross(p, q):
    return [r(r(p[1] * q[2]) - r(p[2] * q[1])),
            r(r(p[2] * q[0]) - r(p[0] * q[2])),
            r(r(p[0] * q[1]) - r(p[1] * q[0]))]


def matrix(s, c):
    e = dot3(s, c)
    if float(e) > 0.9999990000000025:
        return [[F(1), F(0), F(0)], [F(0), F(1), F(0)], [F(0), F(0), F(1)]]
    if float(e) < -0.9999990000000025:
        u = [F(0), s[2], -s[1]]
        if float(r(r(u[2] * u[2]) + r(u[1] * u[1]))) < 1e-6:
            u = [-s[2], F(0), s[0]]
        scale = r(F(1) / r(np.sqrt(r(r(r(u[1] * u[1]) + r(u[0] * u[0])) + r(u[2] * u[2])))))
        u = [r(k * scale) for k in u]
        w = cross(u, s)
        return [[r(r(r(-(s[i] * s[j])) + r(w[i] * w[j])) - r(u[i] * u[j])) for j in range(3)]
                for i in range(3)]
    v = cross(s, c)
    h = r(r(F(1) - e) / r(r(r(v[1] * v[1]) + r(v[0] * v[0])) + r(v[2] * v[2])))
    hx = r(h * v[0])
    hy = r(h * v[1])
    return [
        [r(r(h * r(v[0] * v[0])) + e), r(r(hx * v[1]) - v[2]), r(r(hx * v[2]) + v[1])],
        [r(r(hx * v[1]) + v[2]), r(r(h * r(v[1] * v[1])) + e), r(r(hy * v[2]) - v[0])],
        [r(r(hx * v[2]) - v[1]), r(r(hy * v[2]) + v[0]), r(r(h * r(v[2] * v[2])) + e)],
    ]


def quaternion(m):
    q = [F(0)] * 4  # x, y, z, w
    trace = r(r(m[1][1] + m[0][0]) + m[2][2])
    if trace > 0:
        root = r(np.sqrt(r(trace + F(1))))
        k = r(F(0.5) / root)
        q = [r(r(m[2][1] - m[1][2]) * k), r(r(m[0][2] - m[2][0]) * k),
             r(r(m[1][0] - m[0][1]) * k), r(root / F(2))]
    else:
        diagonal = [m[0][0], m[1][1], m[2][2]]
        i = max(range(3), key=lambda n: (diagonal[n], -n))
        j = (i + 1) % 3
        n = (j + 1) % 3
        root = r(np.sqrt(r(r(r(m[i][i] - m[j][j]) - m[n][n]) + F(1))))
        k = r(F(0.5) / root)
        q[i] = r(root / F(2))
        q[3] = r(r(m[n][j] - m[j][n]) * k)
        q[j] = r(r(m[j][i] + m[i][j]) * k)
        q[n] = r(r(m[n][i] + m[i][n]) * k)
    length = r(np.sqrt(r(r(r(r(q[0] * q[0]) + r(q[1] * q[1])) + r(q[2] * q[2])) + r(q[3] * q[3]))))
    return [r(k / length) for k in q]


def from_to(a, b):
    a = [F(k) for k in a]
    b = [F(k) for k in b]
    la = norm3(a)
    lb = norm3(b)
    if float(la) < 1e-5 or float(lb) < 1e-5:
        return [F(0), F(0), F(0), F(1)]
    s = [r(k / la) for k in a]
    c = [r(k / lb) for k in b]
    return quaternion(matrix(s, c))


def case(a, b):
    a = [float(F(k)) for k in a]
    b = [float(F(k)) for k in b]
    return {"a": a, "b": b, "q": [float(k) for k in from_to(a, b)]}


def main():
    np.seterr(all="raise")
    generator = np.random.default_rng(SEED)
    seeded = [case(generator.uniform(-2.0, 2.0, 3), generator.uniform(-2.0, 2.0, 3))
              for _ in range(8)]
    third = float(F(1.0 / 3.0))
    built = [
        case([0.3, -1.2, 0.7], [0.6, -2.4, 1.4]),        # parallel
        case([0.3, -1.2, 0.7], [-0.3, 1.2, -0.7]),       # opposite
        case([1.5, 0.0, 0.0], [-2.0, 0.0, 0.0]),         # opposite along x: the second helper axis
        case([0.0, 0.0, 1.0], [0.0, 0.0, -1.0]),         # opposite along z
        case([1.0, 0.0, 0.0], [-1.0, 0.001, 0.0]),       # nearly opposite: taken as opposite
        case([1.0, 0.0, 0.0], [-1.0, 0.002, 0.0]),       # nearly opposite: a general arc
        case([third, third, third], [0.0, -1.0, 0.0]),  # a wide turn: the trace is not positive
        case([4e-6, 0.0, 0.0], [0.0, 1.0, 0.0]),         # too short
    ]
    # One case a line, so that a change shows as the cases it touches.
    lines = ['{"seed": %d,' % SEED]
    for name, cases in (("seeded", seeded), ("built", built)):
        rows = ",\n".join("  " + json.dumps(c) for c in cases)
        lines.append(' "%s": [\n%s\n ]%s' % (name, rows, "," if name == "seeded" else "}"))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
