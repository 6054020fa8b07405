// The page's modules depend one way: no module reaches, through any chain of imports, back to
// itself. A circle hides what depends on what (a change to one record can break every file of the
// circle), so this walks every import of the page's own folders, type-only ones included, and
// fails on any circle with the files that form it.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { afterAll, describe, expect, it } from "vitest";

const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const PAGE_FOLDERS = ["src", "clients", "conversation", "shell", "stage", "worklets"];

const isPageSource = (path: string) =>
  /\.tsx?$/.test(path) && !/\.d\.ts$/.test(path) && !/\.(test|bench)\.tsx?$/.test(path);

function sourcesUnder(folder: string): string[] {
  return readdirSync(folder, { recursive: true, encoding: "utf8" })
    .map((name) => join(folder, name))
    .filter((path) => !path.includes("node_modules") && isPageSource(path));
}

/** Each file's imports that resolve to another of `files`: static, type-only, re-exports and
 *  dynamic ones alike. */
function importGraph(files: readonly string[]): Map<string, string[]> {
  const options: ts.CompilerOptions = {
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    jsx: ts.JsxEmit.ReactJSX,
    allowJs: false,
  };
  const known = new Set(files);
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const { importedFiles } = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    const targets = new Set<string>();
    for (const { fileName } of importedFiles) {
      const resolved = ts.resolveModuleName(fileName, file, options, ts.sys).resolvedModule;
      if (resolved !== undefined && known.has(resolved.resolvedFileName)) {
        targets.add(resolved.resolvedFileName);
      }
    }
    graph.set(file, [...targets].sort());
  }
  return graph;
}

/** The circles of `graph`: each set of files that reach one another (a file importing itself
 *  counts), as sorted lists. */
function circlesOf(graph: Map<string, string[]>): string[][] {
  // Tarjan's strongly connected components, iterative so that a deep chain cannot overflow.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const onStack = new Set<string>();
  const stack: string[] = [];
  const circles: string[][] = [];
  let next = 0;
  for (const root of graph.keys()) {
    if (index.has(root)) {
      continue;
    }
    const work: { file: string; edge: number }[] = [{ file: root, edge: 0 }];
    index.set(root, next);
    low.set(root, next++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const top = work[work.length - 1]!;
      const targets = graph.get(top.file) ?? [];
      if (top.edge < targets.length) {
        const target = targets[top.edge++]!;
        if (!index.has(target)) {
          index.set(target, next);
          low.set(target, next++);
          stack.push(target);
          onStack.add(target);
          work.push({ file: target, edge: 0 });
        } else if (onStack.has(target)) {
          low.set(top.file, Math.min(low.get(top.file)!, index.get(target)!));
        }
        continue;
      }
      work.pop();
      const parent = work[work.length - 1];
      if (parent !== undefined) {
        low.set(parent.file, Math.min(low.get(parent.file)!, low.get(top.file)!));
      }
      if (low.get(top.file) === index.get(top.file)) {
        const members: string[] = [];
        let member: string;
        do {
          member = stack.pop()!;
          onStack.delete(member);
          members.push(member);
        } while (member !== top.file);
        if (members.length > 1 || targets.includes(top.file)) {
          circles.push(members.sort());
        }
      }
    }
  }
  return circles;
}

/** The circles among `files`, each named by its files and the imports that tie them, relative to
 *  `root`. */
function describeCircles(root: string, files: readonly string[]): string[] {
  const graph = importGraph(files);
  return circlesOf(graph).map((members) => {
    const inside = new Set(members);
    const arrows = members.flatMap((file) =>
      (graph.get(file) ?? [])
        .filter((target) => inside.has(target))
        .map((target) => `  ${relative(root, file)} -> ${relative(root, target)}`),
    );
    return [`circle of ${members.length}: ${members.map((file) => relative(root, file)).join(", ")}`, ...arrows].join(
      "\n",
    );
  });
}

describe("import circles", () => {
  const scratch = mkdtempSync(join(tmpdir(), "import-circles-"));
  afterAll(() => rmSync(scratch, { recursive: true, force: true }));

  /** Writes `files` (name to text) into a folder of their own and answers its circles. */
  const circlesIn = (name: string, files: Record<string, string>) => {
    const folder = join(scratch, name);
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(dirname(join(folder, file)), { recursive: true });
      writeFileSync(join(folder, file), text);
    }
    return describeCircles(folder, sourcesUnder(folder));
  };

  it.each([
    {
      name: "type-only",
      files: {
        "records.ts": 'import type { Core } from "./core";\nexport interface Record { core: Core }\n',
        "core.ts": 'import type { Record } from "./records";\nexport interface Core { record: Record }\n',
      },
      circle: "circle of 2: core.ts, records.ts",
    },
    {
      name: "re-export across folders",
      files: {
        "a/index.ts": 'export { b } from "../b/b";\nexport const a = 1;\n',
        "b/b.ts": 'import { c } from "../c";\nexport const b = c;\n',
        "c.tsx": 'import { a } from "./a";\nexport const c = a;\n',
      },
      circle: "circle of 3: a/index.ts, b/b.ts, c.tsx",
    },
    {
      name: "dynamic",
      files: {
        "lazy.ts": 'export const load = () => import("./eager");\n',
        "eager.ts": 'import { load } from "./lazy";\nexport const eager = load;\n',
      },
      circle: "circle of 2: eager.ts, lazy.ts",
    },
    {
      name: "self",
      files: { "self.ts": 'import type { Self } from "./self";\nexport type Self = { next: Self };\n' },
      circle: "circle of 1: self.ts",
    },
  ])("finds a $name circle and names its files", ({ name, files, circle }) => {
    const circles = circlesIn(name, files);
    expect(circles).toHaveLength(1);
    expect(circles[0]!.split("\n")[0]).toBe(circle);
  });

  it("passes imports that run one way, and imports of tests and packages", () => {
    const circles = circlesIn("one-way", {
      "top.ts": 'import { middle } from "./middle";\nimport { bottom } from "./bottom";\nexport const top = [middle, bottom];\n',
      "middle.ts": 'import type { Bottom } from "./bottom";\nexport const middle: Bottom = 1;\n',
      "bottom.ts": 'import ts from "typescript";\nexport type Bottom = number;\nexport const bottom = ts;\n',
      "bottom.test.ts": 'import { top } from "./top";\nexport const seen = top;\n',
    });
    expect(circles).toEqual([]);
  });

  it("finds none in the page", () => {
    const files = PAGE_FOLDERS.flatMap((folder) => sourcesUnder(join(webRoot, folder)));
    expect(files.length).toBeGreaterThan(100);
    expect(describeCircles(webRoot, files)).toEqual([]);
  });
});
