#!/usr/bin/python3
"""Independent numpy rendering of the worker's pose math, for the pose tests to compare against.

Reads operations from standard input, one per line, and prints one outcome line for each. Every
operation reads one little-endian float32 file and writes one.
  encode MODE IN OUT        IN: body frames, then 558 means, then 558 deviations.
                            Prints the encoder's code; on 0 OUT holds the normalised features.
  decode COUNT X Z H IN OUT IN: COUNT feature frames, then 180 bone offsets; X Z H the root state.
                            Prints "refused", or "ok X Z H" (the final root state, 17 digits);
                            OUT holds the body frames.
  origin COUNT IN OUT       IN: COUNT feature frames. Prints "ok"; OUT holds the body frames.
  smooth WINDOW MASK START IN OUT
                            IN: body frames, then 244 target values. Prints "refused" or "ok";
                            OUT holds the smoothed frames.
"""

import math
import sys

import numpy as np

FRAME = 427
FEATURE = 558
JOINTS = 61
RATE = 30.0
GUARD = 1e-8
FLOAT_MAX = 3.4028234663852886e38


def qmul(a, b):
    aw, ax, ay, az = np.moveaxis(a, -1, 0)
    bw, bx, by, bz = np.moveaxis(b, -1, 0)
    return np.stack([aw * bw - ax * bx - ay * by - az * bz,
                     aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw], -1)


def conj(q):
    return q * np.array([1, -1, -1, -1], dtype=q.dtype)


def guarded_unit(q):
    return q / (np.sqrt(np.sum(q * q, axis=-1, keepdims=True)) + q.dtype.type(GUARD))


def qmat(q):
    w, x, y, z = np.moveaxis(q, -1, 0)
    one, two = q.dtype.type(1), q.dtype.type(2)
    rows = [[one - two * (y * y + z * z), two * (x * y - w * z), two * (x * z + w * y)],
            [two * (x * y + w * z), one - two * (x * x + z * z), two * (y * z - w * x)],
            [two * (x * z - w * y), two * (y * z + w * x), one - two * (x * x + y * y)]]
    return np.stack([np.stack(r, -1) for r in rows], -2)


