// The product's identity as the screens show it. Free of the DOM, so a worker can use it.

export const productName = 'Kav Connect';
export const maker = 'Quillan Labs';

export function versionLabel(version) {
  return typeof version === 'string' && version.length > 0 ? `Version ${version}` : 'Version unknown';
}
