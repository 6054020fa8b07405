// The shortest-arc rotation from one direction to another, computed in single precision step by
// step: every intermediate value is rounded to a float32 and the sums are formed in one fixed
// order, so that the result is the same bit for bit wherever it is computed. The from-to
// rotations of the axis solve go through it; its table test holds it to an independent float32
// computation of the same steps (from-to-reference.py beside the test).
import { Quaternion, type Vector3Like } from "three";
import { SOLVER_TEXTS, refuse } from "./texts";

// Shorter vectors have no direction: the rotation is the identity.
const SHORTEST = 1e-5;
// A cosine beyond this (either way) is taken as parallel or opposite.
const PARALLEL = 0.9999990000000025;
// The first helper axis of a half turn is given up when this short (squared).
const HELPER_SHORTEST = 1e-6;

/** `value` rounded to single precision; a value that is not finite, or that a float32 cannot
 *  hold, is refused. */
function f(value: number): number {
  if (!Number.isFinite(value)) {
    refuse(SOLVER_TEXTS.fromToNonFinite);
  }
  const single = Math.fround(value);
  if (!Number.isFinite(single)) {
    refuse(SOLVER_TEXTS.fromToOverflow);
  }
  return single;
}

/** (x² + y²) + z², each step rounded. */
function lengthSquared(x: number, y: number, z: number): number {
  return f(f(f(x * x) + f(y * y)) + f(z * z));
}

/** The rotation matrix rows m[row][column] that turn unit `s` onto unit `c`, with e = s · c. */
function arcMatrix(s: readonly number[], c: readonly number[], e: number): number[][] {
  const [sx = 0, sy = 0, sz = 0] = s;
  const [cx = 0, cy = 0, cz = 0] = c;
  if (e > PARALLEL) {
    return [
      [1, 0, 0],
      [0, 1, 0],
      [0, 0, 1],
    ];
  }
  if (e < -PARALLEL) {
    // A half turn about an axis perpendicular to s.
    let u = [0, sz, -sy];
    if (f(f(u[2]! * u[2]!) + f(u[1]! * u[1]!)) < HELPER_SHORTEST) {
      u = [-sz, 0, sx];
    }
    const [ux = 0, uy = 0, uz = 0] = u;
    const inverse = f(1 / f(Math.sqrt(f(f(f(uy * uy) + f(ux * ux)) + f(uz * uz)))));
    const n = [f(ux * inverse), f(uy * inverse), f(uz * inverse)];
    const [nx = 0, ny = 0, nz = 0] = n;
    const w = [f(f(ny * sz) - f(nz * sy)), f(f(nz * sx) - f(nx * sz)), f(f(nx * sy) - f(ny * sx))];
    return [0, 1, 2].map((i) =>
      [0, 1, 2].map((j) => f(f(f(-(s[i]! * s[j]!)) + f(w[i]! * w[j]!)) - f(n[i]! * n[j]!))),
    );
  }
  const vx = f(f(sy * cz) - f(sz * cy));
  const vy = f(f(sz * cx) - f(sx * cz));
  const vz = f(f(sx * cy) - f(sy * cx));
  const h = f(f(1 - e) / f(f(f(vy * vy) + f(vx * vx)) + f(vz * vz)));
  // h v.x² is h × (v.x × v.x); h v.x v.y is (h × v.x) × v.y.
  const hxy = f(f(h * vx) * vy);
  const hxz = f(f(h * vx) * vz);
  const hyz = f(f(h * vy) * vz);
  return [
    [f(f(h * f(vx * vx)) + e), f(hxy - vz), f(hxz + vy)],
    [f(hxy + vz), f(f(h * f(vy * vy)) + e), f(hyz - vx)],
    [f(hxz - vy), f(hyz + vx), f(f(h * f(vz * vz)) + e)],
  ];
}

/** The quaternion (x, y, z, w) of rotation matrix `m`, divided by its length. */
function quaternionOf(m: readonly (readonly number[])[]): [number, number, number, number] {
  const at = (i: number, j: number) => m[i]![j]!;
  const q = [0, 0, 0, 0]; // x, y, z, w
  const trace = f(f(at(1, 1) + at(0, 0)) + at(2, 2));
  if (trace > 0) {
    const r = f(Math.sqrt(f(trace + 1)));
    const k = f(0.5 / r);
    q[3] = f(r / 2);
    q[0] = f(f(at(2, 1) - at(1, 2)) * k);
    q[1] = f(f(at(0, 2) - at(2, 0)) * k);
    q[2] = f(f(at(1, 0) - at(0, 1)) * k);
  } else {
    // The largest diagonal element; a tie keeps the lower index.
    let i = 0;
    if (at(1, 1) > at(i, i)) {
      i = 1;
    }
    if (at(2, 2) > at(i, i)) {
      i = 2;
    }
    const j = (i + 1) % 3;
    const n = (j + 1) % 3;
    const r = f(Math.sqrt(f(f(f(at(i, i) - at(j, j)) - at(n, n)) + 1)));
    const k = f(0.5 / r);
    q[i] = f(r / 2);
    q[3] = f(f(at(n, j) - at(j, n)) * k);
    q[j] = f(f(at(j, i) + at(i, j)) * k);
    q[n] = f(f(at(n, i) + at(i, n)) * k);
  }
  const [x = 0, y = 0, z = 0, w = 0] = q;
  const length = f(Math.sqrt(f(f(f(f(x * x) + f(y * y)) + f(z * z)) + f(w * w))));
  return [f(x / length), f(y / length), f(z / length), f(w / length)];
}

/** The single-precision rotation that turns direction `a` onto direction `b` by the shortest arc
 *  (a half turn about some perpendicular axis when they are opposite; the identity when either
 *  is shorter than 1e-5). */
export function fromToRotationSingle(a: Vector3Like, b: Vector3Like): Quaternion {
  const ax = f(a.x);
  const ay = f(a.y);
  const az = f(a.z);
  const bx = f(b.x);
  const by = f(b.y);
  const bz = f(b.z);
  const la = f(Math.sqrt(lengthSquared(ax, ay, az)));
  const lb = f(Math.sqrt(lengthSquared(bx, by, bz)));
  if (la < SHORTEST || lb < SHORTEST) {
    return new Quaternion();
  }
  const s = [f(ax / la), f(ay / la), f(az / la)];
  const c = [f(bx / lb), f(by / lb), f(bz / lb)];
  const e = f(f(f(s[1]! * c[1]!) + f(s[0]! * c[0]!)) + f(s[2]! * c[2]!));
  const [x, y, z, w] = quaternionOf(arcMatrix(s, c, e));
  return new Quaternion(x, y, z, w);
}
