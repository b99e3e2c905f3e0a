// Fails when a module under web/src imports from a layer above its own, when one feature folder
// imports another, or when imports go round in a circle.
//   node check_web_layers.mjs <repo>/web
// The import lists come from the TypeScript compiler the pages are built with, so type-only,
// re-exporting and lazy (import()) imports all count.

import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, relative, resolve as resolvePath, sep } from 'node:path';

const webDir = process.argv[2] && resolvePath(process.argv[2]);
if (!webDir) {
  console.error('usage: node check_web_layers.mjs <web folder>');
  process.exit(2);
}
const ts = createRequire(join(webDir, 'package.json'))('typescript');
const srcDir = join(webDir, 'src');

// From the top down; a module may import its own folder and the layers below. A layer of several
// folders is a layer of features, which never reach into each other.
const layers = [
  { name: 'entry', paths: ['main.tsx'] },
  { name: 'router', paths: ['WindowRouter.tsx'] },
  { name: 'pages', paths: ['pages/'] },
  { name: 'features', paths: ['annotate/', 'overlay/', 'record/'] },
  { name: 'api', paths: ['api.ts', 'opener.ts'] },
  { name: 'ipc', paths: ['ipc.ts'] },
  { name: 'types', paths: ['types.ts'] },
  { name: 'assets', paths: ['assets/', '*.css'] },
];

function placeOf(file) {
  for (const [rank, layer] of layers.entries()) {
    for (const path of layer.paths) {
      const hit = path.endsWith('/')
        ? file.startsWith(path)
        : path.startsWith('*')
          ? !file.includes('/') && file.endsWith(path.slice(1))
          : file === path;
      if (hit) return { rank, layer: layer.name, unit: path };
    }
  }
  return null;
}

function sourcesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourcesUnder(path);
    return ['.ts', '.tsx'].includes(extname(entry.name)) ? [path] : [];
  });
}

const posix = (path) => path.split(sep).join('/');
const sources = sourcesUnder(srcDir).map((path) => posix(relative(srcDir, path)));
const known = new Set(sources);

// Resolves a relative specifier to a file under src/, as the bundler does; null for packages.
function resolve(from, specifier) {
  if (!specifier.startsWith('.')) return null;
  const base = posix(normalize(join(dirname(from), specifier)));
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (known.has(candidate)) return candidate;
  }
  return base; // a stylesheet or an image
}

const faults = [];
const graph = new Map();
for (const file of sources) {
  const own = placeOf(file);
  if (!own) {
    faults.push(`${file}: in no layer`);
    continue;
  }
  const text = readFileSync(join(srcDir, file), 'utf8');
  const imports = ts.preProcessFile(text, true, true).importedFiles.map((entry) => entry.fileName);
  const targets = [];
  for (const specifier of imports) {
    const target = resolve(file, specifier);
    if (target === null) continue;
    if (target.startsWith('..')) {
      faults.push(`${file}: imports ${specifier}, outside src/`);
      continue;
    }
    if (known.has(target)) targets.push(target);
    const other = placeOf(target);
    if (!other) {
      faults.push(`${file}: imports ${target}, which is in no layer`);
    } else if (other.rank < own.rank) {
      faults.push(`${file}: imports ${target}, from the ${other.layer} layer above ${own.layer}`);
    } else if (other.rank === own.rank && other.unit !== own.unit && layers[own.rank].paths.length > 1) {
      faults.push(`${file}: imports ${target}, another ${own.layer.replace(/s$/, '')} beside its own`);
    }
  }
  graph.set(file, targets);
}

// Every circle shows up as an edge back to a module still on the walk's path.
const state = new Map();
const path = [];
function walk(file) {
  state.set(file, 'open');
  path.push(file);
  for (const next of graph.get(file) ?? []) {
    if (state.get(next) === 'open') {
      faults.push(`import circle: ${[...path.slice(path.indexOf(next)), next].join(' -> ')}`);
    } else if (!state.has(next)) {
      walk(next);
    }
  }
  path.pop();
  state.set(file, 'done');
}
for (const file of graph.keys()) if (!state.has(file)) walk(file);

if (faults.length > 0) {
  console.error(`Imports against the page layers:\n  ${faults.join('\n  ')}`);
  process.exit(1);
}
console.log(`Imports follow the page layers (${sources.length} modules)`);
