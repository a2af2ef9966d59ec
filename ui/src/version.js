// Set when the bundle is built: the application version and the maker's
// code-signing subject shown as the default publisher.
export const APP_VERSION = UI_VERSION;
export const DEFAULT_PUBLISHER = PUBLISHER_DEFAULT;
