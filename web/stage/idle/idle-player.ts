// The idle player: plays the idle clip embedded in the character's file on its bones between
// motions. It samples the clip itself rather than through three.js's animation mixer, because
// the idle source must read the very same values back at any time without moving the model, and
// because every key of both embedded clips is checked first: a clip that names a spring-bone joint,
// a node twice or an ill-formed key would otherwise play half-way or fight the spring bones.
import { InterpolateLinear, Object3D, PropertyBinding, Quaternion, type AnimationClip } from "three";
import { codeError } from "../../clients/errors";
import { nodesByName, type HumanoidFlagPort } from "../reference/replay-driver";

export const IDLE_CLIP = "Veltaro/idle/v1";
export const LISTENING_CLIP = "Veltaro/listening/v1";

export type IdleProperty = "position" | "quaternion" | "scale";
export type IdleMode = "idle";

/** An authored value of one node property at a time of the clip. */
export interface AuthoredValue {
  readonly name: string;
  readonly property: IdleProperty;
  readonly value: readonly number[];
}

export interface IdlePlayer {
  readonly mode: IdleMode;
  /** Seconds into the idle clip, in [0, duration). */
  readonly time: number;
  /** Every animated node property's value at `time` (taken modulo the duration) without touching
   *  the model. */
  sampleAuthored(time: number, mode: IdleMode): AuthoredValue[];
  /** Advances the clip by `seconds` (wrapping) and poses the bones. */
  update(seconds: number): void;
  /** Gives every animated node its value from creation back, and the humanoid its flag. Once. */
  dispose(): void;
}

/** The part of a loaded VRM the player reads. */
export interface IdleVrm {
  readonly scene: Object3D;
  readonly humanoid: HumanoidFlagPort;
  readonly springBoneManager?: { readonly joints: ReadonlySet<{ readonly bone: Object3D }> } | null;
}

const INVALID = "avatar_idle_invalid";
const MAX_DURATION = 300;
const MAX_TRACKS = 256;
const MIN_KEYS = 2;
const MAX_KEYS = 18001;
const MAX_VALUES = 4_000_000;
const UNIT_TOLERANCE = 0.01;
const TRACK_NAME = /^([^.[\]/:\x00-\x1f\x7f]+)\.(position|quaternion|scale)$/;

function invalid(): never {
  throw codeError(INVALID);
}

interface Binding {
  readonly node: Object3D;
  readonly property: IdleProperty;
  readonly initial: readonly number[];
}

interface Track {
  readonly binding: Binding;
  readonly width: 3 | 4;
  readonly times: Float32Array;
  readonly values: Float32Array;
}

interface Clip {
  readonly duration: number;
  readonly tracks: readonly Track[];
}

const widthOf = (property: IdleProperty): 3 | 4 => (property === "quaternion" ? 4 : 3);

function valueOf(node: Object3D, property: IdleProperty): number[] {
  return node[property].toArray() as number[];
}

function write(node: Object3D, property: IdleProperty, value: readonly number[]): void {
  if (property === "quaternion") {
    node.quaternion.set(value[0]!, value[1]!, value[2]!, value[3]!);
  } else {
    node[property].set(value[0]!, value[1]!, value[2]!);
  }
}

const keyQuaternion = (values: Float32Array, key: number) =>
  new Quaternion(values[4 * key]!, values[4 * key + 1]!, values[4 * key + 2]!, values[4 * key + 3]!).normalize();

/** The track's value at `t`: clamped to the first and last keys outside them, the key itself at a
 *  key time, else the two bracketing keys (found by bisection) interpolated. */