def mat2quat(m):
    m00, m01, m02 = m[0]
    m10, m11, m12 = m[1]
    m20, m21, m22 = m[2]
    tr = m00 + m11 + m22
    if tr > 0:
        s = 2 * math.sqrt(tr + 1)
        q = [s / 4, (m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s]
    elif m00 > m11 and m00 > m22:
        s = 2 * math.sqrt(1 + m00 - m11 - m22)
        q = [(m21 - m12) / s, s / 4, (m10 + m01) / s, (m20 + m02) / s]
    elif m11 > m22:
        s = 2 * math.sqrt(1 + m11 - m00 - m22)
        q = [(m02 - m20) / s, (m10 + m01) / s, s / 4, (m12 + m21) / s]
    else:
        s = 2 * math.sqrt(1 + m22 - m00 - m11)
        q = [(m10 - m01) / s, (m20 + m02) / s, (m12 + m21) / s, s / 4]
    q = np.array(q)
    n = np.linalg.norm(q)
    return q / n if n > 0 else q


def facing(quats):
    g0 = quats[0]
    g = g0
    for j in (1, 2, 3):
        g = guarded_unit(qmul(g, quats[j]))
    r0, r3 = qmat(g0), qmat(g)
    fx = 0.4 * r0[0, 2] + 0.6 * r3[0, 2]
    fz = 0.4 * r0[2, 2] + 0.6 * r3[2, 2]
    d = math.hypot(fx, fz)
    if not d > 1e-6 or not fz / d + 1 > 1e-6:
        return None
    return math.atan2(fx, fz)


def encode(mode, frames, mean, dev):
    counts = {0: (5, 4), 1: (13, 12), 2: (4, 4)}
    if mode not in counts:
        return 1, None
    n_in, _ = counts[mode]
    if frames.size != n_in * FRAME:
        return 2, None
    if not np.all(np.isfinite(frames)):
        return 3, None
    mean, dev = mean.astype(np.float64), dev.astype(np.float64)
    if mean.size != FEATURE or dev.size != FEATURE or not np.all(np.isfinite(mean)) or \
            not np.all(np.isfinite(dev)) or not np.all(dev > 0):
        return 5, None
    f = frames.reshape(n_in, FRAME).astype(np.float64)
    quats = f[:, 183:].reshape(n_in, JOINTS, 4)
    local = quats.copy()
    heads = []
    for b in range(n_in):
        if np.any(np.abs(np.linalg.norm(quats[b], axis=-1) - 1) > 0.001):
            return 4, None
        h = facing(quats[b])
        if h is None:
            return 6, None
        heads.append(h)
        unturn = np.array([math.cos(-h / 2), 0.0, math.sin(-h / 2), 0.0])
        local[b, 0] = guarded_unit(qmul(unturn, quats[b, 0]))
    outputs = range(1, n_in) if mode in (0, 1) else range(4)
    out = []
    for e in outputs:
        cur = 1 if e == 0 else e
        prev = cur - 1
        c, s = math.cos(heads[prev]), math.sin(heads[prev])
        dx, dz = RATE * (f[cur, 0] - f[prev, 0]), RATE * (f[cur, 2] - f[prev, 2])
        turn = heads[cur] - heads[prev]
        raw = np.zeros(FEATURE)
        raw[0] = c * dx - s * dz
        raw[1] = c * dz + s * dx
        raw[2] = RATE * math.atan2(math.sin(turn), math.cos(turn))
        raw[4] = f[e, 1]
        raw[7] = RATE * (f[cur, 1] - f[prev, 1])
        m = qmat(local[e])
        raw[9:375] = np.concatenate([m[:, :, 0], m[:, :, 1]], axis=-1).reshape(-1)
        r = guarded_unit(qmul(local[cur], conj(local[prev])))
        r[r[:, 0] < 0] *= -1
        n = np.linalg.norm(r[:, 1:], axis=-1)
        small = n < 1e-8
        k = np.where(small, 1.0, np.arctan2(n, r[:, 0]) / np.where(small, 1.0, n))
        raw[375:] = (2 * k[:, None] * RATE * r[:, 1:]).reshape(-1)
        v = (raw - mean) / dev
        if not np.all(np.isfinite(v)) or np.any(np.abs(v) > FLOAT_MAX):
            return 7, None
        out.append(v.astype(np.float32))
    return 0, np.concatenate(out)


def sixd_strict(v):
    if not np.all(np.isfinite(v)):
        return None
    a, b = v[:3].astype(np.float64), v[3:].astype(np.float64)
    cols = []
    u1 = None
    for vec in ("a", "c", "d"):
        if vec == "a":
            w = a
        elif vec == "c":
            w = np.cross(u1, b)
        else:
            w = np.cross(cols[1], u1)
        n = np.linalg.norm(w)
        if not (n > 0 and np.isfinite(n)):
            return None
        cols.append(w / n)
        if vec == "a":
            u1 = cols[0]
    u1, u3, u2 = cols
    q = mat2quat(np.column_stack([u1, u2, u3]))
    if not np.all(np.isfinite(q)):
        return None
    return q.astype(np.float32)


def decode(features, count, x, z, h, offsets):
    if not 1 <= count <= 60 or features.size != count * FEATURE:
        return None
    if not all(math.isfinite(v) for v in (x, z, h)) or not np.all(np.isfinite(offsets)):
        return None
    out = np.zeros((count, FRAME), dtype=np.float32)
    for j in range(count):
        f = features[j * FEATURE:(j + 1) * FEATURE].astype(np.float64)
        if not np.all(np.isfinite(f[:9])):
            return None
        if j > 0:
            c, s = math.cos(h), math.sin(h)
            h += f[2] / RATE
            x += (s * f[1] + c * f[0]) / RATE
            z += (c * f[1] - s * f[0]) / RATE
        c, s = math.cos(h), math.sin(h)
        out[j, 0] = x + c * f[3] + s * f[5]
        out[j, 1] = f[4]
        out[j, 2] = z - s * f[3] + c * f[5]
        out[j, 3:183] = offsets
        for l in range(JOINTS):
            q = sixd_strict(features[j * FEATURE + 9 + 6 * l:j * FEATURE + 15 + 6 * l])
            if q is None:
                return None
            if l == 0:
                yaw = np.array([math.cos(h / 2), 0.0, math.sin(h / 2), 0.0])
                q = qmul(yaw, q.astype(np.float64)).astype(np.float32)
            out[j, 183 + 4 * l:187 + 4 * l] = q
        if not np.all(np.isfinite(out[j])):
            return None
    return out, (x, z, h)


def sixd_fast(v):
    f32 = np.float32
    a, b = v[:3].astype(f32), v[3:].astype(f32)
    cols = []
    for step in range(3):
        w = a if step == 0 else (np.cross(cols[0], b) if step == 1 else np.cross(cols[1], cols[0]))
        w = w.astype(f32)
        n2 = f32(np.sum(w * w, dtype=f32))
        if n2 == 0:
            return np.array([1, 0, 0, 0], dtype=f32)
        cols.append((w / np.sqrt(n2)).astype(f32))
    u1, u3, u2 = cols
    m = np.column_stack([u1, u2, u3]).astype(f32)
    if m[0, 0] + m[1, 1] >= 0:
        q = [f32(1) + m[0, 0] + m[1, 1] + m[2, 2], m[2, 1] - m[1, 2], m[0, 2] - m[2, 0],
             m[1, 0] - m[0, 1]]
    else:
        q = [m[1, 0] - m[0, 1], m[0, 2] + m[2, 0], m[2, 1] + m[1, 2],
             f32(1) - m[0, 0] - m[1, 1] + m[2, 2]]
    q = np.array(q, dtype=f32)
    return (q / (np.sqrt(np.sum(q * q, dtype=f32)) + f32(GUARD))).astype(f32)


def origin(features, count):
    f32 = np.float32
    heading = np.array([1, 0, 0, 0], dtype=f32)
    point = np.zeros(3, dtype=f32)
    out = np.zeros((count, FRAME), dtype=f32)
    for i in range(count):
        f = features[i * FEATURE:(i + 1) * FEATURE].astype(f32)
        if i > 0:
            rot = qmat(heading)
            half = f32(0.5) * (rot @ np.array([0, f[2] / f32(RATE), 0], dtype=f32))
            point = point + rot @ np.array([f[0] / f32(RATE), 0, f[1] / f32(RATE)], dtype=f32)
            t = np.sqrt(np.sum(half * half, dtype=f32))
            if t < f32(1e-8):
                step = np.array([1, 0, 0, 0], dtype=f32)
            else:
                m = np.sin(t) / t
                step = guarded_unit(np.concatenate([[m], m * half]).astype(f32))
            heading = guarded_unit(qmul(step, heading)).astype(f32)
        w, y = heading[0], heading[2]
        c, s = f32(1) - f32(2) * y * y, f32(2) * w * y
        out[i, 0] = point[0] + c * f[3] + s * f[5]
        out[i, 1] = point[1] + f[4]
        out[i, 2] = point[2] - s * f[3] + c * f[5]
        for l in range(JOINTS):
            q = sixd_fast(f[9 + 6 * l:15 + 6 * l])
            if l == 0:
                q = qmul(heading, q).astype(f32)
            out[i, 183 + 4 * l:187 + 4 * l] = q
    return out


def is_unit(q):
    s = np.sum(q.astype(np.float32) ** 2, dtype=np.float32)
    return bool(np.isfinite(s) and abs(s - np.float32(1)) < np.float32(0.002))


def smooth(frames, target, window, mask, start):
    f32 = np.float32
    if frames.size % FRAME:
        return None
    n = frames.size // FRAME
    if not (2 <= n <= 60 and target.size == 4 * JOINTS and 1 <= window <= 60 and
            mask < 2 ** JOINTS and 0 <= start < n - 1):
        return None
    if not np.all(np.isfinite(frames)) or not np.all(np.isfinite(target)):
        return None
    src = frames.reshape(n, FRAME).astype(f32)
    quats = src[:, 183:].reshape(n, JOINTS, 4)
    goal = target.reshape(JOINTS, 4).astype(f32)
    if not all(is_unit(q) for q in goal) or not all(is_unit(q) for q in quats.reshape(-1, 4)):
        return None
    out = src.copy()
    res = out[:, 183:].reshape(n, JOINTS, 4)
    if window != 1:
        for i in range(n):
            for j in range(JOINTS):
                if not (mask >> j) & 1:
                    continue
                ref = quats[i, j]
                total = np.zeros(4, dtype=f32)
                for k in range(i - window // 2, i - window // 2 + window):
                    q = quats[min(max(k, 0), n - 1), j]
                    total = total + (f32(-1) if np.dot(ref, q) < 0 else f32(1)) * q
                norm = np.sqrt(np.sum(total * total, dtype=f32))
                if not (np.isfinite(norm) and norm > 0):
                    return None
                res[i, j] = total / (norm + f32(GUARD))
    for i in range(start + 1, n):
        weight = f32(i - start) / f32(n - start - 1)
        for j in range(JOINTS):
            q, t = res[i, j], goal[j]
            sign = f32(-1) if np.dot(t, q) < 0 else f32(1)
            q = (f32(1) - weight) * q + weight * sign * t
            norm = np.sqrt(np.sum(q * q, dtype=f32))
            if not (np.isfinite(norm) and norm > 0):
                return None
            res[i, j] = q / (norm + f32(GUARD))
    out[:, 183:] = res.reshape(n, -1)
    return out


def run(args):
    op = args[0]
    if op == "encode":
        mode, path_in, path_out = int(args[1]), args[2], args[3]
        data = np.fromfile(path_in, dtype="<f4")
        code, features = encode(mode, data[:-2 * FEATURE], data[-2 * FEATURE:-FEATURE],
                                data[-FEATURE:])
        print(code)
        if code == 0:
            features.astype("<f4").tofile(path_out)
    elif op == "decode":
        count = int(args[1])
        x, z, h = (float(v) for v in args[2:5])
        data = np.fromfile(args[5], dtype="<f4")
        result = decode(data[:-180], count, x, z, h, data[-180:])
        if result is None:
            print("refused")
        else:
            frames, (x, z, h) = result
            print("ok %.17g %.17g %.17g" % (x, z, h))
            frames.astype("<f4").tofile(args[6])
    elif op == "origin":
        count = int(args[1])
        data = np.fromfile(args[2], dtype="<f4")
        print("ok")
        origin(data, count).astype("<f4").tofile(args[3])
    elif op == "smooth":
        window, mask, start = int(args[1]), int(args[2]), int(args[3])
        data = np.fromfile(args[4], dtype="<f4")
        result = smooth(data[:-4 * JOINTS], data[-4 * JOINTS:], window, mask, start)
        if result is None:
            print("refused")
        else:
            print("ok")
            result.astype("<f4").tofile(args[5])
    else:
        print("unknown operation " + op)


def main():
    for line in sys.stdin:
        if line.strip():
            run(line.split())
            sys.stdout.flush()


if __name__ == "__main__":
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        main()
