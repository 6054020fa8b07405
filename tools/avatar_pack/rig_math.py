"""Vectors, quaternions and rigid transforms for building and checking rigs (standard library only).

Quaternions are (x, y, z, w) tuples, glTF's order; rotations act on column vectors, so
q_mul(a, b) applies b first. Matrices are glTF's column-major lists of 16 numbers.
"""

import math


def v_add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def v_sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def v_scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def v_dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def v_cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def v_len(a):
    return math.sqrt(v_dot(a, a))


def v_normalize(a):
    return v_scale(a, 1.0 / v_len(a))


def angle_between_degrees(a, b):
    cosine = v_dot(a, b) / (v_len(a) * v_len(b))
    return math.degrees(math.acos(max(-1.0, min(1.0, cosine))))


IDENTITY = (0.0, 0.0, 0.0, 1.0)


def q_axis_angle(axis, degrees):
    x, y, z = v_normalize(axis)
    half = math.radians(degrees) / 2.0
    s = math.sin(half)
    return (x * s, y * s, z * s, math.cos(half))


def q_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    )


def q_conjugate(q):
    return (-q[0], -q[1], -q[2], q[3])


def q_len(q):
    return math.sqrt(sum(c * c for c in q))


def q_normalize(q):
    n = q_len(q)
    return tuple(c / n for c in q)


def q_rotate(q, v):
    """v turned by q (q need not be exactly unit: its length's square scales the result, as a
    matrix built from the stored quaternion would)."""
    p = q_mul(q_mul(q, (v[0], v[1], v[2], 0.0)), q_conjugate(q))
    return (p[0], p[1], p[2])


def matrix_from_rotation_translation(q, t):
    """The column-major matrix of translation t after rotation q (unit scale)."""
    x, y, z, w = q
    return [
        1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0.0,
        2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0.0,
        2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0.0,
        t[0], t[1], t[2], 1.0,
    ]


def inverse_rigid_matrix(q, t):
    """The inverse of matrix_from_rotation_translation(q, t) for a unit q."""
    inverse = q_conjugate(q)
    return matrix_from_rotation_translation(inverse, v_scale(q_rotate(inverse, t), -1.0))


def world_transforms(nodes):
    """World rotation and position of every node of a glTF node list (unit scale assumed), as
    two lists by node index."""
    parents = {}
    for index, node in enumerate(nodes):
        for child in node.get("children", []):
            parents[child] = index
    rotations = [None] * len(nodes)
    positions = [None] * len(nodes)

    def solve(index):
        if rotations[index] is not None:
            return
        node = nodes[index]
        local_rotation = tuple(node.get("rotation", IDENTITY))
        local_translation = tuple(node.get("translation", (0.0, 0.0, 0.0)))
        parent = parents.get(index)
        if parent is None:
            rotations[index] = local_rotation
            positions[index] = local_translation
            return
        solve(parent)
        rotations[index] = q_mul(rotations[parent], local_rotation)
        positions[index] = v_add(positions[parent], q_rotate(rotations[parent], local_translation))

    for index in range(len(nodes)):
        solve(index)
    return rotations, positions