export function sampleTrack(times: Float32Array, values: Float32Array, width: 3 | 4, t: number): number[] {
  const last = times.length - 1;
  const keyValue = (key: number) => Array.from(values.subarray(width * key, width * key + width));
  if (t <= times[0]!) {
    return keyValue(0);
  }
  if (t >= times[last]!) {
    return keyValue(last);
  }
  let low = 0;
  let high = last;
  while (high - low > 1) {
    const middle = (low + high) >> 1;
    if (times[middle]! <= t) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (times[low] === t) {
    return keyValue(low);
  }
  const alpha = (t - times[low]!) / (times[high]! - times[low]!);
  if (width === 4) {
    const turned = new Quaternion().slerpQuaternions(keyQuaternion(values, low), keyQuaternion(values, high), alpha);
    return [turned.x, turned.y, turned.z, turned.w];
  }
  return Array.from({ length: 3 }, (_, i) => {
    const from = values[3 * low + i]!;
    return from + (values[3 * high + i]! - from) * alpha;
  });
}

/** One checked track's node and property. */
function checkTrackName(
  name: string,
  byName: Map<string, Object3D[]>,
  springJoints: ReadonlySet<Object3D>,
): { node: Object3D; property: IdleProperty } {
  const match = TRACK_NAME.exec(name);
  if (match === null) {
    invalid();
  }
  const parsed = PropertyBinding.parseTrackName(name);
  if (parsed.objectName !== undefined || parsed.objectIndex !== undefined || parsed.propertyIndex !== undefined) {
    invalid();
  }
  const found = byName.get(match[1]!) ?? [];
  const node = found[0];
  if (found.length !== 1 || node === undefined || !(node as { isBone?: boolean }).isBone || springJoints.has(node)) {
    invalid();
  }
  return { node, property: match[2] as IdleProperty };
}

function checkKeys(times: Float32Array, values: Float32Array, width: 3 | 4, property: IdleProperty, duration: number): void {
  const keys = times.length;
  if (keys < MIN_KEYS || keys > MAX_KEYS || values.length !== keys * width) {
    invalid();
  }
  let previous = -Infinity;
  for (const time of times) {
    if (!Number.isFinite(time) || time < 0 || time > duration || !(time > previous)) {
      invalid();
    }
    previous = time;
  }
  for (let key = 0; key < keys; key += 1) {
    const value = values.subarray(width * key, width * key + width);
    if (!value.every(Number.isFinite)) {
      invalid();
    }
    if (property === "scale" && !value.every((component) => component > 0)) {
      invalid();
    }
    if (property === "quaternion" && !(Math.abs(Math.hypot(...value) - 1) <= UNIT_TOLERANCE)) {
      invalid();
    }
  }
}

/** The player of the model's idle clip, or null when it has none. Every rule is checked before
 *  anything of the model changes; a failure throws "avatar_idle_invalid". */
export function createIdlePlayer(vrm: IdleVrm, animations: readonly AnimationClip[]): IdlePlayer | null {
  // 1. The two clips by name.
  const named = (name: string) => {
    const found = animations.filter((clip) => clip.name === name);
    if (found.length > 1) {
      invalid();
    }
    return found[0];
  };
  const idleClip = named(IDLE_CLIP);
  const listeningClip = named(LISTENING_CLIP);
  if (idleClip === undefined) {
    return null;
  }

  // 2. Every rule for both clips.
  const byName = nodesByName(vrm.scene);
  const springJoints = new Set([...(vrm.springBoneManager?.joints ?? [])].map((joint) => joint.bone));
  const bindings = new Map<string, Binding>();
  let totalValues = 0;
  const checkClip = (clip: AnimationClip): Clip => {
    const duration = clip.duration;
    if (!Number.isFinite(duration) || duration <= 0 || duration > MAX_DURATION) {
      invalid();
    }
    if (clip.tracks.length < 1 || clip.tracks.length > MAX_TRACKS) {
      invalid();
    }
    const seen = new Set<string>();
    const tracks = clip.tracks.map((track): Track => {
      const { node, property } = checkTrackName(track.name, byName, springJoints);
      const key = `${node.uuid}.${property}`;
      if (seen.has(key) || track.getInterpolation() !== InterpolateLinear) {
        invalid();
      }
      seen.add(key);
      const width = widthOf(property);
      const times = Float32Array.from(track.times);
      const values = Float32Array.from(track.values);
      checkKeys(times, values, width, property, duration);
      totalValues += values.length;
      if (totalValues > MAX_VALUES) {
        invalid();
      }
      let binding = bindings.get(key);
      if (binding === undefined) {
        binding = { node, property, initial: valueOf(node, property) };
        bindings.set(key, binding);
      }
      return { binding, width, times, values };
    });
    return { duration, tracks };
  };
  const idle = checkClip(idleClip);
  if (listeningClip !== undefined) {
    checkClip(listeningClip);
  }

  // 3. The humanoid's own update would overwrite the raw bones the clip writes.
  const humanoid = vrm.humanoid;
  const rememberedFlag = humanoid.autoUpdateHumanBones;
  humanoid.autoUpdateHumanBones = false;
  const trackOf = new Map(idle.tracks.map((track) => [track.binding, track]));
  const valuesAt = (t: number) =>
    [...bindings.values()].map((binding) => {
      const track = trackOf.get(binding);
      return {
        binding,
        value: track === undefined ? binding.initial : sampleTrack(track.times, track.values, track.width, t),
      };
    });
  let time = 0;
  let disposed = false;
  const apply = () => {
    for (const { binding, value } of valuesAt(time)) {
      write(binding.node, binding.property, value);
    }
  };
  apply();

  return {
    mode: "idle",
    get time() {
      return time;
    },
    sampleAuthored(at: number, mode: IdleMode) {
      if (disposed || !Number.isFinite(at) || at < 0 || mode !== "idle") {
        invalid();
      }
      return valuesAt(at % idle.duration).map(({ binding, value }) => ({
        name: binding.node.name,
        property: binding.property,
        value,
      }));
    },
    update(seconds: number) {
      if (disposed) {
        return;
      }
      if (!Number.isFinite(seconds) || seconds < 0) {
        invalid();
      }
      time = (time + (seconds % idle.duration)) % idle.duration;
      apply();
    },
    dispose() {
      if (disposed) {
        return;
      }
      disposed = true;
      for (const binding of bindings.values()) {
        write(binding.node, binding.property, binding.initial);
      }
      humanoid.autoUpdateHumanBones = rememberedFlag;
    },
  };
}
