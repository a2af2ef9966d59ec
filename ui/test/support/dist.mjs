// Where the built page lives: CTest passes the build's dist folder.
import { existsSync } from 'node:fs';
import { join } from 'node:path';

export const ASSET_KEYS = ['/index.html', '/assets/index-EFqtjtcM.js', '/assets/index-CJcF2oz9.css'];

export function distDir() {
  const dir = process.env.QFH_UI_DIST;
  if (!dir) throw new Error('QFH_UI_DIST is not set (run the tests through ctest)');
  for (const key of ASSET_KEYS) {
    if (!existsSync(join(dir, key))) throw new Error(`${key} is not built in ${dir}`);
  }
  return dir;
}

export function projectVersion() {
  const version = process.env.QFH_UI_VERSION;
  if (!version) throw new Error('QFH_UI_VERSION is not set (run the tests through ctest)');
  return version;
}
