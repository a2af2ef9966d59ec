// Builds the window's page, script bundle and stylesheet into one folder.
// usage: node build.mjs OUT_DIR --version X.Y.Z --publisher=SUBJECT
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = { out: '', version: null, publisher: null };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const eq = arg.match(/^--(version|publisher)=(.*)$/s);
    if (eq) {
      options[eq[1]] = eq[2];
    } else if (arg === '--version' || arg === '--publisher') {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      options[arg.slice(2)] = argv[i + 1];
      i += 1;
    } else if (!options.out) {
      options.out = arg;
    } else {
      throw new Error(`unexpected argument: ${arg}`);
    }
  }
  if (!options.out) throw new Error('usage: node build.mjs OUT_DIR --version X.Y.Z --publisher SUBJECT');
  if (options.version === null || !/^\d+(\.\d+){0,3}$/.test(options.version)) {
    throw new Error('--version must be the project version (X.Y.Z)');
  }
  if (options.publisher === null) throw new Error('--publisher must be given (it may be empty)');
  return options;
}

const options = parseArgs(process.argv.slice(2));
const outdir = resolve(options.out);
await mkdir(join(outdir, 'assets'), { recursive: true });

await build({
  absWorkingDir: here,
  entryPoints: {
    'assets/index-EFqtjtcM': 'src/main.jsx',
    'assets/index-CJcF2oz9': 'styles.css',
  },
  outdir,
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  define: {
    UI_VERSION: JSON.stringify(options.version),
    PUBLISHER_DEFAULT: JSON.stringify(options.publisher),
  },
  legalComments: 'none',
  charset: 'utf8',
  logLevel: 'warning',
});
await copyFile(join(here, 'index.html'), join(outdir, 'index.html'));
