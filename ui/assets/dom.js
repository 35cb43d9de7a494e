// Building DOM nodes without markup strings, so texts from the agent are never parsed as HTML.

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

// A definition list from [term, value] pairs; a value may be a node.
export function facts(pairs, attributes = {}) {
  const list = element('dl', { class: 'facts', ...attributes });
  for (const [term, value, id] of pairs) {
    list.append(element('dt', {}, term), element('dd', id ? { id } : {}, value));
  }
  return list;
}

// Text from the technician, the backend or another outside service, as the window shows it.
// Bidirectional controls (which make "support@\u202emoc.knab-ruoy" read as
// "support@your-bank.com") are taken out, and other control characters are not rendered:
// line breaks and tabs become blanks, or stay line breaks in a text of several lines.
const bidiControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const lineControls = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/g;
const allControls = /[\u0000-\u001f\u007f-\u009f]/g;

export function plainText(value, { lines = false } = {}) {
  const text = String(value ?? '').replace(bidiControls, '');
  if (lines) return text.replace(/\r\n?/g, '\n').replace(/\t/g, ' ').replace(lineControls, '');
  return text.replace(/[\t\n\r]/g, ' ').replace(allControls, '');
}

// The same, isolated from its neighbours, so that it cannot reorder the words around it.
export function peerText(value, attributes = {}) {
  return element('bdi', attributes, plainText(value));
}
