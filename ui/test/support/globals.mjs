// What the bundle's build defines, set for modules imported under node.
import { projectVersion } from './dist.mjs';

export const TEST_PUBLISHER = 'CN=Quibb Test Publisher';
globalThis.UI_VERSION = projectVersion();
globalThis.PUBLISHER_DEFAULT = TEST_PUBLISHER;
